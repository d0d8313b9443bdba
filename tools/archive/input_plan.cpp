#include "input_plan.h"

#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "file_io.h"
#include "names.h"
#include "program_start.h"

namespace archive {
namespace {

namespace fs = std::filesystem;

struct stat statOrThrow(const std::string& path, bool follow) {
  struct stat st {};
  if ((follow ? stat(path.c_str(), &st) : lstat(path.c_str(), &st)) != 0) {
    throw errnoError("cannot read", path);
  }
  return st;
}

void requireReadable(const std::string& path, bool follow) {
  const Fd fd(openRegular(path, follow, "cannot read"));
}

std::string readLink(const std::string& path) {
  std::error_code error;
  const fs::path target = fs::read_symlink(path, error);
  if (error) throw std::runtime_error("cannot read " + path + ": " + error.message());
  return target.string();
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string baseName(const std::string& path) { return fs::path(path).filename().string(); }

// Whether an exclude pattern matches an archive name: a pattern with a '/' matches the whole
// name, '*' staying within a component; one without matches any single component.
bool matches(const std::string& pattern, const std::string& name) {
  if (pattern.find('/') != pattern.npos)
    return fnmatch(pattern.c_str(), name.c_str(), FNM_PATHNAME) == 0;
  size_t start = 0;
  for (;;) {
    const size_t slash = name.find('/', start);
    const std::string component = name.substr(start, slash - start);
    if (fnmatch(pattern.c_str(), component.c_str(), 0) == 0) return true;
    if (slash == name.npos) return false;
    start = slash + 1;
  }
}

/// The walk over the inputs, with what it must recognise on the way.
class Planner {
 public:
  Planner(const WarningSink& warn, const PlanOptions& options)
      : warn_(warn),
        excludes_(options.excludes),
        libraries_(options.libraries),
        machine_(*options.machine) {
    struct stat st {};
    const std::string& skip = options.skip_path;
    if (!skip.empty() && stat(skip.c_str(), &st) == 0 && S_ISREG(st.st_mode)) skip_ = st;
  }

  void addProgram(const Input& program) {
    const std::string name = program.name ? *program.name : baseName(program.path);
    if (const std::string* pattern = excludedBy(name)) {
      throw std::runtime_error("the program is excluded by --exclude " + *pattern + ": " +
                               program.path);
    }
    program_ = statOrThrow(program.path, /*follow=*/true);
    if (skip_ && sameFile(program_, *skip_)) {
      throw std::runtime_error("the output file is the program: " + program.path);
    }
    if (!S_ISREG(program_.st_mode) || !(program_.st_mode & S_IXUSR)) {
      throw std::runtime_error("program is not a regular file with execute permission: " +
                               program.path);
    }
    checkStart(program.path);
    add(Source{name, Kind::Executable, program.path, static_cast<uint64_t>(program_.st_size), "",
               true, nullptr});
  }

  // Inputs named on the command line are followed when they are links, as a shell user
  // expects; links inside directories are stored as links.
  void addInput(const Input& input) {
    const struct stat st = statOrThrow(input.path, /*follow=*/true);
    if (S_ISDIR(st.st_mode)) {
      if (input.name && excludedBy(*input.name)) return;
      addTree(input.path, input.name ? *input.name + "/" : "");
    } else if (skip_ && sameFile(st, *skip_)) {
      // Packing it would replace it with the packed file, its contents lost.
      throw std::runtime_error("the output file is an input: " + input.path);
    } else {
      const std::string name = input.name ? *input.name : baseName(input.path);
      if (!excludedBy(name)) addNode(name, input.path, st, /*follow=*/true);
    }
  }

  std::vector<Source> take() { return std::move(sources_); }

 private:
  // Only a warning: a binfmt_misc handler where the packed file runs may still start it.
  // An ELF program is there to be run with the libraries packed for it, which this one
  // can't be.
  void checkStart(const std::string& path) const {
    const std::string head = readHead(path, kProgramHeadSize);
    const auto fault = programStartFault(head, machine_);
    if (!fault) return;
    if (libraries_ && startsAsElf(head)) {
      throw std::runtime_error(*fault + "; --libraries has nothing to bundle for it: " + path);
    }
    warn_(*fault + ": " + path);
  }

  const std::string* excludedBy(const std::string& name) const {
    for (const std::string& pattern : excludes_) {
      if (matches(pattern, name)) return &pattern;
    }
    return nullptr;
  }

  // An excluded directory is not read at all, so nothing below it can fail the pack.
  void addTree(const std::string& dir, const std::string& prefix) {
    std::error_code error;
    fs::directory_iterator it(dir, error);
    for (; !error && it != fs::directory_iterator(); it.increment(error)) {
      const std::string path = it->path().string();
      const std::string name = prefix + it->path().filename().string();
      if (excludedBy(name)) continue;
      const struct stat st = statOrThrow(path, /*follow=*/false);
      if (S_ISDIR(st.st_mode)) {
        addTree(path, name + "/");
      } else {
        addNode(name, path, st, /*follow=*/false);
      }
    }
    if (error) throw std::runtime_error("cannot read " + dir + ": " + error.message());
  }

  void addNode(const std::string& name, const std::string& path, const struct stat& st,
               bool follow) {
    if (S_ISLNK(st.st_mode)) {
      add(Source{name, Kind::Link, path, 0, readLink(path), false, nullptr});
    } else if (!S_ISREG(st.st_mode)) {
      warn_("skipping special file " + path);
    } else if (skip_ && sameFile(st, *skip_)) {
      warn_("skipping the output file " + path);
    } else if (!(name == sources_.front().name && sameFile(st, program_))) {
      requireReadable(path, follow);
      const Kind kind = (st.st_mode & S_IXUSR) ? Kind::Executable : Kind::File;
      add(Source{name, kind, path, static_cast<uint64_t>(st.st_size), "", follow, nullptr});
    }
  }

  void add(Source source) { sources_.push_back(std::move(source)); }

  const WarningSink& warn_;
  const std::vector<std::string>& excludes_;
  bool libraries_;
  const LauncherMachine& machine_;
  std::optional<struct stat> skip_;
  struct stat program_ {};
  std::vector<Source> sources_;
};

// Everything after the program goes in byte order of names, whatever order the directories
// listed them in, so equal inputs give equal bytes.
void sortAfterFirst(std::vector<Source>& sources) {
  std::sort(sources.begin() + 1, sources.end(),
            [](const Source& a, const Source& b) { return a.name < b.name; });
}

}  // namespace

// The entries' names and targets, with messages naming the host paths they came from.
void checkSources(const std::vector<Source>& sources) {
  NameSet names;
  for (size_t i = 0; i < sources.size(); ++i) {
    const Source& source = sources[i];
    if (auto fault = nameFault(source.name)) throw std::runtime_error(*fault + ": " + source.path);
    if (source.kind == Kind::Link) {
      if (auto fault = linkTargetFault(source.target)) {
        throw std::runtime_error(*fault + ": " + source.path);
      }
    }
    if (auto clash = names.add(source.name, source.kind == Kind::Link, i)) {
      throw std::runtime_error(clash->what + ": " + sources[clash->earlier].path + " and " +
                               source.path);
    }
  }
}

std::vector<Source> planEntries(const Input& program, const std::vector<Input>& inputs,
                                const WarningSink& warn, const PlanOptions& options) {
  Planner planner(warn, options);
  planner.addProgram(program);
  for (const Input& input : inputs) planner.addInput(input);
  std::vector<Source> sources = planner.take();
  sortAfterFirst(sources);
  checkSources(sources);
  return sources;
}

std::vector<Entry> collectEntries(const std::string& program,
                                  const std::vector<std::string>& inputs, const WarningSink& warn) {
  std::vector<Entry> entries;
  std::vector<Input> named;
  for (const std::string& input : inputs) named.push_back(Input{input, std::nullopt});
  for (Source& source : planEntries(Input{program, std::nullopt}, named, warn)) {
    const bool link = source.kind == Kind::Link;
    std::string data = link ? std::move(source.target) : readFile(source.path, "cannot read");
    entries.push_back(Entry{std::move(source.name), source.kind, std::move(data), std::nullopt});
  }
  return entries;
}

}  // namespace archive
