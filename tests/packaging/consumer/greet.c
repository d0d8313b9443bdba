/* Prints the greeting packed beside it and its arguments; exits with the number of them. */
#include <libgen.h>
#include <stdio.h>
#include <unistd.h>

int main(int argc, char **argv) {
  char path[4096];
  ssize_t length = readlink("/proc/self/exe", path, sizeof path - 32);
  if (length < 0) return 100;
  path[length] = '\0';
  char file[4200];
  snprintf(file, sizeof file, "%s/greeting.txt", dirname(path));
  FILE *greeting = fopen(file, "r");
  if (!greeting) return 101;
  char line[256];
  if (!fgets(line, sizeof line, greeting)) return 102;
  fclose(greeting);
  printf("greeting: %s", line);
  for (int i = 1; i < argc; ++i) printf("arg: %s\n", argv[i]);
  return argc - 1;
}
