// write_only: the writing part of the launcher's cycle without decoding. Maps an archive that
// is already decoded (the launcher's archive layout, uncompressed), writes its entries into a
// new directory under $TMPDIR in 32 KiB pieces, then removes the tree, with the launcher's own
// directory creation (and its cache) and its own removal walk. Each piece is copied into
// one small buffer before its write, as decoded bytes arrive in a small buffer that is hot in
// the cache; writing straight from the large mapping would add the cost of reading cold memory
// inside the kernel's copy. The mapping is populated up front: its page faults are no part of
// writing.
//
// usage: write_only ARCHIVE
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fs/fs.h"
#include "payload_format/payload_format.h"

namespace {

constexpr size_t kPieceSize = 32 * 1024;
using payload_format::kFlagExecutable;
using payload_format::kFlagSymlink;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "write_only: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(2);
}

// Reads the archive front to back; every read is checked against its end.
class Cursor {
 public:
  Cursor(const unsigned char* bytes, size_t size) : at_(bytes), end_(bytes + size) {}
  const char* string() {
    const void* nul = std::memchr(at_, '\0', static_cast<size_t>(end_ - at_));
    if (nul == nullptr) fail("unterminated name");
    const char* text = reinterpret_cast<const char*>(at_);
    at_ = static_cast<const unsigned char*>(nul) + 1;
    return text;
  }
  const unsigned char* take(uint64_t size) {
    if (size > static_cast<uint64_t>(end_ - at_)) fail("archive ends early");
    const unsigned char* start = at_;
    at_ += size;
    return start;
  }
  uint64_t size() {
    const unsigned char* bytes = take(8);
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = value << 8 | bytes[i];
    return value;
  }

 private:
  const unsigned char* at_;
  const unsigned char* end_;
};

void writeFile(const std::string& path, uint8_t flags, const unsigned char* bytes, uint64_t size) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) fail(path);
  if ((flags & kFlagExecutable) && fchmod(fd, 0755) != 0) fail(path);
  while (size > 0) {
    const size_t piece = size < kPieceSize ? static_cast<size_t>(size) : kPieceSize;
    static unsigned char buffer[kPieceSize];
    std::memcpy(buffer, bytes, piece);
    const ssize_t put = write(fd, buffer, piece);
    if (put <= 0) fail(path);
    bytes += put;
    size -= static_cast<uint64_t>(put);
  }
  if (close(fd) != 0) fail(path);
}

void unpack(Cursor& archive, const std::string& root) {
  for (;;) {
    const char* name = archive.string();
    if (name[0] == '\0') return;
    const std::string path = root + "/" + name;
    const uint8_t flags = *archive.take(1);
    fs::createContainingDirectory(path.c_str());
    if (flags & kFlagSymlink) {
      if (symlink(archive.string(), path.c_str()) != 0) fail(path);
    } else {
      const uint64_t size = archive.size();
      writeFile(path, flags, archive.take(size), size);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: write_only ARCHIVE\n");
    return 2;
  }
  const int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) fail(argv[1]);
  const auto size = static_cast<size_t>(st.st_size);
  void* bytes = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  if (bytes == MAP_FAILED) fail("mmap");
  close(fd);
  const char* tmp = std::getenv("TMPDIR");
  const std::string root = std::string(tmp ? tmp : "/tmp") + "/write_" + std::to_string(getpid());
  if (!fs::createFreshDirectory(root.c_str())) fail(root);
  Cursor archive(static_cast<const unsigned char*>(bytes), size);
  unpack(archive, root);
  munmap(bytes, size);
  if (fs::removeDirectory(root.c_str()) != 0 || rmdir(root.c_str()) == 0) fail("removal");
  return 0;
}
