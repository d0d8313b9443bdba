#include <dirent.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "errors/error_text.h"
#include "fs/fs.h"
#include "paths/paths.h"
#include "process/reclaim.h"

// Whether an earlier launch may still use its unpack directory, told from
// /proc alone: the directory's name says which launcher made it and when,
// and the launcher publishes the same two values in the environment of its
// program, which everything the program starts inherits. Nothing is added
// to the program's environment or descriptors for this.
namespace process {
namespace {

// The launcher takes the name's time right after it starts. A process with
// the name's id that started later cannot be that launcher: the id was
// reused. One that started earlier was running when the name was made, and
// ids are unique among running processes. The slack covers the start time's
// ticks of 10 ms and a system clock set forward while the launcher ran.
constexpr int64_t kStartSlackMicroseconds = 60'000'000;
constexpr int64_t kMicrosecondsPerSecond = 1'000'000;
// /proc counts in the kernel's user-visible ticks, 100 a second on x86-64.
constexpr int64_t kTicksPerSecond = 100;
constexpr size_t kStatCapacity = 1024;
constexpr size_t kMarkCapacity = 64;
constexpr size_t kReadCapacity = 4096;
constexpr int kStartTimeField = 22;
constexpr char kParentMark[] = "VELTRO_ONEFILE_PARENT=";
constexpr char kStartMark[] = "VELTRO_ONEFILE_START=";

alignas(8) char proc_listing[kReadCapacity];
char environment[kReadCapacity];

// The launch a directory belongs to, as its marks spell it.
struct Launch {
  const paths::UnpackName* name;
  char pid_text[sizeof(errors::DecimalText)];
  char parent_mark[kMarkCapacity];
  char start_mark[kMarkCapacity];
};

int64_t microsecondsOf(const timespec& t) {
  return t.tv_sec * kMicrosecondsPerSecond + t.tv_nsec / 1000;
}

// The wall-clock time of the boot, which /proc counts start times from.
int64_t bootMicroseconds() {
  timespec now, since_boot;
  clock_gettime(CLOCK_REALTIME, &now);
  clock_gettime(CLOCK_BOOTTIME, &since_boot);
  return microsecondsOf(now) - microsecondsOf(since_boot);
}

// Reads /proc/PID/stat: false when there is no such process, or only its
// zombie. The name of the command, in parentheses, may hold anything.
bool readStartTicks(const Launch& launch, unsigned long long* ticks) {
  char path[kMarkCapacity] = "/proc/";
  if (!paths::appendIfRoom(path, sizeof path, launch.pid_text) ||
      !paths::appendIfRoom(path, sizeof path, "/stat")) {
    return false;
  }
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[kStatCapacity];
  ssize_t length = read(fd, text, sizeof text - 1);
  close(fd);
  if (length <= 0) return false;
  text[length] = '\0';
  const char* field = strrchr(text, ')');
  if (field == nullptr || field[1] != ' ' || field[2] == 'Z' || field[2] == 'X') return false;
  for (int number = 2; number < kStartTimeField; ++number) {
    field = strchr(field + 1, ' ');
    if (field == nullptr) return false;
  }
  unsigned long long value = 0;
  for (const char* p = field + 1; *p >= '0' && *p <= '9'; ++p) value = value * 10 + (*p - '0');
  *ticks = value;
  return true;
}

bool launcherRuns(const Launch& launch) {
  unsigned long long ticks;
  if (!readStartTicks(launch, &ticks)) return false;
  const paths::UnpackName& name = *launch.name;
  // A name's time past any clock's reach: every process started before it.
  if (name.seconds > (INT64_MAX - kStartSlackMicroseconds) / kMicrosecondsPerSecond - 1) {
    return true;
  }
  const int64_t named = name.seconds * kMicrosecondsPerSecond + name.microseconds;
  const int64_t started =
      bootMicroseconds() + static_cast<int64_t>(ticks) * (kMicrosecondsPerSecond / kTicksPerSecond);
  return started <= named + kStartSlackMicroseconds;
}

// Follows one string of an environment byte by byte: whether it is exactly
// `text`.
class ExactString {
 public:
  explicit ExactString(const char* text) : text_(text), length_(strlen(text)) {}
  void take(char c) {
    if (c == '\0') {
      found_ = found_ || (alike_ && at_ == length_);
      alike_ = true;
      at_ = 0;
      return;
    }
    alike_ = alike_ && at_ < length_ && text_[at_] == c;
    ++at_;
  }
  bool found() const { return found_; }

 private:
  const char* text_;
  size_t length_;
  size_t at_ = 0;
  bool alike_ = true;
  bool found_ = false;
};

// Whether the environment that the process `pid_name` started with holds
// the launch's start mark and, unless it is the launcher itself (whose start
// time was inherited), its parent mark. An environment that can't be read
// (another user's, a process that ended) holds none.
bool carriesMarks(int proc_fd, const char* pid_name, const Launch& launch) {
  char path[kMarkCapacity] = "";
  if (!paths::appendIfRoom(path, sizeof path, pid_name) ||
      !paths::appendIfRoom(path, sizeof path, "/environ")) {
    return false;
  }
  int fd = openat(proc_fd, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ExactString parent(launch.parent_mark), start(launch.start_mark);
  ssize_t length;
  while ((length = read(fd, environment, sizeof environment)) > 0) {
    for (ssize_t i = 0; i < length; ++i) {
      parent.take(environment[i]);
      start.take(environment[i]);
    }
  }
  close(fd);
  parent.take('\0');
  start.take('\0');
  const bool is_launcher = strcmp(pid_name, launch.pid_text) == 0;
  return start.found() && (parent.found() || is_launcher);
}

bool isProcessId(const char* name) {
  return name[0] >= '1' && name[0] <= '9' && strspn(name, "0123456789") == strlen(name);
}

// Goes through every process /proc lists. A /proc that can't be read tells
// nothing, so the launch counts as running.
bool anyProcessCarriesMarks(const Launch& launch) {
  int proc_fd = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc_fd < 0) return true;
  fs::Listing listing(proc_listing, sizeof proc_listing);
  bool found = false;
  long size = 0;
  while (!found && (size = listing.fill(proc_fd)) > 0) {
    const char* name;
    unsigned char type;
    while (!found && listing.next(&name, &type)) {
      found = type == DT_DIR && isProcessId(name) && carriesMarks(proc_fd, name, launch);
    }
  }
  close(proc_fd);
  return found || size < 0;
}

bool makeMark(char* mark, const char* variable, const char* value) {
  mark[0] = '\0';
  return paths::appendIfRoom(mark, kMarkCapacity, variable) &&
         paths::appendIfRoom(mark, kMarkCapacity, value);
}

// Spells the launch's marks; false when they don't fit.
bool describeLaunch(const paths::UnpackName& name, Launch* launch) {
  launch->name = &name;
  errors::DecimalText pid;
  strcpy(launch->pid_text, errors::formatDecimal(name.pid, &pid));
  return makeMark(launch->parent_mark, kParentMark, launch->pid_text) &&
         makeMark(launch->start_mark, kStartMark, name.time_text);
}

}  // namespace

bool launcherStillRuns(const paths::UnpackName& name) {
  Launch launch;
  return !describeLaunch(name, &launch) || launcherRuns(launch);
}

bool launchMayStillRun(const paths::UnpackName& name) {
  Launch launch;
  if (!describeLaunch(name, &launch)) return true;
  return launcherRuns(launch) || anyProcessCarriesMarks(launch);
}

}  // namespace process
