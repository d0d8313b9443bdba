#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "fs/directory_records.h"
#include "fs/fs.h"
#include "fs/top_directory.h"
#include "threads/threads.h"

// A first pass of the removal for large trees, with threads: each walks the
// whole tree, unlinks its share of the files and removes each directory it
// leaves that has become empty, so that the kernel's work for each entry
// (most of it dropping cached pages and freeing blocks) runs on every
// processor at once. It is only a head start: whatever it leaves (mount
// points, entries of unknown kind, anything below its depth limit or
// appearing meanwhile) removeDirectory removes after it, with the same care.
// It never follows a link, never enters a mount point, and enters a
// directory only through a descriptor of its parent.
namespace fs {
namespace {

constexpr int kMaxThreads = 8;
constexpr int kMaxDepth = 16;
constexpr size_t kListingBuffer = 2048;
constexpr size_t kThreadStack = 64 << 10;
using records::isDotOrDotDot;
using records::kDirectoryFlags;
using records::kRecordLengthOffset;
using records::kRecordNameOffset;
using records::kRecordTypeOffset;

struct Share {
  int top_fd;
  unsigned index;
  unsigned count;
};

bool isMine(const char* name, const Share& share) {
  uint32_t hash = 2166136261u;
  for (const char* at = name; *at != '\0'; ++at) {
    hash = (hash ^ static_cast<unsigned char>(*at)) * 16777619u;
  }
  return hash % share.count == share.index;
}

void removeFilesBelow(int dir_fd, int depth, const Share& share) {
  alignas(8) char listing[kListingBuffer];
  for (;;) {
    long size = syscall(SYS_getdents64, dir_fd, listing, sizeof listing);
    if (size <= 0) return;
    for (long offset = 0; offset < size;) {
      const char* record = listing + offset;
      uint16_t length;
      memcpy(&length, record + kRecordLengthOffset, sizeof length);
      offset += length;
      unsigned char type = static_cast<unsigned char>(record[kRecordTypeOffset]);
      const char* name = record + kRecordNameOffset;
      if (type == DT_UNKNOWN || isDotOrDotDot(name)) continue;
      if (type != DT_DIR) {
        if (isMine(name, share)) unlinkat(dir_fd, name, 0);
        continue;
      }
      if (depth + 1 >= kMaxDepth) continue;
      // Where openat2 is missing or refused, the directory is left to the
      // second pass.
      int fd = records::openDirectoryBelow(dir_fd, name);
      if (fd < 0) continue;
      removeFilesBelow(fd, depth + 1, share);
      close(fd);
      // The last thread through a directory finds it empty.
      unlinkat(dir_fd, name, AT_REMOVEDIR);
    }
  }
}

void* removeShare(void* argument) {
  const Share& share = *static_cast<const Share*>(argument);
  // A listing of its own: threads that shared one descriptor would share
  // its place in the listing.
  int fd = openat(share.top_fd, ".", kDirectoryFlags);
  if (fd >= 0) {
    removeFilesBelow(fd, 0, share);
    close(fd);
  }
  return nullptr;
}

}  // namespace

void removeFilesInParallel(const char* path, int threads, const DirectoryIdentity& expected) {
  TopDirectory top;
  if (!openTopDirectory(path, expected, &top)) return;
  if (threads > kMaxThreads) threads = kMaxThreads;
  Share shares[kMaxThreads];
  void* arguments[kMaxThreads];
  for (int i = 1; i < threads; ++i) {
    shares[i] = {top.fd, static_cast<unsigned>(i), static_cast<unsigned>(threads)};
    arguments[i] = &shares[i];
  }
  pthread_t started[kMaxThreads];
  int count = threads::startThreads(started, threads - 1, kThreadStack, removeShare, arguments + 1);
  // The shares of threads that could not be started stay for the second pass.
  shares[0] = {top.fd, 0, static_cast<unsigned>(threads)};
  removeShare(&shares[0]);
  for (int i = 0; i < count; ++i) pthread_join(started[i], nullptr);
  closeTopDirectory(top);
}

}  // namespace fs
