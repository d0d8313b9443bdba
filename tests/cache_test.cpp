// The packager's unpack directory: a fresh directory of its template, and the
// cache that a template without {PID} and {TIME} names: published whole,
// found complete, replaced when damaged or updated, never used when another
// user could have planted it, and given up for the temporary directory, with
// a warning, when it can't be used.
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "launcher_fixture.h"

namespace {

using namespace launcher_testing;

// The skippable frame that carries the template and the key.
std::string settingsFrame(const std::string& key, const std::string& path_template) {
  std::string content = "OFUNPACK";
  content += '\x01';
  content += key;
  content += path_template;
  content += '\0';
  std::string frame = "\x5e\x2a\x4d\x18";
  for (int i = 0; i < 4; ++i) frame += static_cast<char>(content.size() >> (8 * i));
  return frame + content;
}

// A key that tells one version of a packed application from another.
std::string keyOf(char version) { return std::string(32, version); }
std::string keyName(char version) {
  char hex[3];
  snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(version));
  std::string name;
  for (int i = 0; i < 16; ++i) name += hex;
  return name;
}

// The script every shell entry runs in: the directory it was unpacked to.
const std::string kDirOfScript = "d=$(dirname \"$(readlink /proc/$$/exe)\"); ";

class CacheTest : public LauncherTest {
 protected:
  fsys::path cache() const { return dir_ / "cache"; }

  // The shell and `files` files of known contents, packed with the cache
  // template (or `path_template`) and the key of `version`.
  void packVersion(char version, int files = 20, std::string path_template = "") {
    if (path_template.empty()) path_template = cache().string();
    std::vector<Entry> entries = {shellEntry()};
    for (int i = 0; i < files; ++i) {
      entries.push_back(
          {"files/f" + std::to_string(i), Kind::File, std::string(1000 + i, version), {}});
    }
    entries.push_back({"link", Kind::Link, "files/f0", {}});
    const std::string stream =
        archive::compressStream(archive::encodeArchive(entries), fastFrames());
    packPayload(archive::makePayload(settingsFrame(keyOf(version), path_template) + stream));
  }

  // What the cache directory holds.
  std::vector<std::string> inCache() const {
    return fsys::exists(cache()) ? testing_support::listDir(cache()) : std::vector<std::string>{};
  }

  // The program prints its directory and the bytes of its files.
  static std::vector<std::string> reportArgs(const std::string& more = "") {
    return {"-c", kDirOfScript + "echo \"$d\"; cat \"$d\"/files/* | wc -c; " + more};
  }

  static std::string treeOf(char version, const fsys::path& cache_dir) {
    return (cache_dir / keyName(version) / "tree").string();
  }

  // Waits until the clock that times changes to files has passed the last
  // change to the tree's directories: a start stores their stamps only then.
  static void waitUntilSettled(const std::string& tree) {
    timespec newest = {};
    std::vector<std::string> directories = {tree};
    for (const auto& entry : fsys::recursive_directory_iterator(tree)) {
      if (entry.is_directory() && !entry.is_symlink()) directories.push_back(entry.path());
    }
    for (const std::string& directory : directories) {
      struct stat status;
      ASSERT_EQ(stat(directory.c_str(), &status), 0) << directory;
      if (status.st_ctim.tv_sec > newest.tv_sec ||
          (status.st_ctim.tv_sec == newest.tv_sec && status.st_ctim.tv_nsec > newest.tv_nsec)) {
        newest = status.st_ctim;
      }
    }
    for (timespec now;;) {
      ASSERT_EQ(clock_gettime(CLOCK_REALTIME_COARSE, &now), 0);
      if (now.tv_sec > newest.tv_sec ||
          (now.tv_sec == newest.tv_sec && now.tv_nsec > newest.tv_nsec)) {
        return;
      }
      sched_yield();
    }
  }

  // The bytes of `files` files of packVersion.
  static std::string bytesOf(int files) {
    size_t total = 0;
    for (int i = 0; i < files; ++i) total += 1000 + i;
    return std::to_string(total);
  }
};

