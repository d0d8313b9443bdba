// Tests of the library search: the loader's search order over placeholder files that a fake
// ELF reader describes, and the loader cache's reader on this machine's cache and on
// damaged ones.

#include "library_search.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/scoped_env.h"
#include "support/scoped_temp_dir.h"

namespace {

namespace fs = std::filesystem;
using archive::ElfInfo;
using archive::FoundLibrary;
using archive::LibraryNeeds;
using archive::SearchPlaces;
using testing_support::ScopedTempDir;
using testing_support::writeFile;

// Fields that are not set here keep their defaults, so a test states just the properties it
// depends on. The program mark is left alone, and program() builds on this function to set it.
ElfInfo library(std::vector<std::string> needed = {}) {
  ElfInfo info;
  info.needed = std::move(needed);
  return info;
}

ElfInfo program(std::vector<std::string> needed) {
  ElfInfo info = library(std::move(needed));
  info.program = true;
  return info;
}

// Takes the info by value and hands it back so that calls nest:
// withRunpath(withRpath(program({"libx.so"}), "@/r"), "@/u") describes a program with both search
// paths.
ElfInfo withRpath(ElfInfo info, std::string rpath) {
  info.rpath = std::move(rpath);
  return info;
}

ElfInfo withRunpath(ElfInfo info, std::string runpath) {
  info.runpath = std::move(runpath);
  return info;
}

// A tree of empty files in a temporary directory and what the fake reader says they are:
// files it does not know are of another machine. Paths and search paths written with '@'
// are in the directory.
class FakeTree {
 public:
  // Replaces each '@', so "@/a:@/r" becomes two absolute directories. The root is canonical,
  // because expected paths are compared as text and a link in the temporary directory's own path
  // would make them differ. A token such as $ORIGIN passes through, since it stands in the text
  // searched and not in the replacement.
  std::string at(const std::string& text) const {
    return std::regex_replace(text, std::regex("@"), fs::canonical(dir_.path()).string());
  }
  // fs::canonical throws for a path that does not exist, so this may be called only after the file
  // has been made.
  std::string canonical(const std::string& text) const { return fs::canonical(at(text)).string(); }

  // Paths of files are in the directory.
  void add(const std::string& path, ElfInfo info) {
    // A plain name such as "libx.so" holds no '@' and stays as it is, while "@/p/libx.so" becomes
    // an absolute path. The soname and interpreter are not expanded here, so a test that sets an
    // interpreter calls at() itself.
    for (std::string& name : info.needed) name = at(name);
    if (info.rpath) info.rpath = at(*info.rpath);
    if (info.runpath) info.runpath = at(*info.runpath);
    // The file has to exist before the next line asks for its canonical path.
    writeFile(at("@/" + path), "");
    // Keyed by canonical path, so the reader knows the file through links and through spellings
    // with "..".
    infos_[canonical("@/" + path)] = std::move(info);
  }
  // The file exists but gets no entry in infos_, so the reader answers nullopt for it, which means
  // it is of another machine.
  void addForeign(const std::string& path) const { writeFile(at("@/" + path), ""); }

  // The returned function holds a pointer to this tree, so it must not be used after the tree is
  // gone.
  archive::ElfReader reader() const {
    return [this](const std::string& path) -> std::optional<ElfInfo> {
      // Records the path exactly as the search spelled it, before a failure can end the call.
      // Tests compare these spellings with the one they expect, which the canonical path of a
      // result could not show.
      reads_.push_back(path);
      // As a real reader, it can't read a directory.
      if (!fs::is_regular_file(path)) throw std::runtime_error("cannot read " + path);
      // The lookup follows links, so a link to a known file gives the info of its target.
      auto info = infos_.find(fs::canonical(path).string());
      if (info == infos_.end()) return std::nullopt;
      return info->second;
    };
  }
  SearchPlaces places(std::vector<std::string> library_path,
                      std::map<std::string, std::string> cache,
                      std::vector<std::string> default_dirs) const {
    SearchPlaces places;
    for (const auto& dir : library_path) places.library_path.push_back(at(dir));
    // The key is the bare library name that a cache is looked up by, so only the path is put in
    // the directory.
    for (const auto& [name, path] : cache) places.cache[name] = at(path);
    for (const auto& dir : default_dirs) places.default_dirs.push_back(at(dir));
    return places;
  }
  // Runs the code under test on the files given, in the order given. Tests that have a program put
  // it first, followed by any plugins.
  LibraryNeeds find(const std::vector<std::string>& paths, const SearchPlaces& places,
                    const std::vector<std::string>& left_out = {}) const {
    std::vector<std::string> rooted;
    for (const auto& path : paths) rooted.push_back(at(path));
    return archive::findLibraries(rooted, reader(), places, left_out);
  }
  const std::vector<std::string>& reads() const { return reads_; }

