// The launcher as a stand-in for its program: what the caller ignored, sent
// or left behind reaches the program as if it had been started directly.
// The program is a probe that reports what it can tell; the test orders
// events by its output and a fifo it waits on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "launcher_fixture.h"

namespace {

using namespace launcher_testing;

const char kNoChildLine[] = "waitpid: No child processes\n";

// The probe's report of its dispositions when exactly `ignored` are ignored.
std::string dispositionsLine(const std::set<std::string>& ignored) {
  std::string line;
  for (const char* name : {"INT", "QUIT", "TERM", "HUP", "USR1", "USR2", "CHLD", "XFSZ"}) {
    line +=
        std::string(line.empty() ? "" : " ") + name + "=" + (ignored.count(name) ? "ign" : "dfl");
  }
  return line + "\nblocked=\n";
}

// What the caller ignored stays ignored, what it did not is the default
// again, whatever the launcher set for itself (SIGCHLD's default action,
// SIGXFSZ ignored, handlers); and a caller that ignores SIGCHLD still gets
// the program's status.
TEST_F(LauncherTest, ProgramInheritsTheCallersDispositionsAndStatus) {
  pack({probeEntry()});
  struct Case {
    const char* what;
    std::vector<int> ignored;
    std::set<std::string> names;
    std::vector<std::string> ending;
    int status;
  };
  const Case cases[] = {
      {"nothing ignored", {}, {}, {"exit", "3"}, 3},
      {"background job", {SIGINT, SIGQUIT}, {"INT", "QUIT"}, {"exit", "3"}, 3},
      {"nohup", {SIGHUP}, {"HUP"}, {"exit", "0"}, 0},
      {"SIGCHLD ignored, exit 3", {SIGCHLD}, {"CHLD"}, {"exit", "3"}, 3},
      {"SIGCHLD ignored, crash", {SIGCHLD}, {"CHLD"}, {"raise", "SEGV"}, 128 + SIGSEGV},
      {"everything ignored",
       {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2, SIGCHLD, SIGXFSZ},
       {"INT", "QUIT", "TERM", "HUP", "USR1", "USR2", "CHLD", "XFSZ"},
       {"exit", "4"},
       4},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"dispositions"};
    args.insert(args.end(), c.ending.begin(), c.ending.end());
    RunOptions o = options(args);
    o.ignored_signals = c.ignored;
    RunResult result = testing_support::run(app(), o);
    EXPECT_EQ(result.out, dispositionsLine(c.names)) << c.what;
    EXPECT_EQ(result.err, "") << c.what;
    EXPECT_EQ(result.exitCode(), c.status) << c.what;
    EXPECT_TRUE(leftovers().empty()) << c.what;
  }
}

// The signals whose disposition `pid` has as `field` ("SigIgn", "SigCgt"),
// as the kernel reports them: bit n - 1 for signal n.
uint64_t signalsOf(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0)
      return std::stoull(line.substr(field.size() + 1), nullptr, 16);
  }
  ADD_FAILURE() << "no " << field << " for " << pid;
  return 0;
}

// A signal the caller ignored reaches neither the launcher nor the program:
// a background job survives the terminal's Ctrl-C, a nohup job the hang-up.
// Where nothing is ignored the same signal ends both.
TEST_F(LauncherTest, SignalTheCallerIgnoredChangesNothing) {
  pack({probeEntry()});
  struct Case {
    const char* what;
    std::vector<int> ignored;
    int sent;
    bool to_group;
    int status;
  };
  const Case cases[] = {
      {"Ctrl-C to a background job", {SIGINT, SIGQUIT}, SIGINT, true, 0},
      {"Ctrl-\\ to a background job", {SIGINT, SIGQUIT}, SIGQUIT, true, 0},
      {"hang-up to a nohup job", {SIGHUP}, SIGHUP, false, 0},
      {"Ctrl-C to a foreground job", {}, SIGINT, true, 128 + SIGINT},
  };
  for (const Case& c : cases) {
    Gate gate(dir_ / "go");
    RunOptions o = options({"ready", "wait", gate.path(), "exit", "0"});
    o.ignored_signals = c.ignored;
    o.before_exec = [](pid_t pid) { setpgid(pid, pid); };
    testing_support::Process launcher(app(), o);
    launcher.readOutputUntil("ready\n");
    // The launcher left them ignored: no handler of its own that a signal
    // could run, whenever it comes.
    for (int ignored : c.ignored) {
      const uint64_t bit = uint64_t{1} << (ignored - 1);
      EXPECT_NE(signalsOf(launcher.pid(), "SigIgn") & bit, 0u) << c.what << ": " << ignored;
      EXPECT_EQ(signalsOf(launcher.pid(), "SigCgt") & bit, 0u) << c.what << ": " << ignored;
    }
    // An ignored signal is dropped as it is sent.
    ASSERT_EQ(kill(c.to_group ? -launcher.pid() : launcher.pid(), c.sent), 0);
    gate.release();
    RunResult result = launcher.finish();
    EXPECT_EQ(result.exitCode(), c.status) << c.what;
    EXPECT_EQ(result.out, "ready\n") << c.what;
    // A program that the same signal ended before the clean-up's first poll
    // leaves that poll's successor without a child.
    EXPECT_TRUE(result.err.empty() || (c.status != 0 && result.err == kNoChildLine))
        << c.what << ": " << result.err;
    EXPECT_TRUE(leftovers().empty()) << c.what;
  }
}

