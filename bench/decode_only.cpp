// decode_only: decodes a zstd frame file the way the launcher reads its payload (a mapping in, a
// 128 KiB output window, the decoder's memory from the launcher's own allocator) and throws the
// output away: the decoding part of the launcher's cycle, without writing a file. Decoding one
// frame is sequential, so no launcher can take less than its largest frame's decoding: with
// --largest-frame, that frame alone is decoded.
//
// usage: decode_only [--largest-frame] FRAMES
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "payload/decoder_memory.h"

namespace {

constexpr size_t kWindowSize = 128 * 1024;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "decode_only: %s\n", what);
  std::exit(2);
}

const void* mapFile(const char* path, size_t* size) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) fail("cannot open the frame");
  void* bytes = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  if (bytes == MAP_FAILED) fail("cannot map the frame");
  close(fd);
  *size = static_cast<size_t>(st.st_size);
  return bytes;
}

// The data frame of the stream that declares the most contents; the stream itself when a
// frame declares none.
const void* largestFrame(const void* stream, size_t* size) {
  const auto* bytes = static_cast<const unsigned char*>(stream);
  const void* largest = stream;
  size_t largest_size = *size;
  unsigned long long most = 0;
  for (size_t at = 0; at < *size;) {
    const size_t length = ZSTD_findFrameCompressedSize(bytes + at, *size - at);
    if (ZSTD_isError(length)) fail("not a stream of frames");
    const unsigned long long declared = ZSTD_getFrameContentSize(bytes + at, *size - at);
    if (declared == ZSTD_CONTENTSIZE_UNKNOWN || declared == ZSTD_CONTENTSIZE_ERROR) return stream;
    if (declared > most) {
      most = declared;
      largest = bytes + at;
      largest_size = length;
    }
    at += length;
  }
  *size = largest_size;
  return largest;
}

}  // namespace

int main(int argc, char** argv) {
  const bool largest = argc == 3 && std::strcmp(argv[1], "--largest-frame") == 0;
  if (argc != 2 && !largest) fail("usage: decode_only [--largest-frame] FRAMES");
  size_t size = 0;
  const void* frame = mapFile(argv[argc - 1], &size);
  if (largest) frame = largestFrame(frame, &size);
  void* window = payload::allocateDecoderMemory(kWindowSize);
  ZSTD_DCtx* dctx = ZSTD_createDCtx_advanced(payload::decoderMemory());
  if (dctx == nullptr || window == nullptr) fail("out of memory");
  ZSTD_inBuffer input = {frame, size, 0};
  size_t remaining = 1;
  while (input.pos < input.size || remaining != 0) {
    ZSTD_outBuffer output = {window, kWindowSize, 0};
    remaining = ZSTD_decompressStream(dctx, &output, &input);
    if (ZSTD_isError(remaining)) fail(ZSTD_getErrorName(remaining));
    if (output.pos == 0 && input.pos == input.size && remaining != 0) fail("truncated frame");
  }
  ZSTD_freeDCtx(dctx);
  payload::releaseDecoderMemory(window);
  return 0;
}
