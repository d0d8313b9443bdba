#include "output_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <stdexcept>

#include "blocked_signals.h"
#include "file_io.h"

namespace archive {
namespace {

namespace fs = std::filesystem;

// ---- the temporary file's removal on a signal ----

// A named temporary file is removed when SIGINT, SIGTERM or SIGHUP ends the tool; the path
// lives in a fixed buffer, since the handler may only make async-signal-safe calls.
constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP};
char temporary_path[PATH_MAX + 16];
volatile sig_atomic_t temporary_active = 0;

// Runs inside the signal handler.
extern "C" void removeTemporaryAndDie(int signal_number) {
  if (temporary_active) unlink(temporary_path);
  // The disposition is back to the default (SA_RESETHAND), and the signal is not blocked
  // (SA_NODEFER): raising it again ends the tool with it, as the caller expects.
  raise(signal_number);
}

// Signals ignored when the tool started (nohup, a background job) stay ignored.
void installCleanupHandlers() {
  for (const int signal_number : kCleanupSignals) {
    struct sigaction old {};
    if (sigaction(signal_number, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = removeTemporaryAndDie;
    action.sa_flags = SA_RESETHAND | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    sigaction(signal_number, &action, nullptr);
  }
}

/// The clean-up signals, blocked while the temporary path changes, so that the handler never
/// sees it half-written.
sigset_t cleanupSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal_number : kCleanupSignals) sigaddset(&set, signal_number);
  return set;
}

// Creates a temporary file named after path and registers it for removal on a signal.
int makeNamedTemporary(std::string& path) {
  if (path.size() + 8 > sizeof temporary_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  installCleanupHandlers();
  const BlockedSignals blocked(cleanupSignals());
  path += ".XXXXXX";
  const int fd = mkostemp(path.data(), O_CLOEXEC);
  if (fd >= 0) {
    path.copy(temporary_path, path.size());
    temporary_path[path.size()] = '\0';
    temporary_active = 1;
  }
  return fd;
}

void forgetNamedTemporary() {
  const BlockedSignals blocked(cleanupSignals());
  temporary_active = 0;
}

// The file a path finally names, its symbolic links followed (a missing file's link too),
// as a compiler or an archiver writing OUT would reach it.
std::string finalTarget(const std::string& target) {
  fs::path path = target;
  for (int links = 0; links < 40; ++links) {
    std::error_code error;
    if (!fs::is_symlink(fs::symlink_status(path, error))) return path.string();
    const fs::path next = fs::read_symlink(path, error);
    if (error) return path.string();
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  return path.string();
}

}  // namespace

// ---- OutputFile ----

// The file is made without a name (O_TMPFILE) where the file system allows, so that even a
// killed pack leaves nothing behind; elsewhere it gets a temporary name beside the target.
// Only a regular file is ever replaced: a device, fifo or socket at the target stays.
OutputFile::OutputFile(const std::string& target) : target_(target), final_(finalTarget(target)) {
  requireReplaceable();
  const std::string dir = fs::path(final_).parent_path().string();
  fd_ = open(dir.empty() ? "." : dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd_ < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    path_ = final_;
    fd_ = makeNamedTemporary(path_);
    if (fd_ < 0) path_.clear();
  }
  if (fd_ < 0) throw errnoError("cannot write", target_);
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) close(fd_);
  if (!committed_ && !path_.empty()) {
    unlink(path_.c_str());
    forgetNamedTemporary();
  }
}

void OutputFile::requireReplaceable() const {
  struct stat st {};
  if (lstat(final_.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    throw errnoError("cannot write", target_);
  }
  if (!S_ISREG(st.st_mode))
    throw std::runtime_error("cannot write " + target_ + ": not a regular file");
}

void OutputFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t put = ::write(fd_, bytes.data(), bytes.size());
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) throw errnoError("cannot write", target_);
    bytes.remove_prefix(static_cast<size_t>(put));
  }
}

void OutputFile::writeAt(uint64_t offset, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t put = pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) throw errnoError("cannot write", target_);
    bytes.remove_prefix(static_cast<size_t>(put));
    offset += static_cast<uint64_t>(put);
  }
}

// An unnamed file is linked under a free name beside the target first: the rename that
// follows is what replaces the target in one step.
void OutputFile::nameUnnamed() {
  const std::string self = "/proc/self/fd/" + std::to_string(fd_);
  for (unsigned attempt = 0;; ++attempt) {
    path_ = final_ + ".onefile-" + std::to_string(getpid()) + "-" + std::to_string(attempt);
    if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path_.c_str(), AT_SYMLINK_FOLLOW) == 0) return;
    if (errno != EEXIST) {
      path_.clear();
      throw errnoError("cannot write", target_);
    }
  }
}

void OutputFile::commit(mode_t mode) {
  if (fchmod(fd_, mode) != 0 || fsync(fd_) != 0) throw errnoError("cannot write", target_);
  if (path_.empty()) nameUnnamed();
  const int fd = fd_;
  fd_ = -1;
  if (close(fd) != 0) throw errnoError("cannot write", target_);
  // Once more, just before the rename: something may have taken the target's place.
  requireReplaceable();
  const BlockedSignals blocked(cleanupSignals());
  if (rename(path_.c_str(), final_.c_str()) != 0) throw errnoError("cannot write", target_);
  committed_ = true;
  temporary_active = 0;
}

void writePackedFile(const std::string& launcher_path, const std::string& out_path,
                     std::string_view payload) {
  const std::string launcher = readFile(launcher_path, "cannot read launcher");
  OutputFile file(out_path);
  file.write(launcher);
  file.write(payload);
  file.commit(0755);
}

}  // namespace archive