// What a process sends the launcher alone goes on to the program at once:
// after SIGTERM, SIGINT and SIGQUIT the grace period follows; after SIGHUP,
// SIGUSR1 and SIGUSR2 the launcher keeps waiting.
TEST_F(LauncherTest, SignalsSentToTheLauncherReachTheProgram) {
  pack({probeEntry()});
  struct Case {
    int sent;
    bool passed_on;
    bool grace_period;
  };
  const Case cases[] = {
      {SIGTERM, true, true}, {SIGINT, true, true},   {SIGQUIT, true, true},
      {SIGHUP, true, false}, {SIGUSR1, true, false}, {SIGUSR2, true, false},
  };
  const std::map<int, std::string> names = {{SIGTERM, "TERM"}, {SIGINT, "INT"},
                                            {SIGQUIT, "QUIT"}, {SIGHUP, "HUP"},
                                            {SIGUSR1, "USR1"}, {SIGUSR2, "USR2"}};
  for (const Case& c : cases) {
    const std::string& name = names.at(c.sent);
    Gate gate(dir_ / "go");
    std::vector<std::string> args;
    for (const auto& [number, caught] : names) args.insert(args.end(), {"catch", caught});
    args.insert(args.end(), {"ready", "wait", gate.path(), "exit", "7"});
    testing_support::Process launcher(app(), options(args));
    launcher.readOutputUntil("ready\n");
    ASSERT_EQ(kill(launcher.pid(), c.sent), 0);
    if (c.passed_on) launcher.readOutputUntil("caught " + name + "\n");
    if (c.grace_period) {
      EXPECT_TRUE(waitUntil([&] { return isSleeping(launcher.pid()); })) << name;
    } else {
      EXPECT_TRUE(waitUntil([&] { return isWaitingForChild(launcher.pid()); })) << name;
    }
    gate.release();
    RunResult result = launcher.finish();
    EXPECT_EQ(result.out, "ready\n" + (c.passed_on ? "caught " + name + "\n" : "")) << name;
    EXPECT_EQ(result.err, "") << name;
    EXPECT_EQ(result.exitCode(), 7) << name;
    EXPECT_TRUE(leftovers().empty()) << name;
  }
}

// As process 1 of a PID namespace, as in a container, the launcher is handed
// what the program started and abandoned, and reaps it while it waits; the
// program's own status is still the one reported.
TEST_F(LauncherTest, AsProcessOneTheLauncherReapsOrphans) {
  constexpr char kUnshare[] = "/usr/bin/unshare";
  if (getuid() != 0) GTEST_SKIP() << "needs root to make a PID namespace";
  if (access(kUnshare, X_OK) != 0) GTEST_SKIP() << "no " << kUnshare;
  pack({probeEntry()});
  struct Case {
    std::vector<std::string> args;
    std::string out;
    int status;
  };
  const Case cases[] = {
      {{"pid", "orphan", "exit", "3"}, "pid 2\norphan reaped\n", 3},
      {{"orphan", "orphan", "exit", "0"}, "orphan reaped\norphan reaped\n", 0},
  };
  for (const Case& c : cases) {
    RunOptions o = options(c.args);
    o.argv.insert(o.argv.begin(), {"unshare", "--pid", "--fork", "--mount-proc"});
    RunResult result = testing_support::run(kUnshare, o);
    EXPECT_EQ(result.out, c.out) << c.args[0];
    EXPECT_EQ(result.err, "") << c.args[0];
    EXPECT_EQ(result.exitCode(), c.status) << c.args[0];
    EXPECT_TRUE(leftovers().empty()) << c.args[0];
  }
}

