// Tests of the ELF reader and of the rewriting of programs and libraries: the rewritten
// fixture programs (and copies of real ones, when the host has them) run with nothing but
// the loader, the C library and their libraries copied beside them.

#include "elf_image.h"

#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/scoped_temp_dir.h"
#include "support/subprocess.h"

namespace {

namespace fs = std::filesystem;
using archive::bundleLibrary;
using archive::bundleProgram;
using archive::PathField;
using archive::readElf;
using testing_support::readFile;
using testing_support::ScopedTempDir;
using testing_support::writeFile;

// The search path stored in the RPATH and RUNPATH fixtures is expected to equal this directory
// character for character, so the tests compare against its string form.
const fs::path kFixtures = ELF_FIXTURE_DIR;
// These two must stay equal to the literals returned by the fixture libraries, because the tests
// match them against program output.
const char kGreeting[] = "greeting from the fixture library";
const char kChainGreeting[] = "greeting from the library's library";
const char kLoader[] = "ld-linux-x86-64.so.2";
const char kGreetingLibrary[] = "libelf_fixture_greeting.so";
const char kChainA[] = "libelf_fixture_chain_a.so";
const char kChainB[] = "libelf_fixture_chain_b.so";
const char kNowhere[] = "/nonexistent/elf_fixture";  // the chain's library's RUNPATH
// Where the host keeps the libraries the tests copy beside the rewritten programs.
const std::vector<fs::path> kLibraryDirs = {kFixtures, "/lib/x86_64-linux-gnu",
                                            "/usr/lib/x86_64-linux-gnu"};

std::string fixture(const std::string& name) { return readFile(kFixtures / name); }

// ---- Reading and patching images the way the tests need ---------------------------------

template <typename T>
T get(const std::string& image, uint64_t offset) {
  // The offset may fall at an address not aligned for T, so the bytes are copied out instead of
  // read through a cast pointer. Nothing checks bounds: sizeof(T) bytes must exist at the offset.
  T value;
  memcpy(&value, image.data() + offset, sizeof value);
  return value;
}

// T decides how many bytes are overwritten, so callers name it when the argument's own type
// differs from the field's: a plain 0 would be an int and change four bytes of an eight-byte
// field.
template <typename T>
void set(std::string& image, uint64_t offset, const T& value) {
  memcpy(image.data() + offset, &value, sizeof value);
}

Elf64_Ehdr header(const std::string& image) { return get<Elf64_Ehdr>(image, 0); }

// Entries are taken to be sizeof(Elf64_Phdr), 56 bytes, apart whatever e_phentsize says: with
// e_phoff 64, entry 2 lies at 64 + 2 * 56 = 176. The index is not checked against e_phnum.
uint64_t segmentOffset(const std::string& image, size_t index) {
  return header(image).e_phoff + index * sizeof(Elf64_Phdr);
}

// The first program header of `type`, and the file offset of its entry.
std::pair<Elf64_Phdr, uint64_t> segmentOf(const std::string& image, uint32_t type) {
  for (size_t i = 0; i < header(image).e_phnum; ++i) {
    auto segment = get<Elf64_Phdr>(image, segmentOffset(image, i));
    if (segment.p_type == type) return {segment, segmentOffset(image, i)};
  }
  // The failure is not fatal, so the caller carries on with a zeroed header and offset 0 while the
  // test is already marked as failed.
  ADD_FAILURE() << "no segment of type " << type;
  return {};
}

// File offset of the first dynamic entry with `tag` (of the end entry for DT_NULL).
uint64_t dynamicEntry(const std::string& image, int64_t tag) {
  // The segment's file offset leads straight to the table, so no virtual address has to be
  // translated.
  uint64_t offset = segmentOf(image, PT_DYNAMIC).first.p_offset;
  for (;; offset += sizeof(Elf64_Dyn)) {
    auto entry = get<Elf64_Dyn>(image, offset);
    // Stopping at DT_NULL as well ends the walk when the tag is absent; the expectation after the
    // loop then reports it. The table must have its end entry, or the walk has no bound.
    if (entry.d_tag == tag || entry.d_tag == DT_NULL) break;
  }
  EXPECT_EQ(get<Elf64_Dyn>(image, offset).d_tag, tag);
  return offset;
}

// ---- Running a rewritten program as the launcher will ----------------------------------

// Writes the unpack directory's path and each field's suffix into the fields, NUL padded.
void writeFields(std::string& image, const std::vector<PathField>& fields,
                 const std::string& unpack_dir) {
  for (const PathField& field : fields) {
    std::string text = unpack_dir + field.suffix;
    // Strictly less, so at least one NUL is left to end the string. For "/run/x" and the suffix
    // "/libs/ld-linux-x86-64.so.2" the text has 32 characters and needs a field of 33 or more.
    ASSERT_LT(text.size(), field.size);
    ASSERT_LE(field.offset + field.size, image.size());
    // The replacement has exactly the field's size, so the image keeps its length and all later
    // offsets stay valid.
    image.replace(field.offset, field.size, text + std::string(field.size - text.size(), '\0'));
  }
}

// Directories are tried in the order of kLibraryDirs, so a fixture library wins over a host
// library of the same name.
fs::path findLibrary(const std::string& name) {
  for (const fs::path& dir : kLibraryDirs) {
    if (fs::exists(dir / name)) return dir / name;
  }
  ADD_FAILURE() << "no library " << name;
  return {};
}

// Copies into `lib_dir` the loader and every library `image` needs, and theirs in turn,
// from the fixtures' and the host's library directories; each library goes through
// bundleLibrary unless `flip` is off.
void copyLibraries(const std::string& image, const fs::path& lib_dir, bool flip = true) {
  fs::create_directories(lib_dir);
  auto program = readElf(image);
  ASSERT_TRUE(program);
  // The host's interpreter path may be a symbolic link; its target's content is stored under the
  // fixed name that the interpreter field's suffix ends with.
  writeFile(lib_dir / kLoader, readFile(fs::canonical(program->interpreter)), 0755);
  std::vector<std::string> pending = program->needed;
  // Guards against names needed more than once and against libraries that need each other. For
  // elf_fixture_pie, libc.so.6 is taken first and adds the loader; the greeting library comes last
  // and adds libc.so.6 again, which is then dropped.
  std::set<std::string> copied;
  while (!pending.empty()) {
    std::string name = pending.back();
    pending.pop_back();
    if (!copied.insert(name).second) continue;
    std::string library = readFile(fs::canonical(findLibrary(name)));
    auto info = readElf(library);
    ASSERT_TRUE(info) << name;
    pending.insert(pending.end(), info->needed.begin(), info->needed.end());
    // The file takes the name other images ask for, not that of the link's target, since the
    // loader searches by the needed name.
    writeFile(lib_dir / name, flip ? bundleLibrary(library) : library, 0755);
  }
}

// The program's path becomes argv[0] and `args` follow it. PATH is the one variable set here.
testing_support::RunResult runClean(const fs::path& program, std::vector<std::string> args = {}) {
  testing_support::RunOptions options;
  options.argv = {program.string()};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.env = {"PATH=/usr/bin:/bin"};
  return testing_support::run(program.string(), options);
}

// The paths of the mapped files in a fixture program's output.
std::vector<std::string> mappedFiles(const std::string& out) {
  std::vector<std::string> paths;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    // The fixture prints its greeting and its own path first; the prefix test passes over those
    // lines. A file mapped in several pieces appears once for each piece.
    if (line.rfind("map ", 0) == 0) paths.push_back(line.substr(4));
  }
  return paths;
}

