// floor: the least work any unpack-and-run can do for a one-program payload, with no
// decoding. Maps PROGRAM (as a launcher maps its own file), writes its bytes into a new file
// in a new directory under $TMPDIR, starts it, waits for it and removes both.
//
// usage: floor PROGRAM
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

static void fail(const char* what) {
  perror(what);
  exit(2);
}

static void writeAll(int fd, const unsigned char* bytes, size_t size) {
  while (size > 0) {
    ssize_t put = write(fd, bytes, size);
    if (put < 0) fail("write");
    bytes += put;
    size -= (size_t)put;
  }
}

// Returns the mapped bytes of path, of *size bytes.
static unsigned char* mapFile(const char* path, size_t* size) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) fail(path);
  void* bytes = mmap(NULL, (size_t)st.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (bytes == MAP_FAILED) fail("mmap");
  close(fd);
  *size = (size_t)st.st_size;
  return bytes;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: floor PROGRAM\n");
    return 2;
  }
  size_t size = 0;
  unsigned char* bytes = mapFile(argv[1], &size);
  const char* tmp = getenv("TMPDIR");
  char dir[4096];
  char path[4096 + 8];
  snprintf(dir, sizeof dir, "%s/floor_%ld", tmp ? tmp : "/tmp", (long)getpid());
  snprintf(path, sizeof path, "%s/prog", dir);
  if (mkdir(dir, 0700) != 0) fail(dir);
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
  if (fd < 0) fail(path);
  writeAll(fd, bytes, size);
  if (close(fd) != 0) fail("close");
  munmap(bytes, size);

  pid_t child = fork();
  if (child < 0) fail("fork");
  if (child == 0) {
    char* child_argv[] = {path, NULL};
    execv(path, child_argv);
    _exit(127);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child) fail("waitpid");
  if (unlink(path) != 0 || rmdir(dir) != 0) fail("remove");
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