// A hang-up of the launcher's controlling terminal: the kernel's SIGHUP is
// not passed on (the program has the terminal's hang-up of its own), and the
// clean-up runs as for a termination signal.
TEST_F(LauncherTest, TerminalHangUpRunsTheCleanUp) {
  pack({probeEntry()});
  Terminal terminal;
  Gate gate(dir_ / "go");
  RunOptions o = options({"catch", "HUP", "ready", "wait", gate.path(), "exit", "7"});
  o.controlling_terminal = terminal.name();
  testing_support::Process launcher(app(), o);
  launcher.readOutputUntil("ready\n");
  terminal.hangUp();
  EXPECT_TRUE(waitUntil([&] { return isSleeping(launcher.pid()); }));
  gate.release();
  RunResult result = launcher.finish();
  EXPECT_EQ(result.out, "ready\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exitCode(), 7);
  EXPECT_TRUE(leftovers().empty());
}

// Ctrl-C on the terminal reaches the whole foreground group: the kernel's
// SIGINT is not passed on, so the program catches it once, and the grace
// period follows. The launcher is stopped meanwhile, so that the program
// has caught the terminal's signal before the launcher can send another:
// two pending at once would count as one.
TEST_F(LauncherTest, CtrlCOnTheTerminalReachesTheProgramOnce) {
  pack({probeEntry()});
  Terminal terminal;
  termios modes;
  ASSERT_EQ(tcgetattr(terminal.master(), &modes), 0);
  modes.c_lflag |= ISIG;
  ASSERT_EQ(tcsetattr(terminal.master(), TCSANOW, &modes), 0);
  Gate gate(dir_ / "go");
  RunOptions o = options({"catch", "INT", "ready", "wait", gate.path(), "exit", "7"});
  o.controlling_terminal = terminal.name();
  testing_support::Process launcher(app(), o);
  launcher.readOutputUntil("ready\n");
  ASSERT_EQ(kill(launcher.pid(), SIGSTOP), 0);
  siginfo_t stopped;
  ASSERT_EQ(waitid(P_PID, launcher.pid(), &stopped, WSTOPPED), 0);
  terminal.type("\x03");
  launcher.readOutputUntil("caught INT\n");
  ASSERT_EQ(kill(launcher.pid(), SIGCONT), 0);
  // A SIGINT passed on would be sent before the grace period's first sleep.
  EXPECT_TRUE(waitUntil([&] { return isSleeping(launcher.pid()); }));
  gate.release();
  RunResult result = launcher.finish();
  EXPECT_EQ(result.out, "ready\ncaught INT\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exitCode(), 7);
  EXPECT_TRUE(leftovers().empty());
}

// A program that handles SIGINT ends with its own status, whoever sends the
// launcher the signal: kill(1), or timeout(1), which sends it to the
// launcher and to the whole process group, the program included. Timeout's
// SIGALRM is what its timer would deliver: its expiry, without a wait.
TEST_F(LauncherTest, InterruptedProgramEndsWithItsOwnStatus) {
  constexpr char kTimeout[] = "/usr/bin/timeout";
  pack({probeEntry()});
  struct Case {
    const char* what;
    bool through_timeout;
  };
  for (const Case& c : {Case{"kill -INT", false}, Case{"timeout -s INT", true}}) {
    if (c.through_timeout && access(kTimeout, X_OK) != 0) {
      ADD_FAILURE() << "no " << kTimeout;
      continue;
    }
    Gate gate(dir_ / "go");
    RunOptions o = options({"trap", "INT", "9", "ready", "wait", gate.path(), "exit", "0"});
    if (c.through_timeout) {
      o.argv.insert(o.argv.begin(), {"timeout", "--preserve-status", "-s", "INT", "600"});
    }
    testing_support::Process process(c.through_timeout ? kTimeout : app().string(), o);
    process.readOutputUntil("ready\n");
    ASSERT_EQ(kill(process.pid(), c.through_timeout ? SIGALRM : SIGINT), 0) << c.what;
    RunResult result = process.finish();
    EXPECT_EQ(result.exitCode(), 9) << c.what;
    EXPECT_EQ(result.out, "ready\n") << c.what;
    EXPECT_EQ(result.err, "") << c.what;
    EXPECT_TRUE(leftovers().empty()) << c.what;
  }
}

}  // namespace