TEST_F(CacheTest, FirstStartPublishesTheTreeAndLaterStartsRunItAsItIs) {
  packVersion('A');
  // The first run leaves a mark in its tree, which a later run finds: the
  // tree was not unpacked again.
  RunResult first = launch(reportArgs("touch \"$d/mark\""));
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(first.out, treeOf('A', cache()) + "\n" + bytesOf(20) + "\n");
  EXPECT_EQ(first.exitCode(), 0);
  RunResult later = launch(reportArgs("ls \"$d/mark\"; exit 7"));
  EXPECT_EQ(later.err, "");
  EXPECT_EQ(later.out,
            treeOf('A', cache()) + "\n" + bytesOf(20) + "\n" + treeOf('A', cache()) + "/mark\n");
  EXPECT_EQ(later.exitCode(), 7);
  EXPECT_EQ(inCache(), std::vector<std::string>{keyName('A')});
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(CacheTest, TemplateWithItsOwnPidOrTimeIsAFreshDirectoryRemovedAfterwards) {
  packVersion('A', 20, (dir_ / "fresh_{pid}").string());
  RunOptions o = options(reportArgs());
  pid_t pid = 0;
  o.before_exec = [&](pid_t started) { pid = started; };
  RunResult result = testing_support::run(app(), o);
  EXPECT_EQ(result.out,
            (dir_ / ("fresh_" + std::to_string(pid))).string() + "\n" + bytesOf(20) + "\n");
  EXPECT_EQ(result.exitCode(), 0);
  EXPECT_FALSE(fsys::exists(dir_ / ("fresh_" + std::to_string(pid))));
  EXPECT_TRUE(leftovers().empty());
}

// Damage to the tree, or the tree's directory owned by another user: the
// tree is not run but unpacked again, and the mark of the old one is gone.
// Once a later start has stored the stamps of the tree's directories, the
// next checks those and the program: what only changes a file in place is
// then not seen, and stamps that can't be read are not trusted.
TEST_F(CacheTest, DamagedTreeIsUnpackedAgain) {
  struct Case {
    const char* what;
    const char* damage;  // run in the tree, as root where it says chown
    bool needs_root;
    bool found_with_stamps;  // always found without them
  };
  const Case cases[] = {
      {"a file deleted", "rm files/f3", false, true},
      {"a file renamed", "mv files/f3 files/g3", false, true},
      {"a directory removed", "rm -r files", false, true},
      {"a file cut short", "truncate -s 10 files/f4", false, false},
      {"the program's execute bit gone", "chmod -x run", false, true},
      {"the tree owned by another user", "chown 12345 ..", true, true},
      {"the record gone", "rm ../record", false, true},
      {"a directory replaced by a link to a copy elsewhere that anyone may write to",
       "rm -rf ../../../elsewhere && cp -r files ../../../elsewhere && "
       "chmod 777 ../../../elsewhere && rm -r files && ln -s \"$PWD/../../../elsewhere\" files",
       false, true},
      {"a file cut short, the stamps damaged", "truncate -s 10 files/f4 && echo x > ../stamps",
       false, true},
      {"a file cut short, the stamps cut short",
       "truncate -s 10 files/f4 && truncate -s 100 ../stamps", false, true},
  };
  packVersion('A');
  for (bool with_stamps : {false, true}) {
    for (const Case& c : cases) {
      if (c.needs_root && getuid() != 0) continue;
      const std::string what = std::string(c.what) + (with_stamps ? ", with stamps" : "");
      const std::string tree = treeOf('A', cache());
      ASSERT_EQ(launch(reportArgs("touch \"$d/mark\"")).exitCode(), 0) << what;
      if (with_stamps) {
        waitUntilSettled(tree);
        ASSERT_EQ(launch(reportArgs()).exitCode(), 0) << what;
        ASSERT_TRUE(fsys::exists(fsys::path(tree).parent_path() / "stamps")) << what;
      }
      ASSERT_EQ(system(("cd '" + tree + "' && " + c.damage).c_str()), 0) << what;
      RunResult result = launch(reportArgs("ls \"$d/mark\" 2>/dev/null; true"));
      EXPECT_EQ(result.err, "") << what;
      if (with_stamps && !c.found_with_stamps) {
        EXPECT_EQ(result.out, tree + "\n" + std::to_string(std::stoi(bytesOf(20)) - 1004 + 10) +
                                  "\n" + tree + "/mark\n")
            << what;
        EXPECT_EQ(inCache(), std::vector<std::string>{keyName('A')}) << what;
        ASSERT_EQ(system(("rm -r '" + cache().string() + "'").c_str()), 0);
      } else {
        EXPECT_EQ(result.out, tree + "\n" + bytesOf(20) + "\n") << what;
        EXPECT_EQ(inCache(), std::vector<std::string>{keyName('A')}) << what;
      }
    }
  }
  // The damaged tree went without its removal following the link.
  EXPECT_EQ(testing_support::listDir(dir_ / "elsewhere").size(), 20u);
  EXPECT_TRUE(leftovers().empty());
}

// A program that adds files to its tree, as an interpreter adds its
// bytecode: the next start finds every entry there and runs the tree.
TEST_F(CacheTest, FilesTheProgramAddsLeaveTheTreeInUse) {
  packVersion('A');
  const std::string tree = treeOf('A', cache());
  ASSERT_EQ(launch(reportArgs()).exitCode(), 0);
  waitUntilSettled(tree);
  ASSERT_EQ(
      launch(reportArgs("mkdir \"$d/bytecode\"; touch \"$d/files/added\" \"$d/mark\"")).exitCode(),
      0);
  RunResult result = launch(reportArgs("ls \"$d/mark\""));
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, tree + "\n" + bytesOf(20) + "\n" + tree + "/mark\n");
}

