#include "frame_pipeline.h"

#include <signal.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "blocked_signals.h"
#include "frame_plan.h"

namespace archive {
namespace {

// Runs on a thread of its own. Each frame starts from a fresh context, so that its bytes
// depend on nothing but its own content and the options.
std::string compressFrame(std::string bytes, const FrameOptions& options) {
  std::string out;
  FrameWriter writer(options, [&](std::string_view piece) { out += piece; });
  if (options.content_size) writer.pledge(bytes.size());
  writer.write(bytes);
  writer.endFrame();
  return out;
}

}  // namespace

FramePipeline::FramePipeline(const FrameOptions& options, uint64_t total, Sink sink)
    : options_(options), sink_(std::move(sink)) {
  if (options.frame_size == 0) throw std::logic_error("a frame pipeline needs a frame size");
  const int threads = workerCount(options.threads);
  in_flight_ = static_cast<size_t>(
      std::min<uint64_t>(static_cast<uint64_t>(threads), frameCount(total, options.frame_size)));
  // The codec gives the same bytes for any number of workers, so how the threads are shared
  // out never changes the output.
  options_.threads = std::max(1, threads / static_cast<int>(in_flight_));
}

FramePipeline::~FramePipeline() = default;

void FramePipeline::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const size_t take = std::min(bytes.size(), options_.frame_size - frame_.size());
    frame_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    // Cutting as soon as a frame is full leaves no empty frame after an exact multiple.
    if (frame_.size() == options_.frame_size) startFrame();
  }
}

void FramePipeline::finish() {
  if (!frame_.empty() || !started_any_) startFrame();
  while (!compressing_.empty()) handOnOldest();
}

void FramePipeline::startFrame() {
  while (compressing_.size() >= in_flight_) handOnOldest();
  // Signal handlers stay with the calling thread: the frame's thread, and the codec's
  // workers it starts, begin with every signal blocked.
  sigset_t all;
  sigfillset(&all);
  const BlockedSignals blocked(all);
  compressing_.push_back(
      std::async(std::launch::async, compressFrame, std::exchange(frame_, {}), options_));
  started_any_ = true;
}

void FramePipeline::handOnOldest() {
  std::future<std::string> oldest = std::move(compressing_.front());
  compressing_.pop_front();
  sink_(oldest.get());
}

}  // namespace archive
