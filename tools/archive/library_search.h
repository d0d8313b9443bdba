// Finding the shared libraries a set of ELF files needs, as the dynamic loader of the
// machine they run on would find them (the build machine's own, or in a root of the target
// machine's files), without running any of them.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "elf_image.h"
#include "launcher_machine.h"

namespace archive {

/// Reads the ELF file at a host path: its ElfInfo, nothing when it is no ELF64 file of the
/// machine packed for. Throws std::runtime_error naming the path when it can't be read or
/// is damaged.
using ElfReader = std::function<std::optional<ElfInfo>(const std::string& path)>;

/// The loader's search places: host paths, or with a root, paths inside it.
struct SearchPlaces {
  std::vector<std::string> library_path;     ///< LD_LIBRARY_PATH's directories at pack time
  std::map<std::string, std::string> cache;  ///< the loader cache's names -> host paths
  std::vector<std::string> default_dirs;     ///< the loader's built-in directories
  /// The root directory that holds the target machine's files (--sysroot), empty for none:
  /// absolute paths that the files name (interpreter, RPATH, RUNPATH) are taken inside it,
  /// and so are the links inside it.
  std::string root;
  /// Directories searched for the interpreter by its base name before its own path.
  std::vector<std::string> interpreter_dirs;
  std::string_view lib_token = "lib/x86_64-linux-gnu";  ///< $LIB
  std::string_view platform = "x86_64";                 ///< $PLATFORM
};

/// Returns the build machine's search places: LD_LIBRARY_PATH from the environment, the
/// x86-64 entries of /etc/ld.so.cache (none when it is missing or unreadable) and the
/// loader's default directories.
SearchPlaces hostSearchPlaces();

/// Returns the places where `machine`'s loader finds libraries: in `root` when it is not
/// empty (its loader cache, its default directories, no LD_LIBRARY_PATH); else the build
/// machine's own (hostSearchPlaces) for x86-64, and this machine's cross and multiarch
/// directories for another. A loader cache it can't use is none. Throws
/// std::runtime_error when `root` is no directory.
SearchPlaces targetSearchPlaces(const LauncherMachine& machine, const std::string& root);

/// Reads a loader cache file's entries for `machine`'s libc6 libraries (x86-64 unless told
/// otherwise); throws std::runtime_error naming the path when it is damaged (a missing file
/// is an empty cache).
std::map<std::string, std::string> readLoaderCache(
    const std::string& path, const LauncherMachine& machine = launcherMachine());

/// Returns the host path of `path`, a path inside `root`, with every link followed as the
/// target machine would follow it: an absolute link goes from `root`, ".." stops at it.
/// Nothing when a part is missing or links loop.
std::optional<std::string> resolveInRoot(const std::string& root, const std::string& path);

/// A library to pack.
struct FoundLibrary {
  std::string name;       ///< the base name of the name it is needed by: its archive name
  std::string path;       ///< the host file it is read from, links followed
  std::string needed_by;  ///< host path of the first file that needs it
};

/// What the program and its libraries need.
struct LibraryNeeds {
  std::vector<FoundLibrary> libraries;  ///< in the order first needed, each name once
  /// Host paths of the interpreters the programs among `paths` name, each once; each is
  /// packed under the base name of the interpreter path that names it.
  std::vector<std::string> interpreters;
  /// For each interpreter path that a program names, the host path it was found at.
  std::map<std::string, std::string> interpreter_paths;
};

/// Finds, for the ELF files at `paths` (the program first), every shared library they need
/// and those need in turn, as the loader would: DT_RPATH (of the file, then of the files
/// that loaded it, when it has no DT_RUNPATH), LD_LIBRARY_PATH, DT_RUNPATH, the cache,
/// the default directories; $ORIGIN, $LIB and $PLATFORM expanded; a candidate of another
/// class or machine skipped. Also the program's interpreters. Names matching a shell
/// pattern of `left_out` (matched against the name and its base name) are neither packed
/// nor searched further. Files at `paths` that are needed by name are not packed again, nor
/// is a name the soname of an interpreter matches (the loader has it already).
/// Throws std::runtime_error naming the library and the file that needs it when one
/// can't be found.
LibraryNeeds findLibraries(const std::vector<std::string>& paths, const ElfReader& read,
                           const SearchPlaces& places, const std::vector<std::string>& left_out);

}  // namespace archive