// A tree of more directories than the stamps hold is checked entry by entry
// at every start: no stamps are stored, and a file cut short is found.
TEST_F(CacheTest, TreeOfMoreDirectoriesThanStampsHoldIsCheckedEntryByEntry) {
  constexpr int kDirectories = 2100;
  std::vector<Entry> entries = {shellEntry()};
  for (int i = 0; i < kDirectories; ++i) {
    entries.push_back({"d" + std::to_string(i) + "/f", Kind::File, "contents", {}});
  }
  const std::string stream = archive::compressStream(archive::encodeArchive(entries), fastFrames());
  packPayload(archive::makePayload(settingsFrame(keyOf('A'), cache().string()) + stream));
  const std::string tree = treeOf('A', cache());
  const std::vector<std::string> args = {
      "-c", kDirOfScript + "echo \"$d\"; ls \"$d/mark\" 2>/dev/null; true"};
  ASSERT_EQ(launch({"-c", kDirOfScript + "touch \"$d/mark\""}).exitCode(), 0);
  waitUntilSettled(tree);
  RunResult later = launch(args);
  EXPECT_EQ(later.out, tree + "\n" + tree + "/mark\n");
  EXPECT_FALSE(fsys::exists(fsys::path(tree).parent_path() / "stamps"));
  ASSERT_EQ(truncate((tree + "/d7/f").c_str(), 2), 0);
  RunResult damaged = launch(args);
  EXPECT_EQ(damaged.err, "");
  EXPECT_EQ(damaged.out, tree + "\n");
  EXPECT_TRUE(leftovers().empty());
}

// An updated packed file runs its own content; the older tree goes once no
// launch runs it, never while one does.
TEST_F(CacheTest, UpdatedFileRunsItsContentAndTheOldTreeGoesOnceUnused) {
  packVersion('A');
  Gate gate(dir_ / "go");
  testing_support::Process old_run(
      app(), options({"-c", kDirOfScript + "echo ready; read x < " + gate.path()}));
  old_run.readOutputUntil("ready\n");
  packVersion('B', 30);
  RunResult updated = launch(reportArgs());
  EXPECT_EQ(updated.out, treeOf('B', cache()) + "\n" + bytesOf(30) + "\n");
  std::vector<std::string> both = {keyName('A'), keyName('B')};
  std::vector<std::string> found = inCache();
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, both);
  gate.release();
  EXPECT_EQ(old_run.finish().exitCode(), 0);
  EXPECT_EQ(launch(reportArgs()).exitCode(), 0);
  EXPECT_EQ(inCache(), std::vector<std::string>{keyName('B')});
}

TEST_F(CacheTest, SixteenFirstStartsAtOncePublishOneTreeAndAllRunIt) {
  packVersion('A', 400);
  std::vector<std::unique_ptr<testing_support::Process>> runs;
  for (int i = 0; i < 16; ++i) {
    runs.push_back(std::make_unique<testing_support::Process>(app(), options(reportArgs())));
  }
  for (auto& run : runs) {
    RunResult result = run->finish();
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, treeOf('A', cache()) + "\n" + bytesOf(400) + "\n");
    EXPECT_EQ(result.exitCode(), 0);
  }
  EXPECT_EQ(inCache(), std::vector<std::string>{keyName('A')});
  EXPECT_TRUE(leftovers().empty());
}

