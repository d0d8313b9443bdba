// The library the fixture programs call. It asks the C library for something so that it
// needs it whatever the linker drops by default.
#include <stdlib.h>

const char* fixture_greeting(void) {
  return getenv("ELF_FIXTURE_QUIET") ? "" : "greeting from the fixture library";
}
