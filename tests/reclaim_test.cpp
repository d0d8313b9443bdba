// Unpack directories that killed launches left behind go with a later launch
// of any packed file from the same temporary directory: those of this user,
// of the default name, whose launch is over, and nothing else.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "launcher_fixture.h"

namespace {

using namespace launcher_testing;

// An id that no process has: one of a process that has ended and been reaped.
pid_t idOfAnEndedProcess() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

// Waits until the process behind `pidfd` has ended, and closes it.
bool endsAndClose(int pidfd) {
  pollfd ended{pidfd, POLLIN, 0};
  const bool ok = poll(&ended, 1, 20'000) == 1;
  close(pidfd);
  return ok;
}

// The children of the test process, as /proc lists them.
std::set<pid_t> childrenOfTest() {
  std::set<pid_t> children;
  for (const auto& entry : fsys::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ends meanwhile has no line to read.
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    // The state, then the parent's id, follow the name in parentheses.
    const size_t end = stat.rfind(')');
    if (end != std::string::npos && end + 4 < stat.size() &&
        std::stoi(stat.substr(end + 4)) == getpid()) {
      children.insert(std::stoi(name));
    }
  }
  return children;
}

// While it lives, the orphans of what the test starts become the test's
// children: the clean-up process that a launch leaves behind is then the
// test's to wait for and reap.
class AdoptedOrphans {
 public:
  AdoptedOrphans() : before_(childrenOfTest()) { EXPECT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
  ~AdoptedOrphans() { prctl(PR_SET_CHILD_SUBREAPER, 0); }
  AdoptedOrphans(const AdoptedOrphans&) = delete;
  AdoptedOrphans& operator=(const AdoptedOrphans&) = delete;

  // Waits until every child the test gained since has ended, and reaps it:
  // how many there were; -1 when one did not end in time.
  int reapAll() {
    int count = 0;
    for (pid_t pid : childrenOfTest()) {
      if (before_.count(pid) != 0) continue;
      const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
      pollfd ended{pidfd, POLLIN, 0};
      const bool ok = pidfd >= 0 && poll(&ended, 1, 20'000) == 1;
      if (pidfd >= 0) close(pidfd);
      if (!ok || waitpid(pid, nullptr, 0) != pid) return -1;
      ++count;
    }
    return count;
  }

 private:
  std::set<pid_t> before_;
};

// A hook that holds the traced launcher as it returns from starting its
// child until the child has ended: the launcher looks at it only then.
void holdUntilProgramEnded(pid_t launcher) {
  pid_t child = 0;
  runUntilReturnFrom(launcher, [&child](const user_regs_struct& regs) {
    const auto call = static_cast<long>(regs.orig_rax);
    child = static_cast<pid_t>(regs.rax);
    return call == SYS_vfork || call == SYS_clone || call == SYS_clone3;
  });
  const int child_fd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
  ASSERT_GE(child_fd, 0);
  ASSERT_TRUE(endsAndClose(child_fd));
}

class ReclaimTest : public LauncherTest {
 protected:
  // The launches that get killed run the probe; the one that reclaims runs
  // another packed file, a shell.
  ReclaimTest() {
    pack({probeEntry()});
    archive::writePackedFile(LAUNCHER_PATH, other(),
                             archive::makePayload(archive::compressStream(
                                 archive::encodeArchive({shellEntry()}), fastFrames())));
  }

  fsys::path other() const { return dir_ / "bin/other"; }

  struct KilledLaunch {
    std::unique_ptr<testing_support::Process> launcher;
    fsys::path dir;
    int program_fd;  // a pidfd
  };

  // Starts the probe with `steps` first, waiting at `gate`, and kills its
  // launcher with SIGKILL, which leaves the unpack directory behind. The
  // launcher is reaped; its output stays open as long as its program runs.
  KilledLaunch killLaunch(std::vector<std::string> steps, Gate& gate) {
    steps.insert(steps.end(), {"pid", "ready", "wait", gate.path()});
    KilledLaunch killed{std::make_unique<testing_support::Process>(app(), options(steps)), {}, -1};
    testing_support::Process& launcher = *killed.launcher;
    killed.program_fd = pidfdOfProgram(launcher.readOutputUntil("ready\n"));
    EXPECT_GE(killed.program_fd, 0);
    const std::string prefix = "onefile_" + std::to_string(launcher.pid()) + "_";
    for (const std::string& name : leftovers()) {
      if (name.rfind(prefix, 0) == 0) killed.dir = tmp() / name;
    }
    EXPECT_FALSE(killed.dir.empty());
    kill(launcher.pid(), SIGKILL);
    EXPECT_TRUE(waitUntil([&] { return !launcher.running(); }));
    return killed;
  }

  // Runs the other packed file, whose program waits until the launcher has
  // looked through the whole temporary directory: only then does the
  // launcher wait for it. Then waits for the clean-up process it leaves.
  void reclaimWithAnotherLaunch() {
    AdoptedOrphans orphans;
    Gate gate(dir_ / "reclaimer");
    RunOptions o = options({"-c", "echo ready; read x < " + gate.path()});
    testing_support::Process launcher(other(), o);
    launcher.readOutputUntil("ready\n");
    EXPECT_TRUE(waitUntil([&] { return isWaitingForChild(launcher.pid()); }));
    gate.release();
    RunResult result = launcher.finish();
    EXPECT_EQ(result.exitCode(), 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(orphans.reapAll(), 1) << "one clean-up process, ended";
  }

  // A directory as a launch leaves it: files, and a directory with a file.
  void makeUnpackedTree(const fsys::path& dir) {
    testing_support::writeFile(dir / "run", "program");
    testing_support::writeFile(dir / "lib/data", "data");
  }
};

TEST_F(ReclaimTest, DirectoriesOfLaunchesThatAreOverGoAndNothingElse) {
  Gate survivor_gate(dir_ / "survivor");
  // Its program ignores the SIGTERM of its launcher's death and runs on.
  const KilledLaunch survivor = killLaunch({"ignore", "TERM"}, survivor_gate);
  Gate ended_gate(dir_ / "ended");
  const KilledLaunch ended = killLaunch({}, ended_gate);
  ASSERT_TRUE(endsAndClose(ended.program_fd));

  const std::string gone = std::to_string(idOfAnEndedProcess());
  const std::string self = std::to_string(getpid());
  enum Kind { kDirectory, kFile, kLink };
  struct Case {
    std::string name;
    Kind kind;
    bool removed;
    const char* what;
  };
  const Case cases[] = {
      {"onefile_" + gone + "_1_1", kDirectory, true, "no process has the id"},
      {"onefile_" + self + "_1_0", kDirectory, true, "the id's process started after the name"},
      {"onefile_" + self + "_" + std::to_string(time(nullptr)) + "_0", kDirectory, false,
       "the id's process started before the name: the launcher runs"},
      {"onefile_" + gone + "_1_1x", kDirectory, false, "a character after the time"},
      {"onefile_" + gone + "_1", kDirectory, false, "no microseconds"},
      {"onefile_0" + gone + "_1_1", kDirectory, false, "a leading zero in the id"},
      {"onefile_" + gone + "_1_1234567", kDirectory, false, "seven digits of microseconds"},
      {"onefile_" + gone + "_1_2", kLink, false, "a link to a directory"},
      {"onefile_" + gone + "_1_3", kFile, false, "a file"},
  };
  testing_support::writeFile(dir_ / "victim/keep", "k");
  for (const Case& c : cases) {
    const fsys::path path = tmp() / c.name;
    if (c.kind == kDirectory) makeUnpackedTree(path);
    if (c.kind == kFile) testing_support::writeFile(path, "file");
    if (c.kind == kLink) fsys::create_directory_symlink(dir_ / "victim", path);
  }

  reclaimWithAnotherLaunch();

  EXPECT_FALSE(fsys::exists(ended.dir)) << "a killed launch whose program ended";
  EXPECT_EQ(testing_support::listDir(survivor.dir), std::vector<std::string>{"probe"})
      << "a killed launch whose program runs on";
  for (const Case& c : cases) {
    EXPECT_EQ(fsys::exists(fsys::symlink_status(tmp() / c.name)), !c.removed) << c.what;
  }
  EXPECT_EQ(testing_support::listDir(dir_ / "victim"), std::vector<std::string>{"keep"});
  survivor_gate.release();
  EXPECT_TRUE(endsAndClose(survivor.program_fd));
  EXPECT_EQ(survivor.launcher->finish().termSignal(), SIGKILL);
  EXPECT_EQ(ended.launcher->finish().termSignal(), SIGKILL);
}

// One slice of the look runs whatever the program does: a small temporary
// directory is looked through even by a launch whose program has ended
// before the launcher first looks at it. The launcher is held as it returns
// from starting its child until the child has ended.
TEST_F(ReclaimTest, LaunchWhoseProgramEndedAtOnceStillReclaims) {
  const fsys::path stale = tmp() / ("onefile_" + std::to_string(idOfAnEndedProcess()) + "_1_1");
  makeUnpackedTree(stale);
  RunOptions o = options({"-c", "exit 3"});
  o.after_exec = holdUntilProgramEnded;
  AdoptedOrphans orphans;
  RunResult result = testing_support::run(other(), o);
  EXPECT_EQ(result.exitCode(), 3);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(orphans.reapAll(), 1);
  EXPECT_TRUE(leftovers().empty());
}

// However many directories a launch whose program ends at once may take, all
// of them go soon after its end, and nothing else.
TEST_F(ReclaimTest, QuickLaunchTakesEveryStaleDirectory) {
  const std::string gone = std::to_string(idOfAnEndedProcess());
  std::vector<fsys::path> stale;
  for (int i = 0; i < 6; ++i) {
    stale.push_back(tmp() / ("onefile_" + gone + "_1_" + std::to_string(i)));
    makeUnpackedTree(stale.back());
  }
  // Its launcher runs: the test started before the name's time.
  const std::string running =
      "onefile_" + std::to_string(getpid()) + "_" + std::to_string(time(nullptr)) + "_0";
  makeUnpackedTree(tmp() / running);
  makeUnpackedTree(tmp() / "unrelated");
  AdoptedOrphans orphans;
  RunResult result = testing_support::run(other(), options({"-c", "exit 3"}));
  EXPECT_EQ(result.exitCode(), 3);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(orphans.reapAll(), 1) << "one clean-up process, ended";
  for (const fsys::path& path : stale) EXPECT_FALSE(fsys::exists(path)) << path;
  std::vector<std::string> expected = {running, "unrelated"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(leftovers(), expected);
}

// In a crowded temporary directory a launch whose program has ended before
// the launcher looks reads one part of the listing; a stale directory far
// past it still goes, with the clean-up process that takes the rest over.
TEST_F(ReclaimTest, QuickLaunchInACrowdedDirectoryTakesAStaleOneFarDown) {
  constexpr int kUnrelated = 3000;  // some seven reads of the listing
  for (int i = 0; i < kUnrelated; ++i) {
    testing_support::writeFile(tmp() / ("unrelated_" + std::to_string(i)), "");
  }
  // The listing's order is the file system's: of a few names, the one it
  // lists last is kept.
  const std::string prefix = "onefile_" + std::to_string(idOfAnEndedProcess()) + "_1_";
  for (int i = 0; i < 20; ++i) fsys::create_directory(tmp() / (prefix + std::to_string(i)));
  std::vector<std::string> listed;
  for (const auto& entry : fsys::directory_iterator(tmp())) {
    if (entry.path().filename().string().rfind(prefix, 0) == 0) listed.push_back(entry.path());
  }
  for (size_t i = 0; i + 1 < listed.size(); ++i) fsys::remove(listed[i]);
  const fsys::path stale = listed.back();
  size_t position = 0;
  for (const auto& entry : fsys::directory_iterator(tmp())) {
    if (entry.path() == stale) break;
    ++position;
  }
  ASSERT_GT(position, 1000u) << "the stale directory would be in the first read";
  makeUnpackedTree(stale);
  AdoptedOrphans orphans;
  RunOptions o = options({"-c", "exit 0"});
  o.after_exec = holdUntilProgramEnded;
  RunResult result = testing_support::run(other(), o);
  EXPECT_EQ(result.exitCode(), 0);
  EXPECT_EQ(orphans.reapAll(), 1);
  EXPECT_FALSE(fsys::exists(stale));
  EXPECT_EQ(leftovers().size(), static_cast<size_t>(kUnrelated));
}

TEST_F(ReclaimTest, AnotherUsersDirectoryIsLeftAlone) {
  constexpr uid_t kAnotherUser = 54321;
  if (getuid() != 0) GTEST_SKIP() << "needs root to give a directory to another user";
  const std::string gone = std::to_string(idOfAnEndedProcess());
  const fsys::path theirs = tmp() / ("onefile_" + gone + "_1_1");
  const fsys::path ours = tmp() / ("onefile_" + gone + "_1_2");
  makeUnpackedTree(theirs);
  makeUnpackedTree(ours);
  ASSERT_EQ(chown(theirs.c_str(), kAnotherUser, kAnotherUser), 0);
  reclaimWithAnotherLaunch();
  EXPECT_EQ(testing_support::listDir(theirs), (std::vector<std::string>{"lib", "run"}));
  EXPECT_FALSE(fsys::exists(ours));
}

// A launcher that inherited its start time (a launch from a packed
// program's program, say) names its directory with a time before its own
// start, and has no program yet while it unpacks: it still runs, and its
// directory stays. It is held right after making the directory.
TEST_F(ReclaimTest, LaunchStillUnpackingWithAnInheritedTimeKeepsItsDirectory) {
  RunOptions o = options({"exit", "3"}, {"VELTRO_ONEFILE_START=1_1"});
  fsys::path held;
  o.after_exec = [&](pid_t pid) {
    runUntilReturnFrom(pid, [](const user_regs_struct& regs) {
      return (regs.orig_rax == SYS_mkdir || regs.orig_rax == SYS_mkdirat) && regs.rax == 0;
    });
    held = unpackDirOf(pid);
    ASSERT_TRUE(fsys::is_directory(held));
    reclaimWithAnotherLaunch();
    EXPECT_TRUE(fsys::is_directory(held));
  };
  RunResult result = testing_support::run(app(), o);
  EXPECT_EQ(result.exitCode(), 3);
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(leftovers().empty());
}

// What the test sees of the clean-up process `pid` in /proc: its open
// descriptors' targets, its working directory, and from its stat line its
// parent, process group, session and controlling terminal.
struct Seen {
  std::vector<std::string> descriptors;
  std::string cwd;
  pid_t parent, group, session;
  int terminal;
  std::string pending;  // the SigPnd and ShdPnd lines of its status
};

Seen look(pid_t pid) {
  const fsys::path proc = "/proc/" + std::to_string(pid);
  Seen seen;
  for (const auto& entry : fsys::directory_iterator(proc / "fd")) {
    seen.descriptors.push_back(fsys::read_symlink(entry.path()));
  }
  std::sort(seen.descriptors.begin(), seen.descriptors.end());
  seen.cwd = fsys::read_symlink(proc / "cwd");
  std::ifstream stat(proc / "stat");
  std::string line;
  std::getline(stat, line);
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  char state;
  fields >> state >> seen.parent >> seen.group >> seen.session >> seen.terminal;
  std::ifstream status(proc / "status");
  while (std::getline(status, line)) {
    if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0) seen.pending += line + "\n";
  }
  return seen;
}

// Lets the traced `pid` run until it forks, and gives the new process, which
// starts traced and stopped; -1 when `pid` ends first. Signals that stop
// `pid` meanwhile go on to it.
pid_t followFork(pid_t pid) {
  int pass = 0;
  for (;;) {
    EXPECT_EQ(ptrace(PTRACE_CONT, pid, nullptr, pass), 0);
    int status;
    if (waitpid(pid, &status, __WALL) != pid || !WIFSTOPPED(status)) return -1;
    if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_FORK << 8))) {
      unsigned long child = 0;
      EXPECT_EQ(ptrace(PTRACE_GETEVENTMSG, pid, nullptr, &child), 0);
      const pid_t forked = static_cast<pid_t>(child);
      EXPECT_EQ(waitpid(forked, &status, __WALL), forked);
      return forked;
    }
    pass = WSTOPSIG(status) == SIGTRAP ? 0 : WSTOPSIG(status);
  }
}

class HeldCleanupTest : public ReclaimTest {
 protected:
  // One stale directory, and options whose hook follows the traced launcher
  // through both its forks and holds the clean-up process, traced, as it
  // returns from its first unlinkat: inside the stale directory's removal.
  // The launcher itself goes on once the hook returns.
  RunOptions holdingOptions(std::vector<std::string> args) {
    stale_ = tmp() / ("onefile_" + std::to_string(idOfAnEndedProcess()) + "_1_1");
    makeUnpackedTree(stale_);
    RunOptions o = options(std::move(args));
    o.after_exec = [this](pid_t launcher) {
      ASSERT_EQ(ptrace(PTRACE_SETOPTIONS, launcher, nullptr, PTRACE_O_TRACEFORK), 0);
      const pid_t middle = followFork(launcher);
      ASSERT_GT(middle, 0) << "the launcher started no clean-up process";
      cleanup_ = followFork(middle);
      ASSERT_GT(cleanup_, 0);
      cleanup_fd_ = static_cast<int>(syscall(SYS_pidfd_open, cleanup_, 0));
      ASSERT_EQ(ptrace(PTRACE_DETACH, middle, nullptr, nullptr), 0);
      runUntilReturnFrom(
          cleanup_, [](const user_regs_struct& regs) { return regs.orig_rax == SYS_unlinkat; });
    };
    return o;
  }

  // Lets the held clean-up process go, and waits until it has removed the
  // stale directory and ended.
  void releaseCleanup() {
    EXPECT_EQ(ptrace(PTRACE_DETACH, cleanup_, nullptr, nullptr), 0);
    EXPECT_TRUE(endsAndClose(cleanup_fd_));
    EXPECT_EQ(orphans_.reapAll(), 1);
    EXPECT_FALSE(fsys::exists(stale_));
  }

  AdoptedOrphans orphans_;
  fsys::path stale_;
  pid_t cleanup_ = -1;
  int cleanup_fd_ = -1;
};

// The clean-up process holds nothing of the caller's: a caller reading the
// launcher's output through a pipe sees its end as the launcher ends, while
// the clean-up process is held inside a removal. It has /dev/null for its
// standard streams, nothing open outside the temporary directory, works
// there, and has a session of its own with no terminal.
TEST_F(HeldCleanupTest, HoldsNothingOfTheCaller) {
  testing_support::Process launcher(other(), holdingOptions({"-c", "echo out; exit 3"}));
  ASSERT_GT(cleanup_, 0);
  const Seen seen = look(cleanup_);
  RunResult result = launcher.finish();
  EXPECT_EQ(result.out, "out\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exitCode(), 3);
  EXPECT_EQ(kill(cleanup_, 0), 0) << "the clean-up process was held all along";
  ASSERT_GE(seen.descriptors.size(), 3u);
  EXPECT_EQ(std::count(seen.descriptors.begin(), seen.descriptors.end(), "/dev/null"), 3);
  for (const std::string& target : seen.descriptors) {
    EXPECT_TRUE(target == "/dev/null" || target.rfind(tmp().string(), 0) == 0) << target;
  }
  EXPECT_EQ(seen.cwd, tmp().string());
  EXPECT_NE(seen.parent, launcher.pid());
  EXPECT_NE(seen.group, getpgrp());
  EXPECT_NE(seen.session, getsid(0));
  EXPECT_EQ(seen.terminal, 0);
  releaseCleanup();
  EXPECT_TRUE(leftovers().empty());
}

// A terminal's Ctrl-C during the program reaches the launch as ever (the
// program catches it once, the grace period follows) and not the clean-up
// process, held meanwhile inside a removal, which then goes on to its end.
TEST_F(HeldCleanupTest, TerminalSignalsReachTheLaunchAlone) {
  Terminal terminal;
  termios modes;
  ASSERT_EQ(tcgetattr(terminal.master(), &modes), 0);
  modes.c_lflag |= ISIG;
  ASSERT_EQ(tcsetattr(terminal.master(), TCSANOW, &modes), 0);
  Gate gate(dir_ / "go");
  pack({probeEntry()});
  RunOptions o = holdingOptions({"catch", "INT", "ready", "wait", gate.path(), "exit", "7"});
  o.controlling_terminal = terminal.name();
  testing_support::Process launcher(app(), o);
  ASSERT_GT(cleanup_, 0);
  launcher.readOutputUntil("ready\n");
  terminal.type("\x03");
  launcher.readOutputUntil("caught INT\n");
  EXPECT_TRUE(waitUntil([&] { return isSleeping(launcher.pid()); }));
  gate.release();
  RunResult result = launcher.finish();
  EXPECT_EQ(result.out, "ready\ncaught INT\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exitCode(), 7);
  const Seen seen = look(cleanup_);
  EXPECT_EQ(seen.terminal, 0);
  EXPECT_EQ(seen.pending, "SigPnd:\t0000000000000000\nShdPnd:\t0000000000000000\n");
  releaseCleanup();
  EXPECT_TRUE(leftovers().empty());
}

}  // namespace
