// Reading a command's arguments: options in short, long and attached forms, then the
// positional arguments.
#pragma once

#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cli {

/// Wrong usage: reported with the command's synopsis and exit status 2.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

/// An option a command accepts; it is reported under its long name.
struct OptionSpec {
  char short_name;  ///< '\0' for none
  std::string_view long_name;
  bool takes_value;
};

/// The long name given to "-N" level options (digits after one dash).
inline constexpr std::string_view kLevelOption = "-N";

/// A command's arguments, sorted out.
struct ParsedArgs {
  std::vector<std::pair<std::string_view, std::string>> options;  ///< long name, value
  std::vector<std::string> positional;

  /// Returns whether the option was given.
  bool has(std::string_view long_name) const;
};

/// Sorts args into options and positional arguments. Accepts "-x VALUE", "-xVALUE",
/// "--name VALUE", "--name=VALUE", clustered flags ("-qv"), "-N" digits as the level option
/// when level_flags is set, and "--" before arguments that start with a dash. Throws
/// UsageError for an unknown option, a missing value or a value given to a flag.
ParsedArgs parseArgs(const std::vector<std::string>& args, std::span<const OptionSpec> spec,
                     bool level_flags = false);

/// Returns text as an integer within [low, high]; throws UsageError naming the option.
int parseInt(const std::string& text, int low, int high, std::string_view option);

}  // namespace cli
