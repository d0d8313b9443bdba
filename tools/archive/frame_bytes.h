// The little-endian numbers of the packer's own skippable frames, written and read the one
// way for every frame the packer puts in front of the archive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "payload_format/payload_format.h"

namespace archive {

/// Appends the `count` low bytes of `value` to `out`, the least significant first.
inline void appendLittleEndian(std::string& out, uint64_t value, int count) {
  for (int i = 0; i < count; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

/// Returns the `count` bytes of `bytes` at `at` read as a little-endian number.
inline uint64_t readLittleEndian(std::string_view bytes, size_t at, int count) {
  uint64_t value = 0;
  for (int i = count - 1; i >= 0; --i) value = value << 8 | static_cast<uint8_t>(bytes[at + i]);
  return value;
}

/// Returns the skippable frame's header for `content_size` bytes of content: the magic number
/// and the size, 4 bytes each.
inline std::string skippableFrameHeader(uint64_t content_size) {
  std::string header;
  appendLittleEndian(header, payload_format::kSettingsMagic, 4);
  appendLittleEndian(header, content_size, 4);
  return header;
}

}  // namespace archive