 private:
  ScopedTempDir dir_;
  std::map<std::string, ElfInfo> infos_;
  // Mutable because reader() is const, yet the function it returns adds to this list.
  mutable std::vector<std::string> reads_;
};

// The archive names and host files found, in order.
std::vector<std::pair<std::string, std::string>> namesAndPaths(const LibraryNeeds& needs) {
  // Leaves out needed_by, which two of the tests check for themselves.
  std::vector<std::pair<std::string, std::string>> found;
  for (const FoundLibrary& library : needs.libraries)
    found.emplace_back(library.name, library.path);
  return found;
}

TEST(LibrarySearch, FollowsTheLoadersSearchOrder) {
  struct File {
    std::string path;
    std::optional<ElfInfo> info;  // none: a file of another machine
  };
  struct Case {
    std::string what;
    ElfInfo program;  // at @/bin/prog
    std::vector<File> files;
    std::vector<std::string> library_path;
    std::map<std::string, std::string> cache;
    std::vector<std::string> default_dirs;
    std::string expected;  // where libx.so is found
  };
  const std::vector<Case> cases{
      {"rpath before LD_LIBRARY_PATH",
       withRpath(program({"libx.so"}), "@/r"),
       {{"r/libx.so", library()}, {"l/libx.so", library()}},
       {"@/l"},
       {},
       {},
       "@/r/libx.so"},
      {"LD_LIBRARY_PATH before runpath",
       withRunpath(program({"libx.so"}), "@/u"),
       {{"u/libx.so", library()}, {"l/libx.so", library()}},
       {"@/l"},
       {},
       {},
       "@/l/libx.so"},
      {"runpath before the cache",
       withRunpath(program({"libx.so"}), "@/u"),
       {{"u/libx.so", library()}, {"c/libx.so", library()}},
       {},
       {{"libx.so", "@/c/libx.so"}},
       {},
       "@/u/libx.so"},
      {"the cache before the default directories",
       program({"libx.so"}),
       {{"c/libx.so", library()}, {"d/libx.so", library()}},
       {},
       {{"libx.so", "@/c/libx.so"}},
       {"@/d"},
       "@/c/libx.so"},
      {"a cache entry without its file is passed over",
       program({"libx.so"}),
       {{"d/libx.so", library()}},
       {},
       {{"libx.so", "@/c/libx.so"}},
       {"@/d"},
       "@/d/libx.so"},
      {"the default directories in their order",
       program({"libx.so"}),
       {{"d2/libx.so", library()}, {"d3/libx.so", library()}},
       {},
       {},
       {"@/d1", "@/d2", "@/d3"},
       "@/d2/libx.so"},
      {"rpath is ignored beside a runpath",
       withRunpath(withRpath(program({"libx.so"}), "@/r"), "@/u"),
       {{"r/libx.so", library()}, {"u/libx.so", library()}},
       {},
       {},
       {},
       "@/u/libx.so"},
      {"a candidate of another machine is skipped",
       withRpath(program({"libx.so"}), "@/r:@/s"),
       {{"r/libx.so", std::nullopt}, {"s/libx.so", library()}},
       {},
       {},
       {},
       "@/s/libx.so"},
      {"a directory is no candidate",
       withRpath(program({"libx.so"}), "@/r:@/s"),
       {{"r/libx.so/placeholder", library()}, {"s/libx.so", library()}},
       {},
       {},
       {},
       "@/s/libx.so"},
      {"the program's rpath serves its libraries' needs",
       withRpath(program({"liba.so"}), "@/a:@/r"),
       {{"a/liba.so", library({"libx.so"})}, {"r/libx.so", library()}, {"l/libx.so", library()}},
       {"@/l"},
       {},
       {},
       "@/r/libx.so"},
      {"a library's rpath comes before the program's",
       withRpath(program({"liba.so"}), "@/a:@/r"),
       {{"a/liba.so", withRpath(library({"libx.so"}), "@/s")},
        {"r/libx.so", library()},
        {"s/libx.so", library()}},
       {},
       {},
       {},
       "@/s/libx.so"},
      {"a runpath serves only the needs of its own file",
       withRunpath(program({"liba.so"}), "@/u"),
       {{"u/liba.so", library({"libx.so"})}, {"u/libx.so", library()}, {"d/libx.so", library()}},
       {},
       {},
       {"@/d"},
       "@/d/libx.so"},
      {"a library with a runpath does not take the program's rpath",
       withRpath(program({"liba.so"}), "@/r"),
       {{"r/liba.so", withRunpath(library({"libx.so"}), "@/ua")},
        {"r/libx.so", library()},
        {"d/libx.so", library()}},
       {},
       {},
       {"@/d"},
       "@/d/libx.so"},
      // The loader walks the chain of the objects that loaded the needer past one with a
      // runpath, whose own rpath it ignores.
      {"the rpaths of the loaders reach past a library with a runpath",
       withRpath(program({"liba.so"}), "@/r"),
       {{"r/liba.so", withRpath(library({"libb.so"}), "@/s2")},
        {"r/libb.so", withRunpath(withRpath(library({"libc_.so"}), "@/s"), "@/ub")},
        {"ub/libc_.so", library({"libx.so"})},
        {"s/libx.so", library()},
        {"s2/libx.so", library()},
        {"r/libx.so", library()}},
       {},
       {},
       {},
       "@/s2/libx.so"},
      {"$ORIGIN is the program's directory",
       withRpath(program({"libx.so"}), "$ORIGIN/../lib"),
       {{"lib/libx.so", library()}},
       {},
       {},
       {},
       "@/bin/../lib/libx.so"},
      {"${ORIGIN} of a library is the directory it was found in",
       withRpath(program({"liba.so"}), "@/one/../a"),
       {{"a/liba.so", withRpath(library({"libx.so"}), "${ORIGIN}/x")},
        {"a/x/libx.so", library()},
        {"one/placeholder", std::nullopt}},
       {},
       {},
       {},
       "@/one/../a/x/libx.so"},
      {"$ORIGIN in a library's runpath is its own directory, not the program's",
       withRpath(program({"liba.so"}), "@/a"),
       {{"a/liba.so", withRunpath(library({"libx.so"}), "$ORIGIN/x")},
        {"a/x/libx.so", library()},
        {"bin/x/libx.so", library()}},
       {},
       {},
       {},
       "@/a/x/libx.so"},
      {"$LIB and ${PLATFORM}",
       withRpath(program({"libx.so"}), "@/$LIB:@/${PLATFORM}"),
       {{"x86_64/libx.so", library()}},
       {},
       {},
       {},
       "@/x86_64/libx.so"},
      {"$LIB is the multiarch directory",
       withRpath(program({"libx.so"}), "@/$LIB/"),
       {{"lib/x86_64-linux-gnu/libx.so", library()}},
       {},
       {},
       {},
       "@/lib/x86_64-linux-gnu/libx.so"},
      {"a longer name after $ is no token",
       withRpath(program({"libx.so"}), "@/$ORIGINAL:@/${LIB"),
       {{"$ORIGINAL/libx.so", library()}},
       {},
       {},
       {},
       "@/$ORIGINAL/libx.so"},
      {"$ORIGIN in LD_LIBRARY_PATH is the program's directory",
       withRpath(program({"liba.so"}), "@/a"),
       {{"a/liba.so", library({"libx.so"})}, {"bin/l/libx.so", library()}},
       {"$ORIGIN/l"},
       {},
       {},
       "@/bin/l/libx.so"},
      {"a needed path is not searched for",
       program({"@/p/libx.so"}),
       {{"p/libx.so", library()}, {"d/libx.so", library()}},
       {},
       {},
       {"@/d"},
       "@/p/libx.so"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeTree tree;
    tree.add("bin/prog", c.program);
    for (const File& file : c.files) {
      if (file.info) {
        tree.add(file.path, *file.info);
      } else {
        tree.addForeign(file.path);
      }
    }
    const LibraryNeeds needs =
        tree.find({"@/bin/prog"}, tree.places(c.library_path, c.cache, c.default_dirs));
    bool found = false;
    for (const FoundLibrary& library : needs.libraries) {
      if (library.name != "libx.so") continue;
      found = true;
      EXPECT_EQ(library.path, fs::canonical(tree.at(c.expected)).string());
    }
    EXPECT_TRUE(found);
    // The file as found names it in messages; its directory is its $ORIGIN.
    EXPECT_TRUE(std::find(tree.reads().begin(), tree.reads().end(), tree.at(c.expected)) !=
                tree.reads().end());
  }
}

// The loader takes a program's directory from the kernel, with links followed, and a
// library's from the path it opened.
TEST(LibrarySearch, OriginHasLinksFollowedForTheProgramOnly) {
  FakeTree tree;
  tree.add("real/prog", withRpath(program({"liba.so"}), "$ORIGIN/lib"));
  tree.add("elsewhere/liba.so", withRpath(library({"libx.so"}), "$ORIGIN/x"));
  // A decoy. If the $ORIGIN of liba.so were taken from its link's target, the search would try
  // @/elsewhere/x, find nothing, fall back to the program's rpath @/real/lib and end at this file.
  tree.add("real/lib/libx.so", library());
  tree.add("real/lib/x/libx.so", library());
  fs::create_directories(tree.at("@/bin"));
  // The program is started through this link, yet its $ORIGIN/lib must mean @/real/lib, since
  // @/bin has no lib directory.
  fs::create_symlink(tree.at("@/real/prog"), tree.at("@/bin/prog"));
  // Found as @/real/lib/liba.so, so its $ORIGIN/x is @/real/lib/x, although its canonical path
  // lies in @/elsewhere.
  fs::create_symlink(tree.at("@/elsewhere/liba.so"), tree.at("@/real/lib/liba.so"));
  const LibraryNeeds needs = tree.find({"@/bin/prog"}, tree.places({}, {}, {}));
  const std::vector<std::pair<std::string, std::string>> expected{
      {"liba.so", tree.canonical("@/elsewhere/liba.so")},
      {"libx.so", tree.canonical("@/real/lib/x/libx.so")},
  };
  EXPECT_EQ(namesAndPaths(needs), expected);
}

// A plugin is given beside the program, and no needed entry leads to it, but the program's rpath
// still serves it after its own. For libp.so, liba.so is in both @/s and @/r and comes from @/s,
// while libb.so is only in @/r and is found there.
TEST(LibrarySearch, PluginsTakeTheProgramsRpathLast) {
  FakeTree tree;
  tree.add("bin/prog", withRpath(program({}), "@/r"));
  tree.add("plugins/libp.so", withRpath(library({"liba.so", "libb.so"}), "@/s"));
  // The runpath shuts out the program's rpath for this plugin, so libc_.so comes from the default
  // directory @/d although @/r has one too.
  tree.add("plugins/libq.so", withRunpath(library({"libc_.so"}), "@/u"));
  tree.add("r/liba.so", library());
  tree.add("s/liba.so", library());
  tree.add("r/libb.so", library());
  tree.add("r/libc_.so", library());
  tree.add("d/libc_.so", library());
  const LibraryNeeds needs = tree.find({"@/bin/prog", "@/plugins/libp.so", "@/plugins/libq.so"},
                                       tree.places({}, {}, {"@/d"}));
  const std::vector<std::pair<std::string, std::string>> expected{
      {"liba.so", tree.canonical("@/s/liba.so")},
      {"libb.so", tree.canonical("@/r/libb.so")},
      {"libc_.so", tree.canonical("@/d/libc_.so")},
  };
  EXPECT_EQ(namesAndPaths(needs), expected);
}

// The walk is breadth first: the program's own needs, liba.so and libb.so, come before libc_.so,
// which liba.so brings in. A depth-first walk would put libc_.so second.
TEST(LibrarySearch, ListsLibrariesInTheOrderFirstNeededWithTheirFirstNeeder) {
  FakeTree tree;
  tree.add("bin/prog", program({"liba.so", "libb.so"}));
  tree.add("d/liba.so", library({"libc_.so", "libb.so"}));
  tree.add("d/libb.so", library({"libd.so"}));
  tree.add("d/libc_.so", library({"libb.so"}));
  tree.add("d/libd.so", library());
  const LibraryNeeds needs = tree.find({"@/bin/prog"}, tree.places({}, {}, {"@/d"}));
  std::vector<std::vector<std::string>> found;
  for (const FoundLibrary& library : needs.libraries) {
    // The path is canonical, but needed_by keeps the spelling under which the needer was found.
    // libb.so is needed by three files and names the program, which needed it first.
    found.push_back({library.name, library.path, library.needed_by});
  }
  const std::vector<std::vector<std::string>> expected{
      {"liba.so", tree.canonical("@/d/liba.so"), tree.at("@/bin/prog")},
      {"libb.so", tree.canonical("@/d/libb.so"), tree.at("@/bin/prog")},
      {"libc_.so", tree.canonical("@/d/libc_.so"), tree.at("@/d/liba.so")},
      {"libd.so", tree.canonical("@/d/libd.so"), tree.at("@/d/libb.so")},
  };
  EXPECT_EQ(found, expected);
}

// liba.so and libb.so need each other, and libb.so also needs itself. A name that is already
// loaded must not be followed again, or the walk would not end; each library is listed once.
TEST(LibrarySearch, ACycleEnds) {
  FakeTree tree;
  tree.add("bin/prog", program({"liba.so"}));
  tree.add("d/liba.so", library({"libb.so"}));
  tree.add("d/libb.so", library({"liba.so", "libb.so"}));
  const LibraryNeeds needs = tree.find({"@/bin/prog"}, tree.places({}, {}, {"@/d"}));
  const std::vector<std::pair<std::string, std::string>> expected{
      {"liba.so", tree.canonical("@/d/liba.so")},
      {"libb.so", tree.canonical("@/d/libb.so")},
  };
  EXPECT_EQ(namesAndPaths(needs), expected);
}

TEST(LibrarySearch, MatchesLoadedLibrariesByNameSonameAndFile) {
  FakeTree tree;
  tree.add("bin/prog", program({"libfoo.so", "libbar.so", "libbar.so.1"}));
  // The library needs its own soname. As d/ has no file called libfoo.so.1, a search for it would
  // fail, so the need has to be met by the libfoo.so already loaded.
  ElfInfo foo = library({"libfoo.so.1"});
  foo.soname = "libfoo.so.1";  // no such file: only the soname finds it
  tree.add("d/libfoo.so", foo);
  tree.add("d/libbar.so.1", library({"libbar.so"}));
  // The link's target is relative and resolves against the link's own directory, d/.
  fs::create_symlink("libbar.so.1", tree.at("@/d/libbar.so"));
  const LibraryNeeds needs = tree.find({"@/bin/prog"}, tree.places({}, {}, {"@/d"}));
  // Two names of one file are both packed: the loader looks for each by name.
  const std::vector<std::pair<std::string, std::string>> expected{
      {"libfoo.so", tree.canonical("@/d/libfoo.so")},
      {"libbar.so", tree.canonical("@/d/libbar.so.1")},
      {"libbar.so.1", tree.canonical("@/d/libbar.so.1")},
  };
  EXPECT_EQ(namesAndPaths(needs), expected);
}

TEST(LibrarySearch, NamesTheLibraryAndItsNeederWhenOneIsNotFound) {
  FakeTree tree;
  // The rpath is written with ".." so that the message shows whether the needer is named as it was
  // found or by its canonical path.
  tree.add("bin/prog", withRpath(program({"liba.so"}), "@/bin/../a"));
  tree.add("a/liba.so", library({"libmissing.so.5"}));
  // A file with the right name exists in a searched directory, but it is of another machine and
  // must not count as found.
  tree.addForeign("d/libmissing.so.5");
  try {
    tree.find({"@/bin/prog"}, tree.places({"@/l"}, {}, {"@/d"}));
    // FAIL() records the failure and returns from the test, so it does not reach the handler
    // below.
    FAIL() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()),
              tree.at("library 'libmissing.so.5' needed by '@/bin/../a/liba.so' was not found"));
  }
}

