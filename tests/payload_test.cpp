#include "payload/payload.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive_writer.h"

namespace {

constexpr size_t kWindow = 128 * 1024;

archive::FrameOptions fastFrames() {
  archive::FrameOptions options;
  options.level = 1;
  options.threads = 1;
  return options;
}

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
  };
  for (const auto& c : cases) {
    std::string raw = patterned(c.total);
    EXPECT_TRUE(readPieces(archive::compressStream(raw, fastFrames()), c.pieces) == raw) << c.what;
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
  std::string good = archive::compressStream(raw, fastFrames());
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
  struct Case {
    const char* what;
    std::string stream;
    size_t request;
  };
  const Case cases[] = {
      {"more than the archive holds", good, raw.size() + 1},
      {"truncated frame", truncated, raw.size()},
      {"flipped byte under a checksum", flipped, raw.size()},
      {"window over 128 MiB", huge_window, 1},
      {"dictionary named", dictionary, 1},
      {"empty stream", "", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(readPieces(c.stream, {c.request}), ::testing::ExitedWithCode(2), "") << c.what;
    // The message itself and its stream are checked end to end.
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

}  // namespace
