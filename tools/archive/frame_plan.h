// How an archive is cut into frames: the frame size a pack uses, and the compression jobs
// its threads share out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace archive {

/// The frames an archive is cut into unless the packer is told otherwise: as many as the
/// launcher decodes at once (its reader and its decoder threads), so that an archive decodes
/// on that many cores.
inline constexpr uint64_t kDecodeFrames = 8;
/// No frame of a default cut holds less than this (but for a few bytes in the last): each cut
/// loses the matches that would reach across it and the statistics that the frame after it
/// learns again, some tens of KB of compressed size at level 19, about 1 % of a frame of this
/// size. A repeat that lies farther back than a frame costs more: two builds of one library
/// side by side, cut apart, cost about the second one's compressed size.
inline constexpr size_t kMinFrameSize = size_t{16} << 20;
/// No frame of a default cut holds more than this: the launcher decodes frames ahead into a
/// fixed pool of slots, and the larger a frame, the fewer of them it holds at once.
inline constexpr size_t kMaxFrameSize = size_t{32} << 20;
/// An archive of at most this many bytes stays one frame unless a frame size is asked for:
/// with fewer frames of kMinFrameSize than there are decoders, a cut is as likely to part near
/// repeats as to speed a start (a Python installation's two builds of its library, 11 MiB
/// each: +11 % of size in 3 frames, and no faster on 2 to 15 cores).
inline constexpr uint64_t kOneFrameLimit = 4 * uint64_t{kMinFrameSize};

/// Returns the frame size for an archive of `total` bytes (0 = one frame): `requested` when
/// given, else one frame up to kOneFrameLimit, and above it frames of one size: kDecodeFrames
/// of them or fewer, of kMinFrameSize bytes at least, or more when kDecodeFrames of
/// kMaxFrameSize do not hold it.
size_t frameSizeFor(uint64_t total, std::optional<size_t> requested);

/// Returns how many frames an archive of `total` bytes is cut into, at least one.
uint64_t frameCount(uint64_t total, size_t frame_size);

/// Returns how many compression jobs an archive of `total` bytes gives, at least one: each
/// frame has its own, of kJobSize bytes at most.
uint64_t jobCount(uint64_t total, size_t frame_size);

}  // namespace archive
