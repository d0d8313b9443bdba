/*
 * Creates files and symbolic links by name, relative to a directory opened once in the
 * constructor. Both addLink and addFile first call openParent, which goes down one component at a
 * time and returns a descriptor of the last directory; the entry is then created relative to that.
 * Descriptor closes what was opened on the way, also when an error is thrown, but spares the
 * writer's own directory, which openParent returns for a name without a slash.
 */
#include "tree_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace archive {
namespace {

// With O_NOFOLLOW a component that is a symbolic link fails to open, and with O_DIRECTORY so does
// a file.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::runtime_error errnoError(const std::string& path, int error) {
  return std::runtime_error(path + ": " + std::strerror(error));
}

/// A descriptor closed when it goes, unless it is the one to keep (the writer's directory).
class Descriptor {
 public:
  Descriptor(int fd, int keep) : fd_(fd), keep_(keep) {}
  ~Descriptor() { reset(-1); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  // The new descriptor is opened by the caller before this closes the old one, which lets
  // openParent open a child relative to the directory it is about to leave.
  void reset(int fd) {
    if (fd_ >= 0 && fd_ != keep_) close(fd_);
    fd_ = fd;
  }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
  int keep_;
};

// Why a component that should be a directory is not one.
std::string notADirectory(int parent, const std::string& component) {
  // Looks only to word the message; the open has already failed by now.
  struct stat st {};
  if (fstatat(parent, component.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    return "lies below a symbolic link, which extraction never follows";
  }
  return "lies below something that is not a directory";
}

// Opens the directory component below parent, making it when it is missing.
int openDirectory(int parent, const std::string& component, const std::string& path) {
  int fd = openat(parent, component.c_str(), kDirFlags);
  if (fd < 0 && errno == ENOENT) {
    // EEXIST is no error: another process may have made the directory since the first open. The
    // second open uses the same flags, so a link or file put there is still refused.
    if (mkdirat(parent, component.c_str(), 0777) != 0 && errno != EEXIST) {
      throw errnoError(path, errno);
    }
    fd = openat(parent, component.c_str(), kDirFlags);
  }
  if (fd >= 0) return fd;
  // Which of the two a symbolic link gives depends on the system, so both lead to the same check.
  if (errno == ELOOP || errno == ENOTDIR) {
    throw std::runtime_error(path + ": " + notADirectory(parent, component));
  }
  throw errnoError(path, errno);
}

std::string lastComponent(std::string_view name) {
  const size_t slash = name.rfind('/');
  return std::string(slash == name.npos ? name : name.substr(slash + 1));
}

// write may take only part of the bytes or be interrupted by a signal, so it goes on with what is
// left.
void writeAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    const ssize_t put = write(fd, bytes.data(), bytes.size());
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) throw errnoError(path, errno);
    bytes.remove_prefix(static_cast<size_t>(put));
  }
}

// Reads errno itself, so it must be called before anything else can change it.
std::runtime_error createError(const std::string& path) {
  if (errno == EEXIST) return std::runtime_error(path + ": exists already");
  return errnoError(path, errno);
}

}  // namespace

TreeWriter::TreeWriter(const std::string& dir) : dir_(dir) {
  // There is no O_NOFOLLOW here: the directory given may itself be a symbolic link, unlike the
  // components below it.
  dir_fd_ = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd_ < 0) throw errnoError(dir, errno);
}

TreeWriter::~TreeWriter() { close(dir_fd_); }

std::string TreeWriter::pathOf(std::string_view name) const {
  return dir_ + "/" + std::string(name);
}

// For "a/b/c" this opens a, then b relative to a, and returns b. The caller owns the result unless
// it is dir_fd_, hence the Descriptor that keeps dir_fd_ in both callers.
int TreeWriter::openParent(std::string_view name) {
  Descriptor current(dir_fd_, dir_fd_);
  size_t start = 0;
  for (size_t slash = name.find('/'); slash != name.npos; slash = name.find('/', start)) {
    const std::string component(name.substr(start, slash - start));
    current.reset(openDirectory(current.get(), component, pathOf(name.substr(0, slash))));
    start = slash + 1;
  }
  return current.release();
}

void TreeWriter::addLink(std::string_view name, std::string_view target) {
  const Descriptor parent(openParent(name), dir_fd_);
  const std::string path = pathOf(name);
  if (symlinkat(std::string(target).c_str(), parent.get(), lastComponent(name).c_str()) != 0) {
    throw createError(path);
  }
}

void TreeWriter::addFile(std::string_view name, bool executable,
                         const std::function<std::string_view()>& next_piece) {
  const Descriptor parent(openParent(name), dir_fd_);
  const std::string path = pathOf(name);
  // O_EXCL makes the open fail when the name exists, even as a dangling link.
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  const int fd = openat(parent.get(), lastComponent(name).c_str(), flags, executable ? 0777 : 0666);
  if (fd < 0) throw createError(path);
  Descriptor file(fd, dir_fd_);
  // An empty piece ends the file, so next_piece must not return one in between. Each piece is
  // written out before the next is asked for.
  for (std::string_view piece = next_piece(); !piece.empty(); piece = next_piece()) {
    writeAll(file.get(), piece, path);
  }
  // Closed by hand because some file systems report a failed write only here; release keeps the
  // destructor from closing it again.
  if (close(file.release()) != 0) throw errnoError(path, errno);
}

}  // namespace archive
