#include <errno.h>
#include <signal.h>
#include <stdlib.h>

#include "process/child_state.h"
#include "process/process.h"

// The launcher stands in for its program: what the caller sends the launcher
// reaches the program, what the caller ignored stays ignored, and a
// termination signal before the program runs ends the launch.
namespace process {
namespace {

constexpr int kHandledSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2};
// SIGCHLD, SIGXFSZ and the handled signals.
constexpr int kMaxReplaced = 2 + sizeof kHandledSignals / sizeof kHandledSignals[0];

struct Replaced {
  int signal_number;
  struct sigaction inherited;
};

Replaced replaced[kMaxReplaced];
int replaced_count = 0;

// The first termination signal that came before the child existed.
volatile sig_atomic_t stop_signal = 0;

bool isTermination(int signal_number) {
  return signal_number == SIGINT || signal_number == SIGQUIT || signal_number == SIGTERM ||
         signal_number == SIGHUP;
}

// Runs inside the signal handler. The launch stops at the next entry, so
// that nothing is removed under the unpacking's feet; SIGUSR1 and SIGUSR2
// have no program to go to yet and are dropped.
void handleBeforeChild(int signal_number) {
  if (isTermination(signal_number) && stop_signal == 0) stop_signal = signal_number;
}

// Runs inside the signal handler. What a process sent goes on to the
// program at once. What the kernel sent does not: a terminal's Ctrl-C and
// Ctrl-\ reach the whole foreground group, the program included, and a
// hang-up of the launcher's own terminal ends the launch. SIGUSR1, SIGUSR2
// and a SIGHUP from a process leave the launcher waiting; the other
// termination signals start the clean-up and its grace period.
void handleWithChild(int signal_number, bool from_process) {
  if (from_process) forwardToChild(signal_number);
  if (signal_number == SIGUSR1 || signal_number == SIGUSR2) return;
  if (signal_number == SIGHUP && from_process) return;
  cleanupChildProcess();
}

// The signal handler.
void ourConsoleCtrlHandler(int signal_number, siginfo_t* info, void*) {
  int saved_errno = errno;
  if (handle_process == 0) {
    handleBeforeChild(signal_number);
  } else {
    // kill, sigqueue and tgkill give codes of 0 and below, the kernel above.
    handleWithChild(signal_number, info->si_code <= 0);
  }
  errno = saved_errno;
}

void replaceAction(int signal_number, const struct sigaction& action) {
  if (replaced_count == kMaxReplaced) return;
  Replaced& slot = replaced[replaced_count++];
  slot.signal_number = signal_number;
  sigaction(signal_number, &action, &slot.inherited);
}

bool inheritedAsIgnored(int signal_number) {
  struct sigaction current;
  sigaction(signal_number, nullptr, &current);
  return (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_IGN;
}

}  // namespace

void installSignalHandlers() {
  struct sigaction action = {};
  sigemptyset(&action.sa_mask);
  // With SIGCHLD ignored the kernel would reap the child itself, and its
  // status would be lost.
  action.sa_handler = SIG_DFL;
  replaceAction(SIGCHLD, action);
  // Past a file-size limit the write fails and is reported, instead of
  // ending the launcher without a word.
  action.sa_handler = SIG_IGN;
  replaceAction(SIGXFSZ, action);
  // A handler that stays installed; the signal being handled is held until
  // the handler returns, the others are not. A termination signal cuts short
  // the call it interrupts, so that an unpacking blocked in one (opening a
  // fifo through a link, say) sees it and stops; the others restart it.
  action.sa_sigaction = ourConsoleCtrlHandler;
  for (int signal_number : kHandledSignals) {
    if (inheritedAsIgnored(signal_number)) continue;
    action.sa_flags = SA_SIGINFO | (isTermination(signal_number) ? 0 : SA_RESTART);
    replaceAction(signal_number, action);
  }
}

void restoreInheritedSignals() {
  for (int i = 0; i < replaced_count; ++i) {
    sigaction(replaced[i].signal_number, &replaced[i].inherited, nullptr);
  }
}

sigset_t handledSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal_number : kHandledSignals) sigaddset(&set, signal_number);
  return set;
}

void stopLaunchIfSignalled() {
  const int signal_number = stop_signal;
  if (signal_number == 0) return;
  cleanupChildProcess();
  exit(128 + signal_number);
}

bool launchSignalled() { return stop_signal != 0; }

ScopedSignalBlock::ScopedSignalBlock() {
  const sigset_t set = handledSignals();
  sigprocmask(SIG_BLOCK, &set, &saved_);
}

ScopedSignalBlock::~ScopedSignalBlock() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }

}  // namespace process
