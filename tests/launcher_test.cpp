// The launcher run as a user runs it: packed files built with the archive
// writer, started as copies, judged by their output, status and what they
// leave on disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "launch_settings_frame.h"
#include "launcher_fixture.h"
#include "settings_frame.h"

namespace {

using namespace launcher_testing;

// This message and the next are expected on standard output with status 2, unlike the launcher's
// other errors here, which go to standard error.
const char kHeaderMessage[] = "Error, couldn't find attached data header.\n";
const char kDecodeMessage[] = "Error, couldn't decode attached data.\n";
// The braces are literal: the launcher prints the template unexpanded, on standard error, and then
// aborts.
const char kSpecMessage[] = "Error, couldn't runtime expand spec '{TEMP}/onefile_{PID}_{TIME}'.\n";

TEST_F(LauncherTest, RunsFirstEntryWithArgumentsEnvironmentAndCompanions) {
  pack({shellEntry(),
        {"data/sub/file.txt", Kind::File, "companion\n", std::nullopt},
        {"lnk", Kind::Link, "data/sub/file.txt", std::nullopt},
        {"empty", Kind::File, "", std::nullopt}});
  // Starting through a link in another directory tells the two paths apart: the program's argv[0]
  // and VELTRO_ONEFILE_DIRECTORY must come from the real file in bin, and only
  // VELTRO_ORIGINAL_ARGV0 keeps "via-link".
  fsys::create_symlink(app(), dir_ / "via-link");
  // /proc/$$/exe is the unpacked shell itself, so its directory is the unpack directory, where the
  // companions lie. The status 3 shows that the program's own exit code comes back through the
  // launcher.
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
  // The caller's 999 must not survive: the program has to see the launcher's pid instead.
  RunOptions o = options({"-c", script, "one", "two words"}, {"VELTRO_ONEFILE_PARENT=999"});
  o.argv[0] = "via-link";
  testing_support::Process process((dir_ / "via-link").string(), o);
  RunResult result = process.finish();
  const std::string pid = std::to_string(process.pid());
  std::smatch start;
  // The start time is not fixed in this test, so it is taken from the output and then required
  // again in the directory's name, onefile_PID_START.
  ASSERT_TRUE(std::regex_search(result.out, start, std::regex("start=([0-9]+_[0-9]+)")))
      << result.out;
  EXPECT_EQ(result.out, app().string() + "\n-c\n" + script + "\none\ntwo words\n" + "dir=onefile_" +
                            pid + "_" + start[1].str() + "\n" + "parent=" + pid + " start=" +
                            start[1].str() + "\n" + "directory=" + (dir_ / "bin").string() + "\n" +
                            "argv0=via-link\ncompanion\ncompanion\n0 regular empty file\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exitCode(), 3);
  // The launcher removes the unpack directory once the program has ended.
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(LauncherTest, ExecutableBitsFollowTheFileCreationMask) {
  // The last field carries flag bits. 1 and 5 share the lowest bit and must come out like the
  // shell, while 128 lacks it and stays a plain file. On the link the flags must change nothing:
  // it still reads "plain".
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
  // A plain file gets 666 less the mask: 022 leaves 644. An executable adds 101 (octal) to that
  // under the first three masks, as 745 against 644, and 100 under 077, as 700 against 600.
  for (const Case& c : {Case{022, "745", "644"}, Case{002, "765", "664"}, Case{027, "741", "640"},
                        Case{077, "700", "600"}}) {
    RunOptions o = options({"-c", script});
    o.umask = c.mask;
    RunResult result = testing_support::run(app(), o);
    const std::string exec = std::string(c.exec_mode) + " regular file\n";
    // One line each for run, x1, x5 and plain, in the order the script names them, then the link's
    // target.
    EXPECT_EQ(result.out, exec + exec + exec + c.plain_mode + " regular file\nplain\n")
        << "umask " << std::oct << c.mask;
    EXPECT_EQ(result.exitCode(), 0);
  }
}

TEST_F(LauncherTest, ArchiveWithoutEntriesCreatesNothingAndCannotStart) {
  // A lone NUL is just the end marker, so decoding succeeds with nothing to unpack. The launch
  // fails only at the exec, which finds no program.
  packRaw(std::string(1, '\0'));
  RunResult result = launch();
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "Error, couldn't launch child (exec): No such file or directory\n");
  EXPECT_EQ(result.exitCode(), 2);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(LauncherTest, PayloadVariantsUnpackTheSame) {
  std::string data(300'000, '\0');
  // The seven letters repeat, shifted by one every 4096 bytes: data[4096] is 'n' + 1, since 4096 %
  // 7 is 1. A block lost, repeated or written at the wrong place therefore shows up in the
  // comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>("onefile"[i % 7] + i / 4096);
  std::string raw = archive::encodeArchive({shellEntry(), {"data", Kind::File, data, {}}});
  struct Case {
    const char* what;
    bool checksum;
    bool content_size;
    std::vector<size_t> split_at;
    std::string trailing;
  };
  // Two cut points make three frames, the middle one of only 3 bytes (130,000 to 130,003), so the
  // launcher has to carry its state across frame ends.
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
    // The trailing bytes are added before compression, so they sit inside the stream behind the
    // end marker, not behind the payload.
    packRaw(raw + c.trailing, frames);
    RunResult result = launch({"-c", "cat \"$(dirname \"$(readlink /proc/$$/exe)\")/data\""});
    // Compared with EXPECT_TRUE so that a failure does not print 300,000 bytes.
    EXPECT_TRUE(result.out == data) << c.what;
    EXPECT_EQ(result.exitCode(), 0) << c.what;
  }
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(LauncherTest, EmptyArgumentVectorStartsTheProgramUnderItsResolvedPath) {
  pack({shellEntry()});
  RunOptions o = options();
  o.argv.clear();
  // Without arguments the shell reads its commands from standard input, the one way left to hand
  // it a script here.
  o.input = "tr '\\0' '\\n' < /proc/$$/cmdline; echo \"argv0=[$VELTRO_ORIGINAL_ARGV0]\"\n";
  RunResult result = testing_support::run(app(), o);
  // The command line holds the resolved path alone. The brackets make an empty original argv[0]
  // visible.
  EXPECT_EQ(result.out, app().string() + "\nargv0=[]\n");
  EXPECT_EQ(result.exitCode(), 0);
}

TEST_F(LauncherTest, FirstEntryWithAPathOverAThousandBytesIsRunInFull) {
  std::string name;
  // 4 * 201 + 190 makes a name of 994 bytes, with no component over the usual limit of 255. The
  // unpack directory in front of it brings the whole path past 1024.
  for (int i = 0; i < 4; ++i) name += std::string(200, 'd') + "/";
  name += std::string(190, 'r');
  pack({shellEntry(name)});
  RunResult result = launch({"-c", "readlink /proc/$$/exe"});
  EXPECT_EQ(result.exitCode(), 0) << result.err;
  // Guards the test itself: with a shorter path it would no longer show that nothing is cut at
  // 1024 bytes.
  EXPECT_GT(result.out.size(), 1024u);
  EXPECT_TRUE(result.out.ends_with("/" + name + "\n")) << result.out;
}

// payload builds what is appended to the launcher, and out is the message expected on standard
// output.
struct FailureCase {
  const char* what;
  std::function<std::string(const std::string& stream)> payload;  // from a good stream
  const char* out;
};

TEST_F(LauncherTest, DamagedLayoutsEndWithTheirMessage) {
  const std::string stream =
      archive::compressStream(archive::encodeArchive({shellEntry()}), fastFrames());
  // The stream is sound but decodes to 1500 bytes without a NUL, more than the longest name of
  // 1023.
  const std::string no_nul = archive::compressStream(std::string(1500, 'n'), fastFrames());
  // Cut before compression, so the stream decodes without error and the archive in it breaks off
  // early in the shell's entry.
  const std::string no_end =
      archive::compressStream(archive::encodeArchive({shellEntry()}).substr(0, 20), fastFrames());
  // A good payload is the header "ZQY", the stream and a trailer that holds the length of both, 3
  // + s.size(). The first case keeps that trailer right, so only the header's last byte is at
  // fault; trailers 0 and 2 are too small to reach back over the three header bytes.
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
         // The trailer counts back from its own start, which lies at launcher size + 3 + s.size().
         // One more than that points to offset -1, the nearest value outside the file.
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
    // Unpacking a/b creates the directory a, so the third entry, also named a, finds its place
    // taken.
    pack({shellEntry(), {"a/b", Kind::File, "b", {}}, c.blocked});
    // Fixing the start time leaves the pid as the only unknown part of the directory's name, and
    // before_exec supplies it.
    RunOptions o = options({}, {"VELTRO_ONEFILE_START=1_1"});
    pid_t pid = 0;
    o.before_exec = [&](pid_t started) { pid = started; };
    RunResult result = testing_support::run(app(), o);
    EXPECT_EQ(result.err,
              "Error, failed to open '" + (unpackDirOf(pid) / "a").string() + "' for writing.\n")
        << c.what;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.exitCode(), 2);
    // run and a/b were already written when the third entry failed, so this checks that a
    // half-finished unpacking is removed.
    EXPECT_TRUE(leftovers().empty()) << c.what;
  }
}

TEST_F(LauncherTest, TemplateFailureNamesTheTemplateAndAborts) {
  pack({shellEntry()});
  // A start value has the form 1_1, digits around an underscore. 1.5 does not, so the template
  // can't be expanded, and the launcher ends by SIGABRT instead of with status 2.
  RunResult result = launch({}, {"VELTRO_ONEFILE_START=1.5"});
  EXPECT_EQ(result.err, kSpecMessage);
  EXPECT_EQ(result.out, "");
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
    // The name holds the launcher's pid, so it can be planted only once the process exists, and it
    // must be there before the launcher's code runs.
    o.before_exec = [&](pid_t pid) {
      planted = unpackDirOf(pid);
      testing_support::writeFile(dir_ / "victim/keep", "k");
      if (as_link) {
        // If the launcher followed the link, run would land in victim beside keep, and the listing
        // below would show it.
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
    // Where a wrong write or removal would show: behind the link, or in the planted directory
    // itself.
    const fsys::path kept = as_link ? dir_ / "victim" : planted;
    EXPECT_EQ(testing_support::listDir(kept), std::vector<std::string>{"keep"}) << as_link;
    // remove_all takes away a link without following it, so victim needs a removal of its own.
    fsys::remove_all(planted);
    fsys::remove_all(dir_ / "victim");
  }
}

// Names stop at 1023 bytes, so the unpack directory itself must be deep to
// reach the limit.
TEST_F(LauncherTest, TargetPathLimitIsFourThousandNinetyFiveBytes) {
  // At least 3100 bytes of directory plus a name of up to 1023 can pass 4095; the usual short
  // TMPDIR could not.
  fsys::path deep = tmp();
  while (deep.string().size() < 3100) deep /= std::string(200, 't');
  fsys::create_directories(deep);
  for (size_t length : {size_t{4095}, size_t{4096}}) {
    RunOptions o = options({"-c", "exit 7"});
    o.env = testing_support::baseEnvironment(deep);
    o.env.push_back("VELTRO_ONEFILE_START=1_1");
    // The archive is packed only now because the directory's length depends on how many digits the
    // pid has.
    o.before_exec = [&](pid_t pid) {
      const fsys::path unpack_dir = deep / ("onefile_" + std::to_string(pid) + "_1_1");
      // What is left for the entry's name after the directory and the slash between them.
      const size_t room = length - unpack_dir.string().size() - 1;
      std::string name;
      while (room - name.size() > 201) name += std::string(200, 'p') + "/";
      // The loop stops with 1 to 201 bytes to go, so the last component is neither empty nor too
      // long. With room 900 it adds four parts of 201 bytes, and 96 remain for the file's name.
      name += std::string(room - name.size(), 'f');
      pack({shellEntry(), {name, Kind::File, "x", {}}});
    };
    RunResult result = testing_support::run(app(), o);
    if (length == 4095) {
      EXPECT_EQ(result.exitCode(), 7) << result.err << result.out;
    } else {
      // One byte over the limit ends in an abort without a message, not in a shortened path.
      EXPECT_EQ(result.termSignal(), SIGABRT);
      EXPECT_EQ(result.err, "");
      // The first entry was unpacked; the abort removed it again.
      EXPECT_TRUE(testing_support::listDir(deep).empty());
    }
    // The next length starts from an empty directory even when a check above failed.
    for (const auto& name : testing_support::listDir(deep)) fsys::remove_all(deep / name);
  }
}

// The launcher reads its payload from the file it was started from, whatever
// its path names by then: removed, replaced by a rename (the file cannot be
// rewritten in place while it runs), or never a path at all. The changes are
// made while it is stopped right after its exec, before any of its code has
// run. Its own path, for argv[0] and the environment, is still read from the
// link: a removed file's link ends in " (deleted)".
TEST_F(LauncherTest, RunsItsOwnPayloadWhateverItsPathNamesNow) {
  // With nothing after the script, sh -c sets $0 to its own argv[0], which is the path the
  // launcher passed on.
  const std::string script = R"sh(
    d=$(dirname "$(readlink /proc/$$/exe)")
    cat "$d/which"
    echo "argv0=$0"
    exit 3)sh";
  // The companion "which" tells whose payload was unpacked: "own" from the file that was started,
  // "new" from the one that took its path.
  auto packWith = [&](const fsys::path& file, const std::string& which) {
    archive::writePackedFile(
        LAUNCHER_PATH, file,
        archive::makePayload(archive::compressStream(
            archive::encodeArchive({shellEntry(), {"which", Kind::File, which, {}}}),
            fastFrames())));
  };
  const fsys::path replacement = dir_ / "bin/new";
  struct Case {
    const char* what;
    std::function<void()> change;
    std::vector<std::string> env;
  };
  const Case cases[] = {
      {"removed", [&] { fsys::remove(app()); }, {}},
      {"replaced by a rename",
       [&] {
         packWith(replacement, "new\n");
         fsys::rename(replacement, app());
       },
       {}},
      {"removed, template broken", [&] { fsys::remove(app()); }, {"VELTRO_ONEFILE_START=x"}},
  };
  for (const auto& c : cases) {
    packWith(app(), "own\n");
    RunOptions o = options({"-c", script}, c.env);
    int rewrite_error = 0;
    o.after_exec = [&](pid_t) {
      // Linux refuses to open a running program's file for writing, with ETXTBSY. That is why the
      // cases only remove or rename: the launcher's bytes can't change under it.
      int fd = open(app().c_str(), O_WRONLY | O_TRUNC);
      // errno is saved at once, before close or the change can overwrite it.
      rewrite_error = fd < 0 ? errno : 0;
      if (fd >= 0) close(fd);
      c.change();
    };
    RunResult result = testing_support::run(app(), o);
    EXPECT_EQ(rewrite_error, ETXTBSY) << c.what;
    if (c.env.empty()) {
      // After a rename over the path the link reads " (deleted)" too, because the file that was
      // started no longer has a name.
      EXPECT_EQ(result.out, "own\nargv0=" + app().string() + " (deleted)\n") << c.what;
      EXPECT_EQ(result.err, "") << c.what;
      EXPECT_EQ(result.exitCode(), 3) << c.what;
    } else {
      // The failure paths must work without a file at the path as well: same message, same abort,
      // nothing left behind.
      EXPECT_EQ(result.err, kSpecMessage) << c.what;
      EXPECT_EQ(result.termSignal(), SIGABRT) << c.what;
    }
    EXPECT_TRUE(leftovers().empty()) << c.what;
    // Removes the replacement where there is one; for a path already gone, remove just returns
    // false.
    fsys::remove(app());
  }
}

// A launcher started from a memory file has no path on disk at all: its link
// reads "/memfd:NAME (deleted)".
TEST_F(LauncherTest, RunsFromAMemoryFile) {
  pack({shellEntry()});
  int memory_file = memfd_create("packed-app", MFD_CLOEXEC);
  ASSERT_GE(memory_file, 0);
  const std::string bytes = readFile(app());
  ASSERT_EQ(write(memory_file, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  RunOptions o = options({"-c", "echo \"argv0=$0 dir=$VELTRO_ONEFILE_DIRECTORY\"; exit 4"});
  // The process is started from this descriptor, so app() is only where the bytes came from.
  o.exec_fd = memory_file;
  RunResult result = testing_support::run(app(), o);
  close(memory_file);
  // The directory part of "/memfd:packed-app (deleted)" is the root, hence dir=/.
  EXPECT_EQ(result.out, "argv0=/memfd:packed-app (deleted) dir=/\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exitCode(), 4);
  EXPECT_TRUE(leftovers().empty());
}

// Nothing of the system is needed but /proc: a root directory that holds the
// packed file alone runs a static program, with its arguments and status,
// and keeps nothing but the temporary directory the launcher made.
TEST_F(LauncherTest, RunsInARootThatHoldsNothingButItself) {
#ifndef LAUNCHER_IS_STATIC
  GTEST_SKIP() << "the launcher of this build uses the system's C library (sanitizer build)";
#endif
  if (geteuid() != 0) GTEST_SKIP() << "needs root to change the root directory and mount /proc";
  // The shell of the other tests would not start here, as its loader and libraries are not in this
  // root; the probe is linked statically.
  pack({{"probe", Kind::Executable, readFile(STATIC_PROBE_PATH), {}}});
  const fsys::path root = dir_ / "root";
  fsys::create_directories(root / "proc");
  fsys::copy_file(app(), root / "app");
  fsys::permissions(root / "app", fsys::perms::owner_all);
  RunOptions o;
  // options() is not used because its paths belong to the outer root; inside, the packed file is
  // /app.
  o.argv = {"/app", "one", "two words"};
  o.root = root.string();
  RunResult result = testing_support::run("/app", o);
  EXPECT_EQ(result.out, "/app\none\ntwo words\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exitCode(), 3);
  // tmp is the launcher's own doing, since the test created only app and proc. It stays, but the
  // unpack directory in it must be gone.
  EXPECT_EQ(testing_support::listDir(root), (std::vector<std::string>{"app", "proc", "tmp"}));
  EXPECT_TRUE(testing_support::listDir(root / "tmp").empty());
}

}  // namespace

namespace {

using namespace launcher_testing;

// Files packed with the launch settings frame, built with the archive
// writer's encoders; the shell runs first.
class LaunchSettingsTest : public LauncherTest {
 protected:
  // The frames go between the payload's header and the archive's stream, and the trailer covers
  // them as well.
  void packWithFrames(const std::string& frames) {
    const std::string stream =
        archive::compressStream(archive::encodeArchive({shellEntry()}), fastFrames());
    packPayload(archive::makePayload(frames + stream));
  }
  // An empty template means no unpack settings frame at all. Where there is one, it comes before
  // the launch settings frame.
  void packWithSettings(const archive::LaunchSettings& settings,
                        const std::string& unpack_template = "") {
    std::string frames;
    if (!unpack_template.empty()) frames = archive::encodeSettingsFrame({unpack_template, {}});
    packWithFrames(frames + archive::encodeLaunchSettingsFrame(settings));
  }
};

// The packed arguments come first, then the caller's; argv[0] stays the
// packed file's path. A variable replaces the caller's of its name, where
// it stood and once, or is added.
TEST_F(LaunchSettingsTest, ArgumentsPrecedeTheCallersAndVariablesReplaceOrAdd) {
  // The packed "-c" and script make the shell take "packed 0" as $0, so the printf shows the
  // remaining arguments in order, each in brackets so that an empty one is seen.
  const std::string script =
      "printf '<%s>' \"$0\" \"$@\"; echo; tr '\\0' '\\n' < /proc/$$/cmdline | head -1;"
      "tr '\\0' '\\n' < /proc/$$/environ | grep -E '^(A|B|Z)='";
  packWithSettings({{"-c", script, "packed 0", "", "{PID}"}, {"A=new", "B=b {TEMP}"}});
  struct Case {
    std::vector<std::string> args;
    std::string arguments;
  };
  for (const Case& c : {Case{{}, ""}, Case{{"c1", "c 2"}, "<c1><c 2>"}}) {
    SCOPED_TRACE(c.arguments);
    RunOptions o = options(c.args);
    // A stands twice, around a Z. The packed A=new must take the first place and the second A must
    // go, while both Z entries stay because no packed variable has that name. B is new and comes
    // last.
    o.env.insert(o.env.end(), {"Z=first", "A=old", "Z=last", "A=again"});
    testing_support::Process process(app(), o);
    const pid_t pid = process.pid();
    const RunResult result = process.finish();
    EXPECT_EQ(result.exitCode(), 0) << result.err;
    EXPECT_EQ(result.out, "<packed 0><><" + std::to_string(pid) + ">" + c.arguments + "\n" +
                              app().string() + "\nZ=first\nA=new\nZ=last\nB=b " + tmp().string() +
                              "\n");
  }
  EXPECT_TRUE(leftovers().empty());
}

// {UNPACK_DIR} is the absolute directory the program runs from: a fresh one
// below a relative TMPDIR, and the cache's tree, on the start that unpacks
// it and on the one that finds it.
TEST_F(LaunchSettingsTest, UnpackDirIsTheAbsoluteDirectoryTheProgramRunsFrom) {
  const std::string script = "echo \"$1\"; echo \"$U\"; dirname \"$(readlink /proc/$$/exe)\"";
  // "x" fills $0, so the path becomes $1. The lower-case {unpack_dir} checks that the variable's
  // name is matched whatever its case.
  const archive::LaunchSettings settings{{"-c", script, "x", "{UNPACK_DIR}/a"}, {"U={unpack_dir}"}};
  struct Case {
    const char* what;
    std::string unpack_template;
    std::string dir_prefix;
    int starts;
  };
  // The cached case starts twice from one packed file: the first start fills the cache, the second
  // must report the same kind of path without unpacking.
  const std::vector<Case> cases = {
      {"fresh", "", (tmp() / "onefile_").string(), 1},
      {"cached", "{TEMP}/cache", (tmp() / "cache/").string(), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    packWithSettings(settings, c.unpack_template);
    for (int start = 0; start < c.starts; ++start) {
      RunOptions o = options();
      // The outer shell changes to dir_ first, so that the relative TMPDIR "tmp" below means
      // tmp().
      o.argv = {"sh", "-c", "cd \"$0\" && exec \"$@\"", dir_.path().string(), app().string()};
      o.env = testing_support::baseEnvironment("tmp");
      const RunResult result = testing_support::run("/bin/sh", o);
      ASSERT_EQ(result.exitCode(), 0) << result.err;
      std::istringstream lines(result.out);
      std::string argument, variable, dir;
      std::getline(lines, argument);
      std::getline(lines, variable);
      std::getline(lines, dir);
      // The prefix is absolute, so a directory still written relative to TMPDIR fails here.
      EXPECT_EQ(dir.rfind(c.dir_prefix, 0), 0) << dir;
      EXPECT_EQ(argument, dir + "/a");
      EXPECT_EQ(variable, dir);
    }
  }
  // A cache outlives its launches by design, so it is removed before the check that the fresh
  // start left nothing.
  fsys::remove_all(tmp() / "cache");
  EXPECT_TRUE(leftovers().empty());
}

// A setting the launcher can't expand ends the launch before the program
// runs, with status 2, and leaves nothing: a variable it does not know (a
// file the packer would have refused) and results over its buffer.
TEST_F(LaunchSettingsTest, SettingThatCanNotBeExpandedEndsTheLaunch) {
  std::string unknown = archive::encodeLaunchSettingsFrame({{"-c", "echo ran", "_NOPE!_"}, {}});
  // Both texts are 7 bytes long, so the patched frame keeps its length and only the variable's
  // name is wrong.
  unknown.replace(unknown.find("_NOPE!_"), 7, "{NOPE!}");
  std::string long_text;
  while (long_text.size() + 12 <= 1023) long_text += "{UNPACK_DIR}";
  // long_text is 85 times the 12 bytes of {UNPACK_DIR}, 1020 in all and within the 1023 a text may
  // have. Thirty of them fill up the 32 arguments allowed, so each count and length is legal and
  // only the expanded total is too large.
  archive::LaunchSettings huge{{"-c", "echo ran"}, {}};
  while (huge.arguments.size() < 32) huge.arguments.push_back(long_text);
  struct Case {
    const char* what;
    std::string frame;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"unknown variable", unknown, "{NOPE!}"},
      {"over the buffer", archive::encodeLaunchSettingsFrame(huge), long_text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    packWithFrames(c.frame);
    const RunResult result = launch();
    EXPECT_EQ(result.exitCode(), 2);
    EXPECT_EQ(result.out, "");
    // The message quotes the setting as packed, before expansion, so it can be found again in the
    // pack command.
    EXPECT_EQ(result.err, "Error, couldn't expand the launch setting '" + c.text +
                              "': a variable it names has no value here, or the settings expand "
                              "to more than the launcher holds.\n");
    EXPECT_TRUE(leftovers().empty());
  }
}

// The frame's bytes come from the file: any that the launcher can't read
// whole end the launch with the decode message before anything is unpacked.
TEST_F(LaunchSettingsTest, DamagedFrameEndsTheLaunchBeforeTheProgramRuns) {
  const std::string good = archive::encodeLaunchSettingsFrame({{"-c", "echo ran"}, {"A=1"}});
  // The frame's own header takes 8 bytes and the content begins with 9 more, the last of them the
  // version. The argument count is thus at byte 17 and the variable count at 18.
  const size_t counts = 8 + 9;
  struct Case {
    const char* what;
    std::string frame;
  };
  std::vector<Case> cases;
  // Changes one byte of a copy of the good frame, so each of these cases has a single fault.
  auto damaged = [&](const char* what, size_t at, char byte) {
    std::string frame = good;
    frame[at] = byte;
    cases.push_back({what, frame});
  };
  damaged("of another version", counts - 1, '\x02');
  // One more than the 32 arguments, and below the 32 variables, that a frame may hold.
  damaged("with more arguments than the launcher takes", counts, 33);
  damaged("with more variables than the launcher takes", counts + 1, 33);
  damaged("counting more texts than it holds", counts + 1, 2);
  // The frame ends in 'A', '=', '1' and NUL. Changing the third byte from the end gives "Ax1", and
  // changing the fourth gives "==1", whose name is empty.
  damaged("with a variable without '='", good.size() - 3, 'x');
  damaged("with a variable of an empty name", good.size() - 4, '=');
  damaged("with its last NUL gone", good.size() - 1, 'x');
  std::string trailing = good + "z";
  // With the length raised to match, the extra byte belongs to the frame and is not taken for the
  // start of the next one.
  trailing[4] = static_cast<char>(trailing[4] + 1);  // the content's length
  cases.push_back({"with bytes after its last text", trailing});
  std::string over_capacity = archive::encodeLaunchSettingsFrame({{std::string(1023, 'a')}, {}});
  // The text's NUL becomes a letter and a new NUL follows, so the text has 1024 bytes, one over
  // the limit, in a frame whose length is right.
  over_capacity[over_capacity.size() - 1] = 'a';
  over_capacity += '\0';
  over_capacity[4] = static_cast<char>(over_capacity[4] + 1);
  cases.push_back({"with a text over its capacity", over_capacity});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    packWithFrames(c.frame);
    const RunResult result = launch();
    // An exact match, so a program that ran after all would show by its "ran".
    EXPECT_EQ(result.out, kDecodeMessage);
    EXPECT_EQ(result.exitCode(), 2);
    EXPECT_TRUE(leftovers().empty());
  }
}

}  // namespace

namespace {

using namespace launcher_testing;

// A program that is there but whose interpreter is not fails to start with
// the exec message and a line that names the interpreter; one whose
// interpreter is there but fails otherwise gets no such line.
TEST_F(LauncherTest, AMissingInterpreterIsNamed) {
  std::string elf = readFile("/bin/true");
  const std::string loader = "/lib64/ld-linux-x86-64.so.2";
  // The added NUL makes the search match the whole terminated string, not the start of a longer
  // one.
  const size_t at = elf.find(loader + '\0');
  ASSERT_NE(at, std::string::npos) << "/bin/true has no interpreter to replace";
  const std::string missing_loader = "/nonexistent/ld.so";
  // The new path has 18 bytes and the old one 27, so 9 NULs fill the gap. The file keeps its size
  // and the ELF offsets stay valid.
  elf.replace(at, loader.size(), missing_loader + std::string(loader.size() - 18, '\0'));
  struct Case {
    const char* what;
    std::string program;
    std::string missing;
  };
  // The scripts check how the first line is read: the interpreter's name ends at the blank before
  // -e, and a space and a tab ahead of it are skipped.
  const std::vector<Case> cases = {
      {"script", "#!/nonexistent/sh -e\necho ran\n", "/nonexistent/sh"},
      {"script without a space", "#! \t/nonexistent/sh\n", "/nonexistent/sh"},
      {"ELF", elf, missing_loader},
  };
  const std::string exec_message =
      "Error, couldn't launch child (exec): No such file or directory\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pack({{"run", Kind::Executable, c.program, std::nullopt}});
    const RunResult result = launch();
    EXPECT_EQ(result.exitCode(), 2);
    EXPECT_EQ(result.out, "");
    // The exec error alone would suggest that the program is missing, so the second line has to
    // follow it.
    EXPECT_EQ(result.err, exec_message + "the program's interpreter '" + c.missing +
                              "' is not on this system\n");
    EXPECT_TRUE(leftovers().empty());
  }
  // A script whose interpreter is there but can't run it: only the exec message.
  writeFile(dir_ / "not-a-program", "plain text\n", 0755);
  pack({{"run", Kind::Executable, "#!" + (dir_ / "not-a-program").string() + "\n", std::nullopt}});
  const RunResult result = launch();
  EXPECT_EQ(result.exitCode(), 2);
  EXPECT_EQ(result.err.find("interpreter"), std::string::npos) << result.err;
}

}  // namespace
