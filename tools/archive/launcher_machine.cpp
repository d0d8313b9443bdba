#include "launcher_machine.h"

#include <elf.h>

#include <array>
#include <optional>
#include <string>

namespace archive {
namespace {

// The ELF class and e_machine of a file header: nothing unless it is a little-endian ELF
// file long enough to hold them.
struct HeadKind {
  unsigned char elf_class;
  uint16_t machine;
};

std::optional<HeadKind> headKind(std::string_view head) {
  constexpr size_t kMachineAt = offsetof(Elf64_Ehdr, e_machine);
  if (head.size() < kMachineAt + 2 || head.compare(0, SELFMAG, ELFMAG) != 0) return std::nullopt;
  if (head[EI_DATA] != ELFDATA2LSB) return std::nullopt;
  const auto byte = [&](size_t at) { return static_cast<unsigned char>(head[at]); };
  return HeadKind{byte(EI_CLASS),
                  static_cast<uint16_t>(byte(kMachineAt) | byte(kMachineAt + 1) << 8)};
}

const ElfKind* kindOf(const LauncherMachine& machine, const HeadKind& kind) {
  for (const ElfKind& start : machine.starts) {
    if (start.elf_class == kind.elf_class && start.machine == kind.machine) return &start;
  }
  return nullptr;
}

}  // namespace

std::span<const LauncherMachine* const> launcherMachines() {
  static const std::array<const LauncherMachine*, 2> machines{&x86_64Machine(), &aarch64Machine()};
  return machines;
}

const LauncherMachine& launcherMachine() { return x86_64Machine(); }

const LauncherMachine* machineForTarget(std::string_view target) {
  for (const LauncherMachine* machine : launcherMachines()) {
    if (machine->target == target) return machine;
  }
  return nullptr;
}

const LauncherMachine* machineStarting(std::string_view head) {
  const auto kind = headKind(head);
  if (!kind) return nullptr;
  for (const LauncherMachine* machine : launcherMachines()) {
    if (kindOf(*machine, *kind)) return machine;
  }
  return nullptr;
}

const LauncherMachine* machineOf(std::string_view head) {
  const LauncherMachine* machine = machineStarting(head);
  if (machine == nullptr) return nullptr;
  return kindOf(*machine, *headKind(head)) == &machine->starts.front() ? machine : nullptr;
}

std::string elfMachineName(std::string_view head) {
  const auto kind = headKind(head);
  if (!kind) return "no ELF file";
  for (const LauncherMachine* machine : launcherMachines()) {
    if (const ElfKind* known = kindOf(*machine, *kind)) return std::string(known->name);
  }
  return "e_machine " + std::to_string(kind->machine);
}

}  // namespace archive
