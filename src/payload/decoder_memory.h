// The decoder's memory, inside the payload module.
#pragma once

#include <stddef.h>

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

namespace payload {

inline constexpr size_t kHugePageSize = 2 << 20;

/// Returns `value` rounded up to a multiple of `unit`.
inline size_t roundUp(size_t value, size_t unit) { return (value + unit - 1) / unit * unit; }

/// Maps `length` bytes of private memory, a multiple of 2 MiB, starting on a
/// 2 MiB boundary and on transparent huge pages where the system gives them:
/// one fault per 2 MiB instead of 512. Null when memory runs out.
unsigned char* mapOnHugePages(size_t length);

/// Memory for the output window and the decoder: blocks from one mapping that
/// asks for transparent huge pages, malloc for what does not fit. Returns null
/// when memory runs out.
void* allocateDecoderMemory(size_t size);

/// Gives back a block of allocateDecoderMemory (null is ignored). The mapping
/// goes away with its last block.
void releaseDecoderMemory(void* address);

/// The allocator the decompression context is created with: the two above.
ZSTD_customMem decoderMemory();

}  // namespace payload
