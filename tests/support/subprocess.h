// Runs a program as a user would, with its output captured, and hands the
// test control points to order events without sleeping.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

/// A system call that a program is made to fail, without running it.
struct FailingCall {
  long number;
  int error_number;
};

struct RunOptions {
  /// The whole argument vector, argv[0] included; empty runs the program with
  /// no arguments at all.
  std::vector<std::string> argv;
  /// The whole environment, as NAME=VALUE.
  std::vector<std::string> env;
  /// Runs in the test process once the child exists, before the child may
  /// exec: the child's pid is the one the program will have.
  std::function<void(pid_t)> before_exec;
  /// Runs in the test process while the program is stopped right after its
  /// exec, before any of its own code (the child is traced for this).
  std::function<void(pid_t)> after_exec;
  mode_t umask = 022;
  /// Standard input; at most a pipe's capacity.
  std::string input;
  /// When set, the program runs as this user id (the test must be root).
  std::optional<uid_t> uid;
  /// When set, the limit on the processes of the user it runs as.
  std::optional<rlim_t> process_limit;
  /// When set, the program is this open file (a memory file, say), started
  /// through its descriptor; the program path then only names it in messages.
  std::optional<int> exec_fd;
  /// When set, the program runs with this directory as its root, in a mount
  /// namespace of its own with /proc mounted inside (the test must be root);
  /// the program path is then taken inside that root.
  std::string root;
  /// Signals the program starts with ignored, as a caller's ignored signals
  /// reach what it starts.
  std::vector<int> ignored_signals;
  /// When set, the program leads a session of its own with this terminal
  /// (a pseudo-terminal's other end) as its controlling terminal.
  std::string controlling_terminal;
  /// When set, the program runs in a mount namespace of its own with a tmpfs
  /// of 64 MiB mounted at this directory (the test must be root).
  std::string tmpfs;
  /// System calls that fail in the program and whatever it starts, with
  /// their error number, through a seccomp filter installed before the exec.
  std::vector<FailingCall> failing_calls;
};

struct RunResult {
  std::string out;
  std::string err;
  int status = 0;  ///< raw wait status

  bool exited() const;
  int exitCode() const;    ///< -1 unless it exited
  int termSignal() const;  ///< 0 unless a signal ended it
};

class Process {
 public:
  Process(const std::string& program, const RunOptions& options);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  /// Reads standard output until it contains `marker`; returns what was read
  /// so far. Fails the test when the output ends first or the deadline of a
  /// minute passes.
  std::string readOutputUntil(const std::string& marker);
  /// Returns whether the program is still running, without waiting.
  bool running();
  /// Collects the rest of the output and waits for the end. Past the deadline
  /// of a minute it fails the test and kills the program.
  RunResult finish();

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  RunResult result_;
  bool finished_ = false;
  bool reaped_ = false;
};

/// Runs `program` to its end.
RunResult run(const std::string& program, const RunOptions& options);

/// The environment a test starts programs with: PATH, HOME and TMPDIR=`tmpdir`.
std::vector<std::string> baseEnvironment(const std::string& tmpdir);

}  // namespace testing_support
