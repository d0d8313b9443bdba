#include <string.h>
#include <unistd.h>

#include "paths/paths.h"

namespace paths {

// The working directory is read when the path is, at the start: a program
// that changes it later still finds what the path names.
bool resolveAgainstWorkingDirectory(char* path, size_t capacity) {
  if (path[0] == '/') return true;
  char resolved[kPathCapacity];
  if (getcwd(resolved, sizeof resolved) == nullptr) return false;
  if (strcmp(resolved, "/") != 0 && !appendIfRoom(resolved, sizeof resolved, "/")) return false;
  if (!appendIfRoom(resolved, sizeof resolved, path) || strlen(resolved) >= capacity) return false;
  memcpy(path, resolved, strlen(resolved) + 1);
  return true;
}

}  // namespace paths
