#include "payload/decoder_memory.h"

#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>

namespace payload {
namespace {

// Filling the window buffer page by page costs one fault per 4 KiB; with huge
// pages it costs one per 2 MiB, which more than halves the decoding time of a
// large payload. The library asks for very few large buffers at a time.
constexpr size_t kHugePageSize = 2 << 20;
constexpr size_t kLargeBlockSlots = 8;

struct LargeBlock {
  void* address;
  size_t length;
};

LargeBlock large_blocks[kLargeBlockSlots];

size_t roundUp(size_t value, size_t unit) { return (value + unit - 1) / unit * unit; }

LargeBlock* freeSlot() {
  for (auto& block : large_blocks) {
    if (block.address == nullptr) return &block;
  }
  return nullptr;
}

// Maps one huge page more than needed and trims it so that the block starts
// on a huge-page boundary.
void* mapHugePageAligned(size_t length) {
  size_t mapped = length + kHugePageSize;
  void* base = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) return nullptr;
  auto start = reinterpret_cast<uintptr_t>(base);
  uintptr_t aligned = roundUp(start, kHugePageSize);
  if (aligned > start) munmap(base, aligned - start);
  size_t tail = mapped - (aligned - start) - length;
  if (tail > 0) munmap(reinterpret_cast<void*>(aligned + length), tail);
  auto* block = reinterpret_cast<void*>(aligned);
  // Without huge pages the block still works, page by page.
  madvise(block, length, MADV_HUGEPAGE);
  return block;
}

void* allocate(void*, size_t size) {
  LargeBlock* slot = size >= kHugePageSize ? freeSlot() : nullptr;
  if (slot == nullptr) return malloc(size);
  size_t length = roundUp(size, kHugePageSize);
  void* block = mapHugePageAligned(length);
  if (block != nullptr) *slot = {block, length};
  return block;
}

void release(void*, void* address) {
  if (address == nullptr) return;
  for (auto& block : large_blocks) {
    if (block.address == address) {
      munmap(block.address, block.length);
      block = {};
      return;
    }
  }
  free(address);
}

}  // namespace

ZSTD_customMem decoderMemory() { return {allocate, release, nullptr}; }

}  // namespace payload
