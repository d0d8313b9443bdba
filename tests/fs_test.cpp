#include "fs/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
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

// Each removal test runs twice: the removal alone, and after the head start
// that threads give a large tree (three threads, whatever the machine has),
// which must keep to the same rules.
class RemoveDirectoryTest : public ::testing::TestWithParam<bool> {
 protected:
  std::string path(const std::string& relative) { return (dir_.path() / relative).string(); }
  static int removeTree(const std::string& top) {
    if (GetParam()) fs::removeFilesInParallel(top.c_str(), 3);
    return fs::removeDirectory(top.c_str());
  }
  ScopedTempDir dir_;
};

INSTANTIATE_TEST_SUITE_P(Removal, RemoveDirectoryTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           return param.param ? "AfterThreadsRemovedFiles" : "Alone";
                         });

TEST_P(RemoveDirectoryTest, RemovesTreeWithoutFollowingLinks) {
  writeFile(path("outside/keep"), "k");
  writeFile(path("tree/file"), "f");
  writeFile(path("tree/.hidden"), "h");
  writeFile(path("tree/..x"), "x");
  writeFile(path("tree/sub/deeper/file"), "d");
  fsys::create_directory(path("tree/empty"));
  fsys::create_directory_symlink(path("outside"), path("tree/to_outside"));
  fsys::create_directory_symlink("sub", path("tree/to_inside"));
  fsys::create_symlink("missing", path("tree/dangling"));
  EXPECT_EQ(removeTree(path("tree")), 0);
  EXPECT_FALSE(fsys::exists(fsys::symlink_status(path("tree"))));
  EXPECT_EQ(testing_support::readFile(path("outside/keep")), "k");
}

TEST_P(RemoveDirectoryTest, MissingDirectoryOrLinkToDirectoryIsRefused) {
  EXPECT_EQ(removeTree(path("missing")), -1);
  writeFile(path("target/keep"), "k");
  fsys::create_directory_symlink(path("target"), path("link"));
  EXPECT_EQ(removeTree(path("link")), -1);
  EXPECT_TRUE(fsys::exists(path("target/keep")));
}

// An immutable file can't be unlinked even by root; where the file system
// has no such flag the test is skipped.
TEST_P(RemoveDirectoryTest, EntryThatCannotBeRemovedStopsTheRemoval) {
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
  EXPECT_EQ(removeTree(path("tree")), -1);
  EXPECT_TRUE(fsys::exists(path("tree/a/stuck/file")));
  if (immutable) {
    flags = 0;
    ioctl(fd, FS_IOC_SETFLAGS, &flags);
    close(fd);
  }
}

// Makes `levels` nested directories named "d" below `top`, with a file in
// the deepest, through descriptors: the path is far longer than PATH_MAX.
void makeDeepTree(const std::string& top, int levels) {
  fsys::create_directory(top);
  int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY);
  for (int i = 0; i < levels; ++i) {
    ASSERT_EQ(mkdirat(fd, "d", 0700), 0);
    int next = openat(fd, "d", O_RDONLY | O_DIRECTORY);
    close(fd);
    fd = next;
  }
  close(openat(fd, "file", O_CREAT | O_WRONLY, 0600));
  close(fd);
}

// The deepest tree a path buffer can name, removed in a thread with a
// quarter of a megabyte of stack and more levels than open descriptors.
TEST_P(RemoveDirectoryTest, DeepestTreeNeedsLittleStackAndFewDescriptors) {
  constexpr int kLevels = 2046;
  constexpr size_t kStack = 256 * 1024;
  makeDeepTree(path("tree"), kLevels);
  struct Job {
    std::string top;
    int result = 1;
  } job{path("tree")};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kStack);
  pthread_t thread;
  auto run = [](void* data) -> void* {
    auto* j = static_cast<Job*>(data);
    j->result = removeTree(j->top);
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attributes, run, &job), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
  EXPECT_EQ(job.result, 0);
  EXPECT_FALSE(fsys::exists(path("tree")));
}

// Mounts inside the tree, in a mount namespace of a child process of their
// own: the removal leaves every mount point and the directories above it,
// and takes everything else. A bind mount from the same file system has the
// same device number, so only mount identities tell it.
TEST_P(RemoveDirectoryTest, MountPointsAndWhatHoldsThemStay) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to make a mount namespace";
  writeFile(path("host/dir/keep"), "k");
  writeFile(path("host/file"), "f");
  writeFile(path("tree/a/b/mounted/placeholder"), "p");
  writeFile(path("tree/a/b/next"), "n");
  writeFile(path("tree/a/file_mount"), "x");
  writeFile(path("tree/a/plain"), "p");
  writeFile(path("tree/z/file"), "z");
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  pid_t child = fork();
  if (child == 0) {
    close(report[0]);
    auto bind = [](const std::string& from, const std::string& to) {
      return mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) == 0;
    };
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      _exit(3);
    }
    if (!bind(path("host/dir"), path("tree/a/b/mounted")) ||
        !bind(path("host/file"), path("tree/a/file_mount"))) {
      _exit(4);
    }
    int result = removeTree(path("tree"));
    std::set<std::string> paths;
    for (const auto& entry : fsys::recursive_directory_iterator(path("tree"))) {
      paths.insert(entry.path().string().substr(path("tree").size()));
    }
    std::string left = "result " + std::to_string(result) + "\n";
    for (const auto& p : paths) left += p + "\n";
    (void)!write(report[1], left.data(), left.size());
    _exit(0);
  }
  close(report[1]);
  std::string left;
  char buffer[4096];
  ssize_t n;
  while ((n = read(report[0], buffer, sizeof buffer)) > 0) left.append(buffer, n);
  close(report[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 3) GTEST_SKIP() << "no mount namespace here";
  ASSERT_EQ(status, 0);
  // Listed inside the namespace, where the mounts still stand.
  EXPECT_EQ(left,
            "result -1\n/a\n/a/b\n/a/b/mounted\n/a/b/mounted/keep\n/a/file_mount\n");
  EXPECT_EQ(testing_support::readFile(path("host/dir/keep")), "k");
  EXPECT_EQ(testing_support::readFile(path("host/file")), "f");
}

}  // namespace