// The windows of a first start that another start's removal of unused
// directories may meet, opened on purpose by holding the launcher as it
// returns from a call: its new private copy removed before it is opened and
// locked, and the damaged tree in the way of its publishing gone before it
// is moved aside. The start still publishes and runs its tree, without a
// warning.
TEST_F(CacheTest, FirstStartOutlivesARemovalBetweenItsSteps) {
  struct Case {
    const char* what;
    long call;     // held as it returns from this call ...
    long result;   // ... with this result
    bool damaged;  // a tree without its record stands in the way, and goes
  };
  const Case cases[] = {
      {"the new copy removed before it is opened", SYS_mkdirat, 0, false},
      {"the tree in the way gone before it is moved aside", SYS_renameat2, -EEXIST, true},
  };
  packVersion('A');
  const fsys::path key_dir = cache() / keyName('A');
  for (const Case& c : cases) {
    fsys::create_directories(cache());
    if (c.damaged) testing_support::writeFile(key_dir / "tree/run", "damaged");
    RunOptions o = options(reportArgs());
    o.after_exec = [&](pid_t pid) {
      runUntilReturnFrom(pid, [&](const user_regs_struct& regs) {
        return static_cast<long>(regs.orig_rax) == c.call &&
               static_cast<long>(regs.rax) == c.result;
      });
      // What a removal of unused directories does: the tree in the way, or
      // else the private copy (still empty), goes.
      for (const std::string& name : inCache()) {
        if ((name == keyName('A')) == c.damaged) fsys::remove_all(cache() / name);
      }
    };
    RunResult result = testing_support::run(app(), o);
    EXPECT_EQ(result.err, "") << c.what;
    EXPECT_EQ(result.out, treeOf('A', cache()) + "\n" + bytesOf(20) + "\n") << c.what;
    EXPECT_EQ(result.exitCode(), 0) << c.what;
    EXPECT_EQ(inCache(), std::vector<std::string>{keyName('A')}) << c.what;
    fsys::remove_all(cache());
  }
  EXPECT_TRUE(leftovers().empty());
}

// A start that lost the race to publish removes its private copy itself, as
// it publishes: it is held on a fifo entry while another start publishes,
// and the test holds the copy's lock, so that no look for unused trees (of
// its own or another launch) can take the copy for a stopped one's.
TEST_F(CacheTest, StartThatLostThePublishRaceRemovesItsOwnCopy) {
  const fsys::path fifo = dir_ / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::vector<Entry> held_entries = {
      shellEntry(), {"p", Kind::Link, fifo.string(), {}}, {"p", Kind::File, "through", {}}};
  const fsys::path held_app = dir_ / "bin/held";
  archive::writePackedFile(
      LAUNCHER_PATH, held_app,
      archive::makePayload(
          settingsFrame(keyOf('A'), cache().string()) +
          archive::compressStream(archive::encodeArchive(held_entries), fastFrames())));
  RunOptions o = options(reportArgs());
  o.argv[0] = held_app.string();
  testing_support::Process held(held_app.string(), o);
  ASSERT_TRUE(waitUntil([&] {
    std::ifstream wchan("/proc/" + std::to_string(held.pid()) + "/wchan");
    std::string where;
    wchan >> where;
    return where == "wait_for_partner";
  }));
  const std::vector<std::string> copies = inCache();
  ASSERT_EQ(copies.size(), 1u);
  const int copy_fd = open((cache() / copies[0]).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(copy_fd, 0);
  ASSERT_EQ(flock(copy_fd, LOCK_SH), 0);
  packVersion('A');
  EXPECT_EQ(launch(reportArgs()).out, treeOf('A', cache()) + "\n" + bytesOf(20) + "\n");
  EXPECT_EQ(readFile(fifo), "through");
  RunResult result = held.finish();
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, treeOf('A', cache()) + "\n" + bytesOf(20) + "\n");
  EXPECT_EQ(inCache(), std::vector<std::string>{keyName('A')});
  close(copy_fd);
  EXPECT_TRUE(leftovers().empty());
}

