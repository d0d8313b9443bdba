// The frame table of a stream: where each of its data frames lies and what it
// declares, read in one walk over its frame and block headers.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "payload_format/payload_format.h"

namespace payload {

/// A stream of more frames than this is decoded the one way it always can be:
/// by the reader, in order.
inline constexpr size_t kMaxFrames = payload_format::kMaxFramesDecodedAhead;

/// A data frame of a stream: where it lies, and the size it declares.
struct Frame {
  const unsigned char* start;
  size_t compressed;
  size_t size;
};

/// Reads the data frames of the `size` bytes at `stream` into `frames` (room
/// for kMaxFrames) and their count into `frame_count`, and sets `declared` to
/// what declaredContentSize returns, in one walk. False when the stream is not
/// frames from end to end, has more than kMaxFrames, or one of them can't be
/// decoded whole into memory of its declared size as the reader decodes it
/// through its window (it declares no size, a window over the limit, or one
/// smaller than its size).
bool tableFrames(const unsigned char* stream, size_t size, Frame* frames, size_t* frame_count,
                 uint64_t* declared);

}  // namespace payload
