// decode_only: decodes a zstd frame file the way the launcher reads its payload (a mapping in,
// a 128 KiB output window) and throws the output away: the decoding part of the launcher's
// cycle, without writing a file.
//
// usage: decode_only [--huge] FRAME
// --huge gives the decoder an allocator that asks for transparent huge pages on its large
// buffers, to show what the window's page faults cost.
#define ZSTD_STATIC_LINKING_ONLY
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kWindowSize = 128 * 1024;
constexpr size_t kHugeThreshold = 2 * 1024 * 1024;
constexpr int kMaxBlocks = 16;

struct Block {
  void* address;
  size_t size;
};
Block blocks[kMaxBlocks];

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "decode_only: %s\n", what);
  std::exit(2);
}

void* hugeAlloc(void*, size_t size) {
  if (size < kHugeThreshold) return std::malloc(size);
  void* address = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (address == MAP_FAILED) return nullptr;
  madvise(address, size, MADV_HUGEPAGE);
  for (Block& block : blocks) {
    if (block.address == nullptr) {
      block = {address, size};
      return address;
    }
  }
  fail("too many large blocks");
}

void hugeFree(void*, void* address) {
  for (Block& block : blocks) {
    if (block.address != nullptr && block.address == address) {
      munmap(address, block.size);
      block = {nullptr, 0};
      return;
    }
  }
  std::free(address);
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

}  // namespace

int main(int argc, char** argv) {
  const bool huge = argc == 3 && std::strcmp(argv[1], "--huge") == 0;
  if (argc != 2 && !huge) fail("usage: decode_only [--huge] FRAME");
  size_t size = 0;
  const void* frame = mapFile(argv[argc - 1], &size);
  ZSTD_DCtx* dctx =
      huge ? ZSTD_createDCtx_advanced({hugeAlloc, hugeFree, nullptr}) : ZSTD_createDCtx();
  void* window = std::malloc(kWindowSize);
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
  std::free(window);
  return 0;
}
