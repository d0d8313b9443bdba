// What the program is started with: the caller's arguments and environment,
// with the launch settings the packager stored.
#pragma once

#include "payload/payload.h"

namespace launcher {

/// Expands the launch settings, {UNPACK_DIR} standing for `unpack_dir` (null
/// when it can't be named), into the launcher's own buffer, so that the
/// mapping that holds them may go. Ends the launch (status 2, the launch
/// setting message) when one can't be expanded or they all together need
/// more than payload_format::kLaunchValuesCapacity bytes.
void expandLaunchSettings(const payload::LaunchSettings& settings, const char* unpack_dir);

/// The argument vector and environment of the program.
struct ProgramStart {
  char** argv;
  char** envp;
};

/// Returns the program's arguments, `program` first, then the expanded
/// arguments and the caller's after its argv[0]; and its environment, the
/// current one with each expanded variable in place of the first of its name
/// (the others of that name dropped) or added at its end. Without launch
/// settings, `argv` itself and the environment as it is. Exits with status 2
/// (the memory message) when the arrays can't be had.
ProgramStart programStart(int argc, char** argv, char* program);

}  // namespace launcher
