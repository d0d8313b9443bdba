#include <stdlib.h>
#include <string.h>

#include "paths/paths.h"

namespace paths {

void appendOrAbort(char* buffer, size_t capacity, const char* text) {
  size_t used = strlen(buffer);
  size_t length = strlen(text);
  if (used + length >= capacity) abort();
  memcpy(buffer + used, text, length + 1);
}

}  // namespace paths
