// The launcher's signals, the wait for its child, the child's end and the
// removal of the unpack directory, with the state they share with the main
// sequence.
#pragma once

#include <signal.h>
#include <stddef.h>
#include <sys/types.h>

#include "fs/fs.h"
#include "paths/paths.h"

namespace process {

/// The unpack directory; filled before the signal handler is installed.
extern char payload_path[paths::kPathCapacity];
/// The unpack directory as the launcher made it: the removal leaves alone
/// whatever stands at its path instead. Set before payload_created.
extern fs::DirectoryIdentity payload_identity;
/// 1 once the launcher has created the unpack directory; never cleared.
extern volatile sig_atomic_t payload_created;
/// The child's process id in the parent, 0 while there is none; never cleared.
extern volatile sig_atomic_t handle_process;

/// Set by the unpacking when the archive is large: the removal after the
/// child's end then starts threads.
extern bool large_tree;

/// Ends a surviving child after its grace period (25 polls 200 ms apart, then
/// SIGKILL) and removes the unpack directory once it exists. Safe to run any
/// number of times, also nested, and inside the signal handler.
void cleanupChildProcess();

/// cleanupChildProcess for the main sequence once the child has ended: a
/// large tree is removed by one thread per processor. Not for a handler.
void cleanupAfterChild();

/// Sets SIGCHLD to its default action and ignores SIGXFSZ; installs the
/// handler for SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGUSR1 and SIGUSR2, except
/// for those the launcher inherited as ignored. Keeps what it replaced.
void installSignalHandlers();

/// Puts back every disposition installSignalHandlers replaced. For the child
/// before it starts the program, with the handled signals blocked; uses
/// sigaction only.
void restoreInheritedSignals();

/// Has SIGTERM sent to the calling child when the thread that started it,
/// the launcher's, ends, and sends it at once when `launcher` is no longer
/// the parent. For the vfork child with the handled signals blocked:
/// async-signal-safe, writes no memory.
void endWithLauncher(pid_t launcher);

/// The signals installSignalHandlers may handle.
[[nodiscard]] sigset_t handledSignals();

/// When a termination signal came before the child exists, removes what the
/// launch made and exits with 128 plus its number, quietly; else returns.
void stopLaunchIfSignalled();

/// Whether a termination signal came before the child exists, so that
/// stopLaunchIfSignalled would end the launch.
[[nodiscard]] bool launchSignalled();

/// Waits for the child while passing on what the handler forwards, reaping
/// every other child that ends when the launcher is process 1, and looking
/// meanwhile for the unpack directories that earlier launches left behind
/// (a clean-up process that outlives the launcher removes them), then
/// running `more_work` (when given) a slice a call until it returns false;
/// what is left of that is done after the child's end. Then runs the
/// clean-up. Returns the launcher's exit code: the child's own code, 128
/// plus the number of the signal that ended it, or 2 when the wait fails.
[[nodiscard]] int waitForChild(pid_t child, bool (*more_work)() = nullptr);

/// Capacity of the path findMissingInterpreter hands out, its NUL included.
constexpr size_t kInterpreterCapacity = 256;

/// Whether `program` is there but the interpreter exec needs for it is not:
/// the path of its "#!" line, or its ELF program interpreter, written into
/// `out` of `capacity` bytes. For the child after a failed exec: plain
/// system calls only, async-signal-safe.
[[nodiscard]] bool findMissingInterpreter(const char* program, char* out, size_t capacity);

/// Turns a wait status into the launcher's exit code: the child's own code,
/// or 128 plus the number of the signal that ended it.
[[nodiscard]] int exitCodeOf(int status);

}  // namespace process
