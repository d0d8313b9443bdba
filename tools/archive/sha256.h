// SHA-256, for the key of a packed file's compressed stream.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace archive {

/// A SHA-256 digest, 32 bytes.
using Sha256Digest = std::array<uint8_t, 32>;

/// Hashes bytes given in pieces of any size; the digest is the same for any split.
class Sha256 {
 public:
  Sha256();
  /// Adds bytes to the message.
  void update(std::string_view bytes);
  /// Returns the digest of everything added; the object is spent afterwards.
  Sha256Digest finish();

 private:
  void compressBlock(const uint8_t* block);

  std::array<uint32_t, 8> state_;
  std::array<uint8_t, 64> block_{};
  size_t block_used_ = 0;
  uint64_t length_ = 0;  ///< message bytes added so far
};

/// Returns the SHA-256 digest of bytes.
Sha256Digest sha256(std::string_view bytes);

/// Returns a digest as lower-case hexadecimal.
std::string digestHex(const Sha256Digest& digest);

}  // namespace archive
