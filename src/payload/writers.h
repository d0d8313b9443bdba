// Writer threads for a large archive: the main thread decodes and makes every
// directory, link and name that may already stand, in archive order; the
// writers create fresh small files and put the files' contents in place.
#pragma once

#include <stdint.h>

namespace payload {

/// Starts the writer threads (one per processor beyond the first, at least
/// one) with every signal blocked. Returns false, with nothing started, when
/// they cannot be had: the caller then writes the contents itself.
bool startWriters();

/// Whether startWriters started them and they have not been stopped.
bool writersRunning();

/// Reads the next `size` bytes of contents from the stream and queues them,
/// in pieces, for writing at their offsets into `fd`, which the writers close
/// after its last piece unless `keep_open`; entry `entry` (its place in the
/// archive) owns them. When the queue is full, the caller writes queued pieces
/// itself. A file with no contents and not kept open is closed at once.
void queueFileContents(int fd, uint64_t size, uint32_t entry, bool keep_open);

/// Reads the next `size` bytes of contents from the stream and queues them
/// with `path` for a writer to create there as a fresh file of mode 0666 less
/// the creation mask, write and close, as entry `entry`; a name that stands
/// already is opened as "wb" opens it, after every earlier piece. Returns
/// false, having read nothing, when the contents do not fit one piece.
bool queueWholeFile(const char* path, uint64_t size, uint32_t entry);

/// Queues the closing of `fd`, kept open by queueFileContents, after its pieces.
void queueClose(int fd, uint32_t entry);

/// Waits until every queued piece is written and every finished file closed.
/// When one of them failed, ends the launcher with the message of the first
/// failing entry in archive order (status 2): its creation's, or its write's.
void settleWriters();

/// settleWriters, then stops and joins the writers.
void finishWriters();

/// When a termination signal came before the child exists: stops and joins
/// the writers, dropping what they have not written, then ends the launch as
/// process::stopLaunchIfSignalled does (the removal, quietly). Else returns.
void stopLaunchIfSignalled();

}  // namespace payload
