// The x86-64 launcher's machine.

#include <elf.h>

#include "launcher_machine.h"

namespace archive {
namespace {

// Besides its own programs the kernel may start 32-bit x86 ones and x32 ones, where it is
// built to: those are only refused where it is not, which packing can't know.
constexpr ElfKind kStarts[] = {
    {ELFCLASS64, EM_X86_64, "x86-64"},
    {ELFCLASS32, EM_386, "32-bit x86"},
    {ELFCLASS32, EM_X86_64, "x32"},
};

constexpr std::string_view kDefaultDirs[] = {"/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu",
                                             "/lib", "/usr/lib"};

// A libc6 library for x86-64 (not x32, not i386): FLAG_ELF_LIBC6 | FLAG_X8664_LIB64. The
// platform is the x86-64 kernel's (the loader may name a newer one on CPUs it recognises,
// which would tie the pack to such CPUs).
constexpr LauncherMachine kX86_64{
    "x86-64",
    "x86_64",
    kStarts,
    4096,
    {"ld-linux-x86-64.so.2", 0x0303, "lib/x86_64-linux-gnu", "x86_64", kDefaultDirs, {}},
};

}  // namespace

const LauncherMachine& x86_64Machine() { return kX86_64; }

}  // namespace archive
