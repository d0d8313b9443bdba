// The start of worker threads for every room that runs work on several
// processors: the decoding, the writing and the removal of a tree.
#pragma once

#include <pthread.h>
#include <stddef.h>

namespace threads {

/// The processors this process may run on, at least 1.
[[nodiscard]] int processorsAvailable();

/// Starts up to `count` threads running `body`, thread i with `arguments[i]`
/// (null when `arguments` is), on stacks of `stack` bytes and with every
/// signal blocked. Returns how many started, as threads[0] onwards. The first
/// call first grows the process's descriptor table to what a launch may hold
/// (up to 1024 or the descriptor limit), so that no open of a thread waits
/// for the table to grow.
[[nodiscard]] int startThreads(pthread_t* threads, int count, size_t stack, void* (*body)(void*),
                               void* const* arguments);

}  // namespace threads
