#include "payload/payload.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "archive_writer.h"
#include "payload/decoder_memory.h"
#include "payload/frame_decoders.h"
#include "payload/seen_names.h"
#include "support/scoped_temp_dir.h"
#include "tool_testing.h"

// The test binary is linked with --wrap for sched_getaffinity, so that a test
// can give the unpacking more processors, and so more writer threads, than
// the machine has.
namespace {
int forced_processors = 0;
}  // namespace

extern "C" int __real_sched_getaffinity(pid_t pid, size_t size, cpu_set_t* set);
extern "C" int __wrap_sched_getaffinity(pid_t pid, size_t size, cpu_set_t* set) {
  int result = __real_sched_getaffinity(pid, size, set);
  if (result == 0 && forced_processors > 0) {
    CPU_ZERO_S(size, set);
    for (int i = 0; i < forced_processors; ++i) CPU_SET_S(i, size, set);
  }
  return result;
}

// pwrite is wrapped too, to catch two threads writing one file at once.
namespace {
constexpr int kTrackedDescriptors = 1024;
std::atomic<bool> tracking_writes{false};
std::atomic<bool> writes_met{false};
std::atomic<int> writes_in_flight[kTrackedDescriptors];
}  // namespace

extern "C" ssize_t __real_pwrite(int fd, const void* bytes, size_t size, off_t offset);
extern "C" ssize_t __wrap_pwrite(int fd, const void* bytes, size_t size, off_t offset) {
  if (!tracking_writes || fd < 0 || fd >= kTrackedDescriptors) {
    return __real_pwrite(fd, bytes, size, offset);
  }
  if (writes_in_flight[fd]++ > 0) writes_met = true;
  ssize_t written = __real_pwrite(fd, bytes, size, offset);
  // A writer that lingers here gives another every chance to meet it.
  for (int i = 0; i < 50; ++i) sched_yield();
  writes_in_flight[fd]--;
  return written;
}

