#include "payload/seen_names.h"

#include <stddef.h>
#include <stdint.h>
#include <string.h>

// A bit set indexed by two hashes of each name: 2^20 bits hold the 4,000
// names of a large tree with about one false yes in ten thousand lookups, and
// its pages are touched only by archives large enough to have writers.
namespace payload {
namespace {

constexpr unsigned kBitsLog = 20;
constexpr uint64_t kBitMask = (uint64_t{1} << kBitsLog) - 1;
uint64_t bits[(uint64_t{1} << kBitsLog) / 64];

constexpr uint64_t kHashStart = 14695981039346656037ull;
constexpr uint64_t kHashPrime = 1099511628211ull;

uint64_t hashStep(uint64_t hash, unsigned char byte) { return (hash ^ byte) * kHashPrime; }

// The two bit positions of a name's hash: its low bits and its high bits.
uint64_t firstBit(uint64_t hash) { return hash & kBitMask; }
uint64_t secondBit(uint64_t hash) { return (hash >> 32) & kBitMask; }

bool isSet(uint64_t bit) { return (bits[bit / 64] >> (bit % 64)) & 1; }
void set(uint64_t bit) { bits[bit / 64] |= uint64_t{1} << (bit % 64); }

bool mayBeRecorded(uint64_t hash) { return isSet(firstBit(hash)) && isSet(secondBit(hash)); }

// Whether the component that starts at `name` is empty, "." or "..".
bool isOddComponent(const char* name) {
  if (name[0] == '/' || name[0] == '\0') return true;
  if (name[0] != '.') return false;
  if (name[1] == '/' || name[1] == '\0') return true;
  return name[1] == '.' && (name[2] == '/' || name[2] == '\0');
}

}  // namespace

bool recordEntryName(const char* name) {
  bool meets = isOddComponent(name);
  uint64_t hash = kHashStart;
  for (const char* at = name; *at != '\0'; ++at) {
    if (*at == '/') {
      meets = meets || mayBeRecorded(hash) || isOddComponent(at + 1);
    }
    hash = hashStep(hash, static_cast<unsigned char>(*at));
  }
  meets = meets || mayBeRecorded(hash);
  set(firstBit(hash));
  set(secondBit(hash));
  return meets;
}

void forgetEntryNames() { memset(bits, 0, sizeof bits); }

}  // namespace payload
