// What the removal walks share: the kernel's listing records, openat2's
// request and statx's mount id, spelled here so that the launcher needs no
// kernel headers.
#pragma once

#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef SYS_openat2
#define SYS_openat2 437
#endif

namespace fs::records {

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// A listing record of getdents64: its length at byte 16, its type at 18,
// its name from 19.
constexpr size_t kRecordLengthOffset = 16;
constexpr size_t kRecordTypeOffset = 18;
constexpr size_t kRecordNameOffset = 19;

inline bool isDotOrDotDot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

/// Opens the directory `name` below `dir_fd` with openat2, refusing to cross
/// a mount point (EXDEV), to follow a link or a /proc magic link. -1 with
/// errno ENOSYS or EPERM where the call is missing or refused.
inline int openDirectoryBelow(int dir_fd, const char* name) {
  struct {
    uint64_t flags;
    uint64_t mode;
    uint64_t resolve;
  } request{kDirectoryFlags, 0, 0x01 | 0x02 | 0x04};
  return static_cast<int>(syscall(SYS_openat2, dir_fd, name, &request, sizeof request));
}

// The start of statx's result.
struct StatxResult {
  uint32_t mask;
  uint8_t unused[140];
  uint64_t mount_id;
  uint8_t spare[104];
};
static_assert(offsetof(StatxResult, mount_id) == 144 && sizeof(StatxResult) == 256);
constexpr unsigned kStatxMountId = 0x1000;

/// The id of the mount that `fd` lies on; false where statx can't tell it.
inline bool mountIdOf(int fd, uint64_t* mount_id) {
  StatxResult result;
  if (syscall(SYS_statx, fd, "", AT_EMPTY_PATH, kStatxMountId, &result) != 0) return false;
  if ((result.mask & kStatxMountId) == 0) return false;
  *mount_id = result.mount_id;
  return true;
}

}  // namespace fs::records