namespace {

constexpr size_t kWindow = 128 * 1024;

using tool_testing::fastFrames;

std::string patterned(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return bytes;
}

// Reads `pieces` (their sizes) one request each from `stream`; returns what
// came out, concatenated.
std::string readPieces(const std::string& stream, const std::vector<size_t>& pieces) {
  payload::createPayloadDecoder(stream.data(), stream.size());
  std::string out;
  for (size_t piece : pieces) {
    std::string buffer(piece, '\0');
    payload::readPayloadChunk(buffer.data(), piece);
    out += buffer;
  }
  payload::releasePayloadDecoder();
  return out;
}

TEST(ReadPayloadChunk, RequestsAcrossWindowFillsKeepEveryByte) {
  struct Case {
    const char* what;
    size_t total;
    std::vector<size_t> pieces;
  };
  const Case cases[] = {
      {"8 bytes split over two fills", kWindow + 100, {kWindow - 4, 8, 96}},
      {"frame that is exactly one window", kWindow, {kWindow - 1, 1}},
      {"window filled exactly, rest in a later request", 2 * kWindow + 3, {kWindow, kWindow, 3}},
      {"one request over several fills", 3 * kWindow + 17, {3 * kWindow + 17}},
      {"last block fills the window exactly", 2 * kWindow, {1, 2 * kWindow - 1}},
      {"large reads straight from the decoder between small ones",
       3 * kWindow + 30,
       {5, 16 * 1024, 3, 16 * 1024 - 1, 2 * kWindow, kWindow - 32 * 1024 + 23}},
      {"large read that ends the frame", kWindow + 40000, {40000, kWindow}},
  };
  for (const auto& c : cases) {
    std::string raw = patterned(c.total);
    // Without a checksum and a content size, the decoder may have taken the
    // whole stream while it still holds output for a later request.
    archive::FrameOptions bare = fastFrames();
    bare.checksum = false;
    bare.content_size = false;
    for (const archive::FrameOptions& options : {fastFrames(), bare}) {
      EXPECT_TRUE(readPieces(archive::compressStream(raw, options), c.pieces) == raw)
          << c.what << (options.checksum ? "" : ", bare frame");
    }
  }
}

TEST(ReadPayloadChunk, FramesAndSkippableFramesReadAsOneStream) {
  std::string raw = patterned(3 * kWindow);
  archive::FrameOptions options = fastFrames();
  for (size_t split : {size_t{1}, kWindow, kWindow + 7}) {
    options.split_at = {split};
    EXPECT_TRUE(readPieces(archive::compressStream(raw, options), {raw.size()}) == raw) << split;
  }
  // A skippable frame between two frames makes a decoder call that yields
  // nothing while input remains.
  const std::string skippable = std::string("\x50\x2a\x4d\x18\x04\x00\x00\x00", 8) + "abcd";
  std::string stream = archive::compressStream(raw.substr(0, 10), fastFrames()) + skippable +
                       archive::compressStream(raw.substr(10), fastFrames());
  EXPECT_TRUE(readPieces(stream, {raw.size()}) == raw);
}

// Frames decoded ahead by threads, whatever their number against the slots:
// an empty frame, frames of a byte, frames larger than a read, a skippable
// frame between two; read in pieces of odd sizes, or given up half read.
TEST(FrameDecoders, FramesDecodedAheadReadAsOneStream) {
  const std::string raw = patterned(40 * kWindow + 5);
  archive::FrameOptions options = fastFrames();
  options.split_at = {0, 1, 2, 2, 3};
  for (size_t at = kWindow; at < raw.size(); at += 3 * kWindow + 11) options.split_at.push_back(at);
  const std::string skippable = std::string("\x50\x2a\x4d\x18\x04\x00\x00\x00", 8) + "abcd";
  const std::string stream = archive::compressStream(raw.substr(0, 5), fastFrames()) + skippable +
                             archive::compressStream(raw.substr(5), options);
  std::vector<size_t> pieces;
  const size_t sizes[] = {1, 7, 4096, 200'000, 3};
  for (size_t total = 0, i = 0; total < raw.size(); total += pieces.back(), ++i) {
    pieces.push_back(std::min(sizes[i % 5], raw.size() - total));
  }
  for (int processors : {2, 3, 9}) {
    forced_processors = processors;
    payload::createPayloadDecoder(stream.data(), stream.size());
    EXPECT_TRUE(payload::frameDecodersRunning()) << processors;
    payload::releasePayloadDecoder();
    EXPECT_TRUE(readPieces(stream, pieces) == raw) << processors;
    EXPECT_TRUE(readPieces(stream, {kWindow}) == raw.substr(0, kWindow)) << processors;
  }
  forced_processors = 0;
}

// Streams the threads do not take: the reader decodes them, as one frame.
TEST(FrameDecoders, StreamsNotAllInSizedFramesAreReadByTheReader) {
  const std::string raw = patterned(6 * kWindow);
  archive::FrameOptions unsized = fastFrames();
  unsized.content_size = false;
  const std::string head = archive::compressStream(raw.substr(0, kWindow), fastFrames());
  const std::string rest = raw.substr(kWindow);
  struct Case {
    const char* what;
    std::string stream;
    int processors;
  };
  const Case cases[] = {
      {"one frame", archive::compressStream(raw, fastFrames()), 2},
      {"a frame that declares no size", head + archive::compressStream(rest, unsized), 2},
      {"bytes after the last frame", head + archive::compressStream(rest, fastFrames()) + "x", 2},
      {"one processor", head + archive::compressStream(rest, fastFrames()), 1},
  };
  for (const Case& c : cases) {
    forced_processors = c.processors;
    payload::createPayloadDecoder(c.stream.data(), c.stream.size());
    EXPECT_FALSE(payload::frameDecodersRunning()) << c.what;
    payload::releasePayloadDecoder();
    EXPECT_TRUE(readPieces(c.stream, {raw.size()}) == raw) << c.what;
  }
  forced_processors = 0;
}

// More frames than the threads' table holds: the reader decodes them all.
TEST(FrameDecoders, StreamOfMoreFramesThanTheTableHoldsIsReadByTheReader) {
  constexpr size_t kFrames = 1100;
  const std::string raw = patterned(kFrames * 100);
  archive::FrameOptions options = fastFrames();
  for (size_t at = 100; at < raw.size(); at += 100) options.split_at.push_back(at);
  const std::string stream = archive::compressStream(raw, options);
  ASSERT_EQ(payload::declaredContentSize(stream.data(), stream.size()), raw.size());
  forced_processors = 3;
  payload::createPayloadDecoder(stream.data(), stream.size());
  EXPECT_FALSE(payload::frameDecodersRunning());
  payload::releasePayloadDecoder();
  EXPECT_TRUE(readPieces(stream, {1, 99, 4000, raw.size() - 4100}) == raw);
  forced_processors = 0;
}

// Whether an entry's name may meet an earlier entry's: the same name, or a
// name whose directories include an earlier file or link; or a spelling that
// may name the same file another way.
TEST(RecordEntryName, MeetsEarlierNamesAndTheirPlacesAsDirectories) {
  struct Step {
    const char* name;
    bool meets;
  };
  const Step steps[] = {
      {"run", false},     {"lib/a.so", false}, {"lib/b.so", false},
      {"lib/a.so", true}, {"run/x", true},     {"lib/a.so/deeper/y", true},
      {"lib", false},     {"lib", true},       {"libx/a.so", false},
      {"li", false},      {"/etc/z", true},    {"a//b", true},
      {"a/./b", true},    {"a/../b", true},    {"./c", true},
      {"d/", true},       {"..", true},        {".hidden/e", false},
      {"f/..g", false},
  };
  payload::forgetEntryNames();
  for (const Step& step : steps)
    EXPECT_EQ(payload::recordEntryName(step.name), step.meets) << step.name;
  payload::forgetEntryNames();
  EXPECT_FALSE(payload::recordEntryName("lib/a.so"));
}

// Marks a block with a pattern of its own, one byte per 64 (the blocks'
// alignment, so that any overlap shows) in its first and last MiB.
template <typename Visit>
void forMarks(size_t size, Visit visit) {
  constexpr size_t kSpan = 1 << 20;
  for (size_t i = 0; i < size; i += 64) {
    if (i == kSpan && size > 2 * kSpan) i = (size - kSpan) / 64 * 64;
    visit(i);
  }
  visit(size - 1);
}

void fill(void* block, size_t size, char seed) {
  auto* bytes = static_cast<char*>(block);
  forMarks(size, [&](size_t i) { bytes[i] = static_cast<char>(seed + i); });
}

bool holds(const void* block, size_t size, char seed) {
  auto* bytes = static_cast<const char*>(block);
  bool intact = true;
  forMarks(size, [&](size_t i) { intact = intact && bytes[i] == static_cast<char>(seed + i); });
  return intact;
}

bool mapped(const void* address) {
  auto page = reinterpret_cast<uintptr_t>(address) & ~uintptr_t{4095};
  return msync(reinterpret_cast<void*>(page), 1, MS_ASYNC) == 0 || errno != ENOMEM;
}

TEST(DecoderMemory, BlocksKeepTheirBytesWhateverOrderTheyAreReleasedIn) {
  // The decoder's pattern (window, context, a window buffer replaced by a
  // larger one), then a block released out of order, and requests past what
  // one mapping holds or past its block count, which come from malloc.
  struct Step {
    size_t size;
    int release;  // index of a block to release before this allocation, or -1
  };
  const std::vector<Step> steps{
      {128 * 1024, -1}, {95'992, -1}, {811'000, -1}, {3'000'000, 2}, {200'000, 1},
      {200 << 20, -1},  {100, -1},    {1, -1},       {1, -1},        {1, -1},
      {1, -1},          {1, -1},      {1, -1},
  };
  std::vector<void*> blocks;
  for (size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].release >= 0) {
      payload::releaseDecoderMemory(blocks[steps[i].release]);
      blocks[steps[i].release] = nullptr;
    }
    void* block = payload::allocateDecoderMemory(steps[i].size);
    ASSERT_NE(block, nullptr) << i;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 16, 0u) << i;
    fill(block, steps[i].size, static_cast<char>(i));
    blocks.push_back(block);
  }
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (blocks[i] != nullptr) {
      EXPECT_TRUE(holds(blocks[i], steps[i].size, static_cast<char>(i))) << i;
    }
  }
  void* first = blocks[0];
  for (size_t i = blocks.size(); i-- > 0;) payload::releaseDecoderMemory(blocks[i]);
  // The mapping goes with its last block, so a forked child never inherits it.
  EXPECT_FALSE(mapped(first));
  payload::releaseDecoderMemory(nullptr);
}

