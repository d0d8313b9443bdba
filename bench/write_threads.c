// write_threads: the machine's write limit for a tree, the reference the launcher's writing is
// held to on C cores. Maps an archive that is already decoded (the launcher's archive layout,
// uncompressed) and has THREADS threads make the tree under a new directory in $TMPDIR, then
// remove it, with plain system calls and no work shared inside a file: the directories level by
// level (parents first), then the entries, each whole file by one thread (create, write, close),
// taken from a shared counter so that the threads stay busy to the end; then every entry is
// unlinked and the directories removed, deepest level first. The threads wait for one another
// between the phases. Each file's bytes go through a small buffer of the thread's own in 32 KiB
// pieces, as the launcher's decoded bytes arrive in a small buffer that is hot in the cache
// (write_only.cpp does the same on one thread). The mapping is populated up front: its page
// faults are no part of writing.
//
// usage: write_threads THREADS ARCHIVE
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

enum { kPieceSize = 32 * 1024, kFlagExecutable = 1, kFlagSymlink = 2, kMaxThreads = 256 };

struct Entry {
  const char* name;
  const char* target;  // a link's target; NULL for a file
  const unsigned char* bytes;
  uint64_t size;
  int executable;
};

struct Directory {
  char* name;
  int depth;
};

struct Tree {
  char root[4096];
  struct Entry* entries;
  size_t entry_count;
  struct Directory* directories;  // by depth, then by name
  size_t directory_count;
  size_t* level_start;  // level_start[d] .. level_start[d + 1]: the directories of depth d + 1
  int levels;
};

static struct Tree tree;
static pthread_barrier_t barrier;
static atomic_size_t next_item;

static void fail(const char* what, const char* name) {
  fprintf(stderr, "write_threads: %s %s: %s\n", what, name ? name : "", strerror(errno));
  exit(2);
}

static void* allocate(size_t count, size_t size) {
  void* memory = calloc(count ? count : 1, size);
  if (memory == NULL) fail("out of memory", NULL);
  return memory;
}

static uint64_t readSize(const unsigned char** at, const unsigned char* end) {
  if (end - *at < 8) fail("archive ends early", NULL);
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | (*at)[i];
  *at += 8;
  return value;
}

static const char* readString(const unsigned char** at, const unsigned char* end) {
  const unsigned char* nul = memchr(*at, '\0', (size_t)(end - *at));
  if (nul == NULL) fail("unterminated name", NULL);
  const char* text = (const char*)*at;
  *at = nul + 1;
  return text;
}

// Reads the archive's entries, up to its end marker, into tree.entries.
static void readEntries(const unsigned char* at, const unsigned char* end) {
  size_t capacity = 1024;
  tree.entries = allocate(capacity, sizeof *tree.entries);
  for (;;) {
    const char* name = readString(&at, end);
    if (name[0] == '\0') return;
    if (at == end) fail("archive ends early", NULL);
    const unsigned char flags = *at++;
    if (tree.entry_count == capacity) {
      capacity *= 2;
      tree.entries = realloc(tree.entries, capacity * sizeof *tree.entries);
      if (tree.entries == NULL) fail("out of memory", NULL);
    }
    struct Entry* entry = &tree.entries[tree.entry_count++];
    *entry = (struct Entry){name, NULL, NULL, 0, (flags & kFlagExecutable) != 0};
    if (flags & kFlagSymlink) {
      entry->target = readString(&at, end);
      continue;
    }
    entry->size = readSize(&at, end);
    if (entry->size > (uint64_t)(end - at)) fail("archive ends early", NULL);
    entry->bytes = at;
    at += entry->size;
  }
}

static int depthOf(const char* name) {
  int depth = 1;
  for (const char* c = name; *c; ++c) depth += *c == '/';
  return depth;
}

static int byDepthThenName(const void* a, const void* b) {
  const struct Directory* x = a;
  const struct Directory* y = b;
  if (x->depth != y->depth) return x->depth - y->depth;
  return strcmp(x->name, y->name);
}

// Every directory that holds an entry, once, grouped by depth.
static void collectDirectories(void) {
  size_t capacity = 1024;
  tree.directories = allocate(capacity, sizeof *tree.directories);
  for (size_t i = 0; i < tree.entry_count; ++i) {
    const char* name = tree.entries[i].name;
    for (const char* slash = strchr(name, '/'); slash; slash = strchr(slash + 1, '/')) {
      if (tree.directory_count == capacity) {
        capacity *= 2;
        tree.directories = realloc(tree.directories, capacity * sizeof *tree.directories);
        if (tree.directories == NULL) fail("out of memory", NULL);
      }
      char* prefix = strndup(name, (size_t)(slash - name));
      if (prefix == NULL) fail("out of memory", NULL);
      tree.directories[tree.directory_count++] = (struct Directory){prefix, depthOf(prefix)};
    }
  }
  qsort(tree.directories, tree.directory_count, sizeof *tree.directories, byDepthThenName);
  size_t kept = 0;
  for (size_t i = 0; i < tree.directory_count; ++i) {
    if (kept > 0 && strcmp(tree.directories[kept - 1].name, tree.directories[i].name) == 0) {
      free(tree.directories[i].name);
      continue;
    }
    tree.directories[kept++] = tree.directories[i];
  }
  tree.directory_count = kept;
  tree.levels = kept ? tree.directories[kept - 1].depth : 0;
  tree.level_start = allocate((size_t)tree.levels + 1, sizeof *tree.level_start);
  for (size_t i = 0, level = 0; level <= (size_t)tree.levels; ++level) {
    while (i < kept && (size_t)tree.directories[i].depth <= level) ++i;
    tree.level_start[level] = i;
  }
}

