/*
 * Builds the packed file in stages: host files become entries, entries become one flat archive,
 * the archive becomes zstd frames, and the frames gain a magic and a length trailer before being
 * written behind the launcher. Each stage hands a complete in-memory value to the next, so the
 * caller decides the order and nothing is shared between stages. Encoding does not check what it
 * is given, which is why collected entries are validated before they are returned. The output is
 * assembled in a temporary file and takes the target's name only once it is complete. Failures
 * surface as std::runtime_error.
 */
#include "archive_writer.h"

// The experimental section holds the on/off values of the long-distance switch.
#define ZSTD_STATIC_LINKING_ONLY
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <numeric>
#include <stdexcept>

namespace archive {
namespace {

namespace fs = std::filesystem;

// Reads errno at the moment of the call, so it must run before any other call that may change
// errno.
std::runtime_error errnoError(const std::string& what, const std::string& path) {
  return std::runtime_error(what + " " + path + ": " + std::strerror(errno));
}

// Lowest byte first, independent of the host's byte order: 258 becomes 02 01 followed by six zero
// bytes.
void appendLe64(std::string& out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

std::string readFile(const std::string& path, const std::string& what = "cannot read") {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw errnoError(what, path);
  std::string data;
  struct stat st {};
  // The size is only a hint for the reservation. The loop below reads until end of file, so a file
  // that grows, shrinks or reports size 0 is still taken as it is read.
  if (fstat(fd, &st) == 0 && st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size));
  char buffer[1 << 16];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // Built before close, which may overwrite the errno that describes the failed read.
      const auto error = errnoError(what, path);
      close(fd);
      throw error;
    }
    if (got == 0) break;
    data.append(buffer, static_cast<size_t>(got));
  }
  close(fd);
  return data;
}

// ---- zstd frames ----

struct CCtxDeleter {
  void operator()(ZSTD_CCtx* cctx) const { ZSTD_freeCCtx(cctx); }
};
using CCtxPtr = std::unique_ptr<ZSTD_CCtx, CCtxDeleter>;

// zstd returns errors encoded in the same size_t as its results. Passing good values through lets
// callers wrap a call and still use its result, as drive does with the count of bytes left to
// flush.
size_t check(size_t result, const char* what) {
  if (ZSTD_isError(result)) {
    throw std::runtime_error(std::string("zstd: ") + what + ": " + ZSTD_getErrorName(result));
  }
  return result;
}

void setParameter(ZSTD_CCtx* cctx, ZSTD_cParameter parameter, int value, const char* what) {
  check(ZSTD_CCtx_setParameter(cctx, parameter, value), what);
}

// Any worker count >= 1 gives the same bytes, so "all cores" stays reproducible across
// machines; 0 workers is zstd's separate single-threaded mode.
int workerCount(int threads) {
  if (threads < 0) throw std::runtime_error("negative thread count");
  if (threads == 1) return 0;
  if (threads > 1) return threads;
  // Reached only for 0, meaning one worker per online core. If the count is unavailable, the
  // fallback is 1 worker rather than 0, which keeps the output bytes the same as on a machine
  // where the count is known.
  const long cores = sysconf(_SC_NPROCESSORS_ONLN);
  return cores > 0 ? static_cast<int>(cores) : 1;
}

void setWorkers(ZSTD_CCtx* cctx, int workers) {
  const size_t result = ZSTD_CCtx_setParameter(cctx, ZSTD_c_nbWorkers, workers);
  // A libzstd built without threads refuses workers; its output decodes just the same.
  if (ZSTD_isError(result) && ZSTD_getErrorCode(result) == ZSTD_error_parameter_unsupported) return;
  check(result, "worker threads");
}

CCtxPtr makeContext(const FrameOptions& options) {
  // Refused here because libzstd itself can accept larger windows on 64-bit builds, so the mistake
  // would otherwise show up only at decoding time.
  if (options.window_log > kMaxWindowLog) {
    throw std::runtime_error("window log " + std::to_string(options.window_log) + " is over " +
                             std::to_string(kMaxWindowLog) + ", which the launcher cannot decode");
  }
  CCtxPtr cctx(ZSTD_createCCtx());
  if (!cctx) throw std::runtime_error("zstd: cannot create a compression context");
  setParameter(cctx.get(), ZSTD_c_compressionLevel, options.level, "compression level");
  setParameter(cctx.get(), ZSTD_c_windowLog, options.window_log, "window log");
  // Explicit off, since zstd turns long-distance matching on by itself at high levels.
  setParameter(cctx.get(), ZSTD_c_enableLongDistanceMatching,
               options.long_distance ? ZSTD_ps_enable : ZSTD_ps_disable, "long-distance matching");
  setParameter(cctx.get(), ZSTD_c_checksumFlag, options.checksum ? 1 : 0, "checksum flag");
  setParameter(cctx.get(), ZSTD_c_contentSizeFlag, options.content_size ? 1 : 0, "content size");
  setWorkers(cctx.get(), workerCount(options.threads));
  return cctx;
}

