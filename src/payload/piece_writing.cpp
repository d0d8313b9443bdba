#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "payload/writer_queue.h"

// What a writer does with a piece taken from the queue: writes its bytes at
// their offset into a file the main thread opened, or creates, writes and
// closes a whole small file. Failures are returned, for the queue to keep
// the earliest entry's.
namespace payload {
namespace {

int writeBytes(int fd, const unsigned char* bytes, size_t left, off_t offset) {
  while (left > 0) {
    ssize_t n = pwrite(fd, bytes, left, offset);
    if (n < 0 && errno == EINTR) continue;
    // A write that takes nothing at all would only repeat: the device is full.
    if (n <= 0) return n < 0 ? errno : ENOSPC;
    bytes += n;
    offset += n;
    left -= static_cast<size_t>(n);
  }
  return 0;
}

// Creates, writes and closes a whole file. Creations come in queue order, so
// that of two names for one file (on a file system that folds case, say) the
// earlier is created first, and a file system that runs out of room for
// names fails at the entry it would fail at with one thread. A name that
// stands already (a directory, or an earlier file by another spelling) is
// opened as "wb" opens it once every earlier piece is done, as the main
// thread would; so is a name that found no descriptor free.
Outcome writeWholeFile(const Piece& piece, uint64_t slot) {
  const char* path = reinterpret_cast<const char*>(piece.bytes);
  awaitCreationTurn(piece.turn);
  int fd = openForWriting(path, O_EXCL);
  if (fd < 0 && (errno == EEXIST || errno == EMFILE || errno == ENFILE)) {
    // A name that stands already, or descriptors that earlier files still
    // hold: once every earlier piece is done, the file is opened as one
    // thread would open it.
    awaitEarlierPieces(slot);
    fd = openForWriting(path, O_TRUNC);
  }
  int open_errno = errno;
  passCreationTurn();
  if (fd < 0) return {open_errno, true};
  const unsigned char* contents = piece.bytes + strlen(path) + 1;
  int error_number = writeBytes(fd, contents, piece.length, 0);
  if (close(fd) != 0 && error_number == 0) error_number = errno;
  return {error_number, false};
}

}  // namespace

int openForWriting(const char* path, int flags) {
  // openat, not open: the C library's open adds a call to set close-on-exec,
  // for kernels that ignore the flag.
  return openat(AT_FDCWD, path, O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0666);
}

Outcome writePiece(const Piece& piece, uint64_t slot) {
  if (piece.fd == kWholeFile) return writeWholeFile(piece, slot);
  return {writeBytes(piece.fd, piece.bytes, piece.length, static_cast<off_t>(piece.offset)), false};
}

}  // namespace payload
