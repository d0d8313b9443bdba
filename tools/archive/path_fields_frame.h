// The path fields frame: the zstd skippable frame, after the settings frame, that lists the
// places in the archive's files where the launcher writes the unpack directory's path.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace archive {

class PackedFile;

/// A place in a file of the archive where the launcher writes the unpack directory's path,
/// then `suffix`, then NULs up to `size` bytes.
struct EntryPathField {
  uint32_t entry = 0;  ///< the file's place in the archive, from 0
  uint64_t offset = 0;
  uint32_t size = 0;
  std::string suffix;
};

/// Returns the bytes of the frame that lists `fields` (in ascending entry and offset, none
/// overlapping); empty when there are none. Throws std::runtime_error for a field the
/// format can't hold.
std::string encodePathFieldsFrame(const std::vector<EntryPathField>& fields);

/// The path fields frame at `offset` of the file's compressed stream.
struct PathFieldsFrame {
  uint64_t size = 0;  ///< the frame's bytes; 0 when there is none
  std::vector<EntryPathField> fields;
};

/// Returns the path fields frame at `offset` of the stream, an empty one when the stream
/// holds another frame there. Throws a Fault when it is cut short, of another version, or
/// its fields are out of order, overlap or can't hold their suffix and its terminator.
PathFieldsFrame readPathFieldsFrame(const PackedFile& file, uint64_t offset);

}  // namespace archive
