// The aarch64 launcher's machine: 64-bit ARM Linux.

#include <elf.h>

#include "launcher_machine.h"

namespace archive {
namespace {

// The kernel may start 32-bit ARM programs too, where it is built to (compat).
constexpr ElfKind kStarts[] = {
    {ELFCLASS64, EM_AARCH64, "aarch64"},
    {ELFCLASS32, EM_ARM, "32-bit ARM"},
};

constexpr std::string_view kDefaultDirs[] = {"/lib/aarch64-linux-gnu", "/usr/lib/aarch64-linux-gnu",
                                             "/lib", "/usr/lib"};

// Debian's cross root (libc6-arm64-cross, which the cross compiler links against) first,
// then the multiarch directories of arm64 packages installed beside the build machine's.
constexpr std::string_view kCrossDirs[] = {"/usr/aarch64-linux-gnu/lib", "/lib/aarch64-linux-gnu",
                                           "/usr/lib/aarch64-linux-gnu"};

// Kernels run with pages of 4, 16 or 64 KiB. A libc6 library for aarch64: FLAG_ELF_LIBC6 |
// FLAG_AARCH64_LIB64.
constexpr LauncherMachine kAarch64{
    "aarch64",
    "aarch64",
    kStarts,
    65536,
    {"ld-linux-aarch64.so.1", 0x0a03, "lib/aarch64-linux-gnu", "aarch64", kDefaultDirs, kCrossDirs},
};

}  // namespace

const LauncherMachine& aarch64Machine() { return kAarch64; }

}  // namespace archive
