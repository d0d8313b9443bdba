#include "program_start.h"

#include <elf.h>

#include <algorithm>
#include <cstdint>

namespace archive {
namespace {

constexpr std::string_view kElfMagic =
    "\x7f"
    "ELF";

// Where the fields the kernel checks lie in a file header of each ELF class.
struct HeaderLayout {
  unsigned char elf_class;
  size_t header_size;
  size_t phentsize_at;
  size_t phnum_at;
  uint16_t segment_header_size;
};

constexpr HeaderLayout kLayouts[] = {
    {ELFCLASS64, sizeof(Elf64_Ehdr), offsetof(Elf64_Ehdr, e_phentsize),
     offsetof(Elf64_Ehdr, e_phnum), sizeof(Elf64_Phdr)},
    {ELFCLASS32, sizeof(Elf32_Ehdr), offsetof(Elf32_Ehdr, e_phentsize),
     offsetof(Elf32_Ehdr, e_phnum), sizeof(Elf32_Phdr)},
};
// e_type and e_machine lie at the same place in both classes.
constexpr size_t kTypeAt = offsetof(Elf64_Ehdr, e_type);
constexpr size_t kMachineAt = offsetof(Elf64_Ehdr, e_machine);
// The most program header bytes the kernel reads; it knows no extended count (PN_XNUM).
constexpr uint32_t kMaxSegmentHeaderBytes = 65536;

// A little-endian field; the caller has checked that it lies inside `head`.
uint16_t field16(std::string_view head, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(head[at]) |
                               static_cast<unsigned char>(head[at + 1]) << 8);
}

std::string elfFault(const LauncherMachine& machine, const std::string& reason) {
  return "the program is not an ELF executable that the launcher's machine (" +
         std::string(machine.name) + ") can start: " + reason + " (Exec format error)";
}

// Why the kernel would refuse the kind of ELF file: its class and machine.
std::optional<std::string> kindFault(unsigned char elf_class, uint16_t e_machine,
                                     const LauncherMachine& machine) {
  const auto is = [&](const ElfKind& kind) {
    return kind.elf_class == elf_class && kind.machine == e_machine;
  };
  if (std::any_of(machine.starts.begin(), machine.starts.end(), is)) return std::nullopt;
  const std::string number = std::to_string(e_machine);
  const bool known = std::any_of(machine.starts.begin(), machine.starts.end(),
                                 [&](const ElfKind& kind) { return kind.machine == e_machine; });
  if (!known) return "it is built for another machine (e_machine " + number + ")";
  return "its ELF class " + std::to_string(elf_class) + " does not go with e_machine " + number;
}

// Why the kernel would refuse the program headers the file header declares.
std::optional<std::string> segmentsFault(std::string_view head, const HeaderLayout& layout) {
  if (head.size() < layout.header_size) return "its file header is cut short";
  const uint16_t entry_size = field16(head, layout.phentsize_at);
  if (entry_size != layout.segment_header_size) {
    return "its program headers are of " + std::to_string(entry_size) + " bytes, not " +
           std::to_string(layout.segment_header_size);
  }
  const uint16_t count = field16(head, layout.phnum_at);
  if (count == 0 || uint32_t{count} * entry_size > kMaxSegmentHeaderBytes) {
    return "its file header gives " + std::to_string(count) + " program headers";
  }
  return std::nullopt;
}

// The checks the kernel makes of an ELF file's header before it reads any more of it.
std::optional<std::string> elfHeaderFault(std::string_view head, const LauncherMachine& machine) {
  if (head.size() < kMachineAt + sizeof(uint16_t)) return "its file header is cut short";
  const uint16_t type = field16(head, kTypeAt);
  if (type != ET_EXEC && type != ET_DYN) {
    return "it is of ELF type " + std::to_string(type) + ", not an executable";
  }
  const unsigned char elf_class = static_cast<unsigned char>(head[EI_CLASS]);
  if (auto fault = kindFault(elf_class, field16(head, kMachineAt), machine)) return fault;
  for (const HeaderLayout& layout : kLayouts) {
    if (layout.elf_class == elf_class) return segmentsFault(head, layout);
  }
  return std::nullopt;
}

}  // namespace

bool startsAsElf(std::string_view head) { return head.starts_with(kElfMagic); }

// Exec knows ELF files and "#!" scripts; anything else, an empty file too, fails with
// ENOEXEC unless a binfmt_misc handler takes it. A "#!" line written with DOS line ends
// names an interpreter whose name ends in a carriage return, which exec does not find
// (ENOENT).
std::optional<std::string> programStartFault(std::string_view head,
                                             const LauncherMachine& machine) {
  if (startsAsElf(head)) {
    if (auto reason = elfHeaderFault(head, machine)) return elfFault(machine, *reason);
    return std::nullopt;
  }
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
