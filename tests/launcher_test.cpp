// The launcher run as a user runs it: packed files built with the archive
// writer, started as copies, judged by their output, status and what they
// leave on disk.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "launcher_fixture.h"

namespace {

using namespace launcher_testing;

// Compared whole, final newline included, so any extra output fails the test. The braces in
// kSpecMessage are literal: the launcher prints the template unexpanded.
const char kHeaderMessage[] = "Error, couldn't find attached data header.\n";
const char kDecodeMessage[] = "Error, couldn't decode attached data.\n";
const char kSpecMessage[] = "Error, couldn't runtime expand spec '{TEMP}/onefile_{PID}_{TIME}'.\n";

TEST_F(LauncherTest, RunsFirstEntryWithArgumentsEnvironmentAndCompanions) {
  pack({shellEntry(),
        {"data/sub/file.txt", Kind::File, "companion\n", std::nullopt},
        {"lnk", Kind::Link, "data/sub/file.txt", std::nullopt},
        {"empty", Kind::File, "", std::nullopt}});
  // Started through a link, the launcher should give the program its resolved path as first
  // argument and the real file's directory, while VELTRO_ORIGINAL_ARGV0 keeps the name it was
  // called by.
  fsys::create_symlink(app(), dir_ / "via-link");
  // The shell running this script is the unpacked first entry, so the directory of its own /proc
  // exe link is the unpack directory, where the companions are looked up.
  const std::string script = R"sh(
    d=$(dirname "$(readlink /proc/$$/exe)")
    tr '\0' '\n' < /proc/$$/cmdline
    echo "dir=$(basename "$d")"
    echo "parent=$VELTRO_ONEFILE_PARENT start=$VELTRO_ONEFILE_START"
    echo "directory=$VELTRO_ONEFILE_DIRECTORY"
    echo "argv0=$VELTRO_ORIGINAL_ARGV0"
    cat "$d/lnk" "$d/data/sub/file.txt"
    stat -c '%s %F' "$d/empty"
    exit 3)sh";
  // The 999 is a stale value from the caller's environment; the script must see the launcher's own
  // pid in its place.
  RunOptions o = options({"-c", script, "one", "two words"}, {"VELTRO_ONEFILE_PARENT=999"});
  o.argv[0] = "via-link";
  // A Process is used instead of launch() because the expected text needs the launcher's pid.
  testing_support::Process process((dir_ / "via-link").string(), o);
  RunResult result = process.finish();
  const std::string pid = std::to_string(process.pid());
  std::smatch start;
  // The start time differs from run to run, so it is taken from the output and then required in
  // the directory name too. The assertion stops the test before start[1] is read from a failed
  // match.
  ASSERT_TRUE(std::regex_search(result.out, start, std::regex("start=([0-9]+_[0-9]+)")))
      << result.out;
  // With pid 4242 and start 17_5 the directory line would be dir=onefile_4242_17_5. The contents
  // "companion" appear twice, once through the link and once from the file itself, which shows
  // that the relative link resolves inside the unpack directory.
  EXPECT_EQ(result.out, app().string() + "\n-c\n" + script + "\none\ntwo words\n" + "dir=onefile_" +
                            pid + "_" + start[1].str() + "\n" + "parent=" + pid + " start=" +
                            start[1].str() + "\n" + "directory=" + (dir_ / "bin").string() + "\n" +
                            "argv0=via-link\ncompanion\ncompanion\n0 regular empty file\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exitCode(), 3);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(LauncherTest, ExecutableBitsFollowTheFileCreationMask) {
  // The shell carries no flag byte but is of kind Executable; x1 and x5 are plain files whose
  // flags, 1 and 5, both have the lowest bit set, and 128 does not. The link's flag must not keep
  // it from being created as a link.
  pack({shellEntry(),
        {"x1", Kind::File, "a", uint8_t{1}},
        {"x5", Kind::File, "b", uint8_t{5}},
        {"plain", Kind::File, "c", uint8_t{128}},
        {"link", Kind::Link, "plain", uint8_t{3}}});
  const std::string script =
      "cd \"$(dirname \"$(readlink /proc/$$/exe)\")\" && stat -c '%a %F' run x1 x5 plain && "
      "readlink link";
  struct Case {
    mode_t mask;
    const char* exec_mode;
    const char* plain_mode;
  };
  // The plain column is 0666 with the mask's bits cleared: 022 gives 644 and 027 gives 640. Each
  // exec mode has the owner's execute bit on top of that.
  for (const Case& c : {Case{022, "745", "644"}, Case{002, "765", "664"}, Case{027, "741", "640"},
                        Case{077, "700", "600"}}) {
    RunOptions o = options({"-c", script});
    o.umask = c.mask;
    RunResult result = testing_support::run(app(), o);
    const std::string exec = std::string(c.exec_mode) + " regular file\n";
    EXPECT_EQ(result.out, exec + exec + exec + c.plain_mode + " regular file\nplain\n")
        << "umask " << std::oct << c.mask;
    EXPECT_EQ(result.exitCode(), 0);
  }
}

TEST_F(LauncherTest, ArchiveWithoutEntriesCreatesNothingAndCannotStart) {
  // A single zero byte is an archive that ends before its first entry. Unpacking succeeds with
  // nothing to write, and the failure only shows when the program is to be started.
  packRaw(std::string(1, '\0'));
  RunResult result = launch();
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "Error, couldn't launch child (exec): No such file or directory\n");
  EXPECT_EQ(result.exitCode(), 2);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(LauncherTest, PayloadVariantsUnpackTheSame) {
  std::string data(300'000, '\0');
  // The seven-letter pattern shifts by one every 4096 bytes, so a block that is lost, repeated or
  // misplaced changes the result. The last byte, i = 299999, is 'o' (111) plus 73, which is 184,
  // so values above 127 are covered as well.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>("onefile"[i % 7] + i / 4096);
  std::string raw = archive::encodeArchive({shellEntry(), {"data", Kind::File, data, {}}});
  struct Case {
    const char* what;
    bool checksum;
    bool content_size;
    std::vector<size_t> split_at;
    std::string trailing;
  };
  // Two cut points make three frames; the middle one carries only 130003 - 130000 = 3 bytes of the
  // raw archive, so a read has to continue across frame borders.
  const Case cases[] = {
      {"plain frame", false, false, {}, ""},
      {"checksum and content size", true, true, {}, ""},
      {"three frames split mid-name and mid-contents", true, false, {130'000, 130'003}, ""},
      {"bytes after the end marker", false, false, {}, "never read"},
  };
  for (const auto& c : cases) {
    archive::FrameOptions frames = fastFrames();
    frames.checksum = c.checksum;
    frames.content_size = c.content_size;
    frames.split_at = c.split_at;
    // The trailing text is added before compression, so it is part of the decoded stream and
    // follows the archive's end marker there.
    packRaw(raw + c.trailing, frames);
    RunResult result = launch({"-c", "cat \"$(dirname \"$(readlink /proc/$$/exe)\")/data\""});
    // EXPECT_TRUE on the comparison keeps a failure from printing 300000 bytes twice.
    EXPECT_TRUE(result.out == data) << c.what;
    EXPECT_EQ(result.exitCode(), 0) << c.what;
  }
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(LauncherTest, EmptyArgumentVectorStartsTheProgramUnderItsResolvedPath) {
  pack({shellEntry()});
  RunOptions o = options();
  o.argv.clear();
  // With no arguments there can be no -c, so the script reaches the shell on standard input. The
  // one line of cmdline shows that the launcher supplied a first argument itself.
  o.input = "tr '\\0' '\\n' < /proc/$$/cmdline; echo \"argv0=[$VELTRO_ORIGINAL_ARGV0]\"\n";
  RunResult result = testing_support::run(app(), o);
  EXPECT_EQ(result.out, app().string() + "\nargv0=[]\n");
  EXPECT_EQ(result.exitCode(), 0);
}

TEST_F(LauncherTest, FirstEntryWithAPathOverAThousandBytesIsRunInFull) {
  // Four directories of 201 bytes with their slash plus 190 make 994 bytes, below the 1023-byte
  // limit on names. The unpack directory in front takes the whole path past 1024, and each
  // component stays within the 255 bytes common file systems allow.
  std::string name;
  for (int i = 0; i < 4; ++i) name += std::string(200, 'd') + "/";
  name += std::string(190, 'r');
  pack({shellEntry(name)});
  RunResult result = launch({"-c", "readlink /proc/$$/exe"});
  EXPECT_EQ(result.exitCode(), 0) << result.err;
  EXPECT_GT(result.out.size(), 1024u);
  EXPECT_TRUE(result.out.ends_with("/" + name + "\n")) << result.out;
}

struct FailureCase {
  const char* what;
  std::function<std::string(const std::string& stream)> payload;  // from a good stream
  const char* out;
};

TEST_F(LauncherTest, DamagedLayoutsEndWithTheirMessage) {
  const std::string stream =
      archive::compressStream(archive::encodeArchive({shellEntry()}), fastFrames());
  // Both of these streams decompress without error, so the failure has to come from reading the
  // archive: one has 1500 bytes without a zero to end the name, the other stops after 20 bytes,
  // inside the first entry.
  const std::string no_nul = archive::compressStream(std::string(1500, 'n'), fastFrames());
  const std::string no_end =
      archive::compressStream(archive::encodeArchive({shellEntry()}).substr(0, 20), fastFrames());
  // A good trailer holds 3 + s.size(), the length of header and stream. The first case keeps that
  // value correct so that only the header can be at fault.
  const FailureCase cases[] = {
      {"header differs in its third byte",
       [](const std::string& s) { return "ZQX" + s + archive::trailer(3 + s.size()); },
       kHeaderMessage},
      {"trailer 0", [](const std::string& s) { return "ZQY" + s + archive::trailer(0); },
       kHeaderMessage},
      {"trailer 2", [](const std::string& s) { return "ZQY" + s + archive::trailer(2); },
       kHeaderMessage},
      {"trailer beyond the file",
       [](const std::string& s) { return "ZQY" + s + archive::trailer(uint64_t{1} << 40); },
       kHeaderMessage},
      {"trailer one byte beyond the file",
       [](const std::string& s) {
         // The file's start lies launcher size + 3 + s.size() bytes before the trailer, so + 4
         // points one byte ahead of it. A launcher of 1000 bytes and a stream of 200 give 1204
         // where 1203 is the most that fits.
         return "ZQY" + s + archive::trailer(fsys::file_size(LAUNCHER_PATH) + 4 + s.size());
       },
       kHeaderMessage},
      {"no payload at all", [](const std::string&) { return std::string(); }, kHeaderMessage},
      {"truncated stream",
       [](const std::string& s) { return archive::makePayload(s.substr(0, s.size() / 2)); },
       kDecodeMessage},
      {"name without terminator", [&](const std::string&) { return archive::makePayload(no_nul); },
       kDecodeMessage},
      {"no end marker", [&](const std::string&) { return archive::makePayload(no_end); },
       kDecodeMessage},
  };
  for (const auto& c : cases) {
    packPayload(c.payload(stream));
    RunResult result = launch();
    // These messages go to standard output, unlike the ones for opening, expanding and starting,
    // which the other tests expect on standard error.
    EXPECT_EQ(result.out, c.out) << c.what;
    EXPECT_EQ(result.err, "") << c.what;
    EXPECT_EQ(result.exitCode(), 2) << c.what;
    // A truncated stream may stop after the first entry was written: the
    // failed launch removes it again.
    EXPECT_TRUE(leftovers().empty()) << c.what;
  }
}

TEST_F(LauncherTest, EntryThatCannotBeCreatedNamesItsPathAndLeavesNothing) {
  struct Case {
    const char* what;
    Entry blocked;
  };
  const Case cases[] = {{"file over a directory", {"a", Kind::File, "x", {}}},
                        {"link over a directory", {"a", Kind::Link, "run", {}}}};
  for (const auto& c : cases) {
    // Unpacking a/b creates the directory a, so the later entry named a meets it. Order matters:
    // the blocked entry has to come last.
    pack({shellEntry(), {"a/b", Kind::File, "b", {}}, c.blocked});
    RunOptions o = options({}, {"VELTRO_ONEFILE_START=1_1"});
    pid_t pid = 0;
    // The pid is part of the unpack directory's name; with the start time fixed to 1_1 the full
    // path in the message can be predicted.
    o.before_exec = [&](pid_t started) { pid = started; };
    RunResult result = testing_support::run(app(), o);
    EXPECT_EQ(result.err,
              "Error, failed to open '" + (unpackDirOf(pid) / "a").string() + "' for writing.\n")
        << c.what;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.exitCode(), 2);
    EXPECT_TRUE(leftovers().empty()) << c.what;
  }
}

TEST_F(LauncherTest, TemplateFailureNamesTheTemplateAndAborts) {
  pack({shellEntry()});
  RunResult result = launch({}, {"VELTRO_ONEFILE_START=1.5"});
  EXPECT_EQ(result.err, kSpecMessage);
  EXPECT_EQ(result.out, "");
  // A template failure ends by signal, so there is no exit code to check, unlike the failures that
  // return 2.
  EXPECT_EQ(result.termSignal(), SIGABRT);
  EXPECT_TRUE(leftovers().empty());
}

// Another user could plant a directory or a link at the predictable name
// before the launcher gets there; it must neither use nor remove it.
TEST_F(LauncherTest, PlantedUnpackDirectoryIsRefusedAndLeftAlone) {
  pack({shellEntry()});
  for (bool as_link : {false, true}) {
    fsys::path planted;
    RunOptions o = options({"-c", "exit 0"}, {"VELTRO_ONEFILE_START=1_1"});
    // This runs once the pid is known but before the launcher starts, the only moment at which the
    // exact name can be occupied in advance.
    o.before_exec = [&](pid_t pid) {
      planted = unpackDirOf(pid);
      testing_support::writeFile(dir_ / "victim/keep", "k");
      if (as_link) {
        fsys::create_directory_symlink(dir_ / "victim", planted);
      } else {
        fsys::create_directory(planted);
        testing_support::writeFile(planted / "keep", "k");
      }
    };
    RunResult result = testing_support::run(app(), o);
    EXPECT_EQ(result.err,
              "Error, failed to open '" + (planted / "run").string() + "' for writing.\n");
    EXPECT_EQ(result.exitCode(), 2);
    const fsys::path kept = as_link ? dir_ / "victim" : planted;
    EXPECT_EQ(testing_support::listDir(kept), std::vector<std::string>{"keep"}) << as_link;
    // For a link, remove_all takes away the link alone, so the victim directory is removed
    // separately.
    fsys::remove_all(planted);
    fsys::remove_all(dir_ / "victim");
  }
}

// Names stop at 1023 bytes, so the unpack directory itself must be deep to
// reach the limit.
TEST_F(LauncherTest, TargetPathLimitIsFourThousandNinetyFiveBytes) {
  // At 3100 bytes or more, the unpack directory is at least 3114 long, which leaves at most 4096 -
  // 3114 - 1 = 981 bytes for the name, under its own limit of 1023.
  fsys::path deep = tmp();
  while (deep.string().size() < 3100) deep /= std::string(200, 't');
  fsys::create_directories(deep);
  for (size_t length : {size_t{4095}, size_t{4096}}) {
    RunOptions o = options({"-c", "exit 7"});
    o.env = testing_support::baseEnvironment(deep);
    o.env.push_back("VELTRO_ONEFILE_START=1_1");
    o.before_exec = [&](pid_t pid) {
      const fsys::path unpack_dir = deep / ("onefile_" + std::to_string(pid) + "_1_1");
      // The 1 is the slash between directory and name; the terminating zero is not counted, so
      // 4095 bytes fill a PATH_MAX buffer of 4096 exactly.
      const size_t room = length - unpack_dir.string().size() - 1;
      // Whole 201-byte pieces are added while more than that remains, so the last component has 1
      // to 201 bytes and never ends up empty. A room of 981 takes four pieces and leaves 177.
      std::string name;
      while (room - name.size() > 201) name += std::string(200, 'p') + "/";
      name += std::string(room - name.size(), 'f');
      // The name's length depends on the pid, so the packed file can only be built here, just
      // before it is executed.
      pack({shellEntry(), {name, Kind::File, "x", {}}});
    };
    RunResult result = testing_support::run(app(), o);
    if (length == 4095) {
      EXPECT_EQ(result.exitCode(), 7) << result.err << result.out;
    } else {
      EXPECT_EQ(result.termSignal(), SIGABRT);
      EXPECT_EQ(result.err, "");
      // The first entry was unpacked; the abort removed it again.
      EXPECT_TRUE(testing_support::listDir(deep).empty());
    }
    // Only the contents go; the next length uses the deep directory again.
    for (const auto& name : testing_support::listDir(deep)) fsys::remove_all(deep / name);
  }
}

// The launcher's own file is changed while the launcher is stopped right
// after its exec, before any of its code has run.
TEST_F(LauncherTest, OwnFileRemovedAtStartIsReported) {
  struct Case {
    const char* what;
    std::function<void()> change;
    std::vector<std::string> env;
    const char* err;
  };
  // The second case fixes the order of the checks: the launcher opens its own file before it
  // expands the template, or the run would end with kSpecMessage and an abort.
  const Case cases[] = {
      {"removed",
       [&] { fsys::remove(app()); },
       {},
       "Error, couldn't find attached data:open: No such file or directory\n"},
      {"removed, template broken too",
       [&] { fsys::remove(app()); },
       {"VELTRO_ONEFILE_START=x"},
       "Error, couldn't find attached data:open: No such file or directory\n"},
  };
  for (const auto& c : cases) {
    // Packed afresh for each case, since the change deletes the file.
    pack({shellEntry()});
    RunOptions o = options({}, c.env);
    // The removal has to wait for the exec to succeed; any earlier and there would be no file to
    // start.
    o.after_exec = [&](pid_t) { c.change(); };
    RunResult result = testing_support::run(app(), o);
    EXPECT_EQ(result.err, c.err) << c.what;
    EXPECT_EQ(result.out, "") << c.what;
    EXPECT_EQ(result.exitCode(), 2) << c.what;
    EXPECT_TRUE(leftovers().empty()) << c.what;
  }
}

}  // namespace
