// The byte copies' part that depends on the processor, for aarch64: the
// caller's loop of 16-byte loads and stores is the fast way at every size, so
// no copy is taken apart from it. Each machine has this header in its own
// directory (src/launcher/machine/<machine>), which the build puts on the
// include path.
#pragma once

#include <stddef.h>

namespace launcher {

/// Copies nothing and returns false: the caller's loop copies every size.
[[nodiscard]] inline bool copyLongBytes(unsigned char*, const unsigned char*, size_t) {
  return false;
}

}  // namespace launcher