// Feeds the input through a fixed-size output chunk until the mode's goal is met. With ZSTD_e_end
// that is a return of 0, meaning the frame is complete and flushed. With ZSTD_e_continue it is
// enough that the input is consumed: zstd may still hold compressed bytes inside the context, and
// the later ZSTD_e_end call brings them out.
void drive(ZSTD_CCtx* cctx, ZSTD_inBuffer& in, ZSTD_EndDirective mode, std::string& out) {
  std::string chunk(ZSTD_CStreamOutSize(), '\0');
  size_t remaining = 0;
  do {
    ZSTD_outBuffer buffer{chunk.data(), chunk.size(), 0};
    remaining = check(ZSTD_compressStream2(cctx, &buffer, &in, mode), "compress");
    out.append(chunk.data(), buffer.pos);
  } while (mode == ZSTD_e_end ? remaining != 0 : in.pos < in.size);
}

// Input goes in with ZSTD_e_continue first: ending on the first call would make zstd treat
// the frame as one-shot and learn its size although none was pledged.
void compressFrame(ZSTD_CCtx* cctx, std::string_view segment, bool pledge, std::string& out) {
  // A pledge covers only the next frame, so it is repeated for each segment. It must be set before
  // the first compress call of that frame.
  if (pledge) check(ZSTD_CCtx_setPledgedSrcSize(cctx, segment.size()), "pledged size");
  ZSTD_inBuffer in{segment.data(), segment.size(), 0};
  drive(cctx, in, ZSTD_e_continue, out);
  // The input is already used up here, so this call only closes the frame. It is also what makes
  // an empty segment produce a valid empty frame.
  drive(cctx, in, ZSTD_e_end, out);
}

// Returns one more segment than there are offsets, all of them views into raw. With 10 bytes and
// offsets 4 and 4, the segments are bytes 0 to 3, an empty one, and bytes 4 to 9. An offset equal
// to the size is allowed and leaves the last segment empty.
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

// ---- entry checks ----

// origins[i] names where entries[i] came from, so messages point at the host path.
void checkEntries(const std::vector<Entry>& entries, const std::vector<std::string>& origins) {
  const auto limit = std::to_string(kMaxNameLength);
  // Keys are views into the entries' own names, so the entries must stay unchanged while the map
  // is in use.
  std::map<std::string_view, size_t> seen;
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& entry = entries[i];
    const std::string& origin = origins[i];
    if (entry.name.empty() || entry.name.find('\0') != std::string::npos) {
      throw std::runtime_error("name is empty or holds a NUL byte: " + origin);
    }
    if (entry.name.size() > kMaxNameLength) {
      throw std::runtime_error("name over " + limit + " bytes: " + origin);
    }
    if (entry.kind == Kind::Link &&
        (entry.data.empty() || entry.data.find('\0') != std::string::npos)) {
      throw std::runtime_error("link target is empty or holds a NUL byte: " + origin);
    }
    if (entry.kind == Kind::Link && entry.data.size() > kMaxNameLength) {
      throw std::runtime_error("link target over " + limit + " bytes: " + origin);
    }
    // emplace leaves an existing element alone, so on a duplicate it->second is still the index of
    // the earlier entry, whose origin goes into the message.
    const auto [it, fresh] = seen.emplace(entry.name, i);
    if (!fresh) {
      throw std::runtime_error("duplicate name " + entry.name + ": " + origins[it->second] +
                               " and " + origin);
    }
  }
}

// ---- reading inputs ----

// Entries with the host path each came from, kept side by side for messages.
struct Collection {
  std::vector<Entry> entries;
  std::vector<std::string> origins;

  // Both vectors grow only through here, which keeps origins[i] matched to entries[i].
  void add(Entry entry, std::string origin) {
    entries.push_back(std::move(entry));
    origins.push_back(std::move(origin));
  }
};

struct stat statOrThrow(const std::string& path, bool follow) {
  struct stat st {};
  if ((follow ? stat(path.c_str(), &st) : lstat(path.c_str(), &st)) != 0) {
    throw errnoError("cannot read", path);
  }
  return st;
}

Entry fileEntry(std::string name, const std::string& path, const struct stat& st) {
  // Only the owner's execute bit counts. The other permission bits are not carried into the entry.
  const Kind kind = (st.st_mode & S_IXUSR) ? Kind::Executable : Kind::File;
  return Entry{std::move(name), kind, readFile(path), std::nullopt};
}

