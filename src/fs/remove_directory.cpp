#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "fs/directory_records.h"
#include "fs/fs.h"
#include "fs/top_directory.h"

// Everything here runs inside the signal handler as well: only system calls
// on descriptors, no heap, no stdio, no directory streams. The tree may hold
// what the started program made (mounts, deep trees, links), so the walk is
// iterative with its state in static memory, holds few descriptors, never
// follows a link and never enters a mount point. What it can't remove it
// leaves, and goes on with the rest.
namespace fs {
namespace {

// The levels the walk remembers. A path of 4095 bytes holds at most 2047
// levels; a deeper tree can only be the started program's, and its
// directories below the deepest level are first moved up to the top.
constexpr int kMaxDepth = 2048;
constexpr size_t kListingBuffer = 4096;
constexpr unsigned kRenameNoReplace = 1;
using records::isDotOrDotDot;
using records::kDirectoryFlags;
using records::kRecordLengthOffset;
using records::kRecordNameOffset;

struct Identity {
  dev_t device;
  ino_t inode;
};

enum class Outcome { kRemoved, kKept, kDescend };

// The walk: the directory at each level of the current path, and how many of
// its entries stay (mount points, the directories that hold them, and what
// could not be removed).
Identity level_identity[kMaxDepth];
int kept_count[kMaxDepth];
alignas(8) char listing[kListingBuffer];
// How a mount is told: openat2 refuses to cross one; without it, statx's
// mount id, or at last the device number, is compared with the top's.
volatile sig_atomic_t openat2_missing = 0;
bool has_mount_id = false;
uint64_t top_mount_id = 0;
dev_t top_device = 0;
// The top of the tree, where directories from below the deepest level go,
// and whether one went there since the top's listing was last read whole.
int top_fd = -1;
unsigned moved_count = 0;
bool moved_to_top = false;

bool identityOf(int fd, Identity* identity) {
  struct stat status;
  if (fstat(fd, &status) != 0) return false;
  *identity = {status.st_dev, status.st_ino};
  return true;
}

bool beginWalk(int fd) {
  if (!identityOf(fd, &level_identity[0])) return false;
  top_device = level_identity[0].device;
  has_mount_id = records::mountIdOf(fd, &top_mount_id);
  kept_count[0] = 0;
  top_fd = fd;
  moved_to_top = false;
  return true;
}

bool onTopMount(int fd) {
  uint64_t mount_id;
  if (has_mount_id && records::mountIdOf(fd, &mount_id)) return mount_id == top_mount_id;
  Identity identity;
  return identityOf(fd, &identity) && identity.device == top_device;
}

// Opens the directory `name` below `dir_fd` into `fd`. kKept, with nothing
// open, when it is a mount point or can't be opened.
Outcome openBelow(int dir_fd, const char* name, int* fd) {
  if (openat2_missing == 0) {
    *fd = records::openDirectoryBelow(dir_fd, name);
    if (*fd >= 0) return Outcome::kDescend;
    // Older kernels lack the call; some sandboxes refuse it.
    if (errno != ENOSYS && errno != EPERM) return Outcome::kKept;
    openat2_missing = 1;
  }
  *fd = openat(dir_fd, name, kDirectoryFlags);
  if (*fd < 0) return Outcome::kKept;
  if (onTopMount(*fd)) return Outcome::kDescend;
  close(*fd);
  return Outcome::kKept;
}

// A name for a directory moved to the top: ".deep" and a number.
void movedName(unsigned number, char* name) {
  char digits[16];
  int count = 0;
  do digits[count++] = static_cast<char>('0' + number % 10);
  while ((number /= 10) != 0);
  memcpy(name, ".deep", 5);
  name += 5;
  while (count > 0) *name++ = digits[--count];
  *name = '\0';
}

// Moves the directory `name` below `dir_fd` to the top under a name of its
// own, where the walk finds it again with its depth starting over. Only a
// directory of the tree's own mount moves.
Outcome moveToTop(int dir_fd, const char* name) {
  int fd;
  if (openBelow(dir_fd, name, &fd) != Outcome::kDescend) return Outcome::kKept;
  close(fd);
  for (int tries = 0; tries < 64; ++tries) {
    char moved[32];
    movedName(moved_count++, moved);
    long result = syscall(SYS_renameat2, dir_fd, name, top_fd, moved, kRenameNoReplace);
    if (result != 0 && (errno == ENOSYS || errno == EINVAL)) {
      // Without the flag: a name that stands is left alone.
      struct stat status;
      if (fstatat(top_fd, moved, &status, AT_SYMLINK_NOFOLLOW) == 0) continue;
      result = renameat(dir_fd, name, top_fd, moved);
    }
    if (result == 0) {
      moved_to_top = true;
      return Outcome::kRemoved;
    }
    if (errno != EEXIST) return Outcome::kKept;
  }
  return Outcome::kKept;
}

// Removes the entry `name` of the directory at `depth`, or opens it into
// `child_fd` to be walked. `finished` is the directory the walk has just
// come back from: its own entries are done with.
Outcome removeEntry(int dir_fd, const char* name, int depth, const Identity& finished,
                    int* child_fd) {
  struct stat status;
  if (fstatat(dir_fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return Outcome::kKept;
  if (!S_ISDIR(status.st_mode)) {
    // A file mounted over stays, like a directory mount point.
    return unlinkat(dir_fd, name, 0) == 0 ? Outcome::kRemoved : Outcome::kKept;
  }
  if (status.st_dev == finished.device && status.st_ino == finished.inode) {
    return unlinkat(dir_fd, name, AT_REMOVEDIR) == 0 ? Outcome::kRemoved : Outcome::kKept;
  }
  if (depth + 1 >= kMaxDepth) return moveToTop(dir_fd, name);
  Outcome opened = openBelow(dir_fd, name, child_fd);
  if (opened != Outcome::kDescend) return opened;
  if (identityOf(*child_fd, &level_identity[depth + 1])) return Outcome::kDescend;
  close(*child_fd);
  return Outcome::kKept;
}

// Goes through the listing of the directory at `depth` from its start, past
// the entries that stay, until it has removed the rest (kRemoved) or meets a
// directory to walk first (kDescend, its descriptor in `child_fd`). A failed
// read of the listing counts as its end.
Outcome removeEntries(int dir_fd, int depth, const Identity& finished, int* child_fd) {
  int to_skip = kept_count[depth];
  lseek(dir_fd, 0, SEEK_SET);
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
      if (outcome == Outcome::kDescend) return outcome;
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

// Walks the tree below the top down and back up, one level at a time: only
// the current directory and the top are open, and a directory's listing is
// read again from its start each time the walk comes back to it. The top's
// is read whole once more after a directory was moved there.
int removeBelowTop() {
  int fd = top_fd;
  int depth = 0;
  Identity finished = {0, 0};
  for (;;) {
    int child_fd = -1;
    if (removeEntries(fd, depth, finished, &child_fd) == Outcome::kDescend) {
      if (fd != top_fd) close(fd);
      fd = child_fd;
      kept_count[++depth] = 0;
      finished = {0, 0};
      continue;
    }
    if (depth == 0) {
      if (!moved_to_top) return kept_count[0] == 0 ? 0 : -1;
      moved_to_top = false;
      kept_count[0] = 0;
      finished = {0, 0};
      continue;
    }
    int parent = depth == 1 ? top_fd : openParent(fd, level_identity[depth - 1]);
    close(fd);
    if (parent < 0) return -1;
    fd = parent;
    finished = level_identity[depth--];
  }
}

}  // namespace

int removeDirectory(const char* path, const DirectoryIdentity& expected) {
  TopDirectory top;
  if (!openTopDirectory(path, expected, &top)) return -1;
  int result = beginWalk(top.fd) ? removeBelowTop() : -1;
  if (result == 0) unlinkat(top.parent_fd, top.name, AT_REMOVEDIR);
  closeTopDirectory(top);
  top_fd = -1;
  return result;
}

}  // namespace fs
