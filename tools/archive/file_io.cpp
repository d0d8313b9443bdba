#include "file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace archive {

std::runtime_error errnoError(const std::string& what, const std::string& path) {
  return std::runtime_error(what + " " + path + ": " + std::strerror(errno));
}

// Reads up to size bytes, fewer only at the end of the file.
size_t readFull(int fd, char* buffer, size_t size, const std::string& path) {
  size_t got = 0;
  while (got < size) {
    const ssize_t n = read(fd, buffer + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw errnoError("cannot read", path);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

// Opens a file for reading only once it is known to be a regular file: a fifo, device or
// socket that took a planned file's place is refused, never opened (a fifo would wait for
// a writer forever, a device might act on the open). Without follow, a link is refused too.
int openRegular(const std::string& path, bool follow, const std::string& what) {
  const Fd handle(open(path.c_str(), O_PATH | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW)));
  if (handle.get() < 0) throw errnoError(what, path);
  struct stat st {};
  if (fstat(handle.get(), &st) != 0) throw errnoError(what, path);
  if (!S_ISREG(st.st_mode)) throw std::runtime_error("not a regular file: " + path);
  const std::string self = "/proc/self/fd/" + std::to_string(handle.get());
  const int fd = open(self.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw errnoError(what, path);
  return fd;
}

std::string readFile(const std::string& path, const std::string& what) {
  const Fd fd(openRegular(path, /*follow=*/true, what));
  std::string data;
  char buffer[1 << 16];
  while (const size_t got = readFull(fd.get(), buffer, sizeof buffer, path)) {
    data.append(buffer, got);
  }
  return data;
}

std::string readHead(const std::string& path, size_t size) {
  const Fd fd(openRegular(path, /*follow=*/true, "cannot read"));
  std::string head(size, '\0');
  head.resize(readFull(fd.get(), head.data(), size, path));
  return head;
}

}  // namespace archive
