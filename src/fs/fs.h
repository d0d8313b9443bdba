// Directory creation with a cache of directories already made, removal of a
// directory tree, the naming of unnamed files, and a directory's listing read
// piece by piece.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

namespace fs {

/// What tells a directory from whatever may later stand at its path: its
/// device and inode, and the mount it lies on where the kernel tells it.
struct DirectoryIdentity {
  bool known;
  bool has_mount_id;
  dev_t device;
  ino_t inode;
  uint64_t mount_id;
};

/// Most directories the cache remembers.
constexpr int kCreatedDirCapacity = 1024;

/// Directories created or found by createContainingDirectory, in that order.
extern char* created_dir_paths[kCreatedDirCapacity];
/// Number of filled slots of created_dir_paths.
extern int created_dir_count;

/// Makes every missing directory above `path` (mode 0700), outermost first,
/// and caches them. Reports nothing: the caller's next call on `path` fails
/// instead. Aborts when `path` does not fit a path buffer.
void createContainingDirectory(const char* path);

/// Whether createContainingDirectory(`path`) would find the directory that
/// holds `path` in the cache (or has none to make), and so make no call.
[[nodiscard]] bool containingDirectoryCached(const char* path);

/// Creates `path` itself as a new directory of mode 0700, after its missing
/// parents, and caches it. Returns false when anything already stands at
/// `path` (a directory or a symbolic link included) or it cannot be made.
[[nodiscard]] bool createFreshDirectory(const char* path);

/// The identity of the directory at `path`, never following a link in its
/// last component; `known` is false when it can't be opened or examined.
DirectoryIdentity identifyDirectory(const char* path);

/// Removes the tree at `path`, depth first and to any depth, never following
/// a symbolic link and never entering a mount point: `path` itself is opened
/// from its parent and left alone when it is a mount point, a link, or (with
/// `expected` known) another directory than `expected`. Returns 0 when every
/// entry below `path` went (whether or not `path` itself could be removed);
/// -1 when `path` can't be opened, or when anything was left: mount points
/// and the directories that hold them, and entries that can't be examined,
/// entered or removed, past all of which it goes on. Async-signal-safe, but
/// not to be run again while it runs: its walk lives in static memory.
int removeDirectory(const char* path, const DirectoryIdentity& expected = {});

/// A head start for removeDirectory on a large tree: `threads` threads (the
/// caller's among them) each unlink their share of the files below `path`
/// and remove the directories that become empty, never following a link or
/// entering a mount point. Leaves `path` itself, and whatever else it passes
/// over, for removeDirectory. Starts threads, so not for a signal handler;
/// handled signals should be blocked meanwhile. Opens `path` as
/// removeDirectory does, and does nothing where that refuses it.
void removeFilesInParallel(const char* path, int threads, const DirectoryIdentity& expected = {});

/// Gives the unnamed file `fd` (opened with O_TMPFILE, and without O_EXCL)
/// the name `name` in the directory `dir_fd`. False with errno set when it
/// can't: EEXIST when something stands at the name already.
[[nodiscard]] bool nameUnnamedFile(int fd, int dir_fd, const char* name);

/// A directory's listing, read one buffer at a time into memory of the
/// caller's: no heap, no directory stream. Async-signal-safe.
class Listing {
 public:
  constexpr Listing(char* buffer, size_t capacity) : buffer_(buffer), capacity_(capacity) {}

  /// Reads the next part of the listing of the directory `fd`, dropping
  /// what was read before; returns the bytes read, 0 at the listing's end,
  /// -1 with errno on failure.
  long fill(int fd);

  /// Gives the next entry of the part read, "." and ".." included, with its
  /// type (DT_DIR, DT_LNK, ..., DT_UNKNOWN where the file system tells
  /// none); false once the part is used up.
  [[nodiscard]] bool next(const char** name, unsigned char* type);

 private:
  char* buffer_;
  size_t capacity_;
  size_t size_ = 0;
  size_t offset_ = 0;
};

}  // namespace fs
