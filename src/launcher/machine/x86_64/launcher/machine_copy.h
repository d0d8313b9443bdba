// The byte copies' part that depends on the processor, for x86-64: long
// copies take the processor's string copy, which it runs at full speed
// (enhanced "rep movsb"), front to back. Each machine has this header in its
// own directory (src/launcher/machine/<machine>), which the build puts on the
// include path; inline, as the copies are the decoder's hottest calls.
#pragma once

#include <stddef.h>

namespace launcher {

/// Below this the string copy's start-up costs more than a loop of blocks.
inline constexpr size_t kStringCopyFrom = 2048;

/// Copies `size` bytes (more than 32) from `source` to `destination`, front to
/// back in effect, and returns true; returns false, having copied nothing,
/// when the machine has no faster way for this size than the caller's loop.
[[nodiscard]] inline bool copyLongBytes(unsigned char* destination, const unsigned char* source,
                                        size_t size) {
  if (size >= kStringCopyFrom) {
    asm volatile("rep movsb" : "+D"(destination), "+S"(source), "+c"(size) : : "memory");
    return true;
  }
  return false;
}

}  // namespace launcher
