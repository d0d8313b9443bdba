// The rules every entry name and link target of a packed file follows, shared by the
// packing side and the commands that read packed files back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "payload_format/payload_format.h"

namespace archive {

/// Longest name or link target the launcher accepts, in bytes.
inline constexpr size_t kMaxNameLength = payload_format::kNameCapacity - 1;
/// Longest name component a Linux file system holds, in bytes.
inline constexpr size_t kMaxComponentLength = 255;

/// Returns what breaks the name rules (empty, over kMaxNameLength bytes, a NUL byte,
/// absolute, an empty, "." or ".." component, a component over kMaxComponentLength bytes),
/// or nothing for a good name.
std::optional<std::string> nameFault(std::string_view name);

/// Returns what breaks the link target rules (empty, over kMaxNameLength bytes, a NUL
/// byte), or nothing for a good target.
std::optional<std::string> linkTargetFault(std::string_view target);

/// A name that cannot stand beside an earlier one, and the index of that earlier entry.
struct Clash {
  std::string what;
  size_t earlier = 0;
};

/// The names of one archive so far. Refuses a name used twice, a name that an earlier entry
/// needs as a directory, and a name below an earlier file or link: unpacking such a name
/// fails or writes through the link. Each name is kept once, whatever its depth, so time
/// and memory grow with the bytes of the names, not with their directories.
class NameSet {
 public:
  NameSet();
  ~NameSet();
  NameSet(const NameSet&) = delete;
  NameSet& operator=(const NameSet&) = delete;

  /// Records entry `index` under `name` (which must pass nameFault); returns the clash with
  /// an earlier name, or nothing.
  std::optional<Clash> add(std::string_view name, bool is_link, size_t index);

 private:
  struct Seen {
    size_t index;
    bool is_link;
  };
  std::optional<Clash> findAbove(std::string_view name, uint64_t& hash) const;
  std::optional<Clash> findSame(std::string_view name, uint64_t hash) const;
  std::optional<Clash> findBelow(std::string_view name) const;
  std::string_view keep(std::string_view name);

  uint64_t seed_;
  std::vector<std::unique_ptr<char[]>> blocks_;  ///< the names' bytes; blocks never move
  size_t block_used_ = 0;
  std::unordered_multimap<uint64_t, std::string_view> by_hash_;
  std::map<std::string_view, Seen> sorted_;
  /// Whether a name of each length is kept: most directories need no look-up at all.
  std::vector<bool> lengths_ = std::vector<bool>(kMaxNameLength + 1);
};

}  // namespace archive
