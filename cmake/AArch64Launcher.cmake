# The aarch64 launcher: the launcher's sources cross-compiled, fully static against musl for
# aarch64 (Debian's musl-dev:arm64), with the codec from libzstd-dev:arm64's static archive,
# in a sub-build of the launcher alone. The result is ${ONEFILE_AARCH64_LAUNCHER_FILE},
# checked as the x86-64 one is after every link.
include(ExternalProject)

find_program(ONEFILE_AARCH64_CXX aarch64-linux-gnu-g++)
find_library(ONEFILE_AARCH64_ZSTD NAMES libzstd.a
  PATHS /usr/lib/aarch64-linux-gnu NO_DEFAULT_PATH)
if(NOT ONEFILE_AARCH64_CXX OR NOT ONEFILE_AARCH64_ZSTD OR NOT EXISTS /usr/lib/aarch64-linux-musl/rcrt1.o)
  message(FATAL_ERROR
    "The aarch64 launcher needs the cross compilers and musl and zstd for arm64 (Debian "
    "packages gcc-aarch64-linux-gnu, g++-aarch64-linux-gnu, musl-dev:arm64, libzstd-dev:arm64, "
    "which scripts/install-deps installs); or configure with -DONEFILE_AARCH64_LAUNCHER=OFF.")
endif()

set(ONEFILE_AARCH64_LAUNCHER_FILE ${CMAKE_BINARY_DIR}/launcher-aarch64)
set(_aarch64_build ${CMAKE_BINARY_DIR}/launcher-aarch64-build)
ExternalProject_Add(launcher_aarch64
  SOURCE_DIR ${PROJECT_SOURCE_DIR}
  BINARY_DIR ${_aarch64_build}
  CMAKE_ARGS
    -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/aarch64-linux-gnu.cmake
    -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
    -DONEFILE_LAUNCHER_ONLY=ON
    -DONEFILE_BUILD_TESTS=OFF
    -DONEFILE_WERROR=${ONEFILE_WERROR}
    -DZSTD_INCLUDE_DIR=${ZSTD_INCLUDE_DIR}
    -DZSTD_STATIC_LIBRARY=${ONEFILE_AARCH64_ZSTD}
  BUILD_ALWAYS ON
  INSTALL_COMMAND ${CMAKE_COMMAND} -E copy_if_different ${_aarch64_build}/launcher
    ${ONEFILE_AARCH64_LAUNCHER_FILE}
  BUILD_BYPRODUCTS ${ONEFILE_AARCH64_LAUNCHER_FILE}
  USES_TERMINAL_BUILD OFF)
