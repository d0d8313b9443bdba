// ELF images of programs and shared libraries of a launcher's machine (x86-64 unless told
// otherwise): what the dynamic loader reads from them, and the rewriting that makes a
// program run with the libraries packed beside it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher_machine.h"

namespace archive {

/// What the dynamic loader reads from an ELF image.
struct ElfInfo {
  /// A program the loader starts (it names an interpreter and is not a shared library).
  bool program = false;
  std::string interpreter;             ///< PT_INTERP's text; empty without one
  std::vector<std::string> needed;     ///< DT_NEEDED names, in order
  std::string soname;                  ///< DT_SONAME, empty without one
  std::optional<std::string> rpath;    ///< DT_RPATH's text
  std::optional<std::string> runpath;  ///< DT_RUNPATH's text
};

/// Size of the field that holds a program's interpreter path: the kernel's limit on it,
/// terminator included.
inline constexpr uint32_t kInterpreterFieldSize = 4096;
/// Room in a program's search path field for the unpack directory's path, terminator
/// included; the field holds this plus its suffix.
inline constexpr uint32_t kSearchPathRoom = 4096;

/// A place in a file where the launcher writes the unpack directory's path, then `suffix`,
/// then NULs up to `size` bytes.
struct PathField {
  uint64_t offset = 0;
  uint32_t size = 0;
  std::string suffix;
};

/// A rewritten image and its path fields, in ascending offsets.
struct RewrittenImage {
  std::string image;
  std::vector<PathField> fields;
};

/// Returns what the loader reads from an ELF image; nothing when `image` is no ELF file,
/// or one of another class or machine than `machine`'s ELF64 (its loader would skip it).
/// Throws std::runtime_error when it is such an ELF64 image that is damaged: anything
/// out of the file's bounds, or strings without their terminator.
std::optional<ElfInfo> readElf(std::string_view image,
                               const LauncherMachine& machine = launcherMachine());

/// Rewrites a program (readElf's `program`) to run with the libraries packed in the
/// directory `library_dir` of the unpack directory:
/// - its interpreter becomes a field of kInterpreterFieldSize bytes with the suffix
///   "/" + library_dir + "/" + the interpreter's base name;
/// - its library search path becomes a DT_RPATH field of kSearchPathRoom + suffix size
///   bytes with the suffix "/" + library_dir, followed by ":" and the old DT_RPATH or
///   DT_RUNPATH text when it had one (a DT_RUNPATH is gone: the DT_RPATH of a program also
///   serves the libraries it loads, and their libraries in turn).
/// Until the launcher writes them, the fields hold the old interpreter and the old search
/// path, so the image still runs as before with the host's libraries.
/// Throws std::runtime_error when the image is not a program or can't be rewritten,
/// also when the rewriting would change what it names (its strings lie in the headers the
/// rewriting changes).
/// The new segment is aligned to `machine`'s largest page.
RewrittenImage bundleProgram(std::string_view image, const std::string& library_dir,
                             const LauncherMachine& machine = launcherMachine());

/// Returns a shared library's image with a DT_RUNPATH turned into a DT_RPATH (same text),
/// so that the search path of the program that loads it reaches its own libraries too;
/// the image unchanged when it has no DT_RUNPATH or is no ELF64 file of `machine`. Throws
/// std::runtime_error as readElf, and when the change would change what it names.
std::string bundleLibrary(std::string_view image,
                          const LauncherMachine& machine = launcherMachine());

}  // namespace archive
