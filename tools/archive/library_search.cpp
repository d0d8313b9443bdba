#include "library_search.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string_view>

namespace archive {
namespace {

namespace fs = std::filesystem;

// The messages of this module.
std::runtime_error cannotReadCache(const std::string& path) {
  return std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
}
std::runtime_error damagedCache(const std::string& path, const std::string& what) {
  return std::runtime_error("damaged loader cache " + path + ": " + what);
}
std::runtime_error libraryNotFound(const std::string& name, const std::string& needer) {
  return std::runtime_error("library '" + name + "' needed by '" + needer + "' was not found");
}
std::runtime_error interpreterNotFound(const std::string& interpreter, const std::string& program) {
  return std::runtime_error("interpreter '" + interpreter + "' of '" + program + "' was not found");
}
std::runtime_error notARoot(const std::string& root) {
  return std::runtime_error("the root " + root + " is no directory");
}
std::runtime_error packedNameClash(const std::string& name, const std::string& first,
                                   const std::string& second) {
  return std::runtime_error("libraries '" + first + "' and '" + second +
                            "' would both be packed as '" + name + "'");
}

// The loader cache: an old-format part may come first, the new-format part holds what the
// loader reads.
constexpr std::string_view kOldMagic = "ld.so-1.7.0";
constexpr uint64_t kOldHeaderSize = 16;  // magic, padding, entry count
constexpr uint64_t kOldEntrySize = 12;
constexpr uint64_t kNewAlignment = 8;  // the new part's 64-bit fields
constexpr std::string_view kNewMagic = "glibc-ld.so.cache1.1";
constexpr uint64_t kNewCountOffset = 20;
constexpr uint64_t kNewFlagsOffset = 28;
constexpr uint64_t kNewHeaderSize = 48;
constexpr uint64_t kNewEntrySize = 24;
constexpr uint64_t kEntryHwcapOffset = 16;
// The byte order flag's values that say it is not this machine's.
constexpr uint8_t kEndianInvalid = 1;
constexpr uint8_t kEndianBig = 3;

constexpr const char* kCachePath = "/etc/ld.so.cache";
// The most links a path may pass through, as the kernel allows.
constexpr int kMaxLinks = 40;

// Little-endian fields of a cache file, each read checked against its end.
class CacheBytes {
 public:
  CacheBytes(std::string_view bytes, const std::string& path) : bytes_(bytes), path_(path) {}

  uint64_t size() const { return bytes_.size(); }
  bool startsWith(uint64_t at, std::string_view magic) const {
    return at <= size() && bytes_.substr(at).starts_with(magic);
  }
  uint64_t number(uint64_t at, int width) const {
    if (at > size() || size() - at < static_cast<uint64_t>(width)) throw damaged("truncated");
    uint64_t value = 0;
    for (int i = width - 1; i >= 0; --i) value = value << 8 | static_cast<uint8_t>(bytes_[at + i]);
    return value;
  }
  std::string text(uint64_t at) const {
    if (at >= size()) throw damaged("a name's offset is past the end");
    const size_t end = bytes_.find('\0', at);
    if (end == std::string_view::npos) throw damaged("a name has no terminator");
    return std::string(bytes_.substr(at, end - at));
  }
  std::runtime_error damaged(const std::string& what) const { return damagedCache(path_, what); }

 private:
  std::string_view bytes_;
  const std::string& path_;
};

// Returns where the new-format part starts: after an old-format part when there is one.
uint64_t newPartStart(const CacheBytes& cache) {
  if (!cache.startsWith(0, kOldMagic)) return 0;
  const uint64_t count = cache.number(kOldHeaderSize - 4, 4);
  const uint64_t end = kOldHeaderSize + count * kOldEntrySize;
  return (end + kNewAlignment - 1) / kNewAlignment * kNewAlignment;
}

// The entries of the libraries of the kind `kind` names (a libc6 library of one machine:
// the only entries its loader takes), their paths taken inside `root`.
std::map<std::string, std::string> parseCache(std::string_view bytes, const std::string& path,
                                              int32_t kind, const std::string& root) {
  const CacheBytes cache(bytes, path);
  const uint64_t start = newPartStart(cache);
  if (!cache.startsWith(start, kNewMagic)) throw cache.damaged("no entries of a known format");
  const uint64_t count = cache.number(start + kNewCountOffset, 4);
  const uint64_t flags = cache.number(start + kNewFlagsOffset, 1);
  if (flags == kEndianInvalid || flags == kEndianBig) throw cache.damaged("another byte order");
  if (start + kNewHeaderSize > cache.size() ||
      count > (cache.size() - start - kNewHeaderSize) / kNewEntrySize) {
    throw cache.damaged("more entries than the file holds");
  }
  std::map<std::string, std::string> entries;
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t at = start + kNewHeaderSize + i * kNewEntrySize;
    // Entries with hardware capabilities are variants for some CPUs only; the plain one
    // runs on every machine of its kind.
    if (static_cast<int32_t>(cache.number(at, 4)) != kind ||
        cache.number(at + kEntryHwcapOffset, 8) != 0) {
      continue;
    }
    std::string key = cache.text(start + cache.number(at + 4, 4));
    std::string value = root + cache.text(start + cache.number(at + 8, 4));
    entries.emplace(std::move(key), std::move(value));  // the first for a name is preferred
  }
  return entries;
}

// Returns the file's bytes; nothing when it does not exist.
std::optional<std::string> readWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) return std::nullopt;
  if (fd < 0) throw cannotReadCache(path);
  std::string bytes;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int saved = errno;
      ::close(fd);
      errno = saved;
      throw cannotReadCache(path);
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return bytes;
}