TEST(DecoderMemory, ZeroByteBlockIsReleasedAloneWithoutFreeingTheNextBlock) {
  // A zero-byte block, then a block, then the zero-byte block released: the
  // next request must not be handed the second block's memory.
  void* base = payload::allocateDecoderMemory(4096);
  void* empty = payload::allocateDecoderMemory(0);
  void* in_use = payload::allocateDecoderMemory(256);
  ASSERT_NE(base, nullptr);
  ASSERT_NE(in_use, nullptr);
  fill(in_use, 256, 'u');
  payload::releaseDecoderMemory(empty);
  void* next = payload::allocateDecoderMemory(256);
  ASSERT_NE(next, nullptr);
  EXPECT_NE(next, in_use);
  fill(next, 256, 'n');
  EXPECT_TRUE(holds(in_use, 256, 'u'));
  payload::releaseDecoderMemory(next);
  payload::releaseDecoderMemory(in_use);
  payload::releaseDecoderMemory(base);
  EXPECT_FALSE(mapped(base));
}

TEST(ReadPayloadFilename, NameOfMaximumLengthFitsAndTheNextFollows) {
  std::string name(1023, 'n');
  std::string raw = name + '\0' + "next" + '\0';
  std::string stream = archive::compressStream(raw, fastFrames());
  payload::createPayloadDecoder(stream.data(), stream.size());
  EXPECT_EQ(std::string(payload::readPayloadFilename()), name);
  EXPECT_EQ(std::string(payload::readPayloadFilename()), "next");
  payload::releasePayloadDecoder();
}