TEST(LibrarySearch, LeavesOutLibrariesThatMatchAPattern) {
  FakeTree tree;
  // Neither libGL.so.1 nor @/gl/libGLX.so.0 exists, so both must be dropped before they are looked
  // for. The second is a path, and the pattern "libGL*.so*" has to match its last component.
  tree.add("bin/prog", program({"libGL.so.1", "@/gl/libGLX.so.0", "libcuda.so", "liba.so"}));
  tree.add("d/libcuda.so", library({"libmissing.so"}));  // not searched further
  tree.add("d/liba.so", library());
  const LibraryNeeds needs =
      tree.find({"@/bin/prog"}, tree.places({}, {}, {"@/d"}), {"libGL*.so*", "libcuda.so*"});
  const std::vector<std::pair<std::string, std::string>> expected{
      {"liba.so", tree.canonical("@/d/liba.so")}};
  EXPECT_EQ(namesAndPaths(needs), expected);
}

// The program reaches libp.so through @/link, and the same file is also given as
// @/plugins/libp.so. It is recognized as one file and not listed, since it is packed already, but
// its need for libq.so is still followed.
TEST(LibrarySearch, FollowsButDoesNotRepackTheFilesGiven) {
  FakeTree tree;
  tree.add("bin/prog", withRpath(program({"libp.so"}), "@/link"));
  tree.add("plugins/libp.so", library({"libq.so"}));
  tree.add("d/libq.so", library());
  fs::create_directory_symlink(tree.at("@/plugins"), tree.at("@/link"));
  const LibraryNeeds needs =
      tree.find({"@/bin/prog", "@/plugins/libp.so"}, tree.places({}, {}, {"@/d"}));
  ASSERT_EQ(needs.libraries.size(), 1u);
  EXPECT_EQ(needs.libraries[0].name, "libq.so");
  // The needer carries the name under which the program's search found it, not the one it was
  // given by.
  EXPECT_EQ(needs.libraries[0].needed_by, tree.at("@/link/libp.so"));
}

