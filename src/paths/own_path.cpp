#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "paths/paths.h"

namespace paths {
namespace {

char binary_path[kPathCapacity];
char binary_path_copy[kPathCapacity + 1];

}  // namespace

const char* _getBinaryPath2() {
  if (binary_path[0] != '\0') return binary_path;
  memset(binary_path, 0, sizeof binary_path);
  // One byte less than the buffer, so a cut-off link target stays terminated.
  if (readlink("/proc/self/exe", binary_path, sizeof binary_path - 1) == -1) abort();
  return binary_path;
}

const char* getBinaryFilenameHostEncoded() {
  if (binary_path_copy[0] != '\0') return binary_path_copy;
  appendOrAbort(binary_path_copy, sizeof binary_path_copy, _getBinaryPath2());
  return binary_path_copy;
}

}  // namespace paths
