/*
 * Writes a launch's extra arguments and variables as a skippable frame and reads them back from a
 * packed file. The content is a tag, a version byte, two count bytes and then the texts, each
 * ended by a NUL, arguments before variables. Encoding checks the whole set first and throws on a
 * bad one; reading returns an empty result when the frame is absent and throws Fault when it is
 * there but damaged. Both directions share the same limits on counts and text lengths.
 */
#include "launch_settings_frame.h"

#include <set>
#include <stdexcept>

#include "archive_reader.h"
#include "fault.h"
#include "frame_bytes.h"
#include "path_fields_frame.h"
#include "payload_format/payload_format.h"
#include "settings_frame.h"
#include "unpack_template.h"

namespace archive {
namespace {

using payload_format::kLaunchCountsOffset;
using payload_format::kLaunchTextCapacity;
using payload_format::kLaunchTextsOffset;
using payload_format::kMaxLaunchArguments;
using payload_format::kMaxLaunchVariables;
using payload_format::kSettingsHeaderSize;

constexpr std::string_view kTag(payload_format::kLaunchSettingsTag,
                                sizeof payload_format::kLaunchSettingsTag);
// One byte of each text's capacity goes to the closing NUL.
constexpr size_t kMaxTextLength = kLaunchTextCapacity - 1;
constexpr size_t kMaxContentSize =
    kLaunchTextsOffset + (kMaxLaunchArguments + kMaxLaunchVariables) * kLaunchTextCapacity;

std::optional<std::string> lengthFault(std::string_view text) {
  if (text.size() <= kMaxTextLength) return std::nullopt;
  return "it is " + std::to_string(text.size()) + " bytes long, over the " +
         std::to_string(kMaxTextLength) + " the launcher reads";
}

// Without a '=' find gives npos, and substr then returns the whole text.
std::string_view nameOf(std::string_view variable) {
  return variable.substr(0, variable.find('='));
}

std::optional<std::string> countFault(size_t count, size_t most, const char* what) {
  if (count <= most) return std::nullopt;
  return std::to_string(count) + " " + what + ", over the " + std::to_string(most) +
         " the launcher takes";
}

// The set holds views into the strings of `variables`, so nothing is copied. Only names are
// compared: "A=1" and "A=2" clash, "A=1" and "a=1" do not.
std::optional<std::string> duplicateFault(const std::vector<std::string>& variables) {
  std::set<std::string_view> names;
  for (const std::string& variable : variables) {
    if (!names.insert(nameOf(variable)).second) {
      return "variable '" + variable + "': " + std::string(nameOf(variable)) + " is set twice";
    }
  }
  return std::nullopt;
}

// The texts of the frame's content from `at` on, `count` of them; a variable must have a
// name and '='.
std::vector<std::string> parseTexts(std::string_view content, size_t& at, size_t count,
                                    bool variables) {
  std::vector<std::string> texts;
  for (size_t i = 0; i < count; ++i) {
    const std::string label =
        std::string(variables ? "variable " : "argument ") + std::to_string(i + 1);
    // A count higher than the texts present ends here too: with `at` at the content's end, find
    // gives npos.
    const size_t nul = content.find('\0', at);
    if (nul == content.npos) throw Fault("launch settings frame: " + label + " has no NUL");
    if (nul - at > kMaxTextLength) {
      throw Fault("launch settings frame: " + label + " is over " + std::to_string(kMaxTextLength) +
                  " bytes");
    }
    std::string text(content.substr(at, nul - at));
    // An empty text has no '=', so the first test settles it and front() is not reached on an
    // empty string.
    if (variables && (text.find('=') == text.npos || text.front() == '=')) {
      throw Fault("launch settings frame: " + label + " is no NAME=VALUE");
    }
    texts.push_back(std::move(text));
    // `at` is left just past the NUL, where the next call, for the variables, goes on.
    at = nul + 1;
  }
  return texts;
}

// Needs at least kLaunchTextsOffset bytes that begin with the tag; readLaunchSettingsFrame checks
// both before the call.
LaunchSettings parseContent(std::string_view content) {
  const auto version = static_cast<uint8_t>(content[kTag.size()]);
  if (version != payload_format::kLaunchSettingsVersion) {
    throw Fault("launch settings frame: unknown version " + std::to_string(version));
  }
  // Where char is signed, a count byte over 127 would turn into a huge size_t without the cast to
  // uint8_t.
  const size_t arguments = static_cast<uint8_t>(content[kLaunchCountsOffset]);
  const size_t variables = static_cast<uint8_t>(content[kLaunchCountsOffset + 1]);
  if (const auto fault = countFault(arguments, kMaxLaunchArguments, "arguments")) {
    throw Fault("launch settings frame: " + *fault);
  }
  if (const auto fault = countFault(variables, kMaxLaunchVariables, "variables")) {
    throw Fault("launch settings frame: " + *fault);
  }
  size_t at = kLaunchTextsOffset;
  LaunchSettings settings;
  settings.arguments = parseTexts(content, at, arguments, false);
  settings.variables = parseTexts(content, at, variables, true);
  // The counts and the frame's size must agree exactly, so a count that is too low shows up as
  // bytes left over.
  if (at != content.size()) throw Fault("launch settings frame: bytes after its last text");
  return settings;
}

}  // namespace

std::optional<std::string> argumentFault(std::string_view text) {
  if (auto fault = lengthFault(text)) return fault;
  return settingTemplateFault(text);
}

// The length limit covers the whole NAME=VALUE text, while only the part after the first '=' is
// checked as a template. So "A=b=c" has the value "b=c", and "{A}=b" is refused for its name.
std::optional<std::string> variableFault(std::string_view text) {
  const size_t equals = text.find('=');
  if (equals == text.npos) return "it has no '=': a variable is NAME=VALUE";
  if (equals == 0) return "its name is empty";
  if (text.substr(0, equals).find_first_of("{}") != text.npos) {
    return "its name holds a brace: only the value is a template";
  }
  if (auto fault = lengthFault(text)) return fault;
  return settingTemplateFault(text.substr(equals + 1));
}

std::optional<std::string> launchSettingsFault(const LaunchSettings& settings) {
  if (auto fault = countFault(settings.arguments.size(), kMaxLaunchArguments, "arguments")) {
    return fault;
  }
  if (auto fault = countFault(settings.variables.size(), kMaxLaunchVariables, "variables")) {
    return fault;
  }
  for (const std::string& argument : settings.arguments) {
    if (const auto fault = argumentFault(argument)) return "argument '" + argument + "': " + *fault;
  }
  for (const std::string& variable : settings.variables) {
    if (const auto fault = variableFault(variable)) return "variable '" + variable + "': " + *fault;
  }
  // Runs last, when each variable is known to have a name and a '='.
  return duplicateFault(settings.variables);
}

std::string encodeLaunchSettingsFrame(const LaunchSettings& settings) {
  // No settings give no frame at all, which reads back as an empty LaunchSettingsFrame.
  if (settings.empty()) return "";
  if (const auto fault = launchSettingsFault(settings)) throw std::runtime_error(*fault);
  std::string content(kTag);
  content.push_back(static_cast<char>(payload_format::kLaunchSettingsVersion));
  content.push_back(static_cast<char>(settings.arguments.size()));
  content.push_back(static_cast<char>(settings.variables.size()));
  // The argument "-v" and the variable "A=1" take 3 and 4 bytes with their NULs, so with the
  // version and the two counts the content is 10 bytes longer than the tag.
  for (const std::string& argument : settings.arguments) content += argument + '\0';
  for (const std::string& variable : settings.variables) content += variable + '\0';
  return skippableFrameHeader(content.size()) + content;
}

LaunchSettingsFrame readLaunchSettingsFrame(const PackedFile& file, uint64_t offset) {
  // The min keeps an offset past the end of the stream from wrapping the subtraction; `left` is
  // then 0 and no frame is found.
  const uint64_t left = file.streamSize() - std::min(offset, file.streamSize());
  char header[kSettingsHeaderSize + kTag.size()];
  if (left < sizeof header) return {};
  file.readAt(file.streamOffset() + offset, header, sizeof header);
  const std::string_view bytes(header, sizeof header);
  // The magic number alone does not settle it, since the packer's other skippable frames may carry
  // the same one; the tag tells them apart.
  if (readLittleEndian(bytes, 0, 4) != payload_format::kSettingsMagic ||
      bytes.substr(kSettingsHeaderSize) != kTag) {
    return {};
  }
  const uint64_t size = readLittleEndian(bytes, 4, 4);
  // Checked before the content is allocated, so a damaged size cannot ask for more than
  // kMaxContentSize bytes. The subtraction cannot wrap, as `left` covers at least the header and
  // the tag.
  if (size > left - kSettingsHeaderSize || size < kLaunchTextsOffset || size > kMaxContentSize) {
    throw Fault("launch settings frame: content of " + std::to_string(size) +
                " bytes is cut short, runs past the end of the stream or is over the " +
                std::to_string(kMaxContentSize) + " bytes the launcher reads");
  }
  std::string content(size, '\0');
  file.readAt(file.streamOffset() + offset + kSettingsHeaderSize, content.data(), content.size());
  LaunchSettingsFrame frame;
  // Counts the header as well, so offset plus size is where the next frame would begin.
  frame.size = kSettingsHeaderSize + size;
  frame.settings = parseContent(content);
  return frame;
}

LaunchSettingsFrame readLaunchSettings(const PackedFile& file) {
  const auto unpack = readUnpackSettings(file);
  // The launch settings come after the unpack settings and the path fields, so their offset is the
  // sum of those two sizes; absent unpack settings add 0.
  const uint64_t fields = unpack ? settingsFrameSize(unpack->unpack_template.size()) : 0;
  return readLaunchSettingsFrame(file, fields + readPathFieldsFrame(file, fields).size);
}

}  // namespace archive
