#include "fs/fs.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/fs.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sched.h>
#include <stdarg.h>
#include <stddef.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/scoped_temp_dir.h"

// The test binary is linked with --wrap for mkdir and access, so that the
// directory calls the launcher's code makes can be recorded in order, and for
// openat, so that a test can move a directory away just before the removal
// opens its parent.
namespace {
bool recording = false;
std::vector<std::string> calls;
// Where the directory is moved to as ".." is opened below it; empty for
// nothing.
std::string move_before_parent_open;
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
extern "C" int __real_openat(int dir_fd, const char* path, int flags, ...);
extern "C" int __wrap_openat(int dir_fd, const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  mode_t mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? va_arg(arguments, mode_t) : 0;
  va_end(arguments);
  if (!move_before_parent_open.empty() && std::string(path) == "..") {
    char here[4096];
    ssize_t length =
        readlink(("/proc/self/fd/" + std::to_string(dir_fd)).c_str(), here, sizeof here - 1);
    if (length > 0) {
      here[length] = '\0';
      rename(here, move_before_parent_open.c_str());
    }
    move_before_parent_open.clear();
  }
  return __real_openat(dir_fd, path, flags, mode);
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
  static int removeTree(const std::string& top, const fs::DirectoryIdentity& expected = {}) {
    if (GetParam()) fs::removeFilesInParallel(top.c_str(), 3, expected);
    return fs::removeDirectory(top.c_str(), expected);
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
// has no such flag the test is skipped. It stays, with the directories that
// hold it; everything else goes, before it in the walk and after.
TEST_P(RemoveDirectoryTest, EntryThatCannotBeRemovedStaysAndTheRestGoes) {
  writeFile(path("tree/a/stuck/file"), "s");
  for (const char* other :
       {"tree/0", "tree/a/0/x", "tree/a/stuck/0", "tree/a/stuck/z/x", "tree/a/z", "tree/z/x"}) {
    writeFile(path(other), "o");
  }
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
  std::vector<std::string> left;
  for (const auto& entry : fsys::recursive_directory_iterator(path("tree"))) {
    left.push_back(entry.path().string().substr(path("tree").size()));
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"/a", "/a/stuck", "/a/stuck/file"}));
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

// The deepest tree a path buffer can name, and deeper ones that only a
// program can make, removed in a thread with a quarter of a megabyte of
// stack and more levels than open descriptors.
TEST_P(RemoveDirectoryTest, DeepTreesNeedLittleStackAndFewDescriptors) {
  constexpr size_t kStack = 256 * 1024;
  for (int levels : {2046, 3000, 6000}) {
    makeDeepTree(path("tree"), levels);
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
    EXPECT_EQ(job.result, 0) << levels;
    EXPECT_FALSE(fsys::exists(path("tree"))) << levels;
  }
}

// Makes the system calls `numbers` fail with ENOSYS in this process from now on, as on a
// kernel that lacks them.
bool denySystemCalls(const std::vector<long>& numbers) {
  std::vector<sock_filter> program;
  program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
  for (long number : numbers) {
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(number), 0, 1));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS));
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

