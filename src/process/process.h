// The child's end and the removal of the unpack directory, on the way out and
// on a termination signal, with the state they share with the main sequence.
#pragma once

#include <signal.h>

#include "paths/paths.h"

namespace process {

/// The unpack directory; filled before the termination handler is installed.
extern char payload_path[paths::kPathCapacity];
/// 1 once the launcher has created the unpack directory; never cleared.
extern volatile sig_atomic_t payload_created;
/// The child's process id in the parent, 0 while there is none; never cleared.
extern volatile sig_atomic_t handle_process;

/// Ends a surviving child after its grace period (25 polls 200 ms apart, then
/// SIGKILL) and removes the unpack directory once it exists. Safe to run any
/// number of times, also nested, and inside the termination handler.
void cleanupChildProcess();

/// The handler for SIGINT, SIGQUIT and SIGTERM: runs the clean-up and returns.
void ourConsoleCtrlHandler(int signal_number);

/// Installs ourConsoleCtrlHandler for SIGINT, SIGQUIT and SIGTERM.
void installTerminationHandler();

/// The set of SIGINT, SIGQUIT and SIGTERM.
[[nodiscard]] sigset_t terminationSignals();

/// Reports whether a poll of the clean-up reaped the child; if so, stores its
/// wait status in `status`.
[[nodiscard]] bool takeReapedStatus(int* status);

/// Turns a wait status into the launcher's exit code: the child's own code,
/// or 128 plus the number of the signal that ended it.
[[nodiscard]] int exitCodeOf(int status);

}  // namespace process
