#include "threads/threads.h"

#include <sched.h>
#include <signal.h>

namespace threads {

int processorsAvailable() {
  cpu_set_t cpus;
  if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) return 1;
  int count = CPU_COUNT(&cpus);
  return count > 1 ? count : 1;
}

// Signals are for the main thread alone: its handler and its clean-up.
int startThreads(pthread_t* threads, int count, size_t stack, void* (*body)(void*),
                 void* const* arguments) {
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
