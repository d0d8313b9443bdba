// Number and name formatting shared by the commands' output.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace format {

/// Returns bytes in binary units with one decimal ("512 B", "1.5 KiB", "128.0 MiB").
std::string humanBytes(uint64_t bytes);

/// Returns whole / part with two decimals, or "-" when part is 0.
std::string ratio(uint64_t whole, uint64_t part);

/// Returns a name fit for a terminal line: control bytes and backslashes escaped
/// ("\n", "\x7f", "\\"), all other bytes as they are.
std::string printable(std::string_view name);

/// Returns text as a JSON string literal. Invalid UTF-8 bytes become U+FFFD, so callers add
/// the exact bytes elsewhere when isUtf8 says no.
std::string jsonString(std::string_view text);

/// Returns whether text is valid UTF-8.
bool isUtf8(std::string_view text);

/// Returns bytes as lower-case hexadecimal.
std::string hex(std::string_view bytes);

}  // namespace format
