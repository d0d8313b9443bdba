// What the clean-up, the signal handler and the wait share about the child,
// inside the process module. Async-signal-safe, all of it.
#pragma once

#include <signal.h>
#include <sys/types.h>

namespace process {

/// Polls `child` without blocking and keeps the status of a child it reaps;
/// returns what waitpid returned.
pid_t pollChild(pid_t child);

/// Reports whether a poll reaped the child; if so, stores its wait status in
/// `status`.
[[nodiscard]] bool takeReapedStatus(int* status);

/// Sends `signal_number` to the child unless it has already been reaped, so
/// that the signal never reaches a process that took over its id.
void forwardToChild(int signal_number);

/// Blocks the handled signals until the end of the scope: what runs inside
/// can't be entered again from the handler.
class ScopedSignalBlock {
 public:
  ScopedSignalBlock();
  ~ScopedSignalBlock();
  ScopedSignalBlock(const ScopedSignalBlock&) = delete;
  ScopedSignalBlock& operator=(const ScopedSignalBlock&) = delete;

 private:
  sigset_t saved_;
};

}  // namespace process
