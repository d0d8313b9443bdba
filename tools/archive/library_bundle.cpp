#include "library_bundle.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>

#include "elf_image.h"
#include "file_io.h"
#include "library_search.h"
#include "program_start.h"

namespace archive {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kElfMagic(
    "\x7f"
    "ELF",
    4);

// Falls back to the path as given when it can't be resolved, so two such paths count as the same
// file only when spelled alike.
std::string canonicalPath(const std::string& path) {
  std::error_code error;
  const fs::path canonical = fs::canonical(path, error);
  return error ? path : canonical.string();
}

std::string baseName(const std::string& path) { return fs::path(path).filename().string(); }

// Reads each host file's ELF view once: the search asks for many files more than once.
class ElfFiles {
 public:
  explicit ElfFiles(const LauncherMachine& machine) : machine_(machine) {}

  std::optional<ElfInfo> read(const std::string& path) {
    const auto found = infos_.find(path);
    if (found != infos_.end()) return found->second;
    std::optional<ElfInfo> info;
    if (readHead(path, kElfMagic.size()) == kElfMagic)
      info = parse(readFile(path, "cannot read"), path, machine_);
    infos_.emplace(path, info);
    return info;
  }

  // The returned function holds this object's address, so it must not be called after the object
  // is gone.
  ElfReader reader() {
    return [this](const std::string& path) { return read(path); };
  }

 private:
  static std::optional<ElfInfo> parse(const std::string& image, const std::string& path,
                                      const LauncherMachine& machine) {
    try {
      return readElf(image, machine);
    } catch (const std::runtime_error& error) {
      throw std::runtime_error(std::string(error.what()) + ": " + path);
    }
  }

  const LauncherMachine& machine_;
  std::map<std::string, std::optional<ElfInfo>> infos_;
};

// An ELF input built for another launcher machine than the one packed for: its libraries
// can't be packed for it, nor it run.
void refuseOtherMachine(const Source& source, const LauncherMachine& machine) {
  const std::string head = readHead(source.path, kProgramHeadSize);
  const LauncherMachine* built_for = machineStarting(head);
  if (built_for == nullptr || built_for == &machine) return;
  throw std::runtime_error("the input is built for " + elfMachineName(head) +
                           ", but the file is packed for " + std::string(machine.name) +
                           "; --libraries packs for one machine: " + source.path);
}

bool isRegular(const Source& source) { return source.kind != Kind::Link; }

// Adds the host file `path` as the library `name`, unless an input of that name is the
// same file already.
void addLibrary(std::vector<Source>& sources, const std::string& name, const std::string& path) {
  const auto same_name = std::find_if(sources.begin(), sources.end(),
                                      [&](const Source& source) { return source.name == name; });
  if (same_name != sources.end()) {
    if (canonicalPath(same_name->path) == canonicalPath(path)) return;
    throw std::runtime_error("the library " + path + " goes in as " + name + ", which the input " +
                             same_name->path + " takes already");
  }
  struct stat st {};
  // stat follows links, so the size and execute bit are those of the file itself.
  if (stat(path.c_str(), &st) != 0) throw errnoError("cannot read", path);
  const Kind kind = (st.st_mode & S_IXUSR) ? Kind::Executable : Kind::File;
  sources.push_back(Source{name, kind, path, static_cast<uint64_t>(st.st_size), "", true, nullptr});
}

// Keeps only the last component: "/lib64/ld-linux-x86-64.so.2" becomes "lib/ld-linux-x86-64.so.2".
std::string libraryName(const std::string& name) {
  return std::string(kLibraryDir) + "/" + baseName(name);
}

// The interpreters go in under the names their programs give them, which is also the name
// the C library needs the loader by.
void addInterpreters(std::vector<Source>& sources, const std::vector<ElfInfo>& programs,
                     const LibraryNeeds& needs) {
  for (const ElfInfo& program : programs) {
    const auto found = needs.interpreter_paths.find(program.interpreter);
    const std::string host =
        found != needs.interpreter_paths.end() ? found->second : canonicalPath(program.interpreter);
    if (!fs::exists(host)) {
      throw std::runtime_error("the dynamic loader " + program.interpreter + " was not found");
    }
    addLibrary(sources, libraryName(program.interpreter), host);
  }
}

// Rewrites one ELF source: a program to find its loader and libraries in lib/, a library
// so that the program's search path reaches its own libraries.
std::vector<PathField> rewrite(Source& source, const ElfInfo& info,
                               const LauncherMachine& machine) {
  const std::string image = readFile(source.path, "cannot read");
  std::vector<PathField> fields;
  std::string rewritten;
  try {
    if (info.program) {
      RewrittenImage program = bundleProgram(image, kLibraryDir, machine);
      rewritten = std::move(program.image);
      fields = std::move(program.fields);
    } else {
      rewritten = bundleLibrary(image, machine);
    }
  } catch (const std::runtime_error& error) {
    throw std::runtime_error(std::string(error.what()) + ": " + source.path);
  }
  if (rewritten != image) {
    source.size = rewritten.size();
    source.contents = std::make_shared<const std::string>(std::move(rewritten));
  }
  return fields;
}

}  // namespace

std::vector<EntryPathField> bundleLibraries(std::vector<Source>& sources,
                                            const std::vector<std::string>& left_out,
                                            const LibraryTarget& target) {
  ElfFiles files(target.machine);
  std::vector<std::string> paths;
  std::vector<ElfInfo> programs;
  for (const Source& source : sources) {
    if (!isRegular(source)) continue;
    refuseOtherMachine(source, target.machine);
    const auto info = files.read(source.path);
    if (!info) continue;
    paths.push_back(source.path);
    if (info->program) programs.push_back(*info);
  }
  if (paths.empty()) return {};
  const LibraryNeeds needs = findLibraries(
      paths, files.reader(), targetSearchPlaces(target.machine, target.root), left_out);
  for (const FoundLibrary& library : needs.libraries) {
    addLibrary(sources, libraryName(library.name), library.path);
  }
  addInterpreters(sources, programs, needs);
  std::sort(sources.begin() + 1, sources.end(),
            [](const Source& a, const Source& b) { return a.name < b.name; });
  checkSources(sources);
  std::vector<EntryPathField> fields;
  for (size_t i = 0; i < sources.size(); ++i) {
    if (!isRegular(sources[i])) continue;
    const auto info = files.read(sources[i].path);
    if (!info) continue;
    for (const PathField& field : rewrite(sources[i], *info, target.machine)) {
      fields.push_back(
          EntryPathField{static_cast<uint32_t>(i), field.offset, field.size, field.suffix});
    }
  }
  return fields;
}

std::vector<std::string> librariesTheTargetMustProvide(const std::vector<Source>& sources,
                                                       const LibraryTarget& target) {
  if (sources.empty() || !isRegular(sources.front())) return {};
  // One that can't start has had its warning, and needs nothing.
  const std::string& program = sources.front().path;
  if (programStartFault(readHead(program, kProgramHeadSize), target.machine)) return {};
  ElfFiles files(target.machine);
  const auto info = files.read(program);
  if (!info || info->interpreter.empty()) return {};
  std::vector<std::string> names;
  try {
    const LibraryNeeds needs = findLibraries({program}, files.reader(),
                                             targetSearchPlaces(target.machine, target.root), {});
    for (const FoundLibrary& library : needs.libraries) names.push_back(library.name);
  } catch (const std::runtime_error&) {
    // What can't be found here is needed all the same.
    names = info->needed;
  }
  return names;
}

}  // namespace archive
