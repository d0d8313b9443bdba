#include "threads/threads.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

namespace threads {
namespace {

// The descriptors a launch may hold at once, at most: the files in flight,
// the unnamed files that wait for their names, the directories being removed.
constexpr rlim_t kReservedDescriptors = 1024;

bool descriptors_reserved = false;

// A process whose threads share one descriptor table grows the table only
// after a grace period of the kernel's, some milliseconds during which every
// thread that opens a file waits. Grown while the process has one thread, it
// costs a few system calls; the table never shrinks.
void reserveDescriptors() {
  descriptors_reserved = true;
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  rlim_t top = limit.rlim_cur < kReservedDescriptors ? limit.rlim_cur : kReservedDescriptors;
  if (top < 2) return;
  int root = openat(AT_FDCWD, "/", O_PATH | O_CLOEXEC);
  if (root < 0) return;
  int high = fcntl(root, F_DUPFD_CLOEXEC, static_cast<int>(top - 1));
  if (high >= 0) close(high);
  close(root);
}

}  // namespace

int processorsAvailable() {
  cpu_set_t cpus;
  if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) return 1;
  int count = CPU_COUNT(&cpus);
  return count > 1 ? count : 1;
}

// Signals are for the main thread alone: its handler and its clean-up.
int startThreads(pthread_t* threads, int count, size_t stack, void* (*body)(void*),
                 void* const* arguments) {
  if (!descriptors_reserved) reserveDescriptors();
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, stack);
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  int started = 0;
  while (started < count &&
         pthread_create(&threads[started], &attributes, body,
                        arguments != nullptr ? arguments[started] : nullptr) == 0) {
    ++started;
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  pthread_attr_destroy(&attributes);
  return started;
}

}  // namespace threads
