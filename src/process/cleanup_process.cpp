#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fs/fs.h"
#include "process/process.h"
#include "process/reclaim.h"

// The clean-up process outlives the launcher, so it must hold nothing the
// caller could wait on: no descriptor of the caller's (a caller that reads
// the launcher's output through a pipe sees its end when the launcher ends),
// no place among the caller's children, in its process group or session
// (where a shell's job control or a terminal's signals would find it), no
// working directory of the caller's. It is made by two forks: the process
// between them starts a session and ends at once, so that the clean-up
// process is an orphan from its start and can never take a terminal.
namespace process {
namespace {

constexpr char kNullDevice[] = "/dev/null";
constexpr char kOwnDescriptors[] = "/proc/self/fd";
constexpr size_t kListingCapacity = 1024;
// Beside a program that still runs, the program goes first, as it did
// before the launcher's own look; not so far down that a busy machine keeps
// the clean-up waiting for long.
constexpr int kCleanupNiceness = 10;

alignas(8) char descriptor_listing[kListingCapacity];

bool isNumber(const char* name) {
  if (*name == '\0') return false;
  for (; *name != '\0'; ++name) {
    if (*name < '0' || *name > '9') return false;
  }
  return true;
}

// Without close_range: each descriptor /proc lists. The listing's place is
// a descriptor's number, so closing does not disturb it.
void closeListedBut(int keep) {
  const int fd = open(kOwnDescriptors, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fs::Listing listing(descriptor_listing, sizeof descriptor_listing);
  while (listing.fill(fd) > 0) {
    const char* name;
    unsigned char type;
    while (listing.next(&name, &type)) {
      if (!isNumber(name)) continue;
      const int listed = atoi(name);
      if (listed != keep && listed != fd) close(listed);
    }
  }
  close(fd);
}

bool closeRange(unsigned first, unsigned last) {
  return syscall(SYS_close_range, first, last, 0) == 0;
}

void closeAllBut(int keep) {
  const unsigned kept = static_cast<unsigned>(keep);
  if ((kept == 0 || closeRange(0, kept - 1)) && closeRange(kept + 1, ~0U)) return;
  closeListedBut(keep);
}

// Standard input, output and error on /dev/null: whatever is written there
// goes nowhere, and nothing the process opens later takes their numbers.
void openNullStreams() {
  const int fd = open(kNullDevice, O_RDWR);
  if (fd != STDIN_FILENO) {
    if (fd >= 0) close(fd);
    return;
  }
  dup2(fd, STDOUT_FILENO);
  dup2(fd, STDERR_FILENO);
}

// In the clean-up process, with every signal blocked. Nothing in it may
// touch the launch: its unpack directory and its program are the launcher's.
void becomeCleanupProcess(int* dir_fd) {
  payload_created = 0;
  handle_process = 0;
  restoreInheritedSignals();
  if (*dir_fd <= STDERR_FILENO) {
    const int moved = fcntl(*dir_fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) _exit(1);
    *dir_fd = moved;
  }
  closeAllBut(*dir_fd);
  openNullStreams();
  if (fchdir(*dir_fd) != 0) _exit(1);
  (void)setpriority(PRIO_PROCESS, 0, kCleanupNiceness);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Whether the process between the two forks ended as it does once the
// clean-up process exists.
bool middleStartedCleanup(pid_t middle) {
  int status = 0;
  pid_t result;
  while ((result = waitpid(middle, &status, 0)) < 0 && errno == EINTR) {
  }
  return result == middle && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

CleanupStart startCleanupProcess(int* dir_fd) {
  // No handler of the launcher's may run in the new processes before it is
  // gone: it would end the program and remove the launch's directory.
  sigset_t all, saved;
  sigfillset(&all);
  sigprocmask(SIG_SETMASK, &all, &saved);
  const pid_t middle = fork();
  if (middle == 0) {
    if (setsid() < 0) _exit(1);
    const pid_t cleanup = fork();
    if (cleanup != 0) _exit(cleanup > 0 ? 0 : 1);
    becomeCleanupProcess(dir_fd);
    return CleanupStart::kInCleanupProcess;
  }
  const bool started = middle > 0 && middleStartedCleanup(middle);
  sigprocmask(SIG_SETMASK, &saved, nullptr);
  return started ? CleanupStart::kInLauncher : CleanupStart::kFailed;
}

}  // namespace process
