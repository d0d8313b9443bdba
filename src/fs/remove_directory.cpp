#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "fs/directory_records.h"
#include "fs/fs.h"

// Everything here runs inside the signal handler as well: only system calls
// on descriptors, no heap, no stdio, no directory streams. The tree may hold
// what the started program made (mounts, deep trees, links), so the walk is
// iterative with its state in static memory, holds two descriptors at most,
// never follows a link and never enters a mount point.
namespace fs {
namespace {

// A path of 4095 bytes holds at most 2047 levels; deeper trees can only be
// made by the started program.
constexpr int kMaxDepth = 2048;
constexpr size_t kListingBuffer = 4096;
using records::isDotOrDotDot;
using records::kDirectoryFlags;
using records::kRecordLengthOffset;
using records::kRecordNameOffset;

// The start of statx's result, spelled here so that the launcher needs no
// kernel headers.
struct StatxResult {
  uint32_t mask;
  uint8_t unused[140];
  uint64_t mount_id;
  uint8_t spare[104];
};
static_assert(offsetof(StatxResult, mount_id) == 144 && sizeof(StatxResult) == 256);
constexpr unsigned kStatxMountId = 0x1000;

struct Identity {
  dev_t device;
  ino_t inode;
};

enum class Outcome { kRemoved, kKept, kDescend, kFailed };

// The walk: the directory at each level of the current path, and how many of
// its entries stay (mount points, and the directories that hold them).
Identity level_identity[kMaxDepth];
int kept_count[kMaxDepth];
alignas(8) char listing[kListingBuffer];
// How a mount is told: openat2 refuses to cross one; without it, statx's
// mount id, or at last the device number, is compared with the top's.
volatile sig_atomic_t openat2_missing = 0;
bool has_mount_id = false;
uint64_t top_mount_id = 0;
dev_t top_device = 0;

bool identityOf(int fd, Identity* identity) {
  struct stat status;
  if (fstat(fd, &status) != 0) return false;
  *identity = {status.st_dev, status.st_ino};
  return true;
}

bool mountIdOf(int fd, uint64_t* mount_id) {
  StatxResult result;
  if (syscall(SYS_statx, fd, "", AT_EMPTY_PATH, kStatxMountId, &result) != 0) return false;
  if ((result.mask & kStatxMountId) == 0) return false;
  *mount_id = result.mount_id;
  return true;
}

bool beginWalk(int fd) {
  if (!identityOf(fd, &level_identity[0])) return false;
  top_device = level_identity[0].device;
  has_mount_id = mountIdOf(fd, &top_mount_id);
  kept_count[0] = 0;
  return true;
}

bool onTopMount(int fd) {
  uint64_t mount_id;
  if (has_mount_id && mountIdOf(fd, &mount_id)) return mount_id == top_mount_id;
  Identity identity;
  return identityOf(fd, &identity) && identity.device == top_device;
}

// Opens the directory `name` below `dir_fd` into `fd`; kKept when it is a
// mount point.
Outcome openBelow(int dir_fd, const char* name, int* fd) {
  if (openat2_missing == 0) {
    *fd = records::openDirectoryBelow(dir_fd, name);
    if (*fd >= 0) return Outcome::kDescend;
    if (errno == EXDEV) return Outcome::kKept;
    // Older kernels lack the call; some sandboxes refuse it.
    if (errno != ENOSYS && errno != EPERM) return Outcome::kFailed;
    openat2_missing = 1;
  }
  *fd = openat(dir_fd, name, kDirectoryFlags);
  if (*fd < 0) return Outcome::kFailed;
  if (onTopMount(*fd)) return Outcome::kDescend;
  close(*fd);
  return Outcome::kKept;
}

// Removes the entry `name` of the directory at `depth`, or opens it into
// `child_fd` to be walked. `finished` is the directory the walk has just
// come back from: its own entries are done with.
Outcome removeEntry(int dir_fd, const char* name, int depth, const Identity& finished,
                    int* child_fd) {
  struct stat status;
  if (fstatat(dir_fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return Outcome::kFailed;
  if (!S_ISDIR(status.st_mode)) {
    if (unlinkat(dir_fd, name, 0) == 0) return Outcome::kRemoved;
    // A file mounted over stays, like a directory mount point.
    return errno == EBUSY ? Outcome::kKept : Outcome::kFailed;
  }
  if (status.st_dev == finished.device && status.st_ino == finished.inode) {
    return unlinkat(dir_fd, name, AT_REMOVEDIR) == 0 ? Outcome::kRemoved : Outcome::kKept;
  }
  if (depth + 1 >= kMaxDepth) return Outcome::kFailed;
  Outcome opened = openBelow(dir_fd, name, child_fd);
  if (opened != Outcome::kDescend) return opened;
  if (identityOf(*child_fd, &level_identity[depth + 1])) return Outcome::kDescend;
  close(*child_fd);
  return Outcome::kFailed;
}

// Goes through the listing of the directory at `depth` from its start, past
// the entries that stay, until it has removed the rest (kRemoved), meets a
// directory to walk first (kDescend, its descriptor in `child_fd`) or fails.
// A failed read of the listing counts as its end.
Outcome removeEntries(int dir_fd, int depth, const Identity& finished, int* child_fd) {
  int to_skip = kept_count[depth];
  for (;;) {
    long size = syscall(SYS_getdents64, dir_fd, listing, sizeof listing);
    if (size <= 0) return Outcome::kRemoved;
    for (long offset = 0; offset < size;) {
      const char* record = listing + offset;
      uint16_t length;
      memcpy(&length, record + kRecordLengthOffset, sizeof length);
      offset += length;
      const char* name = record + kRecordNameOffset;
      if (isDotOrDotDot(name)) continue;
      // The entries that stay come first: every entry listed before them
      // has gone.
      if (to_skip > 0) {
        --to_skip;
        continue;
      }
      Outcome outcome = removeEntry(dir_fd, name, depth, finished, child_fd);
      if (outcome == Outcome::kKept) ++kept_count[depth];
      if (outcome == Outcome::kDescend || outcome == Outcome::kFailed) return outcome;
    }
  }
}

// Opens the parent of `fd`, which must be the directory the walk came down
// from: a directory moved away meanwhile would lead the walk out of the tree.
int openParent(int fd, const Identity& expected) {
  int parent = openat(fd, "..", kDirectoryFlags);
  if (parent < 0) return -1;
  Identity identity;
  if (identityOf(parent, &identity) && identity.device == expected.device &&
      identity.inode == expected.inode) {
    return parent;
  }
  close(parent);
  return -1;
}

// Walks the tree below `fd` down and back up, one level at a time: only the
// current directory is open, and a directory's listing is read again from
// its start each time the walk comes back to it.
int removeBelow(int fd) {
  int depth = 0;
  Identity finished = {0, 0};
  for (;;) {
    int child_fd = -1;
    Outcome outcome = removeEntries(fd, depth, finished, &child_fd);
    if (outcome == Outcome::kFailed) break;
    if (outcome == Outcome::kDescend) {
      close(fd);
      fd = child_fd;
      kept_count[++depth] = 0;
      finished = {0, 0};
      continue;
    }
    if (depth == 0) {
      close(fd);
      return kept_count[0] == 0 ? 0 : -1;
    }
    int parent = openParent(fd, level_identity[depth - 1]);
    if (parent < 0) break;
    close(fd);
    fd = parent;
    finished = level_identity[depth--];
  }
  close(fd);
  return -1;
}

}  // namespace

int removeDirectory(const char* path) {
  int fd = open(path, kDirectoryFlags);
  if (fd < 0) return -1;
  if (!beginWalk(fd)) {
    close(fd);
    return -1;
  }
  int result = removeBelow(fd);
  if (result == 0) rmdir(path);
  return result;
}

}  // namespace fs
