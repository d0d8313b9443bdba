/*
 * Checks entry names and link targets as plain strings, and keeps the accepted names of one
 * archive so that a later one can be tested against them. The two fault functions hold no state
 * and return a message or nothing. NameSet::add runs its three searches before it stores anything,
 * so a refused name leaves the set as it was. The hash index and the sorted map both hold views
 * into the same stored bytes.
 */
#include "names.h"

#include <cstring>
#include <random>

namespace archive {
namespace {

const std::string kLimit = std::to_string(kMaxNameLength);
constexpr size_t kBlockSize = size_t{64} << 10;
constexpr uint64_t kFnvPrime = 0x100000001b3;

std::optional<std::string> componentFault(std::string_view component) {
  if (component.empty()) return "name has an empty component";
  if (component == ".") return "name has a '.' component";
  if (component == "..") return "name has a '..' component";
  if (component.size() > kMaxComponentLength) {
    return "name has a component over " + std::to_string(kMaxComponentLength) + " bytes";
  }
  return std::nullopt;
}

// FNV-1a extends a prefix's hash byte by byte, so every directory of a name is hashed in
// one pass over it. The seed varies per run, so that no file can be built to collide.
uint64_t extend(uint64_t hash, char byte) {
  // The cast keeps bytes from 0x80 up from being sign-extended, which would flip the hash's upper
  // bits; the product wraps modulo 2^64.
  return (hash ^ static_cast<unsigned char>(byte)) * kFnvPrime;
}

uint64_t randomSeed() {
  std::random_device device;
  return (uint64_t{device()} << 32 | device()) | 1;
}

const char* useOf(bool is_link) { return is_link ? "link " : "file "; }

}  // namespace

std::optional<std::string> nameFault(std::string_view name) {
  if (name.empty()) return "name is empty";
  if (name.size() > kMaxNameLength) return "name over " + kLimit + " bytes";
  if (name.find('\0') != name.npos) return "name holds a NUL byte";
  // front() needs the empty check above.
  if (name.front() == '/') return "name is absolute";
  size_t start = 0;
  for (;;) {
    const size_t slash = name.find('/', start);
    // On the last component slash is npos, and substr clamps the huge length to the end. "a/"
    // gives "a" and then an empty component, so a trailing slash is refused.
    const auto fault = componentFault(name.substr(start, slash - start));
    if (fault || slash == name.npos) return fault;
    start = slash + 1;
  }
}

std::optional<std::string> linkTargetFault(std::string_view target) {
  if (target.empty()) return "link target is empty";
  if (target.size() > kMaxNameLength) return "link target over " + kLimit + " bytes";
  if (target.find('\0') != target.npos) return "link target holds a NUL byte";
  return std::nullopt;
}

NameSet::NameSet() : seed_(randomSeed()) {}

NameSet::~NameSet() = default;

// An earlier file or link among the directories of name; leaves the hash of the whole name.
std::optional<Clash> NameSet::findAbove(std::string_view name, uint64_t& hash) const {
  hash = seed_;
  for (size_t i = 0; i < name.size(); ++i) {
    // Here hash covers the i bytes before the slash: for "lib/a.so" at i = 3 it is the hash of
    // "lib", the value add stored if "lib" was kept.
    if (name[i] == '/' && i < lengths_.size() && lengths_[i]) {
      const std::string_view directory = name.substr(0, i);
      auto [it, end] = by_hash_.equal_range(hash);
      for (; it != end; ++it) {
        // Different names can share a hash, so the bytes decide.
        if (it->second != directory) continue;
        const Seen& seen = sorted_.at(directory);
        return Clash{
            std::string(name) + " lies below the " + useOf(seen.is_link) + std::string(directory),
            seen.index};
      }
    }
    hash = extend(hash, name[i]);
  }
  return std::nullopt;
}

std::optional<Clash> NameSet::findSame(std::string_view name, uint64_t hash) const {
  auto [it, end] = by_hash_.equal_range(hash);
  for (; it != end; ++it) {
    if (it->second == name)
      return Clash{"duplicate name " + std::string(name), sorted_.at(name).index};
  }
  return std::nullopt;
}

// An earlier name below name: in byte order, the first name after name + "/" starts with it
// when there is one.
std::optional<Clash> NameSet::findBelow(std::string_view name) const {
  const std::string directory = std::string(name) + "/";
  // With "a/b" kept, "a" searches from "a/" and lands on "a/b"; "a-b" sorts before "a/" and is
  // passed over.
  const auto it = sorted_.lower_bound(directory);
  if (it == sorted_.end() || it->first.substr(0, directory.size()) != directory) {
    return std::nullopt;
  }
  return Clash{std::string(name) + " is also a directory of an earlier entry", it->second.index};
}

std::string_view NameSet::keep(std::string_view name) {
  // A name never spans blocks: the rest of a full block stays unused, and a name over kBlockSize
  // gets a block of its own size.
  if (blocks_.empty() || block_used_ + name.size() > kBlockSize) {
    blocks_.push_back(std::make_unique<char[]>(std::max(kBlockSize, name.size())));
    block_used_ = 0;
  }
  char* place = blocks_.back().get() + block_used_;
  std::memcpy(place, name.data(), name.size());
  block_used_ += name.size();
  return std::string_view(place, name.size());
}

std::optional<Clash> NameSet::add(std::string_view name, bool is_link, size_t index) {
  uint64_t hash = 0;
  if (auto clash = findAbove(name, hash)) return clash;
  if (auto clash = findSame(name, hash)) return clash;
  if (auto clash = findBelow(name)) return clash;
  // The caller's bytes may not outlive this call, so both containers must key on the kept copy.
  const std::string_view kept = keep(name);
  by_hash_.emplace(hash, kept);
  if (kept.size() < lengths_.size()) lengths_[kept.size()] = true;
  sorted_.emplace(kept, Seen{index, is_link});
  return std::nullopt;
}

}  // namespace archive
