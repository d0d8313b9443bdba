// Finding the shared libraries a set of ELF files needs, as the build machine's dynamic
// loader would find them, without running any of them.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "elf_image.h"

namespace archive {

/// Reads the ELF file at a host path: its ElfInfo, nothing when it is no x86-64 ELF64 file.
/// Throws std::runtime_error naming the path when it can't be read or is damaged.
using ElfReader = std::function<std::optional<ElfInfo>(const std::string& path)>;

/// The loader's search places on the build machine.
struct SearchPlaces {
  std::vector<std::string> library_path;     ///< LD_LIBRARY_PATH's directories at pack time
  std::map<std::string, std::string> cache;  ///< the loader cache's x86-64 names -> paths
  std::vector<std::string> default_dirs;     ///< the loader's built-in directories
};

/// Returns the build machine's search places: LD_LIBRARY_PATH from the environment, the
/// x86-64 entries of /etc/ld.so.cache (none when it is missing or unreadable) and the
/// loader's default directories.
SearchPlaces hostSearchPlaces();

/// Reads a loader cache file's x86-64 ELF64 entries; throws std::runtime_error naming the
/// path when it is damaged (a missing file is an empty cache).
std::map<std::string, std::string> readLoaderCache(const std::string& path);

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