// After a program that ended before its launcher looked at the cache, every
// unused tree goes, not one: the launcher is held as it returns from
// starting its child until the child has ended.
TEST_F(CacheTest, AfterTheProgramEveryUnusedTreeGoes) {
  for (char version : {'B', 'C', 'D'}) {
    testing_support::writeFile(cache() / keyName(version) / "tree/run", "older");
  }
  packVersion('A');
  RunOptions o = options({"-c", "exit 3"});
  o.after_exec = [](pid_t pid) {
    pid_t child = 0;
    runUntilReturnFrom(pid, [&child](const user_regs_struct& regs) {
      const auto call = static_cast<long>(regs.orig_rax);
      child = static_cast<pid_t>(regs.rax);
      return call == SYS_vfork || call == SYS_clone || call == SYS_clone3;
    });
    pollfd ended{static_cast<int>(syscall(SYS_pidfd_open, child, 0)), POLLIN, 0};
    ASSERT_GE(ended.fd, 0);
    EXPECT_EQ(poll(&ended, 1, 20'000), 1);
    close(ended.fd);
  };
  RunResult result = testing_support::run(app(), o);
  EXPECT_EQ(result.exitCode(), 3);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(inCache(), std::vector<std::string>{keyName('A')});
  EXPECT_TRUE(leftovers().empty());
}

// A first start killed at any moment leaves nothing that a later start takes
// for a complete tree: that start runs every file with its contents, and
// removes what the killed ones left.
TEST_F(CacheTest, FirstStartKilledAtAnyMomentNeverLeavesATreeTakenForComplete) {
  packVersion('A', 600);
  std::mt19937 random(std::random_device{}());
  for (int round = 0; round < 25; ++round) {
    fsys::remove_all(cache());
    testing_support::Process killed(app(), options(reportArgs()));
    for (unsigned spin = random() % 20000; spin > 0; --spin) sched_yield();
    kill(killed.pid(), SIGKILL);
    killed.finish();
    RunResult result = launch(reportArgs());
    EXPECT_EQ(result.out, treeOf('A', cache()) + "\n" + bytesOf(600) + "\n") << round;
    EXPECT_EQ(result.exitCode(), 0) << round;
    EXPECT_EQ(inCache(), std::vector<std::string>{keyName('A')}) << round;
  }
  for (const auto& name : leftovers()) fsys::remove_all(tmp() / name);
}

// A termination signal while the first start unpacks (blocked in opening a
// fifo through a link) removes the private copy and ends quietly.
TEST_F(CacheTest, SignalDuringTheFirstUnpackingRemovesThePrivateCopy) {
  const fsys::path fifo = dir_ / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::vector<Entry> entries = {shellEntry(),
                                {"p", Kind::Link, fifo.string(), {}},
                                {"p", Kind::File, "through the fifo", {}}};
  const std::string stream = archive::compressStream(archive::encodeArchive(entries), fastFrames());
  packPayload(archive::makePayload(settingsFrame(keyOf('A'), cache().string()) + stream));
  testing_support::Process launcher(app(), options({"-c", "echo ran"}));
  ASSERT_TRUE(waitUntil([&] {
    std::ifstream wchan("/proc/" + std::to_string(launcher.pid()) + "/wchan");
    std::string where;
    wchan >> where;
    return where == "wait_for_partner";
  }));
  ASSERT_EQ(kill(launcher.pid(), SIGTERM), 0);
  RunResult result = launcher.finish();
  EXPECT_EQ(result.exitCode(), 128 + SIGTERM);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(inCache().empty());
}

// A cache directory that another user could have planted, or that can't be
// written, is not used: the program runs from the temporary directory, as
// without the cache, after one warning line that names the reason.
TEST_F(CacheTest, CacheThatCanNotBeTrustedOrWrittenGivesWayWithAWarning) {
  struct Case {
    const char* what;
    std::string prepare;  // a shell command; "CACHE" is the cache directory
    std::string reason;
    bool as_root;
  };
  const Case cases[] = {
      {"a symbolic link", "mkdir -p CACHE.real && ln -s CACHE.real CACHE", "it is a symbolic link",
       false},
      {"writable by others", "mkdir -p CACHE && chmod 777 CACHE", "others may write to it", false},
      {"another user's", "mkdir -p CACHE && chown 12345 CACHE", "it belongs to another user", true},
      {"not a directory", "touch CACHE", "Not a directory", false},
  };
  packVersion('A');
  for (const Case& c : cases) {
    if (c.as_root && getuid() != 0) continue;
    std::string prepare = std::regex_replace(c.prepare, std::regex("CACHE"), cache().string());
    ASSERT_EQ(system(prepare.c_str()), 0) << c.what;
    RunOptions o = options(reportArgs(), {"VELTRO_ONEFILE_START=1_1"});
    pid_t pid = 0;
    o.before_exec = [&](pid_t started) { pid = started; };
    RunResult result = testing_support::run(app(), o);
    EXPECT_EQ(result.err, "Warning, couldn't use the unpack cache '" + cache().string() + "': " +
                              c.reason + "; unpacking into a temporary directory instead.\n")
        << c.what;
    EXPECT_EQ(result.out, unpackDirOf(pid).string() + "\n" + bytesOf(20) + "\n") << c.what;
    EXPECT_EQ(result.exitCode(), 0) << c.what;
    EXPECT_TRUE(leftovers().empty()) << c.what;
    fsys::remove_all(cache());
    fsys::remove_all(cache().string() + ".real");
  }
}

// A cache below a directory that another user could change beneath it
// (anyone may write to it and it is not sticky, or it or a link to it is
// another user's) is not used: another user could have planted it. A sticky
// directory that anyone may write to, as /tmp, is fine.
TEST_F(CacheTest, CacheBelowADirectoryOthersControlIsNotUsed) {
  struct Case {
    const char* what;
    const char* prepare;  // "SHARED" is the directory above the cache
    std::string reason;   // empty: the cache is used
    bool as_root;
  };
  const Case cases[] = {
      {"anyone may write to it", "mkdir SHARED && chmod 777 SHARED",
       "anyone may write to a directory on its path", false},
      {"sticky, as /tmp", "mkdir SHARED && chmod 1777 SHARED", "", false},
      {"another user's", "mkdir SHARED && chown 12345 SHARED",
       "a directory on its path belongs to another user", true},
      {"another user's link",
       "mkdir SHARED.real && ln -s SHARED.real SHARED && chown -h 12345 SHARED",
       "a link on its path belongs to another user", true},
  };
  const fsys::path shared = dir_ / "shared";
  packVersion('A', 20, (shared / "app").string());
  for (const Case& c : cases) {
    if (c.as_root && getuid() != 0) continue;
    std::string prepare = std::regex_replace(c.prepare, std::regex("SHARED"), shared.string());
    ASSERT_EQ(system(prepare.c_str()), 0) << c.what;
    RunResult result = launch(reportArgs());
    const std::string warning = c.reason.empty()
                                    ? ""
                                    : "Warning, couldn't use the unpack cache '" +
                                          (shared / "app").string() + "': " + c.reason +
                                          "; unpacking into a temporary directory instead.\n";
    EXPECT_EQ(result.err, warning) << c.what;
    EXPECT_EQ(result.exitCode(), 0) << c.what;
    EXPECT_EQ(fsys::exists(shared / "app"), c.reason.empty()) << c.what;
    EXPECT_TRUE(leftovers().empty()) << c.what;
    fsys::remove_all(shared);
    fsys::remove_all(shared.string() + ".real");
  }
}

// Read-only and full: a file system of its own, mounted in a mount namespace.
TEST_F(CacheTest, ReadOnlyOrFullCacheGivesWayWithAWarning) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to mount";
  struct Case {
    const char* what;
    const char* options;
    std::string reason;
  };
  const Case cases[] = {
      {"read-only", "ro,mode=700,size=1m", "Read-only file system"},
      {"full", "mode=700,size=64k", "there is not enough room in it"},
  };
  packVersion('A', 100);
  for (const Case& c : cases) {
    fsys::create_directories(cache());
    RunResult result = launchOnTmpfs(cache(), c.options, reportArgs());
    EXPECT_EQ(result.err, "Warning, couldn't use the unpack cache '" + cache().string() + "': " +
                              c.reason + "; unpacking into a temporary directory instead.\n")
        << c.what;
    EXPECT_EQ(result.exitCode(), 0) << c.what;
    EXPECT_TRUE(leftovers().empty()) << c.what;
  }
}

// A cache that passes the check of its free bytes but fills up while the
// first start unpacks (a block to each small file, or no names left, at a
// file or at a directory; on the main thread or by the writer threads) is
// given up: the private copy goes, and the program runs from a fresh
// temporary directory after one warning.
TEST_F(CacheTest, CacheThatFillsUpWhileUnpackingGivesWayWithAWarning) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to mount";
  struct Case {
    const char* what;
    const char* options;
    int files;
    bool own_directories;  // each file in a directory of its own
    size_t size;
  };
  const Case cases[] = {
      {"a block to each small file", "mode=700,size=256k", 200, false, 100},
      {"no names left at a file", "mode=700,size=4m,nr_inodes=40", 100, false, 10},
      {"no names left at a directory", "mode=700,size=4m,nr_inodes=41", 100, true, 10},
      {"no names left at a file in a directory of its own", "mode=700,size=4m,nr_inodes=42", 100,
       true, 10},
      {"a block to each small file, by the writers", "mode=700,size=6m", 1100, false, 4097},
  };
  for (const Case& c : cases) {
    std::vector<Entry> entries = {shellEntry()};
    for (int i = 0; i < c.files; ++i) {
      const std::string name = std::to_string(i);
      entries.push_back({c.own_directories ? "d" + name + "/f" : "d/f" + name,
                         Kind::File,
                         std::string(c.size, 'x'),
                         {}});
    }
    const std::string stream =
        archive::compressStream(archive::encodeArchive(entries), fastFrames());
    packPayload(archive::makePayload(settingsFrame(keyOf('A'), cache().string()) + stream));
    fsys::create_directories(cache());
    // The program runs where the cache is mounted: it counts what the cache
    // holds, the files of its own directory, and the launcher's own
    // variables left in its environment.
    RunResult result = launchOnTmpfs(
        cache(), c.options,
        {"-c", kDirOfScript + "echo \"$d\"; ls -A '" + cache().string() +
                   "' | wc -l; find \"$d\" -type f | wc -l; env | grep -c ONEFILE_CACHE; true"});
    EXPECT_EQ(result.err, "Warning, couldn't use the unpack cache '" + cache().string() +
                              "': No space left on device; unpacking into a temporary "
                              "directory instead.\n")
        << c.what;
    EXPECT_TRUE(result.out.rfind((tmp() / "onefile_").string(), 0) == 0) << c.what << result.out;
    EXPECT_NE(result.out.find("\n0\n" + std::to_string(c.files + 1) + "\n0\n"), std::string::npos)
        << c.what << result.out;
    EXPECT_EQ(result.exitCode(), 0) << c.what;
    EXPECT_TRUE(leftovers().empty()) << c.what;
  }
}

