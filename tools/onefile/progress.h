// The pack command's progress display.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "archive_writer.h"

namespace onefile {

/// Shows how a pack goes on standard error: one line redrawn in place on a terminal, or a
/// plain line now and then (for logs), or nothing. The first line is drawn at once; the
/// later ones by a thread of their own on a timer, so they keep moving while the codec works
/// through a large file.
class Progress {
 public:
  enum class Style { Off, Terminal, Lines };

  /// Starts the display (at once, then on the timer).
  Progress(Style style, size_t total_entries, uint64_t total_bytes);
  /// Stops the display, erasing a terminal line, as after an error.
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  /// Records counts for the next line; draws nothing itself.
  void update(const archive::PackCounts& counts);
  /// Ends the display: a last line in the plain style, an erased line on a terminal.
  void finish(const archive::PackCounts& counts);

 private:
  void run();
  void stop();
  std::string line() const;
  void show();

  Style style_;
  size_t total_entries_;
  uint64_t total_bytes_;
  std::chrono::steady_clock::time_point start_;
  std::atomic<size_t> entries_{0};
  std::atomic<uint64_t> bytes_in_{0};
  std::atomic<uint64_t> bytes_out_{0};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace onefile
