/* A program that needs no file of the system: prints its arguments, one per
 * line, and exits with 3. Linked statically, for runs in an empty root. */
#include <stdio.h>

int main(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) puts(argv[i]);
  return 3;
}
