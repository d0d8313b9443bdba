// How the launcher ends: the child's status, the grace period, termination
// signals in every phase, and the clean-up that follows each of them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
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

// Re-checks `done` until it holds; the bound only keeps a broken launcher
// from hanging the suite.
template <typename Predicate>
bool waitUntil(Predicate done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    sched_yield();
  }
  return true;
}

// The system call `pid` is blocked in, from /proc; -1 when it runs.
long currentSyscall(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  long number = -1;
  in >> number;
  return number;
}

bool isSleeping(pid_t pid) {
  long call = currentSyscall(pid);
  return call == SYS_nanosleep || call == SYS_clock_nanosleep;
}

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

// Costs the whole grace period of five seconds.
TEST_F(LauncherTest, SurvivingChildIsKilledAfterTheGracePeriod) {
  pack({shellEntry()});
  testing_support::Process launcher(app(), options({"-c", "echo ready; exec sleep 1000"}));
  launcher.readOutputUntil("ready\n");
  ASSERT_EQ(kill(launcher.pid(), SIGTERM), 0);
  RunResult result = launcher.finish();
  // SIGKILL, not the SIGTERM that only the launcher received.
  EXPECT_EQ(result.exitCode(), 128 + SIGKILL);
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(leftovers().empty());
}

// For a launcher that took SIGTERM while its child waits to read `fifo` and
// then exits 5: the launcher spends the grace period asleep between polls of
// the child, and the child's status, reaped by a poll, is the launcher's.
void expectChildEndsInItsGracePeriod(testing_support::Process& launcher, const fsys::path& fifo,
                                     const fsys::path& tmp) {
  EXPECT_TRUE(waitUntil([&] { return isSleeping(launcher.pid()); }));
  {
    std::ofstream go(fifo);
    go << "\n";
  }
  RunResult result = launcher.finish();
  EXPECT_EQ(result.exitCode(), 5);
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(testing_support::listDir(tmp).empty());
}

TEST_F(LauncherTest, ChildEndingDuringTheGracePeriodIsReapedWithItsStatus) {
  pack({shellEntry()});
  const fsys::path fifo = dir_ / "go";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  testing_support::Process launcher(
      app(), options({"-c", "echo ready; read x < " + fifo.string() + "; exit 5"}));
  launcher.readOutputUntil("ready\n");
  ASSERT_EQ(kill(launcher.pid(), SIGTERM), 0);
  expectChildEndsInItsGracePeriod(launcher, fifo, tmp());
}

// Lets the traced launcher run until it returns from a system call that
// `wanted` picks by its registers.
template <typename Wanted>
void runUntilReturnFrom(pid_t pid, Wanted wanted) {
  bool in_call = false;
  for (;;) {
    ASSERT_EQ(ptrace(PTRACE_SYSCALL, pid, nullptr, nullptr), 0);
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSTOPPED(status));
    user_regs_struct regs;
    ASSERT_EQ(ptrace(PTRACE_GETREGS, pid, nullptr, &regs), 0);
    if (in_call && wanted(regs)) return;
    in_call = !in_call;
  }
}

// Until its handler for SIGTERM, the last of the three, is installed.
void runUntilHandlersInstalled(pid_t pid) {
  runUntilReturnFrom(pid, [](const user_regs_struct& regs) {
    return regs.orig_rax == SYS_rt_sigaction && regs.rdi == SIGTERM;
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

TEST_F(LauncherTest, SignalsBeforeUnpackingChangeNothing) {
  pack({shellEntry()});
  RunOptions o = options({"-c", "echo ran"});
  o.after_exec = [](pid_t pid) {
    runUntilHandlersInstalled(pid);
    for (int signal_number : {SIGINT, SIGQUIT, SIGTERM}) kill(pid, signal_number);
  };
  RunResult result = testing_support::run(app(), o);
  EXPECT_EQ(result.out, "ran\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exitCode(), 0);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(LauncherTest, SignalAsTheChildStartsStillGivesItTheGracePeriod) {
  pack({shellEntry()});
  const fsys::path fifo = dir_ / "go";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  RunOptions o = options({"-c", "read x < " + fifo.string() + "; exit 5"});
  o.after_exec = [](pid_t pid) {
    runUntilChildStarted(pid);
    kill(pid, SIGTERM);
  };
  testing_support::Process launcher(app(), o);
  expectChildEndsInItsGracePeriod(launcher, fifo, tmp());
}

// Whatever moment the signals hit, the launcher ends the way its phase
// decides, and nothing is left: a removed unpack directory makes the next
// entry or the exec fail; a child that already runs is waited for.
class SignalDuringUnpackingTest : public LauncherTest {
 protected:
  void expectCleanEnd(const RunResult& result, const std::string& what) {
    ASSERT_TRUE(result.exited()) << what << ": ended by signal " << result.termSignal();
    const int code = result.exitCode();
    EXPECT_TRUE(code == 0 || code == 2 || code == 128 + SIGKILL) << what << ": " << code;
    static const std::regex allowed(
        "(Error, failed to open '[^']*' for writing\\.\n"
        "|Error, couldn't launch child \\(exec\\): No such file or directory\n"
        "|waitpid: No child processes\n)*");
    EXPECT_TRUE(std::regex_match(result.err, allowed)) << what << ": " << result.err;
    EXPECT_TRUE(leftovers().empty()) << what;
  }
};

TEST_F(SignalDuringUnpackingTest, OneSignalOnceTheDirectoryExists) {
  packManyEntries(3000, 40, 512);
  for (int signal_number : {SIGINT, SIGQUIT, SIGTERM}) {
    testing_support::Process launcher(app(), options({"-c", "echo ran"}));
    ASSERT_TRUE(waitUntil([&] { return !leftovers().empty() || !launcher.running(); }));
    kill(launcher.pid(), signal_number);
    expectCleanEnd(launcher.finish(), strsignal(signal_number));
  }
}

TEST_F(SignalDuringUnpackingTest, StormOfSignalsNeverHangsOrCrashes) {
  packManyEntries(3000, 40, 512);
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  const int signals[] = {SIGINT, SIGQUIT, SIGTERM};
  for (int round = 0; round < 5; ++round) {
    testing_support::Process launcher(app(), options({"-c", "echo ran"}));
    ASSERT_TRUE(waitUntil([&] { return !leftovers().empty() || !launcher.running(); }));
    for (int sent = 0; sent < 2000 && launcher.running(); ++sent) {
      kill(launcher.pid(), signals[random() % 3]);
    }
    expectCleanEnd(launcher.finish(), "round " + std::to_string(round));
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
