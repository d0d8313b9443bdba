// How the launcher ends: the child's status, the grace period, termination
// signals in every phase, and the clean-up that follows each of them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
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

// The program leaves a deep tree, as deep as a path can name or deeper, and
// the launcher runs on a quarter of a megabyte of stack: it removes the tree
// and reports the program's status.
TEST_F(LauncherTest, DeepTreeLeftByTheProgramIsRemovedOnASmallStack) {
  constexpr rlim_t kStack = 256 * 1024;
  pack({probeEntry()});
  for (const char* levels : {"2046", "3000"}) {
    RunOptions o = options({"deep", levels, "exit", "3"});
    o.before_exec = [](pid_t pid) {
      rlimit limit{kStack, kStack};
      ASSERT_EQ(prlimit(pid, RLIMIT_STACK, &limit, nullptr), 0);
    };
    RunResult result = testing_support::run(app(), o);
    EXPECT_EQ(result.exitCode(), 3) << levels;
    EXPECT_EQ(result.err, "") << levels;
    EXPECT_TRUE(leftovers().empty()) << levels;
  }
}

// The threads of `pid`.
size_t threadCount(pid_t pid) {
  return testing_support::listDir("/proc/" + std::to_string(pid) + "/task").size();
}

// Where `pid` sleeps in the kernel: "wait_for_partner" while it opens a fifo
// that nobody opens from the other side.
std::string sleepingIn(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/wchan");
  std::string where;
  in >> where;
  return where;
}

// A file entry written through a link to a fifo that nobody reads: the
// unpacking blocks in the open. A termination signal still ends the launch
// at once, quietly, and removes what was made. A large archive is unpacked
// by more than one thread.
TEST_F(LauncherTest, TerminationSignalEndsAnUnpackingBlockedInAnOpen) {
  const fsys::path fifo = dir_ / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* what;
    int filler_files;
    bool threads;
  };
  for (const Case& c : {Case{"small archive", 0, false}, Case{"large archive", 600, true}}) {
    std::vector<Entry> entries = {shellEntry()};
    for (int i = 0; i < c.filler_files; ++i) {
      entries.push_back({"fill/f" + std::to_string(i),
                         Kind::File,
                         std::string(8192, static_cast<char>('a' + i % 26)),
                         {}});
    }
    entries.push_back({"p", Kind::Link, fifo.string(), {}});
    entries.push_back({"p", Kind::File, "through the fifo", {}});
    pack(entries);
    for (int signal_number : {SIGTERM, SIGINT}) {
      const std::string what = std::string(c.what) + ", " + strsignal(signal_number);
      testing_support::Process launcher(app(), options({"-c", "echo ran"}));
      ASSERT_TRUE(waitUntil([&] { return sleepingIn(launcher.pid()) == "wait_for_partner"; }))
          << what;
      EXPECT_EQ(threadCount(launcher.pid()) > 1, c.threads) << what;
      ASSERT_EQ(kill(launcher.pid(), signal_number), 0);
      RunResult result = launcher.finish();
      EXPECT_EQ(result.exitCode(), 128 + signal_number) << what;
      EXPECT_EQ(result.out, "") << what;
      EXPECT_EQ(result.err, "") << what;
      EXPECT_TRUE(leftovers().empty()) << what;
    }
  }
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

// Watches the unpack directory and every directory made in it, as they
// appear, and tells whether a file was created once the removal had begun
// (once any file went).
class CreationAfterRemovalWatch {
 public:
  explicit CreationAfterRemovalWatch(const fsys::path& tmp)
      : fd_(inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    watch(tmp, IN_CREATE);
  }
  ~CreationAfterRemovalWatch() { close(fd_); }

  // Reads what happened so far; returns how many files were created.
  int poll() {
    alignas(inotify_event) char buffer[64 * 1024];
    ssize_t n;
    while ((n = read(fd_, buffer, sizeof buffer)) > 0) {
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += sizeof(inotify_event) + event->len;
        if (event->len == 0) continue;
        const fsys::path made = paths_[event->wd] / event->name;
        if ((event->mask & IN_DELETE) != 0 && (event->mask & IN_ISDIR) == 0) removing_ = true;
        if ((event->mask & IN_CREATE) == 0) continue;
        if (removing_) created_after_removal_ = true;
        if ((event->mask & IN_ISDIR) != 0) {
          watch(made, IN_CREATE | IN_DELETE);
        } else {
          ++files_created_;
        }
      }
    }
    return files_created_;
  }
  bool createdAfterRemoval() const { return created_after_removal_; }

 private:
  void watch(const fsys::path& dir, uint32_t mask) {
    int wd = inotify_add_watch(fd_, dir.c_str(), mask | IN_ONLYDIR);
    if (wd >= 0) paths_[wd] = dir;
  }

  int fd_;
  std::map<int, fsys::path> paths_;
  int files_created_ = 0;
  bool removing_ = false;
  bool created_after_removal_ = false;
};

// Hundreds of small files wait for a writer, which runs beside the main
// thread or, at the lowest priority, shares its one processor: the stop on a
// signal once the unpacking is under way stops and joins the writers before
// the removal begins, so that no file is created after it.
TEST_F(SignalDuringUnpackingTest, StopJoinsTheWritersBeforeTheRemoval) {
  packManyEntries(3000, 40, 2048);
  for (int round = 0; round < 20; ++round) {
    const bool pinned = round % 2 == 1;
    const std::string what = "round " + std::to_string(round) + (pinned ? ", one processor" : "");
    CreationAfterRemovalWatch watch(tmp());
    RunOptions o = options({"-c", "echo ran"});
    if (pinned) {
      o.before_exec = [](pid_t pid) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(0, &one);
        ASSERT_EQ(sched_setaffinity(pid, sizeof one, &one), 0);
      };
    }
    testing_support::Process launcher(app(), o);
    ASSERT_TRUE(waitUntil([&] { return watch.poll() >= 200 || !launcher.running(); })) << what;
    kill(launcher.pid(), SIGTERM);
    while (launcher.running()) {
      watch.poll();
      sched_yield();
    }
    watch.poll();
    EXPECT_FALSE(watch.createdAfterRemoval()) << what;
    expectCleanEnd(launcher.finish(), what);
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
