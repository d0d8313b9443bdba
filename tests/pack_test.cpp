// Tests of the archive writer and the `onefile pack` command. Everything written is decoded
// here with zstd's default decompression settings, the way the launcher reads it.

#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

// ZSTD_getFrameHeader lives in the experimental section.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "archive_writer.h"
#include "frame_plan.h"
#include "settings_frame.h"
#include "sha256.h"
#include "support/scoped_temp_dir.h"
#include "support/subprocess.h"
#include "tool_testing.h"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using testing_support::listDir;
using testing_support::readFile;
using testing_support::RunOptions;
using testing_support::RunResult;
using testing_support::ScopedTempDir;
using testing_support::writeFile;

// Parent directories are made first, so a test can name a link in a tree that does not exist yet.
// The target is stored as given and not resolved, which lets tests make links that dangle or that
// are relative to the link's own directory.
void makeLink(const fs::path& path, const std::string& target) {
  fs::create_directories(path.parent_path());
  fs::create_symlink(target, path);
}

/// Bytes that compress somewhat but not to nothing.
std::string sampleBytes(size_t size) {
  std::string out(size, '\0');
  // The seed is fixed, so a given size gives the same bytes on each call. Tests rely on this when
  // they call the function again to build the expected contents instead of keeping a copy.
  uint32_t state = 12345;
  for (size_t i = 0; i < size; ++i) {
    state = state * 1103515245u + 12345u;
    // Bits 16 to 18 of the state pick one of eight letters; the lowest bits of such a generator
    // repeat with a very short period and would compress far too well. At each multiple of 4096
    // the letter moves up by one, so 'h' becomes 'i' there.
    out[i] = static_cast<char>("abcdefgh"[(state >> 16) & 7] + (i % 4096 == 0 ? 1 : 0));
  }
  return out;
}

// ---- decoding ----

/// Decompresses every frame in a row with default parameters (window log at most 27).
std::string decompressAll(std::string_view stream) {
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  std::string out;
  // The size zstd recommends for output holds at least one whole decoded block, so each call can
  // hand over a complete block before the loop looks at the input position again.
  std::string chunk(ZSTD_DStreamOutSize(), '\0');
  ZSTD_inBuffer in{stream.data(), stream.size(), 0};
  // Holds the last result of the decoder, which is 0 when a frame has been decoded and flushed in
  // full. An empty stream never enters the loop, leaves this at 0 and decodes to an empty string.
  size_t last = 0;
  while (in.pos < in.size) {
    ZSTD_outBuffer buffer{chunk.data(), chunk.size(), 0};
    last = ZSTD_decompressStream(dctx, &buffer, &in);
    // The context is a plain pointer with no owner object, so it has to be freed on this path too,
    // before the exception leaves the function.
    if (ZSTD_isError(last)) {
      ZSTD_freeDCtx(dctx);
      throw std::runtime_error(std::string("decode: ") + ZSTD_getErrorName(last));
    }
    out.append(chunk.data(), buffer.pos);
  }
  ZSTD_freeDCtx(dctx);
  // All input is used up here, so a result other than 0 means that the decoder still expects more
  // of the current frame. Without this check a stream cut short would pass as a shorter but valid
  // one.
  if (last != 0) throw std::runtime_error("decode: stream ends inside a frame");
  return out;
}

// Walks the stream frame by frame with the compressed size that zstd works out from the frame and
// block headers, without decoding. The returned views point into the caller's bytes, so those must
// outlive the result. A frame cut short, or bytes that begin no frame, throw.
std::vector<std::string_view> splitFrames(std::string_view stream) {
  std::vector<std::string_view> frames;
  while (!stream.empty()) {
    const size_t size = ZSTD_findFrameCompressedSize(stream.data(), stream.size());
    if (ZSTD_isError(size)) throw std::runtime_error("not a zstd frame");
    frames.push_back(stream.substr(0, size));
    stream.remove_prefix(size);
  }
  return frames;
}

ZSTD_frameHeader frameHeader(std::string_view frame) {
  ZSTD_frameHeader header{};
  // The call returns 0 on success, a positive count when it needs more bytes, and an error code
  // that is also not 0. One comparison therefore covers both a short and a malformed header.
  if (ZSTD_getFrameHeader(&header, frame.data(), frame.size()) != 0) {
    throw std::runtime_error("bad frame header");
  }
  return header;
}

/// Checks that `stream` holds frames of `frame_size` bytes of `raw` each, the last one the
/// rest, each with its content size and checksum and decoding alone to its own slice.
void expectFramesCut(std::string_view stream, std::string_view raw, size_t frame_size) {
  const std::vector<std::string_view> frames = splitFrames(stream);
  // The count is a division rounded up: 10001 bytes in frames of 2500 give (10001 + 2499) / 2500 =
  // 5, while 10000 bytes give 4. Empty input still makes one empty frame. The frame size must not
  // be 0, so callers that ask for no cuts pass the whole size instead.
  const size_t expected = raw.empty() ? 1 : (raw.size() + frame_size - 1) / frame_size;
  ASSERT_EQ(frames.size(), expected);
  for (size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "frame " << i);
    // The frame count asserted above keeps the offset within the input, so substr does not throw.
    // It shortens the last slice by itself: for 10001 bytes in frames of 2500, frame 4 starts at
    // 10000 and is compared with the one byte left.
    const std::string_view slice = raw.substr(i * frame_size, frame_size);
    const ZSTD_frameHeader header = frameHeader(frames[i]);
    EXPECT_EQ(header.frameContentSize, slice.size());
    EXPECT_EQ(header.checksumFlag, 1u);
    // Each frame is decoded by itself, which fails or differs if the frame refers back to data of
    // the frames before it.
    EXPECT_TRUE(decompressAll(frames[i]) == slice);
  }
}

/// One entry as read back from archive bytes.
struct Parsed {
  std::string name;
  // The flag byte exactly as stored, so that bits set through an override, such as 5 or 128, can
  // be compared. As an int it also prints as a number and not as a character.
  int flags = 0;
  // The contents of a file, or the target of a link without its closing NUL. The symlink bit in
  // the flags tells which of the two it is.
  std::string data;
  bool operator==(const Parsed&) const = default;
};

// Googletest finds this function through the namespace of its argument, so it has to stay in the
// same namespace as the type. At most 40 bytes of the contents are printed, which keeps a failed
// comparison of large entries readable.
void PrintTo(const Parsed& entry, std::ostream* os) {
  *os << "{" << entry.name << ", flags " << entry.flags << ", " << entry.data.size() << " bytes \""
      << entry.data.substr(0, 40) << "\"}";
}

// Returns the text before the next NUL and moves the caller's view past that NUL, so calls in a
// row read fields in a row. A NUL at the very front gives an empty string, which is how the end
// marker of an archive shows up.
std::string takeString(std::string_view& raw) {
  const size_t end = raw.find('\0');
  if (end == raw.npos) throw std::runtime_error("archive: missing NUL");
  std::string text(raw.substr(0, end));
  raw.remove_prefix(end + 1);
  return text;
}

// Reads eight bytes and moves the caller's view past them. It starts at the highest index, where
// the most significant byte lies: 02 01 00 00 00 00 00 00 gives 0x0102, or 258. The cast to an
// unsigned byte matters, because a signed char of 0xff would otherwise be widened to all ones and
// spoil the upper bits.
uint64_t takeLe64(std::string_view& raw) {
  if (raw.size() < 8) throw std::runtime_error("archive: truncated size");
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | static_cast<uint8_t>(raw[i]);
  raw.remove_prefix(8);
  return value;
}

/// Reads archive bytes back, insisting on the end marker as the very last byte.
std::vector<Parsed> parseArchive(std::string_view raw) {
  std::vector<Parsed> entries;
  for (;;) {
    Parsed entry;
    entry.name = takeString(raw);
    // An empty name is the end marker, so an entry without a name would end the archive early.
    // This is the reason that validateEntries has to refuse empty names.
    if (entry.name.empty()) break;
    if (raw.empty()) throw std::runtime_error("archive: missing flags");
    entry.flags = static_cast<uint8_t>(raw[0]);
    raw.remove_prefix(1);
    // A link has a target ended by a NUL and no size field, a file has a size and then its
    // contents. Only this bit chooses between them: flags 3 are read as a link, flags 5 as a file.
    if (entry.flags & archive::kFlagSymlink) {
      entry.data = takeString(raw);
    } else {
      const uint64_t size = takeLe64(raw);
      // The size is checked before the slice is taken, because substr would silently return fewer
      // bytes and the missing contents would go unnoticed.
      if (size > raw.size()) throw std::runtime_error("archive: truncated contents");
      entry.data = std::string(raw.substr(0, size));
      raw.remove_prefix(size);
    }
    entries.push_back(std::move(entry));
  }
  if (!raw.empty()) throw std::runtime_error("archive: bytes after the end marker");
  return entries;
}

/// The parts of a packed file, located through its trailer.
struct Packed {
  // All bytes in front of the payload, which should equal the launcher file that was passed to the
  // pack.
  std::string launcher;
  // The compressed frames alone, without the three header bytes before them and the eight trailer
  // bytes after them.
  std::string stream;
};

// Works backwards from the last eight bytes, which count the payload header and the stream but not
// themselves. With a launcher of 100 bytes and a stream of 4, the file has 115 bytes and the
// trailer says 7, so the payload starts at 115 - 8 - 7 = 100 and the stream at 103.
Packed splitPacked(const std::string& file) {
  if (file.size() < 11) throw std::runtime_error("packed file too short");
  std::string_view tail = std::string_view(file).substr(file.size() - 8);
  const uint64_t payload_size = takeLe64(tail);
  // Both bounds are checked before the subtraction below. The sizes are unsigned, so a trailer
  // larger than the file would wrap around to a huge start offset, and one under 3 would do the
  // same to the length of the stream.
  if (payload_size < 3 || payload_size > file.size() - 8) throw std::runtime_error("bad trailer");
  const size_t start = file.size() - 8 - payload_size;
  if (file.compare(start, 3, "ZQY") != 0) throw std::runtime_error("payload header missing");
  return {file.substr(0, start), file.substr(start + 3, payload_size - 3)};
}

// Runs the whole way back from a packed file to its entries. Each step throws on malformed data,
// and googletest reports an exception that leaves a test as a failure, so callers need to compare
// nothing but the entries.
std::vector<Parsed> unpackEntries(const fs::path& packed) {
  return parseArchive(decompressAll(splitPacked(readFile(packed)).stream));
}

// ---- running the tool ----

using tool_testing::runTool;

// =====================================================================================
// Archive writer
// =====================================================================================

TEST(ArchiveWriter, EncodesEntriesByteForByte) {
  const std::string contents(258, 'z');  // size 0x0102 shows the byte order of the size
  const std::string raw = archive::encodeArchive({
      {"a", archive::Kind::File, contents, std::nullopt},
      {"x/run", archive::Kind::Executable, "", std::nullopt},
      {"l", archive::Kind::Link, "t/u", std::nullopt},
  });
  // An entry is its name with a NUL, a flag byte, and then either eight size bytes and the
  // contents or a target with a NUL. The size 258 appears as 02 01 and six zeros. The s suffix
  // keeps the NULs inside the literals, where a plain C string would end.
  const std::string expected = "a\0"s + "\0"s + "\x02\x01\0\0\0\0\0\0"s + contents +  //
                               "x/run\0"s + "\x01"s + "\0\0\0\0\0\0\0\0"s +           //
                               "l\0"s + "\x02"s + "t/u\0"s +                          //
                               "\0"s;
  EXPECT_EQ(raw, expected);
  EXPECT_EQ(archive::encodeArchive({}), "\0"s);
}

TEST(ArchiveWriter, CompressedArchiveRoundTripsEveryKindAndFlagOverride) {
  // The fourth field, when set, replaces the flag byte that the kind would give: the executable
  // with 128 loses its bit 1. The entry with flags 3 has to be of the link kind, since its symlink
  // bit makes the reader expect a target. The value 128 also shows that the byte is read back
  // unsigned.
  const std::vector<archive::Entry> entries{
      {"dir/file.txt", archive::Kind::File, "hello\0world"s, std::nullopt},
      {"empty", archive::Kind::File, "", std::nullopt},
      {"bin/run", archive::Kind::Executable, "#!/bin/sh\necho hi\n", std::nullopt},
      {"link", archive::Kind::Link, "dir/file.txt", std::nullopt},
      {"odd", archive::Kind::File, "x", 5},
      {"high", archive::Kind::Executable, "y", 128},
      {"both", archive::Kind::Link, "t", 3},
  };
  const std::vector<Parsed> expected{
      {"dir/file.txt", 0, "hello\0world"s},
      {"empty", 0, ""},
      {"bin/run", 1, "#!/bin/sh\necho hi\n"},
      {"link", 2, "dir/file.txt"},
      {"odd", 5, "x"},
      {"high", 128, "y"},
      {"both", 3, "t"},
  };
  archive::FrameOptions options;
  options.level = 1;
  const std::string stream = archive::compressStream(archive::encodeArchive(entries), options);
  EXPECT_EQ(splitFrames(stream).size(), 1u);
  EXPECT_EQ(parseArchive(decompressAll(stream)), expected);
}

