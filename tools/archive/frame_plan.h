// How an archive is cut into frames: the frame size a pack uses, and the compression jobs
// its threads share out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace archive {

/// The largest frame of a default cut. Each cut loses the matches that would reach across
/// it and the statistics that the frame after it learns again: some 30 to 45 KB of
/// compressed size at level 19, so that frames of this size cost 0.75 to 0.95 % of the
/// compressed size of a tree of programs and libraries (about 3:1) against one frame. The
/// launcher decodes frames ahead into a fixed pool of slots: the smaller a frame, the more
/// of them decode at once (six of this size).
inline constexpr size_t kFrameSize = size_t{12} << 20;
/// An archive of at most this many bytes stays one frame unless a frame size is asked for:
/// with few frames, a cut is as likely to part near repeats as to speed a start (a Python
/// installation's two builds of its library, 11 MiB each: +11 % of size in 3 frames, and
/// no faster on 2 to 15 cores).
inline constexpr uint64_t kOneFrameLimit = uint64_t{64} << 20;

/// Returns the frame size for an archive of `total` bytes (0 = one frame): `requested` when
/// given, else one frame up to kOneFrameLimit, and above it frames of one size, as few as
/// hold it in frames of kFrameSize, but no more than the launcher decodes ahead (larger
/// frames then).
size_t frameSizeFor(uint64_t total, std::optional<size_t> requested);

/// Returns how many frames an archive of `total` bytes is cut into, at least one.
uint64_t frameCount(uint64_t total, size_t frame_size);

/// Returns how many compression jobs an archive of `total` bytes gives, at least one: each
/// frame has its own, of kJobSize bytes at most.
uint64_t jobCount(uint64_t total, size_t frame_size);

}  // namespace archive
