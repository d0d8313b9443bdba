#include "progress.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "blocked_signals.h"
#include "format.h"

namespace onefile {
namespace {

using Clock = std::chrono::steady_clock;

// A terminal line is redrawn often enough to look alive; log lines are kept few.
constexpr auto kTerminalInterval = std::chrono::milliseconds(200);
constexpr auto kLinesInterval = std::chrono::seconds(5);
// Return to the line's start, and clear what a longer earlier line left.
constexpr const char* kRedraw = "\r\x1b[K";

void writeErr(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

Progress::Progress(Style style, size_t total_entries, uint64_t total_bytes)
    : style_(style),
      total_entries_(total_entries),
      total_bytes_(total_bytes),
      start_(Clock::now()) {
  if (style_ == Style::Off) return;
  // The first line is drawn here, before any file is read: it shows the pack starting at
  // once, whenever the thread gets to run.
  show();
  // The thread starts with every signal blocked: the tool's handlers stay with the main
  // thread.
  sigset_t all;
  sigfillset(&all);
  const archive::BlockedSignals blocked(all);
  thread_ = std::thread([this] { run(); });
}

Progress::~Progress() {
  if (!thread_.joinable()) return;
  stop();
  if (style_ == Style::Terminal) writeErr(kRedraw);
}

void Progress::update(const archive::PackCounts& counts) {
  entries_ = counts.entries;
  bytes_in_ = counts.bytes_in;
  bytes_out_ = counts.bytes_compressed;
}

void Progress::finish(const archive::PackCounts& counts) {
  if (!thread_.joinable()) return;
  update(counts);
  stop();
  // On a terminal the line goes, and the summary takes its place.
  writeErr(style_ == Style::Terminal ? kRedraw : "onefile: pack: " + line() + "\n");
}

// Runs on the display thread: a line per interval until stopped.
void Progress::run() {
  const auto interval = style_ == Style::Terminal ? kTerminalInterval : kLinesInterval;
  std::unique_lock<std::mutex> lock(mutex_);
  while (!wake_.wait_for(lock, interval, [this] { return stopping_; })) show();
}

void Progress::stop() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void Progress::show() {
  const std::string text = "onefile: pack: " + line();
  writeErr(style_ == Style::Terminal ? kRedraw + text : text + "\n");
}

std::string Progress::line() const {
  const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
  const uint64_t in = bytes_in_;
  const uint64_t out = bytes_out_;
  const auto rate = seconds > 0 ? static_cast<uint64_t>(static_cast<double>(in) / seconds) : 0;
  char elapsed[32];
  std::snprintf(elapsed, sizeof elapsed, "%.1f s", seconds);
  return std::to_string(entries_.load()) + "/" + std::to_string(total_entries_) + " files, " +
         format::humanBytes(in) + " of " + format::humanBytes(total_bytes_) + " read, " +
         format::humanBytes(out) + " compressed, " + format::humanBytes(rate) + "/s, " + elapsed;
}

}  // namespace onefile
