// Compresses an archive cut into frames of a fixed size, several frames at once, and hands
// the compressed frames on in order.
#pragma once

#include <cstdint>
#include <deque>
#include <future>
#include <string>
#include <string_view>

#include "archive_writer.h"

namespace archive {

/// Cuts archive bytes, as they come, at every multiple of options.frame_size (which must be
/// over 0) and compresses each frame in a context of its own, up to one frame per thread at
/// once. The sink gets the frames' bytes in order, on the thread that calls write and
/// finish. Codec errors throw std::runtime_error there, as FrameWriter's do.
class FramePipeline {
 public:
  using Sink = FrameWriter::Sink;
  /// Plans for an archive of `total` bytes: it shares options.threads among its frames.
  FramePipeline(const FrameOptions& options, uint64_t total, Sink sink);
  /// Waits for the frames still compressing, without handing them on.
  ~FramePipeline();
  FramePipeline(const FramePipeline&) = delete;
  FramePipeline& operator=(const FramePipeline&) = delete;

  /// Adds archive bytes; may first wait for the oldest frame and hand it on.
  void write(std::string_view bytes);
  /// Compresses what is left as the last frame and hands every frame on.
  void finish();

 private:
  void startFrame();
  void handOnOldest();

  FrameOptions options_;  // threads: the workers of one frame's context
  size_t in_flight_;
  Sink sink_;
  std::string frame_;  // the bytes of the frame being gathered
  bool started_any_ = false;
  std::deque<std::future<std::string>> compressing_;
};

}  // namespace archive
