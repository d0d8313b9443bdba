#include <string.h>

#include "errors/errors.h"
#include "payload/payload.h"

// The packager's launch settings ride in a skippable frame before the
// archive. Their bytes come from the file as they are: every count, length
// and terminator is checked before a text is handed out, and the texts stay
// where they lie in the mapping until they are expanded.
namespace payload {
namespace {

using payload_format::kLaunchCountsOffset;
using payload_format::kLaunchSettingsTag;
using payload_format::kLaunchSettingsVersion;
using payload_format::kLaunchTextCapacity;
using payload_format::kLaunchTextsOffset;
using payload_format::kMaxLaunchArguments;
using payload_format::kMaxLaunchVariables;
using payload_format::kSettingsHeaderSize;

// The text that starts at `at`, with its NUL within the frame's `left`
// bytes and the text's capacity; null when there is none.
const char* nextText(const unsigned char* at, size_t left) {
  const size_t room = left < kLaunchTextCapacity ? left : kLaunchTextCapacity;
  if (memchr(at, '\0', room) == nullptr) return nullptr;
  return reinterpret_cast<const char*>(at);
}

// Reads `count` texts from `*at` into `texts`, advancing `*at` and `*left`;
// false when one is cut short or too long, or a variable has no "NAME=".
bool readTexts(const unsigned char** at, size_t* left, size_t count, const char** texts,
               bool variables) {
  for (size_t i = 0; i < count; ++i) {
    const char* text = nextText(*at, *left);
    if (text == nullptr) return false;
    if (variables && (text[0] == '=' || strchr(text, '=') == nullptr)) return false;
    texts[i] = text;
    const size_t taken = strlen(text) + 1;
    *at += taken;
    *left -= taken;
  }
  return true;
}

}  // namespace

size_t readLaunchSettings(const unsigned char* stream, size_t size, LaunchSettings* settings) {
  settings->argument_count = settings->variable_count = 0;
  const size_t length = taggedFrameLength(stream, size, kLaunchSettingsTag);
  if (length == 0) return 0;
  const unsigned char* content = stream + kSettingsHeaderSize;
  if (length < kLaunchTextsOffset || content[sizeof kLaunchSettingsTag] != kLaunchSettingsVersion ||
      content[kLaunchCountsOffset] > kMaxLaunchArguments ||
      content[kLaunchCountsOffset + 1] > kMaxLaunchVariables) {
    errors::fatalErrorDecode();
  }
  const size_t arguments = content[kLaunchCountsOffset];
  const size_t variables = content[kLaunchCountsOffset + 1];
  const unsigned char* at = content + kLaunchTextsOffset;
  size_t left = length - kLaunchTextsOffset;
  if (!readTexts(&at, &left, arguments, settings->arguments, false) ||
      !readTexts(&at, &left, variables, settings->variables, true) || left != 0) {
    errors::fatalErrorDecode();
  }
  settings->argument_count = arguments;
  settings->variable_count = variables;
  return kSettingsHeaderSize + length;
}

}  // namespace payload
