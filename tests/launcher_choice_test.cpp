// The launcher pack puts in front: chosen from the ELF PROGRAM's machine or --target, the
// mismatches refused with both machines named and nothing written, and x86-64 files the
// same bytes whichever way their launcher is chosen.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/scoped_temp_dir.h"
#include "support/subprocess.h"
#include "tool_testing.h"

namespace {

namespace fs = std::filesystem;
using testing_support::readFile;
using testing_support::RunResult;
using testing_support::ScopedTempDir;
using testing_support::writeFile;
using tool_testing::runTool;

// The build's aarch64 launcher, where it makes one.
#ifdef AARCH64_LAUNCHER_PATH
constexpr const char* kAarch64Launcher = AARCH64_LAUNCHER_PATH;
#else
constexpr const char* kAarch64Launcher = nullptr;
#endif

// The static x86-64 probe with its header's e_machine made aarch64's: pack judges a
// program by its header alone.
std::string asAarch64(std::string elf) {
  // e_machine is the two bytes at offset 18, low byte first: 0xb7 then 0 reads as 183, the ELF
  // number for aarch64.
  elf[18] = '\xb7';
  elf[19] = '\0';
  return elf;
}

class LauncherChoice : public testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running as well, so readFile never gets the null
    // launcher path.
    if (kAarch64Launcher == nullptr) {
      GTEST_SKIP() << "the aarch64 launcher is not built (ONEFILE_AARCH64_LAUNCHER=OFF)";
    }
    writeFile(path("x86"), readFile(STATIC_PROBE_PATH), 0755);
    writeFile(path("arm"), asAarch64(readFile(STATIC_PROBE_PATH)), 0755);
    writeFile(path("script"), "#!/bin/sh\necho hi\n", 0755);
  }

  std::string path(const std::string& name) const { return dir_ / name; }

  RunResult pack(const std::string& out, std::vector<std::string> args) {
    std::vector<std::string> all{"pack", "-q", "-1", "-o", path(out)};
    all.insert(all.end(), args.begin(), args.end());
    return runTool(all);
  }

  ScopedTempDir dir_;
};

TEST_F(LauncherChoice, ComesFromTheElfProgramsMachineOrTarget) {
  struct Case {
    std::vector<std::string> args;
    // Spelled as the tool prints it: x86-64 here, where --target takes x86_64.
    std::string machine;
  };
  // A script has no machine of its own, so it gets x86-64 unless --target says otherwise. The last
  // two rows name the machine the program already has, which must be accepted.
  for (const Case& c : std::vector<Case>{
           {{"ARM"}, "aarch64"},
           {{"X86"}, "x86-64"},
           {{"SCRIPT"}, "x86-64"},
           {{"--target", "aarch64", "SCRIPT"}, "aarch64"},
           {{"--target", "aarch64", "ARM"}, "aarch64"},
           {{"--target", "x86_64", "X86"}, "x86-64"},
       }) {
    std::vector<std::string> args;
    for (const std::string& arg : c.args) {
      // ARM, X86 and SCRIPT stand for the fixture's files, which keeps temporary paths out of the
      // trace; other words pass through as options.
      args.push_back(arg == "ARM"      ? path("arm")
                     : arg == "X86"    ? path("x86")
                     : arg == "SCRIPT" ? path("script")
                                       : arg);
    }
    SCOPED_TRACE(testing::PrintToString(c.args));
    // Each case packs over the output of the one before, so replacing an existing file has to work
    // too.
    const RunResult packed = pack("out", args);
    ASSERT_EQ(packed.exitCode(), 0) << packed.err;
    const std::string launcher =
        readFile(c.machine == "aarch64" ? kAarch64Launcher : LAUNCHER_PATH);
    // A packed file starts with its launcher, byte for byte. An output shorter than the launcher
    // gives a shorter substr and fails the comparison.
    EXPECT_EQ(readFile(path("out")).substr(0, launcher.size()), launcher);
    EXPECT_NE(runTool({"list", path("out")}).out.find(" for " + c.machine + "\n"),
              std::string::npos);
    EXPECT_EQ(runTool({"verify", path("out")}).out,
              path("out") + ": ok, 1 entry, launcher for " + c.machine + "\n");
  }
}

TEST_F(LauncherChoice, RefusesAMismatchNamingBothMachinesAndWritesNothing) {
  writeFile(path("old"), "kept");
  struct Case {
    std::vector<std::string> args;
    // The machine that must follow "built for" is that of the file that does not fit: in the last
    // case the launcher given by path, not a program.
    std::string program_machine;
    std::string target_machine;
  };
  for (const Case& c : std::vector<Case>{
           {{"--target", "x86_64", path("arm")}, "aarch64", "x86-64"},
           {{"--target", "aarch64", path("x86")}, "x86-64", "aarch64"},
           {{"--libraries", path("x86"), path("arm")}, "aarch64", "x86-64"},
           {{"--libraries", "--target", "aarch64", path("script"), path("x86")},
            "x86-64",
            "aarch64"},
           {{"--target", "aarch64", "--launcher", LAUNCHER_PATH, path("script")},
            "x86-64",
            "aarch64"},
       }) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const RunResult refused = pack("old", c.args);
    EXPECT_EQ(refused.exitCode(), 1);
    EXPECT_NE(refused.err.find("built for " + c.program_machine), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find(c.target_machine), std::string::npos) << refused.err;
    EXPECT_EQ(readFile(path("old")), "kept");
  }
  // x86, arm, script and old: a partial output or temporary file left by a refused pack would make
  // a fifth.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 4);
  const RunResult unknown = pack("new", {"--target", "arm64", path("script")});
  // A value --target does not know ends with status 2, a mismatch with status 1.
  EXPECT_EQ(unknown.exitCode(), 2);
  EXPECT_NE(unknown.err.find("x86_64 or aarch64"), std::string::npos) << unknown.err;
}

// The choice leaves x86-64 files as they were: the default, --target x86_64 and the
// launcher named by path give the same bytes.
TEST_F(LauncherChoice, AnX86_64FileIsTheSameWhicheverWayItsLauncherIsChosen) {
  // All three packs take the same files in the same order, so only the way the launcher was chosen
  // could make their bytes differ.
  ASSERT_EQ(pack("default", {path("x86"), path("script")}).exitCode(), 0);
  ASSERT_EQ(pack("target", {"--target", "x86_64", path("x86"), path("script")}).exitCode(), 0);
  ASSERT_EQ(pack("named", {"--launcher", LAUNCHER_PATH, path("x86"), path("script")}).exitCode(),
            0);
  EXPECT_EQ(readFile(path("default")), readFile(path("target")));
  EXPECT_EQ(readFile(path("default")), readFile(path("named")));
}

}  // namespace
