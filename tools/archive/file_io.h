// Reading the host's files while packing: descriptors closed when they go, whole reads,
// and regular files only.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <stdexcept>
#include <string>

namespace archive {

/// Returns an error that says `what` failed on `path`, with errno's text.
std::runtime_error errnoError(const std::string& what, const std::string& path);

/// An open descriptor, closed when it goes.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

/// Reads up to `size` bytes, fewer only at the end of the file; throws on a read error.
size_t readFull(int fd, char* buffer, size_t size, const std::string& path);

/// Opens a regular file for reading (a link only when `follow`); anything else is refused,
/// never opened. Throws std::runtime_error starting with `what`.
int openRegular(const std::string& path, bool follow, const std::string& what);

/// Returns a regular file's whole contents, links followed.
std::string readFile(const std::string& path, const std::string& what);

/// Returns up to `size` bytes from the start of a regular file, links followed.
std::string readHead(const std::string& path, size_t size);

}  // namespace archive
