#include "progress.h"

#include <unistd.h>

#include <cstdio>

#include "format.h"

namespace onefile {
namespace {

using Clock = std::chrono::steady_clock;

// A terminal line is redrawn often enough to look alive; log lines are kept few.
constexpr auto kTerminalInterval = std::chrono::milliseconds(100);
constexpr auto kLinesInterval = std::chrono::seconds(5);
// Return to the line's start, and clear what a longer earlier line left.
constexpr const char* kRedraw = "\r\x1b[K";

void writeErr(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stderr); }

}  // namespace

Progress::Progress(Style style, size_t total_entries, uint64_t total_bytes)
    : style_(style),
      total_entries_(total_entries),
      total_bytes_(total_bytes),
      start_(Clock::now()) {}

void Progress::update(const archive::PackCounts& counts) {
  if (style_ == Style::Off) return;
  const auto interval = style_ == Style::Terminal ? kTerminalInterval : kLinesInterval;
  if (shown_ && Clock::now() - last_ < interval) return;
  show(counts);
}

void Progress::finish(const archive::PackCounts& counts) {
  if (style_ == Style::Off) return;
  if (style_ == Style::Lines) show(counts);
  // On a terminal the line goes, and the summary takes its place.
  if (style_ == Style::Terminal) writeErr(kRedraw);
}

void Progress::show(const archive::PackCounts& counts) {
  last_ = Clock::now();
  shown_ = true;
  const std::string text = "onefile: pack: " + line(counts);
  writeErr(style_ == Style::Terminal ? kRedraw + text : text + "\n");
  std::fflush(stderr);
}

std::string Progress::line(const archive::PackCounts& counts) const {
  const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
  const auto rate = seconds > 0 ? static_cast<uint64_t>(counts.bytes_in / seconds) : 0;
  return std::to_string(counts.entries) + "/" + std::to_string(total_entries_) + " files, " +
         format::humanBytes(counts.bytes_in) + " of " + format::humanBytes(total_bytes_) + " in, " +
         format::humanBytes(counts.bytes_compressed) + " out, ratio " +
         format::ratio(counts.bytes_in, counts.bytes_compressed) + ", " + format::humanBytes(rate) +
         "/s";
}

}  // namespace onefile
