/*
 * Computes SHA-256 over a message that arrives in pieces. Bytes go through update, which hands
 * each full 64-byte block to compressBlock and keeps the remainder in block_; finish pads that
 * remainder, compresses it and writes out the state. Between calls block_used_ stays below 64,
 * which both update and finish rely on. As finish leaves its padding and state in place, a further
 * message needs a new object.
 */
#include "sha256.h"

#include <algorithm>
#include <cstring>

#include "format.h"

namespace archive {
namespace {

constexpr size_t kBlockSize = 64;
// The length field that ends the padded message, in bytes.
constexpr size_t kLengthSize = 8;

// These words and the round constants below are fixed by the SHA-256 standard; one changed bit
// gives other digests, and keys already written would no longer match.
constexpr std::array<uint32_t, 8> kInitialState{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                                0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

constexpr std::array<uint32_t, 64> kRoundConstants{
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// bits must be 1 to 31: with 0 the left shift would be by 32, which is undefined for a 32-bit
// value.
uint32_t rotateRight(uint32_t value, int bits) { return value >> bits | value << (32 - bits); }

// The bytes are widened before the shift, since a uint8_t would become an int and a high byte
// shifted by 24 could reach its sign bit.
uint32_t readBe32(const uint8_t* bytes) {
  return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
}

// The message schedule: the block's 16 words, extended to 64.
std::array<uint32_t, 64> schedule(const uint8_t* block) {
  std::array<uint32_t, 64> w{};
  for (size_t i = 0; i < 16; ++i) w[i] = readBe32(block + 4 * i);
  // Each word builds on earlier ones, the nearest two places back, so they must be filled in
  // ascending order.
  for (size_t i = 16; i < 64; ++i) {
    // The last term is a plain shift, not a rotation, here and in s1.
    const uint32_t s0 = rotateRight(w[i - 15], 7) ^ rotateRight(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const uint32_t s1 = rotateRight(w[i - 2], 17) ^ rotateRight(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  return w;
}

}  // namespace

Sha256::Sha256() : state_(kInitialState) {}

void Sha256::compressBlock(const uint8_t* block) {
  const std::array<uint32_t, 64> w = schedule(block);
  uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
  uint32_t e = state_[4], f = state_[5], g = state_[6], h = state_[7];
  for (size_t i = 0; i < 64; ++i) {
    const uint32_t s1 = rotateRight(e, 6) ^ rotateRight(e, 11) ^ rotateRight(e, 25);
    // Takes the bit of f where e has a 1 and the bit of g where it has a 0.
    const uint32_t choice = (e & f) ^ (~e & g);
    const uint32_t t1 = h + s1 + choice + kRoundConstants[i] + w[i];
    const uint32_t s0 = rotateRight(a, 2) ^ rotateRight(a, 13) ^ rotateRight(a, 22);
    const uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
    // The order matters: each variable takes its neighbour's old value before that one is
    // overwritten, and e needs d before d becomes c. Sums wrap modulo 2^32, as the algorithm
    // requires.
    h = g, g = f, f = e, e = d + t1;
    d = c, c = b, b = a, a = t1 + s0 + majority;
  }
  const std::array<uint32_t, 8> add{a, b, c, d, e, f, g, h};
  // The result is added to the state before this block, not put in its place, which chains the
  // blocks together.
  for (size_t i = 0; i < state_.size(); ++i) state_[i] += add[i];
}

void Sha256::update(std::string_view bytes) {
  length_ += bytes.size();
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t left = bytes.size();
  // Whole blocks are hashed from the input itself; only a partial block is copied.
  while (left > 0) {
    // Direct hashing needs an empty block_, or these bytes would overtake the ones waiting there.
    // After 100 bytes, 64 are hashed and 36 wait; of 50 more, 28 fill the block and 22 wait.
    if (block_used_ == 0 && left >= kBlockSize) {
      compressBlock(data);
      data += kBlockSize;
      left -= kBlockSize;
      continue;
    }
    const size_t n = std::min(left, kBlockSize - block_used_);
    std::memcpy(block_.data() + block_used_, data, n);
    block_used_ += n;
    data += n;
    left -= n;
    if (block_used_ == kBlockSize) {
      compressBlock(block_.data());
      block_used_ = 0;
    }
  }
}

// The message ends with a 1 bit, zeros up to 8 bytes before a block's end, and its length in
// bits, big-endian: one more block when the last one has no room for the length.
Sha256Digest Sha256::finish() {
  const uint64_t bits = length_ * 8;
  // There is room for this byte, as update never leaves a full block behind.
  block_[block_used_++] = 0x80;
  // After 55 message bytes block_used_ is 56 and the length still fits; after 56 it is 57, so this
  // block is closed with zeros and the length goes into another.
  if (block_used_ > kBlockSize - kLengthSize) {
    std::fill(block_.begin() + static_cast<ptrdiff_t>(block_used_), block_.end(), 0);
    compressBlock(block_.data());
    block_used_ = 0;
  }
  // The zeros also overwrite what earlier blocks left in the buffer.
  std::fill(block_.begin() + static_cast<ptrdiff_t>(block_used_), block_.end() - kLengthSize, 0);
  for (size_t i = 0; i < kLengthSize; ++i) {
    // Fills from the last byte backwards, so the lowest byte of the length ends up last.
    block_[kBlockSize - 1 - i] = static_cast<uint8_t>(bits >> (8 * i));
  }
  compressBlock(block_.data());
  Sha256Digest digest{};
  // State words go out highest byte first, whatever the machine's byte order.
  for (size_t i = 0; i < state_.size(); ++i) {
    for (size_t k = 0; k < 4; ++k)
      digest[4 * i + k] = static_cast<uint8_t>(state_[i] >> (24 - 8 * k));
  }
  return digest;
}

Sha256Digest sha256(std::string_view bytes) {
  Sha256 hash;
  hash.update(bytes);
  return hash.finish();
}

std::string digestHex(const Sha256Digest& digest) {
  return format::hex(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

}  // namespace archive