// The launcher's own faults in the settings: a template that can't be
// expanded ends it as the default one does, and settings of an unknown
// version or cut short are damaged data.
TEST_F(CacheTest, SettingsThatCanNotServeEndTheLaunch) {
  const std::string stream =
      archive::compressStream(archive::encodeArchive({shellEntry()}), fastFrames());
  packPayload(archive::makePayload(settingsFrame(keyOf('A'), "{NOPE}/x") + stream));
  RunOptions o = options({"-c", "echo ran"});
  o.before_exec = [](pid_t pid) {
    rlimit no_core{0, 0};
    ASSERT_EQ(prlimit(pid, RLIMIT_CORE, &no_core, nullptr), 0);
  };
  RunResult result = testing_support::run(app(), o);
  EXPECT_EQ(result.err, "Error, couldn't runtime expand spec '{NOPE}/x'.\n");
  EXPECT_EQ(result.termSignal(), SIGABRT);
  std::string other_version = settingsFrame(keyOf('A'), cache().string());
  other_version[8 + 8] = '\x02';
  std::string cut = settingsFrame(keyOf('A'), cache().string());
  cut.pop_back();  // the template's terminator
  cut[4] = static_cast<char>(cut[4] - 1);
  for (const std::string& settings : {other_version, cut}) {
    packPayload(archive::makePayload(settings + stream));
    RunResult damaged = launch({"-c", "echo ran"});
    EXPECT_EQ(damaged.out, "Error, couldn't decode attached data.\n");
    EXPECT_EQ(damaged.exitCode(), 2);
  }
  EXPECT_TRUE(leftovers().empty());
  EXPECT_FALSE(fsys::exists(cache()));
}

}  // namespace
