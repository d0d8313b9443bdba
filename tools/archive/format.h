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

/// Returns text fit for a terminal: backslashes, C0 controls, DEL, C1 controls and bytes
/// that are not UTF-8 escaped ("\\", "\n", "\x1b", "\xc2\x9b", "\xff"), the rest as it is.
/// Everything the tool prints that came from outside (names, link targets, paths, and
/// messages holding them) goes through it once.
std::string printable(std::string_view text);

/// Returns text as a JSON string literal, with controls, DEL and C1 controls escaped as
/// \u00XX. Invalid UTF-8 bytes become U+FFFD, so callers add the exact bytes elsewhere when
/// isUtf8 says no.
std::string jsonString(std::string_view text);

/// Returns whether text is valid UTF-8.
bool isUtf8(std::string_view text);

/// Returns bytes as lower-case hexadecimal.
std::string hex(std::string_view bytes);

}  // namespace format
