// How the launcher ends: the child's status, the grace period, termination
// signals in every phase, and the clean-up that follows each of them.
#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <regex>
#include <string>

#include "launcher_fixture.h"

namespace {

using namespace launcher_testing;

TEST_F(LauncherTest, ChildEndedBySignalGivesShellStyleStatus) {
  pack({shellEntry()});
  struct Case {
    const char* script;
    int status;
  };
  for (const Case& c : {Case{"exit 3", 3}, Case{"kill -KILL $$", 128 + SIGKILL},
                        Case{"kill -SEGV $$", 128 + SIGSEGV}}) {
    RunResult result = launch({"-c", c.script});
    EXPECT_EQ(result.exitCode(), c.status) << c.script;
    EXPECT_EQ(result.err, "") << c.script;
    EXPECT_TRUE(leftovers().empty()) << c.script;
  }
}

// Costs the whole grace period of five seconds. The program ignores the
// SIGTERM passed on to it; SIGKILL then goes to it alone, not to the
// grandchild it started.
TEST_F(LauncherTest, SurvivingChildIsKilledAfterTheGracePeriodAlone) {
  pack({probeEntry()});
  Gate gate(dir_ / "go");
  testing_support::Process launcher(
      app(), options({"ignore", "TERM", "pid", "spawn", "ready", "wait", gate.path()}));
  const std::string out = launcher.readOutputUntil("ready\n");
  std::smatch ids;
  ASSERT_TRUE(std::regex_search(out, ids, std::regex("pid ([0-9]+)\ngrandchild ([0-9]+)"))) << out;
  const int program_fd = static_cast<int>(syscall(SYS_pidfd_open, std::stoi(ids[1].str()), 0));
  ASSERT_GE(program_fd, 0);
  const pid_t grandchild_pid = std::stoi(ids[2].str());
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(launcher.pid(), SIGTERM), 0);
  pollfd ended{program_fd, POLLIN, 0};
  ASSERT_EQ(poll(&ended, 1, 20'000), 1);
  const auto killed_after = std::chrono::steady_clock::now() - sent;
  close(program_fd);
  RunResult result = launcher.finish();
  EXPECT_GE(killed_after, std::chrono::milliseconds(4800));
  EXPECT_LT(killed_after, std::chrono::milliseconds(8000));
  EXPECT_EQ(result.exitCode(), 128 + SIGKILL);
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(leftovers().empty());
  // Still running, not a zombie: nothing but the program was signalled.
  std::ifstream stat("/proc/" + std::to_string(grandchild_pid) + "/stat");
  std::string pid_field, name, state;
  stat >> pid_field >> name >> state;
  EXPECT_EQ(state, "S") << "grandchild " << grandchild_pid;
  kill(grandchild_pid, SIGKILL);
}

// For a launcher that took a termination signal while its child waits at
// `gate` and then exits 5: the launcher spends the grace period asleep
// between polls of the child, and the child's status, reaped by a poll, is
// the launcher's.
void expectChildEndsInItsGracePeriod(testing_support::Process& launcher, Gate& gate,
                                     const fsys::path& tmp) {
  EXPECT_TRUE(waitUntil([&] { return isSleeping(launcher.pid()); }));
  gate.release();
  RunResult result = launcher.finish();
  EXPECT_EQ(result.exitCode(), 5);
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(testing_support::listDir(tmp).empty());
}

// SIGINT goes on to the program, which catches it and keeps waiting.
TEST_F(LauncherTest, ChildEndingDuringTheGracePeriodIsReapedWithItsStatus) {
  pack({probeEntry()});
  Gate gate(dir_ / "go");
  testing_support::Process launcher(
      app(), options({"catch", "INT", "ready", "wait", gate.path(), "exit", "5"}));
  launcher.readOutputUntil("ready\n");
  ASSERT_EQ(kill(launcher.pid(), SIGINT), 0);
  expectChildEndsInItsGracePeriod(launcher, gate, tmp());
}

// Until the last of its signal handlers, for SIGUSR2, is installed.
void runUntilHandlersInstalled(pid_t pid) {
  runUntilReturnFrom(pid, [](const user_regs_struct& regs) {
    return regs.orig_rax == SYS_rt_sigaction && regs.rdi == SIGUSR2 && regs.rsi != 0;
  });
}

// Until it returns from starting its child, which it does only as the child
// starts the program.
void runUntilChildStarted(pid_t pid) {
  runUntilReturnFrom(pid, [](const user_regs_struct& regs) {
    const auto call = static_cast<long>(regs.orig_rax);
    return call == SYS_vfork || call == SYS_clone || call == SYS_clone3;
  });
}

// A termination signal before the program runs ends the launch quietly with
// 128 + its number; SIGUSR1 and SIGUSR2 have no program to go to and are
// dropped.
TEST_F(LauncherTest, SignalBeforeTheProgramRunsEndsTheLaunchQuietly) {
  pack({shellEntry()});
  for (int signal_number : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2}) {
    const bool ends = signal_number != SIGUSR1 && signal_number != SIGUSR2;
    RunOptions o = options({"-c", "echo ran"});
    o.after_exec = [signal_number](pid_t pid) {
      runUntilHandlersInstalled(pid);
      kill(pid, signal_number);
    };
    RunResult result = testing_support::run(app(), o);
    EXPECT_EQ(result.out, ends ? "" : "ran\n") << strsignal(signal_number);
    EXPECT_EQ(result.err, "") << strsignal(signal_number);
    EXPECT_EQ(result.exitCode(), ends ? 128 + signal_number : 0) << strsignal(signal_number);
    EXPECT_TRUE(leftovers().empty()) << strsignal(signal_number);
  }
}

// The terminal's hang-up, which the launcher gets and the program does not.
TEST_F(LauncherTest, SignalAsTheChildStartsStillGivesItTheGracePeriod) {
  pack({shellEntry()});
  Gate gate(dir_ / "go");
  Terminal terminal;
  RunOptions o = options({"-c", "read x < " + gate.path() + "; exit 5"});
  o.controlling_terminal = terminal.name();
  o.after_exec = [&terminal](pid_t pid) {
    runUntilChildStarted(pid);
    terminal.hangUp();
  };
  testing_support::Process launcher(app(), o);
  expectChildEndsInItsGracePeriod(launcher, gate, tmp());
}

// SIGKILL gives the launcher no chance to pass anything on: the program ends
// by the SIGTERM that its parent's death sends it.
TEST_F(LauncherTest, ProgramEndsWithItsKilledLauncher) {
  pack({probeEntry()});
  Gate gate(dir_ / "go");
  testing_support::Process launcher(app(), options({"pid", "ready", "wait", gate.path()}));
  const int program_fd = pidfdOfProgram(launcher.readOutputUntil("ready\n"));
  ASSERT_GE(program_fd, 0);
  ASSERT_EQ(kill(launcher.pid(), SIGKILL), 0);
  pollfd program_end{program_fd, POLLIN, 0};
  const bool ended = poll(&program_end, 1, 20'000) == 1;
  close(program_fd);
  // A surviving program would hold the output open.
  if (!ended) gate.release();
  EXPECT_TRUE(ended);
  EXPECT_EQ(launcher.finish().termSignal(), SIGKILL);
}

// Lets the traced launcher run until it starts its child; returns the
// child's id. The child begins traced too, stopped before any of its code.
pid_t runUntilVfork(pid_t launcher) {
  EXPECT_EQ(ptrace(PTRACE_SETOPTIONS, launcher, nullptr, PTRACE_O_TRACEVFORK), 0);
  for (int signal_number = 0;;) {
    EXPECT_EQ(ptrace(PTRACE_CONT, launcher, nullptr, signal_number), 0);
    int status;
    if (waitpid(launcher, &status, 0) != launcher || !WIFSTOPPED(status)) return -1;
    if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_VFORK << 8))) break;
    signal_number = WSTOPSIG(status);
  }
  unsigned long child = 0;
  EXPECT_EQ(ptrace(PTRACE_GETEVENTMSG, launcher, nullptr, &child), 0);
  return static_cast<pid_t>(child);
}

