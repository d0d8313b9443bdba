// The machines that launchers are built for, as far as packing for them goes: which ELF
// programs their kernels start, and how their dynamic loaders find libraries. Each machine's
// values live in a file of their own (launcher_machine_<machine>.cpp).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace archive {

/// An ELF class and e_machine value whose executables a kernel starts.
struct ElfKind {
  unsigned char elf_class = 0;  ///< ELFCLASS32 or ELFCLASS64
  uint16_t machine = 0;         ///< e_machine
  std::string_view name;        ///< as messages name programs of the kind
};

/// How a machine's dynamic loader (Debian's, multiarch) finds libraries.
struct LoaderFacts {
  std::string_view loader;    ///< the loader's file name, as programs name it
  int32_t cache_flags = 0;    ///< the flags of its libraries' entries in the loader cache
  std::string_view lib;       ///< what $LIB stands for
  std::string_view platform;  ///< what $PLATFORM stands for (the plain one, for every CPU)
  std::span<const std::string_view> default_dirs;  ///< its built-in directories
  /// Where this build machine holds the machine's libraries without a root of its own (the
  /// cross and multiarch directories); empty for the build machine's own machine, whose
  /// libraries are found as its own loader finds them.
  std::span<const std::string_view> cross_dirs;
};

/// A machine that launchers are built for. Its ELF header fields are little-endian.
struct LauncherMachine {
  std::string_view name;            ///< as messages name it: "x86-64"
  std::string_view target;          ///< as --target and the launcher's file name give it
  std::span<const ElfKind> starts;  ///< the kinds of executable its kernel may start; the
                                    ///< first is its own (ELF64), which --libraries packs
  uint64_t max_page_size = 0;       ///< the largest page its kernels may be built with
  LoaderFacts loader;
};

/// Returns the x86-64 machine.
const LauncherMachine& x86_64Machine();

/// Returns the aarch64 machine.
const LauncherMachine& aarch64Machine();

/// Returns every machine that launchers are built for, x86-64 first.
std::span<const LauncherMachine* const> launcherMachines();

/// Returns the machine the packing tool packs for unless told otherwise: x86-64.
const LauncherMachine& launcherMachine();

/// Returns the machine whose --target value is `target`, or nothing.
const LauncherMachine* machineForTarget(std::string_view target);

/// Returns the machine whose kernel starts an ELF file that starts with `head` (its class
/// and e_machine), or nothing when it is no ELF file or none does.
const LauncherMachine* machineStarting(std::string_view head);

/// Returns the machine whose own programs (ELF64) an ELF file that starts with `head` is of
/// (a launcher's machine), or nothing.
const LauncherMachine* machineOf(std::string_view head);

/// Returns how messages name the machine an ELF file that starts with `head` is built for:
/// the kind's name, else "e_machine N".
std::string elfMachineName(std::string_view head);

}  // namespace archive
