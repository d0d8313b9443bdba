#include "launcher/memory_copy.h"

#include <stdint.h>

#include "launcher/machine_copy.h"

// Short copies take a few loads and stores of 8, 16 or 32 bytes that may
// overlap one another; long ones the machine's own way where it has a faster
// one (launcher/machine_copy.h, one per machine); the rest a loop of 32-byte
// blocks. Every load of a step comes before its stores, and the steps go from
// the front, so a copy to a destination before its source is right even where
// they overlap. The file is compiled so that no loop here becomes a call to
// the very functions it implements.
namespace launcher {
namespace {

// Blocks that may sit at any address: packed, so that every compiler reads
// and writes them with unaligned moves.
using Vector16 = char __attribute__((vector_size(16)));
struct __attribute__((packed, may_alias)) Bytes8 {
  uint64_t value;
};
struct __attribute__((packed, may_alias)) Bytes16 {
  Vector16 value;
};
static_assert(alignof(Bytes8) == 1 && alignof(Bytes16) == 1);
struct Bytes32 {
  Bytes16 front;
  Bytes16 back;
};

template <typename Block>
Block load(const unsigned char* at) {
  return *reinterpret_cast<const Block*>(at);
}

template <>
Bytes32 load<Bytes32>(const unsigned char* at) {
  return {load<Bytes16>(at), load<Bytes16>(at + 16)};
}

template <typename Block>
void store(unsigned char* at, Block block) {
  *reinterpret_cast<Block*>(at) = block;
}

template <>
void store<Bytes32>(unsigned char* at, Bytes32 block) {
  store(at, block.front);
  store(at + 16, block.back);
}

// Both ends' blocks, loaded before either is stored.
template <typename Block>
void copyEnds(unsigned char* destination, const unsigned char* source, size_t size) {
  Block head = load<Block>(source);
  Block tail = load<Block>(source + size - sizeof(Block));
  store(destination, head);
  store(destination + size - sizeof(Block), tail);
}

void copyShort(unsigned char* destination, const unsigned char* source, size_t size) {
  if (size >= 17) {
    copyEnds<Bytes16>(destination, source, size);
  } else if (size >= 8) {
    copyEnds<Bytes8>(destination, source, size);
  } else {
    for (size_t i = 0; i < size; ++i) destination[i] = source[i];
  }
}

}  // namespace

void copyBytes(void* destination, const void* source, size_t size) {
  auto* to = static_cast<unsigned char*>(destination);
  const auto* from = static_cast<const unsigned char*>(source);
  if (size <= 32) {
    copyShort(to, from, size);
    return;
  }
  if (copyLongBytes(to, from, size)) return;
  // The last block may overlap the one before it: loaded first, stored last.
  Bytes32 tail = load<Bytes32>(from + size - 32);
  unsigned char* last = to + size - 32;
  for (; to < last; to += 32, from += 32) store(to, load<Bytes32>(from));
  store(last, tail);
}

void moveBytes(void* destination, const void* source, size_t size) {
  auto* to = static_cast<unsigned char*>(destination);
  const auto* from = static_cast<const unsigned char*>(source);
  // A destination before the source, or apart from it, takes the copy.
  if (reinterpret_cast<uintptr_t>(to) - reinterpret_cast<uintptr_t>(from) >= size) {
    copyBytes(destination, source, size);
    return;
  }
  // Behind the source and overlapping it: from the back, each block loaded
  // before it is stored, the front's short rest last.
  while (size >= 32) {
    size -= 32;
    store(to + size, load<Bytes32>(from + size));
  }
  for (size_t i = size; i-- > 0;) to[i] = from[i];
}

}  // namespace launcher
