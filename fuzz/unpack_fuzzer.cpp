// Fuzz target: the archive reader and entry unpacking, fed arbitrary bytes.
//
// Input: one mode byte, then the bytes. With an even mode byte the bytes are an
// archive, which the harness compresses into one real frame with a checksum,
// so that the fuzzer works on entries rather than on the frame format; with an
// odd one they are the compressed stream itself, as the launcher hands it to
// the decoder.
//
// Each input unpacks into a fresh directory inside a scratch directory. The
// payload is the packager's own file and its names are used as they are, so
// an archive may send a write elsewhere on purpose: through a ".." component
// that climbs out, or through a link it unpacked earlier. The harness refuses
// those calls (they fail like a denied write, and the machine is left alone)
// and treats any other call outside the unpack directory, anything else
// appearing in the scratch directory, an unpack directory the removal cannot
// take away, or an end other than exit(2) as a bug.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <string>
#include <string_view>
#include <vector>

#include "fs/fs.h"
#include "launcher/program_start.h"
#include "payload/payload.h"
#include "process/process.h"
#include "trap.h"

// Compiled here rather than linked, so that the harness can reset the
// module's once-per-process state (the unpack directory already made)
// between inputs.
#include "payload/unpack.cpp"

namespace {

// Keeps a single input from filling the disk; writes past it fail with EFBIG,
// which the unpacker reports like any failed write.
constexpr rlim_t kFileSizeLimit = 64 << 20;

std::string scratch_dir;
std::string unpack_dir;
bool unpacking = false;
// Whether this input made a link: only then can a path pass through one, and
// the walk that looks for them (a stat per component) is worth its time.
bool links_made = false;
FILE* open_file = nullptr;

void removeScratch() { (void)fs::removeDirectory(scratch_dir.c_str()); }

bool isLink(const std::string& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

// Whether the unpacker may act on `path`; `follows_last` when the call follows
// a link in the last component. See the top of the file.
bool mayTouch(const char* path, bool follows_last) {
  std::string_view p(path);
  if (p == unpack_dir) return true;
  if (!p.starts_with(unpack_dir) || p[unpack_dir.size()] != '/') {
    fuzzing::fail("call outside the unpack directory:", path);
  }
  std::string prefix = unpack_dir;
  int depth = 0;
  size_t start = unpack_dir.size() + 1;
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    std::string_view component = p.substr(start, end - start);
    bool last = end == p.size();
    start = end + 1;
    if (component.empty() || component == ".") continue;
    if (component == ".." && --depth < 0) return false;
    if (component != "..") ++depth;
    prefix += "/";
    prefix += component;
    if (links_made && (!last || follows_last) && isLink(prefix)) return false;
  }
  return true;
}

void checkScratchHoldsOnlyUnpackDir() {
  DIR* dir = opendir(scratch_dir.c_str());
  if (dir == nullptr) fuzzing::fail("scratch directory gone:", scratch_dir.c_str());
  while (const dirent* entry = readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != ".." && name != "unpack") {
      fuzzing::fail("written outside the unpack directory:", entry->d_name);
    }
  }
  closedir(dir);
}

const std::vector<char>& frameOf(const uint8_t* data, size_t size) {
  static ZSTD_CCtx* context = [] {
    ZSTD_CCtx* made = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(made, ZSTD_c_compressionLevel, 1);
    ZSTD_CCtx_setParameter(made, ZSTD_c_checksumFlag, 1);
    return made;
  }();
  static std::vector<char> frame;
  frame.resize(ZSTD_compressBound(size));
  size_t n = ZSTD_compress2(context, frame.data(), frame.size(), data, size);
  if (ZSTD_isError(n)) fuzzing::fail("compression failed:", ZSTD_getErrorName(n));
  frame.resize(n);
  return frame;
}

// What an exit skipped: the decoder, the entry being written and the
// directory cache, which would otherwise leak or outlive the tree.
void resetUnpacker() {
  payload::releasePayloadDecoder();
  if (open_file != nullptr) fclose(open_file);
  for (int i = 0; i < fs::created_dir_count; ++i) free(fs::created_dir_paths[i]);
  fs::created_dir_count = 0;
  payload::unpack_dir_made = false;
  payload::first_filename[0] = '\0';
  process::payload_created = 0;
  links_made = false;
}

void checkEnd(const fuzzing::Outcome& outcome) {
  if (outcome.end == fuzzing::End::kAborted) fuzzing::fail("aborted");
  if (outcome.end == fuzzing::End::kExited && outcome.status != 2) fuzzing::fail("exit status");
  std::string_view first = payload::first_filename;
  if (!first.empty() && !first.starts_with(unpack_dir + "/")) {
    fuzzing::fail("first entry outside:", payload::first_filename);
  }
  // A complete archive made the directory exactly when it held an entry.
  bool made = access(unpack_dir.c_str(), F_OK) == 0;
  if (outcome.end == fuzzing::End::kReturned && made != !first.empty()) {
    fuzzing::fail("unpack directory made without an entry, or not made for one");
  }
}

void removeUnpackDir() {
  if (access(unpack_dir.c_str(), F_OK) != 0) return;
  if (fs::removeDirectory(unpack_dir.c_str()) != 0 || access(unpack_dir.c_str(), F_OK) == 0) {
    fuzzing::fail("unpack directory not removed");
  }
}

