// The pack command's progress display.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "archive_writer.h"

namespace onefile {

/// Shows how a pack goes on standard error: one line rewritten in place on a terminal, or
/// a plain line now and then (for logs), or nothing.
class Progress {
 public:
  enum class Style { Off, Terminal, Lines };

  Progress(Style style, size_t total_entries, uint64_t total_bytes);
  /// Shows counts at once the first time, later unless the last line is too recent.
  void update(const archive::PackCounts& counts);
  /// Ends the display: a last line in the plain style, an erased line on a terminal.
  void finish(const archive::PackCounts& counts);

 private:
  std::string line(const archive::PackCounts& counts) const;
  void show(const archive::PackCounts& counts);

  Style style_;
  size_t total_entries_;
  uint64_t total_bytes_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_;
  bool shown_ = false;
};

}  // namespace onefile
