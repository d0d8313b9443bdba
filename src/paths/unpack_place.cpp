#include <errno.h>
#include <string.h>
#include <sys/statvfs.h>

#include "paths/paths.h"

namespace paths {
namespace {

constexpr char kCacheTemplate[] = "{CACHE_DIR}/onefile";

// Cuts `path` to the directory that holds it: "." for a bare name, "/" for
// a name right below the root. Returns false for "/" and ".".
bool cutToParent(char* path) {
  if (strcmp(path, "/") == 0 || strcmp(path, ".") == 0) return false;
  char* slash = strrchr(path, '/');
  if (slash == nullptr) {
    strcpy(path, ".");
  } else {
    slash[slash == path ? 1 : 0] = '\0';
  }
  return true;
}

// Asks the nearest existing directory above `path`: the missing ones would
// be made on its file system. When none can be asked, the creation that
// follows reports why.
bool allowsPrograms(const char* path) {
  char dir[kPathCapacity] = "";
  if (!appendIfRoom(dir, sizeof dir, path)) return true;
  while (cutToParent(dir)) {
    struct statvfs info;
    if (statvfs(dir, &info) == 0) return (info.f_flag & ST_NOEXEC) == 0;
    if (errno != ENOENT) return true;
  }
  return true;
}

}  // namespace

bool placeWhereProgramsRun(char* path, size_t capacity) {
  if (allowsPrograms(path)) return true;
  char moved[kPathCapacity];
  const char* name = strrchr(path, '/');
  if (name == nullptr || !expandTemplatePath(moved, kCacheTemplate, sizeof moved) ||
      !appendIfRoom(moved, sizeof moved, name) || strlen(moved) >= capacity ||
      !allowsPrograms(moved)) {
    return false;
  }
  memcpy(path, moved, strlen(moved) + 1);
  return true;
}

}  // namespace paths
