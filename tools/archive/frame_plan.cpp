/*
 * Turns an archive's size into a frame size, and the two into counts of frames and compression
 * jobs. A frame size of 0 stands for one frame throughout.
 */
#include "frame_plan.h"

#include <algorithm>

#include "archive_writer.h"

namespace archive {
namespace {

uint64_t ceilDiv(uint64_t value, uint64_t divisor) { return (value + divisor - 1) / divisor; }

}  // namespace

size_t frameSizeFor(uint64_t total, std::optional<size_t> requested) {
  if (requested) return *requested;
  if (total <= kOneFrameLimit) return 0;
  // Frames of one size, but for a few bytes less in the last.
  const uint64_t frames =
      std::min<uint64_t>(ceilDiv(total, kFrameSize), payload_format::kMaxFramesDecodedAhead);
  // Rounding up keeps the cut within the planned number of frames; rounding down could leave a
  // remainder that needs one more.
  return static_cast<size_t>(ceilDiv(total, frames));
}

uint64_t frameCount(uint64_t total, size_t frame_size) {
  if (frame_size == 0 || total <= frame_size) return 1;
  return ceilDiv(total, frame_size);
}

uint64_t jobCount(uint64_t total, size_t frame_size) {
  if (frame_size == 0 || total <= frame_size)
    return std::max<uint64_t>(1, ceilDiv(total, kJobSize));
  const uint64_t rest = total % frame_size;
  return total / frame_size * ceilDiv(frame_size, kJobSize) + ceilDiv(rest, kJobSize);
}

}  // namespace archive
