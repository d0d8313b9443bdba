// Tests of the SHA-256 module against the standard test vectors, fed whole and in pieces.

#include "sha256.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using archive::digestHex;
using archive::sha256;

const std::string k448Bits = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
const std::string k896Bits =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnop"
    "qrsmnopqrstnopqrstu";
const std::string kMillionA(1'000'000, 'a');

TEST(Sha256, GivesTheStandardDigests) {
  struct Case {
    std::string message;
    std::string digest;
  };
  const std::vector<Case> cases{
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {k448Bits, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {k896Bits, "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {kMillionA, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      // Around the padding's edges: the length still fits the last block at 55 bytes, needs
      // a block of its own from 56 on; 64 and 120 end a block exactly or just before.
      {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {std::string(119, 'a'), "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
      {std::string(120, 'a'), "2f3d335432c70b580af0e8e1b3674a7c020d683aa5f73aaaedfdc55af904c21c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message.size());
    EXPECT_EQ(digestHex(sha256(c.message)), c.digest);
  }
}

TEST(Sha256, PiecesOfAnySizeGiveTheDigestOfTheWhole) {
  // Every split of a two-block message, so that a piece ends at each place in a block.
  for (size_t split = 0; split <= k896Bits.size(); ++split) {
    archive::Sha256 hash;
    hash.update(std::string_view(k896Bits).substr(0, split));
    hash.update(std::string_view(k896Bits).substr(split));
    EXPECT_EQ(digestHex(hash.finish()),
              "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1")
        << "split at " << split;
  }
  // Pieces of changing sizes, some under a block and some over, with empty ones between.
  archive::Sha256 hash;
  size_t piece = 0;
  for (size_t at = 0; at < kMillionA.size(); at += piece) {
    piece = std::min<size_t>(at % 131 + 1, kMillionA.size() - at);
    hash.update(std::string_view(kMillionA).substr(at, piece));
    hash.update("");
  }
  EXPECT_EQ(digestHex(hash.finish()),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

}  // namespace
