// The contents of the archive's files on their way to the disk, with the
// unpack directory's path written into their path fields.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace payload {

/// Starts the contents of entry `entry` (its place in the archive), a file of
/// `size` bytes. Exits with status 2 (the decode message) when a path field
/// lies in an earlier entry that was no file, or past this file's end.
void beginEntryContents(uint32_t entry, uint64_t size);

/// Copies the next `size` bytes of the file's contents to `buffer`, as
/// readPayloadChunk does, with the parts of path fields among them filled in.
void readEntryContents(void* buffer, size_t size);

/// The next `size` bytes of the file's contents where they lie, as
/// borrowPayloadChunk hands them out, with the parts of path fields among
/// them filled in; null, having read nothing, when they can't be borrowed.
unsigned char* borrowEntryContents(size_t size);

/// Exits with status 2 (the decode message) when a path field was left
/// unwritten: it named an entry that was no file or not in the archive.
void finishPathFields();

}  // namespace payload
