// Expands one template the way the launcher does and prints the result:
//   template_probe [--uid N] TEMPLATE [CAPACITY]
// prints "true" or "false", a newline and the output buffer's text. With
// --uid it first drops to that user id (the caller must be root).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "paths/paths.h"

int main(int argc, char** argv) {
  int arg = 1;
  if (argc > 2 && strcmp(argv[1], "--uid") == 0) {
    if (setuid(static_cast<uid_t>(atoi(argv[2]))) != 0) return 99;
    arg = 3;
  }
  if (arg >= argc) return 98;
  size_t capacity = arg + 1 < argc ? strtoul(argv[arg + 1], nullptr, 10) : paths::kPathCapacity;
  static char output[paths::kPathCapacity];
  bool ok = paths::expandTemplatePath(output, argv[arg], capacity);
  printf("%s\n%s", ok ? "true" : "false", output);
  return 0;
}
