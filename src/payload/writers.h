// Writer threads for a large archive: the main thread decodes and creates
// every name in archive order, the writers put the files' contents in place.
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

/// Queues the closing of `fd`, kept open by queueFileContents, after its pieces.
void queueClose(int fd, uint32_t entry);

/// Waits until every queued piece is written and every finished file closed.
/// When one of them failed, ends the launcher with the write message of the
/// first failing entry in archive order (status 2).
void settleWriters();

/// settleWriters, then stops and joins the writers.
void finishWriters();

/// When a termination signal came before the child exists: stops and joins
/// the writers, dropping what they have not written, then ends the launch as
/// process::stopLaunchIfSignalled does (the removal, quietly). Else returns.
void stopLaunchIfSignalled();

}  // namespace payload
