#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "errors/error_text.h"
#include "fs/fs.h"

namespace fs {

bool nameUnnamedFile(int fd, int dir_fd, const char* name) {
  char path[32] = "/proc/self/fd/";
  errors::DecimalText number;
  strcat(path, errors::formatDecimal(fd, &number));
  if (linkat(AT_FDCWD, path, dir_fd, name, AT_SYMLINK_FOLLOW) == 0) return true;
  if (errno == EEXIST) return false;
  // Without /proc: a caller that may name any file by its descriptor.
  return linkat(fd, "", dir_fd, name, AT_EMPTY_PATH) == 0;
}

}  // namespace fs