TEST(ArchiveWriter, SplitOffsetsStartNewFramesThatDecodeAsOneArchive) {
  const std::string raw = archive::encodeArchive({
      {"big", archive::Kind::File, sampleBytes(300000), std::nullopt},
      {"small", archive::Kind::Executable, "tail", std::nullopt},
  });
  archive::FrameOptions options;
  options.level = 1;
  options.content_size = true;
  // Offset 0 and the repeated 10 give empty frames, which the stream must tolerate.
  options.split_at = {0, 10, 10, 1000, raw.size() - 3};
  const std::string stream = archive::compressStream(raw, options);
  const auto frames = splitFrames(stream);
  // Each frame runs from one offset to the next, the first from 0 and the last to the end. The
  // offsets 0, 10, 10, 1000 and size - 3 thus give 0, 10, 0 and 990 bytes, then size - 3 - 1000,
  // then the last 3.
  const std::vector<uint64_t> sizes{0, 10, 0, 990, raw.size() - 1003, 3};
  ASSERT_EQ(frames.size(), sizes.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frameHeader(frames[i]).frameContentSize, sizes[i]) << "frame " << i;
  }
  EXPECT_EQ(decompressAll(stream), raw);
}

TEST(ArchiveWriter, RejectsSplitOffsetsOutOfOrderOrPastTheEndOrWithAFrameSize) {
  archive::FrameOptions options;
  options.level = 1;
  // The input has ten bytes: offsets 5 and 3 go backwards, and 11 lies past the end.
  for (const std::vector<size_t>& split : {std::vector<size_t>{5, 3}, std::vector<size_t>{11}}) {
    options.split_at = split;
    EXPECT_THROW(archive::compressStream("0123456789", options), std::runtime_error);
  }
  // The offset 5 is valid by itself for ten bytes, so the error expected below comes from
  // combining it with a frame size.
  options.split_at = {5};
  options.frame_size = 4;
  EXPECT_THROW(archive::compressStream("0123456789", options), std::runtime_error);
}

TEST(ArchiveWriter, FrameSizeCutsAtEveryMultipleWithoutAnEmptyLastFrame) {
  struct Case {
    size_t size;
    size_t frame_size;
  };
  for (const Case& c : {Case{10000, 2500}, Case{10001, 2500}, Case{2499, 2500}, Case{2500, 2500},
                        Case{0, 2500}, Case{300000, 65536}}) {
    SCOPED_TRACE(testing::Message() << c.size << " bytes in frames of " << c.frame_size);
    const std::string raw = sampleBytes(c.size);
    archive::FrameOptions options = tool_testing::fastFrames();
    options.frame_size = c.frame_size;
    const std::string stream = archive::compressStream(raw, options);
    expectFramesCut(stream, raw, c.frame_size);
    // The same input is compressed once more with three workers and must give the same bytes. The
    // number of threads may change how the work is shared out, but not where frames are cut or
    // what is in them.
    options.threads = 3;
    EXPECT_TRUE(archive::compressStream(raw, options) == stream);
  }
}

struct HeaderCase {
  bool checksum;
  bool content_size;
  int threads;
  int window_log;
};

TEST(ArchiveWriter, FrameHeadersFollowTheOptions) {
  const std::string raw = sampleBytes(200000);
  for (const HeaderCase& c : {HeaderCase{true, false, 1, 27}, HeaderCase{false, true, 1, 27},
                              HeaderCase{true, true, 2, 27}, HeaderCase{false, false, 0, 20}}) {
    SCOPED_TRACE(testing::Message()
                 << "checksum " << c.checksum << " content_size " << c.content_size << " threads "
                 << c.threads << " window " << c.window_log);
    archive::FrameOptions options;
    options.level = 3;
    options.checksum = c.checksum;
    options.content_size = c.content_size;
    options.threads = c.threads;
    options.window_log = c.window_log;
    const std::string stream = archive::compressStream(raw, options);
    for (const std::string_view frame : splitFrames(stream)) {
      const ZSTD_frameHeader header = frameHeader(frame);
      EXPECT_EQ(header.checksumFlag != 0, c.checksum);
      EXPECT_LE(header.windowSize, uint64_t{1} << archive::kMaxWindowLog);
      if (c.content_size) {
        // No split and no frame size are set here, so the archive is a single frame and its
        // content size is that of the whole input.
        EXPECT_EQ(header.frameContentSize, raw.size());
      } else {
        // Without a known size zstd cannot shrink the window, so it shows the option as set.
        EXPECT_EQ(header.frameContentSize, ZSTD_CONTENTSIZE_UNKNOWN);
        EXPECT_EQ(header.windowSize, uint64_t{1} << c.window_log);
      }
    }
    EXPECT_EQ(decompressAll(stream), raw);
  }
}

TEST(ArchiveWriter, DefaultOptionsPledgeTheSizeSoASmallArchiveGetsASmallWindow) {
  const archive::FrameOptions defaults;
  const std::string stream = archive::compressStream(sampleBytes(1000), defaults);
  const ZSTD_frameHeader header = frameHeader(stream);
  EXPECT_EQ(header.frameContentSize, 1000u);
  // When the content size is known and fits in the window, zstd writes a frame whose window is the
  // content itself. The decoder then needs no more than 1000 bytes of window, whatever the window
  // option says.
  EXPECT_EQ(header.windowSize, 1000u);
  EXPECT_EQ(header.checksumFlag, 1u);
}

TEST(ArchiveWriter, LargeInputStreamsAcrossManyBlocksAndFrames) {
  const std::string raw = sampleBytes(12 << 20);
  archive::FrameOptions options;
  options.level = 1;
  options.threads = 2;
  options.content_size = true;
  // One cut at 5 MiB in 12 MiB of input gives a frame of 5 MiB and one of 7 MiB, each far longer
  // than a single zstd block of at most 128 KiB.
  options.split_at = {5 << 20};
  const std::string stream = archive::compressStream(raw, options);
  EXPECT_LT(stream.size(), raw.size());
  EXPECT_EQ(splitFrames(stream).size(), 2u);
  EXPECT_TRUE(decompressAll(stream) == raw);  // EXPECT_EQ would print megabytes on failure
}

TEST(ArchiveWriter, WindowsTheLauncherCannotDecodeAndCodecErrorsThrow) {
  archive::FrameOptions options;
  options.level = 1;
  options.window_log = 28;  // over the launcher's limit
  EXPECT_THROW(archive::compressStream("abc", options), std::runtime_error);
  options.window_log = 5;  // under zstd's minimum: refused by the codec itself
  EXPECT_THROW(archive::compressStream("abc", options), std::runtime_error);
}

TEST(ArchiveWriter, TrailerIsLittleEndianAndCountsHeaderAndStream) {
  EXPECT_EQ(archive::trailer(0x0102030405060708), "\x08\x07\x06\x05\x04\x03\x02\x01"s);
  EXPECT_EQ(archive::trailer(0), std::string(8, '\0'));
  EXPECT_EQ(archive::trailer(~uint64_t{0}), std::string(8, '\xff'));
  // The stream has 4 bytes, among them a NUL that must be counted like any other, and the header
  // has 3, so the trailer says 7. An empty stream still leaves the header to count, which gives 3
  // below.
  EXPECT_EQ(archive::makePayload("ab\0c"s), "ZQYab\0c"s + archive::trailer(7));
  EXPECT_EQ(archive::makePayload(""), "ZQY"s + archive::trailer(3));
}

TEST(ArchiveWriter, ValidateEntriesRejectsWhatTheLauncherWould) {
  const auto link = [](std::string target) {
    return archive::Entry{"l", archive::Kind::Link, std::move(target), std::nullopt};
  };
  const auto file = [](std::string name) {
    return archive::Entry{std::move(name), archive::Kind::File, "x", std::nullopt};
  };
  struct Case {
    std::vector<archive::Entry> entries;
    std::string fragment;  // empty: accepted
  };
  const std::string n255(255, 'n');
  // Four components of 255 bytes and three slashes make 4 * 255 + 3 = 1023, so this name stands at
  // both limits at once and must be accepted. The refused names each go one over: a component of
  // 256 in a short name, or 1024 bytes in all, where the total length is the fault that has to be
  // reported.
  const std::string longest = n255 + "/" + n255 + "/" + n255 + "/" + n255;  // 1023 bytes
  const std::vector<Case> cases{
      {{file(longest), link(std::string(1023, 't'))}, ""},
      {{file("d/" + std::string(256, 'n'))}, "name has a component over 255 bytes"},
      {{file(std::string(1024, 'n'))}, "name over 1023 bytes"},
      {{file("")}, "name is empty"},
      {{link("")}, "link target is empty"},
      {{link(std::string(1024, 't'))}, "link target over 1023 bytes: l"},
      {{file("a"), file("b"), file("a")}, "duplicate name a"},
      {{file("dir/a"), file("dir/b"), file(longest)}, ""},
      {{file("/abs")}, "name is absolute"},
      {{file("a//b")}, "empty component"},
      {{file("a/")}, "empty component"},
      {{file("a/./b")}, "'.' component"},
      {{file("../up")}, "'..' component"},
      {{file("a/..")}, "'..' component"},
      {{file("a\0b"s)}, "NUL byte"},
      {{file("a/b"), file("a")}, "a is also a directory"},
      {{file("a"), file("a/b")}, "a/b lies below the file a"},
      {{link("t"), file("l/x")}, "l/x lies below the link l"},
      {{archive::Entry{"l", archive::Kind::Link, "t\0u"s, std::nullopt}}, "target holds a NUL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fragment.empty() ? "accepted case" : c.fragment);
    try {
      archive::validateEntries(c.entries);
      // Reaching this line means that the entries were accepted, which is right for a case without
      // a fragment.
      EXPECT_TRUE(c.fragment.empty()) << "accepted";
    } catch (const std::runtime_error& error) {
      EXPECT_NE(std::string(error.what()).find(c.fragment), std::string::npos) << error.what();
      // Searching for an empty fragment succeeds in any message, so the expectation above can't
      // fail for a case that should have been accepted. This one catches an exception thrown
      // there.
      EXPECT_FALSE(c.fragment.empty()) << error.what();
    }
  }
}

TEST(ArchiveWriter, APlannedFileThatBecameAFifoIsRefusedNotWaitedOn) {
  const ScopedTempDir dir;
  writeFile(dir / "launcher", tool_testing::fakeLauncher());
  writeFile(dir / "prog", "p", 0755);
  writeFile(dir / "data", "d");
  // The plan is made while the data file is still a regular file. The swap for a fifo comes
  // afterwards, so only the check made when the pack opens the file can notice it.
  const auto sources = archive::planEntries({dir / "prog", std::nullopt},
                                            {{dir / "data", std::nullopt}}, [](const auto&) {});
  fs::remove(dir / "data");
  ASSERT_EQ(mkfifo((dir / "data").c_str(), 0644), 0);
  // Should the pack wait on the fifo, a writer that comes and goes after a deadline ends
  // the wait, so that the test fails instead of hanging.
  std::mutex mutex;
  std::condition_variable done_changed;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate is tested before the first wait as well, so a pack that ends before this
    // thread gets here is not missed. The result is false only when ten seconds have passed with
    // the flag still unset.
    if (done_changed.wait_for(lock, std::chrono::seconds(10), [&] { return done; })) return;
    // With O_NONBLOCK, opening a fifo for writing fails at once if nobody reads it, so the
    // watchdog itself can't hang. If the pack does wait as a reader, this open lets it go on and
    // the close gives it the end of the file.
    close(open((dir / "data").c_str(), O_WRONLY | O_NONBLOCK));
  });
  std::string error;
  try {
    archive::writePack(sources, dir / "launcher", dir / "out", tool_testing::fastFrames(),
                       [](const archive::PackCounts&) {});
  } catch (const std::exception& e) {
    // The error is kept and compared later, because the watchdog must be told and joined first.
    // Destroying a thread that can still be joined ends the whole test program.
    error = e.what();
  }
  {
    const std::lock_guard<std::mutex> lock(mutex);
    done = true;
  }
  done_changed.notify_all();
  watchdog.join();
  EXPECT_EQ(error, "not a regular file: " + (dir / "data").string());
  EXPECT_FALSE(fs::exists(dir / "out"));
}

TEST(ArchiveWriter, WritePackCutsFramesAlikeForEveryThreadCountAndShowsEachOneWritten) {
  const ScopedTempDir dir;
  writeFile(dir / "launcher", tool_testing::fakeLauncher());
  constexpr size_t kFrame = 65536;
  struct Case {
    uint64_t total;  // archive bytes
    size_t frame_size;
  };
  // The cases are an archive that fills four frames exactly, one with a single byte more that
  // needs a fifth, one frame as large as the archive, and 0, which asks for no cuts at all.
  for (const Case& c : {Case{4 * kFrame, kFrame}, Case{4 * kFrame + 1, kFrame},
                        Case{4 * kFrame, 4 * kFrame}, Case{4 * kFrame, 0}}) {
    SCOPED_TRACE(testing::Message() << c.total << " bytes in frames of " << c.frame_size);
    // The cuts fall inside both entries; their headers and the end marker take 29 bytes.
    const std::string prog = sampleBytes(100000);
    // Each entry takes 14 bytes besides its contents: five for the name with its NUL, one for the
    // flags and eight for the size. Two of them and the end marker make 29. For 262144 bytes in
    // all this leaves 162115 for the second file, and the first cut at 65536 falls inside the
    // first.
    const std::string data = sampleBytes(c.total - 29 - prog.size());
    writeFile(dir / "prog", prog, 0755);
    writeFile(dir / "data", data);
    const auto sources = archive::planEntries({dir / "prog", std::nullopt},
                                              {{dir / "data", std::nullopt}}, [](const auto&) {});
    const std::string raw = archive::encodeArchive(
        {{"prog", archive::Kind::Executable, prog, {}}, {"data", archive::Kind::File, data, {}}});
    ASSERT_EQ(archive::archiveSize(sources), c.total);
    ASSERT_EQ(raw.size(), c.total);
    std::string first;
    for (const int threads : {1, 2, 3}) {
      SCOPED_TRACE(testing::Message() << threads << " threads");
      archive::FrameOptions options = tool_testing::fastFrames();
      options.threads = threads;
      options.frame_size = c.frame_size;
      // A set keeps distinct counts only, so several calls with the same number of compressed
      // bytes count once. Its size therefore tells how often the count really moved.
      std::set<uint64_t> compressed_seen;
      const archive::PackCounts counts = archive::writePack(
          sources, dir / "launcher", dir / "out", options,
          [&](const archive::PackCounts& now) { compressed_seen.insert(now.bytes_compressed); });
      const std::string file = readFile(dir / "out");
      const std::string stream = splitPacked(file).stream;
      expectFramesCut(stream, raw, c.frame_size == 0 ? raw.size() : c.frame_size);
      EXPECT_EQ(counts.bytes_in, c.total);
      EXPECT_EQ(counts.bytes_compressed, stream.size());
      // Nothing compressed yet, then at least one more count per frame written.
      EXPECT_GT(compressed_seen.size(), splitFrames(stream).size());
      // The output of one thread becomes the reference, and those of two and three threads must
      // equal it in every byte, launcher and trailer included.
      if (first.empty()) first = file;
      EXPECT_TRUE(file == first);
    }
  }
}

