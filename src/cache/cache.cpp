#include "cache/cache.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "cache/record.h"
#include "cache/stamps.h"
#include "errors/error_text.h"
#include "errors/errors.h"
#include "fs/fs.h"
#include "paths/paths.h"
#include "payload/payload.h"
#include "process/process.h"

// Below the cache directory, a payload's tree lives in a directory named by
// the first half of its key in hex, which holds the record and the tree:
//
//   KEY/record   written last: the key and every entry (flags, size, name)
//   KEY/tree/    what the program sees as its directory
//   KEY/stamps   added by a later start: the tree's directories as it found
//                them complete
//
// A first start unpacks into ".KEY.PID_TIME.N" beside it and publishes that
// with one rename, so a tree found under KEY is always a complete one, as
// far as the launcher made it. Every launch holds a shared lock on the
// directory it runs from (its copy, later the tree) for its life; a launch
// that removes what is not its own takes the lock exclusively first, without
// waiting, moves the directory aside to ".trash...", and only then removes
// it. A lock goes with the process that held it: the copy of a launcher
// that was killed is free for the next launch to remove.
namespace cache {
namespace {

using payload_format::kKeySize;

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr size_t kRecordHeader = record::kHeaderSize;
constexpr size_t kRecordBuffer = 64 << 10;
// Half the key names the tree: 128 bits tell payloads apart, and the record
// holds the whole key.
constexpr size_t kNameBytes = kKeySize / 2;
constexpr char kTrashPrefix[] = ".trash.";
constexpr char kRecordName[] = "record";
constexpr char kTreeName[] = "tree";
constexpr unsigned kRenameNoReplace = 1;

char cache_path[paths::kPathCapacity];
int cache_fd = -1;
unsigned char key[kKeySize];
char key_name[2 * kNameBytes + 1];
// The tree or private copy this launch runs from, locked shared.
int in_use_fd = -1;
char private_name[128];
int record_fd = -1;
unsigned char record_buffer[kRecordBuffer];
size_t record_used = 0;
uint64_t record_entries = 0;
// The look through the cache directory for what no launch uses.
int listing_fd = -1;
bool listing_done = false;
alignas(8) char listing_buffer[4096];
fs::Listing listing(listing_buffer, sizeof listing_buffer);
unsigned trash_count = 0;
errors::UnknownErrorText error_scratch;

const char* errorReason(int error_number) {
  return errors::errorText(error_number, &error_scratch);
}

void encodeLittleEndian64(uint64_t value, unsigned char* bytes) {
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
}

void appendText(char* buffer, size_t capacity, const char* text) {
  paths::appendOrAbort(buffer, capacity, text);
}

// `out` = the `count` parts one after the other.
void join(char* out, size_t capacity, const char* const* parts, size_t count) {
  out[0] = '\0';
  for (size_t i = 0; i < count; ++i) appendText(out, capacity, parts[i]);
}

// `out` = ".trash.", `key_part`, ".", this launch's id, ".", a new number.
void trashName(char* out, size_t capacity, const char* key_part) {
  errors::DecimalText pid, count;
  const char* parts[] = {kTrashPrefix, key_part,
                         ".",          errors::formatDecimal(getpid(), &pid),
                         ".",          errors::formatDecimal(trash_count++, &count)};
  join(out, capacity, parts, sizeof parts / sizeof parts[0]);
}

// `out` = the cache directory, then each part in turn, "/" between them.
void cachePathOf(char* out, const char* first, const char* second = nullptr) {
  out[0] = '\0';
  appendText(out, paths::kPathCapacity, cache_path);
  const char* parts[] = {first, second};
  for (const char* part : parts) {
    if (part == nullptr) break;
    appendText(out, paths::kPathCapacity, "/");
    appendText(out, paths::kPathCapacity, part);
  }
}

// Why a directory of the cache may not be trusted, or nullptr.
const char* distrust(int fd) {
  struct stat status;
  if (fstat(fd, &status) != 0) return errorReason(errno);
  if (!S_ISDIR(status.st_mode)) return "it is not a directory";
  if (status.st_uid != geteuid()) return "it belongs to another user";
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "others may write to it";
  return nullptr;
}

bool trustedOwner(uid_t owner) { return owner == 0 || owner == geteuid(); }

// Why the directories on the way to the cache directory may not be trusted,
// or nullptr: another user could put something else below them. A link
// must be root's or this user's, and lead to a directory that is root's or
// this user's, which others may not write to unless it is sticky (as /tmp
// is). What is missing the launcher makes itself.
const char* distrustParents(const char* path) {
  char prefix[paths::kPathCapacity];
  for (const char* slash = strchr(path + 1, '/'); slash != nullptr;
       slash = strchr(slash + 1, '/')) {
    size_t length = static_cast<size_t>(slash - path);
    memcpy(prefix, path, length);
    prefix[length] = '\0';
    struct stat link_status, status;
    if (lstat(prefix, &link_status) != 0) return nullptr;
    if (S_ISLNK(link_status.st_mode) && !trustedOwner(link_status.st_uid)) {
      return "a link on its path belongs to another user";
    }
    if (stat(prefix, &status) != 0) return errorReason(errno);
    if (!trustedOwner(status.st_uid)) return "a directory on its path belongs to another user";
    if ((status.st_mode & S_IWOTH) != 0 && (status.st_mode & S_ISVTX) == 0) {
      return "anyone may write to a directory on its path";
    }
  }
  return nullptr;
}

// Marks `fd` in use for as long as it stays open. A termination signal cuts
// the wait short: the launch then ends anyway.
bool lockShared(int fd) { return flock(fd, LOCK_SH) == 0; }

// Whether `name` in the cache directory still is the directory open at `fd`:
// a launch that removes unused trees may have moved it aside meanwhile.
bool stillNamed(int fd, const char* name) {
  struct stat here, named;
  return fstat(fd, &here) == 0 && fstatat(cache_fd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         here.st_dev == named.st_dev && here.st_ino == named.st_ino;
}

void useFromNowOn(int fd) {
  if (in_use_fd >= 0 && in_use_fd != fd) close(in_use_fd);
  in_use_fd = fd;
}

bool isHex(const char* text, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    char c = text[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// ---------------------------------------------------------------- the record

// Whether the entry is in the tree as the record says it was unpacked: a
// link, or a regular file of its size, executable for its owner when it was
// unpacked so.
bool entryPresent(int tree_fd, uint8_t flags, uint64_t size, const char* name) {
  struct stat status;
  if (fstatat(tree_fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if ((flags & payload_format::kFlagSymlink) != 0) return S_ISLNK(status.st_mode);
  if (!S_ISREG(status.st_mode) || static_cast<uint64_t>(status.st_size) != size) return false;
  return (flags & payload_format::kFlagExecutable) == 0 || (status.st_mode & S_IXUSR) != 0;
}

bool entryPresent(int tree_fd, const record::Entry& entry) {
  return entryPresent(tree_fd, entry.flags, entry.size, entry.name);
}

// Checks the record's entries against the tree, all of them or, while the
// stamps of its directories hold, the first; copies the first entry's name,
// the program, to `program_name`. Stores new stamps after a full check.
bool entriesPresent(const unsigned char* record, size_t size, int key_fd, int tree_fd,
                    char* program_name) {
  record::Entries entries(record, size);
  record::Entry program;
  if (!entries.next(&program)) return false;
  memcpy(program_name, program.name, program.length + 1);
  if (stampsMatch(key_fd, tree_fd, record, size, key)) return entryPresent(tree_fd, program);
  // Entries are then looked up by paths that follow no link.
  if (!takeStamps(tree_fd, record, size) || !entryPresent(tree_fd, program)) return false;
  for (record::Entry entry; entries.next(&entry);) {
    if (!entryPresent(tree_fd, entry)) return false;
  }
  if (entries.damaged()) return false;
  storeStamps(key_fd, key);
  return true;
}

// Whether the directory at `key_fd` holds the record of this payload and a
// tree that matches it.
bool recordMatches(int key_fd, char* program_name) {
  int fd = openat(key_fd, kRecordName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat status;
  bool usable = fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == geteuid() &&
                static_cast<size_t>(status.st_size) > kRecordHeader;
  size_t size = usable ? static_cast<size_t>(status.st_size) : 0;
  void* mapped = usable ? mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0) : MAP_FAILED;
  close(fd);
  if (mapped == MAP_FAILED) return false;
  const auto* record = static_cast<const unsigned char*>(mapped);
  bool matches = memcmp(record, record::kTag, sizeof record::kTag) == 0 &&
                 record[sizeof record::kTag] == record::kVersion &&
                 memcmp(record + sizeof record::kTag + 1, key, kKeySize) == 0;
  int tree_fd = matches ? openat(key_fd, kTreeName, kDirectoryFlags) : -1;
  matches = tree_fd >= 0 && distrust(tree_fd) == nullptr &&
            entriesPresent(record, size, key_fd, tree_fd, program_name);
  if (tree_fd >= 0) close(tree_fd);
  munmap(mapped, size);
  return matches;
}

bool writeAll(int fd, const unsigned char* bytes, size_t length) {
  while (length > 0) {
    ssize_t n = write(fd, bytes, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return false;
    }
    bytes += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

void flushRecord() {
  if (!writeAll(record_fd, record_buffer, record_used)) errors::fatalErrorTempFiles();
  record_used = 0;
}

void writeRecordHeader() {
  unsigned char header[kRecordHeader];
  memcpy(header, record::kTag, sizeof record::kTag);
  header[sizeof record::kTag] = record::kVersion;
  memcpy(header + sizeof record::kTag + 1, key, kKeySize);
  encodeLittleEndian64(record_entries, header + kRecordHeader - 8);
  if (pwrite(record_fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) {
    errors::fatalErrorTempFiles();
  }
}

// ---------------------------------------------------------------- publishing

// Moves the directory `name` of the cache aside to `trash`, a name of the
// key part `key_part` that the look for unused trees removes once no launch
// uses it: a fresh one at each try, since a launcher that was killed may have
// left one of this launch's id. False, with errno, when it can't.
bool moveAside(const char* name, const char* key_part, char* trash, size_t capacity) {
  for (int tries = 0; tries < 16; ++tries) {
    trashName(trash, capacity, key_part);
    if (syscall(SYS_renameat2, cache_fd, name, cache_fd, trash, kRenameNoReplace) == 0) return true;
    if (errno != EEXIST) return false;
  }
  return false;
}

// Renames the private copy to the tree's name, unless a directory stands
// there. Returns 0, or the error number.
int renameIntoPlace() {
  if (syscall(SYS_renameat2, cache_fd, private_name, cache_fd, key_name, kRenameNoReplace) == 0) {
    return 0;
  }
  if (errno != ENOSYS && errno != EINVAL) return errno;
  // Without the flag a directory stands in the way only when it is empty.
  struct stat status;
  if (fstatat(cache_fd, key_name, &status, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  return renameat(cache_fd, private_name, cache_fd, key_name) == 0 ? 0 : errno;
}

void treePaths(const char* program_name, char* unpack_dir, char* program) {
  cachePathOf(unpack_dir, key_name, kTreeName);
  program[0] = '\0';
  appendText(program, paths::kPathCapacity, unpack_dir);
  appendText(program, paths::kPathCapacity, "/");
  appendText(program, paths::kPathCapacity, program_name);
}

// Runs the complete tree that another launch published first, when there is
// one, and removes the private copy.
bool runTheirTree(char* unpack_dir, char* program) {
  char their_dir[paths::kPathCapacity];
  char their_program[paths::kPathCapacity];
  if (!findCompleteTree(their_dir, their_program)) return false;
  (void)fs::removeDirectory(process::payload_path, process::payload_identity);
  process::payload_created = 0;
  memcpy(unpack_dir, their_dir, strlen(their_dir) + 1);
  memcpy(program, their_program, strlen(their_program) + 1);
  return true;
}

// ---------------------------------------------------------------- the look for unused trees

bool isCandidate(const char* name) {
  size_t hex = 2 * kNameBytes;
  if (strlen(name) == hex && isHex(name, hex)) return strcmp(name, key_name) != 0;
  if (strncmp(name, kTrashPrefix, sizeof kTrashPrefix - 1) == 0) return true;
  return name[0] == '.' && strlen(name) > hex + 1 && isHex(name + 1, hex) && name[hex + 1] == '.';
}

// The next name of the cache directory's listing, or nullptr at its end.
const char* nextListed() {
  const char* name;
  unsigned char type;
  while (!listing.next(&name, &type)) {
    if (listing.fill(listing_fd) <= 0) return nullptr;
  }
  return name;
}

// Removes the unused directory `name`, moved aside first when it is not
// aside yet, while holding its lock: a launch that waits for that lock then
// finds the tree gone and unpacks anew.
void removeIfUnused(const char* name) {
  int fd = openat(cache_fd, name, kDirectoryFlags);
  if (fd < 0) return;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0 || !stillNamed(fd, name)) {
    close(fd);
    return;
  }
  char aside[sizeof private_name];
  memcpy(aside, name, strlen(name) + 1);
  if (strncmp(name, kTrashPrefix, sizeof kTrashPrefix - 1) != 0) {
    char key_part[2 * kNameBytes + 1];
    memcpy(key_part, name[0] == '.' ? name + 1 : name, 2 * kNameBytes);
    key_part[2 * kNameBytes] = '\0';
    if (!moveAside(name, key_part, aside, sizeof aside)) {
      close(fd);
      return;
    }
  }
  char path[paths::kPathCapacity];
  cachePathOf(path, aside);
  fs::DirectoryIdentity identity = fs::identifyDirectory(path);
  const sigset_t handled = process::handledSignals();
  sigset_t saved;
  sigprocmask(SIG_BLOCK, &handled, &saved);
  (void)fs::removeDirectory(path, identity);
  sigprocmask(SIG_SETMASK, &saved, nullptr);
  close(fd);
}

}  // namespace

const char* openCache(const char* dir, const unsigned char* payload_key) {
  if (strlen(dir) + 1 > sizeof cache_path) return "its path is too long";
  memcpy(cache_path, dir, strlen(dir) + 1);
  memcpy(key, payload_key, kKeySize);
  static const char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < kNameBytes; ++i) {
    key_name[2 * i] = kDigits[key[i] >> 4];
    key_name[2 * i + 1] = kDigits[key[i] & 15];
  }
  key_name[2 * kNameBytes] = '\0';
  const char* parents = distrustParents(cache_path);
  if (parents != nullptr) return parents;
  // The missing directories are made as an entry's are; the cache directory
  // itself must then be this user's own, and not a link.
  char inside[paths::kPathCapacity];
  cachePathOf(inside, key_name);
  fs::createContainingDirectory(inside);
  cache_fd = open(cache_path, kDirectoryFlags);
  if (cache_fd < 0) {
    int error_number = errno;
    struct stat status;
    if (lstat(cache_path, &status) == 0 && S_ISLNK(status.st_mode)) return "it is a symbolic link";
    return errorReason(error_number);
  }
  const char* reason = distrust(cache_fd);
  struct statvfs file_system;
  if (reason == nullptr && fstatvfs(cache_fd, &file_system) == 0 &&
      (file_system.f_flag & ST_NOEXEC) != 0) {
    reason = "its file system does not let programs run";
  }
  if (reason == nullptr && faccessat(cache_fd, ".", W_OK, AT_EACCESS) != 0) {
    reason = errorReason(errno);
  }
  if (reason != nullptr) {
    close(cache_fd);
    cache_fd = -1;
  }
  return reason;
}

bool findCompleteTree(char* unpack_dir, char* program) {
  int fd = openat(cache_fd, key_name, kDirectoryFlags);
  if (fd < 0) return false;
  char program_name[payload_format::kNameCapacity];
  if (!lockShared(fd) || !stillNamed(fd, key_name) || distrust(fd) != nullptr ||
      !recordMatches(fd, program_name)) {
    close(fd);
    return false;
  }
  useFromNowOn(fd);
  treePaths(program_name, unpack_dir, program);
  return true;
}

const char* beginPrivateCopy(uint64_t content_size, char* unpack_dir) {
  struct statvfs room;
  if (fstatvfs(cache_fd, &room) == 0 &&
      static_cast<uint64_t>(room.f_bavail) * room.f_frsize < content_size) {
    return "there is not enough room in it";
  }
  errors::DecimalText pid, attempt_text;
  const char* start = getenv("VELTRO_ONEFILE_START");
  for (unsigned attempt = 0; attempt < 8; ++attempt) {
    const char* parts[] = {".", key_name,
                           ".", errors::formatDecimal(getpid(), &pid),
                           "_", start != nullptr ? start : "0",
                           ".", errors::formatDecimal(attempt, &attempt_text)};
    join(private_name, sizeof private_name, parts, sizeof parts / sizeof parts[0]);
    if (mkdirat(cache_fd, private_name, 0700) != 0) {
      if (errno == EEXIST) continue;
      return errorReason(errno);
    }
    // Until it is locked, another launch may take the new copy for a stopped
    // one's and remove it, even before it is opened.
    int fd = openat(cache_fd, private_name, kDirectoryFlags);
    if (fd < 0 && errno == ENOENT) continue;
    if (fd < 0) return errorReason(errno);
    if (!lockShared(fd) || !stillNamed(fd, private_name)) {
      close(fd);
      continue;
    }
    useFromNowOn(fd);
    cachePathOf(process::payload_path, private_name);
    process::payload_identity = fs::identifyDirectory(process::payload_path);
    process::payload_created = 1;
    record_fd = openat(fd, kRecordName, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (record_fd < 0) errors::fatalErrorTempFileCreate(process::payload_path);
    record_used = kRecordHeader;
    record_entries = 0;
    cachePathOf(unpack_dir, private_name, kTreeName);
    return nullptr;
  }
  return "a private copy can't be made in it";
}

int noRoomError(int error_number) {
  if (error_number == ENOSPC || error_number == EDQUOT) return error_number;
  // A directory that can't be made is not reported: the open below it fails.
  struct statvfs room;
  bool full = cache_fd >= 0 && fstatvfs(cache_fd, &room) == 0 &&
              (room.f_bavail == 0 || (room.f_files != 0 && room.f_favail == 0));
  return error_number == ENOENT && full ? ENOSPC : 0;
}

void recordEntry(const char* name, uint8_t flags, uint64_t size) {
  size_t length = strlen(name) + 1;
  if (record_used + 9 + length > sizeof record_buffer) flushRecord();
  record_buffer[record_used] = flags;
  encodeLittleEndian64(size, record_buffer + record_used + 1);
  memcpy(record_buffer + record_used + 9, name, length);
  record_used += 9 + length;
  ++record_entries;
}

void publishedTreePath(char* out) { cachePathOf(out, key_name, kTreeName); }

bool publishTree(char* unpack_dir, char* program) {
  flushRecord();
  writeRecordHeader();
  if (close(record_fd) != 0) errors::fatalErrorTempFiles();
  record_fd = -1;
  // An archive without entries has no program, and no tree worth keeping.
  if (program[0] == '\0') return true;
  char program_name[payload_format::kNameCapacity];
  const char* relative = program + strlen(unpack_dir) + 1;
  memcpy(program_name, relative, strlen(relative) + 1);
  bool moved_aside = false;
  for (int tries = 0; tries < 4; ++tries) {
    int error_number = renameIntoPlace();
    if (error_number == 0) {
      // The copy is the tree now: nothing of this launch's is left to remove.
      process::payload_created = 0;
      treePaths(program_name, unpack_dir, program);
      return true;
    }
    if (error_number != EEXIST && error_number != ENOTEMPTY) break;
    // Another launch was first, or a damaged tree stands in the way.
    if (runTheirTree(unpack_dir, program)) return true;
    if (moved_aside) break;
    char trash[sizeof private_name];
    moved_aside = moveAside(key_name, key_name, trash, sizeof trash);
    // Another launch's removal of unused trees may have taken it meanwhile.
    if (!moved_aside && errno != ENOENT) break;
  }
  // The tree can't be published: the program runs from the private copy,
  // which the clean-up removes after it, as a fresh directory.
  return false;
}

bool removeUnusedSlice() {
  if (listing_done || cache_fd < 0) return false;
  if (listing_fd < 0) listing_fd = openat(cache_fd, ".", kDirectoryFlags);
  for (const char* name; (name = nextListed()) != nullptr;) {
    if (!isCandidate(name)) continue;
    removeIfUnused(name);
    return true;
  }
  close(listing_fd);
  listing_fd = -1;
  listing_done = true;
  return false;
}

}  // namespace cache
