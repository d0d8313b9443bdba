// The rules every entry name and link target of a packed file follows, shared by the
// packing side and the commands that read packed files back.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace archive {

/// Longest name or link target the launcher accepts, in bytes.
inline constexpr size_t kMaxNameLength = 1023;

/// Returns what breaks the name rules (empty, over kMaxNameLength bytes, a NUL byte,
/// absolute, an empty, "." or ".." component), or nothing for a good name.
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
/// fails or writes through the link.
class NameSet {
 public:
  /// Records entry `index` under `name` (which must pass nameFault); returns the clash with
  /// an earlier name, or nothing.
  std::optional<Clash> add(std::string_view name, bool is_link, size_t index);

 private:
  enum class Use { File, Link, Directory };
  struct Seen {
    Use use;
    size_t index;
  };
  std::unordered_map<std::string, Seen> seen_;
};

}  // namespace archive