TEST(LibrarySearch, ListsEachInterpreterOnceWithoutSearchingItsSoname) {
  FakeTree tree;
  ElfInfo interpreter = library();
  interpreter.soname = "ld-fake.so.2";
  tree.add("rtld/ld-fake.so.2", interpreter);
  // The programs name the interpreter through this link, while the result must give the file
  // behind it.
  fs::create_symlink(tree.at("@/rtld/ld-fake.so.2"), tree.at("@/ld.so"));
  ElfInfo prog = program({"libc_.so"});
  prog.interpreter = tree.at("@/ld.so");
  tree.add("bin/prog", prog);
  tree.add("bin/other", prog);
  // No searched directory holds ld-fake.so.2. The need is met by the soname of the interpreter,
  // which is reported apart from the libraries.
  tree.add("d/libc_.so", library({"ld-fake.so.2"}));
  const LibraryNeeds needs = tree.find({"@/bin/prog", "@/bin/other"}, tree.places({}, {}, {"@/d"}));
  EXPECT_EQ(needs.interpreters, std::vector<std::string>{tree.canonical("@/rtld/ld-fake.so.2")});
  const std::vector<std::pair<std::string, std::string>> expected{
      {"libc_.so", tree.canonical("@/d/libc_.so")}};
  EXPECT_EQ(namesAndPaths(needs), expected);

  // add() took copies of prog, so this change affects only the program added next. An interpreter
  // that can't be read is an error, not something to leave out.
  prog.interpreter = tree.at("@/missing/ld.so");
  tree.add("bin/broken", prog);
  EXPECT_THROW(tree.find({"@/bin/broken"}, tree.places({}, {}, {"@/d"})), std::runtime_error);
}

