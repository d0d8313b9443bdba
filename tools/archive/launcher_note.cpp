/*
 * Looks for a version string in an ELF executable: it reads the file header, then the program
 * headers one by one, and walks the notes of each PT_NOTE segment until one matches. All input
 * comes through a ByteReader, which may give fewer bytes than asked for, so lengths are checked
 * before fields are decoded.
 */
#include "launcher_note.h"

#include <algorithm>

#include "payload_format/payload_format.h"

namespace archive {
namespace {

constexpr std::string_view kElfIdent =
    "\x7f"
    "ELF\x02\x01";  // 64-bit, little-endian
// Takes the whole array, any closing NUL included, since a note's name size counts that NUL too.
constexpr std::string_view kNoteOwner(payload_format::kLauncherNoteOwner,
                                      sizeof payload_format::kLauncherNoteOwner);
constexpr uint32_t kNoteType = payload_format::kLauncherNoteType;
constexpr uint32_t kPtNote = 4;
constexpr size_t kElfHeaderSize = 64;
constexpr size_t kProgramHeaderSize = 56;
// Enough for every note a launcher has; a larger segment is read only this far.
constexpr size_t kMaxNoteSegment = 64 * 1024;
constexpr size_t kMaxVersion = 64;

// Checks no bounds: the caller makes sure that at + width lies within bytes. The bytes 34 12 read
// as 0x1234.
uint64_t readLe(std::string_view bytes, size_t at, size_t width) {
  uint64_t value = 0;
  for (size_t i = width; i-- > 0;) value = value << 8 | static_cast<uint8_t>(bytes[at + i]);
  return value;
}

// Rounds up to a multiple of align: with 4, a size of 5 becomes 8 and 8 stays 8.
size_t padded(uint64_t size, uint64_t align) {
  return static_cast<size_t>((size + align - 1) / align * align);
}

bool isVersion(std::string_view text) {
  return !text.empty() && text.size() <= kMaxVersion &&
         std::all_of(text.begin(), text.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

// Walks the notes of one segment; notes are aligned as the segment is (4 or 8 bytes).
std::optional<std::string> findNote(std::string_view notes, uint64_t align) {
  if (align != 8) align = 4;
  size_t at = 0;
  while (at + 12 <= notes.size()) {
    const uint64_t name_size = readLe(notes, at, 4);
    const uint64_t desc_size = readLe(notes, at + 4, 4);
    const uint64_t type = readLe(notes, at + 8, 4);
    const size_t name_at = at + 12;
    const size_t desc_at = name_at + padded(name_size, align);
    // A note that runs past the bytes at hand, perhaps cut off by kMaxNoteSegment, ends the walk,
    // as no further note can be located after it.
    if (name_size > notes.size() || desc_size > notes.size() ||
        desc_at + desc_size > notes.size()) {
      return std::nullopt;
    }
    if (type == kNoteType && notes.substr(name_at, name_size) == kNoteOwner) {
      std::string_view version = notes.substr(desc_at, desc_size);
      // Drops NUL padding inside the descriptor. A matching note whose text then fails isVersion
      // is passed over, and the walk goes on.
      version = version.substr(0, version.find('\0'));
      if (isVersion(version)) return std::string(version);
    }
    at = desc_at + padded(desc_size, align);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> launcherVersion(const ByteReader& read) {
  const std::string header = read(0, kElfHeaderSize);
  if (header.size() < kElfHeaderSize || header.substr(0, kElfIdent.size()) != kElfIdent) {
    return std::nullopt;
  }
  const uint64_t table = readLe(header, 0x20, 8);
  const uint64_t entry_size = readLe(header, 0x36, 2);
  const uint64_t count = readLe(header, 0x38, 2);
  // Larger entries are fine: the table is stepped by entry_size, and only the leading fields are
  // read.
  if (entry_size < kProgramHeaderSize) return std::nullopt;
  for (uint64_t i = 0; i < count; ++i) {
    const std::string entry = read(table + i * entry_size, kProgramHeaderSize);
    if (entry.size() < kProgramHeaderSize || readLe(entry, 0, 4) != kPtNote) continue;
    const uint64_t offset = readLe(entry, 8, 8);
    const uint64_t size = std::min<uint64_t>(readLe(entry, 0x20, 8), kMaxNoteSegment);
    if (auto version = findNote(read(offset, static_cast<size_t>(size)), readLe(entry, 0x30, 8))) {
      return version;
    }
  }
  return std::nullopt;
}

std::optional<std::string> launcherVersion(std::string_view executable) {
  return launcherVersion([executable](uint64_t offset, size_t size) {
    // The offsets come from the file's own headers and may lie past its end, where substr would
    // throw.
    if (offset >= executable.size()) return std::string();
    return std::string(executable.substr(static_cast<size_t>(offset), size));
  });
}

}  // namespace archive