// Runs `prepare` and then `remove` in a child process with a mount namespace
// of its own, `remove` in a process of its own again, without `denied`
// system calls. Returns the removal's result and what is left below `top`,
// listed inside the namespace where the mounts still stand; "skip" where
// there is no mount namespace.
template <typename Prepare, typename Remove>
std::string removeInMountNamespace(const std::string& top, const std::vector<long>& denied,
                                   Prepare prepare, Remove remove) {
  int report[2];
  if (pipe(report) != 0) return "no pipe";
  pid_t child = fork();
  if (child == 0) {
    close(report[0]);
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      _exit(3);
    }
    if (!prepare()) _exit(4);
    pid_t remover = fork();
    if (remover == 0) {
      if (!denySystemCalls(denied)) _exit(5);
      _exit(remove() == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(remover, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) _exit(6);
    std::set<std::string> paths;
    if (fsys::exists(top)) {
      for (const auto& entry : fsys::recursive_directory_iterator(top)) {
        paths.insert(entry.path().string().substr(top.size()));
      }
    }
    std::string left = "result " + std::string(WEXITSTATUS(status) == 0 ? "0" : "-1") + "\n";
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
  waitpid(child, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 3) return "skip";
  if (status != 0) return "child failed with status " + std::to_string(status);
  return left;
}

bool bindMount(const std::string& from, const std::string& to) {
  return mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

// Mounts inside the tree: the removal leaves every mount point and the
// directories above it, and takes everything else. A bind mount from the same
// file system has the same device number, so only mount identities tell it;
// without openat2, statx's mount ids do, and without those too, only mounts of
// other file systems (a tmpfs) can be told.
TEST_P(RemoveDirectoryTest, MountPointsAndWhatHoldsThemStay) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to make a mount namespace";
  struct Case {
    const char* what;
    std::vector<long> denied;
    bool bind_mounts;
  };
  const Case cases[] = {
      {"every call", {}, true},
      {"without openat2", {SYS_openat2}, true},
      {"without openat2 and statx", {SYS_openat2, SYS_statx}, false},
  };
  for (const Case& c : cases) {
    writeFile(path("host/dir/keep"), "k");
    writeFile(path("host/file"), "f");
    writeFile(path("tree/a/b/mounted/placeholder"), "p");
    writeFile(path("tree/a/b/next"), "n");
    writeFile(path("tree/a/file_mount"), "x");
    writeFile(path("tree/a/plain"), "p");
    writeFile(path("tree/t/placeholder"), "p");
    writeFile(path("tree/z/file"), "z");
    auto prepare = [&] {
      if (mount("none", path("tree/t").c_str(), "tmpfs", 0, "size=1m") != 0) return false;
      writeFile(path("tree/t/inside"), "i");
      return !c.bind_mounts || (bindMount(path("host/dir"), path("tree/a/b/mounted")) &&
                                bindMount(path("host/file"), path("tree/a/file_mount")));
    };
    std::string left = removeInMountNamespace(path("tree"), c.denied, prepare,
                                              [&] { return removeTree(path("tree")); });
    if (left == "skip") GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(left, c.bind_mounts ? "result -1\n/a\n/a/b\n/a/b/mounted\n/a/b/mounted/keep\n"
                                    "/a/file_mount\n/t\n/t/inside\n"
                                  : "result -1\n/t\n/t/inside\n")
        << c.what;
    EXPECT_EQ(testing_support::readFile(path("host/dir/keep")), "k") << c.what;
    EXPECT_EQ(testing_support::readFile(path("host/file")), "f") << c.what;
    fsys::remove_all(path("tree"));
  }
}

// The top itself may be what changed since it was made: a tree mounted over
// it, or another directory renamed into its place. The removal leaves either
// alone, with or without openat2.
TEST_P(RemoveDirectoryTest, WhatNowStandsAtTheTopIsLeftAlone) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to make a mount namespace";
  for (const std::vector<long>& denied : {std::vector<long>{}, std::vector<long>{SYS_openat2}}) {
    const std::string what = denied.empty() ? "every call" : "without openat2";
    writeFile(path("host/keep"), "k");
    writeFile(path("tree/file"), "f");
    const fs::DirectoryIdentity made = fs::identifyDirectory(path("tree").c_str());
    ASSERT_TRUE(made.known);
    for (bool with_identity : {true, false}) {
      std::string left = removeInMountNamespace(
          path("host"), denied, [&] { return bindMount(path("host"), path("tree")); },
          [&] { return removeTree(path("tree"), with_identity ? made : fs::DirectoryIdentity{}); });
      if (left == "skip") GTEST_SKIP() << "no mount namespace here";
      EXPECT_EQ(left, "result -1\n/keep\n") << what << ", identity " << with_identity;
    }
    fsys::rename(path("tree"), path("old"));
    writeFile(path("tree/new"), "n");
    std::string left = removeInMountNamespace(
        path("tree"), denied, [] { return true; }, [&] { return removeTree(path("tree"), made); });
    EXPECT_EQ(left, "result -1\n/new\n") << what;
    fsys::remove_all(path("tree"));
    fsys::remove_all(path("old"));
    fsys::remove_all(path("host"));
  }
}

// A directory moved out of the tree while the walk is inside it: the walk
// finds that ".." is no longer the directory it came from and stops there,
// touching nothing outside.
TEST(RemoveDirectoryWalkTest, DirectoryMovedAwayDuringTheWalkLeadsNowhereOutside) {
  ScopedTempDir dir;
  const std::string top = (dir.path() / "tree").string();
  writeFile(dir.path() / "outside/keep", "k");
  writeFile(dir.path() / "tree/a/b/c/file", "f");
  move_before_parent_open = (dir.path() / "outside/moved").string();
  EXPECT_EQ(fs::removeDirectory(top.c_str()), -1);
  move_before_parent_open.clear();
  EXPECT_EQ(testing_support::readFile(dir.path() / "outside/keep"), "k");
  EXPECT_TRUE(fsys::exists(dir.path() / "outside/moved"));
}

}  // namespace