// Splits a search path; an empty element is the current directory, as for the loader.
std::vector<std::string> splitSearchPath(std::string_view text, std::string_view separators) {
  std::vector<std::string> dirs;
  for (;;) {
    const size_t end = text.find_first_of(separators);
    dirs.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) return dirs;
    text.remove_prefix(end + 1);
  }
}

// Returns the length of the token `name` at `text` (after its '$'), braces included; 0 when
// it is not there or is only the start of a longer name.
size_t tokenLength(std::string_view text, std::string_view name) {
  const bool braced = text.starts_with('{');
  if (braced) text.remove_prefix(1);
  if (!text.starts_with(name)) return 0;
  const char next = text.size() > name.size() ? text[name.size()] : '\0';
  if (braced) return next == '}' ? name.size() + 2 : 0;
  const bool in_name = std::isalnum(static_cast<unsigned char>(next)) || next == '_';
  return in_name ? 0 : name.size();
}

// Expands $ORIGIN, $LIB and $PLATFORM (each also in braces); any other '$' stays.
std::string expandTokens(std::string_view text, const std::string& origin,
                         const SearchPlaces& places) {
  const std::pair<std::string_view, std::string_view> tokens[] = {
      {"ORIGIN", origin}, {"LIB", places.lib_token}, {"PLATFORM", places.platform}};
  std::string out;
  for (size_t i = 0; i < text.size();) {
    bool expanded = false;
    for (const auto& [name, value] : tokens) {
      const size_t length = text[i] == '$' ? tokenLength(text.substr(i + 1), name) : 0;
      if (length == 0) continue;
      out += value;
      i += 1 + length;
      expanded = true;
      break;
    }
    if (!expanded) out += text[i++];
  }
  return out;
}

// The file the loader tries for `name` in `dir`: an empty dir is the current directory.
std::string candidateIn(std::string dir, const std::string& name) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir + name;
}

bool leftOut(const std::string& name, const std::vector<std::string>& patterns) {
  const std::string base = fs::path(name).filename().string();
  for (const std::string& pattern : patterns) {
    if (::fnmatch(pattern.c_str(), name.c_str(), 0) == 0) return true;
    if (::fnmatch(pattern.c_str(), base.c_str(), 0) == 0) return true;
  }
  return false;
}

std::optional<std::string> canonicalPath(const std::string& path) {
  std::error_code error;
  fs::path canonical = fs::canonical(path, error);
  if (error) return std::nullopt;
  return canonical.string();
}

// The RPATH the loader heeds: none when the object also has a RUNPATH.
const std::optional<std::string>& heededRpath(const ElfInfo& info) {
  static const std::optional<std::string> none;
  return info.runpath ? none : info.rpath;
}

// An object the loader has loaded.
struct LoadedObject {
  ElfInfo info;
  std::string host_path;               // the path it was opened by
  std::string origin;                  // what $ORIGIN stands for in its paths
  std::optional<size_t> loader;        // the object whose needs brought it in
  std::optional<size_t> main_program;  // the program whose RPATH closes the RPATH chain
};

// A file the search found for a name.
struct Candidate {
  std::string host_path;
  ElfInfo info;
};

// One search over the objects the roots load, in the loader's breadth-first order.
class LibrarySearch {
 public:
  LibrarySearch(const ElfReader& read, const SearchPlaces& places,
                const std::vector<std::string>& left_out)
      : read_(read), places_(places), left_out_(left_out) {}

