#include <fcntl.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "fs/fs.h"

// Everything here runs inside the termination handler as well, possibly while
// another removal of the same tree is under way: only system calls on
// descriptors, no heap, no stdio, no directory streams.
namespace fs {
namespace {

// A path of 4095 bytes holds at most 2047 levels; deeper trees can only be
// made by the started program, and the bound keeps the walk's stack use to a
// few megabytes inside the handler.
constexpr int kMaxDepth = 2048;
constexpr size_t kListingBuffer = 1024;
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// A directory record as the kernel's getdents64 writes it; the C libraries
// declare their wrappers differently, so the system call is made directly.
struct DirectoryRecord {
  uint64_t inode;
  int64_t offset;
  unsigned short length;
  unsigned char type;
  char name[1];
};

bool isDotOrDotDot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

int removeContents(int dir_fd, int depth);

int removeEntry(int dir_fd, const char* name, int depth) {
  struct stat status;
  if (fstatat(dir_fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  if (!S_ISDIR(status.st_mode)) return unlinkat(dir_fd, name, 0) == 0 ? 0 : -1;
  if (depth >= kMaxDepth) return -1;
  int child_fd = openat(dir_fd, name, kDirectoryFlags);
  if (child_fd < 0) return -1;
  int result = removeContents(child_fd, depth + 1);
  close(child_fd);
  if (result == 0) unlinkat(dir_fd, name, AT_REMOVEDIR);
  return result;
}

// A failed read of the listing counts as its end.
int removeContents(int dir_fd, int depth) {
  alignas(DirectoryRecord) char listing[kListingBuffer];
  for (;;) {
    auto size = static_cast<ssize_t>(syscall(SYS_getdents64, dir_fd, listing, sizeof listing));
    if (size <= 0) return 0;
    for (ssize_t offset = 0; offset < size;) {
      const auto* entry = reinterpret_cast<const DirectoryRecord*>(listing + offset);
      offset += entry->length;
      if (isDotOrDotDot(entry->name)) continue;
      if (removeEntry(dir_fd, entry->name, depth) != 0) return -1;
    }
  }
}

}  // namespace

int removeDirectory(const char* path) {
  int fd = open(path, kDirectoryFlags);
  if (fd < 0) return -1;
  int result = removeContents(fd, 1);
  close(fd);
  if (result == 0) rmdir(path);
  return result;
}

}  // namespace fs
