#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "process/child_state.h"
#include "process/process.h"
#include "process/reclaim.h"

namespace process {
namespace {

enum class Reap { kChildEnded, kWaiting, kFailed };

// Reaps what has ended without blocking: the child, and as process 1 of its
// namespace also the orphans that were handed to the launcher, which would
// otherwise stay zombies until the namespace ends.
Reap reapEnded(pid_t child, bool orphans_too, int* status) {
  for (;;) {
    int ended_status = 0;
    pid_t pid = waitpid(orphans_too ? -1 : child, &ended_status, WNOHANG);
    if (pid == child) {
      *status = ended_status;
      return Reap::kChildEnded;
    }
    if (pid > 0) continue;
    if (pid == 0) return Reap::kWaiting;
    if (errno == EINTR) continue;
    // The clean-up of the signal handler reaped the child and kept its status.
    if (errno == ECHILD && takeReapedStatus(status)) return Reap::kChildEnded;
    return Reap::kFailed;
  }
}

}  // namespace

int waitForChild(pid_t child, bool (*more_work)()) {
  const bool orphans_too = getpid() == 1;
  // SIGCHLD stays pending while held, so no child's end is missed between a
  // look and the wait; the wait also returns early after every handler.
  sigset_t child_ended;
  sigemptyset(&child_ended);
  sigaddset(&child_ended, SIGCHLD);
  sigset_t saved_mask;
  sigprocmask(SIG_BLOCK, &child_ended, &saved_mask);
  // The look for earlier launches' directories runs while the program
  // does, a slice between two looks at the child: the launcher ends at most
  // a slice after it. One slice runs in any case, so that a short program
  // still finds what a small directory holds; the removals, and what is
  // left of the look at the program's end, go to a clean-up process.
  bool reclaiming = reclaimSlice();
  int status = 0;
  Reap reap;
  while ((reap = reapEnded(child, orphans_too, &status)) == Reap::kWaiting) {
    if (takeReapedStatus(&status)) {
      reap = Reap::kChildEnded;
      break;
    }
    if (reclaiming) {
      reclaiming = reclaimSlice();
    } else if (more_work != nullptr && more_work()) {
      continue;
    } else {
      more_work = nullptr;
      sigwaitinfo(&child_ended, nullptr);
    }
  }
  // What is left of the caller's work is done before the launcher ends.
  while (more_work != nullptr && more_work()) {
  }
  sigprocmask(SIG_SETMASK, &saved_mask, nullptr);
  cleanupAfterChild();
  // Only now: a clean-up process reading the listing would hold up the
  // removal of the unpack directory from the same directory.
  finishReclaim();
  return reap == Reap::kChildEnded ? exitCodeOf(status) : 2;
}

}  // namespace process
