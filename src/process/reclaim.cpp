#include "process/reclaim.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "fs/fs.h"
#include "paths/paths.h"
#include "process/child_state.h"
#include "process/process.h"

// The unpack directories that launches killed before their clean-up left
// behind go with a later launch from the same directory. The launcher looks
// while the program runs, in slices between looks at the child, with the
// handled signals blocked, and checks there only what costs next to
// nothing. The first directory whose launcher no longer runs hands the look
// over to a clean-up process: its check reads every process's environment,
// its removal may take long, and neither may delay the launcher's exit. The
// launcher's own look ends there; the clean-up process goes on from the same
// place in the listing, with the directory the launcher opened, and takes
// every directory of a launch that is over. When the program ends first,
// what the launcher has not read of the listing goes to a clean-up process
// too.
namespace process {
namespace {

constexpr size_t kListingCapacity = 16 * 1024;
constexpr long kProcSuperMagic = 0x9fa0;

enum class Phase { kNotStarted, kListing, kOver };

// The look through the directory that holds the unpack directory, kept
// between slices.
struct Look {
  Phase phase = Phase::kNotStarted;
  int dir_fd = -1;
  // The directory's part of payload_path, and the unpack directory's name.
  size_t dir_length = 0;
  const char* own_name = nullptr;
  // Whether the part of the listing read is used up.
  bool part_used = true;
  // Whether a clean-up process may take the look over: not once one failed
  // to start, nor in process 1 of a PID namespace, whose end ends every
  // process in it.
  bool may_hand_over = false;
  // Set in the clean-up process, which works in the directory.
  bool in_cleanup_process = false;
};

Look look;
char listing_buffer[kListingCapacity];
fs::Listing listing(listing_buffer, sizeof listing_buffer);
char stale_path[paths::kPathCapacity];

// Without the proc file system no launch can be told to have ended.
bool procMounted() {
  struct statfs info;
  return statfs("/proc", &info) == 0 && info.f_type == kProcSuperMagic;
}

bool beginLook() {
  const char* slash = strrchr(payload_path, '/');
  if (slash == nullptr || !procMounted()) return false;
  look.dir_length = static_cast<size_t>(slash - payload_path);
  look.own_name = slash + 1;
  look.may_hand_over = getpid() != 1;
  // A directory right below the root keeps its slash.
  const size_t length = look.dir_length == 0 ? 1 : look.dir_length;
  memcpy(stale_path, payload_path, length);
  stale_path[length] = '\0';
  look.dir_fd = open(stale_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return look.dir_fd >= 0;
}

// The next entry of the part of the listing read; false once it is used up.
bool nextEntry(const char** name, unsigned char* type) {
  look.part_used = !listing.next(name, type);
  return !look.part_used;
}

// Reads the next part: false at the listing's end, or when it can't be read.
bool readPart() {
  look.part_used = listing.fill(look.dir_fd) <= 0;
  return !look.part_used;
}

// Removes the directory that was checked, and nothing put in its place: by
// path, as the launch that made it would have, or in the clean-up process
// by its name in the directory it works in.
void removeStale(const char* name, const struct stat& checked) {
  const fs::DirectoryIdentity identity = {true, false, checked.st_dev, checked.st_ino, 0};
  if (look.in_cleanup_process) {
    (void)fs::removeDirectory(name, identity);
    return;
  }
  memcpy(stale_path, payload_path, look.dir_length);
  stale_path[look.dir_length] = '\0';
  if (paths::appendIfRoom(stale_path, sizeof stale_path, "/") &&
      paths::appendIfRoom(stale_path, sizeof stale_path, name)) {
    (void)fs::removeDirectory(stale_path, identity);
  }
}

// Whether the entry is another launch's directory, of this user, not a link.
bool isCandidate(const char* name, unsigned char type, paths::UnpackName* parsed,
                 struct stat* status) {
  if (type != DT_DIR && type != DT_UNKNOWN) return false;
  if (!paths::parseUnpackName(name, parsed) || strcmp(name, look.own_name) == 0) return false;
  return fstatat(look.dir_fd, name, status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status->st_mode) &&
         status->st_uid == geteuid();
}

void takeIfOver(const char* name, const paths::UnpackName& parsed, const struct stat& status) {
  if (!launchMayStillRun(parsed)) removeStale(name, status);
}

bool examine(const char* name, unsigned char type);

// In the clean-up process: the directory in hand, if any, then the rest of
// the listing to its end.
[[noreturn]] void finishInCleanupProcess(const char* name, const paths::UnpackName* parsed,
                                         const struct stat* status) {
  look.in_cleanup_process = true;
  if (name != nullptr) takeIfOver(name, *parsed, *status);
  do {
    const char* next;
    unsigned char type;
    while (nextEntry(&next, &type)) (void)examine(next, type);
  } while (readPart());
  _exit(0);
}

void endLook() {
  if (look.dir_fd >= 0) close(look.dir_fd);
  look.dir_fd = -1;
  look.phase = Phase::kOver;
}

// Hands the look over with the directory in hand (none: the listing alone);
// false when no clean-up process could be started.
bool handOver(const char* name, const paths::UnpackName* parsed, const struct stat* status) {
  switch (startCleanupProcess(&look.dir_fd)) {
    case CleanupStart::kInCleanupProcess:
      finishInCleanupProcess(name, parsed, status);
    case CleanupStart::kInLauncher:
      endLook();
      return true;
    case CleanupStart::kFailed:
      break;
  }
  look.may_hand_over = false;
  return false;
}

// Returns whether the entry was a candidate, which ends the slice.
bool examine(const char* name, unsigned char type) {
  paths::UnpackName parsed;
  struct stat status;
  if (!isCandidate(name, type, &parsed, &status)) return false;
  if (!look.in_cleanup_process && launcherStillRuns(parsed)) return true;
  if (look.in_cleanup_process || !look.may_hand_over || !handOver(name, &parsed, &status)) {
    takeIfOver(name, parsed, status);
  }
  return true;
}

}  // namespace

bool reclaimSlice() {
  if (look.phase == Phase::kOver) return false;
  // On a processor it shares with the program, the program goes first: the
  // look is what may wait.
  sched_yield();
  ScopedSignalBlock block;
  if (look.phase == Phase::kNotStarted) {
    look.phase = Phase::kListing;
    if (!beginLook()) {
      endLook();
      return false;
    }
  }
  bool read_in_slice = false;
  for (;;) {
    const char* name;
    unsigned char type;
    if (nextEntry(&name, &type)) {
      if (examine(name, type)) return look.phase != Phase::kOver;
      continue;
    }
    if (read_in_slice) return true;
    read_in_slice = true;
    if (!readPart()) {
      endLook();
      return false;
    }
  }
}

void finishReclaim() {
  if (look.phase == Phase::kListing && look.may_hand_over) {
    // The rest of the part read is looked through here at next to no cost:
    // only a directory whose launcher no longer runs, or more of the
    // listing to read, is worth a clean-up process.
    const char* name;
    unsigned char type;
    paths::UnpackName parsed;
    struct stat status;
    bool found = false;
    while (!found && nextEntry(&name, &type)) {
      found = isCandidate(name, type, &parsed, &status) && !launcherStillRuns(parsed);
    }
    if (found) {
      (void)handOver(name, &parsed, &status);
    } else if (readPart()) {
      (void)handOver(nullptr, nullptr, nullptr);
    }
  }
  endLook();
}

}  // namespace process
