// The C library's byte copies, for the static launcher: musl's move 8 bytes a
// step with byte loops at both ends, two to four times slower than these for
// the decoder's copies. Linked into the launcher only; defining both keeps
// musl's own (which share a helper) out of the link.
#include <stddef.h>

#include "launcher/memory_copy.h"

extern "C" {

void* memcpy(void* __restrict destination, const void* __restrict source, size_t size) {
  launcher::copyBytes(destination, source, size);
  return destination;
}

void* memmove(void* destination, const void* source, size_t size) {
  launcher::moveBytes(destination, source, size);
  return destination;
}

}  // extern "C"