bool isLoaderOrLibc(const std::string& path) {
  std::string name = fs::path(path).filename();
  return name == kLoader || name == "libc.so.6";
}

// A rewritten program with its fields written for `dir` and its libraries in dir/lib.
struct Unpacked {
  ScopedTempDir dir;
  fs::path program;
  fs::path lib;
};

// A fatal assertion in writeFields or copyLibraries ends just that helper, so callers wrap this
// call in ASSERT_NO_FATAL_FAILURE to stop the test itself.
void unpack(Unpacked& unpacked, const std::string& image, const std::string& name,
            bool flip = true) {
  archive::RewrittenImage rewritten = bundleProgram(image, "lib");
  // The kernel reports resolved paths in /proc/self/exe and /proc/self/maps, so the temporary
  // directory is resolved too before it is compared with them.
  unpacked.program = fs::canonical(unpacked.dir.path()) / name;
  unpacked.lib = unpacked.program.parent_path() / "lib";
  writeFields(rewritten.image, rewritten.fields, unpacked.program.parent_path());
  writeFile(unpacked.program, rewritten.image, 0755);
  // Takes the original image, whose interpreter still names the host's loader. The rewritten one
  // already names the copy in `lib`, which this call has yet to create.
  copyLibraries(image, unpacked.lib, flip);
}

