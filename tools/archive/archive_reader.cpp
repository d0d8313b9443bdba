#include "archive_reader.h"

// ZSTD_getFrameHeader lives in the experimental section.
#define ZSTD_STATIC_LINKING_ONLY
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "format.h"
#include "launcher_note.h"

namespace archive {
namespace {

// The launcher decodes into a window of this size; reading the same way hits the same faults.
constexpr size_t kWindowSize = 128 * 1024;
constexpr uint64_t kMaxWindowSize = uint64_t{1} << kMaxWindowLog;
constexpr uint64_t kSmallestPackedFile = kPayloadMagic.size() + kTrailerSize;
// Compressed bytes read from the file at a time.
constexpr size_t kInputSize = size_t{1} << 20;

uint64_t readLe64At(const char* bytes) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | static_cast<uint8_t>(bytes[i]);
  return value;
}

// Messages hold names as they are; the command escapes the whole message when it prints it.
std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

}  // namespace

// ---- PackedFile ----

PackedFile::PackedFile(const std::string& path) : path_(path) {
  // Not blocking: a fifo named as FILE is refused below, not waited on.
  fd_.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd_.fd < 0) throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
  struct stat st {};
  if (fstat(fd_.fd, &st) != 0) {
    throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) throw std::runtime_error("not a regular file: " + path);
  size_ = static_cast<uint64_t>(st.st_size);
  if (size_ < kSmallestPackedFile) {
    throw Fault("file of " + std::to_string(size_) + " bytes is too short to hold a payload");
  }
  char trailer[kTrailerSize];
  readAt(size_ - kTrailerSize, trailer, sizeof trailer);
  payload_size_ = readLe64At(trailer);
  if (payload_size_ < kPayloadMagic.size() || payload_size_ > size_ - kTrailerSize) {
    throw Fault("trailer gives a payload of " + std::to_string(payload_size_) +
                " bytes, which does not fit a file of " + std::to_string(size_) + " bytes");
  }
  char magic[3];
  readAt(launcherSize(), magic, sizeof magic);
  if (std::string_view(magic, sizeof magic) != kPayloadMagic) {
    throw Fault("no payload header \"ZQY\" at byte " + std::to_string(launcherSize()) +
                ", where the trailer places the payload");
  }
}

PackedFile::~PackedFile() = default;

PackedFile::Descriptor::~Descriptor() {
  if (fd >= 0) close(fd);
}