TEST(ArchiveWriter, WritePackedFileJoinsLauncherAndPayloadWithMode0755) {
  const ScopedTempDir dir;
  writeFile(dir / "launcher",
            "\x7f"
            "ELF-ish\0launcher"s);
  writeFile(dir / "out/packed", "old contents to be replaced");
  const std::string payload = archive::makePayload("stream\0bytes"s);
  const mode_t old_mask = umask(077);  // the mode must not depend on the caller's umask
  archive::writePackedFile(dir / "launcher", dir / "out/packed", payload);
  // The umask belongs to the whole process, so it is put back before anything else creates files.
  umask(old_mask);
  EXPECT_EQ(readFile(dir / "out/packed"),
            "\x7f"
            "ELF-ish\0launcher"s +
                payload);
  EXPECT_EQ(fs::status(dir / "out/packed").permissions(), fs::perms(0755));
  // The old file has been replaced under its own name, and no temporary file is left beside it.
  EXPECT_EQ(listDir(dir / "out"), std::vector<std::string>{"packed"});
}

TEST(ArchiveWriter, WritePackedFileErrorsNameThePathAndLeaveNothing) {
  const ScopedTempDir dir;
  writeFile(dir / "launcher", "L");
  fs::create_directory(dir / "out");
  const auto expectError = [&](const std::string& launcher, const std::string& out) {
    try {
      archive::writePackedFile(launcher, out, archive::makePayload("s"));
      ADD_FAILURE() << "no error for " << launcher << " -> " << out;
    } catch (const std::runtime_error& error) {
      // A launcher that does not exist is the path to be named. If it does exist, the fault must
      // lie with the output, so the message has to name that instead.
      const std::string named = fs::exists(launcher) ? out : launcher;
      EXPECT_NE(std::string(error.what()).find(named), std::string::npos) << error.what();
    }
  };
  expectError(dir / "no-launcher", dir / "out/packed");
  expectError(dir / "launcher", dir / "out/missing-dir/packed");
  // Renaming onto a directory fails after the temporary file exists; it must go again.
  fs::create_directory(dir / "out/a-dir");
  expectError(dir / "launcher", dir / "out/a-dir");
  EXPECT_EQ(listDir(dir / "out"), std::vector<std::string>{"a-dir"});
}

TEST(FramePlan, ArchivesAreCutIntoFramesOfOneSizeWithinTheFrameSizeAndTheLauncherLimit) {
  constexpr uint64_t kMib = uint64_t{1} << 20;
  constexpr uint64_t kFrame = archive::kFrameSize;
  constexpr uint64_t kMost = payload_format::kMaxFramesDecodedAhead;
  struct CountCase {
    uint64_t total;
    std::optional<size_t> requested;
    uint64_t frames;
  };
  // The counts follow from frames of at most 12 MiB: 72 MiB fill six, one byte more needs a
  // seventh, and 10000 MiB need 834, as 833 would hold only 9996. Just past the one-frame limit of
  // 64 MiB the count goes from 1 straight to 6, because 5 frames hold only 60 MiB.
  for (const CountCase& c : {
           CountCase{0, std::nullopt, 1},
           CountCase{700'000, std::nullopt, 1},    // a small program: no cut pays for itself
           CountCase{57 * kMib, std::nullopt, 1},  // a cut would likely part near repeats
           CountCase{archive::kOneFrameLimit, std::nullopt, 1},
           CountCase{archive::kOneFrameLimit + 1, std::nullopt, 6},
           CountCase{72 * kMib, std::nullopt, 6},
           CountCase{72 * kMib + 1, std::nullopt, 7},
           CountCase{143 * kMib, std::nullopt, 12},
           CountCase{10000 * kMib, std::nullopt, 834},
           CountCase{kMost * kFrame, std::nullopt, kMost},
           CountCase{kMost * kFrame + 1, std::nullopt, kMost},  // then larger frames
           CountCase{100, kMib, 1},  // asked for: kept, whatever the archive's size
           CountCase{5 * kMib, 512 * 1024, 10},
           CountCase{10000 * kMib, 0, 1},
       }) {
    const size_t frame_size = archive::frameSizeFor(c.total, c.requested);
    EXPECT_EQ(archive::frameCount(c.total, frame_size), c.frames)
        << c.total << " bytes, asked " << (c.requested ? std::to_string(*c.requested) : "none");
    if (c.requested) {
      EXPECT_EQ(frame_size, *c.requested);
    }
  }
  // The frames are of one size, within the bound, but for a few bytes less in the last one.
  for (uint64_t total = kFrame; total < 40 * kFrame; total += 7 * kMib + 12345) {
    const size_t frame_size = archive::frameSizeFor(total, std::nullopt);
    const uint64_t frames = archive::frameCount(total, frame_size);
    SCOPED_TRACE(testing::Message() << total << " bytes in frames of " << frame_size);
    // A frame size of 0 stands for an archive left whole, which is right only up to the limit. The
    // totals start at 12 MiB and go up in steps of a little over 7 MiB, so the loop passes through
    // this branch first and the one below later.
    if (frame_size == 0) {
      EXPECT_LE(total, archive::kOneFrameLimit);
      continue;
    }
    EXPECT_LE(frame_size, kFrame);
    EXPECT_EQ(frames, (total + kFrame - 1) / kFrame);
    // The size of the frames is the total divided by their number and rounded up, so the last one
    // may lack fewer bytes than there are frames. A total of 100 in 6 frames would give 17 each
    // and 15 in the last, above the bound of 17 - 6 = 11.
    EXPECT_GE(total - (frames - 1) * frame_size, frame_size - frames);
  }
  struct JobCase {
    uint64_t total;
    size_t frame_size;
    uint64_t jobs;
  };
  // Jobs do not reach across frames. Three frames of 32 MiB take two jobs each, six in all, and
  // one byte more opens a fourth frame with a job of its own, which makes seven. An archive of 20
  // MiB is a single frame but still two jobs, and an empty one has one job.
  for (const JobCase& c : {
           JobCase{0, 0, 1}, JobCase{archive::kJobSize, 0, 1}, JobCase{archive::kJobSize + 1, 0, 2},
           JobCase{5 * kMib, kMib, 5},  // small frames: a job each, not one job in all
           JobCase{5 * kMib + 1, kMib, 6}, JobCase{96 * kMib, 32 * kMib, 6},
           JobCase{96 * kMib + 1, 32 * kMib, 7}, JobCase{20 * kMib, 32 * kMib, 2},  // one frame
       }) {
    EXPECT_EQ(archive::jobCount(c.total, c.frame_size), c.jobs)
        << c.total << " bytes in frames of " << c.frame_size;
  }
}

// =====================================================================================
// The pack command
// =====================================================================================

/// A program the launcher can start, for tests that read all the tool writes: packing any
/// other program adds a warning.
const std::string kScript = "#!/bin/sh\n";

/// A scratch directory with a dummy launcher and an output directory of its own.
class PackCommand : public testing::Test {
 protected:
  void SetUp() override {
    // The dummy launcher holds a NUL and control bytes, so a copy that treated it as text would be
    // noticed. The output directory is kept apart from the inputs so that a listing shows exactly
    // what the tool left behind.
    writeFile(launcher(), tool_testing::fakeLauncher("9.9.9", "dummy launcher\0\x01\x02"s));
    fs::create_directory(dir_ / "out");
  }

  std::string launcher() const { return dir_ / "launcher"; }
  std::string out() const { return dir_ / "out/packed"; }
  std::string path(const std::string& relative) const { return dir_ / relative; }

  /// Runs `onefile pack -o OUT --launcher LAUNCHER -3 <args>`.
  RunResult pack(const std::vector<std::string>& args, const std::string& out_path = "",
                 std::optional<uid_t> uid = std::nullopt) {
    // An empty output path stands for the default one. The options come first and the test's
    // arguments last, so a test may add options of its own before the program and its inputs. With
    // a uid, the tool is run as that user.
    std::vector<std::string> all{"pack",       "-o",       out_path.empty() ? out() : out_path,
                                 "--launcher", launcher(), "-3"};
    all.insert(all.end(), args.begin(), args.end());
    return runTool(all, ONEFILE_TOOL_PATH, uid);
  }

  ScopedTempDir dir_;
};

/// Lays out a program and an application tree; `reverse` creates the files in the opposite
/// order and with other times, which must not change what is packed.
void makeApp(const fs::path& root, bool reverse) {
  const std::vector<std::function<void()>> steps{
      [&] { writeFile(root / "prog", "#!/bin/sh\necho program\n", 0755); },
      [&] { writeFile(root / "app/a.txt", "ay"); },
      [&] { writeFile(root / "app/b.txt", "bee"); },
      [&] { writeFile(root / "app/B.txt", "upper"); },
      [&] { writeFile(root / "app/\xc3\xa9.txt", "e acute"); },
      [&] { writeFile(root / "app/bin/tool", "tool", 0744); },
      [&] { writeFile(root / "app/bin/notowner", "group and others only", 0655); },
      [&] { writeFile(root / "app/sub/dir/deep.txt", "deep"); },
      [&] { writeFile(root / "app/sub-x", ""); },
      [&] { makeLink(root / "app/link", "sub/dir/deep.txt"); },
      [&] { makeLink(root / "app/linkdir", "sub"); },
      [&] { makeLink(root / "app/dangling", "nowhere/at/all"); },
      [&] { writeFile(root / "extra/readme.md", "read me", 0700); },
  };
  // The same steps run from the other end when reversed: with 13 of them, the first round runs
  // step 12 and the last round step 0. Directories thus fill in another order, which a pack that
  // relied on the order of directory entries would show.
  for (size_t i = 0; i < steps.size(); ++i) steps[reverse ? steps.size() - 1 - i : i]();
  if (reverse) {
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      // Setting the time follows a link to its target, which fails for the dangling one, so links
      // are left out.
      if (entry.is_symlink()) continue;
      fs::last_write_time(entry.path(),
                          fs::file_time_type::clock::now() - std::chrono::hours(9000));
    }
  }
}

// The program comes first, then a directory whose contents go in under names relative to it, then
// a single file from outside that directory.
std::vector<std::string> appArgs(const fs::path& root) {
  return {root / "prog", root / "app", root / "extra/readme.md"};
}

// The program leads, whatever its name. All other entries follow in one order over all inputs, so
// the separate readme.md stands between names that come from the tree. Directories have no entries
// of their own; they show only in the names of what they hold.
const std::vector<Parsed> kExpectedApp{
    {"prog", 1, "#!/bin/sh\necho program\n"},
    {"B.txt", 0, "upper"},  // byte order: upper case sorts before lower case
    {"a.txt", 0, "ay"},
    {"b.txt", 0, "bee"},
    {"bin/notowner", 0, "group and others only"},  // only the owner's execute bit counts
    {"bin/tool", 1, "tool"},
    {"dangling", 2, "nowhere/at/all"},  // links are stored, never followed
    {"link", 2, "sub/dir/deep.txt"},
    {"linkdir", 2, "sub"},
    {"readme.md", 1, "read me"},  // a file input goes in under its base name
    {"sub-x", 0, ""},             // whole names compare: '-' sorts before '/'
    {"sub/dir/deep.txt", 0, "deep"},
    {"\xc3\xa9.txt", 0, "e acute"},  // bytes compare unsigned
};

TEST_F(PackCommand, PacksProgramThenSortedTreeBehindTheLauncher) {
  makeApp(dir_.path(), false);
  const RunResult result = pack(appArgs(dir_.path()));
  ASSERT_EQ(result.exitCode(), 0) << result.err;
  const Packed packed = splitPacked(readFile(out()));
  EXPECT_EQ(packed.launcher, readFile(launcher()));
  const std::string raw = decompressAll(packed.stream);
  EXPECT_EQ(parseArchive(raw), kExpectedApp);
  // The size pledged before any entry was read counts links, empty files and the end marker.
  EXPECT_EQ(frameHeader(packed.stream).frameContentSize, raw.size());
  EXPECT_EQ(fs::status(out()).permissions(), fs::perms(0755));
  EXPECT_EQ(listDir(dir_ / "out"), std::vector<std::string>{"packed"});
}

