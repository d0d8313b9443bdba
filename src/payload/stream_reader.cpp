#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <zstd_errors.h>

#include "errors/errors.h"
#include "payload/decoder_memory.h"
#include "payload/frame_decoders.h"
#include "payload/payload.h"
#include "payload/writers.h"

namespace payload {
namespace {

constexpr size_t kWindowSize = 128 * 1024;
// Reads this large, with the window empty, are decoded straight into the
// caller's buffer: the window would only add a copy.
constexpr uint64_t kDirectRead = 16 * 1024;
constexpr uintptr_t kPageSize = 4096;
constexpr uintptr_t kReleaseStep = 4 << 20;
constexpr unsigned long long kLargeArchive = 4 << 20;
constexpr size_t kLargeStream = 1 << 20;

ZSTD_DCtx* dest_ctx = nullptr;
ZSTD_inBuffer input = {};
// The reader's window: `size` bytes valid, of which `pos` are handed out.
ZSTD_outBuffer output = {};
// Bytes of `input` whose pages have been dropped.
size_t released = 0;
// The decoder stands between frames: the last call ended one and gave out
// all of its output, or none was made.
bool frame_ended = true;
// The last decoder call filled its output: the decoder may hold more than
// `input` shows.
bool decoder_full = false;
// Whether the frames are decoded ahead by threads, each whole: the window is
// then the frame in hand.
bool by_frames = false;
// The archive's size as the frames declare it; 0 when one declares none.
uint64_t content_size = 0;

// The frames decoded ahead that the reader took and has not given back, from
// frames_released to frames_taken, each with the mark of the writers' queue
// that its pieces lie before.
uint64_t held_marks[kMaxFrameSlots];
size_t frames_taken = 0;
size_t frames_released = 0;

// The payload is read once, front to back: the pages of the mapping that the
// decoder has consumed are dropped from memory as it goes, so that a large
// payload does not count twice, as mapping and as decoded window.
void releaseConsumedInput() {
  auto start = reinterpret_cast<uintptr_t>(input.src);
  uintptr_t consumed = (start + input.pos) & ~(kPageSize - 1);
  uintptr_t from = (start + released) & ~(kPageSize - 1);
  if (consumed < from + kReleaseStep) return;
  madvise(reinterpret_cast<void*>(from), consumed - from, MADV_DONTNEED);
  released = consumed - start;
}

// The codec's own allocation failure is the launcher's: memory, not damage.
[[noreturn]] void failDecoding(size_t result) {
  if (ZSTD_getErrorCode(result) == ZSTD_error_memory_allocation) errors::fatalErrorMemory();
  errors::fatalErrorDecode();
}

bool canDecodeMore() { return input.pos < input.size || decoder_full; }

// A call that begins a frame whose declared contents fit its output decodes
// that frame in one pass, as its own window, whatever window it declares: a
// first call with no room for output makes the codec read the header and
// take every frame through the window it declares (and refuse one over the
// limit), however the stream is read. Empty and skippable frames end in it.
void beginFrames() {
  while (frame_ended && input.pos < input.size) {
    ZSTD_outBuffer none = {output.dst, 0, 0};
    size_t result = ZSTD_decompressStream(dest_ctx, &none, &input);
    if (ZSTD_isError(result)) failDecoding(result);
    frame_ended = result == 0;
  }
}

// Runs one decoder call into the `size` bytes at `destination`. Returns how
// many it wrote.
size_t decodeInto(void* destination, size_t size) {
  beginFrames();
  ZSTD_outBuffer out = {destination, size, 0};
  size_t result = ZSTD_decompressStream(dest_ctx, &out, &input);
  if (ZSTD_isError(result)) failDecoding(result);
  frame_ended = result == 0;
  decoder_full = out.pos == size;
  releaseConsumedInput();
  return out.pos;
}

void decodeWindow() {
  output.size = decodeInto(output.dst, kWindowSize);
  output.pos = 0;
}

// Gives back the frame in hand once the writers have written its pieces
// (they give it back themselves), before the next is taken. The reader moves
// on while the writers finish a frame's last files, and waits for them only
// when the next frame would find no slot, or leave none for a frame to be
// decoded ahead.
void giveBackWrittenFrames() {
  if (frames_taken > 0) {
    held_marks[(frames_taken - 1) % kMaxFrameSlots] = queuedPiecesMark();
    releaseFramesWhenWritten(frames_taken);
  }
  size_t slots = decodedFrameSlots();
  size_t most_held = slots > 2 ? slots - 1 : 1;
  if (most_held > kMaxFrameSlots) most_held = kMaxFrameSlots;
  while (frames_taken + 1 - frames_released > most_held) {
    awaitPiecesBefore(held_marks[frames_released % kMaxFrameSlots]);
    ++frames_released;
  }
  releaseDecodedFrames(frames_released);
}

// Fills the empty window with what comes next; false when the stream holds
// nothing more.
bool refillWindow() {
  if (!by_frames) {
    if (!canDecodeMore()) return false;
    decodeWindow();
    return true;
  }
  size_t size;
  if (decodeMoreOfFrame(&size)) {
    output.size = size;
    return true;
  }
  giveBackWrittenFrames();
  const unsigned char* contents;
  if (!takeDecodedFrame(&contents, &size)) return false;
  ++frames_taken;
  output = {const_cast<unsigned char*>(contents), size, 0};
  return true;
}

}  // namespace

void createPayloadDecoder(const void* stream, size_t size) {
  input = {stream, size, 0};
  by_frames = startFrameDecoders(static_cast<const unsigned char*>(stream), size, &content_size);
  frames_taken = 0;
  frames_released = 0;
  if (by_frames) {
    output = {};
    return;
  }
  output = {allocateDecoderMemory(kWindowSize), 0, 0};
  if (output.dst == nullptr) errors::fatalErrorMemory();
  dest_ctx = ZSTD_createDCtx_advanced(decoderMemory());
  if (dest_ctx == nullptr) errors::fatalErrorMemory();
  released = 0;
  frame_ended = true;
  decoder_full = false;
}

void readPayloadChunk(void* buffer, uint64_t size) {
  auto* destination = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    size_t available = output.size - output.pos;
    if (available > 0) {
      size_t n = size < available ? static_cast<size_t>(size) : available;
      memcpy(destination, static_cast<const unsigned char*>(output.dst) + output.pos, n);
      output.pos += n;
      destination += n;
      size -= n;
    } else if (!by_frames && size >= kDirectRead && canDecodeMore()) {
      size_t n = decodeInto(destination, size < SIZE_MAX ? static_cast<size_t>(size) : SIZE_MAX);
      destination += n;
      size -= n;
    } else if (!refillWindow()) {
      errors::fatalErrorDecode();
    }
  }
}

