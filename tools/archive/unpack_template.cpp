#include "unpack_template.h"

#include <algorithm>
#include <array>
#include <vector>

namespace archive {
namespace {

constexpr std::array<std::string_view, 8> kVariables{
    "TEMP", "PROGRAM", "PROGRAM_BASE", "PROGRAM_DIR", "PID", "HOME", "CACHE_DIR", "TIME"};
// The variable that launch settings may name besides, the directory the program runs from.
constexpr std::string_view kUnpackDirVariable = "UNPACK_DIR";
// Variables whose value is an absolute directory, so a template may start with them.
constexpr std::array<std::string_view, 4> kAbsoluteVariables{"TEMP", "HOME", "CACHE_DIR",
                                                             "PROGRAM_DIR"};
// Variables that differ on every run: a directory named with them is never found again.
constexpr std::array<std::string_view, 2> kFreshVariables{"PID", "TIME"};

/// The variable names a template refers to, in order, or why its braces do not pair up.
struct References {
  // Views into the scanned text, so a References must not outlive that text.
  std::vector<std::string_view> names;
  std::optional<std::string> fault;
};

std::string at(size_t offset) { return " at byte " + std::to_string(offset); }

References findReferences(std::string_view text) {
  References found;
  std::optional<size_t> open;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '{' && open) {
      found.fault = "'{'" + at(i) + " is inside the reference opened" + at(*open);
      return found;
    }
    if (text[i] == '{') {
      open = i;
    } else if (text[i] == '}' && !open) {
      found.fault = "'}'" + at(i) + " closes no '{'";
      return found;
    } else if (text[i] == '}') {
      // For "{TEMP}/x", open is 0 and i is 5, so this takes 4 bytes from offset 1: "TEMP". An
      // empty "{}" yields an empty name, which the fault check then refuses as unknown.
      found.names.push_back(text.substr(*open + 1, i - *open - 1));
      open.reset();
    }
  }
  if (open) found.fault = "'{'" + at(*open) + " has no closing '}'";
  return found;
}

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  // The four-iterator form also compares lengths, so "TEMP" does not match "TEMPO" and neither
  // range is read past its end.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return lowerAscii(x) == lowerAscii(y); });
}

template <size_t N>
bool isOneOf(std::string_view name, const std::array<std::string_view, N>& names) {
  return std::any_of(names.begin(), names.end(),
                     [&](std::string_view known) { return equalsIgnoringCase(name, known); });
}

std::string knownVariables(bool with_unpack_dir) {
  std::vector<std::string_view> names(kVariables.begin(), kVariables.end());
  if (with_unpack_dir) names.push_back(kUnpackDirVariable);
  std::string list;
  for (size_t i = 0; i < names.size(); ++i) {
    list += i == 0 ? "" : i + 1 == names.size() ? " and " : ", ";
    list += names[i];
  }
  return list;
}

// Why the text's braces or variables could never be expanded, or nothing.
std::optional<std::string> referencesFault(std::string_view text, bool with_unpack_dir) {
  if (const size_t nul = text.find('\0'); nul != text.npos) return "it holds a NUL byte" + at(nul);
  const References references = findReferences(text);
  if (references.fault) return references.fault;
  for (const std::string_view name : references.names) {
    if (isOneOf(name, kVariables)) continue;
    if (with_unpack_dir && equalsIgnoringCase(name, kUnpackDirVariable)) continue;
    return "unknown variable {" + std::string(name) + "}; the variables are " +
           knownVariables(with_unpack_dir);
  }
  return std::nullopt;
}

// A template that starts with a relative part would unpack below whatever directory the
// program was started from.
bool isAbsolute(std::string_view text, const References& references) {
  if (text.front() == '/') return true;
  // A leading '{' in text whose braces pair up means at least one name was found, and the first
  // one belongs to that brace.
  return text.front() == '{' && isOneOf(references.names.front(), kAbsoluteVariables);
}

}  // namespace

std::optional<std::string> unpackTemplateFault(std::string_view unpack_template) {
  if (unpack_template.empty()) return "it is empty";
  if (unpack_template.size() > kMaxTemplateLength) {
    return "it is " + std::to_string(unpack_template.size()) + " bytes long, over the " +
           std::to_string(kMaxTemplateLength) + " the launcher reads";
  }
  if (const auto fault = referencesFault(unpack_template, false)) return fault;
  if (!isAbsolute(unpack_template, findReferences(unpack_template))) {
    return "it is not absolute: it must start with '/', {TEMP}, {HOME}, {CACHE_DIR} or "
           "{PROGRAM_DIR}";
  }
  return std::nullopt;
}

std::optional<std::string> settingTemplateFault(std::string_view text) {
  return referencesFault(text, true);
}

bool isCacheTemplate(std::string_view unpack_template) {
  const References references = findReferences(unpack_template);
  return std::none_of(references.names.begin(), references.names.end(),
                      [](std::string_view name) { return isOneOf(name, kFreshVariables); });
}

}  // namespace archive
