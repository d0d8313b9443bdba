// Packing a program's shared libraries with it: the libraries the ELF files among the
// entries need, the C library and the dynamic loader below lib/, and the programs
// rewritten to load them from there wherever the launcher unpacks them.
#pragma once

#include <string>
#include <vector>

#include "entries.h"
#include "input_plan.h"
#include "launcher_machine.h"
#include "path_fields_frame.h"

namespace archive {

/// The archive directory that holds the packed libraries.
inline constexpr char kLibraryDir[] = "lib";

/// The machine the libraries are packed for, and the root that holds its files.
struct LibraryTarget {
  const LauncherMachine& machine = launcherMachine();
  std::string root;  ///< empty: the build machine's own or cross directories
};

/// Adds to the planned `sources` (PROGRAM first, the rest in order of names, as planEntries
/// leaves them) every library their ELF files need, found as the target machine's loader
/// finds them (targetSearchPlaces), except those a shell pattern of `left_out` matches;
/// rewrites their programs and libraries to load only the packed ones. Returns the path
/// fields of the rewritten programs, by their places in the sources as they end up. Throws
/// std::runtime_error naming the library and the file that needs it when one can't be
/// found, when a library's name in lib/ is taken by another input, or naming both machines
/// when an ELF input is built for another launcher machine than the target.
std::vector<EntryPathField> bundleLibraries(std::vector<Source>& sources,
                                            const std::vector<std::string>& left_out,
                                            const LibraryTarget& target = {});

/// Returns the libraries that a dynamically linked PROGRAM (the first source) needs from
/// the machine it runs on, as its names, in the order first needed; empty when it needs
/// none (it is no ELF file, or a static one). Libraries that can't be found are named too.
std::vector<std::string> librariesTheTargetMustProvide(const std::vector<Source>& sources,
                                                       const LibraryTarget& target = {});

}  // namespace archive
