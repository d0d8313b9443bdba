// How the removal walks open the top of the tree they remove: from its
// parent, and only when it is still the directory the launcher made.
#pragma once

#include "fs/fs.h"

namespace fs {

struct TopDirectory {
  int parent_fd;
  int fd;
  const char* name;  // the last component of the path, in the path itself
};

/// Opens the directory `path` below its parent without following a link or
/// crossing a mount point, and checks it against `expected` when that is
/// known. Returns false, with nothing left open, when it can't be opened or
/// is not that directory. Async-signal-safe; the parent's path is cut into
/// static memory, so not to be run by two threads at once.
[[nodiscard]] bool openTopDirectory(const char* path, const DirectoryIdentity& expected,
                                    TopDirectory* top);

/// The identity of the directory open at `fd`; `known` false when it can't
/// be examined.
DirectoryIdentity identifyDescriptor(int fd);

/// Closes both descriptors of `top`.
void closeTopDirectory(const TopDirectory& top);

}  // namespace fs
