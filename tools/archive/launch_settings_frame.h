// The launch settings frame: the zstd skippable frame, after the path fields frame, that holds
// the arguments and environment variables the launcher starts the program with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace archive {

class PackedFile;

/// What a launch settings frame holds: texts in the launcher's template syntax, with
/// {UNPACK_DIR} for the directory the program runs from.
struct LaunchSettings {
  std::vector<std::string> arguments;  ///< given before the caller's own, in order
  std::vector<std::string> variables;  ///< "NAME=VALUE", NAME plain, VALUE a template

  bool empty() const { return arguments.empty() && variables.empty(); }
};

/// Returns why the launcher could never expand the argument `text` (over 1023 bytes, or a
/// template fault), or nothing.
std::optional<std::string> argumentFault(std::string_view text);

/// Returns why the launcher could never set the variable `text`: no '=', an empty name, a
/// name that holds a brace, over 1023 bytes, or a template fault in its value; or nothing.
std::optional<std::string> variableFault(std::string_view text);

/// Returns why the launcher could never use `settings`: more arguments or variables than it
/// takes, a text that argumentFault or variableFault refuses, or a name set twice; nothing
/// for good settings. The fault names the text it is about.
std::optional<std::string> launchSettingsFault(const LaunchSettings& settings);

/// Returns the bytes of the frame that holds `settings`; empty when they are empty. Throws
/// std::runtime_error for settings that launchSettingsFault refuses.
std::string encodeLaunchSettingsFrame(const LaunchSettings& settings);

/// The launch settings frame at an offset of the file's compressed stream.
struct LaunchSettingsFrame {
  uint64_t size = 0;  ///< the frame's bytes; 0 when there is none
  LaunchSettings settings;
};

/// Returns the launch settings frame at `offset` of the stream, an empty one when the stream
/// holds another frame there. Throws a Fault when it is cut short, of another version, counts
/// more texts than the launcher takes, or its texts are not what the launcher reads: each
/// ended by a NUL within 1024 bytes, a variable with a name and '=', nothing after the last.
/// The templates themselves are not checked (see launchSettingsFault).
LaunchSettingsFrame readLaunchSettingsFrame(const PackedFile& file, uint64_t offset);

/// Returns the launch settings frame of the file, where it follows the settings and path
/// fields frames; throws a Fault as readLaunchSettingsFrame does, or for damage in those.
LaunchSettingsFrame readLaunchSettings(const PackedFile& file);

}  // namespace archive