unsigned char* borrowPayloadChunk(size_t size) {
  if (!by_frames) return nullptr;
  size_t decoded;
  while (output.size - output.pos < size && decodeMoreOfFrame(&decoded)) output.size = decoded;
  if (output.size - output.pos < size) return nullptr;
  unsigned char* bytes = static_cast<unsigned char*>(output.dst) + output.pos;
  output.pos += size;
  return bytes;
}

const char* readPayloadFilename() {
  static char buffer[kNameCapacity];
  size_t filled = 0;
  for (;;) {
    size_t available = output.size - output.pos;
    if (available == 0) {
      if (!refillWindow()) errors::fatalErrorDecode();
      continue;
    }
    const auto* start = static_cast<const unsigned char*>(output.dst) + output.pos;
    size_t room = sizeof buffer - filled;
    size_t scanned = available < room ? available : room;
    const void* terminator = memchr(start, '\0', scanned);
    size_t taken =
        terminator == nullptr ? scanned : static_cast<const unsigned char*>(terminator) - start + 1;
    memcpy(buffer + filled, start, taken);
    output.pos += taken;
    filled += taken;
    if (terminator != nullptr) return buffer;
    // A string with no terminator in the buffer's length is no archive we wrote.
    if (filled == sizeof buffer) errors::fatalErrorDecode();
  }
}

uint64_t archiveContentSize() { return content_size != 0 ? content_size : UINT64_MAX; }

// Below these sizes starting the writers costs more than they can gain.
bool archiveIsLarge() { return content_size >= kLargeArchive || input.size >= kLargeStream; }

void finishPayloadFrame() {
  // A frame decoded ahead was checked whole before its first byte was read;
  // one the reader decodes is checked at its end.
  if (by_frames) {
    size_t decoded;
    while (decodeMoreOfFrame(&decoded)) output.size = decoded;
    output.pos = output.size;
    stopFrameDecoders();
    return;
  }
  // A frame ends only once its checksum, when it has one, has been checked.
  while (!frame_ended) {
    size_t consumed = input.pos;
    decodeWindow();
    if (input.pos == consumed && output.size == 0 && !frame_ended) errors::fatalErrorDecode();
  }
  output.pos = output.size;
}

void releasePayloadDecoder() {
  // The window of decoded frames is theirs.
  if (by_frames) output = {};
  stopFrameDecoders();
  by_frames = false;
  ZSTD_freeDCtx(dest_ctx);
  dest_ctx = nullptr;
  releaseDecoderMemory(output.dst);
  output.dst = nullptr;
}

}  // namespace payload