  void addInputs(const std::vector<std::string>& paths);
  void loadRoot(const std::string& path, bool first);
  LibraryNeeds take() { return std::move(needs_); }

 private:
  void loadNeeds(size_t needer);
  void loadNeeded(const std::string& name, size_t needer);
  Candidate locate(const std::string& name, size_t needer) const;
  std::optional<Candidate> searchByName(const std::string& name, size_t needer) const;
  std::optional<Candidate> searchList(const std::optional<std::string>& list,
                                      const std::string& origin, const std::string& name) const;
  std::optional<Candidate> searchDirs(const std::vector<std::string>& dirs,
                                      const std::string& origin, const std::string& name) const;
  std::optional<Candidate> tryFile(const std::string& path) const;
  std::string inRoot(const std::string& path) const;
  std::optional<std::string> findInterpreter(const std::string& path) const;
  void addInterpreter(const ElfInfo& program, const std::string& program_path);
  size_t addObject(LoadedObject object, const std::string& canonical);
  void addLibrary(const std::string& name, const std::string& canonical, size_t needer);

  const ElfReader& read_;
  const SearchPlaces& places_;
  const std::vector<std::string>& left_out_;
  std::vector<LoadedObject> objects_;
  std::map<std::string, size_t> loaded_names_;  // names and sonames the loader matches
  std::map<std::string, size_t> loaded_files_;  // canonical paths of the objects
  std::set<std::string> inputs_;                // canonical paths of the files given
  std::map<std::string, std::string> packed_;   // archive names -> canonical paths
  std::optional<size_t> program_;
  LibraryNeeds needs_;
};

void LibrarySearch::addInputs(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    if (auto canonical = canonicalPath(path)) inputs_.insert(*canonical);
  }
}

// Loads one of the files given and what it needs. The first one, when it is a program, is
// the one the others are loaded into; other programs are loaded on their own.
void LibrarySearch::loadRoot(const std::string& path, bool first) {
  const std::optional<std::string> canonical = canonicalPath(path);
  if (canonical && loaded_files_.count(*canonical)) return;  // loaded as a library already
  std::optional<ElfInfo> info = read_(path);
  if (!info) return;
  LoadedObject object{*info, path, "", std::nullopt, program_};
  // The loader takes a program's $ORIGIN from the kernel's link-free path of it.
  const bool program = info->program;
  object.origin = fs::path(program && canonical ? *canonical : fs::absolute(path).string())
                      .parent_path()
                      .string();
  const size_t index = addObject(std::move(object), canonical.value_or(path));
  if (program) objects_[index].main_program = index;
  if (program && first) program_ = index;
  if (program) addInterpreter(*info, path);
  for (size_t next = index; next < objects_.size(); ++next) loadNeeds(next);
}

// Notes a program's interpreter. The loader knows it by its soname from the start, so a
// library that needs it by that name does not search for it.
void LibrarySearch::addInterpreter(const ElfInfo& program, const std::string& program_path) {
  if (program.interpreter.empty()) return;
  const std::optional<std::string> canonical = findInterpreter(program.interpreter);
  if (!canonical) throw interpreterNotFound(program.interpreter, program_path);
  needs_.interpreter_paths.emplace(program.interpreter, *canonical);
  auto& interpreters = needs_.interpreters;
  if (std::find(interpreters.begin(), interpreters.end(), *canonical) != interpreters.end()) {
    return;
  }
  interpreters.push_back(*canonical);
  const std::optional<ElfInfo> info = read_(*canonical);
  if (info && !info->soname.empty() && !loaded_names_.count(info->soname)) {
    // Only its name: it needs nothing, and nothing is searched in its paths.
    ElfInfo known;
    known.soname = info->soname;
    objects_.push_back({known, program.interpreter, "", std::nullopt, std::nullopt});
    loaded_names_.emplace(info->soname, objects_.size() - 1);
  }
}

size_t LibrarySearch::addObject(LoadedObject object, const std::string& canonical) {
  objects_.push_back(std::move(object));
  const size_t index = objects_.size() - 1;
  if (!objects_[index].info.soname.empty())
    loaded_names_.emplace(objects_[index].info.soname, index);
  loaded_files_.emplace(canonical, index);
  return index;
}

void LibrarySearch::loadNeeds(size_t needer) {
  // A copy: loading appends to objects_.
  const std::vector<std::string> needed = objects_[needer].info.needed;
  for (const std::string& raw : needed) {
    loadNeeded(expandTokens(inRoot(raw), objects_[needer].origin, places_), needer);
  }
}

