// The record of a cached tree, written last before the tree is published:
// the tag, the version, the payload's key, the count of entries (64-bit
// little-endian), then each entry as it was unpacked: its flags, its size
// (64-bit little-endian) and its name with a terminating NUL.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "payload_format/payload_format.h"

namespace cache::record {

inline constexpr char kTag[8] = {'O', 'F', 'R', 'E', 'C', 'O', 'R', 'D'};
inline constexpr uint8_t kVersion = 1;
inline constexpr size_t kHeaderSize = sizeof kTag + 1 + payload_format::kKeySize + 8;

struct Entry {
  uint8_t flags;
  uint64_t size;
  const char* name;
  size_t length;
};

/// Reads the entries of a record whose header the caller has checked.
class Entries {
 public:
  Entries(const unsigned char* record, size_t size)
      : record_(record),
        size_(size),
        count_(payload_format::decodeLittleEndian64(record + kHeaderSize - 8)) {}

  /// Sets `entry` to the next entry. False after the last one, or at damage:
  /// a name without its terminator, empty or too long, fewer entries than
  /// counted, or bytes after the last.
  bool next(Entry* entry) {
    if (read_ == count_) {
      damaged_ = count_ == 0 || at_ != size_;
      return false;
    }
    damaged_ = true;
    if (size_ - at_ < 10) return false;
    const char* name = reinterpret_cast<const char*>(record_ + at_ + 9);
    size_t room = size_ - at_ - 9;
    size_t length =
        strnlen(name, room < payload_format::kNameCapacity ? room : payload_format::kNameCapacity);
    if (length == 0 || length == room || length >= payload_format::kNameCapacity) return false;
    *entry = {record_[at_], payload_format::decodeLittleEndian64(record_ + at_ + 1), name, length};
    at_ += 9 + length + 1;
    ++read_;
    damaged_ = false;
    return true;
  }

  /// Whether the last call of `next` met damage.
  bool damaged() const { return damaged_; }

 private:
  const unsigned char* record_;
  size_t size_;
  uint64_t count_;
  size_t at_ = kHeaderSize;
  uint64_t read_ = 0;
  bool damaged_ = false;
};

}  // namespace cache::record
