/*
 * Starts a program in a forked child, holds it at a pipe until the test lets it go, and gathers
 * its output and wait status. The constructor makes four pipes and forks; the child applies the
 * options and blocks on the go pipe while the parent feeds the input and runs the before_exec
 * hook. One byte then releases the child to exec. Afterwards readOutputUntil and finish append to
 * the same result, and finish closes the output descriptors, so it comes last and once. The
 * destructor kills and collects a program that was never finished.
 */
#include "support/subprocess.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stddef.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace testing_support {
namespace {

// Every wait for a program ends by then, so that a hanging program fails its
// test instead of the whole run.
constexpr std::chrono::seconds kDeadline(60);

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll takes a negative timeout as "wait forever": 1.5 seconds left gives
// 1500, a deadline already passed gives 0.
int millisecondsUntil(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// The pointers lead into `strings`, which must stay alive and unchanged until the exec. An empty
// vector yields just the terminating null.
std::vector<char*> pointersTo(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (auto& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

void makePipe(int fds[2]) {
  // Close-on-exec keeps the program from inheriting the raw pipe ends; holding the write end of
  // its own standard input, it would never see that input end.
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
}

// Appends what one read of `fd` gives to `sink`; returns false at its end.
bool drainOnce(int fd, std::string& sink) {
  char buffer[4096];
  ssize_t n;
  do n = read(fd, buffer, sizeof buffer);
  while (n < 0 && errno == EINTR);
  // A read error other than EINTR counts as the end too, so callers stop polling this descriptor.
  if (n <= 0) return false;
  sink.append(buffer, static_cast<size_t>(n));
  return true;
}

// Makes `root` the root directory, with the system's processes visible in its
// /proc; the mount goes away with the namespace, when the program ends.
bool enterRoot(const std::string& root) {
  const std::string proc = root + "/proc";
  // Mounts are made private before proc is mounted, so that the new mount does not propagate back
  // to the system. The chroot follows because `proc` is a path as seen from outside `root`.
  return unshare(CLONE_NEWNS) == 0 &&
         mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         mount("proc", proc.c_str(), "proc", 0, nullptr) == 0 && chroot(root.c_str()) == 0 &&
         chdir("/") == 0;
}

#if defined(__x86_64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#endif

// Installs a seccomp filter that makes each of `calls` fail with its error
// number; calls of another machine's numbering are let through.
bool installFailingCalls(const std::vector<FailingCall>& calls) {
  // Call numbers differ between architectures, so the architecture is checked first: a match skips
  // one instruction, over the ALLOW, and goes on to load the call number.
  std::vector<sock_filter> program = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  for (const FailingCall& call : calls) {
    // On a match control falls into the return that follows; otherwise it skips that one
    // instruction to the next pair. Two calls make 4 + 2 * 2 + 1 = 9 instructions.
    program.push_back(
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(call.number), 0, 1));
    program.push_back(
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (call.error_number & SECCOMP_RET_DATA)));
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  // Without no_new_privs the kernel refuses a filter from an unprivileged process, which the child
  // may be after its setuid.
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) == 0;
}

// Mounts a tmpfs at `directory` in a mount namespace of the caller's own.
bool mountTmpfs(const std::string& directory) {
  return unshare(CLONE_NEWNS) == 0 &&
         mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         mount("none", directory.c_str(), "tmpfs", 0, "size=64m") == 0;
}

// Runs in the forked child and never returns: it ends in an exec, in status 126 when a setup step
// fails, or in 127 when the go byte or the exec fails.
[[noreturn]] void execChild(const std::string& program, RunOptions options, int go_fd, int in_fd,
                            int out_fd, int err_fd) {
  dup2(in_fd, STDIN_FILENO);
  dup2(out_fd, STDOUT_FILENO);
  dup2(err_fd, STDERR_FILENO);
  umask(options.umask);
  // Set before setuid, since raising a hard limit takes privilege.
  if (options.process_limit) {
    rlimit limit{*options.process_limit, *options.process_limit};
    if (setrlimit(RLIMIT_NPROC, &limit) != 0) _exit(126);
  }
  if (options.uid && setuid(*options.uid) != 0) _exit(126);
  // An ignored signal stays ignored across exec, so the default is restored in case the test
  // process ignores SIGPIPE.
  signal(SIGPIPE, SIG_DFL);
  if (!options.root.empty() && !enterRoot(options.root)) _exit(126);
  if (!options.tmpfs.empty() && !mountTmpfs(options.tmpfs)) _exit(126);
  for (int signal_number : options.ignored_signals) signal(signal_number, SIG_IGN);
  if (!options.controlling_terminal.empty()) {
    // The first terminal a session leader opens becomes its controlling one.
    if (setsid() < 0) _exit(126);
    int terminal = open(options.controlling_terminal.c_str(), O_RDWR);
    if (terminal < 0) _exit(126);
    close(terminal);
  }
  char go;
  // Blocks here until the parent has run before_exec, so the hook sees a live pid that has not yet
  // exec'd.
  if (read(go_fd, &go, 1) != 1) _exit(127);
  if (options.after_exec) ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
  auto argv = pointersTo(options.argv);
  auto env = pointersTo(options.env);
  // Installed last, so the setup above is not subject to it. The exec below already is: listing
  // execve makes the child end with 127.
  if (!options.failing_calls.empty() && !installFailingCalls(options.failing_calls)) _exit(126);
  if (options.exec_fd) {
    syscall(SYS_execveat, *options.exec_fd, "", argv.data(), env.data(), AT_EMPTY_PATH);
  } else {
    execve(program.c_str(), argv.data(), env.data());
  }
  _exit(127);
}

// The traced child stops with SIGTRAP once its exec has succeeded.
void runAfterExec(pid_t pid, const std::function<void(pid_t)>& hook) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) {
    ADD_FAILURE() << "the child did not stop after its exec";
    return;
  }
  hook(pid);
  // Detaching with signal 0 resumes the program and drops the SIGTRAP.
  ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
}