// The name in the archive is the last component, so the searched libx.so and the path
// @/other/libx.so both claim "libx.so". Both files are empty: equal contents do not excuse two
// different files under one name.
TEST(LibrarySearch, RefusesTwoFilesUnderOneArchiveName) {
  FakeTree tree;
  tree.add("bin/prog", program({"libx.so", "@/other/libx.so"}));
  tree.add("d/libx.so", library());
  tree.add("other/libx.so", library());
  EXPECT_THROW(tree.find({"@/bin/prog"}, tree.places({}, {}, {"@/d"})), std::runtime_error);
}

TEST(LibrarySearch, TakesTheHostsSearchPlaces) {
  struct Case {
    // Unset and empty are separate cases because the environment tells them apart, though both
    // must give no directories.
    std::optional<std::string> library_path;
    std::vector<std::string> expected;
  };
  // Empty elements are the current directory; an empty variable is none.
  const std::vector<Case> cases{
      {std::nullopt, {}},
      {"", {}},
      {"/a", {"/a"}},
      {"/a:/b;;/c:", {"/a", "/b", "", "/c", ""}},
  };
  // Colons and semicolons both separate: "/a:/b;;/c:" gives an empty element between the two
  // semicolons and another after the last colon.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.library_path.value_or("(unset)"));
    testing_support::ScopedEnv env;
    env.set("LD_LIBRARY_PATH", c.library_path);
    const SearchPlaces places = archive::hostSearchPlaces();
    EXPECT_EQ(places.library_path, c.expected);
    // Compared with the reader's own result, as the contents differ between machines. Without a
    // cache file both sides are empty.
    EXPECT_EQ(places.cache, archive::readLoaderCache("/etc/ld.so.cache"));
    EXPECT_EQ(places.default_dirs,
              (std::vector<std::string>{"/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu",
                                        "/lib", "/usr/lib"}));
  }
}