TEST(ElfRewrite, TheProgramRunsWithTheLoaderAndLibrariesBesideIt) {
  struct Case {
    std::string program;
    const char* greeting;
  };
  const Case cases[] = {{"elf_fixture_pie", kGreeting},
                        {"elf_fixture_no_pie", kGreeting},
                        {"elf_fixture_runpath", kGreeting},
                        {"elf_fixture_rpath", kGreeting},
                        // The library with a RUNPATH, made an RPATH, lets the program's RPATH
                        // find its own library.
                        {"elf_fixture_chain", kChainGreeting}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    Unpacked unpacked;
    ASSERT_NO_FATAL_FAILURE(unpack(unpacked, fixture(c.program), c.program));
    auto result = runClean(unpacked.program);
    ASSERT_EQ(result.exitCode(), 0) << result.err;
    // Searching backwards from position 0 can match only there, so this is a prefix test. The
    // "exe" line shows that the kernel started the program itself: had the loader been run with
    // the program as its argument, the link would name the loader.
    EXPECT_EQ(
        result.out.rfind(std::string(c.greeting) + "\nexe " + unpacked.program.string() + "\n", 0),
        0u)
        << result.out;
    // Nothing but the program itself comes from outside the library directory.
    int loader_and_libc = 0;
    for (const std::string& path : mappedFiles(result.out)) {
      if (path == unpacked.program) continue;
      EXPECT_EQ(fs::path(path).parent_path(), unpacked.lib) << path;
      // Counts mappings, not files, so the sum can be well above two.
      loader_and_libc += isLoaderOrLibc(path);
    }
    EXPECT_GE(loader_and_libc, 2) << result.out;
  }
}

// With `flip` off, the chain's first library keeps its RUNPATH. For an object that has one, the
// loader ignores the RPATHs of the objects that loaded it, so the second library is looked for in
// the nonexistent directory and not found, although it lies in `lib`.
TEST(ElfRewrite, ALibraryWithARunpathHidesItsLibraryUntilItIsBundled) {
  Unpacked unpacked;
  ASSERT_NO_FATAL_FAILURE(unpack(unpacked, fixture("elf_fixture_chain"), "chain", false));
  auto result = runClean(unpacked.program);
  EXPECT_NE(result.exitCode(), 0);
  EXPECT_NE(result.err.find(kChainB), std::string::npos) << result.err;
}