void PackedFile::readAt(uint64_t offset, char* buffer, size_t size) const {
  size_t got = 0;
  while (got < size) {
    const ssize_t n = pread(fd_.fd, buffer + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error("cannot read " + path_ + ": " + std::strerror(errno));
    if (n == 0) throw Fault("file shrank while it was read: " + path_);
    got += static_cast<size_t>(n);
  }
}

std::string PackedFile::readLauncher(uint64_t offset, size_t size) const {
  if (offset >= launcherSize()) return {};
  std::string bytes(static_cast<size_t>(std::min<uint64_t>(size, launcherSize() - offset)), '\0');
  readAt(offset, bytes.data(), bytes.size());
  return bytes;
}

std::optional<std::string> PackedFile::launcherVersion() const {
  return archive::launcherVersion(
      [this](uint64_t offset, size_t size) { return readLauncher(offset, size); });
}

// ---- Decoder ----

/// The zstd decoder over the stream, with the launcher's window of decoded bytes.
class ArchiveReader::Decoder {
 public:
  explicit Decoder(const PackedFile& file)
      : file_(file),
        dctx_(ZSTD_createDCtx()),
        input_(kInputSize),
        in_{input_.data(), 0, 0},
        stream_left_(file.streamSize()),
        window_(kWindowSize) {
    if (dctx_ == nullptr) throw std::runtime_error("zstd: cannot create a decoder");
  }
  ~Decoder() { ZSTD_freeDCtx(dctx_); }

  /// Returns the decoded bytes not yet consumed, decoding more when there are none.
  std::string_view peek(const std::string& where) {
    if (pos_ == end_) refill(where);
    return std::string_view(window_.data() + pos_, end_ - pos_);
  }
  void consume(size_t n) {
    pos_ += n;
    consumed_ += n;
  }
  uint64_t consumed() const { return consumed_; }
  const std::vector<FrameInfo>& frames() const { return frames_; }

  /// Decodes what is left of the stream, which must hold no more archive bytes.
  void finish() {
    if (pos_ < end_) throw Fault("archive has bytes after its end marker");
    while (!inputDone() || window_filled_) {
      const uint64_t before = inputOffset();
      if (decodeSome("after the end marker") > 0) {
        throw Fault("compressed stream holds data after the archive's end marker");
      }
      if (inputOffset() == before && !window_filled_) {
        throw Fault("after the end marker: " + stalled());
      }
    }
    if (frame_open_) throw Fault(streamEndsInFrame());
  }

 private:
  void refill(const std::string& where) {
    for (;;) {
      if (inputDone() && !window_filled_) {
        if (frame_open_) throw Fault(where + ": " + streamEndsInFrame());
        throw Fault(where + ": compressed stream ends before the archive's end marker");
      }
      const uint64_t before = inputOffset();
      if (decodeSome(where) > 0) return;
      if (inputOffset() == before && !window_filled_) throw Fault(where + ": " + stalled());
    }
  }

  bool inputDone() const { return in_.pos == in_.size && stream_left_ == 0; }
  // Where the decoder stands in the compressed stream.
  uint64_t inputOffset() const { return input_base_ + in_.pos; }

  // Makes at least `want` compressed bytes available from in_.pos on, where the stream
  // holds that many: what is left moves to the buffer's start, and more is read after it.
  void ensureInput(size_t want) {
    const size_t left = in_.size - in_.pos;
    if (left >= want || stream_left_ == 0) return;
    std::memmove(input_.data(), input_.data() + in_.pos, left);
    input_base_ += in_.pos;
    const size_t more = static_cast<size_t>(std::min<uint64_t>(input_.size() - left, stream_left_));
    file_.readAt(file_.streamOffset() + input_base_ + left, input_.data() + left, more);
    stream_left_ -= more;
    in_ = ZSTD_inBuffer{input_.data(), left + more, 0};
  }

  // One decoder call into the whole window; returns the bytes it produced.
  size_t decodeSome(const std::string& where) {
    ensureInput(1);
    noteFrameStart(where);
    ZSTD_outBuffer out{window_.data(), window_.size(), 0};
    const size_t result = ZSTD_decompressStream(dctx_, &out, &in_);
    if (ZSTD_isError(result)) {
      throw Fault(where + ": " + frameLabel() + ": " + ZSTD_getErrorName(result));
    }
    window_filled_ = out.pos == out.size;
    frame_open_ = result != 0;
    at_frame_start_ = result == 0;
    pos_ = 0;
    end_ = out.pos;
    return out.pos;
  }

  // Checks each frame's header before the decoder sees it, for the launcher's limits.
  void noteFrameStart(const std::string& where) {
    if (!at_frame_start_ || in_.pos == in_.size) return;
    at_frame_start_ = false;
    ensureInput(ZSTD_FRAMEHEADERSIZE_MAX);
    const auto* start = static_cast<const char*>(in_.src) + in_.pos;
    ZSTD_frameHeader header{};
    const size_t result = ZSTD_getFrameHeader(&header, start, in_.size - in_.pos);
    frames_.push_back(
        FrameInfo{inputOffset(), header.windowSize, header.checksumFlag != 0, std::nullopt});
    if (ZSTD_isError(result)) throw Fault(where + ": " + frameLabel() + ": not a zstd frame");
    if (result > 0) throw Fault(where + ": " + streamEndsInFrame());
    if (header.frameType == ZSTD_skippableFrame) {
      frames_.pop_back();
      return;
    }
    if (header.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN) {
      frames_.back().content_size = header.frameContentSize;
    }
    checkLimits(header, where);
  }

  // The decoder would refuse these too, but in words that do not say why.
  void checkLimits(const ZSTD_frameHeader& header, const std::string& where) const {
    if (header.windowSize > kMaxWindowSize) {
      throw Fault(where + ": " + frameLabel() + " declares a window of " +
                  std::to_string(header.windowSize) +
                  " bytes, over the 128 MiB the launcher decodes");
    }
    if (header.dictID != 0) {
      throw Fault(where + ": " + frameLabel() + " needs dictionary " +
                  std::to_string(header.dictID) + "; the launcher decodes without one");
    }
  }

  std::string frameLabel() const {
    return "frame " + std::to_string(frames_.size()) + " at byte " +
           std::to_string(frames_.empty() ? 0 : frames_.back().offset) + " of the stream";
  }
  std::string stalled() const {
    return "decoder makes no progress at byte " + std::to_string(inputOffset()) + " of the stream";
  }
  std::string streamEndsInFrame() const {
    return "compressed stream ends inside " + frameLabel() + " (truncated?)";
  }

  const PackedFile& file_;
  ZSTD_DCtx* dctx_;
  std::vector<char> input_;  // compressed bytes read from the file, in_ over them
  ZSTD_inBuffer in_;
  uint64_t input_base_ = 0;   // stream offset of input_[0]
  uint64_t stream_left_ = 0;  // stream bytes not yet read into input_
  std::vector<char> window_;
  size_t pos_ = 0;
  size_t end_ = 0;
  uint64_t consumed_ = 0;
  bool window_filled_ = false;  // the last call filled the window: the decoder may hold more
  bool frame_open_ = false;
  bool at_frame_start_ = true;
  std::vector<FrameInfo> frames_;
};

// ---- ArchiveReader ----

ArchiveReader::ArchiveReader(const PackedFile& file) : decoder_(std::make_unique<Decoder>(file)) {}

ArchiveReader::~ArchiveReader() = default;

std::optional<EntryHeader> ArchiveReader::next() {
  while (!readContents().empty()) {
  }
  ++entries_;
  name_.clear();
  EntryHeader header;
  header.name = readString("name");
  if (header.name.empty()) {
    --entries_;
    return std::nullopt;
  }
  name_ = header.name;
  const std::string where = entryLabel();
  header.flags = static_cast<uint8_t>(decoder_->peek(where)[0]);
  decoder_->consume(1);
  if (header.isLink()) {
    header.target = readString("link target");
  } else {
    header.size = readLe64();
    contents_left_ = header.size;
  }
  return header;
}

std::string_view ArchiveReader::readContents() {
  if (contents_left_ == 0) return {};
  const std::string_view available = decoder_->peek(entryLabel());
  const size_t n = static_cast<size_t>(std::min<uint64_t>(available.size(), contents_left_));
  decoder_->consume(n);
  contents_left_ -= n;
  return available.substr(0, n);
}

void ArchiveReader::finish() { decoder_->finish(); }

uint64_t ArchiveReader::archiveBytes() const { return decoder_->consumed(); }

const std::vector<FrameInfo>& ArchiveReader::frames() const { return decoder_->frames(); }

std::string ArchiveReader::entryLabel() const {
  std::string label = "entry " + std::to_string(entries_);
  if (!name_.empty()) label += " " + quoted(name_);
  return label;
}

// Reads up to the next NUL; like the launcher, gives up when none comes within the buffer
// that holds a name or link target with its NUL.
std::string ArchiveReader::readString(const char* what) {
  const std::string where = entryLabel();
  std::string text;
  for (;;) {
    const std::string_view available = decoder_->peek(where);
    const size_t nul = available.find('\0');
    const size_t n = nul == available.npos ? available.size() : nul;
    if (text.size() + n > kMaxNameLength) {
      throw Fault(where + ": " + what + " has no end within " + std::to_string(kMaxNameLength + 1) +
                  " bytes");
    }
    text.append(available.substr(0, n));
    decoder_->consume(nul == available.npos ? n : n + 1);
    if (nul != available.npos) return text;
  }
}

uint64_t ArchiveReader::readLe64() {
  const std::string where = entryLabel();
  char bytes[8];
  for (size_t got = 0; got < sizeof bytes;) {
    const std::string_view available = decoder_->peek(where);
    const size_t n = std::min(available.size(), sizeof bytes - got);
    std::memcpy(bytes + got, available.data(), n);
    decoder_->consume(n);
    got += n;
  }
  return readLe64At(bytes);
}

void checkEntryNames(const EntryHeader& entry, size_t index, NameSet& names) {
  const std::string where = "entry " + std::to_string(index + 1) + " " + quoted(entry.name);
  if (auto fault = nameFault(entry.name)) throw Fault(where + ": " + *fault);
  if (entry.isLink()) {
    if (auto fault = linkTargetFault(entry.target)) throw Fault(where + ": " + *fault);
  }
  if (auto clash = names.add(entry.name, entry.isLink(), index)) {
    throw Fault(where + ": " + clash->what + " (entry " + std::to_string(clash->earlier + 1) + ")");
  }
}

}  // namespace archive
