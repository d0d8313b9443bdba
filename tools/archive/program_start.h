// Whether the launcher can start a program: what exec makes of the program's first bytes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "launcher_machine.h"

namespace archive {

/// How much of a program's start exec looks at to decide how to run it.
inline constexpr size_t kProgramHeadSize = 256;

/// Returns whether `head` starts with the ELF magic.
bool startsAsElf(std::string_view head);

/// Returns why exec on `machine` would refuse a program that starts with `head`, as a
/// warning text, or nothing when it is an ELF executable that machine may start or a
/// script whose "#!" line exec can use.
std::optional<std::string> programStartFault(std::string_view head, const LauncherMachine& machine);

}  // namespace archive
