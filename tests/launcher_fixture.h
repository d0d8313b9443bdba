// What the end-to-end tests of the launcher share: packed files built with
// the archive writer in a directory of their own, run with TMPDIR pointing
// at a directory the test watches.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "archive_writer.h"
#include "support/scoped_temp_dir.h"
#include "support/subprocess.h"
#include "tool_testing.h"

namespace launcher_testing {

namespace fsys = std::filesystem;
using archive::Entry;
using archive::Kind;
using testing_support::readFile;
using testing_support::RunOptions;
using testing_support::RunResult;
using testing_support::writeFile;

// The first entry of most archives: a shell, so that each test's own script,
// passed as "-c SCRIPT", can look at what the launcher prepared.
inline Entry shellEntry(const std::string& name = "run") {
  static const std::string shell = readFile("/bin/sh");
  return {name, Kind::Executable, shell, std::nullopt};
}

// The first entry of the signal tests: a program that reports what reached
// it, steered by its arguments.
inline Entry probeEntry() {
  static const std::string probe = readFile(SIGNAL_PROBE_PATH);
  return {"probe", Kind::Executable, probe, std::nullopt};
}

// A fifo that a program started by the test waits on; release() lets it go.
// Opened for reading and writing by the test, so that neither side's open
// waits for the other.
class Gate {
 public:
  explicit Gate(const fsys::path& path) : path_(path) {
    EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
    fd_ = open(path.c_str(), O_RDWR | O_CLOEXEC);
  }
  ~Gate() {
    close(fd_);
    fsys::remove(path_);
  }
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  std::string path() const { return path_.string(); }
  void release() { EXPECT_EQ(write(fd_, "go\n", 3), 3); }

 private:
  fsys::path path_;
  int fd_ = -1;
};

// A pseudo-terminal: its other end, name(), is what a launcher started with
// RunOptions::controlling_terminal takes as its controlling terminal.
class Terminal {
 public:
  Terminal() : master_(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)) {
    EXPECT_GE(master_, 0);
    EXPECT_EQ(grantpt(master_), 0);
    EXPECT_EQ(unlockpt(master_), 0);
  }
  ~Terminal() { hangUp(); }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  std::string name() const { return ptsname(master_); }
  int master() const { return master_; }
  /// Types `text` on the keyboard.
  void type(const std::string& text) {
    EXPECT_EQ(write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  /// Closes the terminal: its session's leader gets the hang-up.
  void hangUp() {
    if (master_ >= 0) close(master_);
    master_ = -1;
  }

 private:
  int master_;
};

using tool_testing::fastFrames;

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

// A descriptor that becomes readable when the program whose "pid N" line
// is in `out` ends; -1 when there is none.
inline int pidfdOfProgram(const std::string& out) {
  const size_t at = out.find("pid ");
  if (at == std::string::npos) return -1;
  return static_cast<int>(syscall(SYS_pidfd_open, std::stoi(out.substr(at + 4)), 0));
}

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
inline long currentSyscall(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  long number = -1;
  in >> number;
  return number;
}

// In the grace period the launcher sleeps between polls of its child.
inline bool isSleeping(pid_t pid) {
  long call = currentSyscall(pid);
  return call == SYS_nanosleep || call == SYS_clock_nanosleep;
}

// While its child runs undisturbed, the launcher waits for SIGCHLD.
inline bool isWaitingForChild(pid_t pid) { return currentSyscall(pid) == SYS_rt_sigtimedwait; }

class LauncherTest : public ::testing::Test {
 protected:
  LauncherTest() {
    fsys::create_directory(dir_ / "bin");
    fsys::create_directory(tmp());
  }

  fsys::path app() const { return dir_ / "bin/app"; }
  fsys::path tmp() const { return dir_ / "tmp"; }

  void packPayload(const std::string& payload) {
    archive::writePackedFile(LAUNCHER_PATH, app(), payload);
  }
  void packRaw(const std::string& raw, const archive::FrameOptions& options = fastFrames()) {
    packPayload(archive::makePayload(archive::compressStream(raw, options)));
  }
  void pack(const std::vector<Entry>& entries) { packRaw(archive::encodeArchive(entries)); }
  // The shell, then `count` files of `size` bytes spread over `directories`
  // directories: an unpacking long enough to be interrupted. The archive is
  // cut into frames of `frame_size` bytes unless 0.
  void packManyEntries(int count, int directories, size_t size, size_t frame_size = 0) {
    std::vector<Entry> entries = {shellEntry()};
    for (int i = 0; i < count; ++i) {
      entries.push_back({"d" + std::to_string(i % directories) + "/f" + std::to_string(i),
                         Kind::File,
                         std::string(size, static_cast<char>('a' + i % 26)),
                         {}});
    }
    const std::string raw = archive::encodeArchive(entries);
    archive::FrameOptions frames = fastFrames();
    frames.frame_size = frame_size;
    packRaw(raw, frames);
  }

  RunOptions options(std::vector<std::string> args = {}, std::vector<std::string> env = {}) {
    RunOptions o;
    o.argv = {app().string()};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = testing_support::baseEnvironment(tmp());
    o.env.insert(o.env.end(), env.begin(), env.end());
    return o;
  }
  RunResult launch(std::vector<std::string> args = {}, std::vector<std::string> env = {}) {
    return testing_support::run(app(), options(args, env));
  }

  // Runs the packed file with `args` in a mount namespace of its own, with a
  // tmpfs of `mount_options` mounted at `mount_point` first (the test must
  // be root).
  RunResult launchOnTmpfs(const fsys::path& mount_point, const std::string& mount_options,
                          std::vector<std::string> args, std::vector<std::string> env = {}) {
    RunOptions o = options({}, env);
    o.argv = {"unshare",
              "-m",
              "--propagation",
              "private",
              "sh",
              "-c",
              "mount -t tmpfs -o " + mount_options + " none \"$0\" && exec \"$@\"",
              mount_point.string(),
              app().string()};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    return testing_support::run("/usr/bin/unshare", o);
  }

  // The unpack directory's name when the start time is fixed to 1_1.
  fsys::path unpackDirOf(pid_t pid) const {
    return tmp() / ("onefile_" + std::to_string(pid) + "_1_1");
  }
  std::vector<std::string> leftovers() const { return testing_support::listDir(tmp()); }

  testing_support::ScopedTempDir dir_;
};

}  // namespace launcher_testing
