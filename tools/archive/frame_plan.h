// How an archive is cut into frames: the frame size a pack uses, and the compression jobs
// its threads share out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace archive {

/// Archive bytes per frame unless the packer is told otherwise. Frames let the launcher
/// decode on several cores; each cut loses the matches that would reach across it.
inline constexpr size_t kDefaultFrameSize = size_t{32} << 20;
/// An archive of at most this many bytes stays one frame unless a frame size is asked for:
/// it decodes fast on one core, and cutting it would cost more of its size.
inline constexpr uint64_t kOneFrameLimit = 2 * uint64_t{kDefaultFrameSize};

/// Returns the frame size for an archive of `total` bytes (0 = one frame): `requested` when
/// given, else one frame up to kOneFrameLimit and kDefaultFrameSize above it.
size_t frameSizeFor(uint64_t total, std::optional<size_t> requested);

/// Returns how many frames an archive of `total` bytes is cut into, at least one.
uint64_t frameCount(uint64_t total, size_t frame_size);

/// Returns how many compression jobs an archive of `total` bytes gives, at least one: each
/// frame has its own, of kJobSize bytes at most.
uint64_t jobCount(uint64_t total, size_t frame_size);

}  // namespace archive
