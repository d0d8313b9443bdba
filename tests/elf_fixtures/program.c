// Prints the library's greeting, the path of its own executable and the path of every
// file mapped into it, so that a test can tell which loader and libraries it ran with.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

const char* fixture_greeting(void);

int main(void) {
  char exe[4096];
  ssize_t length = readlink("/proc/self/exe", exe, sizeof exe - 1);
  exe[length < 0 ? 0 : length] = '\0';
  printf("%s\nexe %s\n", fixture_greeting(), exe);
  FILE* maps = fopen("/proc/self/maps", "r");
  if (maps == NULL) return 1;
  char line[8192];
  while (fgets(line, sizeof line, maps) != NULL) {
    const char* path = strchr(line, '/');
    if (path != NULL) printf("map %s", path);
  }
  fclose(maps);
  return 0;
}
