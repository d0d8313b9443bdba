// Packing a dynamically linked program with its libraries: the packed file
// runs with the loader and libraries it holds, wherever it is unpacked.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/scoped_temp_dir.h"
#include "support/subprocess.h"
#include "tool_testing.h"

namespace {

namespace fs = std::filesystem;
using testing_support::RunOptions;
using testing_support::RunResult;

const fs::path kFixtures = ELF_FIXTURE_DIR;

class LibrariesTest : public ::testing::Test {
 protected:
  std::string packed() const { return dir_ / "packed"; }

  // Runs `onefile pack --libraries -1 -o PACKED <args>` with `env` added.
  RunResult pack(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    RunOptions options;
    options.argv = {ONEFILE_TOOL_PATH, "pack", "--libraries", "-1", "-q", "-o", packed()};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env = testing_support::baseEnvironment(dir_.path());
    options.env.insert(options.env.end(), env.begin(), env.end());
    return testing_support::run(ONEFILE_TOOL_PATH, options);
  }

  // Runs the packed file with only PATH, TMPDIR and `env` in its environment.
  RunResult launch(const std::vector<std::string>& env = {}) {
    RunOptions options;
    options.argv = {packed()};
    options.env = {"PATH=/usr/bin:/bin", "TMPDIR=" + (dir_ / "tmp").string()};
    options.env.insert(options.env.end(), env.begin(), env.end());
    fs::create_directories(dir_ / "tmp");
    return testing_support::run(packed(), options);
  }

  testing_support::ScopedTempDir dir_;
};

// The fixture program prints its greeting, "exe PATH" and "map PATH" for
// every file mapped into it: each must lie in the program's own directory.
void expectRunsFromItsDirectory(const RunResult& result, const std::string& greeting,
                                const std::string& dir_prefix) {
  ASSERT_EQ(result.exitCode(), 0) << result.out << result.err;
  std::istringstream lines(result.out);
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line, greeting);
  std::getline(lines, line);
  ASSERT_EQ(line.rfind("exe " + dir_prefix, 0), 0) << line;
  const std::string dir = fs::path(line.substr(4)).parent_path().string() + "/";
  int maps = 0;
  while (std::getline(lines, line)) {
    if (line.rfind("map ", 0) != 0) continue;
    EXPECT_EQ(line.rfind("map " + dir, 0), 0) << line;
    ++maps;
  }
  EXPECT_GE(maps, 4);  // the program, the loader, the C library, the fixture's libraries
}

// A library of a library, found at pack time through LD_LIBRARY_PATH, and a
// library with a RUNPATH of its own: the packed program finds both in lib/
// with a bare environment, fresh and from the unpack cache, whose tree the
// second start runs as it is.
TEST_F(LibrariesTest, ProgramRunsWithThePackedLibrariesFreshAndCached) {
  const std::string program = kFixtures / "elf_fixture_chain";
  const std::string library_path = "LD_LIBRARY_PATH=" + kFixtures.string();
  ASSERT_EQ(pack({program}, {library_path}).exitCode(), 0);
  const RunResult listed = tool_testing::runTool({"list", packed()});
  for (const char* name : {"lib/libc.so.6", "lib/ld-linux-x86-64.so.2",
                           "lib/libelf_fixture_chain_a.so", "lib/libelf_fixture_chain_b.so"}) {
    EXPECT_NE(listed.out.find(name), std::string::npos) << name << "\n" << listed.out;
  }
  EXPECT_EQ(tool_testing::runTool({"verify", "-q", packed()}).exitCode(), 0);
  expectRunsFromItsDirectory(launch(), "greeting from the library's library",
                             (dir_ / "tmp/onefile_").string());

  const fs::path cache = dir_ / "cache";
  ASSERT_EQ(pack({"--unpack-dir", cache.string() + "/app", program}, {library_path}).exitCode(), 0);
  for (int start = 0; start < 2; ++start) {
    expectRunsFromItsDirectory(launch(), "greeting from the library's library",
                               (cache / "app/").string());
  }
}

TEST_F(LibrariesTest, LibrariesThatCanNotBeHadStopThePack) {
  const std::string program = kFixtures / "elf_fixture_chain";
  RunResult missing = pack({program});
  EXPECT_EQ(missing.exitCode(), 1);
  EXPECT_NE(missing.err.find("libelf_fixture_chain_a.so"), std::string::npos) << missing.err;
  EXPECT_NE(missing.err.find(program), std::string::npos) << missing.err;

  // An input that takes a packed library's name with other contents.
  testing_support::writeFile(dir_ / "app/lib/libc.so.6", "not the C library");
  RunResult taken =
      pack({program, (dir_ / "app").string()}, {"LD_LIBRARY_PATH=" + kFixtures.string()});
  EXPECT_EQ(taken.exitCode(), 1);
  EXPECT_NE(taken.err.find("lib/libc.so.6"), std::string::npos) << taken.err;
  EXPECT_FALSE(fs::exists(packed()));
}

// Without --libraries nothing changes in the file but a warning that names
// what the machine must provide.
TEST_F(LibrariesTest, WithoutLibrariesTheProgramIsPackedAsItIsWithAWarning) {
  RunOptions options;
  const std::string program = kFixtures / "elf_fixture_pie";
  options.argv = {ONEFILE_TOOL_PATH, "pack", "-1", "-q", "-o", packed(), program};
  options.env = testing_support::baseEnvironment(dir_.path());
  options.env.push_back("LD_LIBRARY_PATH=" + kFixtures.string());
  const RunResult result = testing_support::run(ONEFILE_TOOL_PATH, options);
  ASSERT_EQ(result.exitCode(), 0) << result.err;
  EXPECT_NE(result.err.find("warning: the program is dynamically linked, so the machine it runs "
                            "on must provide libelf_fixture_greeting.so, libc.so.6"),
            std::string::npos)
      << result.err;
  const RunResult listed = tool_testing::runTool({"list", packed()});
  EXPECT_EQ(listed.out.find("lib/"), std::string::npos) << listed.out;
}

}  // namespace