// Runs the traced `child` to its end, passing its signals on; returns its
// wait status and whether it started a program (the stop after an exec).
int runToTheEnd(pid_t child, bool* started_program) {
  for (int signal_number = 0;;) {
    int status;
    if (waitpid(child, &status, __WALL) != child) return -1;
    if (!WIFSTOPPED(status)) return status;
    signal_number = WSTOPSIG(status);
    if (signal_number == SIGTRAP || signal_number == SIGSTOP) {
      *started_program = *started_program || signal_number == SIGTRAP;
      signal_number = 0;
    }
    EXPECT_EQ(ptrace(PTRACE_CONT, child, nullptr, signal_number), 0);
  }
}

// The launcher dies after starting its child and before the child asks to
// be ended with it: the child, held at its start meanwhile, finds another
// parent and ends by SIGTERM without running the program.
TEST_F(LauncherTest, ChildWhoseLauncherDiedFirstNeverRunsTheProgram) {
  pack({probeEntry()});
  int child_status = -1;
  bool started_program = false;
  RunOptions o = options({"ready"});
  o.after_exec = [&](pid_t pid) {
    const pid_t child = runUntilVfork(pid);
    ASSERT_GT(child, 0);
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    // Its end, once waited for, has handed the child to another parent.
    siginfo_t info;
    ASSERT_EQ(waitid(P_PID, pid, &info, WEXITED | WNOWAIT), 0);
    child_status = runToTheEnd(child, &started_program);
  };
  RunResult result = testing_support::run(app(), o);
  EXPECT_TRUE(WIFSIGNALED(child_status) && WTERMSIG(child_status) == SIGTERM) << child_status;
  EXPECT_FALSE(started_program);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.termSignal(), SIGKILL);
}

