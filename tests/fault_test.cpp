// Faults from outside, end to end: temp directories that cannot be written,
// are missing or fill up, a launcher file changed while it starts, damaged
// payloads, many copies at once and termination signals at random moments.
// Each case checks the message, its stream, the status and what is left on
// disk. Random choices come from a seed that every run prints; setting
// ONEFILE_FAULT_SEED repeats them.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "launcher_fixture.h"

namespace {

using namespace launcher_testing;

const char kHeaderMessage[] = "Error, couldn't find attached data header.\n";
const char kDecodeMessage[] = "Error, couldn't decode attached data.\n";
const char kExecMessage[] = "Error, couldn't launch child (exec): No such file or directory\n";

std::string openMessage(const fsys::path& path) {
  return "Error, failed to open '" + path.string() + "' for writing.\n";
}

// The script every shell entry below runs in: the directory it was unpacked to.
const char kUnpackDirOfScript[] = "d=$(dirname \"$(readlink /proc/$$/exe)\")";

unsigned faultSeed() {
  static const unsigned seed = [] {
    const char* fixed = getenv("ONEFILE_FAULT_SEED");
    unsigned chosen =
        fixed != nullptr ? static_cast<unsigned>(std::stoul(fixed)) : std::random_device{}();
    std::printf("fault tests: ONEFILE_FAULT_SEED=%u\n", chosen);
    return chosen;
  }();
  return seed;
}

std::string randomBytes(std::mt19937& random, size_t size) {
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// A frame of the codec's pre-1.0 format `version` (0x25 to 0x27): its magic
// number, then bytes that a decoder of that format would read as a header.
std::string legacyFrame(unsigned char version) {
  std::string frame = {static_cast<char>(version), '\xB5', '\x2F', '\xFD'};
  return frame + std::string(64, '\x01');
}

// Sets one resource limit's soft value for the test process, and so for
// every program it starts, until the end of the scope.
class ScopedSoftLimit {
 public:
  ScopedSoftLimit(int resource, rlim_t value) : resource_(resource) {
    getrlimit(resource_, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = value;
    setrlimit(resource_, &lowered);
  }
  ~ScopedSoftLimit() { setrlimit(resource_, &saved_); }
  ScopedSoftLimit(const ScopedSoftLimit&) = delete;
  ScopedSoftLimit& operator=(const ScopedSoftLimit&) = delete;

 private:
  int resource_;
  rlimit saved_;
};

// Waits, without reaping it, until `pid` has ended or `seconds` have passed;
// returns whether it ended. A process already reaped has ended.
bool endsWithin(pid_t pid, int seconds) {
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd ready{fd, POLLIN, 0};
  int result;
  do result = poll(&ready, 1, seconds * 1000);
  while (result < 0 && errno == EINTR);
  close(fd);
  return result == 1;
}

class FaultTest : public LauncherTest {
 protected:
  // Everything in the test's directory besides what the fixture made.
  std::vector<std::string> strays() const {
    std::vector<std::string> names;
    for (const auto& name : testing_support::listDir(dir_.path())) {
      if (name != "bin" && name != "tmp") names.push_back(name);
    }
    return names;
  }
};

// As root the permission bits of the temp directory do not apply, so the
// launcher then runs as an unprivileged user.
TEST_F(FaultTest, TempDirectoryThatCannotBeWrittenIsReported) {
  constexpr uid_t kUnprivileged = 54321;
  pack({shellEntry()});
  chmod(dir_.path().c_str(), 0755);
  chmod(tmp().c_str(), 0555);
  RunOptions o = options({"-c", "echo ran"}, {"VELTRO_ONEFILE_START=1_1"});
  if (getuid() == 0) o.uid = kUnprivileged;
  pid_t pid = 0;
  o.before_exec = [&](pid_t started) { pid = started; };
  RunResult result = testing_support::run(app(), o);
  EXPECT_EQ(result.err, openMessage(unpackDirOf(pid) / "run"));
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.exitCode(), 2);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(FaultTest, MissingTempDirectoryIsMadeWithItsParentsUnlessAFileBlocksIt) {
  pack({shellEntry()});
  testing_support::writeFile(dir_ / "file", "not a directory");
  struct Case {
    const char* temp;
    bool runs;
  };
  for (const Case& c : {Case{"tmp/a/b/c", true}, Case{"file/sub", false}}) {
    const fsys::path temp = dir_ / c.temp;
    RunOptions o = options({"-c", "echo ran"});
    o.env = testing_support::baseEnvironment(temp);
    o.env.push_back("VELTRO_ONEFILE_START=1_1");
    pid_t pid = 0;
    o.before_exec = [&](pid_t started) { pid = started; };
    RunResult result = testing_support::run(app(), o);
    if (c.runs) {
      EXPECT_EQ(result.out, "ran\n");
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(result.exitCode(), 0);
      // The parents stay, private and empty; the unpack directory went.
      for (const char* made : {"tmp/a", "tmp/a/b", "tmp/a/b/c"}) {
        EXPECT_EQ(fsys::status(dir_ / made).permissions(), fsys::perms::owner_all) << made;
      }
      EXPECT_TRUE(testing_support::listDir(temp).empty());
    } else {
      const fsys::path unpack_dir = temp / ("onefile_" + std::to_string(pid) + "_1_1");
      EXPECT_EQ(result.err, openMessage(unpack_dir / "run"));
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.exitCode(), 2);
      EXPECT_EQ(readFile(dir_ / "file"), "not a directory");
    }
  }
  EXPECT_EQ(strays(), std::vector<std::string>{"file"});
  fsys::remove_all(tmp() / "a");
  EXPECT_TRUE(leftovers().empty());
}

// A full file system, made with a file size limit: the launcher ignores
// SIGXFSZ while it unpacks, whatever the caller left it as, so the write
// fails with EFBIG and is reported; the failed launch removes what it wrote.
TEST_F(FaultTest, FileSystemFullMidFileStopsTheUnpacking) {
  constexpr rlim_t kRoom = 1 << 20;  // more than the shell
  const std::string data(3 * kRoom, 'd');
  pack({shellEntry(), {"big", Kind::File, data, {}}, {"after", Kind::File, "a", {}}});
  ScopedSoftLimit no_core(RLIMIT_CORE, 0);
  for (bool ignored : {true, false}) {
    RunOptions o = options({"-c", "echo ran"}, {"VELTRO_ONEFILE_START=1_1"});
    if (ignored) o.ignored_signals = {SIGXFSZ};
    o.before_exec = [&](pid_t started) {
      rlimit limit{kRoom, kRoom};
      ASSERT_EQ(prlimit(started, RLIMIT_FSIZE, &limit, nullptr), 0);
    };
    RunResult result = testing_support::run(app(), o);
    EXPECT_EQ(result.err, "Error, couldn't unpack file to target path.: File too large\n")
        << ignored;
    EXPECT_EQ(result.exitCode(), 2) << ignored;
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(leftovers().empty()) << ignored;
  }
}

// Beyond the planted directory and directory link: a plain file, and a link
// to a place that does not exist yet, which the launcher must not create.
TEST_F(FaultTest, PlantedFileOrDanglingLinkAtTheUnpackDirectoryIsRefused) {
  pack({shellEntry()});
  for (bool as_link : {false, true}) {
    fsys::path planted;
    RunOptions o = options({"-c", "echo ran"}, {"VELTRO_ONEFILE_START=1_1"});
    o.before_exec = [&](pid_t pid) {
      planted = unpackDirOf(pid);
      if (as_link) {
        fsys::create_symlink(dir_ / "wanted", planted);
      } else {
        testing_support::writeFile(planted, "planted");
      }
    };
    RunResult result = testing_support::run(app(), o);
    EXPECT_EQ(result.err, openMessage(planted / "run")) << as_link;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.exitCode(), 2);
    EXPECT_EQ(fsys::is_symlink(planted), as_link);
    if (!as_link) {
      EXPECT_EQ(readFile(planted), "planted");
    }
    EXPECT_TRUE(strays().empty()) << "created through the link";
    fsys::remove(planted);
  }
}

// With a checksum in the frame, one flipped byte anywhere in the payload
// ends in the header or decode message, or changes nothing the program sees;
// damaged contents are never handed to it. The data entry is random, so that
// its bytes are stored raw and a flip there changes exactly one byte.
TEST_F(FaultTest, FlippedPayloadByteNeverRunsOnDamagedData) {
  std::mt19937 random(faultSeed());
  SCOPED_TRACE("ONEFILE_FAULT_SEED=" + std::to_string(faultSeed()));
  const std::string data = randomBytes(random, 40'000);
  archive::FrameOptions frames = fastFrames();
  frames.checksum = true;
  const std::string payload = archive::makePayload(archive::compressStream(
      archive::encodeArchive({shellEntry(), {"data", Kind::File, data, {}}}), frames));
  // Header and frame header, the last block and checksum, the trailer, and
  // random places in between.
  std::set<size_t> offsets;
  for (size_t i = 0; i < 24; ++i) offsets.insert(i);
  for (size_t i = payload.size() - 40; i < payload.size(); ++i) offsets.insert(i);
  while (offsets.size() < 150) offsets.insert(random() % payload.size());
  const std::string script = std::string(kUnpackDirOfScript) + "; cat \"$d/data\"";
  std::map<std::string, int> outcomes;
  for (size_t offset : offsets) {
    std::string damaged = payload;
    damaged[offset] = static_cast<char>(damaged[offset] ^ (1 + random() % 255));
    packPayload(damaged);
    RunResult result = launch({"-c", script});
    const bool in_header_or_trailer = offset < 3 || offset >= payload.size() - 8;
    const std::string what = "flip at " + std::to_string(offset) + " of " +
                             std::to_string(payload.size()) + ": " + result.out.substr(0, 60);
    // The entries are written before the frame's checksum is checked: a
    // flip that turns a name into one that can't be created is reported as
    // that entry's failure, still before anything runs.
    const bool name_damaged =
        std::regex_match(result.err, std::regex("Error, failed to open '" + tmp().string() +
                                                "/onefile_[^/]*/[^]*' for writing.\n"));
    EXPECT_TRUE(result.err.empty() || (name_damaged && result.out.empty())) << what;
    if (result.exitCode() == 0) {
      EXPECT_TRUE(result.out == data) << what;
    } else {
      EXPECT_EQ(result.exitCode(), 2) << what;
      if (!name_damaged) {
        EXPECT_EQ(result.out, in_header_or_trailer ? kHeaderMessage : kDecodeMessage) << what;
      }
    }
    // A failed launch removes what it unpacked.
    EXPECT_TRUE(leftovers().empty()) << what;
    for (const auto& name : leftovers()) fsys::remove_all(tmp() / name);
    EXPECT_TRUE(strays().empty()) << what;
    ++outcomes[result.exitCode() == 0 ? "ran unchanged"
               : name_damaged         ? "a damaged name that can't be created"
                                      : result.out.substr(0, result.out.size() - 1)];
  }
  for (const auto& [outcome, count] : outcomes) std::printf("%4d x %s\n", count, outcome.c_str());
}

// Layouts the other end-to-end tests leave out.
TEST_F(FaultTest, DamagedLayoutsEndWithTheirMessage) {
  const std::string raw = archive::encodeArchive({shellEntry()});
  // Without a content size the frame header has a window descriptor (byte 5).
  archive::FrameOptions unsized = fastFrames();
  unsized.content_size = false;
  const std::string stream = archive::compressStream(raw, unsized);
  const uint64_t launcher_size = fsys::file_size(LAUNCHER_PATH);
  auto withTrailer = [&](uint64_t value) { return "ZQY" + stream + archive::trailer(value); };
  auto frameOf = [](const std::string& bytes) {
    return archive::makePayload(archive::compressStream(bytes, fastFrames()));
  };
  // Window descriptor 0x90 declares 256 MiB; the descriptor's dictionary bits
  // add a one-byte dictionary id.
  std::string huge_window = stream;
  huge_window[5] = static_cast<char>(0x90);
  std::string dictionary = stream;
  dictionary[4] = static_cast<char>(dictionary[4] | 0x01);
  dictionary.insert(6, 1, '\x07');
  archive::FrameOptions split = fastFrames();
  split.split_at = {raw.size() - 1};
  // Random bytes behind the end marker, in the same frame: the checksum
  // that follows them is the only guard of the archive's entries.
  std::mt19937 random(7);
  const std::string tail_payload = archive::makePayload(
      archive::compressStream(raw + randomBytes(random, 300'000), fastFrames()));
  std::string bad_checksum = tail_payload;
  const size_t checksum_byte = bad_checksum.size() - archive::trailer(0).size() - 1;
  bad_checksum[checksum_byte] = static_cast<char>(bad_checksum[checksum_byte] ^ 0x40);
  // The archive in three frames, which decoder threads decode ahead.
  const size_t third = raw.size() / 3;
  const std::string head = archive::compressStream(raw.substr(0, third), fastFrames());
  const std::string middle = archive::compressStream(raw.substr(third, third), fastFrames());
  const std::string tail = archive::compressStream(raw.substr(2 * third), fastFrames());
  std::string middle_checksum = middle;
  middle_checksum.back() ^= 0x01;
  std::string tail_damaged = tail;
  tail_damaged[tail.size() / 2] ^= 0x40;
  auto framesOf = [](const std::string& frames) { return archive::makePayload(frames); };
  struct Case {
    const char* what;
    std::string payload;
    const char* out;
  };
  const Case cases[] = {
      {"middle frame whose checksum fails", framesOf(head + middle_checksum + tail),
       kDecodeMessage},
      {"middle frame that declares more than it holds",
       framesOf(head + tool_testing::withDeclaredSize(middle, third + 1) + tail), kDecodeMessage},
      {"damaged frame after the frame that ends the archive",
       framesOf(head + middle + tail + tail_damaged), nullptr},
      {"middle frame that declares no size",
       framesOf(head + archive::compressStream(raw.substr(third, third), unsized) + tail), nullptr},
      {"trailer 1", withTrailer(1), kHeaderMessage},
      {"trailer 3: a header and no stream", "ZQY" + archive::trailer(3), kDecodeMessage},
      {"trailer 2^64-1", withTrailer(~uint64_t{0}), kHeaderMessage},
      {"trailer reaching the first byte of the file",
       withTrailer(launcher_size + 3 + stream.size()), kHeaderMessage},
      {"window over 128 MiB", archive::makePayload(huge_window), kDecodeMessage},
      {"frame naming a dictionary", archive::makePayload(dictionary), kDecodeMessage},
      {"link target without terminator",
       frameOf(raw.substr(0, raw.size() - 1) + "l" + '\0' + '\2' + std::string(1500, 't')),
       kDecodeMessage},
      {"content size beyond the stream",
       frameOf(raw.substr(0, raw.size() - 1) + "big" + '\0' + '\0' +
               archive::trailer(~uint64_t{0}) + "few bytes"),
       kDecodeMessage},
      {"end marker alone in a second frame",
       archive::makePayload(archive::compressStream(raw, split)), nullptr},
      {"bytes after the last frame that are no frame",
       archive::makePayload(stream + "not a frame at all"), nullptr},
      {"bytes after the end marker in its frame", tail_payload, nullptr},
      {"checksum that fails behind the end marker", bad_checksum, kDecodeMessage},
      // The pre-1.0 formats are refused as damage, not taken for a failed
      // allocation.
      {"frame of the codec's format 0.5", archive::makePayload(legacyFrame(0x25)), kDecodeMessage},
      {"frame of the codec's format 0.7", archive::makePayload(legacyFrame(0x27)), kDecodeMessage},
  };
  for (const auto& c : cases) {
    packPayload(c.payload);
    RunResult result = launch({"-c", "echo ran"});
    EXPECT_EQ(result.out, c.out != nullptr ? c.out : "ran\n") << c.what;
    EXPECT_EQ(result.err, "") << c.what;
    EXPECT_EQ(result.exitCode(), c.out != nullptr ? 2 : 0) << c.what;
    EXPECT_TRUE(leftovers().empty()) << c.what;
  }
}

// Runs the launcher on the first `count` processors it may use.
std::function<void(pid_t)> onProcessors(int count) {
  return [count](pid_t pid) {
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    cpu_set_t chosen;
    CPU_ZERO(&chosen);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
      if (CPU_ISSET(cpu, &allowed)) {
        CPU_SET(cpu, &chosen);
        ++taken;
      }
    }
    ASSERT_EQ(CPU_COUNT(&chosen), count);
    ASSERT_EQ(sched_setaffinity(pid, sizeof chosen, &chosen), 0);
  };
}

// Frames whose window descriptor lies: one that claims more than 128 MiB,
// or claims 128 KiB while its matches reach 600 KiB back, is damage on any
// number of processors, whether the reader decodes it through its window or
// a thread decodes it ahead. The second of two frames holds random bytes
// twice, 600 KiB apart, compressed with a 1 MiB window: larger than the
// window, it has a window descriptor (byte 5), which the cases rewrite.
TEST_F(FaultTest, FrameWithAWrongWindowIsDamageOnAnyNumberOfProcessors) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  if (CPU_COUNT(&allowed) < 3) GTEST_SKIP() << "needs three processors to decode frames ahead";
  std::mt19937 random(11);
  const std::string repeated = randomBytes(random, 600 << 10);
  const std::string raw =
      archive::encodeArchive({shellEntry(), {"data", Kind::File, repeated + repeated, {}}});
  const size_t split = 100'000;
  archive::FrameOptions wide = fastFrames();
  wide.window_log = 20;
  const std::string head = archive::compressStream(raw.substr(0, split), fastFrames());
  const std::string honest = archive::compressStream(raw.substr(split), wide);
  ASSERT_EQ(tool_testing::withWindowLog(honest, 20), honest);
  ASSERT_LT(honest.size(), repeated.size() + split) << "the copy was not matched";
  struct Case {
    const char* what;
    int window_log;
    bool runs;
  };
  const Case cases[] = {
      {"the window it was made with", 20, true},
      {"a 128 KiB window", 17, false},
      {"a 256 MiB window", 28, false},
      {"a 2 GiB window", 31, false},
  };
  for (const Case& c : cases) {
    packPayload(archive::makePayload(head + tool_testing::withWindowLog(honest, c.window_log)));
    for (int processors : {1, 3}) {
      const std::string what = std::string(c.what) + ", " + std::to_string(processors) + " cpus";
      RunOptions o = options({"-c", "exit 7"});
      o.before_exec = onProcessors(processors);
      RunResult result = testing_support::run(app(), o);
      EXPECT_EQ(result.out, c.runs ? "" : kDecodeMessage) << what;
      EXPECT_EQ(result.err, "") << what;
      EXPECT_EQ(result.exitCode(), c.runs ? 7 : 2) << what;
      EXPECT_TRUE(leftovers().empty()) << what;
    }
  }
}

// A stream of one frame of several MiB is decoded by a thread aside on more
// than one processor, and read behind it: damage in its middle or in its
// checksum ends the launch with the decode message, and the program runs only
// on the whole frame, on one processor as on three.
TEST_F(FaultTest, OneLargeFrameEndsAtItsDamageWhetherDecodedAsideOrNot) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  if (CPU_COUNT(&allowed) < 3) GTEST_SKIP() << "needs three processors to decode aside";
  // Words, so that the frame is made of compressed blocks.
  std::mt19937 random(5);
  const char* const words[] = {"alpha ", "beta ", "gamma ", "delta\n", "epsilon ", "zeta "};
  std::string data;
  while (data.size() < (6 << 20)) data += words[random() % 6];
  archive::FrameOptions frames = fastFrames();
  frames.checksum = true;
  const std::string stream = archive::compressStream(
      archive::encodeArchive({shellEntry(), {"data", Kind::File, data, {}}}), frames);
  ASSERT_EQ(ZSTD_findFrameCompressedSize(stream.data(), stream.size()), stream.size());
  struct Case {
    const char* what;
    size_t flip;  // offset in the stream, or none
  };
  const Case cases[] = {
      {"whole", SIZE_MAX},
      {"a byte flipped in the middle", stream.size() / 2},
      {"a byte of the checksum flipped", stream.size() - 2},
  };
  const std::string script = std::string(kUnpackDirOfScript) + "; cat \"$d/data\"";
  for (const Case& c : cases) {
    std::string damaged = stream;
    if (c.flip != SIZE_MAX) damaged[c.flip] = static_cast<char>(damaged[c.flip] ^ 0x5a);
    packPayload(archive::makePayload(damaged));
    for (int processors : {1, 3}) {
      const std::string what = std::string(c.what) + ", " + std::to_string(processors) + " cpus";
      RunOptions o = options({"-c", script});
      o.before_exec = onProcessors(processors);
      RunResult result = testing_support::run(app(), o);
      const bool whole = c.flip == SIZE_MAX;
      EXPECT_TRUE(result.out == (whole ? data : std::string(kDecodeMessage))) << what;
      EXPECT_EQ(result.err, "") << what;
      EXPECT_EQ(result.exitCode(), whole ? 0 : 2) << what;
      EXPECT_TRUE(leftovers().empty()) << what;
    }
  }
}

// The codec's own allocation failure is reported as such, not as damage: a
// frame that declares a 128 MiB window needs that much memory to decode.
TEST_F(FaultTest, DecoderWindowBeyondTheMemoryLimitIsAnAllocationFailure) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers reserve far more address space than the limit";
#endif
  constexpr rlim_t kAddressSpace = 64 << 20;
  archive::FrameOptions unsized = fastFrames();
  unsized.content_size = false;
  std::string stream = archive::compressStream(archive::encodeArchive({shellEntry()}), unsized);
  // The window descriptor, byte 5 of a frame without a content size: 2^27.
  stream[5] = static_cast<char>(0x88);
  packPayload(archive::makePayload(stream));
  for (bool limited : {false, true}) {
    RunOptions o = options({"-c", "echo ran"});
    o.before_exec = [&](pid_t pid) {
      rlimit limit{kAddressSpace, kAddressSpace};
      if (limited) {
        ASSERT_EQ(prlimit(pid, RLIMIT_AS, &limit, nullptr), 0);
      }
    };
    RunResult result = testing_support::run(app(), o);
    EXPECT_EQ(result.out, limited ? "Error, couldn't allocate memory.\n" : "ran\n") << limited;
    EXPECT_EQ(result.err, "") << limited;
    EXPECT_EQ(result.exitCode(), limited ? 2 : 0) << limited;
    EXPECT_TRUE(leftovers().empty()) << limited;
  }
}

// Every copy is held in its child until all have unpacked, so that all 50
// directories exist at the same time.
TEST_F(FaultTest, FiftyCopiesAtOnceEachUseTheirOwnDirectory) {
  constexpr size_t kCopies = 50;
  std::vector<Entry> entries = {shellEntry()};
  for (int i = 0; i < 20; ++i) {
    entries.push_back({"lib/f" + std::to_string(i),
                       Kind::File,
                       std::string(4096, static_cast<char>('a' + i)),
                       {}});
  }
  pack(entries);
  const fsys::path fifo = dir_ / "release";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Held open for writing until the release, so that each child's open of the
  // fifo returns at once and its read waits for the end of file.
  int release = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(release, 0);
  const std::string script = std::string(kUnpackDirOfScript) + "; exec 3< " + fifo.string() +
                             "; wc -c < \"$d/lib/f7\"; echo \"$d\"; echo held; read x <&3; exit 0";
  std::vector<std::unique_ptr<testing_support::Process>> copies;
  for (size_t i = 0; i < kCopies; ++i) {
    copies.push_back(std::make_unique<testing_support::Process>(app(), options({"-c", script})));
  }
  std::set<std::string> outputs;
  for (auto& copy : copies) {
    const std::string out = copy->readOutputUntil("held\n");
    EXPECT_TRUE(
        std::regex_match(out, std::regex("4096\n" + tmp().string() + "/onefile_" +
                                         std::to_string(copy->pid()) + "_[0-9]+_[0-9]+\nheld\n")))
        << out;
    outputs.insert(out);
  }
  EXPECT_EQ(outputs.size(), kCopies);
  EXPECT_EQ(leftovers().size(), kCopies);
  close(release);
  for (auto& copy : copies) {
    RunResult result = copy->finish();
    EXPECT_EQ(result.exitCode(), 0) << result.err;
    EXPECT_EQ(result.err, "");
  }
  EXPECT_TRUE(leftovers().empty());
}

// An archive in two frames whose second holds bytes behind the end marker:
// the checksum of the frame that ends the archive is checked too, although
// the first frame's end was met long before; a flipped byte in it means the
// program never runs.
TEST_F(FaultTest, ChecksumOfTheFrameHoldingTheEndMarkerIsChecked) {
  const std::string raw = archive::encodeArchive(
      {shellEntry(), {"a", Kind::File, std::string(200'000, 'a'), {}}, {"b", Kind::File, "b", {}}});
  const size_t split = raw.size() / 2;
  const std::string first = archive::compressStream(raw.substr(0, split), fastFrames());
  const std::string second =
      archive::compressStream(raw.substr(split) + std::string(300'000, 'j'), fastFrames());
  for (bool flipped : {false, true}) {
    std::string stream = first + second;
    if (flipped) stream.back() = static_cast<char>(stream.back() ^ 1);
    packPayload(archive::makePayload(stream));
    RunResult result = launch({"-c", "echo ran"});
    EXPECT_EQ(result.out, flipped ? kDecodeMessage : "ran\n") << flipped;
    EXPECT_EQ(result.exitCode(), flipped ? 2 : 0) << flipped;
    EXPECT_TRUE(leftovers().empty()) << flipped;
  }
}

// The program, run as root in a mount namespace of its own, mounts another
// tree over its own unpack directory. The removal finds that tree at the
// unpack directory's path, and must leave it alone: it is not the directory
// the launcher made, nor on its mount. A large tree, removed by threads too,
// the same.
TEST_F(FaultTest, TreeMountedOverTheUnpackDirectoryItselfIsLeftAlone) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to mount";
  const fsys::path elsewhere = dir_ / "elsewhere";
  for (int filler_files : {0, 600}) {
    std::vector<Entry> entries = {shellEntry()};
    for (int i = 0; i < filler_files; ++i) {
      entries.push_back({"fill/f" + std::to_string(i), Kind::File, std::string(8192, 'f'), {}});
    }
    pack(entries);
    fsys::create_directories(elsewhere / "sub");
    writeFile(elsewhere / "keep", "k");
    writeFile(elsewhere / "sub/keep", "s");
    const std::string script = std::string(kUnpackDirOfScript) + "; mount --bind '" +
                               elsewhere.string() + "' \"$d\" && echo mounted";
    RunOptions o = options({"-c", script});
    o.argv = {"unshare", "-m", "--propagation", "private", app().string(), "-c", script};
    RunResult result = testing_support::run("/usr/bin/unshare", o);
    EXPECT_EQ(result.out, "mounted\n") << filler_files;
    EXPECT_EQ(result.err, "") << filler_files;
    EXPECT_EQ(result.exitCode(), 0) << filler_files;
    EXPECT_EQ(readFile(elsewhere / "keep"), "k") << filler_files;
    EXPECT_EQ(readFile(elsewhere / "sub/keep"), "s") << filler_files;
    // The unpack directory, hidden under the mount while the removal ran.
    EXPECT_EQ(leftovers().size(), 1u) << filler_files;
    for (const auto& name : leftovers()) fsys::remove_all(tmp() / name);
    fsys::remove_all(elsewhere);
  }
}

// A termination signal at a random moment: as the launcher starts, while it
// unpacks, while its child runs, or as the child ends; sent to the launcher
// alone or, as a terminal does, to its whole process group; sometimes
// followed by a second one. The child waits on a fifo and exits as soon as
// it is released, so the grace period never runs out.
class RandomSignalTest : public FaultTest {
 protected:
  static constexpr int kChildStatus = 4;
  enum Phase { kStarting, kUnpacking, kChildRunning, kChildEnding, kPhases };

  struct Plan {
    Phase phase;
    bool to_group;
    std::vector<int> sent;
    unsigned spin;  // yields before the signal, spreading the moments
  };

  static Plan draw(std::mt19937& random) {
    const int signals[] = {SIGINT, SIGTERM, SIGQUIT};
    Plan plan{static_cast<Phase>(random() % kPhases),
              random() % 2 == 0,
              {signals[random() % 3]},
              static_cast<unsigned>(random() % 4000)};
    if (random() % 4 == 0) plan.sent.push_back(signals[random() % 3]);
    return plan;
  }

  static const char* phaseName(Phase phase) {
    const char* const names[] = {"starting", "unpacking", "child running", "child ending"};
    return names[phase];
  }

  static std::string describe(const Plan& plan) {
    return std::string(phaseName(plan.phase)) + ", " + strsignal(plan.sent[0]) +
           (plan.sent.size() > 1 ? " and another" : "") +
           (plan.to_group ? " to the group" : " to the launcher");
  }

  // Starts the launcher, signals it as planned and returns how it ended;
  // `hung` when it had not ended 30 seconds later.
  RunResult runWith(const Plan& plan, bool& hung) {
    const fsys::path fifo = dir_ / "go";
    EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Opened for reading and writing, so that neither side's open waits.
    const int go = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    RunOptions o = options({"-c", "exec 3< " + fifo.string() + "; echo ready; read x <&3; exit " +
                                      std::to_string(kChildStatus)});
    o.before_exec = [](pid_t pid) { setpgid(pid, pid); };
    testing_support::Process launcher(app(), o);
    auto release = [go] { EXPECT_EQ(write(go, "go\n", 3), 3); };
    if (plan.phase == kUnpacking) waitForUnpackDirOrEnd(launcher);
    for (unsigned i = plan.phase <= kUnpacking ? plan.spin : 0; i > 0; --i) sched_yield();
    if (plan.phase >= kChildRunning) launcher.readOutputUntil("ready\n");
    if (plan.phase == kChildEnding) release();
    for (int signal_number : plan.sent) {
      kill(plan.to_group ? -launcher.pid() : launcher.pid(), signal_number);
    }
    if (plan.phase != kChildEnding) release();
    hung = !endsWithin(launcher.pid(), 30);
    if (hung) kill(launcher.pid(), SIGKILL);
    RunResult result = launcher.finish();
    close(go);
    fsys::remove(fifo);
    return result;
  }

  void waitForUnpackDirOrEnd(testing_support::Process& launcher) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (leftovers().empty() && launcher.running() &&
           std::chrono::steady_clock::now() < deadline) {
      sched_yield();
    }
  }

  // The child's own status; 128 + a signal sent, which stopped the launch
  // before the program ran, ended the program (the group got it, or SIGTERM
  // went on to it) or, before the handlers are installed, ended the launcher
  // by its default action. Never a message but the clean-up's note of a
  // child already reaped.
  void expectCleanEnd(const RunResult& result, const Plan& plan, const std::string& what) {
    static const std::regex allowed_err("(waitpid: No child processes\n)*");
    const auto& sent = plan.sent;
    if (result.exited()) {
      const int code = result.exitCode();
      const bool by_signal_sent = std::find(sent.begin(), sent.end(), code - 128) != sent.end();
      EXPECT_TRUE(code == kChildStatus || by_signal_sent)
          << what << ": status " << code << " " << result.err;
    } else {
      EXPECT_EQ(plan.phase, kStarting) << what << ": ended by " << result.termSignal();
      EXPECT_NE(std::find(sent.begin(), sent.end(), result.termSignal()), sent.end()) << what;
    }
    EXPECT_TRUE(result.out == "" || result.out == "ready\n") << what << ": " << result.out;
    EXPECT_TRUE(std::regex_match(result.err, allowed_err)) << what << ": " << result.err;
    EXPECT_TRUE(leftovers().empty()) << what;
  }
  // Runs `runs` launches of the packed file, each signalled as drawn.
  void storm(int runs) {
    ScopedSoftLimit no_core(RLIMIT_CORE, 0);
    std::mt19937 random(faultSeed());
    std::map<std::string, int> outcomes;
    for (int run = 0; run < runs && !HasFailure(); ++run) {
      const Plan plan = draw(random);
      const std::string what = "ONEFILE_FAULT_SEED=" + std::to_string(faultSeed()) + " run " +
                               std::to_string(run) + " (" + describe(plan) + ")";
      bool hung = false;
      const RunResult result = runWith(plan, hung);
      ASSERT_FALSE(hung) << what << ": hangs";
      expectCleanEnd(result, plan, what);
      const std::string end = result.exited()
                                  ? "status " + std::to_string(result.exitCode())
                                  : std::string("killed by ") + strsignal(result.termSignal());
      ++outcomes[std::string(phaseName(plan.phase)) + ": " + end];
    }
    for (const auto& [outcome, count] : outcomes) std::printf("%4d x %s\n", count, outcome.c_str());
    EXPECT_TRUE(strays().empty());
  }
};

TEST_F(RandomSignalTest, TerminationSignalsAtRandomMomentsLeaveNothingBehind) {
  packManyEntries(400, 20, 1024);
  storm(200);
}

// Large enough for the writer threads: a signal can come while they write.
TEST_F(RandomSignalTest, TerminationSignalsWhileWriterThreadsWriteLeaveNothingBehind) {
  packManyEntries(600, 20, 8192);
  storm(100);
}

// Cut into frames that threads decode ahead: a signal can come while they
// decode, and while writers write pieces that lie in those frames.
TEST_F(RandomSignalTest, TerminationSignalsWhileFramesDecodeAheadLeaveNothingBehind) {
  packManyEntries(100, 20, 160 * 1024, 1 << 20);
  storm(100);
}

}  // namespace
