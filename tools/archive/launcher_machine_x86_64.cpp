// The x86-64 launcher's machine.

#include <elf.h>

#include "launcher_machine.h"

namespace archive {
namespace {

// Besides its own programs the kernel may start 32-bit x86 ones and x32 ones, where it is
// built to: those are only refused where it is not, which packing can't know.
constexpr ElfKind kStarts[] = {
    {ELFCLASS64, EM_X86_64},
    {ELFCLASS32, EM_386},
    {ELFCLASS32, EM_X86_64},
};

constexpr LauncherMachine kX86_64{"x86-64", kStarts};

}  // namespace

const LauncherMachine& launcherMachine() { return kX86_64; }

}  // namespace archive
