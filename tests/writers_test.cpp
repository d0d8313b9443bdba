// Archives large enough for the writer threads: the unpacked tree, the
// messages and the statuses are those of the one-thread unpacking.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "launcher_fixture.h"
#include "settings_frame.h"

namespace {

using namespace launcher_testing;

// Bytes that differ at every offset of a file, so that a piece written at a
// wrong place shows.
std::string numbered(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  uint32_t state = seed * 2654435761u + 1;
  for (char& c : bytes) {
    state = state * 1664525u + 1013904223u;
    c = static_cast<char>(state >> 24);
  }
  return bytes;
}

// Files enough to pass the archive size at which the writers start.
void addFiller(std::vector<Entry>& entries, size_t total) {
  constexpr size_t kSize = 20'000;
  for (size_t i = 0; i * kSize < total; ++i) {
    entries.push_back({"fill/d" + std::to_string(i % 10) + "/f" + std::to_string(i),
                       Kind::File,
                       numbered(kSize, static_cast<unsigned>(i + 100)),
                       {}});
  }
}

// What a tree holds: per relative path, its kind and mode and its contents
// or link target.
std::map<std::string, std::string> snapshot(const fsys::path& root) {
  std::map<std::string, std::string> found;
  for (const auto& item : fsys::recursive_directory_iterator(root)) {
    struct stat status;
    EXPECT_EQ(lstat(item.path().c_str(), &status), 0) << item.path();
    char mode[16];
    snprintf(mode, sizeof mode, "%o ", status.st_mode & 07777);
    std::string value = mode;
    if (S_ISLNK(status.st_mode)) {
      value += "link " + fsys::read_symlink(item.path()).string();
    } else if (S_ISDIR(status.st_mode)) {
      value += "dir";
    } else {
      value += "file " + readFile(item.path());
    }
    found[item.path().lexically_relative(root).string()] = value;
  }
  return found;
}

// The nice value of every thread of process `pid`.
std::vector<int> threadNiceValues(pid_t pid) {
  std::vector<int> values;
  for (const auto& task : fsys::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // The fields after the command name, which ends with the last ')': the
    // nice value is the 17th of them.
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    for (int i = 0; i < 17; ++i) fields >> field;
    values.push_back(std::stoi(field));
  }
  return values;
}

// Reads exactly `size` bytes from `fd`; fewer when it fails.
std::string readExactly(int fd, size_t size) {
  std::string bytes(size, '\0');
  size_t done = 0;
  while (done < size) {
    ssize_t n = read(fd, bytes.data() + done, size - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  bytes.resize(done);
  return bytes;
}

class LargeArchiveTest : public LauncherTest {
 protected:
  // Runs the packed file with a shell script that copies the unpack
  // directory to `copy`, and returns what the copy holds. On a tmpfs of its
  // own, when asked (the test must be root).
  std::map<std::string, std::string> unpackAndSnapshot(bool on_tmpfs = false) {
    const fsys::path copy = dir_ / "copy";
    std::vector<std::string> args = {
        "-c", "cp -a \"$(dirname \"$(readlink /proc/$$/exe)\")\" '" + copy.string() + "'"};
    RunResult result = on_tmpfs ? launchOnTmpfs(tmp(), "size=64m", args) : launch(args);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exitCode(), 0);
    std::map<std::string, std::string> found = snapshot(copy);
    fsys::remove_all(copy);
    EXPECT_TRUE(leftovers().empty());
    return found;
  }
};

TEST_F(LargeArchiveTest, UnpacksEveryKindOfEntryAsTheOneThreadUnpackingDoes) {
  const std::string large = numbered(1'000'003, 1);
  const std::string exec = numbered(300'000, 2);
  const std::string piece = numbered(128 * 1024, 3);
  const std::string piece_and_one = numbered(128 * 1024 + 1, 4);
  const std::string first_dup = numbered(500'000, 5);
  std::vector<Entry> entries = {
      shellEntry(),
      {"big/large", Kind::File, large, {}},
      {"big/piece", Kind::File, piece, {}},
      {"big/piece_and_one", Kind::File, piece_and_one, {}},
      {"x/exec", Kind::File, exec, uint8_t{1}},
      {"x/empty", Kind::File, "", {}},
      {"x/empty_exec", Kind::File, "", uint8_t{5}},
      // A later entry of the same path wins, also over a longer one.
      {"dup", Kind::File, first_dup, {}},
      {"link_to_dup", Kind::Link, "dup", {}},
      {"dup", Kind::File, "second", {}},
      // A file entry at a link's path writes through the link.
      {"link_to_dup", Kind::File, "through the link", {}},
      // A link entry replaces a file whose contents may still be on the way.
      {"replaced", Kind::File, numbered(400'000, 6), {}},
      {"replaced", Kind::Link, "big/large", {}},
      {"small_replaced", Kind::File, "small", {}},
      {"small_replaced", Kind::Link, "dup", {}},
      // Small files, which the writers create: the later entry wins.
      {"small_dup", Kind::File, "one", {}},
      {"small_dup", Kind::File, "two", {}},
      // One file by two names, through a link to its directory.
      {"real/x", Kind::File, "first", {}},
      {"real/y", Kind::File, "first", {}},
      {"linked", Kind::Link, "real", {}},
      {"linked/x", Kind::File, "second", {}},
      {"real/x", Kind::File, "third", {}},
      {"linked/y", Kind::File, "second", {}},
  };
  addFiller(entries, 3'000'000);
  std::map<std::string, std::string> expected = {
      {"run", "745 file " + readFile("/bin/sh")},
      {"big", "700 dir"},
      {"big/large", "644 file " + large},
      {"big/piece", "644 file " + piece},
      {"big/piece_and_one", "644 file " + piece_and_one},
      {"x", "700 dir"},
      {"x/exec", "745 file " + exec},
      {"x/empty", "644 file "},
      {"x/empty_exec", "745 file "},
      {"dup", "644 file through the link"},
      {"link_to_dup", "777 link dup"},
      {"replaced", "777 link big/large"},
      {"small_replaced", "777 link dup"},
      {"small_dup", "644 file two"},
      {"real", "700 dir"},
      {"real/x", "644 file third"},
      {"real/y", "644 file second"},
      {"linked", "777 link real"},
      {"fill", "700 dir"},
  };
  for (const auto& entry : entries) {
    if (entry.name.rfind("fill/", 0) != 0) continue;
    expected[entry.name] = "644 file " + entry.data;
    expected[fsys::path(entry.name).parent_path().string()] = "700 dir";
  }
  // Cut into frames that decoder threads decode ahead, the same name and a
  // name below a link lie in frames apart, and cuts fall inside names; in
  // frames of 1 MiB, most pieces of the larger files are written from the
  // frame they lie in.
  const std::string raw = archive::encodeArchive(entries);
  archive::FrameOptions cut = fastFrames();
  for (size_t at = 1000; at < raw.size(); at += 97'003) cut.split_at.push_back(at);
  archive::FrameOptions mebibyte = fastFrames();
  mebibyte.frame_size = 1 << 20;
  // On a disk, writers write small files unnamed first and name them; in
  // memory (a tmpfs), they create them by name.
  struct Layout {
    archive::FrameOptions frames;
    bool on_tmpfs;
  };
  std::vector<Layout> layouts = {{fastFrames(), false}, {cut, false}, {mebibyte, false}};
  if (getuid() == 0) {
    layouts.push_back({fastFrames(), true});
  } else {
    std::cout << "[ SKIPPED  ] the tree on a tmpfs needs root to mount one\n";
  }
  for (const auto& [frames, on_tmpfs] : layouts) {
    const std::string what =
        (frames.frame_size != 0 ? "1 MiB frames"
                                : std::to_string(frames.split_at.size() + 1) + " frames") +
        (on_tmpfs ? " on a tmpfs" : "");
    packRaw(raw, frames);
    std::map<std::string, std::string> found = unpackAndSnapshot(on_tmpfs);
    for (const auto& [name, value] : found) EXPECT_EQ(expected.count(name), 1u) << what << name;
    for (const auto& [name, value] : expected) {
      EXPECT_TRUE(found[name] == value)
          << what << ": " << name << ": " << found[name].substr(0, 40);
    }
  }
}

// The writers run at the launcher's own priority: the main thread waits for
// pieces they hold, so a writer that other processes keep off the processors
// would hold the unpacking up. Looked at while the main thread writes an
// entry through a link into a fifo, which the test drains only afterwards.
TEST_F(LargeArchiveTest, WritersRunAtTheLaunchersPriority) {
  const fsys::path fifo = dir_ / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Open for reading and writing: the launcher's open returns at once, and
  // the test's reads wait for its bytes.
  const int drain = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(drain, 0);
  // More than a pipe holds: the launcher waits in its write, writers alive.
  const std::string through = numbered(1 << 20, 8);
  std::vector<Entry> entries = {shellEntry()};
  addFiller(entries, 3'000'000);
  entries.push_back({"to_fifo", Kind::Link, fifo.string(), {}});
  entries.push_back({"to_fifo", Kind::File, through, {}});
  pack(entries);
  std::vector<int> nice_values;
  std::string drained;
  std::thread reader;
  RunOptions o = options({"-c", "exit 0"});
  o.before_exec = [&](pid_t started) {
    reader = std::thread([&, started] {
      std::string first = readExactly(drain, 1);
      nice_values = threadNiceValues(started);
      drained = first + readExactly(drain, through.size() - first.size());
    });
  };
  RunResult result = testing_support::run(app(), o);
  reader.join();
  close(drain);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exitCode(), 0);
  EXPECT_TRUE(drained == through);
  EXPECT_GE(nice_values.size(), 2u) << "no writer was running";
  const int own = getpriority(PRIO_PROCESS, 0);
  for (int value : nice_values) EXPECT_EQ(value, own);
  EXPECT_TRUE(leftovers().empty());
}

// A write that fails (a file size limit, with SIGXFSZ ignored) in an early
// entry is reported, not what fails after it: the main thread may have gone
// on decoding and creating while the writer was still at it.
TEST_F(LargeArchiveTest, FirstFailingEntryInArchiveOrderIsReported) {
  constexpr rlim_t kRoom = 1 << 20;
  struct Case {
    const char* what;
    bool truncate_stream;  // else: a later entry cannot be created
  };
  const Case cases[] = {{"a later entry cannot be created", false},
                        {"the stream ends early after it", true}};
  signal(SIGXFSZ, SIG_IGN);
  for (const Case& c : cases) {
    std::vector<Entry> entries = {shellEntry(), {"a/b", Kind::File, "b", {}}};
    addFiller(entries, 2'000'000);
    entries.push_back({"big", Kind::File, numbered(3 * kRoom, 7), {}});
    if (!c.truncate_stream) entries.push_back({"a", Kind::File, "blocked", {}});
    std::string stream = archive::compressStream(archive::encodeArchive(entries), fastFrames());
    if (c.truncate_stream) stream.resize(stream.size() - 1000);
    packPayload(archive::makePayload(stream));
    RunOptions o = options();
    o.before_exec = [&](pid_t started) {
      rlimit limit{kRoom, kRoom};
      ASSERT_EQ(prlimit(started, RLIMIT_FSIZE, &limit, nullptr), 0);
    };
    RunResult result = testing_support::run(app(), o);
    EXPECT_EQ(result.err, "Error, couldn't unpack file to target path.: File too large\n")
        << c.what;
    EXPECT_EQ(result.out, "") << c.what;
    EXPECT_EQ(result.exitCode(), 2) << c.what;
    for (const auto& name : leftovers()) fsys::remove_all(tmp() / name);
  }
  signal(SIGXFSZ, SIG_DFL);
}

// File systems that report a write's failure when the file is closed (NFS,
// FUSE, quotas): a close that fails is the file's write failure. Every close
// fails here, and the small files go to the writers whole, each created,
// written and closed by one of them; the program, a plain file that could
// not be started, is one of them. Nothing runs, in the temporary directory
// or in the cache the packer chose, which publishes nothing.
TEST_F(LargeArchiveTest, FileWhoseCloseFailsIsAWriteFailure) {
#ifndef LAUNCHER_IS_STATIC
  GTEST_SKIP() << "the loader of a dynamically linked launcher fails at its own close";
#endif
  const fsys::path cache = dir_ / "cache";
  std::vector<Entry> entries = {{"run", Kind::File, "#!/bin/sh\necho ran\n", {}}};
  addFiller(entries, 5'000'000);
  const std::string stream = archive::compressStream(archive::encodeArchive(entries), fastFrames());
  archive::UnpackSettings settings;
  settings.unpack_template = cache.string();
  settings.key.fill(0x5a);
  // Where files are created unnamed first, in the cache, and in memory,
  // where they are created by name.
  struct Case {
    const char* what;
    bool cached;
    bool on_tmpfs;
  };
  const Case cases[] = {
      {"temporary directory", false, false},
      {"cache", true, false},
      {"temporary directory on a tmpfs", false, true},
  };
  for (const Case& c : cases) {
    if (c.on_tmpfs && getuid() != 0) {
      std::printf("skipped the tmpfs: needs root to mount\n");
      continue;
    }
    packPayload(archive::makePayload(
        (c.cached ? archive::encodeSettingsFrame(settings) : std::string()) + stream));
    RunOptions o = options();
    if (c.on_tmpfs) o.tmpfs = tmp().string();
    o.failing_calls = {{SYS_close, EIO}};
    RunResult result = testing_support::run(app(), o);
    EXPECT_EQ(result.err, "Error, couldn't unpack file to target path.: Input/output error\n")
        << c.what;
    EXPECT_EQ(result.out, "") << c.what;
    EXPECT_EQ(result.exitCode(), 2) << c.what;
    EXPECT_TRUE(leftovers().empty()) << c.what;
  }
  std::vector<std::string> published;
  for (const auto& item : fsys::recursive_directory_iterator(cache)) {
    if (item.path().filename() == "tree") published.push_back(item.path());
  }
  EXPECT_EQ(published, std::vector<std::string>{});
}

// The failure of the entry in hand, or of an earlier entry whose file a
// writer was to create: the first in archive order is reported, whichever
// thread met it.
TEST_F(LargeArchiveTest, EntryThatCannotBeCreatedIsReported) {
  struct Case {
    const char* what;
    std::vector<Entry> after_filler;
    const char* reported;
  };
  const Case cases[] = {
      {"a link where a directory stands", {{"a", Kind::Link, "run", {}}}, "a"},
      {"a small file where a directory stands", {{"a", Kind::File, "x", {}}}, "a"},
      {"a file below a small file",
       {{"f", Kind::File, "x", {}}, {"f/g", Kind::File, "y", {}}},
       "f/g"},
      {"a small file's failure before a later one",
       {{"a", Kind::File, "x", {}}, {"c/d", Kind::File, "y", {}}, {"c", Kind::Link, "run", {}}},
       "a"},
  };
  for (const Case& c : cases) {
    std::vector<Entry> entries = {shellEntry(), {"a/b", Kind::File, "b", {}}};
    addFiller(entries, 5'000'000);
    entries.insert(entries.end(), c.after_filler.begin(), c.after_filler.end());
    pack(entries);
    RunOptions o = options({}, {"VELTRO_ONEFILE_START=1_1"});
    pid_t pid = 0;
    o.before_exec = [&](pid_t started) { pid = started; };
    RunResult result = testing_support::run(app(), o);
    EXPECT_EQ(result.err, "Error, failed to open '" + (unpackDirOf(pid) / c.reported).string() +
                              "' for writing.\n")
        << c.what;
    EXPECT_EQ(result.exitCode(), 2) << c.what;
    EXPECT_TRUE(leftovers().empty()) << c.what;
    for (const auto& name : leftovers()) fsys::remove_all(tmp() / name);
  }
}

// Executable files are opened by the main thread and stay open until their
// contents are written. Behind a large file thousands of them still unpack
// under a small descriptor limit, also when the caller holds most of the
// descriptors already (a server, say).
TEST_F(LargeArchiveTest, ManyOpenFilesStayWithinTheDescriptorLimit) {
  std::vector<Entry> entries = {shellEntry(), {"big", Kind::File, numbered(4 << 20, 1), {}}};
  for (int i = 0; i < 3000; ++i) {
    entries.push_back({"x/e" + std::to_string(i), Kind::File, numbered(100, i), uint8_t{1}});
  }
  pack(entries);
  struct Case {
    rlim_t limit;
    int held;  // descriptors open from 10 on when the launcher starts
  };
  for (const Case& c : {Case{128, 0}, Case{128, 100}, Case{24, 0}}) {
    const std::string what =
        "limit " + std::to_string(c.limit) + ", " + std::to_string(c.held) + " held";
    const std::string script = "d=$(dirname \"$(readlink /proc/$$/exe)\"); ls \"$d/x\" | wc -l";
    RunOptions o = options();
    // bash opens the held descriptors, then becomes the launcher.
    o.argv = {"bash",
              "-c",
              "for ((i = 10; i < 10 + " + std::to_string(c.held) +
                  "; ++i)); do eval \"exec $i</dev/null\"; done; exec \"$0\" \"$@\"",
              app().string(),
              "-c",
              script};
    o.before_exec = [&](pid_t started) {
      rlimit limit{c.limit, c.limit};
      ASSERT_EQ(prlimit(started, RLIMIT_NOFILE, &limit, nullptr), 0);
    };
    RunResult result = testing_support::run("/bin/bash", o);
    EXPECT_EQ(result.err, "") << what;
    EXPECT_EQ(result.out, "3000\n") << what;
    EXPECT_EQ(result.exitCode(), 0) << what;
    EXPECT_TRUE(leftovers().empty()) << what;
  }
}

// A file system that runs out of room for names fails at the entry that one
// thread fails at: creations, of directories too, happen in archive order.
// The one-thread unpacking of the same entries behind a small first file
// tells which entry that is.
TEST_F(LargeArchiveTest, RunningOutOfInodesNamesTheEntryOneThreadNames) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to mount a small file system";
  auto packBehind = [&](const std::string& first) {
    std::vector<Entry> entries = {shellEntry(), {"big", Kind::File, first, {}}};
    for (int i = 0; i < 200; ++i) {
      entries.push_back({(i % 50 == 49 ? "g" : "f") + std::string("/s") + std::to_string(i),
                         Kind::File, "s", uint8_t(i % 2)});
    }
    pack(entries);
  };
  auto failingEntry = [&]() {
    RunResult result = launchOnTmpfs(tmp(), "nr_inodes=40,size=16m", {"-c", "echo ran"},
                                     {"VELTRO_ONEFILE_START=1_1"});
    EXPECT_EQ(result.exitCode(), 2) << result.err;
    EXPECT_EQ(result.out, "");
    std::smatch found;
    EXPECT_TRUE(std::regex_match(result.err, found,
                                 std::regex("Error, failed to open '.*/onefile_[0-9]+_1_1/(.*)' "
                                            "for writing.\n")))
        << result.err;
    return found.size() > 1 ? found[1].str() : std::string();
  };
  packBehind("x");
  const std::string expected = failingEntry();
  ASSERT_NE(expected, "");
  packBehind(numbered(4 << 20, 2));
  for (int run = 0; run < 5; ++run) EXPECT_EQ(failingEntry(), expected) << "run " << run;
  EXPECT_TRUE(leftovers().empty());
}

}  // namespace
