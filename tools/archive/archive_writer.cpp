#include "archive_writer.h"

// The experimental section holds the job size, the overlap and the long-distance switch.
#define ZSTD_STATIC_LINKING_ONLY
#include <fcntl.h>
#include <fnmatch.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <stdexcept>

#include "blocked_signals.h"
#include "launcher_note.h"
#include "program_start.h"
#include "settings_frame.h"

namespace archive {
namespace {

namespace fs = std::filesystem;

// How much earlier data each job sees, as a fraction of the overlap the codec would choose
// itself: 7 is a quarter (4 MiB at level 19). With kJobSize it trades 0.1 % of ratio for jobs
// small enough that every core gets work; long-distance matching still spans the window.
constexpr int kOverlapLog = 7;
constexpr size_t kReadChunk = size_t{1} << 20;

std::runtime_error errnoError(const std::string& what, const std::string& path) {
  return std::runtime_error(what + " " + path + ": " + std::strerror(errno));
}

void appendLe64(std::string& out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

/// An open descriptor, closed when it goes.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads up to size bytes, fewer only at the end of the file.
size_t readFull(int fd, char* buffer, size_t size, const std::string& path) {
  size_t got = 0;
  while (got < size) {
    const ssize_t n = read(fd, buffer + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw errnoError("cannot read", path);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

// Opens a file for reading only once it is known to be a regular file: a fifo, device or
// socket that took a planned file's place is refused, never opened (a fifo would wait for
// a writer forever, a device might act on the open). Without follow, a link is refused too.
int openRegular(const std::string& path, bool follow, const std::string& what) {
  const Fd handle(open(path.c_str(), O_PATH | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW)));
  if (handle.get() < 0) throw errnoError(what, path);
  struct stat st {};
  if (fstat(handle.get(), &st) != 0) throw errnoError(what, path);
  if (!S_ISREG(st.st_mode)) throw std::runtime_error("not a regular file: " + path);
  const std::string self = "/proc/self/fd/" + std::to_string(handle.get());
  const int fd = open(self.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw errnoError(what, path);
  return fd;
}

std::string readFile(const std::string& path, const std::string& what) {
  const Fd fd(openRegular(path, /*follow=*/true, what));
  std::string data;
  char buffer[1 << 16];
  while (const size_t got = readFull(fd.get(), buffer, sizeof buffer, path)) {
    data.append(buffer, got);
  }
  return data;
}

std::string entryHeader(std::string_view name, uint8_t flags) {
  std::string out(name);
  out.push_back('\0');
  out.push_back(static_cast<char>(flags));
  return out;
}

std::string linkHeader(std::string_view name, uint8_t flags, std::string_view target) {
  std::string out = entryHeader(name, flags);
  out += target;
  out.push_back('\0');
  return out;
}

std::string fileHeader(std::string_view name, uint8_t flags, uint64_t size) {
  std::string out = entryHeader(name, flags);
  appendLe64(out, size);
  return out;
}

uint8_t kindFlags(Kind kind) {
  switch (kind) {
    case Kind::Executable:
      return kFlagExecutable;
    case Kind::Link:
      return kFlagSymlink;
    case Kind::File:
      break;
  }
  return 0;
}

// ---- zstd frames ----

size_t check(size_t result, const char* what) {
  if (ZSTD_isError(result)) {
    throw std::runtime_error(std::string("zstd: ") + what + ": " + ZSTD_getErrorName(result));
  }
  return result;
}

void setParameter(ZSTD_CCtx* cctx, ZSTD_cParameter parameter, int value, const char* what) {
  check(ZSTD_CCtx_setParameter(cctx, parameter, value), what);
}

// Workers are always at least one: the codec's multithreaded mode gives the same bytes for
// any worker count, its single-threaded mode other ones.
int workerCount(int threads) {
  if (threads < 0) throw std::runtime_error("negative thread count");
  if (threads > 0) return threads;
  const long cores = sysconf(_SC_NPROCESSORS_ONLN);
  return cores > 0 ? static_cast<int>(cores) : 1;
}

void setWorkers(ZSTD_CCtx* cctx, int workers) {
  const size_t result = ZSTD_CCtx_setParameter(cctx, ZSTD_c_nbWorkers, workers);
  // A libzstd built without threads refuses workers; its output decodes just the same.
  if (ZSTD_isError(result) && ZSTD_getErrorCode(result) == ZSTD_error_parameter_unsupported) return;
  check(result, "worker threads");
  setParameter(cctx, ZSTD_c_jobSize, static_cast<int>(kJobSize), "job size");
  setParameter(cctx, ZSTD_c_overlapLog, kOverlapLog, "overlap");
}

void configure(ZSTD_CCtx* cctx, const FrameOptions& options) {
  if (options.window_log > kMaxWindowLog) {
    throw std::runtime_error("window log " + std::to_string(options.window_log) + " is over " +
                             std::to_string(kMaxWindowLog) + ", which the launcher cannot decode");
  }
  setParameter(cctx, ZSTD_c_compressionLevel, options.level, "compression level");
  setParameter(cctx, ZSTD_c_windowLog, options.window_log, "window log");
  // Explicit off, since zstd turns long-distance matching on by itself at high levels.
  setParameter(cctx, ZSTD_c_enableLongDistanceMatching,
               options.long_distance ? ZSTD_ps_enable : ZSTD_ps_disable, "long-distance matching");
  setParameter(cctx, ZSTD_c_checksumFlag, options.checksum ? 1 : 0, "checksum flag");
  setParameter(cctx, ZSTD_c_contentSizeFlag, options.content_size ? 1 : 0, "content size");
  setWorkers(cctx, workerCount(options.threads));
}

std::vector<std::string_view> splitSegments(std::string_view raw,
                                            const std::vector<size_t>& split_at) {
  std::vector<std::string_view> segments;
  size_t start = 0;
  for (const size_t at : split_at) {
    if (at < start || at > raw.size()) {
      throw std::runtime_error("frame split offset " + std::to_string(at) +
                               " is out of order or past the archive end");
    }
    segments.push_back(raw.substr(start, at - start));
    start = at;
  }
  segments.push_back(raw.substr(start));
  return segments;
}

// ---- planning ----

struct stat statOrThrow(const std::string& path, bool follow) {
  struct stat st {};
  if ((follow ? stat(path.c_str(), &st) : lstat(path.c_str(), &st)) != 0) {
    throw errnoError("cannot read", path);
  }
  return st;
}

void requireReadable(const std::string& path, bool follow) {
  const Fd fd(openRegular(path, follow, "cannot read"));
}

// Returns up to `size` bytes from the start of a regular file, following links.
std::string readHead(const std::string& path, size_t size) {
  const Fd fd(openRegular(path, /*follow=*/true, "cannot read"));
  std::string head(size, '\0');
  head.resize(readFull(fd.get(), head.data(), size, path));
  return head;
}

std::string readLink(const std::string& path) {
  std::error_code error;
  const fs::path target = fs::read_symlink(path, error);
  if (error) throw std::runtime_error("cannot read " + path + ": " + error.message());
  return target.string();
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string baseName(const std::string& path) { return fs::path(path).filename().string(); }

// Whether an exclude pattern matches an archive name: a pattern with a '/' matches the whole
// name, '*' staying within a component; one without matches any single component.
bool matches(const std::string& pattern, const std::string& name) {
  if (pattern.find('/') != pattern.npos)
    return fnmatch(pattern.c_str(), name.c_str(), FNM_PATHNAME) == 0;
  size_t start = 0;
  for (;;) {
    const size_t slash = name.find('/', start);
    const std::string component = name.substr(start, slash - start);
    if (fnmatch(pattern.c_str(), component.c_str(), 0) == 0) return true;
    if (slash == name.npos) return false;
    start = slash + 1;
  }
}

/// The walk over the inputs, with what it must recognise on the way.
class Planner {
 public:
  Planner(const WarningSink& warn, const PlanOptions& options)
      : warn_(warn), excludes_(options.excludes) {
    struct stat st {};
    const std::string& skip = options.skip_path;
    if (!skip.empty() && stat(skip.c_str(), &st) == 0 && S_ISREG(st.st_mode)) skip_ = st;
  }

  void addProgram(const Input& program) {
    const std::string name = program.name ? *program.name : baseName(program.path);
    if (const std::string* pattern = excludedBy(name)) {
      throw std::runtime_error("the program is excluded by --exclude " + *pattern + ": " +
                               program.path);
    }
    program_ = statOrThrow(program.path, /*follow=*/true);
    if (skip_ && sameFile(program_, *skip_)) {
      throw std::runtime_error("the output file is the program: " + program.path);
    }
    if (!S_ISREG(program_.st_mode) || !(program_.st_mode & S_IXUSR)) {
      throw std::runtime_error("program is not a regular file with execute permission: " +
                               program.path);
    }
    // Only a warning: a binfmt_misc handler where the packed file runs may still start it.
    if (auto fault = programStartFault(readHead(program.path, kProgramHeadSize))) {
      warn_(*fault + ": " + program.path);
    }
    add(Source{name, Kind::Executable, program.path, static_cast<uint64_t>(program_.st_size), "",
               true});
  }

  // Inputs named on the command line are followed when they are links, as a shell user
  // expects; links inside directories are stored as links.
  void addInput(const Input& input) {
    const struct stat st = statOrThrow(input.path, /*follow=*/true);
    if (S_ISDIR(st.st_mode)) {
      if (input.name && excludedBy(*input.name)) return;
      addTree(input.path, input.name ? *input.name + "/" : "");
    } else if (skip_ && sameFile(st, *skip_)) {
      // Packing it would replace it with the packed file, its contents lost.
      throw std::runtime_error("the output file is an input: " + input.path);
    } else {
      const std::string name = input.name ? *input.name : baseName(input.path);
      if (!excludedBy(name)) addNode(name, input.path, st, /*follow=*/true);
    }
  }

  std::vector<Source> take() { return std::move(sources_); }

 private:
  const std::string* excludedBy(const std::string& name) const {
    for (const std::string& pattern : excludes_) {
      if (matches(pattern, name)) return &pattern;
    }
    return nullptr;
  }

  // An excluded directory is not read at all, so nothing below it can fail the pack.
  void addTree(const std::string& dir, const std::string& prefix) {
    std::error_code error;
    fs::directory_iterator it(dir, error);
    for (; !error && it != fs::directory_iterator(); it.increment(error)) {
      const std::string path = it->path().string();
      const std::string name = prefix + it->path().filename().string();
      if (excludedBy(name)) continue;
      const struct stat st = statOrThrow(path, /*follow=*/false);
      if (S_ISDIR(st.st_mode)) {
        addTree(path, name + "/");
      } else {
        addNode(name, path, st, /*follow=*/false);
      }
    }
    if (error) throw std::runtime_error("cannot read " + dir + ": " + error.message());
  }

  void addNode(const std::string& name, const std::string& path, const struct stat& st,
               bool follow) {
    if (S_ISLNK(st.st_mode)) {
      add(Source{name, Kind::Link, path, 0, readLink(path), false});
    } else if (!S_ISREG(st.st_mode)) {
      warn_("skipping special file " + path);
    } else if (skip_ && sameFile(st, *skip_)) {
      warn_("skipping the output file " + path);
    } else if (!(name == sources_.front().name && sameFile(st, program_))) {
      requireReadable(path, follow);
      const Kind kind = (st.st_mode & S_IXUSR) ? Kind::Executable : Kind::File;
      add(Source{name, kind, path, static_cast<uint64_t>(st.st_size), "", follow});
    }
  }

  void add(Source source) { sources_.push_back(std::move(source)); }

  const WarningSink& warn_;
  const std::vector<std::string>& excludes_;
  std::optional<struct stat> skip_;
  struct stat program_ {};
  std::vector<Source> sources_;
};

// Everything after the program goes in byte order of names, whatever order the directories
// listed them in, so equal inputs give equal bytes.
void sortAfterFirst(std::vector<Source>& sources) {
  std::sort(sources.begin() + 1, sources.end(),
            [](const Source& a, const Source& b) { return a.name < b.name; });
}

// The entries' names and targets, with messages naming the host paths they came from.
void checkSources(const std::vector<Source>& sources) {
  NameSet names;
  for (size_t i = 0; i < sources.size(); ++i) {
    const Source& source = sources[i];
    if (auto fault = nameFault(source.name)) throw std::runtime_error(*fault + ": " + source.path);
    if (source.kind == Kind::Link) {
      if (auto fault = linkTargetFault(source.target)) {
        throw std::runtime_error(*fault + ": " + source.path);
      }
    }
    if (auto clash = names.add(source.name, source.kind == Kind::Link, i)) {
      throw std::runtime_error(clash->what + ": " + sources[clash->earlier].path + " and " +
                               source.path);
    }
  }
}

// ---- writing ----

// Any executable would run in front of the payload, but only a launcher unpacks it: one
// without the launcher's note is refused.
std::string readLauncher(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) throw errnoError("cannot read launcher", path);
  if (!S_ISREG(st.st_mode)) throw std::runtime_error("launcher is not a regular file: " + path);
  std::string launcher = readFile(path, "cannot read launcher");
  if (!launcherVersion(launcher)) {
    throw std::runtime_error("not a onefile launcher (it carries no launcher note): " + path);
  }
  return launcher;
}

// Streams one planned file into the frames, insisting that it still has the planned size.
void writeContents(const Source& source, FrameWriter& frames, const std::function<void()>& tick) {
  const Fd fd(openRegular(source.path, source.follow, "cannot read"));
  std::string buffer(kReadChunk, '\0');
  uint64_t left = source.size;
  while (left > 0) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(left, buffer.size()));
    const size_t got = readFull(fd.get(), buffer.data(), want, source.path);
    if (got < want) throw std::runtime_error("file shrank while packing: " + source.path);
    frames.write(std::string_view(buffer).substr(0, got));
    left -= got;
    tick();
  }
  if (readFull(fd.get(), buffer.data(), 1, source.path) != 0) {
    throw std::runtime_error("file grew while packing: " + source.path);
  }
}

void writeSource(const Source& source, FrameWriter& frames, const std::function<void()>& tick) {
  const uint8_t flags = kindFlags(source.kind);
  if (source.kind == Kind::Link) {
    frames.write(linkHeader(source.name, flags, source.target));
    return;
  }
  frames.write(fileHeader(source.name, flags, source.size));
  writeContents(source, frames, tick);
}

// Compresses the archive of the planned entries, end marker included, as one frame.
void compressSources(const std::vector<Source>& sources, const FrameOptions& options,
                     FrameWriter& frames, PackCounts& counts, const ProgressSink& progress) {
  if (options.content_size) frames.pledge(archiveSize(sources));
  const auto tick = [&] {
    counts.bytes_in = frames.bytesIn();
    progress(counts);
  };
  for (const Source& source : sources) {
    writeSource(source, frames, tick);
    ++counts.entries;
    if (source.kind != Kind::Link) counts.content_bytes += source.size;
    tick();
  }
  frames.write(std::string_view("\0", 1));
  frames.endFrame();
  counts.bytes_in = frames.bytesIn();
}

/// The settings frame of a pack, when it has an unpack template. The frame holds the key of
/// the stream that follows it, which is known only once the stream is written: its room is
/// kept first and filled at the end, so that the stream still goes straight to the file.
class SettingsSlot {
 public:
  SettingsSlot(OutputFile& file, uint64_t offset, const std::optional<std::string>& unpack_template)
      : file_(file), offset_(offset), template_(unpack_template) {
    if (!template_) return;
    key_.emplace();
    file_.write(std::string(size(), '\0'));
  }

  uint64_t size() const { return template_ ? settingsFrameSize(template_->size()) : 0; }
  /// Adds compressed bytes of the stream after the frame to the key.
  void add(std::string_view bytes) {
    if (key_) key_->update(bytes);
  }
  /// Writes the frame into its room, once the whole stream was added.
  void fill() {
    if (template_) file_.writeAt(offset_, encodeSettingsFrame({*template_, key_->finish()}));
  }

 private:
  OutputFile& file_;
  uint64_t offset_;
  const std::optional<std::string>& template_;
  std::optional<Sha256> key_;
};

}  // namespace

// ---- FrameWriter ----

struct FrameWriter::Context {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  std::string chunk = std::string(ZSTD_CStreamOutSize(), '\0');
  ~Context() { ZSTD_freeCCtx(cctx); }
};

FrameWriter::FrameWriter(const FrameOptions& options, Sink sink)
    : context_(std::make_unique<Context>()), sink_(std::move(sink)) {
  if (context_->cctx == nullptr) throw std::runtime_error("zstd: cannot create a context");
  configure(context_->cctx, options);
}

FrameWriter::~FrameWriter() = default;

void FrameWriter::pledge(uint64_t size) {
  check(ZSTD_CCtx_setPledgedSrcSize(context_->cctx, size), "pledged size");
}

// Input goes in with ZSTD_e_continue only: ending on the first call would make zstd treat the
// frame as one-shot and learn its size although none was pledged.
void FrameWriter::write(std::string_view bytes) {
  bytes_in_ += bytes.size();
  ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
  while (in.pos < in.size) {
    ZSTD_outBuffer out{context_->chunk.data(), context_->chunk.size(), 0};
    check(ZSTD_compressStream2(context_->cctx, &out, &in, ZSTD_e_continue), "compress");
    if (out.pos > 0) sink_(std::string_view(context_->chunk).substr(0, out.pos));
  }
}

void FrameWriter::endFrame() {
  ZSTD_inBuffer in{nullptr, 0, 0};
  size_t remaining = 0;
  do {
    ZSTD_outBuffer out{context_->chunk.data(), context_->chunk.size(), 0};
    remaining = check(ZSTD_compressStream2(context_->cctx, &out, &in, ZSTD_e_end), "compress");
    if (out.pos > 0) sink_(std::string_view(context_->chunk).substr(0, out.pos));
  } while (remaining != 0);
}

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

// ---- public functions ----

uint8_t entryFlags(const Entry& entry) {
  return entry.flags ? *entry.flags : kindFlags(entry.kind);
}

std::string encodeArchive(const std::vector<Entry>& entries) {
  size_t total = 1;
  for (const Entry& entry : entries) total += entry.name.size() + entry.data.size() + 10;
  std::string out;
  out.reserve(total);
  for (const Entry& entry : entries) {
    if (entry.kind == Kind::Link) {
      out += linkHeader(entry.name, entryFlags(entry), entry.data);
    } else {
      out += fileHeader(entry.name, entryFlags(entry), entry.data.size());
      out += entry.data;
    }
  }
  out.push_back('\0');
  return out;
}

void validateEntries(const std::vector<Entry>& entries) {
  std::vector<Source> sources;
  sources.reserve(entries.size());
  for (const Entry& entry : entries) {
    const bool link = entry.kind == Kind::Link;
    sources.push_back(Source{entry.name, entry.kind, entry.name, 0, link ? entry.data : "", false});
  }
  checkSources(sources);
}

std::string compressStream(std::string_view raw, const FrameOptions& options) {
  std::string out;
  FrameWriter frames(options, [&](std::string_view bytes) { out += bytes; });
  for (const std::string_view segment : splitSegments(raw, options.split_at)) {
    if (options.content_size) frames.pledge(segment.size());
    frames.write(segment);
    frames.endFrame();
  }
  return out;
}

std::string makePayload(std::string_view compressed_stream) {
  std::string payload(kPayloadMagic);
  payload += compressed_stream;
  payload += trailer(kPayloadMagic.size() + compressed_stream.size());
  return payload;
}

std::string trailer(uint64_t value) {
  std::string out;
  appendLe64(out, value);
  return out;
}

void writePackedFile(const std::string& launcher_path, const std::string& out_path,
                     std::string_view payload) {
  const std::string launcher = readFile(launcher_path, "cannot read launcher");
  OutputFile file(out_path);
  file.write(launcher);
  file.write(payload);
  file.commit(0755);
}

std::vector<Source> planEntries(const Input& program, const std::vector<Input>& inputs,
                                const WarningSink& warn, const PlanOptions& options) {
  Planner planner(warn, options);
  planner.addProgram(program);
  for (const Input& input : inputs) planner.addInput(input);
  std::vector<Source> sources = planner.take();
  sortAfterFirst(sources);
  checkSources(sources);
  return sources;
}

std::vector<Entry> collectEntries(const std::string& program,
                                  const std::vector<std::string>& inputs, const WarningSink& warn) {
  std::vector<Entry> entries;
  std::vector<Input> named;
  for (const std::string& input : inputs) named.push_back(Input{input, std::nullopt});
  for (Source& source : planEntries(Input{program, std::nullopt}, named, warn)) {
    const bool link = source.kind == Kind::Link;
    std::string data = link ? std::move(source.target) : readFile(source.path, "cannot read");
    entries.push_back(Entry{std::move(source.name), source.kind, std::move(data), std::nullopt});
  }
  return entries;
}

uint64_t archiveSize(const std::vector<Source>& sources) {
  uint64_t total = 1;  // the end marker
  for (const Source& source : sources) {
    total += source.name.size() + 2;  // name, NUL, flags
    total += source.kind == Kind::Link ? source.target.size() + 1 : 8 + source.size;
  }
  return total;
}

PackCounts writePack(const std::vector<Source>& sources, const std::string& launcher_path,
                     const std::string& out_path, const FrameOptions& options,
                     const ProgressSink& progress,
                     const std::optional<std::string>& unpack_template) {
  const std::string launcher = readLauncher(launcher_path);
  OutputFile file(out_path);
  file.write(launcher);
  file.write(kPayloadMagic);
  PackCounts counts;
  counts.launcher_bytes = launcher.size();
  SettingsSlot settings(file, launcher.size() + kPayloadMagic.size(), unpack_template);
  counts.settings_bytes = settings.size();
  FrameWriter frames(options, [&](std::string_view bytes) {
    file.write(bytes);
    settings.add(bytes);
    counts.bytes_compressed += bytes.size();
    progress(counts);
  });
  compressSources(sources, options, frames, counts, progress);
  settings.fill();
  file.write(trailer(counts.payloadBytes()));
  file.commit(0755);
  counts.file_size = launcher.size() + counts.payloadBytes() + kTrailerSize;
  return counts;
}

}  // namespace archive
