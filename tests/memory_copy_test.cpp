#include "launcher/memory_copy.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Sizes on both sides of every change of method, and a long one.
std::vector<size_t> sizes() {
  std::vector<size_t> all;
  for (size_t size = 0; size <= 300; ++size) all.push_back(size);
  for (size_t size : {511u, 512u, 513u, 2047u, 2048u, 2049u, 4099u, 100'003u}) all.push_back(size);
  return all;
}

std::string pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 131 + i / 256 + 1);
  return bytes;
}

// Every byte of the destination's range and of its margins, after the copy,
// against what memmove of the system's C library leaves.
TEST(MemoryCopy, CopiesApartAtEveryAlignmentAndTouchesNothingElse) {
  constexpr size_t kMargin = 40;
  for (size_t size : sizes()) {
    for (size_t from_offset : {0u, 1u, 7u, 13u}) {
      for (size_t to_offset : {0u, 3u, 8u, 31u}) {
        std::string source = pattern(size + from_offset);
        std::string actual(size + to_offset + kMargin, '#');
        std::string expected = actual;
        launcher::copyBytes(actual.data() + to_offset, source.data() + from_offset, size);
        std::memcpy(expected.data() + to_offset, source.data() + from_offset, size);
        ASSERT_TRUE(actual == expected) << size << " " << from_offset << " " << to_offset;
      }
    }
  }
}

// Overlapping copies: moveBytes at any distance either way; copyBytes with
// the destination before its source, where it must move the same bytes.
TEST(MemoryCopy, OverlappingCopiesMoveTheOriginalBytes) {
  for (size_t size : sizes()) {
    for (size_t distance : {1u, 2u, 8u, 15u, 16u, 17u, 31u, 32u, 33u, 64u, 1000u}) {
      std::string buffer = pattern(size + distance);
      for (bool forward : {true, false}) {
        size_t to = forward ? distance : 0;
        size_t from = forward ? 0 : distance;
        std::string expected = buffer;
        std::memmove(expected.data() + to, expected.data() + from, size);
        std::string moved = buffer;
        launcher::moveBytes(moved.data() + to, moved.data() + from, size);
        ASSERT_TRUE(moved == expected) << size << " " << distance << " " << forward;
        if (forward) continue;
        std::string copied = buffer;
        launcher::copyBytes(copied.data(), copied.data() + distance, size);
        ASSERT_TRUE(copied == expected) << size << " " << distance;
      }
    }
  }
}

}  // namespace