// The program leaves the deepest tree the removal takes, and the launcher
// runs on a quarter of a megabyte of stack: it removes the tree and reports
// the program's status.
TEST_F(LauncherTest, DeepTreeLeftByTheProgramIsRemovedOnASmallStack) {
  constexpr rlim_t kStack = 256 * 1024;
  pack({probeEntry()});
  RunOptions o = options({"deep", "2046", "exit", "3"});
  o.before_exec = [](pid_t pid) {
    rlimit limit{kStack, kStack};
    ASSERT_EQ(prlimit(pid, RLIMIT_STACK, &limit, nullptr), 0);
  };
  RunResult result = testing_support::run(app(), o);
  EXPECT_EQ(result.exitCode(), 3);
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(leftovers().empty());
}

// Whatever moment the signals hit, the launcher ends the way its phase
// decides, quietly, and nothing is left: before the program runs the launch
// stops with 128 + the first signal's number; a program that already runs
// is waited for (the shell ends by a SIGTERM passed on to it).
class SignalDuringUnpackingTest : public LauncherTest {
 protected:
  void expectCleanEnd(const RunResult& result, const std::string& what) {
    ASSERT_TRUE(result.exited()) << what << ": ended by signal " << result.termSignal();
    const int code = result.exitCode();
    const bool stopped = code == 128 + SIGINT || code == 128 + SIGQUIT || code == 128 + SIGTERM;
    EXPECT_TRUE(stopped || code == 0) << what << ": " << code;
    EXPECT_TRUE(result.out == (stopped ? "" : "ran\n") || code == 128 + SIGTERM) << what;
    static const std::regex allowed("(waitpid: No child processes\n)*");
    EXPECT_TRUE(std::regex_match(result.err, allowed)) << what << ": " << result.err;
    EXPECT_TRUE(leftovers().empty()) << what;
  }
};

// Files of 512 bytes make an archive that one thread unpacks; of 2048 bytes,
// one large enough for the writer threads.
constexpr size_t kFileSizes[] = {512, 2048};

TEST_F(SignalDuringUnpackingTest, OneSignalOnceTheDirectoryExists) {
  for (size_t size : kFileSizes) {
    packManyEntries(3000, 40, size);
    for (int signal_number : {SIGINT, SIGQUIT, SIGTERM}) {
      testing_support::Process launcher(app(), options({"-c", "echo ran"}));
      ASSERT_TRUE(waitUntil([&] { return !leftovers().empty() || !launcher.running(); }));
      kill(launcher.pid(), signal_number);
      expectCleanEnd(launcher.finish(),
                     std::string(strsignal(signal_number)) + ", files of " + std::to_string(size));
    }
  }
}

TEST_F(SignalDuringUnpackingTest, StormOfSignalsNeverHangsOrCrashes) {
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  const int signals[] = {SIGINT, SIGQUIT, SIGTERM};
  for (size_t size : kFileSizes) {
    packManyEntries(3000, 40, size);
    for (int round = 0; round < 5; ++round) {
      testing_support::Process launcher(app(), options({"-c", "echo ran"}));
      ASSERT_TRUE(waitUntil([&] { return !leftovers().empty() || !launcher.running(); }));
      for (int sent = 0; sent < 2000 && launcher.running(); ++sent) {
        kill(launcher.pid(), signals[random() % 3]);
      }
      expectCleanEnd(launcher.finish(),
                     "round " + std::to_string(round) + ", files of " + std::to_string(size));
    }
  }
}

TEST_F(LauncherTest, FailedForkRemovesTheDirectoryBeforeItsMessage) {
  constexpr uid_t kUnprivileged = 54321;
  if (getuid() != 0) GTEST_SKIP() << "needs root to run the launcher as another user";
  pack({shellEntry()});
  chmod(dir_.path().c_str(), 0755);
  chmod(tmp().c_str(), 0777);
  RunOptions o = options({"-c", "echo ran"});
  o.uid = kUnprivileged;
  o.process_limit = 1;  // the launcher itself
  RunResult result = testing_support::run(app(), o);
  EXPECT_EQ(result.err, "Error, couldn't launch child (fork): Resource temporarily unavailable\n");
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.exitCode(), 2);
  EXPECT_TRUE(leftovers().empty());
}

}  // namespace
