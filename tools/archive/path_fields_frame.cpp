#include "path_fields_frame.h"

#include <stdexcept>
#include <string_view>

#include "archive_reader.h"
#include "fault.h"
#include "frame_bytes.h"
#include "payload_format/payload_format.h"

namespace archive {
namespace {

using payload_format::kMaxPathFieldSize;
using payload_format::kPathFieldHeaderSize;
using payload_format::kPathFieldsCountOffset;
using payload_format::kSettingsHeaderSize;

constexpr std::string_view kTag(payload_format::kPathFieldsTag,
                                sizeof payload_format::kPathFieldsTag);

std::string fieldLabel(size_t index) {
  return "path fields frame: field " + std::to_string(index + 1);
}

// The launcher's rules: a suffix without NUL that leaves room for a path and a terminator,
// fields in order of entry and offset, none overlapping another.
void checkField(const EntryPathField& field, const EntryPathField* previous, size_t index) {
  // A size of 0 fails here too, since even an empty suffix is not shorter than that.
  if (field.size > kMaxPathFieldSize || field.suffix.size() >= field.size) {
    throw Fault(fieldLabel(index) + " of " + std::to_string(field.size) +
                " bytes can't hold its suffix and a path");
  }
  if (field.suffix.find('\0') != std::string::npos) {
    throw Fault(fieldLabel(index) + ": its suffix holds a NUL byte");
  }
  // With the previous field at offset 100 and 50 bytes long, the next one in the same entry may
  // start at 150 but not at 149. In a later entry its offset is free.
  if (previous != nullptr &&
      (field.entry < previous->entry ||
       (field.entry == previous->entry && field.offset < previous->offset + previous->size))) {
    throw Fault(fieldLabel(index) + " is out of order or overlaps the one before it");
  }
}

std::vector<EntryPathField> parseFields(std::string_view table, uint32_t count) {
  std::vector<EntryPathField> fields;
  size_t at = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (table.size() - at < kPathFieldHeaderSize) throw Fault(fieldLabel(i) + " is cut short");
    EntryPathField field;
    field.entry = static_cast<uint32_t>(readLittleEndian(table, at, 4));
    field.offset = readLittleEndian(table, at + 4, 8);
    field.size = static_cast<uint32_t>(readLittleEndian(table, at + 12, 4));
    const size_t suffix_size = readLittleEndian(table, at + 16, 2);
    at += kPathFieldHeaderSize;
    if (table.size() - at < suffix_size) throw Fault(fieldLabel(i) + " is cut short");
    field.suffix = std::string(table.substr(at, suffix_size));
    at += suffix_size;
    checkField(field, fields.empty() ? nullptr : &fields.back(), i);
    fields.push_back(std::move(field));
  }
  if (at != table.size()) throw Fault("path fields frame: bytes after its last field");
  return fields;
}

}  // namespace

std::string encodePathFieldsFrame(const std::vector<EntryPathField>& fields) {
  if (fields.empty()) return "";
  std::string content(kTag);
  content.push_back(static_cast<char>(payload_format::kPathFieldsVersion));
  appendLittleEndian(content, fields.size(), 4);
  for (size_t i = 0; i < fields.size(); ++i) {
    const EntryPathField& field = fields[i];
    checkField(field, i == 0 ? nullptr : &fields[i - 1], i);
    appendLittleEndian(content, field.entry, 4);
    appendLittleEndian(content, field.offset, 8);
    appendLittleEndian(content, field.size, 4);
    appendLittleEndian(content, field.suffix.size(), 2);
    content += field.suffix;
  }
  if (content.size() > UINT32_MAX) throw std::runtime_error("too many path fields");
  return skippableFrameHeader(content.size()) + content;
}

PathFieldsFrame readPathFieldsFrame(const PackedFile& file, uint64_t offset) {
  const uint64_t left = file.streamSize() - std::min(offset, file.streamSize());
  char header[kSettingsHeaderSize + sizeof payload_format::kPathFieldsTag];
  if (left < sizeof header) return {};
  file.readAt(file.streamOffset() + offset, header, sizeof header);
  const std::string_view bytes(header, sizeof header);
  if (readLittleEndian(bytes, 0, 4) != payload_format::kSettingsMagic ||
      bytes.substr(kSettingsHeaderSize) != kTag) {
    return {};
  }
  const uint64_t size = readLittleEndian(bytes, 4, 4);
  if (size > left - kSettingsHeaderSize || size < kPathFieldsCountOffset + 4) {
    throw Fault("path fields frame: content of " + std::to_string(size) +
                " bytes is cut short or runs past the end of the stream");
  }
  std::string content(size, '\0');
  file.readAt(file.streamOffset() + offset + kSettingsHeaderSize, content.data(), content.size());
  const auto version = static_cast<uint8_t>(content[kTag.size()]);
  if (version != payload_format::kPathFieldsVersion) {
    throw Fault("path fields frame: unknown version " + std::to_string(version));
  }
  const auto count = static_cast<uint32_t>(readLittleEndian(content, kPathFieldsCountOffset, 4));
  PathFieldsFrame frame;
  frame.size = kSettingsHeaderSize + size;
  frame.fields = parseFields(std::string_view(content).substr(kPathFieldsCountOffset + 4), count);
  return frame;
}

}  // namespace archive
