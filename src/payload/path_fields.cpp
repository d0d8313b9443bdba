#include "payload/path_fields.h"

#include <string.h>

#include "errors/errors.h"
#include "payload/payload.h"

// Files that must name their own unpack directory (a program's interpreter,
// the directory its libraries are found in) are packed with fields in their
// contents, listed by a skippable frame before the archive. The launcher
// writes the directory's path into each as the contents pass on their way to
// the disk, so a file is complete the moment it is written. The table is read
// where it lies in the mapping, checked whole before anything is unpacked.
namespace payload {
namespace {

using payload_format::kMaxPathFieldSize;
using payload_format::kPathFieldHeaderSize;
using payload_format::kPathFieldsCountOffset;
using payload_format::kPathFieldsTag;
using payload_format::kPathFieldsVersion;
using payload_format::kSettingsHeaderSize;

static_assert(sizeof kPathFieldsTag == sizeof payload_format::kSettingsTag,
              "the packager's frames have tags of one size");

struct Field {
  uint32_t entry;
  uint64_t offset;
  uint32_t size;
  uint16_t suffix_length;
  const char* suffix;
};

// The fields not yet written: the next one's bytes in the table, and how
// many are left.
const unsigned char* next_field = nullptr;
uint32_t fields_left = 0;
uint32_t field_count = 0;
const unsigned char* first_field = nullptr;

const char* directory = "";
size_t directory_length = 0;

// The file whose contents pass now, and how far they have come.
uint32_t contents_entry = 0;
uint64_t contents_offset = 0;

Field decodeField(const unsigned char* at) {
  Field field;
  field.entry = decodeLittleEndian32(at);
  field.offset = decodeLittleEndian64(at + 4);
  field.size = decodeLittleEndian32(at + 12);
  field.suffix_length = static_cast<uint16_t>(at[16] | at[17] << 8);
  field.suffix = reinterpret_cast<const char*>(at + kPathFieldHeaderSize);
  return field;
}

// Whether `field` may follow `previous` (null for the first): in order,
// apart, with a suffix and its terminator that fit and no NUL in the suffix.
bool fieldIsSound(const Field& field, const Field* previous) {
  if (field.size > kMaxPathFieldSize || field.suffix_length >= field.size) return false;
  if (memchr(field.suffix, '\0', field.suffix_length) != nullptr) return false;
  if (previous == nullptr || field.entry > previous->entry) return true;
  return field.entry == previous->entry && field.offset >= previous->offset + previous->size;
}

// Whether the `count` fields fill the `size` bytes at `at` exactly, soundly.
bool tableIsSound(const unsigned char* at, size_t size, uint32_t count) {
  Field previous;
  for (uint32_t i = 0; i < count; ++i) {
    if (size < kPathFieldHeaderSize) return false;
    Field field = decodeField(at);
    if (size - kPathFieldHeaderSize < field.suffix_length) return false;
    if (!fieldIsSound(field, i == 0 ? nullptr : &previous)) return false;
    previous = field;
    at += kPathFieldHeaderSize + field.suffix_length;
    size -= kPathFieldHeaderSize + field.suffix_length;
  }
  return size == 0;
}

void advanceField() {
  next_field += kPathFieldHeaderSize + decodeField(next_field).suffix_length;
  --fields_left;
}

// The byte at `index` of what a field holds: the directory, the suffix, NULs.
char fieldByte(const Field& field, uint64_t index) {
  if (index < directory_length) return directory[index];
  index -= directory_length;
  return index < field.suffix_length ? field.suffix[index] : '\0';
}

// Writes the parts of path fields that lie among the next `size` bytes of
// the file's contents, at `bytes`.
void fillPathFields(unsigned char* bytes, size_t size) {
  const uint64_t end = contents_offset + size;
  while (fields_left != 0) {
    Field field = decodeField(next_field);
    if (field.entry != contents_entry || field.offset >= end) break;
    uint64_t from = field.offset > contents_offset ? field.offset : contents_offset;
    uint64_t to = field.offset + field.size < end ? field.offset + field.size : end;
    for (uint64_t at = from; at < to; ++at) {
      bytes[at - contents_offset] = static_cast<unsigned char>(fieldByte(field, at - field.offset));
    }
    if (field.offset + field.size > end) break;
    advanceField();
  }
  contents_offset = end;
}

}  // namespace

size_t readPathFields(const unsigned char* stream, size_t size) {
  first_field = next_field = nullptr;
  field_count = fields_left = 0;
  const size_t length = taggedFrameLength(stream, size, kPathFieldsTag);
  if (length == 0) return 0;
  const unsigned char* content = stream + kSettingsHeaderSize;
  if (length < kPathFieldsCountOffset + 4 || content[sizeof kPathFieldsTag] != kPathFieldsVersion) {
    errors::fatalErrorDecode();
  }
  const uint32_t count = decodeLittleEndian32(content + kPathFieldsCountOffset);
  const unsigned char* table = content + kPathFieldsCountOffset + 4;
  if (!tableIsSound(table, length - kPathFieldsCountOffset - 4, count)) errors::fatalErrorDecode();
  first_field = next_field = table;
  field_count = fields_left = count;
  return kSettingsHeaderSize + length;
}

bool hasPathFields() { return field_count != 0; }

// A ':' would split the library search path that a field may hold, and
// make a part of the directory's path a directory relative to wherever the
// program runs.
void setPathFieldsDirectory(const char* unpack_dir) {
  directory = unpack_dir;
  directory_length = strlen(unpack_dir);
  if (field_count != 0 && strchr(unpack_dir, ':') != nullptr) {
    errors::fatalErrorPathField(unpack_dir);
  }
  const unsigned char* at = first_field;
  for (uint32_t i = 0; i < field_count; ++i) {
    Field field = decodeField(at);
    if (directory_length + field.suffix_length >= field.size)
      errors::fatalErrorPathField(unpack_dir);
    at += kPathFieldHeaderSize + field.suffix_length;
  }
}

// A field of an entry that is no file, or that lies past a file's end, is
// damage: the archive is refused before its file could run half-written.
void beginEntryContents(uint32_t entry, uint64_t size) {
  contents_entry = entry;
  contents_offset = 0;
  const unsigned char* at = next_field;
  for (uint32_t i = 0; i < fields_left; ++i) {
    Field field = decodeField(at);
    if (field.entry > entry) break;
    if (field.entry < entry || field.offset > size || field.size > size - field.offset) {
      errors::fatalErrorDecode();
    }
    at += kPathFieldHeaderSize + field.suffix_length;
  }
}

void readEntryContents(void* buffer, size_t size) {
  readPayloadChunk(buffer, size);
  fillPathFields(static_cast<unsigned char*>(buffer), size);
}

unsigned char* borrowEntryContents(size_t size) {
  unsigned char* bytes = borrowPayloadChunk(size);
  if (bytes != nullptr) fillPathFields(bytes, size);
  return bytes;
}

void finishPathFields() {
  if (fields_left != 0) errors::fatalErrorDecode();
}

}  // namespace payload
