#include <elf.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "process/process.h"

// Runs in the vfork child after a failed exec: plain system calls into the
// child's own stack, nothing that allocates or takes a lock.
namespace process {
namespace {

// What exec reads to choose how to run a program.
constexpr size_t kHeadSize = 256;
// Bounds the walk over a damaged header.
constexpr size_t kMaxProgramHeaders = 256;

bool readAt(int fd, void* buffer, size_t size, uint64_t offset) {
  return pread(fd, buffer, size, static_cast<off_t>(offset)) == static_cast<ssize_t>(size);
}

// The path of a "#!" line: after the spaces and tabs, up to the next one or the line's end.
bool scriptInterpreter(const char* head, size_t size, char* out, size_t capacity) {
  size_t at = 2;
  while (at < size && (head[at] == ' ' || head[at] == '\t')) ++at;
  size_t length = 0;
  while (at + length < size && strchr(" \t\n", head[at + length]) == nullptr &&
         head[at + length] != '\0') {
    ++length;
  }
  if (length == 0 || length >= capacity) return false;
  memcpy(out, head + at, length);
  out[length] = '\0';
  return true;
}

template <typename Header, typename ProgramHeader>
bool elfInterpreter(int fd, const Header& header, char* out, size_t capacity) {
  if (header.e_phentsize != sizeof(ProgramHeader) || header.e_phnum > kMaxProgramHeaders) {
    return false;
  }
  for (size_t i = 0; i < header.e_phnum; ++i) {
    ProgramHeader program;
    if (!readAt(fd, &program, sizeof program, header.e_phoff + i * sizeof program)) return false;
    if (program.p_type != PT_INTERP) continue;
    if (program.p_filesz == 0 || program.p_filesz > capacity) return false;
    if (!readAt(fd, out, program.p_filesz, program.p_offset)) return false;
    out[program.p_filesz - 1] = '\0';
    return true;
  }
  return false;
}

bool interpreterOf(int fd, char* out, size_t capacity) {
  char head[kHeadSize];
  const ssize_t got = pread(fd, head, sizeof head, 0);
  if (got < 4) return false;
  const size_t size = static_cast<size_t>(got);
  if (head[0] == '#' && head[1] == '!') return scriptInterpreter(head, size, out, capacity);
  if (memcmp(head, ELFMAG, SELFMAG) != 0 || size < sizeof(Elf64_Ehdr)) return false;
  Elf64_Ehdr header64;
  Elf32_Ehdr header32;
  memcpy(&header64, head, sizeof header64);
  memcpy(&header32, head, sizeof header32);
  if (head[EI_CLASS] == ELFCLASS64)
    return elfInterpreter<Elf64_Ehdr, Elf64_Phdr>(fd, header64, out, capacity);
  if (head[EI_CLASS] == ELFCLASS32)
    return elfInterpreter<Elf32_Ehdr, Elf32_Phdr>(fd, header32, out, capacity);
  return false;
}

}  // namespace

bool findMissingInterpreter(const char* program, char* out, size_t capacity) {
  const int fd = open(program, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool found = interpreterOf(fd, out, capacity);
  close(fd);
  return found && access(out, F_OK) != 0;
}

}  // namespace process
