#include "settings_frame.h"

#include <algorithm>
#include <string_view>

#include "archive_reader.h"
#include "fault.h"
#include "format.h"
#include "frame_bytes.h"
#include "payload_format/payload_format.h"

namespace archive {
namespace {

using payload_format::kKeySize;
using payload_format::kSettingsHeaderSize;
using payload_format::kSettingsKeyOffset;
using payload_format::kSettingsTemplateOffset;
using payload_format::kUnpackTemplateCapacity;

// The encoder appends the whole digest and the parser copies kKeySize bytes into one, so the two
// lengths must agree or the template would be read from the wrong place.
static_assert(std::tuple_size_v<Sha256Digest> == kKeySize, "the key is a SHA-256 digest");

constexpr std::string_view kTag(payload_format::kSettingsTag, sizeof payload_format::kSettingsTag);
constexpr std::string_view kPathFieldsTag(payload_format::kPathFieldsTag,
                                          sizeof payload_format::kPathFieldsTag);
constexpr std::string_view kLaunchSettingsTag(payload_format::kLaunchSettingsTag,
                                              sizeof payload_format::kLaunchSettingsTag);
// Content sizes that hold the key and a template of 1 to 1023 bytes with its NUL.
constexpr size_t kMinContentSize = kSettingsTemplateOffset + 2;
constexpr size_t kMaxContentSize = kSettingsTemplateOffset + kUnpackTemplateCapacity;
constexpr size_t kDigestChunk = size_t{1} << 20;

std::string contentLabel(uint64_t size) {
  return "settings frame: content of " + std::to_string(size) + " bytes";
}

// A message cannot hold a NUL byte, so a tag that is not plain text shows as hexadecimal.
std::string shownTag(std::string_view tag) {
  const bool text =
      std::all_of(tag.begin(), tag.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
  return text ? "'" + std::string(tag) + "'" : "of bytes " + format::hex(tag);
}

// The tag and version come first: a frame of another kind or version may be of any size.
void checkTagAndVersion(std::string_view content, uint64_t size) {
  // This also guards the reads below: content holds at least the tag and version once the declared
  // size does, since its cap lies above them.
  if (size < kSettingsKeyOffset) {
    throw Fault(contentLabel(size) + " is too short for its tag and version");
  }
  if (content.substr(0, kTag.size()) != kTag) {
    throw Fault("settings frame: unknown tag " + shownTag(content.substr(0, kTag.size())) +
                " (expected '" + std::string(kTag) + "')");
  }
  const auto version = static_cast<uint8_t>(content[kTag.size()]);
  if (version != payload_format::kSettingsVersion) {
    throw Fault("settings frame: unknown version " + std::to_string(version) +
                " (this onefile reads version " + std::to_string(payload_format::kSettingsVersion) +
                ")");
  }
}

// Here size is what the header declares and content what was read of it. They differ only above
// kMaxContentSize, so after the range check they are equal and content.size() can stand for the
// frame's own size.
UnpackSettings parseContent(std::string_view content, uint64_t size) {
  checkTagAndVersion(content, size);
  if (size < kMinContentSize || size > kMaxContentSize) {
    throw Fault(contentLabel(size) + " cannot hold the key and a template of 1 to " +
                std::to_string(kUnpackTemplateCapacity - 1) + " bytes with its NUL");
  }
  // The launcher reads the template up to its first NUL, which must be the content's end.
  const size_t nul = content.find('\0', kSettingsTemplateOffset);
  // The search starts at the template, so zero bytes within the key don't count.
  if (nul == content.npos) throw Fault("settings frame: the template has no NUL at its end");
  // For the template "/tmp/a" the NUL is 6 bytes after the template's start and the content ends
  // at 7. An empty template fails as well: the smallest content has 2 bytes there, so a NUL in the
  // first is not at the end.
  if (nul + 1 != content.size()) {
    throw Fault("settings frame: the template holds a NUL byte at byte " +
                std::to_string(nul - kSettingsTemplateOffset) + ", before its end");
  }
  UnpackSettings settings;
  std::copy_n(content.begin() + kSettingsKeyOffset, kKeySize, settings.key.begin());
  settings.unpack_template =
      content.substr(kSettingsTemplateOffset, content.size() - kSettingsTemplateOffset - 1);
  return settings;
}

}  // namespace

// Must stay in step with encodeSettingsFrame. It depends on the template's length alone, so the
// frame's size is known before its key is.
uint64_t settingsFrameSize(size_t template_length) {
  return kSettingsHeaderSize + kSettingsTemplateOffset + template_length + 1;
}

std::string encodeSettingsFrame(const UnpackSettings& settings) {
  const std::string& text = settings.unpack_template;
  std::string frame = skippableFrameHeader(kSettingsTemplateOffset + text.size() + 1);
  frame += kTag;
  frame.push_back(static_cast<char>(payload_format::kSettingsVersion));
  frame.append(settings.key.begin(), settings.key.end());
  frame += text;
  frame.push_back('\0');
  return frame;
}

std::optional<UnpackSettings> readUnpackSettings(const PackedFile& file) {
  const uint64_t stream_size = file.streamSize();
  char header[kSettingsHeaderSize];
  if (stream_size < 4) return std::nullopt;
  file.readAt(file.streamOffset(), header, 4);
  if (readLittleEndian({header, 4}, 0, 4) != payload_format::kSettingsMagic) return std::nullopt;
  if (stream_size < kSettingsHeaderSize) {
    throw Fault("settings frame: the stream ends inside its header");
  }
  file.readAt(file.streamOffset(), header, sizeof header);
  const auto size = static_cast<uint32_t>(readLittleEndian({header, sizeof header}, 4, 4));
  if (kSettingsHeaderSize + size > stream_size) {
    throw Fault(contentLabel(size) + " runs past the end of the stream");
  }
  // More than a version 1 frame holds is never read: what was read is enough to refuse it.
  std::string content(std::min<size_t>(size, kMaxContentSize), '\0');
  file.readAt(file.streamOffset() + kSettingsHeaderSize, content.data(), content.size());
  // A stream without settings may open with the path fields frame, or the launch settings
  // frame, of the same magic.
  const std::string_view tag = std::string_view(content).substr(0, kTag.size());
  if (tag == kPathFieldsTag || tag == kLaunchSettingsTag) return std::nullopt;
  return parseContent(content, size);
}

// The offset counts from the stream's start, not the file's. The stream is read in chunks of 1
// MiB, so 2.5 MiB take three reads, the last of half a chunk; an offset at or past the end gives
// the digest of no bytes.
Sha256Digest streamDigest(const PackedFile& file, uint64_t offset) {
  Sha256 hash;
  std::string buffer(kDigestChunk, '\0');
  for (uint64_t at = offset; at < file.streamSize();) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(buffer.size(), file.streamSize() - at));
    file.readAt(file.streamOffset() + at, buffer.data(), n);
    hash.update(std::string_view(buffer).substr(0, n));
    at += n;
  }
  return hash.finish();
}

}  // namespace archive
