/*
 * Turns sizes, ratios and raw bytes into text for people or for JSON. The text functions share one
 * UTF-8 decoder: they look at the front of the remaining input, emit or judge one sequence, then
 * drop it and repeat until nothing is left. No state is kept between calls.
 */
#include "format.h"

#include <array>
#include <cstdio>

namespace format {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// The unsigned parameter keeps both table indexes within 0 to 15; 0x9b gives "9b".
std::string hexByte(unsigned char byte) {
  return std::string{kHexDigits[byte >> 4], kHexDigits[byte & 15]};
}

/// Lead bytes of multi-byte UTF-8 sequences, with the smallest code point each may encode.
struct Lead {
  unsigned char low;
  unsigned char high;
  size_t length;
  unsigned min;
};
constexpr std::array<Lead, 3> kLeads{
    {{0xc2, 0xdf, 2, 0x80}, {0xe0, 0xef, 3, 0x800}, {0xf0, 0xf4, 4, 0x10000}}};

// Returns the length of the valid UTF-8 sequence at the start of text, or 0.
size_t utf8Length(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) return 1;
  for (const Lead& kind : kLeads) {
    // The lead ranges don't overlap, so a sequence cut short by the end of the text matches no
    // other row and ends at the final return 0.
    if (lead < kind.low || lead > kind.high || text.size() < kind.length) continue;
    // The shift leaves the lead's payload bits: 0x1f, 0x0f or 0x07 for lengths 2, 3 and 4. For e2
    // 82 ac the code grows from 0x2 to 0x82 to 0x20ac.
    unsigned code = lead & (0x7fu >> kind.length);
    for (size_t i = 1; i < kind.length; ++i) {
      const auto next = static_cast<unsigned char>(text[i]);
      if ((next & 0xc0) != 0x80) return 0;
      code = code << 6 | (next & 0x3f);
    }
    const bool surrogate = code >= 0xd800 && code <= 0xdfff;
    // The minimum rejects overlong forms: e0 80 af decodes to 0x2f, below 0x800.
    return code < kind.min || code > 0x10ffff || surrogate ? 0 : kind.length;
  }
  return 0;
}

// C1 control characters (U+0080..U+009F) act on terminals as ESC sequences do.
bool isC1(std::string_view text) {
  return text.size() >= 2 && static_cast<unsigned char>(text[0]) == 0xc2 &&
         static_cast<unsigned char>(text[1]) < 0xa0;
}

}  // namespace

// Divides by 1024 until the value fits its unit, so 1536 gives "1.5 KiB"; PiB is the last unit,
// whatever the size.
std::string humanBytes(uint64_t bytes) {
  static constexpr std::array<const char*, 5> kUnits{"KiB", "MiB", "GiB", "TiB", "PiB"};
  if (bytes < 1024) return std::to_string(bytes) + " B";
  double value = static_cast<double>(bytes) / 1024;
  size_t unit = 0;
  while (value >= 1024 && unit + 1 < kUnits.size()) value /= 1024, ++unit;
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
}

std::string ratio(uint64_t whole, uint64_t part) {
  if (part == 0) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", static_cast<double>(whole) / static_cast<double>(part));
  return text;
}

std::string printable(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    const auto byte = static_cast<unsigned char>(text[0]);
    const size_t length = utf8Length(text);
    // Doubling the backslash keeps a literal \n in the input distinct from an escaped newline.
    if (byte == '\\') {
      out += "\\\\";
    } else if (byte == '\n') {
      out += "\\n";
    } else if (byte == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7f || length == 0) {
      out += "\\x" + hexByte(byte);
    } else if (isC1(text)) {
      out += "\\x" + hexByte(byte) + "\\x" + hexByte(static_cast<unsigned char>(text[1]));
    } else {
      out += text.substr(0, length);
    }
    // After an invalid byte only that byte is dropped, so valid text right behind it still shows.
    text.remove_prefix(length == 0 ? 1 : length);
  }
  return out;
}

std::string jsonString(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    const auto byte = static_cast<unsigned char>(text[0]);
    const size_t length = utf8Length(text);
    if (byte == '"' || byte == '\\') {
      out += '\\';
      out += static_cast<char>(byte);
    } else if (byte < 0x20 || byte == 0x7f) {
      out += "\\u00" + hexByte(byte);
    } else if (isC1(text)) {
      out += "\\u00" + hexByte(static_cast<unsigned char>(text[1]));
    } else if (length == 0) {
      out += "\xef\xbf\xbd";  // U+FFFD
    } else {
      out += text.substr(0, length);
    }
    text.remove_prefix(length == 0 ? 1 : length);
  }
  return out + "\"";
}

// Empty text counts as valid, and so do NUL bytes.
bool isUtf8(std::string_view text) {
  while (!text.empty()) {
    const size_t length = utf8Length(text);
    if (length == 0) return false;
    text.remove_prefix(length);
  }
  return true;
}

std::string hex(std::string_view bytes) {
  std::string out;
  for (const char c : bytes) out += hexByte(static_cast<unsigned char>(c));
  return out;
}

}  // namespace format
