#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "errors/errors.h"
#include "fs/fs.h"
#include "payload/path_fields.h"
#include "payload/payload.h"
#include "payload/seen_names.h"
#include "payload/writers.h"
#include "process/process.h"

namespace payload {

char first_filename[paths::kPathCapacity];

namespace {

constexpr size_t kChunkSize = 32 * 1024;

char target_path[paths::kPathCapacity];
bool unpack_dir_made = false;
// The entry in hand, counted from 0 in archive order.
uint32_t entry_index = 0;
void (*entry_observer)(const char* name, uint8_t flags, uint64_t size) = nullptr;

uint64_t readContentSize() {
  unsigned char bytes[8];
  readPayloadChunk(bytes, sizeof bytes);
  return decodeLittleEndian64(bytes);
}

void buildTargetPath(const char* unpack_dir, const char* name) {
  target_path[0] = '\0';
  paths::appendOrAbort(target_path, sizeof target_path, unpack_dir);
  paths::appendOrAbort(target_path, sizeof target_path, "/");
  paths::appendOrAbort(target_path, sizeof target_path, name);
}

// The unpack directory's name is predictable and lies in a shared directory,
// so the launcher makes it itself and refuses whatever already stands there:
// nothing is written into, or later removed from, a directory it did not make.
// With writers running, a directory to make is a creation like a file's: it
// comes after the files queued before it.
void prepareContainingDirectory(const char* unpack_dir) {
  if (!unpack_dir_made) {
    if (!fs::createFreshDirectory(unpack_dir)) errors::fatalErrorTempFileCreate(target_path);
    unpack_dir_made = true;
    // Unless the directory that holds it is what the clean-up removes.
    if (process::payload_created == 0) {
      process::payload_identity = fs::identifyDirectory(unpack_dir);
      process::payload_created = 1;
    }
  }
  // The cache is looked at twice only where the order is kept.
  if (keepsCreationOrder() && !fs::containingDirectoryCached(target_path)) awaitCreations();
  fs::createContainingDirectory(target_path);
}

// Writes the contents into a file that is not a regular one (a fifo or a
// device, through a link), on this thread: a write that blocks there must
// not hold up a writer, and a termination signal cuts it short.
void writeContentsHere(int fd, uint64_t size) {
  static unsigned char chunk[kChunkSize];
  while (size != 0) {
    size_t n = size < kChunkSize ? static_cast<size_t>(size) : kChunkSize;
    readEntryContents(chunk, n);
    for (size_t done = 0; done < n;) {
      ssize_t written = write(fd, chunk + done, n - done);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) {
        if (written == 0) errno = ENOSPC;
        errors::fatalErrorTempFiles();
      }
      done += static_cast<size_t>(written);
    }
    size -= n;
    stopLaunchIfSignalled();
  }
}

bool isRegularFile(int fd) {
  struct stat status;
  return fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
}

void writeContainedFile(FILE* file, uint64_t size) {
  static unsigned char chunk[kChunkSize];
  while (size != 0) {
    size_t n = size < kChunkSize ? static_cast<size_t>(size) : kChunkSize;
    readEntryContents(chunk, n);
    if (fwrite(chunk, 1, n, file) < n) errors::fatalErrorTempFiles();
    size -= n;
    stopLaunchIfSignalled();
  }
}

// A change of mode that failed, with the message it is to be reported with.
struct ModeFailure {
  void (*report)(int error_number);
  int error_number;
};

// Owner execute always; others execute only where the group may read, as
// for a file that is meant to be shared.
ModeFailure changeToExecutable(int fd) {
  struct stat status;
  // Without the current mode there is nothing safe to add bits to.
  if (fstat(fd, &status) != 0) return {errors::reportFstatError, errno};
  mode_t mode = status.st_mode & 07777;
  mode |= S_IXUSR;
  if (mode & S_IRGRP) mode |= S_IXOTH;
  if (fchmod(fd, mode) != 0) return {errors::reportFchmodError, errno};
  return {nullptr, 0};
}

// With writers running, a message waits until every earlier piece is
// written, this entry's own included: a failed write is what the launcher
// reports then, as it would have done before ever reaching these bits.
void reportModeFailure(const ModeFailure& failure) {
  if (failure.report == nullptr) return;
  settleWriters();
  failure.report(failure.error_number);
}

void addExecutableBits(int fd) { reportModeFailure(changeToExecutable(fd)); }

// With writers running. A fresh name whose contents fit one piece goes to the
// writers whole, unless its mode must change: they create it. Other files are
// created here, in archive order, and their contents go to the writers. A name
// that may meet an earlier entry's (the same file, or one in the way of a
// directory to make) waits until every queued file stands; a name that stands
// already (an earlier entry's file, or a link) is opened as "wb" opens it,
// once every queued write has landed, so that the later entry's contents win.
void unpackRegularFileByWriters(const char* unpack_dir, uint8_t flags, uint64_t size,
                                bool may_meet_earlier) {
  if (may_meet_earlier) settleWriters();
  prepareContainingDirectory(unpack_dir);
  bool executable = flags & kFlagExecutable;
  if (!may_meet_earlier && !executable && queueWholeFile(target_path, size, entry_index)) return;
  int fd = openFileForWriters(target_path, O_EXCL);
  if (fd < 0 && errno == EEXIST) {
    settleWriters();
    fd = openFileForWriters(target_path, O_TRUNC);
  }
  if (fd < 0) errors::fatalErrorTempFileCreate(target_path);
  if (!isRegularFile(fd)) {
    writeContentsHere(fd, size);
    size = 0;
  }
  // The mode changes before a writer holds the file: a change meanwhile
  // would wait on the file's lock while the writer writes.
  ModeFailure mode = executable ? changeToExecutable(fd) : ModeFailure{nullptr, 0};
  queueFileContents(fd, size, entry_index, executable);
  if (executable) {
    reportModeFailure(mode);
    queueClose(fd, entry_index);
  }
}

void unpackRegularFile(const char* unpack_dir, uint8_t flags, uint64_t size) {
  prepareContainingDirectory(unpack_dir);
  FILE* file = fopen(target_path, "wb");
  if (file == nullptr) errors::fatalErrorTempFileCreate(target_path);
  // Contents arrive in whole pieces: a stream buffer would only split each
  // piece into two writes.
  setvbuf(file, nullptr, _IONBF, 0);
  writeContainedFile(file, size);
  if (flags & kFlagExecutable) addExecutableBits(fileno(file));
  if (fclose(file) != 0) errors::fatalErrorTempFiles();
}

void unpackSymlink(const char* unpack_dir) {
  const char* link_target = readPayloadFilename();
  prepareContainingDirectory(unpack_dir);
  awaitCreations();
  unlink(target_path);
  if (symlink(link_target, target_path) != 0) errors::fatalErrorTempFileCreate(target_path);
}

// How the writers create files in the file system that holds `unpack_dir`.
// Where it may run out of room while the archive unpacks (fewer names free
// than a margin, or less space than twice the archive), the order of
// creations decides which entry fails, and only there do the threads keep it,
// at the cost of time. Elsewhere, whole files are written unnamed first, except
// in memory, where creating a name costs less than creating a file and then
// naming it.
void chooseHowWritersCreate(const char* unpack_dir) {
  constexpr uint64_t kNameMargin = 1 << 20;
  constexpr long kTmpfsMagic = 0x01021994;
  char parent[paths::kPathCapacity] = {};
  paths::appendOrAbort(parent, sizeof parent, unpack_dir);
  char* slash = strrchr(parent, '/');
  if (slash != nullptr && slash != parent) *slash = '\0';
  struct statfs room = {};
  bool may_fill_up = true;
  if (statfs(parent, &room) == 0) {
    // A file system that counts no names makes them as it needs them.
    bool few_names = room.f_files != 0 && room.f_ffree < kNameMargin;
    uint64_t space = static_cast<uint64_t>(room.f_bavail) * room.f_frsize;
    may_fill_up = few_names || space / 2 < archiveContentSize();
  }
  keepCreationOrder(may_fill_up);
  createWholeFilesUnnamed(!may_fill_up && room.f_type != kTmpfsMagic);
}

}  // namespace