TEST_F(PackCommand, DefaultFramesHaveChecksumAndContentSizeUnlessNoChecksum) {
  writeFile(path("prog"), sampleBytes(5000), 0755);
  for (const bool checksum : {true, false}) {
    SCOPED_TRACE(checksum ? "default" : "--no-checksum");
    const RunResult result =
        checksum ? pack({path("prog")}) : pack({"--no-checksum", path("prog")});
    ASSERT_EQ(result.exitCode(), 0) << result.err;
    const std::string stream = splitPacked(readFile(out())).stream;
    const std::string raw = decompressAll(stream);
    for (const std::string_view frame : splitFrames(stream)) {
      const ZSTD_frameHeader header = frameHeader(frame);
      EXPECT_EQ(header.checksumFlag != 0, checksum);
      // A small archive needs no more window than its own size.
      EXPECT_EQ(header.frameContentSize, raw.size());
      EXPECT_EQ(header.windowSize, raw.size());
    }
    // The contents are made anew and not kept from above, which works because the same size gives
    // the same bytes.
    EXPECT_EQ(parseArchive(raw), (std::vector<Parsed>{{"prog", 1, sampleBytes(5000)}}));
  }
}

TEST_F(PackCommand, EqualInputsGiveIdenticalBytes) {
  makeApp(dir_ / "first", false);
  // The second tree has the same files made in reverse order and with old times. The third pack
  // repeats the first one, so that a time or a random value in the output would show even for the
  // very same input.
  makeApp(dir_ / "second", true);
  ASSERT_EQ(pack(appArgs(dir_ / "first"), path("out/one")).exitCode(), 0);
  ASSERT_EQ(pack(appArgs(dir_ / "second"), path("out/two")).exitCode(), 0);
  ASSERT_EQ(pack(appArgs(dir_ / "first"), path("out/three")).exitCode(), 0);
  const std::string one = readFile(path("out/one"));
  EXPECT_TRUE(one == readFile(path("out/two")));
  EXPECT_TRUE(one == readFile(path("out/three")));
}

TEST_F(PackCommand, SummaryLineUnlessQuiet) {
  makeApp(dir_.path(), false);
  const RunResult loud = pack(appArgs(dir_.path()));
  ASSERT_EQ(loud.exitCode(), 0) << loud.err;
  EXPECT_EQ(std::count(loud.err.begin(), loud.err.end(), '\n'), 1) << loud.err;
  uint64_t content = 0;
  // An entry with flags 2 is a link. Its target is stored as data here but is not part of what the
  // summary counts as content.
  for (const Parsed& entry : unpackEntries(out()))
    content += entry.flags == 2 ? 0 : entry.data.size();
  const uint64_t launcher_size = fs::file_size(launcher());
  // Taking off the launcher and the eight trailer bytes leaves the payload, which still includes
  // the three bytes of its header.
  const uint64_t payload = fs::file_size(out()) - launcher_size - 8;
  char ratio[32];
  std::snprintf(ratio, sizeof ratio, "%.2f", static_cast<double>(content) / payload);
  // Searching backwards from position 0 and getting 0 tests whether the text starts with the given
  // string. The expected text stops at the open parenthesis, because the elapsed time after it
  // differs from run to run.
  EXPECT_EQ(loud.err.rfind("onefile: packed 13 entries, " + std::to_string(content) +
                               " bytes of content into " + std::to_string(payload) +
                               " bytes of payload (ratio " + ratio + "), plus " +
                               std::to_string(launcher_size) + " bytes of launcher: " +
                               std::to_string(fs::file_size(out())) + " bytes out (",
                           0),
            0u)
      << loud.err;
  EXPECT_NE(loud.err.find(" s): " + out() + "\n"), std::string::npos) << loud.err;
  const RunResult quiet = pack({"-q", path("prog")});
  EXPECT_EQ(quiet.exitCode(), 0);
  EXPECT_EQ(quiet.err, "");
  EXPECT_EQ(quiet.out, "");
}

