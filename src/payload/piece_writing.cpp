#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "fs/fs.h"
#include "paths/paths.h"
#include "payload/writer_queue.h"
#include "payload/writers.h"

// What a writer does with a piece taken from the queue: writes its bytes at
// their offset into a file the main thread opened, or creates, writes and
// closes a whole small file. Failures are returned, for the queue to keep
// the earliest entry's.
namespace payload {
namespace {

// Whether whole files are written unnamed first: set before the writers take
// pieces, read and cleared by them without the lock (the compiler's atomic
// builtins, since the launcher has no C++ library).
bool unnamed_first = false;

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

// A new unnamed file in the directory that holds `path`, with `length` bytes
// of `contents` written; -1 when any of it fails, which the creation by name
// then meets again in its turn.
int writeUnnamed(const char* path, const unsigned char* contents, uint64_t length) {
  char directory[paths::kPathCapacity];
  size_t length_of_directory = static_cast<size_t>(strrchr(path, '/') - path);
  memcpy(directory, path, length_of_directory);
  directory[length_of_directory] = '\0';
  int fd = openat(AT_FDCWD, directory, O_WRONLY | O_TMPFILE | O_CLOEXEC, 0666);
  if (fd < 0) {
    // A file system or kernel without unnamed files.
    if (errno == EOPNOTSUPP || errno == EISDIR)
      __atomic_store_n(&unnamed_first, false, __ATOMIC_RELAXED);
    return -1;
  }
  if (writeBytes(fd, contents, length, 0) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

const char* pathOf(const Piece& piece) { return reinterpret_cast<const char*>(piece.bytes); }

// Creates a whole file by name in its turn, writes and closes it. Creations
// come in queue order, so that of two names for one file (on a file system
// that folds case, say) the earlier is created first, and a file system that
// runs out of room for names fails at the entry it would fail at with one
// thread. A name that stands already (a directory, or an earlier file by
// another spelling) is opened as "wb" opens it once every earlier piece is
// done, as the main thread would; so is a name that found no descriptor
// free. The turn passes with the creation, or with `keep_turn` after the
// whole file, for a caller that passes it.
Outcome createWholeFileByName(const Piece& piece, uint64_t slot, bool keep_turn) {
  const char* path = pathOf(piece);
  int fd = openForWriting(path, O_EXCL);
  if (fd < 0 && (errno == EEXIST || errno == EMFILE || errno == ENFILE)) {
    // A name that stands already, or descriptors that earlier files still
    // hold: once every earlier piece is done, the file is opened as one
    // thread would open it.
    awaitEarlierPieces(slot);
    fd = openForWriting(path, O_TRUNC);
  }
  int open_errno = errno;
  if (!keep_turn) passCreationTurn();
  if (fd < 0) return {open_errno, true};
  int error_number = writeBytes(fd, piece.contents, piece.length, 0);
  if (close(fd) != 0 && error_number == 0) error_number = errno;
  return {error_number, false};
}

}  // namespace

int writeWholeFileUnnamed(const Piece& piece) {
  if (!__atomic_load_n(&unnamed_first, __ATOMIC_RELAXED)) return -1;
  return writeUnnamed(pathOf(piece), piece.contents, piece.length);
}

Outcome nameWholeFile(const Piece& piece, int unnamed, uint64_t slot) {
  bool named = fs::nameUnnamedFile(unnamed, AT_FDCWD, pathOf(piece));
  int name_errno = errno;
  if (named) return {close(unnamed) != 0 ? errno : 0, false};
  close(unnamed);
  // Where files can't be named by their descriptor (no /proc, say), they
  // are created by name from here on.
  if (name_errno != EEXIST) __atomic_store_n(&unnamed_first, false, __ATOMIC_RELAXED);
  return createWholeFileByName(piece, slot, true);
}

void createWholeFilesUnnamed(bool unnamed) {
  __atomic_store_n(&unnamed_first, unnamed, __ATOMIC_RELAXED);
}

int openForWriting(const char* path, int flags) {
  // openat, not open: the C library's open adds a call to set close-on-exec,
  // for kernels that ignore the flag.
  return openat(AT_FDCWD, path, O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0666);
}

Outcome writePiece(const Piece& piece, uint64_t slot) {
  if (piece.fd == kWholeFile) {
    awaitCreationTurn(piece.turn);
    return createWholeFileByName(piece, slot, false);
  }
  return {writeBytes(piece.fd, piece.bytes, piece.length, static_cast<off_t>(piece.offset)), false};
}

}  // namespace payload
