#include "settings_frame.h"

#include <string_view>

#include "payload_format/payload_format.h"

namespace archive {
namespace {

using payload_format::kSettingsHeaderSize;
using payload_format::kSettingsTemplateOffset;

constexpr std::string_view kTag(payload_format::kSettingsTag, sizeof payload_format::kSettingsTag);

void appendLe32(std::string& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

}  // namespace

uint64_t settingsFrameSize(size_t template_length) {
  return kSettingsHeaderSize + kSettingsTemplateOffset + template_length + 1;
}

std::string encodeSettingsFrame(const UnpackSettings& settings) {
  const std::string& text = settings.unpack_template;
  std::string frame;
  appendLe32(frame, payload_format::kSettingsMagic);
  appendLe32(frame, static_cast<uint32_t>(kSettingsTemplateOffset + text.size() + 1));
  frame += kTag;
  frame.push_back(static_cast<char>(payload_format::kSettingsVersion));
  frame.append(settings.key.begin(), settings.key.end());
  frame += text;
  frame.push_back('\0');
  return frame;
}

}  // namespace archive
