#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fs/fs.h"
#include "paths/paths.h"

namespace fs {

char* created_dir_paths[kCreatedDirCapacity];
int created_dir_count = 0;

namespace {

// Newest first: an archive lists a directory's files together, so the
// directory just made or found is the one most often asked for.
bool isCached(const char* dir) {
  for (int i = created_dir_count; i-- > 0;) {
    if (strcmp(created_dir_paths[i], dir) == 0) return true;
  }
  return false;
}

// A full cache, or a copy that can't be allocated, only costs a later
// existence test for the same directory.
void remember(const char* dir) {
  if (created_dir_count >= kCreatedDirCapacity) return;
  char* copy = strdup(dir);
  if (copy != nullptr) created_dir_paths[created_dir_count++] = copy;
}

bool existsOrMake(const char* dir) { return access(dir, F_OK) == 0 || mkdir(dir, 0700) == 0; }

// Cuts `path` at its last slash, never looking at its first byte, so that a
// name directly below the root has nothing to create. Returns false when there
// is no such slash.
bool cutAtLastSlash(char* path) {
  for (size_t i = strlen(path); i-- > 1;) {
    if (path[i] == '/') {
      path[i] = '\0';
      return true;
    }
  }
  return false;
}

// Undoes the latest cut: the terminator stands where a slash was.
void restoreLastCut(char* path) { path[strlen(path)] = '/'; }

}  // namespace

// Walks up while a level is neither cached nor present nor creatable, then
// back down retrying each of those levels, outermost first. This makes the same
// calls, in the same order, as making the parents recursively before a retry,
// without a stack frame per missing level.
void createContainingDirectory(const char* path) {
  char dir[paths::kPathCapacity] = {};
  paths::appendOrAbort(dir, sizeof dir, path);
  size_t pending = 0;
  bool holds_pending = false;
  for (;;) {
    if (!cutAtLastSlash(dir)) {
      holds_pending = pending > 0;
      break;
    }
    if (isCached(dir)) break;
    if (existsOrMake(dir)) {
      remember(dir);
      break;
    }
    ++pending;
  }
  for (; pending > 0; --pending) {
    if (!holds_pending) restoreLastCut(dir);
    holds_pending = false;
    if (existsOrMake(dir)) remember(dir);
  }
}

bool containingDirectoryCached(const char* path) {
  const char* slash = strrchr(path, '/');
  if (slash == nullptr || slash == path) return true;
  size_t length = static_cast<size_t>(slash - path);
  for (int i = created_dir_count; i-- > 0;) {
    const char* cached = created_dir_paths[i];
    if (strncmp(cached, path, length) == 0 && cached[length] == '\0') return true;
  }
  return false;
}

bool createFreshDirectory(const char* path) {
  createContainingDirectory(path);
  if (mkdir(path, 0700) != 0) return false;
  remember(path);
  return true;
}

}  // namespace fs
