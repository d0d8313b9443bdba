// The library of a library.
#include <stdlib.h>

const char* chain_greeting(void) {
  return getenv("ELF_FIXTURE_QUIET") ? "" : "greeting from the library's library";
}
