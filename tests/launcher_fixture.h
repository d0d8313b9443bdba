// What the end-to-end tests of the launcher share: packed files built with
// the archive writer in a directory of their own, run with TMPDIR pointing
// at a directory the test watches.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "archive_writer.h"
#include "support/scoped_temp_dir.h"
#include "support/subprocess.h"
#include "tool_testing.h"

namespace launcher_testing {

namespace fsys = std::filesystem;
using archive::Entry;
using archive::Kind;
using testing_support::readFile;
using testing_support::RunOptions;
using testing_support::RunResult;

// The first entry of most archives: a shell, so that each test's own script,
// passed as "-c SCRIPT", can look at what the launcher prepared.
inline Entry shellEntry(const std::string& name = "run") {
  static const std::string shell = readFile("/bin/sh");
  return {name, Kind::Executable, shell, std::nullopt};
}

using tool_testing::fastFrames;

class LauncherTest : public ::testing::Test {
 protected:
  LauncherTest() {
    fsys::create_directory(dir_ / "bin");
    fsys::create_directory(tmp());
  }

  fsys::path app() const { return dir_ / "bin/app"; }
  fsys::path tmp() const { return dir_ / "tmp"; }

  void packPayload(const std::string& payload) {
    archive::writePackedFile(LAUNCHER_PATH, app(), payload);
  }
  void packRaw(const std::string& raw, const archive::FrameOptions& options = fastFrames()) {
    packPayload(archive::makePayload(archive::compressStream(raw, options)));
  }
  void pack(const std::vector<Entry>& entries) { packRaw(archive::encodeArchive(entries)); }
  // The shell, then `count` files of `size` bytes spread over `directories`
  // directories: an unpacking long enough to be interrupted.
  void packManyEntries(int count, int directories, size_t size) {
    std::vector<Entry> entries = {shellEntry()};
    for (int i = 0; i < count; ++i) {
      entries.push_back({"d" + std::to_string(i % directories) + "/f" + std::to_string(i),
                         Kind::File,
                         std::string(size, static_cast<char>('a' + i % 26)),
                         {}});
    }
    pack(entries);
  }

  RunOptions options(std::vector<std::string> args = {}, std::vector<std::string> env = {}) {
    RunOptions o;
    o.argv = {app().string()};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = testing_support::baseEnvironment(tmp());
    o.env.insert(o.env.end(), env.begin(), env.end());
    return o;
  }
  RunResult launch(std::vector<std::string> args = {}, std::vector<std::string> env = {}) {
    return testing_support::run(app(), options(args, env));
  }

  // The unpack directory's name when the start time is fixed to 1_1.
  fsys::path unpackDirOf(pid_t pid) const {
    return tmp() / ("onefile_" + std::to_string(pid) + "_1_1");
  }
  std::vector<std::string> leftovers() const { return testing_support::listDir(tmp()); }

  testing_support::ScopedTempDir dir_;
};

}  // namespace launcher_testing