Entry linkEntry(std::string name, const std::string& path) {
  std::error_code error;
  // Takes the target text as stored in the link without resolving it, so relative and dangling
  // links are kept as they are.
  const fs::path target = fs::read_symlink(path, error);
  if (error) throw std::runtime_error("cannot read " + path + ": " + error.message());
  return Entry{std::move(name), Kind::Link, target.string(), std::nullopt};
}

// Walks a directory depth first and builds archive names from the prefix: with prefix "" a file
// lib/x.so below dir becomes "lib/x.so". Directories get no entry of their own, so an empty one
// leaves no trace in the archive. A listing error ends the loop, whether it comes from opening or
// advancing, and is thrown after it.
void addTree(const std::string& dir, const std::string& prefix, Collection& out,
             const WarningSink& warn) {
  std::error_code error;
  fs::directory_iterator it(dir, error);
  for (; !error && it != fs::directory_iterator(); it.increment(error)) {
    const std::string path = it->path().string();
    const std::string name = prefix + it->path().filename().string();
    // Links are not followed inside a tree, so a link to a directory is stored as a link and
    // cannot send the recursion round in a cycle.
    const struct stat st = statOrThrow(path, /*follow=*/false);
    if (S_ISDIR(st.st_mode)) {
      addTree(path, name + "/", out, warn);
    } else if (S_ISLNK(st.st_mode)) {
      out.add(linkEntry(name, path), path);
    } else if (S_ISREG(st.st_mode)) {
      out.add(fileEntry(name, path, st), path);
    } else {
      warn("skipping special file " + path);
    }
  }
  if (error) throw std::runtime_error("cannot read " + dir + ": " + error.message());
}

std::string baseName(const std::string& path) { return fs::path(path).filename().string(); }

// Inputs named on the command line are followed when they are links, as a shell user expects.
void addInput(const std::string& input, Collection& out, const WarningSink& warn) {
  const struct stat st = statOrThrow(input, /*follow=*/true);
  if (S_ISDIR(st.st_mode)) {
    // The empty prefix puts the directory's contents at the archive root without the directory's
    // own name. Two input directories that both hold "a.txt" therefore collide, which checkEntries
    // reports with both host paths.
    addTree(input, "", out, warn);
  } else if (S_ISREG(st.st_mode)) {
    out.add(fileEntry(baseName(input), input, st), input);
  } else {
    warn("skipping special file " + input);
  }
}

Entry programEntry(const std::string& program) {
  const struct stat st = statOrThrow(program, /*follow=*/true);
  if (!S_ISREG(st.st_mode)) throw std::runtime_error("program is not a regular file: " + program);
  // Marked executable whatever its mode bits say, unlike the files that go through fileEntry.
  return Entry{baseName(program), Kind::Executable, readFile(program), std::nullopt};
}

// Everything after the program goes in byte order of names, whatever order the directories
// listed them in, so equal inputs give equal bytes.
void sortAfterFirst(Collection& collection) {
  // Needs at least one entry, or the subtraction would wrap around. collectEntries guarantees it
  // by adding the program first.
  std::vector<size_t> order(collection.entries.size() - 1);
  std::iota(order.begin(), order.end(), 1);
  // Sorts indices rather than entries so that each origin can move along with its entry. For app,
  // b, a the order goes from 1, 2 to 2, 1, giving app, a, b.
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return collection.entries[a].name < collection.entries[b].name;
  });
  Collection sorted;
  sorted.add(std::move(collection.entries[0]), std::move(collection.origins[0]));
  for (const size_t i : order) {
    sorted.add(std::move(collection.entries[i]), std::move(collection.origins[i]));
  }
  collection = std::move(sorted);
}

// ---- writing the packed file ----

