#include "payload/decoder_memory.h"

#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>

namespace payload {
namespace {

// A page fault costs far more here than filling the page, and the decoder
// touches its memory page by page: the output window, the context and the
// library's window buffer all come from one reservation on transparent huge
// pages, where a small payload's whole decoder takes a single fault and a large
// one's window one fault per 2 MiB.
//
// The reservation is handed out as a stack. The decoder allocates the output
// window, then the context, then the library's window buffer; it frees them in
// the reverse order, or frees the window buffer to take one of another size for
// a next frame. A block freed out of that order is reused once the blocks above
// it are freed too; whatever does not fit comes from malloc.
// The output window, the context and the buffers for a 128 MiB frame window
// take about 128.7 MiB.
constexpr size_t kReservationSize = 130 << 20;
constexpr size_t kAlignment = 64;
constexpr size_t kMaxBlocks = 8;

struct Block {
  size_t offset;
  bool live;
};

unsigned char* reservation = nullptr;
size_t reserved_used = 0;
Block blocks[kMaxBlocks];
size_t block_count = 0;

bool inReservation(const void* address) {
  auto* byte = static_cast<const unsigned char*>(address);
  return reservation != nullptr && byte >= reservation && byte < reservation + kReservationSize;
}

void* allocate(void*, size_t size) { return allocateDecoderMemory(size); }

void release(void*, void* address) { releaseDecoderMemory(address); }

}  // namespace

// Maps one huge page more than needed and trims it so that the mapping
// starts on a huge-page boundary.
unsigned char* mapOnHugePages(size_t length) {
  size_t mapped = length + kHugePageSize;
  void* base = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) return nullptr;
  auto start = reinterpret_cast<uintptr_t>(base);
  uintptr_t aligned = roundUp(start, kHugePageSize);
  if (aligned > start) munmap(base, aligned - start);
  size_t tail = mapped - (aligned - start) - length;
  if (tail > 0) munmap(reinterpret_cast<void*>(aligned + length), tail);
  auto* block = reinterpret_cast<unsigned char*>(aligned);
  // Without huge pages the memory still works, page by page.
  madvise(block, length, MADV_HUGEPAGE);
  return block;
}

void* allocateDecoderMemory(size_t size) {
  if (reservation == nullptr) reservation = mapOnHugePages(kReservationSize);
  // A block is known by its offset: a zero-byte request still takes one unit,
  // or it would share its offset with the next block and its release would
  // release that block too.
  size_t length = size == 0 ? kAlignment : roundUp(size, kAlignment);
  if (reservation == nullptr || block_count == kMaxBlocks || length < size ||
      length > kReservationSize - reserved_used) {
    return malloc(size);
  }
  blocks[block_count++] = {reserved_used, true};
  void* block = reservation + reserved_used;
  reserved_used += length;
  return block;
}

void releaseDecoderMemory(void* address) {
  if (address == nullptr) return;
  if (!inReservation(address)) {
    free(address);
    return;
  }
  auto offset = static_cast<size_t>(static_cast<unsigned char*>(address) - reservation);
  for (size_t i = 0; i < block_count; ++i) {
    if (blocks[i].offset == offset) blocks[i].live = false;
  }
  while (block_count > 0 && !blocks[block_count - 1].live) {
    reserved_used = blocks[--block_count].offset;
  }
  if (block_count == 0) {
    munmap(reservation, kReservationSize);
    reservation = nullptr;
  }
}

ZSTD_customMem decoderMemory() { return {allocate, release, nullptr}; }

}  // namespace payload
