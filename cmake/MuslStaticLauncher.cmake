# Builds an executable that needs no C library, no dynamic loader and no file
# of the system at run time: a static position-independent executable against
# musl's C library, linked as C (the launcher's code uses nothing of the C++
# runtime), and checks the result after every link. The machine is the
# compiler's: Debian's multiarch musl for it (x86_64-linux-musl,
# aarch64-linux-musl).

set(_musl_triplet ${onefile_machine}-linux-musl)
find_path(MUSL_INCLUDE_DIR stdio.h
  PATHS /usr/include/${_musl_triplet} /usr/lib/musl/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
find_path(MUSL_LIBRARY_DIR rcrt1.o
  PATHS /usr/lib/${_musl_triplet} /usr/lib/musl/lib NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(NOT MUSL_INCLUDE_DIR OR NOT MUSL_LIBRARY_DIR)
  message(FATAL_ERROR
    "The static launcher needs musl's C library for ${onefile_machine} (Debian package musl-dev, "
    "for aarch64 musl-dev:arm64, which scripts/install-deps installs); or configure with "
    "-DONEFILE_STATIC_LAUNCHER=OFF for a launcher that uses the system's C library.")
endif()

set(_musl_launcher_dir ${CMAKE_CURRENT_LIST_DIR})

# add_musl_static_launcher(<name> SOURCES <files>... INCLUDE_DIRECTORIES <dirs>...
#                          COMPILE_OPTIONS <options>... STATIC_LIBRARIES <archives>...)
function(add_musl_static_launcher name)
  cmake_parse_arguments(PARSE_ARGV 1 arg ""  ""
    "SOURCES;INCLUDE_DIRECTORIES;COMPILE_OPTIONS;STATIC_LIBRARIES")

  # The codec's header alone, in a directory of its own: the system's include
  # directory would bring the system C library's headers along.
  set(codec_include ${CMAKE_CURRENT_BINARY_DIR}/${name}-codec-include)
  foreach(header zstd.h zstd_errors.h)
    configure_file(${ZSTD_INCLUDE_DIR}/${header} ${codec_include}/${header} COPYONLY)
  endforeach()

  # musl's start files for a static PIE (rcrt1.o relocates the program
  # itself), its libc.a, and no dynamic linker.
  set(specs ${CMAKE_CURRENT_BINARY_DIR}/${name}-musl-static-pie.specs)
  configure_file(${_musl_launcher_dir}/musl-static-pie.specs.in ${specs} @ONLY)

  add_executable(${name} ${arg_SOURCES})
  target_include_directories(${name} PRIVATE ${arg_INCLUDE_DIRECTORIES})
  target_include_directories(${name} SYSTEM PRIVATE ${codec_include})
  target_compile_definitions(${name} PRIVATE _GNU_SOURCE)
  target_compile_options(${name} PRIVATE
    -nostdinc "SHELL:-isystem ${MUSL_INCLUDE_DIR}" -fno-asynchronous-unwind-tables
    ${arg_COMPILE_OPTIONS})
  target_link_libraries(${name} PRIVATE ${arg_STATIC_LIBRARIES})
  set(map ${CMAKE_CURRENT_BINARY_DIR}/${name}.map)
  target_link_options(${name} PRIVATE
    -specs=${specs} -Wl,-T,${_musl_launcher_dir}/discard-unwind-tables.ld
    -Wl,-z,relro,-z,now -Wl,--gc-sections -Wl,-Map=${map}
    $<$<CONFIG:Release,MinSizeRel>:-s>)
  set_target_properties(${name} PROPERTIES
    POSITION_INDEPENDENT_CODE ON LINKER_LANGUAGE C
    LINK_DEPENDS "${specs};${_musl_launcher_dir}/discard-unwind-tables.ld")
  # Linked as C, the executable would still get the C++ runtime's libraries
  # that CMake adds for C++ objects; the caller's directory must hold no other
  # executable of C++ objects.
  set(CMAKE_CXX_IMPLICIT_LINK_LIBRARIES "" PARENT_SCOPE)

  # Checked after every link, through a stamp that only a passing check
  # writes, so a failure fails every build until it is mended.
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${name}.checked)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -E env READELF=${CMAKE_READELF} NM=${CMAKE_NM} AR=${CMAKE_AR}
            STRIP=${CMAKE_STRIP} ${PROJECT_SOURCE_DIR}/scripts/check-static-launcher
            $<TARGET_FILE:${name}> ${map} ${arg_STATIC_LIBRARIES}
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${name} ${PROJECT_SOURCE_DIR}/scripts/check-static-launcher
    COMMENT "Checking that ${name} is a self-contained static executable")
  add_custom_target(${name}_check ALL DEPENDS ${stamp})
endfunction()