TEST(ElfRewrite, UnwrittenFieldsKeepTheOldInterpreterAndSearchPath) {
  for (const char* name : {"elf_fixture_runpath", "elf_fixture_rpath", "elf_fixture_no_pie"}) {
    SCOPED_TRACE(name);
    const std::string image = fixture(name);
    auto before = readElf(image);
    archive::RewrittenImage rewritten = bundleProgram(image, "lib");
    auto after = readElf(rewritten.image);
    ASSERT_TRUE(before && after);
    EXPECT_TRUE(after->program);
    EXPECT_EQ(after->interpreter, before->interpreter);
    EXPECT_EQ(after->needed, before->needed);
    // Without an old search path the field is empty, which names no directory.
    EXPECT_EQ(after->rpath, before->runpath ? *before->runpath : before->rpath.value_or(""));
    // A RUNPATH in the old program has become an RPATH, which also serves the libraries' own
    // dependencies.
    EXPECT_FALSE(after->runpath);
    // The fields hold the old texts, NUL padded, and name what the launcher adds.
    std::string old_path = after->rpath.value_or("");
    // Fatal, because the next lines index both fields. Their order is part of what is checked:
    // interpreter first, search path second.
    ASSERT_EQ(rewritten.fields.size(), 2u);
    const PathField& interpreter = rewritten.fields[0];
    const PathField& search_path = rewritten.fields[1];
    EXPECT_EQ(interpreter.size, archive::kInterpreterFieldSize);
    EXPECT_EQ(interpreter.suffix, std::string("/lib/") + kLoader);
    EXPECT_EQ(search_path.suffix, old_path.empty() ? "/lib" : "/lib:" + old_path);
    // The suffix is counted on top of the room, so a long old search path takes nothing from the
    // unpack directory. As writeFields needs one byte for the terminator, that directory may have
    // at most kSearchPathRoom - 1 characters.
    EXPECT_EQ(search_path.size, archive::kSearchPathRoom + search_path.suffix.size());
    // The added 1 turns "less than" into "at most": the search path field may begin right where
    // the interpreter field ends, but not overlap it.
    EXPECT_LT(interpreter.offset + interpreter.size, search_path.offset + 1);
    EXPECT_EQ(rewritten.image.substr(interpreter.offset, interpreter.size),
              before->interpreter + std::string(interpreter.size - before->interpreter.size(), 0));
    EXPECT_EQ(rewritten.image.substr(search_path.offset, search_path.size),
              old_path + std::string(search_path.size - old_path.size(), '\0'));
    // The old bytes stay, but for the file header and the section headers.
    uint64_t sections = header(image).e_shoff;
    uint64_t sections_end = sections + header(image).e_shnum * sizeof(Elf64_Shdr);
    // Runs to the end of the old image, so anything the rewriting appended is outside this
    // comparison.
    for (uint64_t at = sizeof(Elf64_Ehdr); at < image.size(); ++at) {
      if (at >= sections && at < sections_end) continue;
      ASSERT_EQ(rewritten.image[at], image[at]) << "at " << at;
    }
  }
}

TEST(ElfRewrite, UnwrittenTheProgramRunsAsBeforeWithTheHostsLibraries) {
  for (const char* name : {"elf_fixture_runpath", "elf_fixture_rpath"}) {
    SCOPED_TRACE(name);
    ScopedTempDir dir;
    fs::path program = fs::canonical(dir.path()) / name;
    writeFile(program, bundleProgram(fixture(name), "lib").image, 0755);
    auto result = runClean(program);
    ASSERT_EQ(result.exitCode(), 0) << result.err;
    EXPECT_EQ(result.out.rfind(std::string(kGreeting) + "\nexe " + program.string() + "\n", 0), 0u);
    for (const std::string& path : mappedFiles(result.out)) {
      // The program itself lies in the temporary directory, so the check below is limited to the
      // loader and the C library.
      if (!isLoaderOrLibc(path)) continue;
      EXPECT_NE(path.rfind(dir.path().string(), 0), 0u) << path;
    }
  }
}

TEST(ElfRewrite, AnEmptySearchPathFieldSearchesNoDirectory) {
  // An empty search path element would mean the working directory to the loader.
  ScopedTempDir dir;
  fs::path program = fs::canonical(dir.path()) / "program";
  writeFile(program, bundleProgram(fixture("elf_fixture_pie"), "lib").image, 0755);
  // Puts the needed library in the directory the program is started from. If the empty field were
  // taken as the working directory, the program would find it and exit with 0.
  fs::copy_file(kFixtures / kGreetingLibrary, dir / kGreetingLibrary);
  // The first argument after the script becomes $0, which passes the directory without quoting it
  // into the script. With exec the shell is replaced, so the exit status and error text are the
  // program's own.
  auto result = runClean("/bin/sh", {"-c", "cd \"$0\" && exec ./program", dir.path().string()});
  EXPECT_NE(result.exitCode(), 0) << result.out;
  EXPECT_NE(result.err.find(kGreetingLibrary), std::string::npos) << result.err;
}

