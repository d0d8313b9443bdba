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
// behind go with a later launch from the same directory. The look runs while
// the program runs, in slices between looks at the child, with the handled
// signals blocked: the handler's clean-up never meets a removal half done
// (fs::removeDirectory keeps its walk in static memory), and a signal waits
// one slice at most.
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
  // A directory right below the root keeps its slash.
  const size_t length = look.dir_length == 0 ? 1 : look.dir_length;
  memcpy(stale_path, payload_path, length);
  stale_path[length] = '\0';
  look.dir_fd = open(stale_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return look.dir_fd >= 0;
}

// Removes by path, as the launch that made it would have.
void removeStale(const char* name) {
  memcpy(stale_path, payload_path, look.dir_length);
  stale_path[look.dir_length] = '\0';
  if (paths::appendIfRoom(stale_path, sizeof stale_path, "/") &&
      paths::appendIfRoom(stale_path, sizeof stale_path, name)) {
    (void)fs::removeDirectory(stale_path);
  }
}

// Returns whether the entry was a candidate, which ends the slice: another
// launch's directory, of this user, not a link.
bool examine(const char* name, unsigned char type) {
  if (type != DT_DIR && type != DT_UNKNOWN) return false;
  paths::UnpackName parsed;
  if (!paths::parseUnpackName(name, &parsed) || strcmp(name, look.own_name) == 0) return false;
  struct stat status;
  if (fstatat(look.dir_fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(status.st_mode) ||
      status.st_uid != geteuid()) {
    return false;
  }
  if (!launchMayStillRun(parsed)) removeStale(name);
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
      endReclaim();
      return false;
    }
  }
  bool read_in_slice = false;
  for (;;) {
    const char* name;
    unsigned char type;
    if (listing.next(&name, &type)) {
      if (examine(name, type)) return true;
      continue;
    }
    if (read_in_slice) return true;
    read_in_slice = true;
    if (listing.fill(look.dir_fd) <= 0) {
      endReclaim();
      return false;
    }
  }
}

void endReclaim() {
  if (look.dir_fd >= 0) close(look.dir_fd);
  look.dir_fd = -1;
  look.phase = Phase::kOver;
}

}  // namespace process