void LibrarySearch::loadNeeded(const std::string& name, size_t needer) {
  if (leftOut(name, left_out_) || loaded_names_.count(name)) return;
  Candidate found = locate(name, needer);
  const std::string canonical = canonicalPath(found.host_path).value_or(found.host_path);
  if (auto same = loaded_files_.find(canonical); same != loaded_files_.end()) {
    // The loader sees the same file and keeps the object it has, known by one more name.
    loaded_names_.emplace(name, same->second);
  } else {
    const std::string origin = fs::absolute(found.host_path).parent_path().string();
    const size_t index = addObject(
        {std::move(found.info), found.host_path, origin, needer, objects_[needer].main_program},
        canonical);
    loaded_names_.emplace(name, index);
  }
  if (!inputs_.count(canonical)) addLibrary(name, canonical, needer);
}

void LibrarySearch::addLibrary(const std::string& name, const std::string& canonical,
                               size_t needer) {
  const std::string packed_name = fs::path(name).filename().string();
  const auto [packed, added] = packed_.emplace(packed_name, canonical);
  if (!added && packed->second != canonical) {
    throw packedNameClash(packed_name, packed->second, canonical);
  }
  if (added) needs_.libraries.push_back({packed_name, canonical, objects_[needer].host_path});
}

Candidate LibrarySearch::locate(const std::string& name, size_t needer) const {
  std::optional<Candidate> found =
      name.find('/') != std::string::npos ? tryFile(name) : searchByName(name, needer);
  if (!found) throw libraryNotFound(name, objects_[needer].host_path);
  return std::move(*found);
}

std::optional<Candidate> LibrarySearch::searchByName(const std::string& name, size_t needer) const {
  const LoadedObject& object = objects_[needer];
  if (!object.info.runpath) {
    // The RPATHs of the needer and of the objects that loaded it in turn, then the
    // program's: an object with a RUNPATH in the chain gives none but does not end it.
    bool did_program = false;
    for (std::optional<size_t> l = needer; l; l = objects_[*l].loader) {
      if (auto found = searchList(heededRpath(objects_[*l].info), objects_[*l].origin, name)) {
        return found;
      }
      did_program |= l == object.main_program;
    }
    if (object.main_program && !did_program) {
      const LoadedObject& program = objects_[*object.main_program];
      if (auto found = searchList(heededRpath(program.info), program.origin, name)) return found;
    }
  }
  const std::string& main_origin =
      object.main_program ? objects_[*object.main_program].origin : object.origin;
  if (auto found = searchDirs(places_.library_path, main_origin, name)) return found;
  if (auto found = searchList(object.info.runpath, object.origin, name)) return found;
  if (auto cached = places_.cache.find(name); cached != places_.cache.end()) {
    if (auto found = tryFile(cached->second)) return found;
  }
  return searchDirs(places_.default_dirs, object.origin, name);
}

std::optional<Candidate> LibrarySearch::searchList(const std::optional<std::string>& list,
                                                   const std::string& origin,
                                                   const std::string& name) const {
  if (!list) return std::nullopt;
  return searchDirs(splitSearchPath(*list, ":"), origin, name);
}

std::optional<Candidate> LibrarySearch::searchDirs(const std::vector<std::string>& dirs,
                                                   const std::string& origin,
                                                   const std::string& name) const {
  for (const std::string& dir : dirs) {
    if (auto found = tryFile(candidateIn(expandTokens(inRoot(dir), origin, places_), name))) {
      return found;
    }
  }
  return std::nullopt;
}

// A file the loader would take: it exists and is an ELF64 file of the machine. In a root
// its links are followed there, and it is known by the path they lead to.
std::optional<Candidate> LibrarySearch::tryFile(const std::string& path) const {
  std::optional<std::string> real = path;
  if (!places_.root.empty() && path.starts_with(places_.root + "/")) {
    real = resolveInRoot(places_.root, path.substr(places_.root.size()));
    if (!real) return std::nullopt;
  }
  std::error_code error;
  if (!fs::is_regular_file(*real, error)) return std::nullopt;
  std::optional<ElfInfo> info = read_(*real);
  if (!info) return std::nullopt;
  return Candidate{*real, std::move(*info)};
}

// An absolute path the target machine's files name, as a host path.
std::string LibrarySearch::inRoot(const std::string& path) const {
  return !places_.root.empty() && path.starts_with('/') ? places_.root + path : path;
}