static void pathOf(char* path, const char* name) {
  if ((size_t)snprintf(path, 4096, "%s/%s", tree.root, name) >= 4096) fail("name too long", name);
}

static void writeFile(const struct Entry* entry, unsigned char* buffer) {
  char path[4096];
  pathOf(path, entry->name);
  if (entry->target != NULL) {
    if (symlink(entry->target, path) != 0) fail("symlink", path);
    return;
  }
  const int fd =
      open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, entry->executable ? 0755 : 0644);
  if (fd < 0) fail("create", path);
  const unsigned char* bytes = entry->bytes;
  for (uint64_t left = entry->size; left > 0;) {
    const size_t piece = left < kPieceSize ? (size_t)left : kPieceSize;
    memcpy(buffer, bytes, piece);
    const ssize_t put = write(fd, buffer, piece);
    if (put <= 0) fail("write", path);
    bytes += put;
    left -= (uint64_t)put;
  }
  if (close(fd) != 0) fail("close", path);
}

// Hands out the items first .. end one at a time from the shared counter, then waits for the
// other threads.
#define EACH_ITEM(first, end, index)                                            \
  for (size_t index = (first) + atomic_fetch_add(&next_item, 1); index < (end); \
       index = (first) + atomic_fetch_add(&next_item, 1))

static void phaseDone(void) {
  // The counter is reset by one thread while all the others wait at the second barrier.
  if (pthread_barrier_wait(&barrier) == PTHREAD_BARRIER_SERIAL_THREAD) next_item = 0;
  pthread_barrier_wait(&barrier);
}

static void directoryLevel(int level, int make) {
  char path[4096];
  EACH_ITEM(tree.level_start[level - 1], tree.level_start[level], i) {
    pathOf(path, tree.directories[i].name);
    if (make ? mkdir(path, 0755) != 0 : rmdir(path) != 0) fail(make ? "mkdir" : "rmdir", path);
  }
  phaseDone();
}

static void* work(void* unused) {
  (void)unused;
  static _Thread_local unsigned char buffer[kPieceSize];
  for (int level = 1; level <= tree.levels; ++level) directoryLevel(level, 1);
  EACH_ITEM(0, tree.entry_count, i) writeFile(&tree.entries[i], buffer);
  phaseDone();
  char path[4096];
  EACH_ITEM(0, tree.entry_count, i) {
    pathOf(path, tree.entries[i].name);
    if (unlink(path) != 0) fail("unlink", path);
  }
  phaseDone();
  for (int level = tree.levels; level >= 1; --level) directoryLevel(level, 0);
  return NULL;
}

static const unsigned char* mapArchive(const char* path, size_t* size) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) fail("open", path);
  *size = (size_t)st.st_size;
  void* bytes = mmap(NULL, *size ? *size : 1, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  if (bytes == MAP_FAILED) fail("mmap", path);
  close(fd);
  return bytes;
}

int main(int argc, char** argv) {
  const int threads = argc == 3 ? atoi(argv[1]) : 0;
  if (threads < 1 || threads > kMaxThreads) {
    fprintf(stderr, "usage: write_threads THREADS ARCHIVE (THREADS 1..%d)\n", kMaxThreads);
    return 2;
  }
  size_t size = 0;
  const unsigned char* archive = mapArchive(argv[2], &size);
  readEntries(archive, archive + size);
  collectDirectories();
  const char* tmp = getenv("TMPDIR");
  snprintf(tree.root, sizeof tree.root, "%s/write_threads_%d", tmp ? tmp : "/tmp", (int)getpid());
  if (mkdir(tree.root, 0700) != 0) fail("mkdir", tree.root);
  pthread_barrier_init(&barrier, NULL, (unsigned)threads);
  pthread_t ids[kMaxThreads];
  for (int i = 0; i < threads; ++i) {
    errno = pthread_create(&ids[i], NULL, work, NULL);
    if (errno != 0) fail("pthread_create", NULL);
  }
  for (int i = 0; i < threads; ++i) pthread_join(ids[i], NULL);
  if (rmdir(tree.root) != 0) fail("rmdir", tree.root);
  return 0;
}