using ReaderDeathTest = ::testing::Test;

// Each stream below is read with one request of `request` bytes.
TEST_F(ReaderDeathTest, DamagedOrShortStreamsEndWithTheDecodeMessage) {
  std::string raw = patterned(1000);
  // Without a content size the frame header has a window descriptor (byte 5).
  archive::FrameOptions unsized = fastFrames();
  unsized.content_size = false;
  std::string good = archive::compressStream(raw, unsized);
  std::string truncated = good.substr(0, good.size() - 5);
  std::string flipped = good;
  flipped[good.size() / 2] ^= 0x40;
  // Window descriptor 0x90 declares 256 MiB; the descriptor byte 0x01 adds a
  // one-byte dictionary id.
  std::string huge_window = good;
  ASSERT_EQ(static_cast<unsigned char>(huge_window[5]) >> 3, 27 - 10);
  huge_window[5] = static_cast<char>(0x90);
  std::string dictionary = good;
  dictionary[4] = static_cast<char>(dictionary[4] | 0x01);
  dictionary.insert(6, 1, '\x07');
  // Frames whose declared contents fit one request: read whole, each would
  // be its own window, were its declared window not read. The second holds
  // random bytes twice, 450,000 apart, and declares 128 KiB for the 512 KiB
  // window it was made with.
  archive::FrameOptions narrow = fastFrames();
  narrow.window_log = 10;
  const std::string small_huge_window =
      tool_testing::withWindowLog(archive::compressStream(patterned(20'000), narrow), 28);
  std::mt19937 random(5);
  std::string once(450'000, '\0');
  for (char& c : once) c = static_cast<char>(random());
  const std::string contents = once + once + patterned(3000);
  narrow.window_log = 19;
  const std::string reaching = archive::compressStream(contents, narrow);
  ASSERT_LT(reaching.size(), 2 * once.size()) << "the copy was not matched";
  EXPECT_TRUE(readPieces(reaching, {contents.size()}) == contents);
  struct Case {
    const char* what;
    std::string stream;
    size_t request;
  };
  // Three frames decoded ahead, the middle one damaged.
  const std::string big = patterned(3 * kWindow);
  const std::string head = archive::compressStream(big.substr(0, kWindow), fastFrames());
  const std::string middle = archive::compressStream(big.substr(kWindow, kWindow), fastFrames());
  const std::string tail = archive::compressStream(big.substr(2 * kWindow), fastFrames());
  std::string bad_checksum = middle;
  bad_checksum.back() ^= 0x01;
  // The first frame the reader decodes itself, as it reads it.
  std::string bad_first_checksum = head;
  bad_first_checksum.back() ^= 0x01;
  const Case cases[] = {
      {"more than the archive holds", good, raw.size() + 1},
      {"more than several frames hold", head + middle + tail, big.size() + 1},
      {"frame whose checksum fails", head + bad_checksum + tail, big.size()},
      {"frame that holds less than it declares",
       head + tool_testing::withDeclaredSize(middle, kWindow + 1) + tail, big.size()},
      {"frame that holds more than it declares",
       head + tool_testing::withDeclaredSize(middle, kWindow - 1) + tail, big.size()},
      {"first frame whose checksum fails", bad_first_checksum + middle + tail, big.size()},
      {"first frame that holds less than it declares",
       tool_testing::withDeclaredSize(head, kWindow + 1) + middle + tail, big.size()},
      {"first frame that holds more than it declares",
       tool_testing::withDeclaredSize(head, kWindow - 1) + middle + tail, big.size()},
      {"truncated frame", truncated, raw.size()},
      {"flipped byte under a checksum", flipped, raw.size()},
      {"window over 128 MiB", huge_window, 1},
      {"window over 128 MiB, frame read whole", small_huge_window, 20'000},
      {"matches past the window, frame read whole", tool_testing::withWindowLog(reaching, 17),
       contents.size()},
      {"dictionary named", dictionary, 1},
      {"empty stream", "", 1},
  };
  forced_processors = 3;
  for (const auto& c : cases) {
    EXPECT_EXIT(readPieces(c.stream, {c.request}), ::testing::ExitedWithCode(2), "") << c.what;
    // The message itself and its stream are checked end to end.
  }
  forced_processors = 0;
}

// All the contents read, the frame's end is sought for its checksum: a
// stream cut inside the checksum ends there, and never spins (the alarm
// ends a reader that would).
TEST_F(ReaderDeathTest, StreamCutInsideTheLastChecksumEndsAtTheFramesEnd) {
  const std::string raw = patterned(3 * kWindow);
  const std::string stream = archive::compressStream(raw, fastFrames());
  for (size_t kept = 0; kept < 4; ++kept) {
    const std::string cut = stream.substr(0, stream.size() - 4 + kept);
    auto finish = [&] {
      alarm(10);
      payload::createPayloadDecoder(cut.data(), cut.size());
      std::string buffer(raw.size(), '\0');
      payload::readPayloadChunk(buffer.data(), buffer.size());
      if (buffer != raw) _exit(3);
      payload::finishPayloadFrame();
    };
    EXPECT_EXIT(finish(), ::testing::ExitedWithCode(2), "") << kept << " bytes of the checksum";
  }
}

TEST_F(ReaderDeathTest, StringWithoutTerminatorInItsBufferIsRefused) {
  std::string stream = archive::compressStream(std::string(2000, 'n'), fastFrames());
  EXPECT_EXIT(
      {
        payload::createPayloadDecoder(stream.data(), stream.size());
        (void)payload::readPayloadFilename();
      },
      ::testing::ExitedWithCode(2), "");
}

// With several writers, failures may be met in any order: an early file's
// last piece passing the file size limit, and the creations of the small
// files behind it in a directory already made, whose names are too long,
// which other writers may try first. The earliest entry's failure is the one
// reported, every time.
TEST(UnpackDeathTest, EarliestFailureWinsWhateverOrderSeveralWritersMeetThem) {
  constexpr rlim_t kLimit = (1 << 20) + 50'000;
  std::vector<archive::Entry> entries = {{"first", archive::Kind::File, "f", {}}};
  for (int i = 0; i < 40; ++i) {
    entries.push_back({"fill/f" + std::to_string(i), archive::Kind::File, patterned(100'000), {}});
  }
  entries.push_back({"big", archive::Kind::File, patterned(kLimit + 50'000), {}});
  for (int i = 0; i < 40; ++i) {
    entries.push_back(
        {"fill/" + std::string(300, 'n') + std::to_string(i), archive::Kind::File, "x", {}});
  }
  const std::string stream = archive::compressStream(archive::encodeArchive(entries), fastFrames());
  testing_support::ScopedTempDir dir;
  for (int run = 0; run < 20; ++run) {
    const std::string unpack_dir = (dir.path() / ("u" + std::to_string(run))).string();
    auto unpack = [&] {
      forced_processors = 5;
      signal(SIGXFSZ, SIG_IGN);
      rlimit limit{kLimit, kLimit};
      setrlimit(RLIMIT_FSIZE, &limit);
      // The decoder drops the pages it has read: a mapping of its own.
      void* mapped =
          mmap(nullptr, stream.size(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      memcpy(mapped, stream.data(), stream.size());
      payload::createPayloadDecoder(mapped, stream.size());
      payload::unpackPayloadEntries(unpack_dir.c_str());
    };
    EXPECT_EXIT(unpack(), ::testing::ExitedWithCode(2),
                "^Error, couldn't unpack file to target path.: File too large\n$")
        << "run " << run;
  }
}

// A file is written by one thread at a time, whether its pieces lie in
// frames decoded ahead or are copied into the writers' ring: threads that
// write one file wait on its lock. The files come out whole all the same,
// none of them with bytes of a frame that took its slot too early.
TEST(UnpackDeathTest, FileIsWrittenByOneThreadAtATimeFromAFrameKeptUntilWritten) {
  std::vector<archive::Entry> entries = {{"first", archive::Kind::File, "f", {}}};
  for (int i = 0; i < 4; ++i) {
    std::string contents = patterned(2 << 20);
    for (char& c : contents) c = static_cast<char>(c ^ (i + 1) * 37);
    entries.push_back({"big" + std::to_string(i), archive::Kind::File, contents, {}});
    entries.push_back({"small" + std::to_string(i), archive::Kind::File, "s", {}});
  }
  archive::FrameOptions frames = fastFrames();
  frames.frame_size = 512 << 10;
  testing_support::ScopedTempDir dir;
  for (const archive::FrameOptions& options : {fastFrames(), frames}) {
    const std::string stream = archive::compressStream(archive::encodeArchive(entries), options);
    const std::string unpack_dir = (dir.path() / std::to_string(options.frame_size)).string();
    auto unpack = [&] {
      forced_processors = 9;
      void* mapped =
          mmap(nullptr, stream.size(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      memcpy(mapped, stream.data(), stream.size());
      tracking_writes = true;
      payload::createPayloadDecoder(mapped, stream.size());
      payload::unpackPayloadEntries(unpack_dir.c_str());
      tracking_writes = false;
      for (const archive::Entry& entry : entries) {
        if (testing_support::readFile(unpack_dir + "/" + entry.name) != entry.data) _exit(4);
      }
      _exit(writes_met ? 3 : 0);
    };
    EXPECT_EXIT(unpack(), ::testing::ExitedWithCode(0), "") << options.frame_size;
  }
}

}  // namespace
