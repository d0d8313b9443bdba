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
/// No frame of a default cut holds less than this (but a last frame): each cut loses the
/// matches that would reach across it and the statistics that the frame after it learns
/// again, some tens of KB of compressed size at level 19, which a frame of this size makes
/// well under 1 % of its own.
inline constexpr size_t kMinFrameSize = size_t{16} << 20;
/// No frame of a default cut holds more than this: a launcher holds a frame decoded ahead in
/// memory for each of its decoder threads.
inline constexpr size_t kMaxFrameSize = size_t{32} << 20;

/// Returns the frame size for an archive of `total` bytes (0 = one frame): `requested` when
/// given, else the archive cut into frames of one size: kDecodeFrames of them or fewer, of
/// kMinFrameSize bytes at least, or more when kDecodeFrames of kMaxFrameSize do not hold it.
size_t frameSizeFor(uint64_t total, std::optional<size_t> requested);

/// Returns how many frames an archive of `total` bytes is cut into, at least one.
uint64_t frameCount(uint64_t total, size_t frame_size);

/// Returns how many compression jobs an archive of `total` bytes gives, at least one: each
/// frame has its own, of kJobSize bytes at most.
uint64_t jobCount(uint64_t total, size_t frame_size);

}  // namespace archive
