// What the writers' queue and the writing of one piece share: the piece, and
// the queue's waits that a writer makes while it writes one.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace payload {

constexpr int kWholeFile = -1;

struct Piece {
  int fd;       // kWholeFile: `bytes` holds the file's path, `contents` its contents
  bool closes;  // the file's last piece
  bool done;
  uint32_t entry;
  uint32_t length;
  uint64_t offset;    // in the file
  uint64_t ring_end;  // where its bytes end, counted like the ring's counters
  unsigned char* bytes;
  // A whole file's contents: after its path in the ring, or where they lie in
  // a frame decoded ahead.
  const unsigned char* contents;
  uint64_t turn;  // a whole file's place among the whole files, for its creation
  bool taken = false;
  // A whole file handed over for its turn: written unnamed (`unnamed`), or
  // not to be written at all (-1).
  bool handed_over = false;
  int unnamed = -1;
};

struct Outcome {
  int error_number;
  bool creating;  // the failure was the creation of a whole file
};

/// Writes `piece`, taken from queue slot `slot`: its bytes at its offset, or
/// a whole file created by name in its turn. Returns the error number of a
/// failure.
Outcome writePiece(const Piece& piece, uint64_t slot);

/// Writes the whole file `piece` as an unnamed file in its directory, when
/// whole files are written so: returns its descriptor, or -1 when it is to
/// be created by name instead.
[[nodiscard]] int writeWholeFileUnnamed(const Piece& piece);

/// In the turn of whole file `piece`, taken from queue slot `slot`, names
/// `unnamed` (from writeWholeFileUnnamed) at its path and closes it, or
/// creates it by name where that fails; the caller passes the turn after.
/// Returns the error number of a failure.
Outcome nameWholeFile(const Piece& piece, int unnamed, uint64_t slot);

/// Opens `path` for writing with `flags` added (O_EXCL, O_TRUNC), as a fresh
/// file of mode 0666 less the creation mask. -1 with errno set on failure.
int openForWriting(const char* path, int flags);

/// Waits until whole file number `turn` may be created.
void awaitCreationTurn(uint64_t turn);

/// Ends the current whole file's turn, created or not.
void passCreationTurn();

/// Waits until every piece before queue slot `slot` is done.
void awaitEarlierPieces(uint64_t slot);

}  // namespace payload