// The interpreter: by its base name in the interpreter directories, else at its path.
std::optional<std::string> LibrarySearch::findInterpreter(const std::string& path) const {
  const std::string base = fs::path(path).filename().string();
  for (const std::string& dir : places_.interpreter_dirs) {
    if (auto found = tryFile(candidateIn(dir, base))) return canonicalPath(found->host_path);
  }
  if (places_.root.empty()) return canonicalPath(path);
  if (auto found = tryFile(inRoot(path))) return found->host_path;
  return std::nullopt;
}

}  // namespace

SearchPlaces hostSearchPlaces() {
  SearchPlaces places;
  const char* library_path = std::getenv("LD_LIBRARY_PATH");
  if (library_path != nullptr && *library_path != '\0') {
    places.library_path = splitSearchPath(library_path, ":;");
  }
  try {
    places.cache = readLoaderCache(kCachePath);
  } catch (const std::runtime_error&) {
    // The loader goes on without a cache it can't use; so does the search.
  }
  places.default_dirs = {"/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib", "/usr/lib"};
  return places;
}

SearchPlaces targetSearchPlaces(const LauncherMachine& machine, const std::string& root) {
  const LoaderFacts& loader = machine.loader;
  if (root.empty() && loader.cross_dirs.empty()) return hostSearchPlaces();
  SearchPlaces places;
  places.lib_token = loader.lib;
  places.platform = loader.platform;
  if (root.empty()) {
    for (std::string_view dir : loader.cross_dirs) places.default_dirs.emplace_back(dir);
    places.interpreter_dirs = places.default_dirs;
    return places;
  }
  std::error_code error;
  if (!fs::is_directory(root, error)) throw notARoot(root);
  places.root = fs::absolute(root).lexically_normal().string();
  while (places.root.size() > 1 && places.root.back() == '/') places.root.pop_back();
  if (places.root == "/") places.root.clear();
  if (const auto cache = resolveInRoot(places.root, kCachePath)) {
    try {
      places.cache =
          parseCache(readWholeFile(*cache).value_or(""), *cache, loader.cache_flags, places.root);
    } catch (const std::runtime_error&) {
      // As on the build machine: the loader goes on without a cache it can't use.
    }
  }
  // Taken inside the root as the search meets them, as every absolute directory is.
  for (std::string_view dir : loader.default_dirs) places.default_dirs.emplace_back(dir);
  return places;
}

std::map<std::string, std::string> readLoaderCache(const std::string& path,
                                                   const LauncherMachine& machine) {
  const std::optional<std::string> bytes = readWholeFile(path);
  if (!bytes) return {};
  return parseCache(*bytes, path, machine.loader.cache_flags, "");
}

std::optional<std::string> resolveInRoot(const std::string& root, const std::string& path) {
  std::vector<std::string> pending;  // the components still to walk, the next one last
  const auto push = [&](std::string_view text) {
    std::vector<std::string> parts;
    for (const auto& part : fs::path(text)) {
      const std::string name = part.string();
      if (!name.empty() && name != "/" && name != ".") parts.push_back(name);
    }
    pending.insert(pending.end(), parts.rbegin(), parts.rend());
  };
  push(path);
  std::vector<std::string> done;
  int links = 0;
  while (!pending.empty()) {
    const std::string name = std::move(pending.back());
    pending.pop_back();
    if (name == "..") {
      if (!done.empty()) done.pop_back();
      continue;
    }
    std::string here = root;
    for (const std::string& part : done) here += "/" + part;
    here += "/" + name;
    struct stat st {};
    if (::lstat(here.c_str(), &st) != 0) return std::nullopt;
    if (!S_ISLNK(st.st_mode)) {
      done.push_back(name);
      continue;
    }
    std::error_code error;
    const fs::path target = fs::read_symlink(here, error);
    if (error || ++links > kMaxLinks) return std::nullopt;
    if (target.is_absolute()) done.clear();
    push(target.string());
  }
  std::string out = root;
  for (const std::string& part : done) out += "/" + part;
  return out.empty() ? "/" : out;
}

LibraryNeeds findLibraries(const std::vector<std::string>& paths, const ElfReader& read,
                           const SearchPlaces& places, const std::vector<std::string>& left_out) {
  LibrarySearch search(read, places, left_out);
  search.addInputs(paths);
  for (size_t i = 0; i < paths.size(); ++i) search.loadRoot(paths[i], i == 0);
  return search.take();
}

}  // namespace archive