// A file beside the target that replaces it on commit and vanishes otherwise.
class TempFile {
 public:
  // The temporary name extends the target's path, so both lie in the same directory and the final
  // rename stays within one filesystem. mkstemp replaces the X characters in path_ itself, which
  // afterwards holds the real name.
  explicit TempFile(const std::string& target) : target_(target), path_(target + ".XXXXXX") {
    fd_ = mkstemp(path_.data());
    if (fd_ < 0) throw errnoError("cannot write", target_);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd_ >= 0) close(fd_);
    // Any exception before the rename succeeds ends up here, so a failed write leaves the old
    // target untouched and no partial file behind.
    if (!committed_) unlink(path_.c_str());
  }

  void write(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t put = ::write(fd_, bytes.data(), bytes.size());
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) throw errnoError("cannot write", target_);
      // write may accept fewer bytes than offered, so the loop drops what was taken and offers the
      // rest.
      bytes.remove_prefix(static_cast<size_t>(put));
    }
  }

  void commit(mode_t mode) {
    // mkstemp creates the file readable and writable by its owner only, hence the explicit mode,
    // which the umask does not reduce. The fsync comes before the rename so that the target's name
    // is not given to contents that have yet to reach the disk.
    if (fchmod(fd_, mode) != 0 || fsync(fd_) != 0) throw errnoError("cannot write", target_);
    const int fd = fd_;
    // Cleared before close so that the destructor does not close the same descriptor again, even
    // when close reports an error.
    fd_ = -1;
    if (close(fd) != 0) throw errnoError("cannot write", target_);
    if (rename(path_.c_str(), target_.c_str()) != 0) throw errnoError("cannot write", target_);
    committed_ = true;
  }

 private:
  std::string target_;
  std::string path_;
  int fd_ = -1;
  bool committed_ = false;
};

}  // namespace

uint8_t entryFlags(const Entry& entry) {
  // Overrides only the byte that is written. encodeArchive still picks the layout of the data from
  // the kind.
  if (entry.flags) return *entry.flags;
  switch (entry.kind) {
    case Kind::Executable:
      return kFlagExecutable;
    case Kind::Link:
      return kFlagLink;
    case Kind::File:
      break;
  }
  return 0;
}

std::string encodeArchive(const std::vector<Entry>& entries) {
  size_t total = 1;
  // The 10 bytes are the name's NUL, the flags byte and the 8-byte size; the initial 1 is the end
  // marker. A link needs only 3 extra bytes, so the reservation may be too large but not too
  // small.
  for (const Entry& entry : entries) total += entry.name.size() + entry.data.size() + 10;
  std::string out;
  out.reserve(total);
  for (const Entry& entry : entries) {
    out += entry.name;
    out.push_back('\0');
    out.push_back(static_cast<char>(entryFlags(entry)));
    // A link target is ended by a NUL, while file contents carry their length in front and may
    // hold any byte. A file "a" containing "hi" takes 13 bytes: 2 for the name, 1 for flags, 8 for
    // the size and 2 of contents.
    if (entry.kind == Kind::Link) {
      out += entry.data;
      out.push_back('\0');
    } else {
      appendLe64(out, entry.data.size());
      out += entry.data;
    }
  }
  // A NUL where the next name would begin ends the archive. An entry with an empty name would look
  // the same, which is one reason checkEntries refuses it.
  out.push_back('\0');
  return out;
}

void validateEntries(const std::vector<Entry>& entries) {
  std::vector<std::string> names;
  names.reserve(entries.size());
  // There are no host paths here, so each name doubles as its own origin in messages.
  for (const Entry& entry : entries) names.push_back(entry.name);
  checkEntries(entries, names);
}

std::string compressStream(std::string_view raw, const FrameOptions& options) {
  const CCtxPtr cctx = makeContext(options);
  std::string out;
  // All frames share one context, whose parameters persist from frame to frame.
  for (const std::string_view segment : splitSegments(raw, options.split_at)) {
    compressFrame(cctx.get(), segment, options.content_size, out);
  }
  return out;
}

std::string makePayload(std::string_view compressed_stream) {
  std::string payload(kPayloadMagic);
  payload += compressed_stream;
  // The trailer counts the magic and the stream but not its own 8 bytes: a 100-byte stream gives
  // the value 103 and a payload of 111 bytes.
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
  // Read before the temporary file is created, so an unreadable launcher fails without touching
  // the output directory.
  const std::string launcher = readFile(launcher_path, "cannot read launcher");
  TempFile file(out_path);
  file.write(launcher);
  file.write(payload);
  file.commit(0755);
}

std::vector<Entry> collectEntries(const std::string& program,
                                  const std::vector<std::string>& inputs) {
  return collectEntries(program, inputs, [](const std::string& warning) {
    std::cerr << "onefile: warning: " << warning << "\n";
  });
}

std::vector<Entry> collectEntries(const std::string& program,
                                  const std::vector<std::string>& inputs, const WarningSink& warn) {
  Collection collection;
  // Has to be added first: sortAfterFirst keeps index 0 in place and orders only the rest.
  collection.add(programEntry(program), program);
  for (const std::string& input : inputs) addInput(input, collection, warn);
  // Sorting before checking also makes the first reported fault independent of directory listing
  // order.
  sortAfterFirst(collection);
  checkEntries(collection.entries, collection.origins);
  // A member of a local object is not moved implicitly on return, so without std::move all file
  // contents would be copied.
  return std::move(collection.entries);
}

}  // namespace archive
