// Holds back a set of signals in the calling thread while it lives.
#pragma once

#include <signal.h>

namespace archive {

/// Blocks `set` on construction and puts the thread's previous mask back on
/// destruction. A thread started meanwhile inherits the blocked mask.
class BlockedSignals {
 public:
  explicit BlockedSignals(const sigset_t& set) { pthread_sigmask(SIG_BLOCK, &set, &old_); }
  ~BlockedSignals() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  BlockedSignals(const BlockedSignals&) = delete;
  BlockedSignals& operator=(const BlockedSignals&) = delete;

 private:
  sigset_t old_;
};

}  // namespace archive
