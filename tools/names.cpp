/*
 * Judges names in two steps: first each name or link target on its own, then each name against
 * those already in the archive. The set remembers every accepted name together with all its parent
 * directories, so a conflict between a file and a directory is found whichever comes first. Names
 * must pass the single-name check before they are added.
 */
#include "names.h"

namespace archive {
namespace {

const std::string kLimit = std::to_string(kMaxNameLength);

std::optional<std::string> componentFault(std::string_view component) {
  if (component.empty()) return "name has an empty component";
  if (component == ".") return "name has a '.' component";
  if (component == "..") return "name has a '..' component";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> nameFault(std::string_view name) {
  if (name.empty()) return "name is empty";
  if (name.size() > kMaxNameLength) return "name over " + kLimit + " bytes";
  if (name.find('\0') != name.npos) return "name holds a NUL byte";
  if (name.front() == '/') return "name is absolute";
  size_t start = 0;
  for (;;) {
    const size_t slash = name.find('/', start);
    // For the last component slash is npos, and substr cuts the oversized count at the end of the
    // name. "a//b" and "a/" both yield an empty component and are refused.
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

std::optional<Clash> NameSet::add(std::string_view name, bool is_link, size_t index) {
  const std::string whole(name);
  // Looks up each proper parent: for "a/b/c" these are "a" and "a/b". A parent may be new or
  // already a directory, but not a file or link.
  for (size_t slash = name.find('/'); slash != name.npos; slash = name.find('/', slash + 1)) {
    const auto it = seen_.find(whole.substr(0, slash));
    if (it == seen_.end() || it->second.use == Use::Directory) continue;
    const char* kind = it->second.use == Use::Link ? "link " : "file ";
    return Clash{whole + " lies below the " + kind + it->first, it->second.index};
  }
  if (const auto it = seen_.find(whole); it != seen_.end()) {
    if (it->second.use != Use::Directory) return Clash{"duplicate name " + whole, it->second.index};
    return Clash{whole + " is also a directory of an earlier entry", it->second.index};
  }
  // Runs only after all checks passed, so a refused name leaves the set unchanged. emplace keeps
  // existing directories, so each retains the index of the entry that first needed it.
  for (size_t slash = name.find('/'); slash != name.npos; slash = name.find('/', slash + 1)) {
    seen_.emplace(whole.substr(0, slash), Seen{Use::Directory, index});
  }
  seen_.emplace(whole, Seen{is_link ? Use::Link : Use::File, index});
  return std::nullopt;
}

}  // namespace archive
