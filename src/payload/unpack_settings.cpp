#include <string.h>

#include "errors/errors.h"
#include "payload/payload.h"

// The packager's choice of the unpack directory rides in a skippable frame
// at the start of the compressed stream, where a decoder that knows nothing
// of it passes over it. A frame with the magic number and another tag is
// someone else's and is left to the decoder; one with the tag that is
// damaged, or of a version this launcher does not know, is refused rather
// than guessed at.
namespace payload {
namespace {

using payload_format::kKeySize;
using payload_format::kSettingsHeaderSize;
using payload_format::kSettingsKeyOffset;
using payload_format::kSettingsMagic;
using payload_format::kSettingsTag;
using payload_format::kSettingsTemplateOffset;
using payload_format::kSettingsVersion;
using payload_format::kUnpackTemplateCapacity;

}  // namespace

size_t taggedFrameLength(const unsigned char* stream, size_t size, const char* tag) {
  if (size < kSettingsHeaderSize || decodeLittleEndian32(stream) != kSettingsMagic) return 0;
  const size_t length = decodeLittleEndian32(stream + 4);
  if (length < sizeof kSettingsTag || length > size - kSettingsHeaderSize ||
      memcmp(stream + kSettingsHeaderSize, tag, sizeof kSettingsTag) != 0) {
    return 0;
  }
  return length;
}

size_t readUnpackSettings(const unsigned char* stream, size_t size, UnpackSettings* settings) {
  settings->present = false;
  const size_t length = taggedFrameLength(stream, size, kSettingsTag);
  if (length == 0) return 0;
  const unsigned char* content = stream + kSettingsHeaderSize;
  // The template: 1 to 1023 bytes, then its terminator, and no other NUL.
  const char* text = reinterpret_cast<const char*>(content + kSettingsTemplateOffset);
  const size_t text_size = length - kSettingsTemplateOffset;
  if (length < kSettingsTemplateOffset + 2 || content[sizeof kSettingsTag] != kSettingsVersion ||
      text_size > kUnpackTemplateCapacity || text[text_size - 1] != '\0' ||
      strlen(text) != text_size - 1) {
    errors::fatalErrorDecode();
  }
  memcpy(settings->key, content + kSettingsKeyOffset, kKeySize);
  memcpy(settings->unpack_template, text, text_size);
  settings->present = true;
  return kSettingsHeaderSize + length;
}

}  // namespace payload
