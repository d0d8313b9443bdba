/*
 * Sorts argument strings into a ParsedArgs in one pass from left to right. parseArgs owns the
 * Cursor and lends it to parseLong and parseShort, which may take the following argument from it
 * as an option's value, so the loop does not see that argument again. Both look the option up in
 * the caller's spec and append to out.options in the order given, repeats included. The stored
 * names are views of the spec's long names, so that text must outlive the result.
 */
#include "command_line.h"

#include <charconv>

namespace cli {
namespace {

/// Walks the arguments, handing out option values.
class Cursor {
 public:
  explicit Cursor(const std::vector<std::string>& args) : args_(args) {}
  bool done() const { return index_ >= args_.size(); }
  // The index is not checked here, so done() must be false before the call.
  const std::string& next() { return args_[index_++]; }
  std::string valueFor(std::string_view option) {
    if (done()) throw UsageError("option " + std::string(option) + " needs a value");
    return next();
  }

 private:
  const std::vector<std::string>& args_;
  size_t index_ = 0;
};

const OptionSpec& findLong(std::string_view name, std::span<const OptionSpec> spec) {
  for (const OptionSpec& option : spec) {
    if (option.long_name == name) return option;
  }
  throw UsageError("unknown option --" + std::string(name));
}

const OptionSpec& findShort(char name, std::span<const OptionSpec> spec) {
  for (const OptionSpec& option : spec) {
    // Options without a short form hold '\0', so a NUL character in an argument must not match
    // them.
    if (option.short_name == name && name != '\0') return option;
  }
  throw UsageError("unknown option -" + std::string(1, name));
}

void parseLong(const std::string& arg, Cursor& cursor, std::span<const OptionSpec> spec,
               ParsedArgs& out) {
  const size_t equals = arg.find('=');
  // In "--level=5" the '=' is at 7, so 5 characters, "level", are taken. Without '=', npos - 2
  // still exceeds the length and substr stops at the end.
  const std::string_view name = std::string_view(arg).substr(2, equals - 2);
  const OptionSpec& option = findLong(name, spec);
  if (!option.takes_value && equals != arg.npos) {
    throw UsageError("option --" + std::string(name) + " takes no value");
  }
  std::string value;
  if (option.takes_value) {
    // "--name=" gives an empty value and leaves the next argument alone.
    value = equals != arg.npos ? arg.substr(equals + 1) : cursor.valueFor(arg);
  }
  out.options.emplace_back(option.long_name, std::move(value));
}

// "-abc" is three flags, unless one of them takes a value: then the rest of the argument,
// or else the next argument, is that value.
void parseShort(const std::string& arg, Cursor& cursor, std::span<const OptionSpec> spec,
                ParsedArgs& out) {
  for (size_t i = 1; i < arg.size(); ++i) {
    const OptionSpec& option = findShort(arg[i], spec);
    if (!option.takes_value) {
      out.options.emplace_back(option.long_name, "");
      continue;
    }
    const std::string dashed = "-" + std::string(1, arg[i]);
    // "-T4" gives "4"; in "-qT" nothing follows T, so the next argument is taken.
    std::string value = i + 1 < arg.size() ? arg.substr(i + 1) : cursor.valueFor(dashed);
    out.options.emplace_back(option.long_name, std::move(value));
    return;
  }
}

bool isDigits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == text.npos;
}

}  // namespace

bool ParsedArgs::has(std::string_view long_name) const {
  for (const auto& [name, value] : options) {
    if (name == long_name) return true;
  }
  return false;
}

ParsedArgs parseArgs(const std::vector<std::string>& args, std::span<const OptionSpec> spec,
                     bool level_flags) {
  ParsedArgs out;
  Cursor cursor(args);
  bool options_done = false;
  while (!cursor.done()) {
    const std::string& arg = cursor.next();
    // A lone "-" and an empty argument are positional.
    if (options_done || arg.size() < 2 || arg[0] != '-') {
      out.positional.push_back(arg);
    } else if (arg == "--") {
      options_done = true;
    } else if (arg[1] == '-') {
      parseLong(arg, cursor, spec, out);
    } else if (level_flags && isDigits(std::string_view(arg).substr(1))) {
      out.options.emplace_back(kLevelOption, arg.substr(1));
    } else {
      parseShort(arg, cursor, spec, out);
    }
  }
  return out;
}

int parseInt(const std::string& text, int low, int high, std::string_view option) {
  int value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  // Comparing stop with end refuses trailing text such as "12k"; a number too large for int
  // arrives as an error.
  if (text.empty() || error != std::errc() || stop != end || value < low || value > high) {
    throw UsageError("invalid value for " + std::string(option) + ": '" + text + "' (expected " +
                     std::to_string(low) + ".." + std::to_string(high) + ")");
  }
  return value;
}

}  // namespace cli