// A large archive's files are created with open by the main thread and with
// openat (from the working directory) by the writer threads. The removal's
// openat calls, below a directory's descriptor, create nothing and pass.
bool creationRefused(int dir_fd, const char* path, int flags) {
  if (!unpacking || (flags & O_CREAT) == 0) return false;
  return dir_fd != AT_FDCWD || !mayTouch(path, (flags & O_NOFOLLOW) == 0);
}

mode_t modeArgument(int flags, va_list arguments) {
  return (flags & O_CREAT) ? static_cast<mode_t>(va_arg(arguments, int)) : 0;
}

}  // namespace

extern "C" {

FILE* __real_fopen(const char* path, const char* mode);
int __real_mkdir(const char* path, mode_t mode);
int __real_symlink(const char* target, const char* path);
int __real_unlink(const char* path);

FILE* __wrap_fopen(const char* path, const char* mode) {
  if (!unpacking) return __real_fopen(path, mode);
  if (!mayTouch(path, true)) {
    errno = EACCES;
    return nullptr;
  }
  open_file = __real_fopen(path, mode);
  return open_file;
}

int __real_fclose(FILE* file);
int __wrap_fclose(FILE* file) {
  if (file == open_file) open_file = nullptr;
  return __real_fclose(file);
}

int __real_open(const char* path, int flags, ...);
int __wrap_open(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  mode_t mode = modeArgument(flags, arguments);
  va_end(arguments);
  if (creationRefused(AT_FDCWD, path, flags)) {
    errno = EACCES;
    return -1;
  }
  return __real_open(path, flags, mode);
}

int __real_openat(int dir_fd, const char* path, int flags, ...);
int __wrap_openat(int dir_fd, const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  mode_t mode = modeArgument(flags, arguments);
  va_end(arguments);
  if (creationRefused(dir_fd, path, flags)) {
    errno = EACCES;
    return -1;
  }
  return __real_openat(dir_fd, path, flags, mode);
}

int __wrap_mkdir(const char* path, mode_t mode) {
  if (unpacking && !mayTouch(path, false)) {
    errno = EACCES;
    return -1;
  }
  return __real_mkdir(path, mode);
}

int __wrap_symlink(const char* target, const char* path) {
  if (unpacking && !mayTouch(path, false)) {
    errno = EACCES;
    return -1;
  }
  int result = __real_symlink(target, path);
  if (result == 0 && unpacking) links_made = true;
  return result;
}

int __wrap_unlink(const char* path) {
  if (unpacking && !mayTouch(path, false)) {
    errno = EACCES;
    return -1;
  }
  return __real_unlink(path);
}

int LLVMFuzzerInitialize(int*, char***) {
  const char* tmp = getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/onefile_fuzz_XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) fuzzing::fail("mkdtemp failed:", pattern.c_str());
  scratch_dir = pattern;
  unpack_dir = scratch_dir + "/unpack";
  atexit(removeScratch);
  signal(SIGXFSZ, SIG_IGN);
  rlimit limit{kFileSizeLimit, kFileSizeLimit};
  setrlimit(RLIMIT_FSIZE, &limit);
  umask(022);
  return 0;
}

// Every launch setting handed out lies in the stream, its NUL included.
static void checkLaunchSettings(const payload::LaunchSettings& launch, const unsigned char* bytes,
                                size_t size) {
  const auto inside = [&](const char* text) {
    const auto* at = reinterpret_cast<const unsigned char*>(text);
    return at >= bytes && at < bytes + size &&
           memchr(at, '\0', static_cast<size_t>(bytes + size - at)) != nullptr;
  };
  for (size_t i = 0; i < launch.argument_count; ++i) {
    if (!inside(launch.arguments[i])) fuzzing::fail("launch argument outside the stream", "");
  }
  for (size_t i = 0; i < launch.variable_count; ++i) {
    if (!inside(launch.variables[i])) fuzzing::fail("launch variable outside the stream", "");
  }
}

int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool raw = data[0] & 1;
  const char* stream = reinterpret_cast<const char*>(data + 1);
  size_t stream_size = size - 1;
  if (!raw) {
    const std::vector<char>& frame = frameOf(data + 1, size - 1);
    stream = frame.data();
    stream_size = frame.size();
  }
  unpacking = true;
  fuzzing::Outcome outcome = fuzzing::runTrapped([&] {
    // A raw stream may open with the packager's settings, path fields and
    // launch settings, read as the launcher reads them; the launch settings
    // are expanded as the launcher expands them.
    static payload::StreamFront front;
    const auto* bytes = reinterpret_cast<const unsigned char*>(stream);
    payload::readStreamFront(bytes, stream_size, &front);
    if (front.archive < bytes || front.archive + front.archive_size != bytes + stream_size ||
        (front.unpack.present &&
         strnlen(front.unpack.unpack_template, sizeof front.unpack.unpack_template) ==
             sizeof front.unpack.unpack_template)) {
      fuzzing::fail("settings read past the stream or their template", "");
    }
    checkLaunchSettings(front.launch, bytes, stream_size);
    launcher::expandLaunchSettings(front.launch, unpack_dir.c_str());
    payload::setPathFieldsDirectory(unpack_dir.c_str());
    payload::createPayloadDecoder(front.archive, front.archive_size);
    payload::unpackPayloadEntries(unpack_dir.c_str());
  });
  unpacking = false;
  checkEnd(outcome);
  checkScratchHoldsOnlyUnpackDir();
  resetUnpacker();
  removeUnpackDir();
  return 0;
}

}  // extern "C"