// The x86-64 entries `ldconfig -p` lists for this machine's cache, the first for a name.
std::map<std::string, std::string> ldconfigEntries() {
  std::map<std::string, std::string> entries;
  FILE* output = popen("ldconfig -p", "r");
  if (output == nullptr) return entries;
  // Only entries with exactly "libc6,x86-64" in the parentheses match. Heading lines, other
  // architectures and entries with further conditions there fall through.
  const std::regex line(R"(^\s+(\S+) \(libc6,x86-64\) => (\S+)\s*$)");
  char buffer[4096];
  while (fgets(buffer, sizeof buffer, output) != nullptr) {
    std::cmatch match;
    // emplace() does nothing for a name already present, which keeps the first entry. It also
    // copies the matched text, as the next fgets() overwrites the buffer the match points into.
    if (std::regex_match(buffer, match, line)) entries.emplace(match[1], match[2]);
  }
  pclose(output);
  return entries;
}

TEST(LoaderCache, ReadsThisMachinesCacheAsLdconfigDoes) {
  if (!fs::exists("/etc/ld.so.cache")) GTEST_SKIP() << "this machine has no loader cache";
  const std::map<std::string, std::string> expected = ldconfigEntries();
  // If ldconfig could not be run, the map is empty, and the comparison below would say nothing
  // useful about the reader.
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(archive::readLoaderCache("/etc/ld.so.cache"), expected);
}

// A file that is not there is a normal state and gives no entries. An existing file of no bytes is
// refused as damaged, which another test checks.
TEST(LoaderCache, AMissingCacheIsEmpty) {
  ScopedTempDir dir;
  EXPECT_TRUE(archive::readLoaderCache((dir / "ld.so.cache").string()).empty());
}

// Cache files made here.
struct CacheEntry {
  int32_t flags;
  std::string key;
  std::string value;
  // Zero unless given, so entries without a hardware condition leave it out.
  uint64_t hwcap = 0;
};
// The three values share their low byte, 0x03, and differ in the next one. A reader that looked at
// the low byte alone would mix up the architectures.
constexpr int32_t kX8664 = 0x0303;
constexpr int32_t kI386 = 0x0003;
constexpr int32_t kX32 = 0x0803;

