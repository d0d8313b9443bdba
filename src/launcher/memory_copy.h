// Byte copies for the static launcher, which supplies the C library's memcpy
// and memmove with these: the decoder spends much of its time in them.
#pragma once

#include <stddef.h>

namespace launcher {

/// Copies `size` bytes from `source` to `destination`, front to back in
/// effect: also right where the two overlap with `destination` first.
void copyBytes(void* destination, const void* source, size_t size);

/// Copies `size` bytes from `source` to `destination`, which may overlap in
/// any way.
void moveBytes(void* destination, const void* source, size_t size);

}  // namespace launcher
