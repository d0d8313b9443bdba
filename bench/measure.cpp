// measure: runs a group of commands in rounds, each command once per round in the order given,
// and prints one line per counted run: round, command index, wall time in microseconds, then
// from wait4's accounting of the command's process tree: the largest peak resident set of its
// processes in KiB, minor page faults, user and system time in microseconds.
//
// usage: measure WARMUP_ROUNDS COUNTED_ROUNDS LOG SPEC
// SPEC holds one command a line, its arguments separated by tabs. A line whose first field is
// "untimed" holds a command that runs, outside the timing, right before the command of the
// next line in every round (warm-up included): what a measured command needs done before each
// run, such as removing what its previous run left. Only the timed commands have lines in the
// output, numbered in their order. Each command runs with standard input and output on
// /dev/null and standard error appended to LOG; a command that fails, untimed or not, ends the
// measurement with status 1.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Step {
  std::vector<std::string> args;
  std::vector<char*> argv;
};

struct Command {
  Step timed;
  std::vector<Step> before;  // run untimed, in order, right before `timed`
};

struct Sample {
  long long wall_us;
  rusage usage;
};

std::vector<std::string> splitTabs(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    const size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab - start));
    if (tab == std::string::npos) return fields;
    start = tab + 1;
  }
}

void buildArgv(Step& step) {
  for (std::string& arg : step.args) step.argv.push_back(arg.data());
  step.argv.push_back(nullptr);
}

std::vector<Command> readSpec(const char* path) {
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "measure: cannot read %s\n", path);
    std::exit(2);
  }
  std::vector<Command> commands;
  std::vector<Step> pending;
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    std::vector<std::string> fields = splitTabs(line);
    if (fields[0] == "untimed") {
      fields.erase(fields.begin());
      pending.push_back({fields, {}});
      continue;
    }
    commands.push_back({{fields, {}}, pending});
    pending.clear();
  }
  if (!pending.empty()) {
    std::fprintf(stderr, "measure: %s has no timed command after its last untimed one\n", path);
    std::exit(2);
  }
  // The argument vectors point into the strings, so they are built once the list stops moving.
  for (Command& command : commands) {
    for (Step& step : command.before) buildArgv(step);
    buildArgv(command.timed);
  }
  return commands;
}

long long microseconds(const timeval& time) {
  return static_cast<long long>(time.tv_sec) * 1000000 + time.tv_usec;
}

long long nowMicroseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

posix_spawn_file_actions_t redirections(const char* log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, log, O_WRONLY | O_CREAT | O_APPEND, 0644);
  return actions;
}

[[noreturn]] void failRun(const Step& command, const char* log, const char* how, int value) {
  std::fprintf(stderr, "measure: '%s' %s %d (its standard error is in %s)\n",
               command.args[0].c_str(), how, value, log);
  std::exit(1);
}

Sample runOnce(const Step& command, const posix_spawn_file_actions_t& actions, const char* log) {
  const long long start = nowMicroseconds();
  pid_t pid = 0;
  const int error =
      posix_spawn(&pid, command.argv[0], &actions, nullptr, command.argv.data(), environ);
  if (error != 0) failRun(command, log, "could not start, error", error);
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) failRun(command, log, "could not be waited for, errno", errno);
  }
  const long long end = nowMicroseconds();
  if (WIFSIGNALED(status)) failRun(command, log, "was killed by signal", WTERMSIG(status));
  if (WEXITSTATUS(status) != 0) failRun(command, log, "exited with status", WEXITSTATUS(status));
  return {end - start, usage};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: measure WARMUP_ROUNDS COUNTED_ROUNDS LOG SPEC\n");
    return 2;
  }
  const int warmup = std::atoi(argv[1]);
  const int counted = std::atoi(argv[2]);
  const char* log = argv[3];
  const std::vector<Command> commands = readSpec(argv[4]);
  const posix_spawn_file_actions_t actions = redirections(log);
  // The samples are printed only after the last round: output while measuring would wake
  // the reader of the pipe and slow whichever command runs next, the first of each round.
  std::vector<Sample> samples;
  samples.reserve(static_cast<size_t>(counted) * commands.size());
  for (int round = -warmup; round < counted; ++round) {
    for (const Command& command : commands) {
      for (const Step& step : command.before) runOnce(step, actions, log);
      const Sample sample = runOnce(command.timed, actions, log);
      if (round >= 0) samples.push_back(sample);
    }
  }
  for (size_t n = 0; n < samples.size(); ++n) {
    const Sample& sample = samples[n];
    const rusage& usage = sample.usage;
    std::printf("%zu\t%zu\t%lld\t%ld\t%ld\t%lld\t%lld\n", n / commands.size(),
                n % commands.size(), sample.wall_us, usage.ru_maxrss, usage.ru_minflt,
                microseconds(usage.ru_utime), microseconds(usage.ru_stime));
  }
  return 0;
}
