// Decoding a stream on several processors: threads decode its frames ahead,
// each whole, and the reader takes them in order; one large frame is decoded
// aside, a step ahead of the reader.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace payload {

/// The most slots the frames decoded ahead take turns in, and so the most
/// frames the reader and the writers may hold at once.
inline constexpr size_t kMaxFrameSlots = 16;

/// Starts threads that decode the frames of the `size` bytes at `stream`
/// ahead of the reader, when the stream holds more than one data frame, or one
/// of several MiB (which one thread decodes aside, a step ahead of the reader),
/// every one declares its size and a window that holds it, within the limit,
/// and more than one processor is there. Returns false, with nothing started, otherwise: the caller
/// decodes the stream itself. Either way sets `declared` to what declaredContentSize returns, from
/// the same walk over the frames. The stream must stay mapped until they are stopped; pages of it
/// that were decoded are dropped from memory.
bool startFrameDecoders(const unsigned char* stream, size_t size, uint64_t* declared);

/// Makes the frames decoded ahead read their input from `fd`, in which the
/// stream given to startFrameDecoders begins at `offset`, instead of through
/// its mapping: a read through the mapping maps a whole cached folio of the
/// file at a time, so that each decoder would hold up to 2 MiB of input. -1
/// goes back to the mapping. The file must stay open while they run.
void readFramesFrom(int fd, uint64_t offset);

/// Whether startFrameDecoders started them and they have not been stopped.
bool frameDecodersRunning();

/// Hands the reader the contents of the next frame: sets `contents` and
/// `size`. A frame a thread decoded comes whole and checked (its size and
/// checksum); one that no thread had begun, the first always, comes as far
/// as the reader has decoded it itself, for decodeMoreOfFrame to carry on.
/// The frame stays the reader's until releaseDecodedFrames gives it back; the
/// frame to take must have a slot, so no more than decodedFrameSlots frames
/// may be held at once. Returns false when no frame is left. Exits with
/// status 2 (the decode message) when the frame is damaged.
bool takeDecodedFrame(const unsigned char** contents, size_t* size);

/// Decodes more of the frame in hand when the reader decodes it itself, and
/// sets `size` to how much of it is decoded now, its checksum checked at its
/// end; false when it is whole already. Exits with status 2 (the decode
/// message) when it is damaged.
bool decodeMoreOfFrame(size_t* size);

/// Gives back the frames before frame number `count` (counted from 0), for
/// frames after them to be decoded into their slots.
void releaseDecodedFrames(size_t count);

/// The slots that decoded frames take turns in: the most frames held at once.
[[nodiscard]] size_t decodedFrameSlots();

/// Stops and joins the threads, each after the frame in its hands, and frees
/// the frames' memory; does nothing when none run.
void stopFrameDecoders();

}  // namespace payload
