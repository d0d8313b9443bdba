// The reading side: finds the payload of a packed file and decodes its archive entry by entry,
// the way the launcher does (default decoder settings: a window of at most 128 MiB, no
// dictionary), so that what reads here also unpacks there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "archive_writer.h"
#include "fault.h"

namespace archive {

/// A packed file open for reading, its payload located through the trailer. It is read,
/// never mapped, so that a file cut short while it is read is a fault like any other.
class PackedFile {
 public:
  /// Opens path; throws std::runtime_error when it cannot be read, Fault when the trailer
  /// or the payload header is wrong.
  explicit PackedFile(const std::string& path);
  ~PackedFile();
  PackedFile(const PackedFile&) = delete;
  PackedFile& operator=(const PackedFile&) = delete;

  uint64_t fileSize() const { return size_; }
  /// The payload size the trailer gives: header and compressed stream.
  uint64_t payloadSize() const { return payload_size_; }
  /// The size of the bytes before the payload: the launcher.
  uint64_t launcherSize() const { return size_ - kTrailerSize - payload_size_; }
  /// The offset of the compressed stream and its size.
  uint64_t streamOffset() const { return launcherSize() + kPayloadMagic.size(); }
  uint64_t streamSize() const { return payload_size_ - kPayloadMagic.size(); }
  /// Reads size bytes at offset into buffer; throws Fault naming the file when it holds
  /// fewer (it shrank since it was opened), std::runtime_error when reading fails.
  void readAt(uint64_t offset, char* buffer, size_t size) const;
  /// Returns up to size bytes at offset, fewer only where the launcher ends.
  std::string readLauncher(uint64_t offset, size_t size) const;
  /// Returns the version in the launcher's note, or nothing when it carries none.
  std::optional<std::string> launcherVersion() const;

 private:
  /// A descriptor closed when it goes, also when the constructor throws.
  struct Descriptor {
    int fd = -1;
    ~Descriptor();
  };

  std::string path_;
  Descriptor fd_;
  uint64_t size_ = 0;
  uint64_t payload_size_ = 0;
};

/// The parameters of one zstd frame of the stream.
struct FrameInfo {
  uint64_t offset = 0;  ///< where it starts in the compressed stream
  uint64_t window_size = 0;
  bool checksum = false;
  std::optional<uint64_t> content_size;
};

/// One entry's fields as read from the archive.
struct EntryHeader {
  std::string name;
  uint8_t flags = 0;
  uint64_t size = 0;   ///< content bytes; 0 for a link
  std::string target;  ///< link target; empty unless a link

  bool isLink() const { return (flags & kFlagSymlink) != 0; }
  bool isExecutable() const { return !isLink() && (flags & kFlagExecutable) != 0; }
};

/// Reads the archive out of a compressed stream. Every method throws a Fault naming the
/// entry or the stream position when the bytes are damaged or end early.
class ArchiveReader {
 public:
  /// Reads the compressed stream of file, which must outlive the reader.
  explicit ArchiveReader(const PackedFile& file);
  ~ArchiveReader();
  ArchiveReader(const ArchiveReader&) = delete;
  ArchiveReader& operator=(const ArchiveReader&) = delete;

  /// Returns the next entry's header, or nothing at the end marker. Contents of the
  /// previous entry that were not read are skipped.
  std::optional<EntryHeader> next();
  /// Hands out the current entry's next contents, as much as is decoded at a time; an
  /// empty view once they are all read.
  std::string_view readContents();
  /// After the end marker: decodes the rest of the stream, which must hold nothing more and
  /// end with its last frame (its checksum checked).
  void finish();

  /// Number of entries read so far (the current one included).
  size_t entryCount() const { return entries_; }
  /// Decoded archive bytes handed out so far.
  uint64_t archiveBytes() const;
  /// The frames met so far.
  const std::vector<FrameInfo>& frames() const;

 private:
  class Decoder;
  std::string entryLabel() const;
  std::string readString(const char* what);
  uint64_t readLe64();

  std::unique_ptr<Decoder> decoder_;
  size_t entries_ = 0;
  std::string name_;
  uint64_t contents_left_ = 0;
};

/// Throws a Fault when the entry breaks the name rules (see names.h) or clashes with an
/// earlier name in names; index counts the entries from 0.
void checkEntryNames(const EntryHeader& entry, size_t index, NameSet& names);

}  // namespace archive
