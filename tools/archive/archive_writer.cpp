#include "archive_writer.h"

// The experimental section holds the job size, the overlap and the long-distance switch.
#define ZSTD_STATIC_LINKING_ONLY
#include <fcntl.h>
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
#include "file_io.h"
#include "frame_pipeline.h"
#include "frame_plan.h"
#include "launcher_note.h"
#include "settings_frame.h"

namespace archive {
namespace {

namespace fs = std::filesystem;

// How much earlier data each job sees, as a fraction of the overlap the codec would choose
// itself: 7 is a quarter (4 MiB at level 19). With kJobSize it trades 0.1 % of ratio for jobs
// small enough that every core gets work; long-distance matching still spans the window.
constexpr int kOverlapLog = 7;
constexpr size_t kReadChunk = size_t{1} << 20;

using Write = std::function<void(std::string_view)>;

void appendLe64(std::string& out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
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
  // Workers are always at least one: the codec's multithreaded mode gives the same bytes for
  // any worker count, its single-threaded mode other ones.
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
void writeHostContents(const Source& source, const Write& write,
                       const std::function<void()>& tick) {
  const Fd fd(openRegular(source.path, source.follow, "cannot read"));
  std::string buffer(kReadChunk, '\0');
  uint64_t left = source.size;
  while (left > 0) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(left, buffer.size()));
    const size_t got = readFull(fd.get(), buffer.data(), want, source.path);
    if (got < want) throw std::runtime_error("file shrank while packing: " + source.path);
    write(std::string_view(buffer).substr(0, got));
    left -= got;
    tick();
  }
  if (readFull(fd.get(), buffer.data(), 1, source.path) != 0) {
    throw std::runtime_error("file grew while packing: " + source.path);
  }
}

void writeContents(const Source& source, const Write& write, const std::function<void()>& tick) {
  if (!source.contents) return writeHostContents(source, write, tick);
  const std::string_view contents = *source.contents;
  for (size_t at = 0; at < contents.size(); at += kReadChunk) {
    write(contents.substr(at, kReadChunk));
    tick();
  }
}

void writeSource(const Source& source, const Write& write, const std::function<void()>& tick) {
  const uint8_t flags = kindFlags(source.kind);
  if (source.kind == Kind::Link) {
    write(linkHeader(source.name, flags, source.target));
    return;
  }
  write(fileHeader(source.name, flags, source.size));
  writeContents(source, write, tick);
}

// Writes the archive of the planned entries, end marker included.
void writeArchive(const std::vector<Source>& sources, const Write& write, PackCounts& counts,
                  const ProgressSink& progress) {
  const auto counted = [&](std::string_view bytes) {
    write(bytes);
    counts.bytes_in += bytes.size();
  };
  const auto tick = [&] { progress(counts); };
  for (const Source& source : sources) {
    writeSource(source, counted, tick);
    ++counts.entries;
    if (source.kind != Kind::Link) counts.content_bytes += source.size;
    tick();
  }
  counted(std::string_view("\0", 1));
}

// An archive that fits one frame streams through one context; a longer one is cut into
// frames that compress at once.
void compressSources(const std::vector<Source>& sources, const FrameOptions& options,
                     const FrameWriter::Sink& sink, PackCounts& counts,
                     const ProgressSink& progress) {
  const uint64_t total = archiveSize(sources);
  if (frameCount(total, options.frame_size) > 1) {
    FramePipeline frames(options, total, sink);
    writeArchive(
        sources, [&](std::string_view bytes) { frames.write(bytes); }, counts, progress);
    return frames.finish();
  }
  FrameWriter frames(options, sink);
  if (options.content_size) frames.pledge(total);
  writeArchive(
      sources, [&](std::string_view bytes) { frames.write(bytes); }, counts, progress);
  frames.endFrame();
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

// ---- public functions ----

int workerCount(int threads) {
  if (threads < 0) throw std::runtime_error("negative thread count");
  if (threads > 0) return threads;
  const long cores = sysconf(_SC_NPROCESSORS_ONLN);
  return cores > 0 ? static_cast<int>(cores) : 1;
}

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
    sources.push_back(
        Source{entry.name, entry.kind, entry.name, 0, link ? entry.data : "", false, nullptr});
  }
  checkSources(sources);
}

std::string compressStream(std::string_view raw, const FrameOptions& options) {
  std::string out;
  const auto sink = [&](std::string_view bytes) { out += bytes; };
  if (options.frame_size > 0) {
    if (!options.split_at.empty()) throw std::runtime_error("both split offsets and frame size");
    FramePipeline frames(options, raw.size(), sink);
    frames.write(raw);
    frames.finish();
    return out;
  }
  FrameWriter frames(options, sink);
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
                     const std::optional<std::string>& unpack_template,
                     const std::vector<EntryPathField>& path_fields, const LaunchSettings& launch) {
  const std::string launcher = readLauncher(launcher_path);
  OutputFile file(out_path);
  file.write(launcher);
  file.write(kPayloadMagic);
  PackCounts counts;
  counts.launcher_bytes = launcher.size();
  SettingsSlot settings(file, launcher.size() + kPayloadMagic.size(), unpack_template);
  // The path fields and the launch settings come before the archive, under the key: a cached
  // tree holds the one, and is started with the other.
  const std::string frames = encodePathFieldsFrame(path_fields) + encodeLaunchSettingsFrame(launch);
  file.write(frames);
  settings.add(frames);
  counts.settings_bytes = settings.size() + frames.size();
  const auto sink = [&](std::string_view bytes) {
    file.write(bytes);
    settings.add(bytes);
    counts.bytes_compressed += bytes.size();
    progress(counts);
  };
  compressSources(sources, options, sink, counts, progress);
  settings.fill();
  file.write(trailer(counts.payloadBytes()));
  file.commit(0755);
  counts.file_size = launcher.size() + counts.payloadBytes() + kTrailerSize;
  return counts;
}

}  // namespace archive
