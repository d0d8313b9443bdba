#include "fs/top_directory.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fs/directory_records.h"
#include "paths/paths.h"

// The unpack directory's path may lead elsewhere by the time it is removed:
// the program may have mounted something over the directory itself. Opened
// from its parent with openat2, a mount point is refused; where openat2 is
// missing, the mount ids (or at last the devices) of the two are compared.
// The identity recorded when the directory was made then tells a directory
// put in its place.
namespace fs {
namespace {

char parent_path[paths::kPathCapacity];

// Cuts `path` into its parent, kept in parent_path, and its last component.
// Returns nullptr when it has no last component to open.
const char* splitPath(const char* path) {
  size_t length = strlen(path);
  if (length == 0 || length >= sizeof parent_path) return nullptr;
  const char* slash = strrchr(path, '/');
  if (slash == nullptr) {
    memcpy(parent_path, ".", 2);
    return path;
  }
  if (slash[1] == '\0') return nullptr;
  size_t parent_length = slash == path ? 1 : static_cast<size_t>(slash - path);
  memcpy(parent_path, path, parent_length);
  parent_path[parent_length] = '\0';
  return slash + 1;
}

bool sameMount(int parent_fd, int fd) {
  uint64_t parent_mount, mount;
  if (records::mountIdOf(parent_fd, &parent_mount) && records::mountIdOf(fd, &mount)) {
    return parent_mount == mount;
  }
  struct stat parent_status, status;
  return fstat(parent_fd, &parent_status) == 0 && fstat(fd, &status) == 0 &&
         parent_status.st_dev == status.st_dev;
}

int openBelowParent(int parent_fd, const char* name) {
  int fd = records::openDirectoryBelow(parent_fd, name);
  if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return fd;
  fd = openat(parent_fd, name, records::kDirectoryFlags);
  if (fd < 0 || sameMount(parent_fd, fd)) return fd;
  close(fd);
  errno = EXDEV;
  return -1;
}

bool matches(int fd, const DirectoryIdentity& expected) {
  if (!expected.known) return true;
  DirectoryIdentity found = identifyDescriptor(fd);
  if (!found.known || found.device != expected.device || found.inode != expected.inode) {
    return false;
  }
  return !found.has_mount_id || !expected.has_mount_id || found.mount_id == expected.mount_id;
}

}  // namespace

DirectoryIdentity identifyDescriptor(int fd) {
  DirectoryIdentity identity = {};
  struct stat status;
  if (fstat(fd, &status) != 0) return identity;
  identity.known = true;
  identity.device = status.st_dev;
  identity.inode = status.st_ino;
  identity.has_mount_id = records::mountIdOf(fd, &identity.mount_id);
  return identity;
}

DirectoryIdentity identifyDirectory(const char* path) {
  int fd = open(path, records::kDirectoryFlags);
  if (fd < 0) return {};
  DirectoryIdentity identity = identifyDescriptor(fd);
  close(fd);
  return identity;
}

bool openTopDirectory(const char* path, const DirectoryIdentity& expected, TopDirectory* top) {
  const char* name = splitPath(path);
  if (name == nullptr) return false;
  int parent_fd = open(parent_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent_fd < 0) return false;
  int fd = openBelowParent(parent_fd, name);
  if (fd >= 0 && matches(fd, expected)) {
    *top = {parent_fd, fd, name};
    return true;
  }
  if (fd >= 0) close(fd);
  close(parent_fd);
  return false;
}

void closeTopDirectory(const TopDirectory& top) {
  close(top.fd);
  close(top.parent_fd);
}

}  // namespace fs
