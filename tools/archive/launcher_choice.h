// Choosing the launcher to put in front of an application: the machine it is packed for,
// from --target, --launcher or the ELF PROGRAM's own machine, and that machine's launcher.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "launcher_machine.h"

namespace archive {

/// What pack was told about the launcher.
struct LauncherRequest {
  const LauncherMachine* target = nullptr;  ///< --target's machine, null without one
  std::optional<std::string> launcher;      ///< --launcher's path
};

/// The launcher to put in front, and the machine the application is packed for.
struct LauncherChoice {
  const LauncherMachine* machine = nullptr;
  std::string path;
};

/// Returns the name of `machine`'s launcher file as it is built and installed: "launcher"
/// for x86-64, "launcher-" and its --target value for another.
std::string launcherFileName(const LauncherMachine& machine);

/// Chooses the launcher for the PROGRAM `program` whose first bytes are `program_head`:
/// --launcher's file, for the machine its ELF header names; else the launcher of --target's
/// machine, else of the machine that starts the ELF PROGRAM, else of x86-64, found beside
/// `tool_path` or in lib/onefile next to its directory. Throws std::runtime_error naming
/// both machines when --target's machine does not start an ELF PROGRAM or is not
/// --launcher's, and naming the places looked at when there is no launcher for the machine.
LauncherChoice chooseLauncher(const std::string& program, std::string_view program_head,
                              const LauncherRequest& request, const std::string& tool_path);

}  // namespace archive
