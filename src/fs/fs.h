// Directory creation with a cache of directories already made, and removal of
// a directory tree.
#pragma once

#include <stddef.h>

namespace fs {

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

/// Creates `path` itself as a new directory of mode 0700, after its missing
/// parents, and caches it. Returns false when anything already stands at
/// `path` (a directory or a symbolic link included) or it cannot be made.
[[nodiscard]] bool createFreshDirectory(const char* path);

/// Removes the tree at `path`, depth first, never following a symbolic link
/// and never entering a mount point. Returns 0 when every entry below `path`
/// went (whether or not `path` itself could be removed); -1 when `path` can't
/// be opened or an entry can't be examined or removed, where the removal
/// stops, and also when mount points, and the directories that hold them,
/// were left in place, past which it goes on. Async-signal-safe, but not to
/// be run again while it runs: its walk lives in static memory.
int removeDirectory(const char* path);

/// A head start for removeDirectory on a large tree: `threads` threads (the
/// caller's among them) each unlink their share of the files below `path`
/// and remove the directories that become empty, never following a link or
/// entering a mount point. Leaves `path` itself, and whatever else it passes
/// over, for removeDirectory. Starts threads, so not for a signal handler;
/// handled signals should be blocked meanwhile.
void removeFilesInParallel(const char* path, int threads);

}  // namespace fs
