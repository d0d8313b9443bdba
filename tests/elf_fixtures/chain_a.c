// A library whose greeting comes from a library of its own.
#include <stdlib.h>

const char* chain_greeting(void);

const char* fixture_greeting(void) { return getenv("ELF_FIXTURE_QUIET") ? "" : chain_greeting(); }
