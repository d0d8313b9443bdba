#include "program_start.h"

namespace archive {
namespace {

constexpr std::string_view kElfMagic =
    "\x7f"
    "ELF";

}  // namespace

// Exec knows ELF files and "#!" scripts; anything else, an empty file too, fails with
// ENOEXEC unless a binfmt_misc handler takes it. A "#!" line written with DOS line ends
// names an interpreter whose name ends in a carriage return, which exec does not find
// (ENOENT).
std::optional<std::string> programStartFault(std::string_view head) {
  if (head.starts_with(kElfMagic)) return std::nullopt;
  if (!head.starts_with("#!")) {
    return "the program is neither an ELF executable nor a script starting with #!, so it "
           "cannot start (Exec format error)";
  }
  if (head.substr(0, head.find('\n')).ends_with('\r')) {
    return "the program's #! line ends in a carriage return, so its interpreter is not found "
           "(No such file or directory)";
  }
  return std::nullopt;
}

std::optional<std::string> scriptInterpreter(std::string_view head) {
  if (head.substr(0, 2) != "#!") return std::nullopt;
  head = head.substr(0, head.find('\n'));
  const size_t start = head.find_first_not_of(" \t", 2);
  if (start == head.npos) return std::nullopt;
  const size_t end = head.find_first_of(std::string_view(" \t\0", 3), start);
  return std::string(head.substr(start, end == head.npos ? head.npos : end - start));
}

}  // namespace archive
