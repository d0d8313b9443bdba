// Whether the launcher can start a program: what exec makes of the program's first bytes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace archive {

/// How much of a program's start exec looks at to decide how to run it.
inline constexpr size_t kProgramHeadSize = 256;

/// Returns why exec would refuse a program that starts with `head`, as a warning text, or
/// nothing when it is an ELF file or a script whose "#!" line exec can use.
std::optional<std::string> programStartFault(std::string_view head);

}  // namespace archive