// Writes the lowest byte first: 1000 in four bytes becomes e8 03 00 00. It overwrites bytes in
// place and never grows the string, so at + width must not exceed its size.
void putNumber(std::string& bytes, size_t at, uint64_t value, int width) {
  for (int i = 0; i < width; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
}

// A cache in the new format: header, entries, then their strings, offsets counted from the
// header's start.
std::string newCache(const std::vector<CacheEntry>& entries) {
  // The header takes 48 bytes and each entry 24, so the six entries of kEntries make 192 bytes and
  // their first string starts at offset 192.
  std::string bytes(48 + 24 * entries.size(), '\0');
  // The magic is exactly 20 characters, the length it replaces, so the fields behind it do not
  // move.
  bytes.replace(0, 20, "glibc-ld.so.cache1.1");
  putNumber(bytes, 20, entries.size(), 4);
  bytes[28] = 2;  // little-endian
  std::string strings;
  for (size_t i = 0; i < entries.size(); ++i) {
    const size_t at = 48 + 24 * i;
    putNumber(bytes, at, static_cast<uint32_t>(entries[i].flags), 4);
    // bytes keeps its size through the loop, so the sum is where the next string will land once
    // the parts are joined. It must be taken before the string is appended: with six entries the
    // first key is at 192, and its value at 202, after nine characters and a terminator.
    putNumber(bytes, at + 4, bytes.size() + strings.size(), 4);
    strings += entries[i].key + '\0';
    putNumber(bytes, at + 8, bytes.size() + strings.size(), 4);
    strings += entries[i].value + '\0';
    putNumber(bytes, at + 16, entries[i].hwcap, 8);
  }
  // The total length of the strings is known only after the loop.
  putNumber(bytes, 24, strings.size(), 4);
  return bytes + strings;
}

// The old format's header and `count` entries, before the new format's part.
std::string oldCacheBefore(const std::string& new_part, uint32_t count) {
  // The old header takes 16 bytes and each entry 12. The entries stay zero, as the tests need only
  // the room they take up.
  std::string bytes(16 + 12 * count, '\0');
  bytes.replace(0, 11, "ld.so-1.7.0");
  putNumber(bytes, 12, count, 4);
  // Rounds up to a multiple of 8, where the new part starts: three entries end at 52 and are
  // padded to 56, while none end at 16 and need no padding. The new part's offsets count from its
  // own header, so it can be appended unchanged.
  bytes.resize((bytes.size() + 7) / 8 * 8, '\0');
  return bytes + new_part;
}

// The order is part of the test. The i386 libm.so.6 comes before the x86-64 ones, of which the
// first must win. The libz.so.1 with a hwcap bit comes before the plain one, so taking the first
// x86-64 entry without looking at hwcap would give /opt/v3.
const std::vector<CacheEntry> kEntries{
    {kI386, "libm.so.6", "/lib32/libm.so.6"},
    {kX8664, "libm.so.6", "/lib/x86_64-linux-gnu/libm.so.6"},
    {kX8664, "libm.so.6", "/usr/local/lib/libm.so.6"},
    {kX32, "libz.so.1", "/libx32/libz.so.1"},
    {kX8664, "libz.so.1", "/opt/v3/libz.so.1", uint64_t{1} << 62},
    {kX8664, "libz.so.1", "/lib/x86_64-linux-gnu/libz.so.1"},
};
const std::map<std::string, std::string> kX8664Entries{
    {"libm.so.6", "/lib/x86_64-linux-gnu/libm.so.6"},
    {"libz.so.1", "/lib/x86_64-linux-gnu/libz.so.1"},
};

TEST(LoaderCache, KeepsThePreferredX8664EntryOfEachName) {
  ScopedTempDir dir;
  const std::string path = (dir / "ld.so.cache").string();
  // -1 writes the new format alone, 0 puts an old part without entries before it, and 3 gives an
  // old part whose end needs padding.
  for (int old_count : {-1, 0, 3}) {
    SCOPED_TRACE(old_count);
    const std::string bytes = newCache(kEntries);
    writeFile(path, old_count < 0 ? bytes : oldCacheBefore(bytes, old_count));
    EXPECT_EQ(archive::readLoaderCache(path), kX8664Entries);
  }
}

TEST(LoaderCache, RefusesDamagedCaches) {
  const std::string good = newCache(kEntries);
  // Starts from a fresh copy of the good cache, so each case has a single fault and a refusal can
  // be traced to it.
  auto changed = [&](size_t at, uint64_t value, int width) {
    std::string bytes = good;
    putNumber(bytes, at, value, width);
    return bytes;
  };
  struct Case {
    std::string what;
    std::string bytes;
  };
  // The second entry is the first x86-64 one, so the reader has to use its strings. It starts at
  // 72, with its key offset at 76 and its value offset at 80.
  const size_t second_entry = 48 + 24;
  // The largest count tests the size arithmetic: 48 + 24 * 0xffffffff wraps around to 24 in 32
  // bits and would seem to fit. The key offset good.size() is the first one outside the file, the
  // closest miss there is.
  const std::vector<Case> cases{
      {"empty", ""},
      {"another format", std::string(64, 'x')},
      {"truncated header", good.substr(0, 30)},
      {"more entries than bytes", changed(20, 1000, 4)},
      {"the most entries there can be", changed(20, 0xffffffff, 4)},
      {"key past the end", changed(second_entry + 4, good.size(), 4)},
      {"value far past the end", changed(second_entry + 8, 0xffffffff, 4)},
      {"a string without its terminator", good.substr(0, good.size() - 1)},
      {"big-endian", changed(28, 3, 1)},
      {"old format only", oldCacheBefore("", 2)},
      {"old format claiming more entries than bytes",
       oldCacheBefore(good, 2).replace(12, 4, "\xff\xff\xff\x0f")},
  };
  ScopedTempDir dir;
  const std::string path = (dir / "ld.so.cache").string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(path, c.bytes);
    try {
      archive::readLoaderCache(path);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
      // The message has to name the cache file, so that a user can tell which file is damaged.
      EXPECT_NE(std::string(error.what()).find(path), std::string::npos) << error.what();
    }
  }
}

// The cuts fall in the old part, its padding, the new header, the entries and the strings. The
// last string is the path of the libz.so.1 entry the reader keeps, so even the loss of its
// terminator alone must be noticed.
TEST(LoaderCache, RefusesEveryTruncation) {
  // The last string ends the file, so every shorter copy lacks something.
  const std::string good = oldCacheBefore(newCache(kEntries), 1);
  ScopedTempDir dir;
  const std::string path = (dir / "ld.so.cache").string();
  for (size_t size = 0; size < good.size(); ++size) {
    writeFile(path, good.substr(0, size));
    EXPECT_THROW(archive::readLoaderCache(path), std::runtime_error) << size;
  }
}

}  // namespace

