// Writer threads for a large archive: the main thread decodes and makes every
// directory, link and name that may already stand, in archive order; the
// writers create fresh small files and put the files' contents in place.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace payload {

/// Starts the writer threads (one per processor beyond the first, at least
/// one) with every signal blocked. Returns false, with nothing started, when
/// they cannot be had: the caller then writes the contents itself.
bool startWriters();

/// Whether startWriters started them and they have not been stopped.
bool writersRunning();

/// Reads the next `size` bytes of contents from the stream (borrowed where
/// they lie in a frame decoded ahead) and queues them, in pieces, for writing
/// at their offsets into `fd` (opened by openFileForWriters, a regular file),
/// which the writers close after its last piece unless `keep_open`; entry
/// `entry` (its place in the archive) owns them. When the queue is full, the
/// caller writes queued pieces itself. A file with no contents and not kept
/// open is closed at once.
void queueFileContents(int fd, uint64_t size, uint32_t entry, bool keep_open);

/// Reads the next `size` bytes of contents from the stream and queues them
/// with `path` for a writer to create there as a fresh file of mode 0666 less
/// the creation mask, write and close, as entry `entry`; a name that stands
/// already is opened as "wb" opens it, after every earlier piece. Returns
/// false, having read nothing, when the contents do not fit one piece.
bool queueWholeFile(const char* path, uint64_t size, uint32_t entry);

/// Whether awaitCreations waits: creations in archive order cost the main
/// thread time, and matter only where the file system may run out of room
/// for names. On by default.
void keepCreationOrder(bool keep);

/// Whether writers run and the main thread's creations wait for theirs.
[[nodiscard]] bool keepsCreationOrder();

/// Whether a writer writes a whole file unnamed first, then names it in its
/// turn (where that fails, it creates the file by name). On a disk
/// file system, allocating the file costs most of a creation, and an unnamed
/// file gets it without holding its directory's lock: writers then create
/// the files of one directory at once. Off by default; set before the first
/// piece is queued.
void createWholeFilesUnnamed(bool unnamed);

/// Waits until every whole file queued so far has been created, or has failed
/// to be, writing queued pieces meanwhile: a creation of the caller's then
/// comes after theirs, in archive order. Returns at once when creations need
/// not keep their order.
void awaitCreations();

/// Opens `path` (O_WRONLY | O_CREAT | O_CLOEXEC and `flags`, mode 0666) as a
/// file whose contents go to queueFileContents, after awaitCreations, and
/// keeps the files in flight to a small share of the descriptor limit: waits
/// for the writers to close one when the share is used up, and for all of
/// them before trying once more when the open finds no descriptor free.
/// Returns the descriptor, or -1 with errno set.
int openFileForWriters(const char* path, int flags);

/// Queues the closing of `fd`, kept open by queueFileContents, after its pieces.
void queueClose(int fd, uint32_t entry);

/// Gives the frames decoded ahead before frame number `frames` back to their
/// decoders (releaseDecodedFrames) once every piece queued so far is written,
/// or has failed; at once when no writers run.
void releaseFramesWhenWritten(size_t frames);

/// A mark after every piece queued so far, for awaitPiecesBefore; 0 when no
/// writers run.
[[nodiscard]] uint64_t queuedPiecesMark();

/// Waits, writing queued pieces meanwhile, until every piece queued before
/// `mark` is written, or has failed: the bytes they borrowed from a frame
/// decoded ahead (borrowPayloadChunk) may then go. Returns at once when no
/// writers run.
void awaitPiecesBefore(uint64_t mark);

/// Waits until every queued piece is written and every finished file closed.
/// When one of them failed, ends the launcher with the message of the first
/// failing entry in archive order (status 2): its creation's, or its write's.
void settleWriters();

/// settleWriters, then stops and joins the writers.
void finishWriters();

}  // namespace payload