TEST(ElfRewrite, WrittenFieldsNameTheUnpackDirectory) {
  // This image is not run, so /run/x need not exist. The directory name "libs" shows that the
  // suffixes follow the argument, and the old RUNPATH must remain behind the new entry.
  const std::string image = fixture("elf_fixture_runpath");
  archive::RewrittenImage rewritten = bundleProgram(image, "libs");
  writeFields(rewritten.image, rewritten.fields, "/run/x");
  auto info = readElf(rewritten.image);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->interpreter, std::string("/run/x/libs/") + kLoader);
  EXPECT_EQ(info->rpath, "/run/x/libs:" + kFixtures.string());
  EXPECT_FALSE(info->runpath);
}

TEST(ElfRewrite, RealProgramsRunWithTheLibrariesBesideThem) {
  struct Case {
    std::string path;
    std::vector<std::string> args;  // print the process's memory map
  };
  const Case cases[] = {
      {"/usr/bin/jq", {"-Rr", ".", "/proc/self/maps"}},
      {"/usr/bin/python3.11", {"-c", "print(open('/proc/self/maps').read())"}},
      {"/usr/bin/node",
       {"-e", "process.stdout.write(require('fs').readFileSync('/proc/self/maps'))"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    if (!fs::exists(c.path)) {
      std::cout << "skipping " << c.path << ": not on this host\n";
      continue;
    }
    Unpacked unpacked;
    std::string image = readFile(fs::canonical(c.path));
    ASSERT_NO_FATAL_FAILURE(unpack(unpacked, image, fs::path(c.path).filename()));
    auto result = runClean(unpacked.program, c.args);
    ASSERT_EQ(result.exitCode(), 0) << result.err;
    // A set, so repeated mappings of one file count once and a size of 2 proves that both the
    // loader and the C library were seen.
    std::set<std::string> from_lib;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
      // The columns before the path in a maps line hold no slash, so the first one starts the
      // path. Lines for other files are passed over: a real program may map data from elsewhere on
      // the host.
      size_t path = line.find('/');
      if (path == std::string::npos || !isLoaderOrLibc(line.substr(path))) continue;
      EXPECT_EQ(fs::path(line.substr(path)).parent_path(), unpacked.lib) << line;
      from_lib.insert(fs::path(line.substr(path)).filename());
    }
    EXPECT_EQ(from_lib.size(), 2u) << result.out;
    // Unwritten, it runs with the host's loader.
    writeFile(unpacked.program, bundleProgram(image, "lib").image, 0755);
    result = runClean(unpacked.program, c.args);
    ASSERT_EQ(result.exitCode(), 0) << result.err;
    EXPECT_EQ(result.out.find(unpacked.lib.string()), std::string::npos);
  }
}

TEST(ElfRewrite, RefusesWhatItCannotRewrite) {
  struct Case {
    std::string name;
    std::string image;
    std::function<void(std::string&)> damage;
  };
  const std::string pie = fixture("elf_fixture_pie");
  // Builds a damage function that changes the first header of type `from`. Turning PT_NOTE into
  // PT_INTERP leaves the real interpreter entry alone and so gives the image two. Both values are
  // captured by copy because the inner function outlives this call.
  auto retype = [](uint32_t from, uint32_t to) {
    return [from, to](std::string& image) {
      set(image, segmentOf(image, from).second + offsetof(Elf64_Phdr, p_type), to);
    };
  };
  const Case cases[] = {
      {"a shared library", fixture(kGreetingLibrary), [](std::string&) {}},
      {"no ELF file", "#!/bin/sh\n", [](std::string&) {}},
      {"no dynamic section", pie, retype(PT_DYNAMIC, PT_NULL)},
      {"two interpreters", pie, retype(PT_NOTE, PT_INTERP)},
      {"no loaded segment", pie,
       [](std::string& image) {
         // Clears all PT_LOAD entries, where retype would change just the first.
         for (size_t i = 0; i < header(image).e_phnum; ++i) {
           uint64_t type = segmentOffset(image, i) + offsetof(Elf64_Phdr, p_type);
           if (get<uint32_t>(image, type) == PT_LOAD) set<uint32_t>(image, type, PT_NULL);
         }
       }},
      // The rewriting changes e_phoff: a needed name read from it would name another file.
      {"a needed name in the file header", pie,
       [](std::string& image) {
         // Moves the string table to address 0 and makes the needed name's offset that of e_phoff,
         // 32, so the name is read from address 32, inside the file header.
         set<uint64_t>(image, dynamicEntry(image, DT_STRTAB) + offsetof(Elf64_Dyn, d_un), 0);
         set<uint64_t>(image, dynamicEntry(image, DT_NEEDED) + offsetof(Elf64_Dyn, d_un),
                       offsetof(Elf64_Ehdr, e_phoff));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string image = c.image;
    c.damage(image);
    EXPECT_THROW(bundleProgram(image, "lib"), std::runtime_error);
  }
}

// The field holds the interpreter path with its terminator: a path of the field's size
// does not fit, one a byte shorter does.
TEST(ElfRewrite, TheInterpreterFieldHoldsThePathWithItsTerminator) {
  for (uint32_t length : {archive::kInterpreterFieldSize - 1, archive::kInterpreterFieldSize}) {
    SCOPED_TRACE(length);
    std::string image = fixture("elf_fixture_pie");
    const std::string interpreter = "/" + std::string(length - 1, 'i');
    const uint64_t entry = segmentOf(image, PT_INTERP).second;
    // The new path goes at the end of the file, so its offset is the size before the append below;
    // appending first would point past the text.
    set<uint64_t>(image, entry + offsetof(Elf64_Phdr, p_offset), image.size());
    // One more than the length, to take in the terminator. With a field of N bytes, a path of N -
    // 1 fills it exactly and a path of N would need N + 1.
    set<uint64_t>(image, entry + offsetof(Elf64_Phdr, p_filesz), length + 1);
    set<uint64_t>(image, entry + offsetof(Elf64_Phdr, p_memsz), length + 1);
    image += interpreter + '\0';
    // Confirms that the patched header leads to the long path before the rewriting is judged.
    ASSERT_EQ(readElf(image)->interpreter, interpreter);
    if (length < archive::kInterpreterFieldSize) {
      const archive::RewrittenImage rewritten = bundleProgram(image, "lib");
      EXPECT_EQ(readElf(rewritten.image)->interpreter, interpreter);
      continue;
    }
    // Catches the exception by hand because the message matters: an image patched like this could
    // also be refused for some other reason.
    try {
      bundleProgram(image, "lib");
      ADD_FAILURE() << "rewritten";
    } catch (const std::runtime_error& error) {
      EXPECT_NE(std::string(error.what()).find("the interpreter path does not fit its field"),
                std::string::npos)
          << error.what();
    }
  }
}

// ---- Libraries ----------------------------------------------------------------------------

TEST(ElfBundleLibrary, TurnsARunpathIntoAnRpathAndLeavesOtherImagesAlone) {
  const std::string library = fixture(kChainA);
  const std::string bundled = bundleLibrary(library);
  ASSERT_EQ(bundled.size(), library.size());
  // The entry's place comes from the original. Just the eight bytes of its tag may differ in the
  // result, so the value behind it, the string's offset, is kept and the old path is still found
  // as an RPATH.
  uint64_t entry = dynamicEntry(library, DT_RUNPATH);
  EXPECT_EQ(bundled.substr(0, entry), library.substr(0, entry));
  EXPECT_EQ(bundled.substr(entry + sizeof(Elf64_Sxword)),
            library.substr(entry + sizeof(Elf64_Sxword)));
  auto info = readElf(bundled);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->rpath, kNowhere);
  EXPECT_FALSE(info->runpath);
  // Images without a DT_RUNPATH, ELF or not, stay as they are.
  for (const char* name : {kGreetingLibrary, "elf_fixture_rpath"}) {
    EXPECT_EQ(bundleLibrary(fixture(name)), fixture(name)) << name;
  }
  EXPECT_EQ(bundleLibrary("not an ELF file"), "not an ELF file");
}

// ---- Reading ------------------------------------------------------------------------------

TEST(ElfRead, GivesWhatTheLoaderReads) {
  struct Case {
    fs::path path;
    bool program;
    bool interpreter;
    std::vector<std::string> needed;
    std::string soname;
    // Optional, so that a missing entry is told apart from one with an empty string.
    std::optional<std::string> rpath, runpath;
  };
  const std::string dir = kFixtures.string();
  // Compared as a vector, so the order of the needed names counts as well as the names.
  const std::vector<std::string> greeting = {kGreetingLibrary, "libc.so.6"};
  const Case cases[] = {
      {kFixtures / "elf_fixture_pie", true, true, greeting, "", {}, {}},
      {kFixtures / "elf_fixture_no_pie", true, true, greeting, "", {}, {}},
      {kFixtures / "elf_fixture_runpath", true, true, greeting, "", {}, dir},
      {kFixtures / "elf_fixture_rpath", true, true, greeting, "", dir, {}},
      {kFixtures / kGreetingLibrary, false, false, {"libc.so.6"}, kGreetingLibrary, {}, {}},
      {kFixtures / kChainA, false, false, {kChainB, "libc.so.6"}, kChainA, {}, kNowhere},
      // The C library names an interpreter, and is no program.
      {findLibrary("libc.so.6"), false, true, {kLoader}, "libc.so.6", {}, {}},
      {findLibrary(kLoader), false, false, {}, kLoader, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto info = readElf(readFile(fs::canonical(c.path)));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->program, c.program);
    EXPECT_EQ(info->needed, c.needed);
    EXPECT_EQ(info->soname, c.soname);
    EXPECT_EQ(info->rpath, c.rpath);
    EXPECT_EQ(info->runpath, c.runpath);
    // An image without an interpreter gives an empty path, whose file name is empty too. Only the
    // file name is compared, since the directory depends on how the host's files were linked.
    EXPECT_EQ(fs::path(info->interpreter).filename(), c.interpreter ? kLoader : "");
  }
}

// Older linkers mark no PIE in DT_FLAGS_1: a position-independent program is known by its
// interpreter without a soname.
TEST(ElfRead, APieWithoutThePieFlagIsAProgram) {
  std::string image = fixture("elf_fixture_pie");
  const uint64_t flags = dynamicEntry(image, DT_FLAGS_1) + offsetof(Elf64_Dyn, d_un);
  // Clears the one bit and keeps the other flags. The constant is widened first so that the
  // inverted mask covers the whole 64-bit value.
  set<uint64_t>(image, flags, get<uint64_t>(image, flags) & ~uint64_t{DF_1_PIE});
  auto info = readElf(image);
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->program);
  EXPECT_NO_THROW(bundleProgram(image, "lib"));
}

// Such input yields no result rather than an exception, which is kept for images that are 64-bit
// little-endian x86-64 but damaged.
TEST(ElfRead, OtherFilesAreNoneOfItsBusiness) {
  const std::string pie = fixture("elf_fixture_pie");
  // 52 bytes are fewer than a 64-bit file header has. With the class byte changed this is still no
  // error, whereas a 64-bit image cut to 40 bytes must throw.
  std::string big_endian = pie, arm = pie, elf32 = pie.substr(0, 52);
  big_endian[EI_DATA] = ELFDATA2MSB;
  set<uint16_t>(arm, offsetof(Elf64_Ehdr, e_machine), EM_AARCH64);
  elf32[EI_CLASS] = ELFCLASS32;
  for (const std::string& image : {std::string(), std::string("#!/bin/sh\necho\n"),
                                   pie.substr(0, 4), pie.substr(0, 15), big_endian, arm, elf32}) {
    EXPECT_FALSE(readElf(image)) << image.size() << " bytes";
  }
}

TEST(ElfRead, DamagedImagesThrow) {
  const std::string pie = fixture("elf_fixture_pie");
  // All offsets are taken from the intact image, once, because a damaged one may no longer lead to
  // them.
  const Elf64_Phdr interp = segmentOf(pie, PT_INTERP).first;
  const Elf64_Phdr dynamic = segmentOf(pie, PT_DYNAMIC).first;
  const uint64_t needed = dynamicEntry(pie, DT_NEEDED);
  const uint64_t strtab = dynamicEntry(pie, DT_STRTAB);
  const uint64_t strsz = dynamicEntry(pie, DT_STRSZ);
  auto cut = [&](uint64_t size) { return [size](std::string& image) { image.resize(size); }; };
  // Writes eight bytes, the width of the fields it is used on. In a dynamic entry the tag takes
  // the first eight, so the cases add 8 to reach the value.
  auto setAt = [](uint64_t offset, uint64_t value) {
    return [offset, value](std::string& image) { set(image, offset, value); };
  };
  struct Case {
    std::string name;
    std::function<void(std::string&)> damage;
  };
  // The cuts fall inside structures: 18 bytes end just before e_machine, e_phoff + 60 is four
  // bytes into the second 56-byte program header, and 40 bytes into the dynamic section is the
  // middle of its third 16-byte entry. Setting the string table's size to the needed name's offset
  // plus 3 leaves that name's terminator outside the table.
  const Case cases[] = {
      {"cut before the machine", cut(18)},
      {"cut in the file header", cut(40)},
      {"cut in the program headers", cut(header(pie).e_phoff + 60)},
      {"cut in the interpreter", cut(interp.p_offset + 3)},
      {"cut in the dynamic section", cut(dynamic.p_offset + 40)},
      {"cut before the section headers end", cut(pie.size() - 1)},
      {"program headers past the end", setAt(offsetof(Elf64_Ehdr, e_phoff), pie.size() + 8)},
      {"program headers of another size",
       [](std::string& image) { set<uint16_t>(image, offsetof(Elf64_Ehdr, e_phentsize), 32); }},
      {"a segment past the end",
       setAt(segmentOf(pie, PT_LOAD).second + offsetof(Elf64_Phdr, p_filesz), pie.size() + 1)},
      {"interpreter without terminator",
       [&](std::string& image) {
         // Fills the whole segment, terminator included, and keeps the file's length.
         image.replace(interp.p_offset, interp.p_filesz, interp.p_filesz, 'x');
       }},
      {"string table outside every loaded segment", setAt(strtab + 8, 0x7fff00000000)},
      {"needed name outside every loaded segment", setAt(needed + 8, 0x7fff00000000)},
      {"needed name cut by the table's size",
       [&](std::string& image) {
         set(image, strsz + 8, get<Elf64_Dyn>(pie, needed).d_un.d_val + 3);
       }},
      {"dynamic section without its end",
       [&](std::string& image) {
         // Goes on to the end of the segment because more zero entries may follow the first
         // DT_NULL, and one left over would still end the table.
         for (uint64_t at = dynamicEntry(pie, DT_NULL); at < dynamic.p_offset + dynamic.p_filesz;
              at += sizeof(Elf64_Dyn)) {
           set<int64_t>(image, at, DT_DEBUG);
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string image = pie;
    c.damage(image);
    // All three entry points must refuse the image; bundleLibrary may not hand it back unchanged
    // as it does with a file that is no ELF image.
    EXPECT_THROW(readElf(image), std::runtime_error);
    EXPECT_THROW(bundleProgram(image, "lib"), std::runtime_error);
    EXPECT_THROW(bundleLibrary(image), std::runtime_error);
  }
}

}  // namespace