// =====================================================================================
// Another machine's files: in a root of its own, or in this machine's cross directories
// =====================================================================================

namespace {

// A Debian-like arm64 root: /lib a relative link to usr/lib, the loader known by an absolute
// link, a library reached by an absolute link, the loader cache with entries for aarch64
// and x86-64, and an application directory that a RUNPATH names absolutely.
TEST(TargetRoot, FindsLibrariesLoaderAndCacheEntriesInsideTheRoot) {
  FakeTree tree;
  const std::string arch = "@/root/usr/lib/aarch64-linux-gnu/";
  fs::create_directories(tree.at(arch));
  fs::create_symlink("usr/lib", tree.at("@/root/lib"));
  tree.add("root/usr/lib/aarch64-linux-gnu/ld-linux-aarch64.so.1", library());
  fs::create_symlink("/lib/aarch64-linux-gnu/ld-linux-aarch64.so.1",
                     tree.at("@/root/usr/lib/ld-linux-aarch64.so.1"));
  tree.add("root/usr/lib/aarch64-linux-gnu/libc.so.6", library());
  tree.add("root/usr/lib/aarch64-linux-gnu/libdefault.so.1.2", library({"libc.so.6"}));
  fs::create_symlink("/usr/lib/aarch64-linux-gnu/libdefault.so.1.2",
                     tree.at(arch + "libdefault.so.1"));
  tree.add("root/opt/app/lib/libapp.so", library());
  writeFile(tree.at("@/root/etc/ld.so.cache"),
            newCache({{0x0303, "libc.so.6", "/lib/x86_64-linux-gnu/libc.so.6"},
                      {0x0a03, "libc.so.6", "/lib/aarch64-linux-gnu/libc.so.6"}}));
  ElfInfo app = withRunpath(program({"libapp.so", "libdefault.so.1"}), "/opt/app/lib");
  app.interpreter = "/lib/ld-linux-aarch64.so.1";
  tree.add("app", app);

  const SearchPlaces places =
      archive::targetSearchPlaces(archive::aarch64Machine(), tree.at("@/root"));
  EXPECT_EQ(places.cache.at("libc.so.6"), tree.at("@/root/lib/aarch64-linux-gnu/libc.so.6"));
  EXPECT_TRUE(places.library_path.empty());
  const LibraryNeeds needs = tree.find({"@/app"}, places);
  std::vector<std::string> paths;
  for (const FoundLibrary& found : needs.libraries) paths.push_back(found.name + " " + found.path);
  EXPECT_EQ(paths, (std::vector<std::string>{
                       "libapp.so " + tree.canonical("@/root/opt/app/lib/libapp.so"),
                       "libdefault.so.1 " + tree.canonical(arch + "libdefault.so.1.2"),
                       "libc.so.6 " + tree.canonical(arch + "libc.so.6")}));
  EXPECT_EQ(needs.interpreter_paths.at("/lib/ld-linux-aarch64.so.1"),
            tree.canonical(arch + "ld-linux-aarch64.so.1"));
}

TEST(TargetRoot, ResolvesLinksAsTheTargetWould) {
  FakeTree tree;
  const std::string root = tree.at("@/root");
  writeFile(root + "/usr/lib/real", "");
  fs::create_symlink("usr/lib", root + "/lib");
  fs::create_symlink("/lib/real", root + "/usr/lib/absolute");
  fs::create_symlink("../../../../../usr/lib/real", root + "/usr/lib/escaping");
  fs::create_symlink("loop-b", root + "/loop-a");
  fs::create_symlink("loop-a", root + "/loop-b");
  struct Case {
    std::string path;
    std::optional<std::string> resolved;
  };
  for (const Case& c : std::vector<Case>{
           {"/lib/real", root + "/usr/lib/real"},
           {"/usr/lib/absolute", root + "/usr/lib/real"},
           {"/usr/lib/escaping", root + "/usr/lib/real"},
           {"/../../lib/./real", root + "/usr/lib/real"},
           {"/loop-a", std::nullopt},
           {"/lib/missing", std::nullopt},
       }) {
    EXPECT_EQ(archive::resolveInRoot(root, c.path), c.resolved) << c.path;
  }
}

TEST(TargetRoot, WithoutARootTakesTheCrossDirectoriesAndNothingOfTheHostsLoader) {
  testing_support::ScopedEnv env;
  env.set("LD_LIBRARY_PATH", "/opt/host-only");
  const SearchPlaces places = archive::targetSearchPlaces(archive::aarch64Machine(), "");
  EXPECT_TRUE(places.library_path.empty());
  EXPECT_TRUE(places.cache.empty());
  EXPECT_EQ(places.default_dirs,
            (std::vector<std::string>{"/usr/aarch64-linux-gnu/lib", "/lib/aarch64-linux-gnu",
                                      "/usr/lib/aarch64-linux-gnu"}));
  EXPECT_EQ(places.lib_token, "lib/aarch64-linux-gnu");
  EXPECT_EQ(archive::targetSearchPlaces(archive::x86_64Machine(), "").library_path,
            std::vector<std::string>{"/opt/host-only"});
}

}  // namespace
