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

/// Returns the interpreter's path of a program that starts with `head` when it is a "#!"
/// script, as exec reads it (after spaces and tabs, up to the next one or the line's end);
/// nothing for any other program.
std::optional<std::string> scriptInterpreter(std::string_view head);

}  // namespace archive