void setEntryObserver(void (*observer)(const char* name, uint8_t flags, uint64_t size)) {
  entry_observer = observer;
}

void unpackPayloadEntries(const char* unpack_dir) {
  // A large tree gets threads to write it and, after the program, to remove it.
  process::large_tree = archiveIsLarge();
  bool by_writers = process::large_tree && startWriters();
  if (by_writers) chooseHowWritersCreate(unpack_dir);
  for (entry_index = 0;; ++entry_index) {
    stopLaunchIfSignalled();
    const char* name = readPayloadFilename();
    if (name[0] == '\0') break;
    buildTargetPath(unpack_dir, name);
    if (first_filename[0] == '\0') memcpy(first_filename, target_path, sizeof target_path);
    uint8_t flags;
    readPayloadChunk(&flags, 1);
    bool may_meet_earlier = by_writers && recordEntryName(name);
    bool link = flags & kFlagSymlink;
    uint64_t size = link ? 0 : readContentSize();
    // Before the link target is read over the name.
    if (entry_observer != nullptr) entry_observer(name, flags, size);
    if (link) {
      // A link must not stand where a writer is yet to create a file.
      if (may_meet_earlier) settleWriters();
      unpackSymlink(unpack_dir);
    } else {
      beginEntryContents(entry_index, size);
      if (by_writers) {
        unpackRegularFileByWriters(unpack_dir, flags, size, may_meet_earlier);
      } else {
        unpackRegularFile(unpack_dir, flags, size);
      }
    }
  }
  finishPathFields();
  finishWriters();
}

}  // namespace payload
