// A program to pack and start through the launcher: it reports what a program
// can tell about how it was started and what reached it. Its arguments are
// steps, run in order:
//   dispositions     prints "INT=dfl QUIT=ign ..." for the signals a wrapper
//                    may change, and "blocked=..." for its signal mask
//   catch SIG        prints "caught SIG" whenever SIG arrives
//   ignore SIG       ignores SIG
//   trap SIG N       exits with status N when SIG arrives
//   pid              prints "pid PID"
//   ready            prints "ready"
//   mark FILE        creates FILE, for a test that can't read the output yet
//   wait FIFO        reads one byte from FIFO (signals caught meanwhile print)
//   spawn            starts a grandchild that waits until killed, its output
//                    closed; prints "grandchild PID"
//   orphan           leaves a process to be re-parented; prints "orphan
//                    reaped" once its parent reaped it or "orphan left" when
//                    it is still a zombie 10 seconds later
//   deep N           makes N nested directories beside itself
//   exit N           exits with status N
//   raise SIG        ends by SIG's default action
// Output is written unbuffered, so the test can wait for each line.
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>

namespace {

struct Named {
  const char* name;
  int number;
};

constexpr Named kSignals[] = {{"INT", SIGINT},   {"QUIT", SIGQUIT}, {"TERM", SIGTERM},
                              {"HUP", SIGHUP},   {"USR1", SIGUSR1}, {"USR2", SIGUSR2},
                              {"CHLD", SIGCHLD}, {"XFSZ", SIGXFSZ}};

void say(const std::string& line) {
  std::string text = line + "\n";
  if (write(STDOUT_FILENO, text.data(), text.size()) < 0) _exit(120);
}

int numberOf(const char* name) {
  for (const Named& s : kSignals) {
    if (strcmp(s.name, name) == 0) return s.number;
  }
  if (strcmp(name, "SEGV") == 0) return SIGSEGV;
  _exit(121);
}

void onCaught(int signal_number) {
  for (const Named& s : kSignals) {
    if (s.number != signal_number) continue;
    char line[32] = "caught ";
    strcat(line, s.name);
    strcat(line, "\n");
    (void)!write(STDOUT_FILENO, line, strlen(line));
  }
}

volatile sig_atomic_t trap_status = 0;

void onTrapped(int) { _exit(trap_status); }

void trapSignal(int signal_number, int status) {
  trap_status = status;
  signal(signal_number, onTrapped);
}

void reportDispositions() {
  std::string line;
  sigset_t mask;
  sigprocmask(SIG_SETMASK, nullptr, &mask);
  std::string blocked;
  for (const Named& s : kSignals) {
    struct sigaction action;
    sigaction(s.number, nullptr, &action);
    line += std::string(line.empty() ? "" : " ") + s.name + "=" +
            (action.sa_handler == SIG_IGN ? "ign" : "dfl");
    if (sigismember(&mask, s.number)) blocked += std::string(blocked.empty() ? "" : ",") + s.name;
  }
  say(line);
  say("blocked=" + blocked);
}

void catchSignal(int signal_number) {
  struct sigaction action = {};
  action.sa_handler = onCaught;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(signal_number, &action, nullptr);
}

void waitOnFifo(const char* path) {
  int fd;
  do fd = open(path, O_RDONLY);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) _exit(122);
  char byte;
  ssize_t n;
  do n = read(fd, &byte, 1);
  while (n < 0 && errno == EINTR);
  close(fd);
}

void spawnGrandchild() {
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    for (;;) pause();
  }
  say("grandchild " + std::to_string(pid));
}

bool isGone(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d", static_cast<int>(pid));
  struct stat status;
  return stat(path, &status) != 0;
}

// The middle process ends at once, so the orphan goes to the nearest
// reaper; the orphan tells its id through a pipe and exits.
void leaveOrphan() {
  int fds[2];
  if (pipe(fds) != 0) _exit(123);
  pid_t middle = fork();
  if (middle == 0) {
    pid_t orphan = fork();
    if (orphan == 0) _exit(0);
    (void)!write(fds[1], &orphan, sizeof orphan);
    _exit(0);
  }
  waitpid(middle, nullptr, 0);
  pid_t orphan = 0;
  (void)!read(fds[0], &orphan, sizeof orphan);
  const time_t deadline = time(nullptr) + 10;
  bool gone = false;
  while (!(gone = isGone(orphan)) && time(nullptr) < deadline) sched_yield();
  say(gone ? "orphan reaped" : "orphan left");
}

// Through descriptors: the path grows far beyond PATH_MAX.
void makeDeepTree(int levels) {
  char self[4096] = {};
  if (readlink("/proc/self/exe", self, sizeof self - 1) < 0) _exit(126);
  *strrchr(self, '/') = '\0';
  int fd = open(self, O_RDONLY | O_DIRECTORY);
  for (int i = 0; i < levels && fd >= 0; ++i) {
    if (mkdirat(fd, "d", 0700) != 0) _exit(126);
    int next = openat(fd, "d", O_RDONLY | O_DIRECTORY);
    close(fd);
    fd = next;
  }
  if (fd < 0) _exit(126);
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string step = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : "";
    if (step == "dispositions") {
      reportDispositions();
    } else if (step == "catch") {
      catchSignal(numberOf(value));
      ++i;
    } else if (step == "ignore") {
      signal(numberOf(value), SIG_IGN);
      ++i;
    } else if (step == "trap") {
      trapSignal(numberOf(value), i + 2 < argc ? atoi(argv[i + 2]) : 0);
      i += 2;
    } else if (step == "pid") {
      say("pid " + std::to_string(getpid()));
    } else if (step == "ready") {
      say("ready");
    } else if (step == "mark") {
      int fd = open(value, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0) return 126;
      close(fd);
      ++i;
    } else if (step == "wait") {
      waitOnFifo(value);
      ++i;
    } else if (step == "spawn") {
      spawnGrandchild();
    } else if (step == "orphan") {
      leaveOrphan();
    } else if (step == "deep") {
      makeDeepTree(atoi(value));
      ++i;
    } else if (step == "exit") {
      return atoi(value);
    } else if (step == "raise") {
      signal(numberOf(value), SIG_DFL);
      raise(numberOf(value));
      return 124;
    } else {
      return 125;
    }
  }
  return 0;
}
