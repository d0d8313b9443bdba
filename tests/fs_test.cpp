#include "fs/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/scoped_temp_dir.h"

// The test binary is linked with --wrap for mkdir and access, so that the
// directory calls the launcher's code makes can be recorded in order.
namespace {
bool recording = false;
std::vector<std::string> calls;
}  // namespace

extern "C" int __real_mkdir(const char* path, mode_t mode);
extern "C" int __real_access(const char* path, int mode);
extern "C" int __wrap_mkdir(const char* path, mode_t mode) {
  if (recording) calls.push_back(std::string("mkdir ") + path);
  return __real_mkdir(path, mode);
}
extern "C" int __wrap_access(const char* path, int mode) {
  if (recording) calls.push_back(std::string("access ") + path);
  return __real_access(path, mode);
}

namespace {

namespace fsys = std::filesystem;
using testing_support::ScopedTempDir;
using testing_support::writeFile;

class CreateContainingDirectoryTest : public ::testing::Test {
 protected:
  // Runs `call` and returns the directory calls it made, with the test
  // directory's path written as "T".
  template <typename F>
  std::vector<std::string> record(F call) {
    calls.clear();
    recording = true;
    call();
    recording = false;
    const std::string root = dir_.path().string();
    for (auto& c : calls) {
      if (size_t at = c.find(root); at != std::string::npos) c.replace(at, root.size(), "T");
    }
    return calls;
  }
  std::vector<std::string> cachedSince(int count) {
    std::vector<std::string> paths;
    for (int i = count; i < fs::created_dir_count; ++i) {
      std::string p = fs::created_dir_paths[i];
      paths.push_back("T" + p.substr(dir_.path().string().size()));
    }
    return paths;
  }
  std::string path(const std::string& relative) { return (dir_.path() / relative).string(); }
  ScopedTempDir dir_;
};

TEST_F(CreateContainingDirectoryTest, MissingLevelsAreMadeOutermostFirstAndCached) {
  int before = fs::created_dir_count;
  auto made = record([&] { fs::createContainingDirectory(path("U/a/b/f").c_str()); });
  EXPECT_EQ(made,
            (std::vector<std::string>{"access T/U/a/b", "mkdir T/U/a/b", "access T/U/a",
                                      "mkdir T/U/a", "access T/U", "mkdir T/U", "access T/U/a",
                                      "mkdir T/U/a", "access T/U/a/b", "mkdir T/U/a/b"}));
  EXPECT_EQ(cachedSince(before), (std::vector<std::string>{"T/U", "T/U/a", "T/U/a/b"}));
  EXPECT_TRUE(fsys::is_directory(path("U/a/b")));
  EXPECT_EQ(fsys::status(path("U/a")).permissions() & fsys::perms::all, fsys::perms::owner_all);

  EXPECT_TRUE(record([&] { fs::createContainingDirectory(path("U/a/b/g").c_str()); }).empty());
  EXPECT_EQ(record([&] { fs::createContainingDirectory(path("U/a/c/h").c_str()); }),
            (std::vector<std::string>{"access T/U/a/c", "mkdir T/U/a/c"}));
}

TEST_F(CreateContainingDirectoryTest, ExistingDirectoryCostsOneAccessAndIsCached) {
  fsys::create_directory(path("d"));
  int before = fs::created_dir_count;
  EXPECT_EQ(record([&] { fs::createContainingDirectory(path("d/f").c_str()); }),
            (std::vector<std::string>{"access T/d"}));
  EXPECT_EQ(cachedSince(before), (std::vector<std::string>{"T/d"}));
}

TEST_F(CreateContainingDirectoryTest, PathsWithNothingToCreateMakeNoCall) {
  for (const char* p : {"", "name", "/f"}) {
    EXPECT_TRUE(record([&] { fs::createContainingDirectory(p); }).empty()) << p;
  }
}

TEST_F(CreateContainingDirectoryTest, TrailingAndDoubledSlashesAreKeptAsSpelled) {
  int before = fs::created_dir_count;
  fs::createContainingDirectory(path("x/").c_str());
  fs::createContainingDirectory(path("x//f").c_str());
  EXPECT_EQ(cachedSince(before), (std::vector<std::string>{"T/x", "T/x/"}));
}

// Run in a child of its own: its two thousand levels would fill the cache.
TEST_F(CreateContainingDirectoryTest, LongestPathOfOneCharacterNamesNeedsNoDeepStack) {
  std::string p = dir_.path().string();
  while (p.size() + 2 <= 4095) p += "/d";
  p.resize(4095, 'd');
  EXPECT_EXIT(
      {
        fs::createContainingDirectory(p.c_str());
        _exit(fsys::is_directory(fsys::path(p).parent_path()) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(CreateContainingDirectoryTest, NonDirectoryInTheWayIsCachedAndLeftAlone) {
  writeFile(path("file"), "x");
  fs::createContainingDirectory(path("file/f").c_str());
  EXPECT_TRUE(fsys::is_regular_file(path("file")));
}

using CreateContainingDirectoryDeathTest = CreateContainingDirectoryTest;

TEST_F(CreateContainingDirectoryDeathTest, PathOfBufferSizeAborts) {
  std::string p = "/" + std::string(4095, 'a');
  EXPECT_DEATH(fs::createContainingDirectory(p.c_str()), "");
}

TEST_F(CreateContainingDirectoryTest, FullCacheStillCreatesButStoresNothing) {
  EXPECT_EXIT(
      {
        for (int i = 0; fs::created_dir_count < fs::kCreatedDirCapacity; ++i) {
          fs::createContainingDirectory(path("fill/" + std::to_string(i) + "/f").c_str());
        }
        fs::createContainingDirectory(path("late/f").c_str());
        bool ok =
            fs::created_dir_count == fs::kCreatedDirCapacity && fsys::is_directory(path("late"));
        _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(CreateContainingDirectoryTest, FreshDirectoryRefusesWhatAlreadyStandsThere) {
  EXPECT_TRUE(fs::createFreshDirectory(path("tmp/new").c_str()));
  EXPECT_EQ(fsys::status(path("tmp/new")).permissions() & fsys::perms::all, fsys::perms::owner_all);
  EXPECT_FALSE(fs::createFreshDirectory(path("tmp/new").c_str()));
  fsys::create_directory_symlink(path("tmp"), path("link"));
  EXPECT_FALSE(fs::createFreshDirectory(path("link").c_str()));
}

class RemoveDirectoryTest : public ::testing::Test {
 protected:
  std::string path(const std::string& relative) { return (dir_.path() / relative).string(); }
  ScopedTempDir dir_;
};

TEST_F(RemoveDirectoryTest, RemovesTreeWithoutFollowingLinks) {
  writeFile(path("outside/keep"), "k");
  writeFile(path("tree/file"), "f");
  writeFile(path("tree/.hidden"), "h");
  writeFile(path("tree/..x"), "x");
  writeFile(path("tree/sub/deeper/file"), "d");
  fsys::create_directory(path("tree/empty"));
  fsys::create_directory_symlink(path("outside"), path("tree/to_outside"));
  fsys::create_directory_symlink("sub", path("tree/to_inside"));
  fsys::create_symlink("missing", path("tree/dangling"));
  EXPECT_EQ(fs::removeDirectory(path("tree").c_str()), 0);
  EXPECT_FALSE(fsys::exists(fsys::symlink_status(path("tree"))));
  EXPECT_EQ(testing_support::readFile(path("outside/keep")), "k");
}

TEST_F(RemoveDirectoryTest, MissingDirectoryOrLinkToDirectoryIsRefused) {
  EXPECT_EQ(fs::removeDirectory(path("missing").c_str()), -1);
  writeFile(path("target/keep"), "k");
  fsys::create_directory_symlink(path("target"), path("link"));
  EXPECT_EQ(fs::removeDirectory(path("link").c_str()), -1);
  EXPECT_TRUE(fsys::exists(path("target/keep")));
}

// An immutable file can't be unlinked even by root; where the file system
// has no such flag the test is skipped.
TEST_F(RemoveDirectoryTest, EntryThatCannotBeRemovedStopsTheRemoval) {
  writeFile(path("tree/a/stuck/file"), "s");
  int fd = open(path("tree/a/stuck/file").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  int flags = FS_IMMUTABLE_FL;
  bool immutable = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  if (!immutable) {
    close(fd);
    if (getuid() == 0) GTEST_SKIP() << "no immutable files here";
    chmod(path("tree/a/stuck").c_str(), 0500);
  }
  EXPECT_EQ(fs::removeDirectory(path("tree").c_str()), -1);
  EXPECT_TRUE(fsys::exists(path("tree/a/stuck/file")));
  if (immutable) {
    flags = 0;
    ioctl(fd, FS_IOC_SETFLAGS, &flags);
    close(fd);
  }
}

}  // namespace
