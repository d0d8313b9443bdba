// Recognising a launcher: the ELF note, owner "onefile", that every launcher carries with
// its version.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace archive {

/// Returns up to `size` bytes of an executable from `offset` on (fewer at its end).
using ByteReader = std::function<std::string(uint64_t offset, size_t size)>;

/// Returns the launcher version that the executable's note gives, or nothing when it is
/// no 64-bit little-endian ELF file or has no such note in a PT_NOTE segment.
std::optional<std::string> launcherVersion(const ByteReader& read);

/// As above, for an executable held in memory.
std::optional<std::string> launcherVersion(std::string_view executable);

}  // namespace archive
