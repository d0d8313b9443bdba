// The decoder's memory, inside the payload module.
#pragma once

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

namespace payload {

/// The allocator the decompression context is created with: the library's
/// large buffers (the frame's window, up to 128 MiB) come from mappings that
/// ask for transparent huge pages; everything else comes from malloc.
ZSTD_customMem decoderMemory();

}  // namespace payload
