#include "payload/frame_table.h"

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include "payload/payload.h"

namespace payload {
namespace {

// A frame is decoded whole, into memory of its declared size, only when its
// declared window holds all of it: larger claims and smaller windows are
// decoded by the reader through the window.
constexpr uint64_t kMaxFrameSize = uint64_t{1} << payload_format::kMaxWindowLog;

bool isSkippable(const unsigned char* start, size_t size) {
  return size >= 4 &&
         (decodeLittleEndian32(start) & ZSTD_MAGIC_SKIPPABLE_MASK) == ZSTD_MAGIC_SKIPPABLE_START;
}

// Whether the frame of `length` bytes at `start` decodes whole in one pass
// just as the reader decodes it through its window. Decoded whole, a frame
// is its own window, whatever its header declares: only a frame whose
// window is within the limit and holds its declared contents, so that no
// match can reach past it, decodes the same both ways.
bool decodesWhole(const unsigned char* start, size_t length) {
  ZSTD_frameHeader header;
  if (ZSTD_getFrameHeader(&header, start, length) != 0) return false;
  return header.windowSize <= kMaxFrameSize && header.frameContentSize <= header.windowSize;
}

// Calls `visit` with the start, compressed length and declared size of each
// data frame of the `size` bytes at `stream`. Returns false when the stream is
// not frames from end to end.
template <typename Visit>
bool walkFrames(const unsigned char* stream, size_t size, Visit visit) {
  for (size_t at = 0; at < size;) {
    size_t length = ZSTD_findFrameCompressedSize(stream + at, size - at);
    if (ZSTD_isError(length)) return false;
    if (!isSkippable(stream + at, size - at)) {
      visit(stream + at, length, ZSTD_getFrameContentSize(stream + at, size - at));
    }
    at += length;
  }
  return true;
}

// The sizes the frames of a stream declare, added up as a walk finds them.
struct DeclaredSizes {
  uint64_t sum = 0;
  bool all_declared = true;

  void add(unsigned long long declared) {
    all_declared =
        all_declared && declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR;
    // Claims that add up past the largest value count as that.
    sum = sum + declared < sum ? UINT64_MAX : sum + declared;
  }

  // What the stream declares when the walk went `whole`: the sum, 0 when a
  // frame declares none; else its first frame is taken at its word.
  uint64_t total(bool whole, const unsigned char* stream, size_t size) const {
    if (whole) return all_declared ? sum : 0;
    unsigned long long declared = ZSTD_getFrameContentSize(stream, size);
    bool known = declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR;
    return known ? declared : 0;
  }
};

}  // namespace

bool tableFrames(const unsigned char* stream, size_t size, Frame* frames, size_t* frame_count,
                 uint64_t* declared) {
  *frame_count = 0;
  bool fits = true;
  DeclaredSizes sizes;
  bool whole = walkFrames(stream, size,
                          [&](const unsigned char* start, size_t length, unsigned long long claim) {
                            sizes.add(claim);
                            if (*frame_count == kMaxFrames || !decodesWhole(start, length)) {
                              fits = false;
                            } else {
                              frames[(*frame_count)++] = {start, length,
                                                          static_cast<size_t>(claim)};
                            }
                          });
  *declared = sizes.total(whole, stream, size);
  return whole && fits;
}


uint64_t declaredContentSize(const void* stream, size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(stream);
  DeclaredSizes sizes;
  bool whole = walkFrames(bytes, size, [&](const unsigned char*, size_t, unsigned long long claim) {
    sizes.add(claim);
  });
  return sizes.total(whole, bytes, size);
}

}  // namespace payload