TEST_F(PackCommand, SkipsSpecialFilesWithAWarning) {
  writeFile(path("prog"), "p", 0755);
  writeFile(path("app/kept"), "k");
  // One fifo is met while walking a directory and the other is named as an input. The pack has to
  // leave out both without opening them for reading, where it would wait for a writer.
  ASSERT_EQ(mkfifo(path("app/fifo").c_str(), 0644), 0);
  ASSERT_EQ(mkfifo(path("lonely-fifo").c_str(), 0644), 0);
  const RunResult result = pack({path("prog"), path("app"), path("lonely-fifo")});
  ASSERT_EQ(result.exitCode(), 0) << result.err;
  EXPECT_NE(result.err.find("warning"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find(path("app/fifo")), std::string::npos) << result.err;
  EXPECT_NE(result.err.find(path("lonely-fifo")), std::string::npos) << result.err;
  EXPECT_EQ(unpackEntries(out()), (std::vector<Parsed>{{"prog", 1, "p"}, {"kept", 0, "k"}}));
}

/// The static probe with one 16-bit field of its file header changed.
std::string probeWith(size_t offset, uint16_t value) {
  std::string image = readFile(STATIC_PROBE_PATH);
  // The field may lie at any offset of the string, so it is copied byte by byte and not stored
  // through a pointer of another type. The bytes go in as this machine orders them, which on
  // x86-64 is the little-endian order the file uses.
  memcpy(image.data() + offset, &value, sizeof value);
  return image;
}

/// ELF files an x86-64 kernel refuses to start, and why.
struct UnstartableElf {
  std::string label;
  std::string contents;
  std::string reason;
};

std::vector<UnstartableElf> unstartableElfFiles() {
  // The case of 1171 program headers is the first one past 64 KiB: at 56 bytes each they take
  // 65576 bytes, while 1170 take 65520 and would fit in 65536. The file cut short has only 10 of
  // the 64 bytes of a header, enough to be taken for ELF but not to read its fields.
  return {
      {"built for AArch64", probeWith(offsetof(Elf64_Ehdr, e_machine), EM_AARCH64),
       "it is built for another machine (e_machine 183)"},
      {"only the ELF magic and its class", "\177ELF\2\1\1\0\0\0"s, "its file header is cut short"},
      // The kernel reads at most 64 KiB of program headers and knows no extended count.
      {"e_phnum 0xffff", probeWith(offsetof(Elf64_Ehdr, e_phnum), 0xffff),
       "its file header gives 65535 program headers"},
      {"one program header over 64 KiB", probeWith(offsetof(Elf64_Ehdr, e_phnum), 1171),
       "its file header gives 1171 program headers"},
      {"no program headers", probeWith(offsetof(Elf64_Ehdr, e_phnum), 0),
       "its file header gives 0 program headers"},
      {"program headers of another size", probeWith(offsetof(Elf64_Ehdr, e_phentsize), 32),
       "its program headers are of 32 bytes, not 56"},
      {"an object file", probeWith(offsetof(Elf64_Ehdr, e_type), ET_REL),
       "it is of ELF type 1, not an executable"},
  };
}

// Both the plain pack, which warns, and the one with --libraries, which refuses, are compared with
// this text, so their wording has to stay the same up to the closing parenthesis.
std::string unstartableElfWarning(const std::string& reason) {
  return "the program is not an ELF executable that the launcher's machine (x86-64) can "
         "start: " +
         reason + " (Exec format error)";
}

/// A 32-bit x86 program's file header and program header: the x86-64 kernel starts it.
std::string i386Executable() {
  Elf32_Ehdr header{};
  memcpy(header.e_ident, ELFMAG, SELFMAG);
  header.e_ident[EI_CLASS] = ELFCLASS32;
  header.e_ident[EI_DATA] = ELFDATA2LSB;
  header.e_ident[EI_VERSION] = EV_CURRENT;
  header.e_type = ET_EXEC;
  header.e_machine = EM_386;
  header.e_phoff = sizeof header;
  header.e_phentsize = sizeof(Elf32_Phdr);
  header.e_phnum = 1;
  header.e_ehsize = sizeof header;
  // The image has the 52 bytes of the file header and the 32 of one program header, which stays
  // all zero. Nothing more is needed, since the file is only packed here and not run.
  std::string image(sizeof header + sizeof(Elf32_Phdr), '\0');
  memcpy(image.data(), &header, sizeof header);
  return image;
}

TEST_F(PackCommand, WarnsAboutAProgramThatCannotStartAndPacksItAnyway) {
  const std::string format_warning =
      "the program is neither an ELF executable nor a script starting with #!, so it cannot "
      "start (Exec format error)";
  const std::string cr_warning =
      "the program's #! line ends in a carriage return, so its interpreter is not found (No "
      "such file or directory)";
  struct Case {
    std::string label;
    std::string contents;
    std::string warning;  // empty: none
  };
  // Only the first line decides about a script: a carriage return on a later line is accepted, as
  // is a first line without an end. The return counts at the end of that line even when an
  // argument stands between it and the interpreter.
  std::vector<Case> cases{
      {"static ELF executable", readFile(STATIC_PROBE_PATH), ""},
      {"script with carriage returns after its #! line", "#!/bin/sh\necho hi\r\n", ""},
      {"script without a line end", "#!/bin/sh", ""},
      {"#! line with a DOS line end", "#!/bin/sh\r\necho hi\r\n", cr_warning},
      {"#! line with an argument and a DOS line end", "#!/usr/bin/env python3\r\n", cr_warning},
      {"#! line ending in a carriage return alone", "#!/bin/sh\r", cr_warning},
      {"plain text", "echo hi\n", format_warning},
      {"#! not at the start", " #!/bin/sh\n", format_warning},
      {"empty file", "", format_warning},
      {"ELF magic cut short", "\177EL", format_warning},
      {"32-bit x86 ELF executable", i386Executable(), ""},
  };
  for (const UnstartableElf& elf : unstartableElfFiles()) {
    cases.push_back({elf.label, elf.contents, unstartableElfWarning(elf.reason)});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    writeFile(path("prog"), c.contents, 0755);
    const RunResult result = pack({"-q", path("prog")});
    ASSERT_EQ(result.exitCode(), 0) << result.err;
    // The option -q takes away the summary but not the warnings, so standard error has to be
    // exactly the warning, or empty.
    EXPECT_EQ(result.err, c.warning.empty() ? ""
                                            : "onefile: pack: warning: " + c.warning + ": " +
                                                  path("prog") + "\n");
    EXPECT_EQ(unpackEntries(out()), (std::vector<Parsed>{{"prog", 1, c.contents}}));
  }
  // The file is named as every path the tool prints: its control characters escaped.
  writeFile(path("text\tfile"), "", 0755);
  EXPECT_EQ(pack({"-q", path("text\tfile")}).err,
            "onefile: pack: warning: " + format_warning + ": " + path("text\\tfile") + "\n");
}

// With --libraries there is nothing to bundle for such a program: the pack stops.
TEST_F(PackCommand, WithLibrariesAnElfProgramThatCannotStartIsRefused) {
  for (const UnstartableElf& elf : unstartableElfFiles()) {
    SCOPED_TRACE(elf.label);
    writeFile(path("prog"), elf.contents, 0755);
    // These are the same files that a plain pack accepts with a warning and status 0. With
    // --libraries the same finding becomes an error with status 1, and no output is made.
    const RunResult result = pack({"-q", "--libraries", path("prog")});
    EXPECT_EQ(result.exitCode(), 1);
    EXPECT_EQ(result.err, "onefile: pack: " + unstartableElfWarning(elf.reason) +
                              "; --libraries has nothing to bundle for it: " + path("prog") + "\n");
    EXPECT_TRUE(listDir(dir_ / "out").empty());
  }
  // A program it can start, and a script, pack as before.
  for (const std::string& contents : {readFile(STATIC_PROBE_PATH), kScript}) {
    writeFile(path("prog"), contents, 0755);
    const RunResult result = pack({"-q", "--libraries", path("prog")});
    EXPECT_EQ(result.exitCode(), 0) << result.err;
    EXPECT_EQ(result.err, "");
  }
}

TEST_F(PackCommand, DefaultLauncherIsBesideTheToolElseInItsInstalledPlace) {
  writeFile(path("prog"), "p", 0755);
  fs::create_directories(path("prefix/bin"));
  fs::copy_file(ONEFILE_TOOL_PATH, path("prefix/bin/onefile"));
  fs::permissions(path("prefix/bin/onefile"), fs::perms(0755));
  // The tool is run from its copy, because it looks for a launcher relative to its own place.
  // Beside the built tool it might find a real one.
  const std::string tool = path("prefix/bin/onefile");
  const std::vector<std::string> args{"pack", "-q", "-1", "-o", out(), path("prog")};
  const RunResult without = runTool(args, tool);
  EXPECT_EQ(without.exitCode(), 1);
  EXPECT_NE(without.err.find(path("prefix/bin/launcher")), std::string::npos) << without.err;
  EXPECT_NE(without.err.find(path("prefix/lib/onefile/launcher")), std::string::npos)
      << without.err;
  EXPECT_TRUE(listDir(dir_ / "out").empty());
  struct Case {
    std::string place;  // where a launcher is added, beside what is there already
    std::string used;   // which launcher ends up in front
  };
  // The order of the cases matters. The installed launcher is added first and stays there when the
  // second one is put beside the tool, so the second round shows that the one beside it wins.
  for (const Case& c :
       {Case{"prefix/lib/onefile/launcher", "installed"}, Case{"prefix/bin/launcher", "beside"}}) {
    SCOPED_TRACE(c.place);
    writeFile(path(c.place), tool_testing::fakeLauncher(c.used));
    const RunResult with = runTool(args, tool);
    ASSERT_EQ(with.exitCode(), 0) << with.err;
    EXPECT_EQ(splitPacked(readFile(out())).launcher, tool_testing::fakeLauncher(c.used));
  }
  std::vector<std::string> chosen = args;
  // The option goes in right after the command word. Both default launchers still exist at this
  // point, so the result shows that the option goes before either of them.
  chosen.insert(chosen.begin() + 1, {"--launcher", launcher()});
  ASSERT_EQ(runTool(chosen, tool).exitCode(), 0);
  EXPECT_EQ(splitPacked(readFile(out())).launcher, readFile(launcher()));
}

/// A refused pack: the arguments after the options, and what stderr must name.
struct BadCase {
  std::string label;
  // Runs after the program has been made in a new directory, and adds the files of its case there.
  // The paths it returns are passed to the tool in that order.
  std::function<std::vector<std::string>(const fs::path& root)> setup;  // returns PROGRAM, inputs
  std::string fragment;
  std::string named_path;  // relative to the scratch directory
};

TEST_F(PackCommand, RefusesBadInputsAndWritesNothing) {
  const std::string segment(255, 'n');
  const std::vector<BadCase> cases{
      {"name over 1023 bytes",
       [&](const fs::path& root) {
         // Names are relative to the input directory, so this one is four components of 255 bytes,
         // three slashes and "/f": 1020 + 3 + 2 = 1025 bytes. No component is too long by itself,
         // which leaves the total length as the only fault.
         writeFile(root / "app" / segment / segment / segment / segment / "f", "x");
         return std::vector<std::string>{root / "prog", root / "app"};
       },
       "name over 1023 bytes",
       "app/" + segment + "/" + segment + "/" + segment + "/" + segment + "/f"},
      {"link target over 1023 bytes",
       [](const fs::path& root) {
         makeLink(root / "app/l", std::string(1024, 't'));
         return std::vector<std::string>{root / "prog", root / "app"};
       },
       "link target over 1023 bytes", "app/l"},
      {"directory entry named like the program",
       [](const fs::path& root) {
         // The file goes in as plain prog, since the name of its input directory is dropped, and
         // so meets the name of the program. It is another file than the program; the program
         // itself found again in a tree is no duplicate.
         writeFile(root / "app/prog", "x");
         return std::vector<std::string>{root / "prog", root / "app"};
       },
       "duplicate name prog", "app/prog"},
      {"two file inputs with one base name",
       [](const fs::path& root) {
         writeFile(root / "a/x", "1");
         writeFile(root / "b/x", "2");
         return std::vector<std::string>{root / "prog", root / "a/x", root / "b/x"};
       },
       "duplicate name x", "b/x"},
      {"program without its owner execute bit",
       [](const fs::path& root) {
         // Mode 0655 lets the group and others execute the file but not its owner. The pack goes
         // by the owner's bit, so the other two do not help.
         writeFile(root / "script", "#!/bin/sh\n", 0655);
         return std::vector<std::string>{root / "script"};
       },
       "not a regular file with execute permission", "script"},
      {"file named like a directory of another input",
       [](const fs::path& root) {
         // The inputs give the names x/y and x, so x would have to be a directory and a file at
         // once. The two come from different inputs, so this shows only when all the names are
         // looked at together.
         writeFile(root / "a/x/y", "1");
         writeFile(root / "b/x", "2");
         return std::vector<std::string>{root / "prog", root / "a", root / "b"};
       },
       "x/y lies below the file x", "a/x/y"},
      {"name below a link of another input",
       [](const fs::path& root) {
         // Unpacking l/x would have to go through the link l and so put the file wherever the link
         // leads. The refusal names the path of the file below the link, not that of the link.
         makeLink(root / "a/l", "elsewhere");
         writeFile(root / "b/l/x", "2");
         return std::vector<std::string>{root / "prog", root / "a", root / "b"};
       },
       "l/x lies below the link l", "b/l/x"},
      {"program is a directory",
       [](const fs::path& root) {
         fs::create_directory(root / "progdir");
         return std::vector<std::string>{root / "progdir"};
       },
       "not a regular file", "progdir"},
      {"program missing",
       [](const fs::path& root) { return std::vector<std::string>{root / "absent"}; },
       "No such file", "absent"},
      {"input missing",
       [](const fs::path& root) {
         return std::vector<std::string>{root / "prog", root / "absent-dir"};
       },
       "No such file", "absent-dir"},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case gets a directory of its own, so files made for one case can't cause the fault that
    // another one expects.
    const ScopedTempDir root;
    writeFile(root / "prog", "p", 0755);
    const RunResult result = pack(c.setup(root.path()));
    EXPECT_EQ(result.exitCode(), 1);
    EXPECT_EQ(result.err.rfind("onefile: pack: ", 0), 0u) << result.err;
    EXPECT_NE(result.err.find(c.fragment), std::string::npos) << result.err;
    EXPECT_NE(result.err.find((root / c.named_path).string()), std::string::npos) << result.err;
    EXPECT_TRUE(listDir(dir_ / "out").empty());
  }
}

TEST_F(PackCommand, RefusesInputsItCannotReadNamingThem) {
  // Run as another user, to whom the scratch directory is open but these inputs are not.
  constexpr uid_t kOtherUser = 65534;
  fs::permissions(dir_.path(), fs::perms(0755));
  // The other user may write here, so a pack that fails below fails because of its inputs and not
  // because of the output.
  fs::permissions(dir_ / "out", fs::perms(0777));
  writeFile(path("prog"), kScript, 0755);
  writeFile(path("closed-prog"), "p", 0700);
  writeFile(path("app/open"), "o");
  writeFile(path("app/secret"), "s", 0600);
  writeFile(path("closed/f"), "f");
  fs::permissions(path("closed"), fs::perms(0700));
  struct Case {
    std::vector<std::string> args;
    std::string named;
  };
  // The three cases are a program that can't be read, a file inside a directory that can be
  // listed, and a directory that can't be listed itself. For the last one the directory is named
  // and not the file in it, which the tool can't get to see.
  const std::vector<Case> cases{
      {{path("closed-prog")}, path("closed-prog")},
      {{path("prog"), path("app")}, path("app/secret")},
      {{path("prog"), path("closed")}, path("closed")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named);
    const RunResult result = pack(c.args, "", kOtherUser);
    EXPECT_EQ(result.exitCode(), 1) << result.err;
    EXPECT_EQ(result.err.rfind("onefile: pack: cannot read " + c.named + ": Permission denied", 0),
              0u)
        << result.err;
    EXPECT_TRUE(listDir(dir_ / "out").empty());
  }
  // The same user packs readable files from the same directories with success. This shows that the
  // refusals above come from the modes of the named inputs.
  EXPECT_EQ(pack({path("prog"), path("app/open")}, "", kOtherUser).exitCode(), 0);
}

TEST_F(PackCommand, ProgramInsideItsTreeIsPackedOnceAndTheOutputIsNeverPacked) {
  writeFile(path("app/run"), "program", 0755);
  writeFile(path("app/data"), "d");
  writeFile(path("app/packed"), "an earlier output");
  const std::string in_tree_out = path("app/packed");
  // The program is also found in the tree, but as the same file, so it goes in once and in first
  // place. The earlier output in the tree is left out with a warning, as the pack is about to
  // replace it.
  const RunResult result = pack({path("app/run"), path("app")}, in_tree_out);
  ASSERT_EQ(result.exitCode(), 0) << result.err;
  EXPECT_NE(result.err.find("warning: skipping the output file " + in_tree_out), std::string::npos)
      << result.err;
  EXPECT_EQ(unpackEntries(in_tree_out),
            (std::vector<Parsed>{{"run", 1, "program"}, {"data", 0, "d"}}));
}

TEST_F(PackCommand, AKilledPackLeavesTheOldOutputAndNothingElse) {
  // Enough work at level 19 that the pack is far from done when its first progress line
  // comes; standard error is joined to the output that the test reads.
  writeFile(path("prog"), sampleBytes(24 << 20), 0755);
  writeFile(out(), "the previous output");
  RunOptions options;
  // The shell takes the tool's path as $0 and the rest as its arguments, joins the two outputs and
  // then replaces itself by the tool through exec. The process id thus belongs to the tool, and
  // the signal sent below does not stop at a shell in between.
  options.argv = {"/bin/sh",
                  "-c",
                  "exec \"$0\" \"$@\" 2>&1",
                  ONEFILE_TOOL_PATH,
                  "pack",
                  "-v",
                  "-19",
                  "-o",
                  out(),
                  "--launcher",
                  launcher(),
                  path("prog")};
  options.env = testing_support::baseEnvironment(fs::temp_directory_path());
  testing_support::Process process("/bin/sh", options);
  process.readOutputUntil("onefile: pack: 0/1 files");
  ASSERT_EQ(kill(process.pid(), SIGKILL), 0);
  const RunResult result = process.finish();
  EXPECT_EQ(result.termSignal(), SIGKILL) << result.out;
  // SIGKILL can't be caught, so no code of the tool can clean up. That nothing else is listed
  // shows that the unfinished output had no name in the directory yet.
  EXPECT_EQ(listDir(dir_ / "out"), std::vector<std::string>{"packed"});
  EXPECT_EQ(readFile(out()), "the previous output");
}

TEST_F(PackCommand, OutputThatIsADirectoryOrTheProgramIsRefusedAtOnce) {
  writeFile(path("prog"), kScript, 0755);
  fs::create_directory(path("out/a-dir"));
  const RunResult directory = pack({path("prog")}, path("out/a-dir"));
  EXPECT_EQ(directory.exitCode(), 1);
  EXPECT_EQ(directory.err,
            "onefile: pack: cannot write " + path("out/a-dir") + ": Is a directory\n");
  // The output names the program itself. It has to be refused before anything is written, or the
  // pack would replace the file that it was asked to read; its contents are compared below.
  const RunResult itself = pack({path("prog")}, path("prog"));
  EXPECT_EQ(itself.exitCode(), 1);
  EXPECT_EQ(itself.err, "onefile: pack: the output file is the program: " + path("prog") + "\n");
  EXPECT_EQ(readFile(path("prog")), kScript);
  EXPECT_EQ(listDir(dir_ / "out"), std::vector<std::string>{"a-dir"});
}

/// Makes a socket file at path.
void makeSocket(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must be shorter than the field, so that at least one byte of the zeroed address
  // remains behind it as the closing NUL; the copy below adds none. A failed assertion leaves this
  // helper only, while the test goes on.
  ASSERT_LT(path.size(), sizeof address.sun_path);
  path.copy(address.sun_path, path.size());
  ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << path;
  // Closing the descriptor leaves the socket file in place, and that file is what the test needs.
  close(fd);
}

TEST_F(PackCommand, OutputThatIsNoRegularFileIsRefusedAndLeftAlone) {
  writeFile(path("prog"), kScript, 0755);
  ASSERT_EQ(mkfifo(path("out/fifo").c_str(), 0644), 0);
  makeSocket(path("out/socket"));
  std::vector<std::string> nodes{"fifo", "socket"};
  // Making a device node needs root. The node is the one that /dev/null has on Linux, character
  // device 1, 3, so a tool that did write to it would do no damage.
  if (geteuid() == 0) {
    ASSERT_EQ(mknod(path("out/null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    nodes.push_back("null");
  } else {
    std::cerr << "not root: a device node as OUT is not tried\n";
  }
  fs::create_symlink("fifo", path("out/link-to-fifo"));
  nodes.push_back("link-to-fifo");
  for (const std::string& node : nodes) {
    SCOPED_TRACE(node);
    // The type is taken without following links, so the link to the fifo has to remain a link and
    // not merely lead to a fifo.
    const fs::file_status before = fs::symlink_status(path("out/" + node));
    const RunResult result = pack({path("prog")}, path("out/" + node));
    EXPECT_EQ(result.exitCode(), 1);
    EXPECT_EQ(result.err.rfind(
                  "onefile: pack: cannot write " + path("out/" + node) + ": not a regular file", 0),
              0u)
        << result.err;
    EXPECT_EQ(fs::symlink_status(path("out/" + node)).type(), before.type());
  }
  // The nodes are sorted to match the order of the listing. Equal lists mean that no node was
  // removed and no temporary file was left among them.
  std::sort(nodes.begin(), nodes.end());
  EXPECT_EQ(listDir(dir_ / "out"), nodes);
}

TEST_F(PackCommand, OutputThroughASymbolicLinkReplacesTheFileItNames) {
  writeFile(path("prog"), "p", 0755);
  fs::create_directory(path("real"));
  writeFile(path("real/old"), "the previous output");
  // A relative target is read from the directory of the link, so this leads from out to real/old.
  // The second link names a file that does not exist yet and that the pack has to create.
  fs::create_symlink("../real/old", path("out/current"));
  fs::create_symlink("../real/new", path("out/dangling"));
  for (const std::string& link : {"current"s, "dangling"s}) {
    SCOPED_TRACE(link);
    const RunResult result = pack({path("prog")}, path("out/" + link));
    ASSERT_EQ(result.exitCode(), 0) << result.err;
    // The link itself must stay. A plain rename onto the given path would have put the packed file
    // in its place and left the old target as it was.
    EXPECT_TRUE(fs::is_symlink(path("out/" + link)));
    EXPECT_EQ(unpackEntries(path("out/" + link)), (std::vector<Parsed>{{"prog", 1, "p"}}));
  }
  EXPECT_EQ(listDir(path("real")), (std::vector<std::string>{"new", "old"}));
  EXPECT_EQ(listDir(path("out")), (std::vector<std::string>{"current", "dangling"}));
}

TEST_F(PackCommand, AnInputThatIsTheOutputIsRefusedAndKept) {
  writeFile(path("prog"), kScript, 0755);
  writeFile(path("out/packed"), "an earlier output");
  // The alias is another name for the output, so comparing the two paths as text would not find
  // it. An output met while walking a directory is skipped, but one given directly as an input is
  // refused.
  fs::create_symlink("packed", path("out/alias"));
  for (const std::string& input : {out(), path("out/alias")}) {
    SCOPED_TRACE(input);
    const RunResult result = pack({path("prog"), input});
    EXPECT_EQ(result.exitCode(), 1);
    EXPECT_EQ(result.err, "onefile: pack: the output file is an input: " + input + "\n");
    EXPECT_EQ(readFile(out()), "an earlier output");
    EXPECT_EQ(listDir(dir_ / "out"), (std::vector<std::string>{"alias", "packed"}));
  }
}

/// Waits, up to a deadline, until a file whose name starts with `prefix` is created in the
/// directory that `watch` (an inotify descriptor) watches; returns whether one was.
bool waitForCreation(int watch, const std::string& prefix) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The buffer is read through pointers to inotify_event, so it needs the alignment of that type,
  // which a plain char array need not have.
  alignas(inotify_event) char buffer[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd ready{watch, POLLIN, 0};
    // The wait goes in steps of at most one second, so the deadline is looked at again even when
    // nothing happens in the directory. A timeout and an interrupted wait both lead back to that
    // check.
    if (poll(&ready, 1, 1000) <= 0) continue;
    const ssize_t got = read(watch, buffer, sizeof buffer);
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if (event->len > 0 && std::string(event->name).rfind(prefix, 0) == 0) return true;
      // One read can bring several events, each a fixed header followed by len bytes of name,
      // padded with NULs. A header of 16 bytes and a name field of 16 put the next event 32 bytes
      // further on. If the read fails, got is negative and this loop does not run.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  return false;
}

TEST_F(PackCommand, ASignalDuringAPackWithoutUnnamedFilesRemovesItsTemporaryFile) {
  // The preloaded library makes the unnamed-file open fail, as on NFS or vfat, so the pack
  // writes a named temporary file beside OUT; its creation is the signal's cue.
  writeFile(path("prog"), sampleBytes(24 << 20), 0755);
  writeFile(out(), "the previous output");
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    const int watch = inotify_init1(IN_CLOEXEC);
    // The watch is set up before the tool starts. Otherwise the temporary file could be made
    // before anyone was watching, and the wait would run to its deadline.
    ASSERT_GE(inotify_add_watch(watch, path("out").c_str(), IN_CREATE), 0);
    RunOptions options;
    options.argv = {ONEFILE_TOOL_PATH, "pack",     "-q",        "-19", "-o", out(),
                    "--launcher",      launcher(), path("prog")};
    options.env = testing_support::baseEnvironment(fs::temp_directory_path());
    options.env.push_back("LD_PRELOAD=" NO_TMPFILE_PATH);
    // The sanitizer's runtime insists on being the first library loaded, which the preloaded one
    // prevents. This turns that check off; a tool built without the sanitizer does not read the
    // variable.
    options.env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
    testing_support::Process process(ONEFILE_TOOL_PATH, options);
    const bool created = waitForCreation(watch, "packed.");
    close(watch);
    ASSERT_TRUE(created) << "no named temporary file was made";
    ASSERT_EQ(kill(process.pid(), sig), 0);
    const RunResult result = process.finish();
    // The tool has to end by the signal itself and not with an exit status, so that whoever
    // started it can tell that it was interrupted. The temporary file must be gone by then.
    EXPECT_EQ(result.termSignal(), sig) << result.err;
    EXPECT_EQ(listDir(dir_ / "out"), std::vector<std::string>{"packed"});
    EXPECT_EQ(readFile(out()), "the previous output");
  }
}

TEST_F(PackCommand, ExcludesDropMatchingNamesWithWhatLiesBelow) {
  writeFile(path("prog"), "p", 0755);
  for (const std::string name :
       {"__pycache__/a.pyc", "lib/__pycache__/b.pyc", "lib/mod.py", "lib/mod.pyc", "lib/tests/t.py",
        "lib/sub/deep.py", "tests/keep.py", "x.tmp", "dir.tmp/inner"}) {
    writeFile(path("app/" + name), name);
  }
  writeFile(path("notes.tmp"), "n");
  struct Case {
    std::vector<std::string> excludes;
    std::vector<std::string> kept;  // after prog
  };
  // In the third case *.tmp drops x.tmp, notes.tmp and the directory dir.tmp with its file, while
  // [lt]* drops lib and tests by their first letter. What remains after the program is
  // __pycache__/a.pyc alone.
  const std::vector<Case> cases{
      {{"__pycache__", "*.pyc"},
       {"dir.tmp/inner", "lib/mod.py", "lib/sub/deep.py", "lib/tests/t.py", "notes.tmp",
        "tests/keep.py", "x.tmp"}},
      // With a '/', the pattern matches the whole name, and '*' stays within a component.
      {{"lib/*.py", "lib/tests"},
       {"__pycache__/a.pyc", "dir.tmp/inner", "lib/__pycache__/b.pyc", "lib/mod.pyc",
        "lib/sub/deep.py", "notes.tmp", "tests/keep.py", "x.tmp"}},
      // A directory that matches goes with its contents; a file input matches by its name.
      {{"*.tmp", "[lt]*"}, {"__pycache__/a.pyc"}},
      {{"?_pycache__/a.py?"},
       {"dir.tmp/inner", "lib/__pycache__/b.pyc", "lib/mod.py", "lib/mod.pyc", "lib/sub/deep.py",
        "lib/tests/t.py", "notes.tmp", "tests/keep.py", "x.tmp"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.excludes[0]);
    std::vector<std::string> args;
    for (const std::string& pattern : c.excludes) args.insert(args.end(), {"--exclude", pattern});
    args.insert(args.end(), {path("prog"), path("app"), path("notes.tmp")});
    const RunResult result = pack(args);
    ASSERT_EQ(result.exitCode(), 0) << result.err;
    std::vector<std::string> names;
    for (const Parsed& entry : unpackEntries(out())) names.push_back(entry.name);
    std::vector<std::string> expected{"prog"};
    expected.insert(expected.end(), c.kept.begin(), c.kept.end());
    EXPECT_EQ(names, expected);
  }
  // The pattern matches the name of the program. Since a pack can't do without its program, this
  // is an error with status 1, not an entry left out.
  const RunResult program = pack({"--exclude", "pro?", path("prog"), path("app")});
  EXPECT_EQ(program.exitCode(), 1);
  EXPECT_EQ(program.err,
            "onefile: pack: the program is excluded by --exclude pro?: " + path("prog") + "\n");
  // An empty pattern is wrong usage and ends with status 2, before any input is looked at as an
  // entry.
  EXPECT_EQ(pack({"--exclude=", path("prog")}).exitCode(), 2);
}

TEST_F(PackCommand, InputsGoUnderTheNamesGivenAfterAnEqualsSign) {
  writeFile(path("prog"), "p", 0755);
  writeFile(path("app/a"), "a");
  writeFile(path("app/sub/b"), "b");
  writeFile(path("data.txt"), "d");
  writeFile(path("odd=name"), "o");
  struct Case {
    std::vector<std::string> args;
    std::vector<Parsed> entries;
  };
  // The first equals sign without a backslash divides the path from the name, and later ones
  // belong to the name: odd\=name=x=y stores the file odd=name as x=y. A slash at the end of a
  // directory's new name makes no difference.
  const std::vector<Case> cases{
      {{path("prog") + "=bin/run", path("app") + "=share/app/", path("data.txt") + "=etc/conf"},
       {{"bin/run", 1, "p"},
        {"etc/conf", 0, "d"},
        {"share/app/a", 0, "a"},
        {"share/app/sub/b", 0, "b"}}},
      {{path("prog"), path("odd\\=name"), path("odd\\=name") + "=x=y"},
       {{"prog", 1, "p"}, {"odd=name", 0, "o"}, {"x=y", 0, "o"}}},
      // Excludes see the names as they go into the archive.
      {{"--exclude", "share/app/sub", path("prog"), path("app") + "=share/app"},
       {{"prog", 1, "p"}, {"share/app/a", 0, "a"}}},
      // A pattern without '/' matches any component of a chosen name, not just its last one,
      // and only a whole component.
      {{"--exclude", "__pycache__", path("prog"), path("data.txt") + "=lib/__pycache__/x.pyc",
        path("app") + "=__pycache__/app", path("odd\\=name") + "=lib/__pycache__x/kept"},
       {{"prog", 1, "p"}, {"lib/__pycache__x/kept", 0, "o"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    const RunResult result = pack(c.args);
    ASSERT_EQ(result.exitCode(), 0) << result.err;
    EXPECT_EQ(unpackEntries(out()), c.entries);
  }
  // The last output is removed so that the directory is empty, which is what the refused packs
  // below are checked against.
  fs::remove(out());
  struct Bad {
    std::string arg;
    // Status 2 is for an argument that can't be divided into a path and a name. Status 1 is for
    // one that can, but whose name the archive may not hold.
    int status;
    std::string fragment;
  };
  const std::vector<Bad> bad{
      {path("data.txt") + "=", 2, "no archive name after '='"},
      {"=x", 2, "no path before '='"},
      {path("data.txt") + "=../up", 1, "name has a '..' component: " + path("data.txt")},
      {path("data.txt") + "=/abs", 1, "name is absolute"},
      {path("app") + "=d/" + std::string(256, 'c'), 1, "name has a component over 255 bytes"},
      {path("data.txt") + "=prog", 1, "duplicate name prog"},
  };
  for (const Bad& c : bad) {
    SCOPED_TRACE(c.arg);
    const RunResult result = pack({path("prog"), c.arg});
    EXPECT_EQ(result.exitCode(), c.status);
    EXPECT_NE(result.err.find(c.fragment), std::string::npos) << result.err;
    EXPECT_TRUE(listDir(dir_ / "out").empty());
  }
}

// Reads the first four bytes, the lowest one first, and leaves the view where it is, unlike its
// counterpart for eight bytes. It does not check the length, so the caller has to see to it that
// four bytes are there.
uint32_t takeLe32(std::string_view bytes) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<uint8_t>(bytes[i]);
  return value;
}

TEST_F(PackCommand, UnpackDirOpensTheStreamWithASettingsFrameThatKeysTheRest) {
  writeFile(path("prog"), sampleBytes(5000), 0755);
  writeFile(path("data"), sampleBytes(300));
  ASSERT_EQ(pack({"-q", path("prog"), path("data")}, path("out/plain")).exitCode(), 0);
  const std::string unpack_dir = "{CACHE_DIR}/my app";
  const RunResult result = pack({"-q", "--unpack-dir", unpack_dir, path("prog"), path("data")});
  ASSERT_EQ(result.exitCode(), 0) << result.err;
  const Packed plain = splitPacked(readFile(path("out/plain")));
  const Packed packed = splitPacked(readFile(out()));  // the trailer counts the frame too
  EXPECT_EQ(packed.launcher, plain.launcher);
  // Without the option the archive's frame follows the header at once.
  EXPECT_EQ(plain.stream.substr(0, 4), "\x28\xb5\x2f\xfd"s);

  const std::string_view stream = packed.stream;
  ASSERT_GT(stream.size(), 8u);
  // These bytes are the number 0x184D2A5E, lowest byte first, one of those that zstd reserves for
  // skippable frames. A decoder passes over such a frame with the help of the four size bytes that
  // follow, so the settings do not show in the decoded archive.
  EXPECT_EQ(stream.substr(0, 4), "\x5e\x2a\x4d\x18"s);
  const uint32_t size = takeLe32(stream.substr(4, 4));
  // The content is an eight-byte mark, one more byte, the 32 bytes of the key, and the template
  // with its NUL. The template here has 18 bytes, which makes 8 + 1 + 32 + 18 + 1 = 60, and the
  // rest of the stream starts at 68.
  ASSERT_EQ(size, 8 + 1 + 32 + unpack_dir.size() + 1);
  const std::string_view content = stream.substr(8, size);
  const std::string_view rest = stream.substr(8 + size);
  // The key is the SHA-256 of all stream bytes after this frame, without the trailer. It can be
  // worked out only once those bytes are final, and a change in any of them gives another key.
  const archive::Sha256Digest key = archive::sha256(rest);
  EXPECT_EQ(content.substr(0, 9), "OFUNPACK\x01"s);
  EXPECT_EQ(content.substr(9, 32), std::string(key.begin(), key.end()));
  EXPECT_EQ(content.substr(41), unpack_dir + '\0');
  // What follows is the stream that a pack without the option writes, byte for byte.
  EXPECT_TRUE(rest == plain.stream);

  const RunResult again = pack(
      {"-q", "-T", "2", "--unpack-dir", unpack_dir, path("prog"), path("data")}, path("out/again"));
  ASSERT_EQ(again.exitCode(), 0) << again.err;
  EXPECT_TRUE(readFile(path("out/again")) == readFile(out()));
}

TEST_F(PackCommand, RefusesUnpackDirTemplatesTheLauncherCouldNeverExpand) {
  writeFile(path("prog"), kScript, 0755);
  const std::string known =
      "; the variables are TEMP, PROGRAM, PROGRAM_BASE, PROGRAM_DIR, PID, HOME, CACHE_DIR and "
      "TIME";
  const std::string relative =
      "it is not absolute: it must start with '/', {TEMP}, {HOME}, {CACHE_DIR} or {PROGRAM_DIR}";
  struct Case {
    std::string unpack_template;
    std::string fault;
  };
  // Positions count from 0 in the template as given: in {TEMP}/app_{PID the second brace follows 6
  // + 1 + 4 bytes and so stands at 11. {PROGRAM} and {PID} are known variables, but a template
  // that starts with either is still refused as not absolute.
  const std::vector<Case> cases{
      {"", "it is empty"},
      {"/" + std::string(1023, 'a'), "it is 1024 bytes long, over the 1023 the launcher reads"},
      {"{CACHEDIR}/app", "unknown variable {CACHEDIR}" + known},
      {"{TEMP}/{}", "unknown variable {}" + known},
      {"{TEMP}/app_{PID", "'{' at byte 11 has no closing '}'"},
      {"{TEMP}/app}", "'}' at byte 10 closes no '{'"},
      {"{TEMP/{PID}}", "'{' at byte 6 is inside the reference opened at byte 0"},
      {"app/{PID}", relative},
      {"~/app", relative},
      {" /app", relative},
      {"{PROGRAM}.d", relative},
      {"{PID}/app", relative},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unpack_template);
    const RunResult result = pack({"--unpack-dir", c.unpack_template, path("prog")});
    EXPECT_EQ(result.exitCode(), 2);
    // The usage text must follow directly on the line after the message, so nothing else may be
    // printed between the two.
    EXPECT_EQ(result.err.rfind("onefile: pack: invalid --unpack-dir template '" +
                                   c.unpack_template + "': " + c.fault + "\nusage: onefile pack ",
                               0),
              0u)
        << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(listDir(dir_ / "out").empty());
  }
}

TEST_F(PackCommand, AFileThatNamesItsUnpackDirRunsWithTheLauncher) {
  // The script prints how many arguments it got and then reads the file beside itself, cutting the
  // last component off its own path. This works only if it is started by a path inside the
  // unpacked directory, with the data next to it.
  writeFile(path("prog"), "#!/bin/sh\necho \"$# args: $*\"\nexec cat \"${0%/*}/data\"\n", 0755);
  writeFile(path("data"), "beside the program\n");
  const RunResult packed = runTool({"pack", "-q", "-1", "-o", out(), "--launcher", LAUNCHER_PATH,
                                    "--unpack-dir", "{CACHE_DIR}/app", path("prog"), path("data")});
  ASSERT_EQ(packed.exitCode(), 0) << packed.err;
  // Wherever the launcher unpacks, the temporary and the cache directory are the test's own.
  fs::create_directory(path("tmp"));
  RunOptions options;
  options.argv = {out(), "one", "two words"};
  options.env = {"PATH=/usr/local/bin:/usr/bin:/bin", "TMPDIR=" + path("tmp"),
                 "HOME=" + path("home"), "XDG_CACHE_HOME=" + path("cache")};
  const RunResult ran = testing_support::run(out(), options);
  EXPECT_EQ(ran.exitCode(), 0) << ran.err;
  // The count of 2 shows that "two words" reached the program as one argument. The second line
  // shows that the data file was unpacked beside it.
  EXPECT_EQ(ran.out, "2 args: one two words\nbeside the program\n");
  EXPECT_EQ(ran.err, "");
}

TEST_F(PackCommand, ThreadCountNeverChangesTheBytes) {
  // Over two jobs of archive, so that workers really share them out.
  writeFile(path("prog"), sampleBytes(archive::kJobSize * 2 + 12345), 0755);
  writeFile(path("app/a"), sampleBytes(1000));
  std::string first;
  for (const char* threads : {"1", "2", "3", "0"}) {
    SCOPED_TRACE(threads);
    const RunResult result = runTool({"pack", "-q", "-1", "-T", threads, "-o", out(), "--launcher",
                                      launcher(), path("prog"), path("app")});
    ASSERT_EQ(result.exitCode(), 0) << result.err;
    const std::string bytes = readFile(out());
    // No packed file is empty, so this is true in the first round only, and the later outputs are
    // compared with that one.
    if (first.empty()) first = bytes;
    EXPECT_TRUE(bytes == first);
  }
  EXPECT_EQ(unpackEntries(out()).size(), 2u);
}

TEST_F(PackCommand, FrameSizeCutsTheArchiveAlikeForEveryThreadCount) {
  // Frames over 512 KiB, so that the codec's own workers take part.
  const std::string contents = sampleBytes((5 << 20) + 12345);
  writeFile(path("prog"), contents, 0755);
  // Packs the same program with other options, each time over the last output, and returns the
  // bytes. It uses EXPECT because the ASSERT macros need a function that returns nothing.
  const auto packWith = [&](const std::vector<std::string>& options) {
    std::vector<std::string> args{"pack", "-q", "-1", "-o", out(), "--launcher", launcher()};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(path("prog"));
    const RunResult result = runTool(args);
    EXPECT_EQ(result.exitCode(), 0) << result.err;
    return readFile(out());
  };
  const std::string first = packWith({"--frame-size", "1", "-T", "1"});
  for (const char* threads : {"2", "3", "0"}) {
    EXPECT_TRUE(packWith({"--frame-size", "1", "-T", threads}) == first) << threads;
  }
  const std::string raw =
      archive::encodeArchive({{"prog", archive::Kind::Executable, contents, std::nullopt}});
  // A plain number counts MiB, so --frame-size 1 cuts at each multiple of 1 << 20. The archive is
  // a little over 5 MiB, which makes five full frames and a short sixth.
  expectFramesCut(splitPacked(first).stream, raw, 1 << 20);
  // A unit: M is the same MiB, K cuts finer.
  EXPECT_TRUE(packWith({"--frame-size", "1M", "-T", "1"}) == first);
  // 384 KiB are 393216 bytes. The archive has 5242880 + 12345 + 15 = 5255240, so 13 frames are
  // full and a 14th holds the rest.
  expectFramesCut(splitPacked(packWith({"--frame-size", "384K"})).stream, raw, 384 << 10);
  // Without the option, an archive this small stays one frame, as with --frame-size 0.
  const std::string whole = packWith({"--frame-size", "0"});
  EXPECT_EQ(splitFrames(splitPacked(whole).stream).size(), 1u);
  EXPECT_TRUE(packWith({}) == whole);
  EXPECT_TRUE(packWith({"--frame-size", "0K"}) == whole);
  EXPECT_TRUE(decompressAll(splitPacked(whole).stream) == raw);
}

TEST_F(PackCommand, ByDefaultAnArchiveJustOverTheOneFrameLimitIsCutIntoFramesOfOneSize) {
  // The archive: the program's header, its bytes and the end marker.
  const size_t overhead =
      archive::encodeArchive({{"prog", archive::Kind::Executable, "", {}}}).size();
  // The overhead is that of an archive with the same name and no contents, 15 bytes here. Taking
  // it off makes the archive, and not the program, one byte larger than the limit.
  const std::string contents = sampleBytes(archive::kOneFrameLimit + 1 - overhead);
  writeFile(path("prog"), contents, 0755);
  ASSERT_EQ(
      runTool({"pack", "-q", "-1", "-o", out(), "--launcher", launcher(), path("prog")}).exitCode(),
      0);
  const std::string raw =
      archive::encodeArchive({{"prog", archive::Kind::Executable, contents, std::nullopt}});
  // 67108865 bytes in six frames, rounded up, make 11184811 each. Five of them leave 11184810 for
  // the last, one byte less than the others. Adding 6 to the limit before dividing is this
  // rounding up, as the size is the limit plus 1.
  ASSERT_EQ(raw.size(), archive::kOneFrameLimit + 1);
  // 64 MiB and a byte in six frames of at most 12 MiB.
  expectFramesCut(splitPacked(readFile(out())).stream, raw, (archive::kOneFrameLimit + 6) / 6);
}

TEST_F(PackCommand, VerboseShowsProgressLinesWhenNotOnATerminal) {
  writeFile(path("prog"), kScript, 0755);
  writeFile(path("app/a"), "a");
  const RunResult quiet = pack({path("prog"), path("app")});
  ASSERT_EQ(quiet.exitCode(), 0) << quiet.err;
  EXPECT_EQ(quiet.err.find("onefile: pack: "), std::string::npos) << quiet.err;
  // The 37 bytes expected are those of the archive and not of the files alone. The program takes 5
  // + 1 + 8 + 10 = 24, the file a takes 2 + 1 + 8 + 1 = 12, and the end marker takes 1.
  const RunResult verbose = pack({"-v", path("prog"), path("app")});
  ASSERT_EQ(verbose.exitCode(), 0) << verbose.err;
  // The first line comes before any file is read; the final state follows, each on a line of
  // its own, then the summary.
  EXPECT_EQ(verbose.err.rfind("onefile: pack: 0/2 files, 0 B of 37 B read, 0 B compressed, ", 0),
            0u)
      << verbose.err;
  const size_t final_line = verbose.err.find("onefile: pack: 2/2 files");
  ASSERT_NE(final_line, std::string::npos) << verbose.err;
  EXPECT_EQ(verbose.err.find("onefile: packed 2 entries", final_line),
            verbose.err.find('\n', final_line) + 1)
      << verbose.err;
  // A carriage return would mean that a line is redrawn in place, which is meant for a terminal
  // and would garble a log.
  EXPECT_EQ(verbose.err.find('\r'), std::string::npos) << verbose.err;
}

/// What a program wrote to its terminal, piece by piece, with when each piece came.
using Pieces = std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>>;

/// Runs the tool with its standard output and error on a terminal; returns all it wrote,
/// and the pieces with their times when `pieces` is given.
std::string runOnTerminal(const std::vector<std::string>& args, int& status,
                          Pieces* pieces = nullptr) {
  std::vector<std::string> all{ONEFILE_TOOL_PATH};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into the strings of the vector above, which must not grow from here on, as
  // that could move them. The null pointer added afterwards ends the list for execv.
  for (std::string& arg : all) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int terminal = -1;
  // The child gets the new terminal as its standard input, output and error, and the parent gets
  // the other end of it to read from.
  const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
  if (pid == 0) {
    execv(argv[0], argv.data());
    // This is reached only if the tool could not be started. _exit leaves without running the exit
    // handlers and flushing the buffers that the child has copied from the test program. Status
    // 127 is what shells use for a command not found.
    _exit(127);
  }
  std::string output;
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(terminal, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // EIO once the tool has closed its end
    output.append(buffer, static_cast<size_t>(got));
    // The time is taken as the piece arrives, since a single reading after the end could not tell
    // how long the display stood still.
    if (pieces) pieces->emplace_back(std::chrono::steady_clock::now(), std::string(buffer, got));
  }
  close(terminal);
  // This is the raw wait status, so callers have to take it apart with WIFEXITED and WEXITSTATUS.
  waitpid(pid, &status, 0);
  return output;
}

TEST_F(PackCommand, OnATerminalProgressIsOneLineRedrawnInPlace) {
  writeFile(path("prog"), kScript + sampleBytes(3 << 20), 0755);
  writeFile(path("app/a"), "a");
  int status = 0;
  const std::string shown = runOnTerminal(
      {"pack", "-1", "-o", out(), "--launcher", launcher(), path("prog"), path("app")}, status);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << shown;
  const size_t summary = shown.find("onefile: packed 2 entries");
  ASSERT_NE(summary, std::string::npos) << shown;
  const std::string before = shown.substr(0, summary);
  // A carriage return goes back to the start of the line and the escape sequence erases from there
  // to its end, so a shorter text leaves nothing of a longer one behind. The very first drawing
  // already begins with both.
  EXPECT_EQ(
      before.rfind("\r\x1b[Konefile: pack: 0/2 files, 0 B of 3.0 MiB read, 0 B compressed, ", 0),
      0u)
      << before;
  EXPECT_EQ(before.find('\n'), std::string::npos) << "progress must not scroll: " << before;
  // The last redraw erases the line, so that the summary stands alone.
  EXPECT_EQ(before.substr(before.size() - 4), "\r\x1b[K") << before;
  const RunResult quiet =
      runTool({"pack", "-q", "-1", "-o", out(), "--launcher", launcher(), path("prog")});
  EXPECT_EQ(quiet.err, "");
}

TEST_F(PackCommand, OnATerminalProgressMovesWhileALargeFileIsCompressed) {
  // At level 22 on one thread the codec works on this file for seconds after it is read.
  writeFile(path("prog"), sampleBytes(6 << 20), 0755);
  int status = 0;
  Pieces pieces;
  const std::string shown = runOnTerminal(
      {"pack", "--level", "22", "-T1", "-o", out(), "--launcher", launcher(), path("prog")}, status,
      &pieces);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << shown;
  std::vector<std::chrono::steady_clock::time_point> redraws;
  for (const auto& [when, text] : pieces) {
    // Pieces are cut by how the reads happen to fall, so one piece may hold several redraws.
    // Searching on from just past each match counts them all, each with the time of its piece.
    for (size_t at = text.find("\x1b[Konefile: pack: "); at != std::string::npos;
         at = text.find("\x1b[Konefile: pack: ", at + 1)) {
      redraws.push_back(when);
    }
  }
  // Two redraws are the least that have a gap between them. With fewer, the longest gap would stay
  // 0 and the limit below would hold without showing anything.
  ASSERT_GE(redraws.size(), 2u) << shown;
  std::chrono::duration<double> longest{0};
  for (size_t i = 1; i < redraws.size(); ++i)
    longest = std::max(longest, std::chrono::duration<double>(redraws[i] - redraws[i - 1]));
  EXPECT_LT(longest.count(), 1.0) << redraws.size() << " redraws";
  EXPECT_NE(shown.find("1/1 files, 6.0 MiB of 6.0 MiB read, "), std::string::npos) << shown;
  EXPECT_NE(shown.find(" compressed, "), std::string::npos) << shown;
}

TEST_F(PackCommand, RefusesAMissingOrNonFileLauncher) {
  writeFile(path("prog"), "p", 0755);
  fs::create_directory(path("launcher-dir"));
  for (const std::string& launcher_path : {path("absent"), path("launcher-dir")}) {
    SCOPED_TRACE(launcher_path);
    const RunResult result =
        runTool({"pack", "-o", out(), "--launcher", launcher_path, "-1", path("prog")});
    EXPECT_EQ(result.exitCode(), 1);
    EXPECT_EQ(result.err.rfind("onefile: pack: ", 0), 0u) << result.err;
    EXPECT_NE(result.err.find(launcher_path), std::string::npos) << result.err;
    EXPECT_TRUE(listDir(dir_ / "out").empty());
  }
}

/// The built launcher with its note's owner name replaced by `owner` (as long as the
/// launcher's own); the note's sizes, type and version stay.
std::string launcherWithNoteOwner(const std::string& owner) {
  std::string launcher = readFile(LAUNCHER_PATH);
  // The length is given because the NUL belongs to the owner's name, which therefore has 8 bytes
  // and not 7.
  const std::string name("onefile\0", 8);
  // The owner follows the note's three sizes: name size 8, version size, type 1.
  const std::string type_and_name = tool_testing::littleEndian(1, 4) + name;
  // The type and the name are searched for together, so the word alone in some message of the
  // launcher does not count as a match.
  const size_t at = launcher.find(type_and_name);
  // An ELF note starts with the name size, the version size and the type, four bytes each. The
  // match starts at the type, so the name size lies 8 bytes before it, and a match nearer to the
  // start than that is ruled out first. A second match would leave it open which one is the note.
  if (at == std::string::npos || at < 8 || launcher.compare(at - 8, 4, "\x08\0\0\0"s) != 0 ||
      launcher.find(type_and_name, at + 1) != std::string::npos || owner.size() != name.size()) {
    ADD_FAILURE() << "no single launcher note in " << LAUNCHER_PATH;
    return launcher;
  }
  // The four bytes of the type are passed over and just the name is replaced. Both names have the
  // same length, so nothing behind them moves and the file stays a working ELF file.
  return launcher.replace(at + 4, owner.size(), owner);
}

TEST_F(PackCommand, RefusesALauncherWithoutItsNote) {
  writeFile(path("prog"), kScript, 0755);
  struct Case {
    std::string label;
    std::string bytes;
  };
  // Each file lacks one thing that makes a launcher: being ELF, having the note at all, its type,
  // a version, or the owner's name. The last differs from the real launcher in a single letter.
  const std::vector<Case> cases{
      {"another program", readFile(ONEFILE_TOOL_PATH)},
      {"no ELF file", "#!/bin/sh\n"},
      {"a note of another type", tool_testing::fakeLauncher("1.0", "", 2)},
      {"a note without a version", tool_testing::fakeLauncher("")},
      {"the launcher's note under another owner", launcherWithNoteOwner("onefilf\0"s)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    writeFile(path("not-a-launcher"), c.bytes, 0755);
    const RunResult result =
        runTool({"pack", "-o", out(), "--launcher", path("not-a-launcher"), path("prog")});
    EXPECT_EQ(result.exitCode(), 1);
    EXPECT_EQ(result.err, "onefile: pack: not a onefile launcher (it carries no launcher note): " +
                              path("not-a-launcher") + "\n");
    EXPECT_TRUE(listDir(dir_ / "out").empty());
  }
  // The copy differs from a launcher in the owner name alone.
  writeFile(path("launcher-copy"), launcherWithNoteOwner("onefile\0"s), 0755);
  const RunResult copy =
      runTool({"pack", "-q", "-o", out(), "--launcher", path("launcher-copy"), path("prog")});
  EXPECT_EQ(copy.exitCode(), 0) << copy.err;
}

TEST_F(PackCommand, WrongUsageExitsTwoWithUsageOnStderr) {
  writeFile(path("prog"), "p", 0755);
  const std::string prog = path("prog");
  // The frame size may be at most 1024 MiB, and the cases go just over it in each unit: 1025,
  // 1025M, and 1048577K, where 1048576K would be exactly 1024 MiB. In -T -1 the second word is the
  // value of the first and not a compression level.
  const std::vector<std::vector<std::string>> cases{
      {},
      {"unpack"},
      {"pack"},
      {"pack", prog},
      {"pack", "-o", out()},
      {"pack", "-o", out(), "--bogus", prog},
      {"pack", "-o", out(), "-20", prog},
      {"pack", "-o", out(), "--level", "x", prog},
      {"pack", "-o", out(), "-T", "-1", prog},
      {"pack", "-o", out(), prog, "--threads"},
      {"pack", "-o", out(), "--frame-size", "-1", prog},
      {"pack", "-o", out(), "--frame-size", "1025", prog},
      {"pack", "-o", out(), "--frame-size", "1025M", prog},
      {"pack", "-o", out(), "--frame-size", "1048577K", prog},
      {"pack", "-o", out(), "--frame-size", "K", prog},
      {"pack", "-o", out(), "--frame-size", "1G", prog},
      {"pack", "-o", out(), "--frame-size", "1KiB", prog},
  };
  for (const auto& args : cases) {
    std::string joined;
    for (const auto& arg : args) joined += arg + " ";
    SCOPED_TRACE(joined);
    const RunResult result = runTool(args);
    EXPECT_EQ(result.exitCode(), 2);
    EXPECT_NE(result.err.find("usage: onefile pack"), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(listDir(dir_ / "out").empty());
  }
}

TEST_F(PackCommand, AcceptsAttachedAndLongFormsOfOptions) {
  writeFile(path("prog"), kScript, 0755);
  // In the first case q and o share one dash and the path is attached to the o, and a double dash
  // ends the options. In the last case the options come after the program and must still be read
  // as options.
  const std::vector<std::vector<std::string>> cases{
      {"pack", "-qo" + out(), "-T2", "--level=3", "--launcher=" + launcher(), "--", path("prog")},
      {"pack", "--quiet", "--output", out(), "--threads", "2", "-3", "--launcher", launcher(),
       path("prog")},
      {"pack", path("prog"), "-q", "--no-checksum", "-o", out(), "--launcher", launcher()},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args[1]);
    // The output of the case before is removed, so the entries read below can only come from this
    // run.
    fs::remove(out());
    const RunResult result = runTool(args);
    EXPECT_EQ(result.exitCode(), 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(unpackEntries(out()), (std::vector<Parsed>{{"prog", 1, kScript}}));
  }
}

TEST_F(PackCommand, HelpGoesToStdoutWithStatusZero) {
  for (const auto& args :
       {std::vector<std::string>{"--help"}, std::vector<std::string>{"pack", "--help"}}) {
    // Help that was asked for goes to standard output with status 0, while the same usage text
    // after a mistake goes to standard error with status 2.
    const RunResult result = runTool(args);
    EXPECT_EQ(result.exitCode(), 0);
    EXPECT_NE(result.out.find("usage: onefile pack"), std::string::npos) << result.out;
    EXPECT_EQ(result.err, "");
  }
}

}  // namespace

namespace {

// Launch settings the launcher could never expand are refused before anything is written.
TEST_F(PackCommand, RefusesLaunchSettingsTheLauncherCouldNeverExpand) {
  writeFile(path("prog"), "#!/bin/sh\n", 0755);
  const std::string known =
      "; the variables are TEMP, PROGRAM, PROGRAM_BASE, PROGRAM_DIR, PID, HOME, CACHE_DIR, TIME "
      "and UNPACK_DIR";
  std::vector<std::string> many_arguments;
  // One argument more than the launcher takes. Each is valid by itself, so the refusal must come
  // from counting them together.
  for (int i = 0; i < 33; ++i) many_arguments.insert(many_arguments.end(), {"--arg", "a"});
  struct Case {
    std::vector<std::string> options;
    std::string message;
  };
  // For --env the byte positions count from the start of the value and not of the whole setting:
  // in A={HOME the open brace is at byte 0. For --arg they count in the text as given, so the
  // brace in x{TEMP is at byte 1.
  const std::vector<Case> cases{
      {{"--arg", "{NOPE}"}, "invalid --arg '{NOPE}': unknown variable {NOPE}" + known},
      {{"--arg", "x{TEMP"}, "invalid --arg 'x{TEMP': '{' at byte 1 has no closing '}'"},
      {{"--arg", "x}"}, "invalid --arg 'x}': '}' at byte 1 closes no '{'"},
      {{"--arg", std::string(1024, 'a')},
       "invalid --arg '" + std::string(1024, 'a') +
           "': it is 1024 bytes long, over the 1023 the launcher reads"},
      {{"--env", "NAME"}, "invalid --env 'NAME': it has no '=': a variable is NAME=VALUE"},
      {{"--env", "=value"}, "invalid --env '=value': its name is empty"},
      {{"--env", "{PID}=1"},
       "invalid --env '{PID}=1': its name holds a brace: only the value is a template"},
      {{"--env", "A={HOME"}, "invalid --env 'A={HOME': '{' at byte 0 has no closing '}'"},
      {{"--env", "A=1", "--env", "A=2"}, "invalid launch settings: variable 'A=2': A is set twice"},
      {many_arguments, "invalid launch settings: 33 arguments, over the 32 the launcher takes"},
  };
  for (const Case& c : cases) {
    // The label is cut to 60 bytes, since one of the messages repeats an argument of 1024.
    SCOPED_TRACE(c.message.substr(0, 60));
    std::vector<std::string> args = c.options;
    args.push_back(path("prog"));
    const RunResult result = pack(args);
    EXPECT_EQ(result.exitCode(), 2);
    EXPECT_EQ(result.err.rfind("onefile: pack: " + c.message + "\nusage: onefile pack ", 0), 0u)
        << result.err;
    EXPECT_TRUE(listDir(dir_ / "out").empty());
  }
}

// Settings at their limits are packed; without settings the bytes are what they always were.
TEST_F(PackCommand, LaunchSettingsGoInAFrameOfTheirOwnAfterTheOthers) {
  writeFile(path("prog"), "#!/bin/sh\n", 0755);
  ASSERT_EQ(pack({"-q", path("prog")}, path("out/plain")).exitCode(), 0);
  std::vector<std::string> args{"-q", "--unpack-dir", "{CACHE_DIR}/app"};
  archive::LaunchSettings expected;
  // There are 32 arguments and 32 variables, the most that are accepted, and the first of each
  // kind is also as long as it may be.
  for (int i = 0; i < 32; ++i) {
    const std::string name = "V" + std::to_string(i) + "=";
    const std::string text = i == 0 ? std::string(1023, 'a') : "{unpack_dir}/" + std::to_string(i);
    // The limit for a variable includes its name and equals sign. For the first one, V0= takes 3
    // bytes and the text gives up as many, which leaves 3 + 1020 = 1023. The others are longer
    // than their text by their name, as in V5={unpack_dir}/5.
    const std::string variable = i == 0 ? name + text.substr(name.size()) : name + text;
    args.insert(args.end(), {"--arg", text, "--env", variable});
    expected.arguments.push_back(text);
    expected.variables.push_back(variable);
  }
  args.push_back(path("prog"));
  const RunResult result = pack(args);
  ASSERT_EQ(result.exitCode(), 0) << result.err;
  const std::string plain = readFile(path("out/plain"));
  const std::string with = readFile(out());
  const size_t launcher_size = fs::file_size(launcher());
  // Only the first 8 bytes are compared, the frame's mark and its size. They depend on the length
  // of the template alone, while the key behind them depends on the rest of the stream.
  const std::string frames = archive::encodeSettingsFrame({"{CACHE_DIR}/app", {}}).substr(0, 8);
  // After the settings frame (its key differs), the launch frame, then the plain stream.
  const std::string launch = archive::encodeLaunchSettingsFrame(expected);
  const size_t settings_size = archive::settingsFrameSize(std::string("{CACHE_DIR}/app").size());
  // The 3 skips the payload header, which stands between the launcher and the first frame.
  EXPECT_EQ(with.substr(launcher_size + 3, 8), frames);
  EXPECT_TRUE(with.substr(launcher_size + 3 + settings_size, launch.size()) == launch);
  // What follows the two frames is the plain file's stream, without its 3 header and 8 trailer
  // bytes, and then a new trailer. That one has to count the header, both frames and the stream,
  // which is all that follows the launcher except the 8 bytes of the trailer itself.
  EXPECT_TRUE(with.substr(launcher_size + 3 + settings_size + launch.size()) ==
              plain.substr(launcher_size + 3, plain.size() - launcher_size - 3 - 8) +
                  archive::trailer(with.size() - launcher_size - 8));
}

}  // namespace

namespace {

// A script whose interpreter this machine lacks gets a note: it must be where the file runs.
TEST_F(PackCommand, NotesAScriptInterpreterThatThisMachineLacks) {
  // The interpreter does not exist here, but it may exist where the file will run. The pack
  // therefore succeeds and only mentions it, naming the path without the argument -e.
  writeFile(path("prog"), "#!/nonexistent/sh -e\n", 0755);
  writeFile(path("host"), "#!/bin/sh\n", 0755);
  const RunResult noted = pack({path("prog")});
  ASSERT_EQ(noted.exitCode(), 0) << noted.err;
  EXPECT_EQ(noted.err.rfind("onefile: pack: note: the program is a script for '/nonexistent/sh', "
                            "which must exist where the packed file runs",
                            0),
            0u)
      << noted.err;
  // The option -q silences this note, unlike the warnings about a program that can't start, which
  // are printed even then.
  EXPECT_EQ(pack({"-q", path("prog")}).err, "");
  const RunResult host = pack({path("host")});
  ASSERT_EQ(host.exitCode(), 0) << host.err;
  // The interpreter of this script exists on the machine, so there is nothing to mention. This
  // shows that the note depends on looking for the interpreter and is not given for scripts in
  // general.
  EXPECT_EQ(host.err.find("note:"), std::string::npos) << host.err;
}

}  // namespace
