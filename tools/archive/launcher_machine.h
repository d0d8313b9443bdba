// The machine the launcher runs on, as far as packing for it goes: which ELF programs its
// kernel starts. Each machine's values live in a file of their own.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace archive {

/// An ELF class and e_machine value whose executables a kernel starts.
struct ElfKind {
  unsigned char elf_class = 0;  ///< ELFCLASS32 or ELFCLASS64
  uint16_t machine = 0;         ///< e_machine
};

/// A machine that launchers are built for. Its ELF header fields are little-endian.
struct LauncherMachine {
  std::string_view name;            ///< as messages name it
  std::span<const ElfKind> starts;  ///< the kinds of executable its kernel may start
};

/// Returns the machine of the launchers this tool packs with.
const LauncherMachine& launcherMachine();

}  // namespace archive
