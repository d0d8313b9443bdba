// python_entry: the first entry of the python case's tree, which runs the interpreter beside
// it. The launcher starts the first entry with the packed file's path as argv[0], and CPython
// looks for its library relative to argv[0]: started so, the interpreter would miss the
// packed lib/python3.11 and fall back to the library it was built for, /usr/lib/python3.11.
// Started by this program under its own path in the tree, it finds the packed one, with no
// environment variable.
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static const char kInterpreter[] = "python3.11";

int main(int argc, char** argv) {
  static char path[PATH_MAX];
  // The running file, in the unpacked tree, whatever the caller named in argv[0].
  ssize_t length = readlink("/proc/self/exe", path, sizeof path - sizeof kInterpreter);
  if (length <= 0 || (size_t)length >= sizeof path - sizeof kInterpreter) {
    perror("python_entry: /proc/self/exe");
    return 127;
  }
  path[length] = '\0';
  strcpy(strrchr(path, '/') + 1, kInterpreter);
  if (argc > 0) argv[0] = path;
  char* no_arguments[] = {path, NULL};
  execv(path, argc > 0 ? argv : no_arguments);
  perror(path);
  return 127;
}
