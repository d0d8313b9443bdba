/*
 * Both appends measure first and write only what fits; they differ in how they refuse.
 */
#include <string.h>

#include "errors/errors.h"
#include "paths/paths.h"

namespace paths {

bool appendIfRoom(char* buffer, size_t capacity, const char* text) {
  size_t used = strlen(buffer);
  size_t length = strlen(text);
  // Equality fails too: 5 used plus 3 leaves capacity 8 no terminator.
  if (used + length >= capacity) return false;
  memcpy(buffer + used, text, length + 1);
  return true;
}

void appendOrAbort(char* buffer, size_t capacity, const char* text) {
  if (!appendIfRoom(buffer, capacity, text)) errors::fatalAbort();
}

}  // namespace paths
