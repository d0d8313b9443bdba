#include "cache/stamps.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "cache/record.h"
#include "fs/fs.h"
#include "payload_format/payload_format.h"

namespace cache {
namespace {

using payload_format::kKeySize;
using payload_format::kNameCapacity;

constexpr char kStampsTag[8] = {'O', 'F', 'S', 'T', 'A', 'M', 'P', 'S'};
constexpr uint8_t kStampsVersion = 1;
constexpr char kStampsName[] = "stamps";
// Directories of a tree beyond this many are checked entry by entry.
constexpr size_t kMaxStamps = 2048;

// The file holds the machine's own layout: only launchers on this machine
// read it.
struct Stamp {
  uint64_t inode;
  int64_t seconds;
  int64_t nanoseconds;
};

struct StampsFile {
  char tag[8];
  uint8_t version;
  uint8_t unused[7];
  unsigned char key[kKeySize];
  uint64_t count;
  Stamp stamps[kMaxStamps];
};

// The stamps read from the cache, or taken of the tree to store.
StampsFile stamps_file;
bool taken_usable = false;

constexpr size_t stampsFileSize(uint64_t count) {
  return offsetof(StampsFile, stamps) + count * sizeof(Stamp);
}

// Calls `visit` with each directory that holds an entry of the record, as a
// path below the tree: "" for the tree itself first, then each directory once
// for every run of consecutive entries below it, which is once in all when
// the entries come in name order. Stops at the first false. Returns false
// then, or when the record is damaged.
template <typename Visit>
bool forEachDirectory(const unsigned char* record, size_t size, Visit visit) {
  if (!visit("")) return false;
  char directory[kNameCapacity];
  record::Entries entries(record, size);
  const char* previous = "";
  size_t previous_length = 0;
  for (record::Entry entry; entries.next(&entry);) {
    size_t common = 0;
    while (common < entry.length && common < previous_length &&
           previous[common] == entry.name[common]) {
      ++common;
    }
    // The directories within the part shared with the previous name, up to
    // and with its slash, have been visited for that one.
    for (size_t i = common; i < entry.length; ++i) {
      if (entry.name[i] != '/') continue;
      memcpy(directory, entry.name, i);
      directory[i] = '\0';
      if (!visit(directory)) return false;
    }
    previous = entry.name;
    previous_length = entry.length;
  }
  return !entries.damaged();
}

bool stampOf(int tree_fd, const char* directory, Stamp* stamp) {
  struct stat status;
  int result = directory[0] == '\0' ? fstat(tree_fd, &status)
                                    : fstatat(tree_fd, directory, &status, AT_SYMLINK_NOFOLLOW);
  if (result != 0 || !S_ISDIR(status.st_mode)) return false;
  *stamp = {status.st_ino, status.st_ctim.tv_sec, status.st_ctim.tv_nsec};
  return true;
}

bool sameStamp(const Stamp& a, const Stamp& b) {
  return a.inode == b.inode && a.seconds == b.seconds && a.nanoseconds == b.nanoseconds;
}

bool readStamps(int key_fd, const unsigned char* key) {
  int fd = openat(key_fd, kStampsName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat status;
  ssize_t size = -1;
  if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == geteuid()) {
    size = pread(fd, &stamps_file, sizeof stamps_file, 0);
  }
  close(fd);
  return size >= static_cast<ssize_t>(stampsFileSize(0)) &&
         memcmp(stamps_file.tag, kStampsTag, sizeof kStampsTag) == 0 &&
         stamps_file.version == kStampsVersion && memcmp(stamps_file.key, key, kKeySize) == 0 &&
         stamps_file.count <= kMaxStamps &&
         static_cast<size_t>(size) == stampsFileSize(stamps_file.count);
}

// Whether every stamp is older than the clock's current tick, by which the
// file system times a change: a change from now on gets a later time.
bool settled(const StampsFile& file) {
  struct timespec now;
  if (clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0) return false;
  for (uint64_t i = 0; i < file.count; ++i) {
    const Stamp& stamp = file.stamps[i];
    if (stamp.seconds > now.tv_sec ||
        (stamp.seconds == now.tv_sec && stamp.nanoseconds >= now.tv_nsec)) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool stampsMatch(int key_fd, int tree_fd, const unsigned char* record, size_t size,
                 const unsigned char* key) {
  if (!readStamps(key_fd, key)) return false;
  uint64_t at = 0;
  bool same = forEachDirectory(record, size, [&](const char* directory) {
    Stamp now;
    return at < stamps_file.count && stampOf(tree_fd, directory, &now) &&
           sameStamp(now, stamps_file.stamps[at++]);
  });
  return same && at == stamps_file.count;
}

bool takeStamps(int tree_fd, const unsigned char* record, size_t size) {
  uint64_t count = 0;
  // Each directory comes after those it lies in, so a path below the tree
  // only passes through directories already found not to be links.
  bool directories = forEachDirectory(record, size, [&](const char* directory) {
    Stamp stamp;
    if (!stampOf(tree_fd, directory, &stamp)) return false;
    if (count < kMaxStamps) stamps_file.stamps[count] = stamp;
    ++count;
    return true;
  });
  stamps_file.count = count < kMaxStamps ? count : kMaxStamps;
  taken_usable = directories && count <= kMaxStamps && settled(stamps_file);
  return directories;
}

void storeStamps(int key_fd, const unsigned char* key) {
  if (!taken_usable) return;
  taken_usable = false;
  memcpy(stamps_file.tag, kStampsTag, sizeof kStampsTag);
  stamps_file.version = kStampsVersion;
  memset(stamps_file.unused, 0, sizeof stamps_file.unused);
  memcpy(stamps_file.key, key, kKeySize);
  // Written whole before it is named, so that a start that finds the name
  // reads complete stamps, and one killed meanwhile leaves nothing.
  int fd = openat(key_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return;
  size_t size = stampsFileSize(stamps_file.count);
  if (write(fd, &stamps_file, size) == static_cast<ssize_t>(size) &&
      !fs::nameUnnamedFile(fd, key_fd, kStampsName) && errno == EEXIST &&
      unlinkat(key_fd, kStampsName, 0) == 0) {
    (void)fs::nameUnnamedFile(fd, key_fd, kStampsName);
  }
  close(fd);
}

}  // namespace cache
