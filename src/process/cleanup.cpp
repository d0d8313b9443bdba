#include <errno.h>
#include <sched.h>
#include <sys/wait.h>
#include <time.h>

#include "errors/errors.h"
#include "fs/fs.h"
#include "process/child_state.h"
#include "process/process.h"
#include "threads/threads.h"

// Everything the clean-up does may run inside the signal handler, which can
// interrupt the main sequence anywhere: async-signal-safe calls only, but for
// the threads of the removal after the child's end, which the main sequence
// alone starts.
namespace process {

char payload_path[paths::kPathCapacity];
fs::DirectoryIdentity payload_identity = {};
volatile sig_atomic_t payload_created = 0;
volatile sig_atomic_t handle_process = 0;
bool large_tree = false;

namespace {

constexpr long kPollIntervalNanoseconds = 200'000'000;
constexpr long kGracePeriodNanoseconds = 5'000'000'000;
constexpr int kGraceSleeps = static_cast<int>(kGracePeriodNanoseconds / kPollIntervalNanoseconds);

volatile sig_atomic_t child_reaped = 0;
volatile sig_atomic_t reaped_status = 0;

enum class GraceEnd { kChildGone, kTimedOut };

GraceEnd waitOutGracePeriod(pid_t child) {
  const timespec interval{0, kPollIntervalNanoseconds};
  for (int sleeps = 0;;) {
    pid_t result = pollChild(child);
    if (result == -1 && errno == EINTR) continue;
    if (result == -1) {
      errors::reportWaitpidError(errno);
      return GraceEnd::kChildGone;
    }
    if (result > 0) return GraceEnd::kChildGone;
    // A sleep cut short by a signal still counts in full, so the period
    // never runs longer than its sleeps.
    nanosleep(&interval, nullptr);
    if (++sleeps >= kGraceSleeps) return GraceEnd::kTimedOut;
  }
}

void endChild(pid_t child) {
  // A first poll that reaps the child leaves nothing to wait for; a failed
  // one means it was already reaped: its id may now name an unrelated
  // process, so it gets no signal.
  if (pollChild(child) != 0) return;
  if (waitOutGracePeriod(child) == GraceEnd::kTimedOut) kill(child, SIGKILL);
}

}  // namespace

// Keeps the status of a child it reaps, so that a child killed or failing
// during the grace period is not reported as a success.
pid_t pollChild(pid_t child) {
  int status = 0;
  pid_t result = waitpid(child, &status, WNOHANG);
  if (result == child) {
    reaped_status = status;
    child_reaped = 1;
  }
  return result;
}

bool takeReapedStatus(int* status) {
  if (child_reaped == 0) return false;
  *status = reaped_status;
  return true;
}

void forwardToChild(int signal_number) {
  pid_t child = handle_process;
  if (child == 0) return;
  // Between the poll and the kill no other handler may reap the child.
  ScopedSignalBlock block;
  if (pollChild(child) == 0) kill(child, signal_number);
}

namespace {

void cleanUp(bool may_use_threads) {
  pid_t child = handle_process;
  if (child != 0) endChild(child);
  if (payload_created == 1) {
    // The removal keeps its walk in static memory: one removal at a time.
    ScopedSignalBlock block;
    int processors = may_use_threads && large_tree ? threads::processorsAvailable() : 1;
    if (processors > 1) fs::removeFilesInParallel(payload_path, processors, payload_identity);
    (void)fs::removeDirectory(payload_path, payload_identity);
  }
}

}  // namespace

void cleanupChildProcess() { cleanUp(false); }

void cleanupAfterChild() { cleanUp(true); }

int exitCodeOf(int status) {
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

}  // namespace process
