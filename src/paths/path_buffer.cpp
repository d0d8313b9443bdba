#include <string.h>

#include "errors/errors.h"
#include "paths/paths.h"

namespace paths {

void appendOrAbort(char* buffer, size_t capacity, const char* text) {
  size_t used = strlen(buffer);
  size_t length = strlen(text);
  if (used + length >= capacity) errors::fatalAbort();
  memcpy(buffer + used, text, length + 1);
}

}  // namespace paths