// Waits, without reaping it, until the child `pid` has ended or `deadline` has
// passed; returns whether it ended.
bool endsBy(pid_t pid, Clock::time_point deadline) {
  // A pidfd polls readable once the process has ended, which gives a wait with a timeout and
  // leaves the status for waitpid.
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return false;
  pollfd ready{fd, POLLIN, 0};
  int n;
  do n = poll(&ready, 1, millisecondsUntil(deadline));
  while (n < 0 && errno == EINTR);
  close(fd);
  return n == 1;
}

}  // namespace

bool RunResult::exited() const { return WIFEXITED(status); }
// A program ending with exit(3) gives 3 here and 0 from termSignal; one killed by SIGKILL gives -1
// and 9.
int RunResult::exitCode() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
int RunResult::termSignal() const { return WIFSIGNALED(status) ? WTERMSIG(status) : 0; }

Process::Process(const std::string& program, const RunOptions& options) {
  int in[2], out[2], err[2], go[2];
  makePipe(in);
  makePipe(out);
  makePipe(err);
  makePipe(go);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) execChild(program, options, go[0], in[0], out[1], err[1]);
  close(in[0]);
  (void)!write(in[1], options.input.data(), options.input.size());
  close(in[1]);
  // The parent gives up its copies of the write ends; otherwise reading the output would never
  // reach its end.
  close(out[1]);
  close(err[1]);
  close(go[0]);
  out_fd_ = out[0];
  err_fd_ = err[0];
  if (options.before_exec) options.before_exec(pid_);
  (void)!write(go[1], "g", 1);
  close(go[1]);
  if (options.after_exec) runAfterExec(pid_, options.after_exec);
}

Process::~Process() {
  if (!finished_) {
    kill(pid_, SIGKILL);
    finish();
  }
}

std::string Process::readOutputUntil(const std::string& marker) {
  const auto deadline = Clock::now() + kDeadline;
  // Searches everything collected so far, so a marker that was already read returns at once.
  while (result_.out.find(marker) == std::string::npos) {
    pollfd ready{out_fd_, POLLIN, 0};
    int n = poll(&ready, 1, millisecondsUntil(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      ADD_FAILURE() << "no \"" << marker << "\" within the deadline: " << result_.out;
      break;
    }
    if (!drainOnce(out_fd_, result_.out)) {
      ADD_FAILURE() << "output ended before \"" << marker << "\": " << result_.out;
      break;
    }
  }
  return result_.out;
}

bool Process::running() {
  if (reaped_) return false;
  // waitpid gives 0 while the program runs. Once it has ended, its status is taken here and
  // `reaped_` keeps finish from waiting for it again.
  reaped_ = waitpid(pid_, &result_.status, WNOHANG) == pid_;
  return !reaped_;
}

RunResult Process::finish() {
  const auto deadline = Clock::now() + kDeadline;
  // Both streams are polled together, so a program that fills one pipe is not left blocked while
  // the other is read.
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  std::string* sinks[2] = {&result_.out, &result_.err};
  int open_count = 2;
  while (open_count > 0) {
    int n = poll(fds, 2, millisecondsUntil(deadline));
    if (n < 0 && errno != EINTR) break;
    if (n == 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd >= 0 && fds[i].revents != 0 && !drainOnce(fds[i].fd, *sinks[i])) {
        close(fds[i].fd);
        // poll skips entries with a negative descriptor, and the cleanup below does not close it
        // twice.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (const pollfd& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }
  // A process that inherited the output can hold the loop until the deadline. The remaining time
  // is then 0, but a poll with 0 still notices a program that has already ended.
  if (!reaped_ && !endsBy(pid_, deadline)) {
    ADD_FAILURE() << "the program did not end within the deadline; killed";
    kill(pid_, SIGKILL);
  }
  while (!reaped_ && waitpid(pid_, &result_.status, 0) < 0 && errno == EINTR) {
  }
  finished_ = true;
  return result_;
}

RunResult run(const std::string& program, const RunOptions& options) {
  return Process(program, options).finish();
}

std::vector<std::string> baseEnvironment(const std::string& tmpdir) {
  return {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=/root", "TMPDIR=" + tmpdir};
}

}  // namespace testing_support
