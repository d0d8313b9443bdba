// Unpack directories that killed launches left behind go with a later launch
// of any packed file from the same temporary directory: those of this user,
// of the default name, whose launch is over, and nothing else.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <memory>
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
  // launcher wait for it.
  void reclaimWithAnotherLaunch() {
    Gate gate(dir_ / "reclaimer");
    RunOptions o = options({"-c", "echo ready; read x < " + gate.path()});
    testing_support::Process launcher(other(), o);
    launcher.readOutputUntil("ready\n");
    EXPECT_TRUE(waitUntil([&] { return isWaitingForChild(launcher.pid()); }));
    gate.release();
    RunResult result = launcher.finish();
    EXPECT_EQ(result.exitCode(), 0);
    EXPECT_EQ(result.err, "");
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
  o.after_exec = [](pid_t pid) {
    pid_t child = 0;
    runUntilReturnFrom(pid, [&child](const user_regs_struct& regs) {
      const auto call = static_cast<long>(regs.orig_rax);
      child = static_cast<pid_t>(regs.rax);
      return call == SYS_vfork || call == SYS_clone || call == SYS_clone3;
    });
    const int child_fd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    ASSERT_GE(child_fd, 0);
    ASSERT_TRUE(endsAndClose(child_fd));
  };
  RunResult result = testing_support::run(other(), o);
  EXPECT_EQ(result.exitCode(), 3);
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(leftovers().empty());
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

// A signal that comes while a stale directory is being removed waits until
// the removal is over: the handler's own removal would share its walk. Then
// it is handled as ever: SIGTERM goes on to the program and the grace period
// runs. The launcher is held inside the removal as the signal is sent.
TEST_F(ReclaimTest, SignalDuringARemovalIsHandledAfterIt) {
  const fsys::path stale = tmp() / ("onefile_" + std::to_string(idOfAnEndedProcess()) + "_1_1");
  for (int i = 0; i < 2000; ++i) {
    testing_support::writeFile(stale / ("d" + std::to_string(i % 10)) / std::to_string(i), "x");
  }
  Gate gate(dir_ / "go");
  const fsys::path program_ready = dir_ / "program-ready";
  RunOptions o = options(
      {"catch", "TERM", "mark", program_ready.string(), "ready", "wait", gate.path(), "exit", "5"});
  o.after_exec = [&](pid_t pid) {
    runUntilReturnFrom(pid,
                       [](const user_regs_struct& regs) { return regs.orig_rax == SYS_unlinkat; });
    ASSERT_TRUE(waitUntil([&] { return fsys::exists(program_ready); }));
    ASSERT_EQ(kill(pid, SIGTERM), 0);
  };
  testing_support::Process launcher(app(), o);
  launcher.readOutputUntil("caught TERM\n");
  EXPECT_TRUE(waitUntil([&] { return isSleeping(launcher.pid()); }));
  EXPECT_FALSE(fsys::exists(stale));
  gate.release();
  RunResult result = launcher.finish();
  EXPECT_EQ(result.out, "ready\ncaught TERM\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exitCode(), 5);
  EXPECT_TRUE(leftovers().empty());
  fsys::remove(program_ready);
}

}  // namespace
