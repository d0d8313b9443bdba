// Tests of the commands that read packed files back: list, verify and extract, with files
// packed by the tool itself and files built by hand (damaged, or with names no pack writes).

#include <gtest/gtest.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "archive_writer.h"
#include "path_fields_frame.h"
#include "settings_frame.h"
#include "sha256.h"
#include "support/scoped_temp_dir.h"
#include "support/subprocess.h"
#include "tool_testing.h"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using archive::Entry;
using archive::Kind;
using testing_support::listDir;
using testing_support::readFile;
using testing_support::RunOptions;
using testing_support::RunResult;
using testing_support::ScopedTempDir;
using testing_support::writeFile;

using tool_testing::fastFrames;
using tool_testing::runTool;
using tool_testing::StallPipe;

/// Runs a shell command line, for what needs another working directory.
RunResult runShell(const std::string& script) {
  // The script reaches sh as one argument of -c and is parsed there, so a path with spaces must be
  // quoted by the caller, as the extract test does round its cd directory.
  RunOptions options;
  options.argv = {"/bin/sh", "-c", script};
  options.env = testing_support::baseEnvironment(fs::temp_directory_path());
  return testing_support::run("/bin/sh", options);
}

/// Bytes that do not compress, so that a flipped one lands in stored data.
std::string noise(size_t size) {
  // The state starts from a fixed value, so the bytes are the same in each run, and a shorter
  // result is a prefix of a longer one. Sizes and fault positions in the tests therefore stay put.
  std::string out(size, '\0');
  uint64_t state = 88172645463325252u;
  for (char& c : out) {
    // One xorshift step. The state must not start at zero, because shifts and xors of zero stay
    // zero and the result would compress to almost nothing.
    state ^= state << 13, state ^= state >> 7, state ^= state << 17;
    c = static_cast<char>(state);
  }
  return out;
}

/// A packed file with the real launcher in front of the raw archive bytes given.
std::string packedBytes(const std::string& raw,
                        const archive::FrameOptions& options = fastFrames()) {
  // makePayload puts a three-byte header before the stream and an eight-byte trailer after it. The
  // other helpers here count on that layout: the stream starts at launcher size + 3 and ends 8
  // bytes before the end of the file.
  return readFile(LAUNCHER_PATH) + archive::makePayload(archive::compressStream(raw, options));
}

// The last field is a raw flag value to force into the archive. These helpers leave it unset; the
// "unknown flag bits" case fills it with 4 by hand.
Entry file(std::string name, std::string data = "x") {
  return {std::move(name), Kind::File, std::move(data), std::nullopt};
}
// Verify demands an executable as the first entry, so lists that are meant to pass that check
// start with this one.
Entry program(std::string data = "#!/bin/sh\n") {
  return {"run", Kind::Executable, std::move(data), std::nullopt};
}
// For a link the data field carries the target text, which is stored as given, whether or not it
// leads anywhere.
Entry link(std::string name, std::string target) {
  return {std::move(name), Kind::Link, std::move(target), std::nullopt};
}

/// What a tree holds: each file and link by relative name, directories left out.
struct Node {
  char type;  // 'f' file, 'l' link
  bool executable;
  std::string data;  // contents or link target
  // Comparing two snapshots with == compares type, executable bit and contents of each name, so a
  // round trip is checked by one comparison of maps.
  bool operator==(const Node&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Node.
// Forty bytes of data are enough to tell entries apart; a failed comparison would otherwise print
// files of 200,000 bytes.
void PrintTo(const Node& node, std::ostream* os) {
  *os << node.type << (node.executable ? "x " : " ") << node.data.substr(0, 40);
}

// Reads a tree into a map keyed by path relative to the root. Because directories are left out, a
// missing or additional empty directory does not show in a comparison.
std::map<std::string, Node> snapshot(const fs::path& root) {
  std::map<std::string, Node> nodes;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    const std::string name = item.path().lexically_relative(root).string();
    // The link test has to come first: is_regular_file follows links, so libx-link would otherwise
    // be recorded as a copy of lib/libx.so. The iterator does not descend through links to
    // directories either, so a/up-link stays one node.
    if (item.is_symlink()) {
      nodes[name] = Node{'l', false, fs::read_symlink(item.path()).string()};
    } else if (item.is_regular_file()) {
      // The owner's bit alone decides, so modes 0700 and 0755 both count as executable and a
      // difference in the other permission bits is not noticed.
      const bool executable = (item.status().permissions() & fs::perms::owner_exec) != fs::perms{};
      nodes[name] = Node{'f', executable, readFile(item.path())};
    }
  }
  return nodes;
}

/// The version that `onefile --version` gives, which the launcher built with it carries.
std::string toolVersion() {
  const std::string text = runTool({"--version"}).out;  // "onefile 0.1.0 (zstd ...)"
  // "onefile " is 8 characters long. In "onefile 0.1.0 (zstd ...)" the next space is at 13, so 13
  // - 8 = 5 characters, "0.1.0", are cut out.
  return text.substr(8, text.find(' ', 8) - 8);
}

// The fixture holds one temporary directory per test. makeApp lays out the sources, packApp packs
// them, and expectedApp and appSize work out from the same sources what the commands should
// report, so makeApp has to run before the others.
class ReadCommands : public testing::Test {
 protected:
  std::string path(const std::string& relative) const { return dir_ / relative; }

  /// Lays out src/run and the tree src/app with every kind of entry and awkward names.
  void makeApp() {
    // This script is 10 + 9 = 19 bytes, the size that the list tests expect for "run". With the
    // seven files and three links below, the archive gets 11 entries.
    writeFile(path("src/run"), "#!/bin/sh\necho run\n", 0755);
    // Incompressible contents beside the 200,000 equal bytes of a/b/c/deep give the archive both
    // stored and well-compressed data.
    writeFile(path("src/app/lib/libx.so"), noise(70000), 0755);
    writeFile(path("src/app/empty"), "");
    // Empty and executable by its owner alone: the executable mark must survive without any
    // contents and without the group's and others' bits.
    writeFile(path("src/app/empty-exec"), "", 0700);
    writeFile(path("src/app/with space/and more.txt"), "spaces");
    writeFile(path("src/app/caf\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac.txt"), "utf-8 names");
    writeFile(path("src/app/raw-\xff\xfe"), "not utf-8");
    writeFile(path("src/app/a/b/c/deep"), std::string(200000, 'd'));
    // The three links cover a target in the tree, a target reached through "..", and an absolute
    // one that does not exist. Packing has to keep the text of each and not follow it.
    fs::create_symlink("lib/libx.so", path("src/app/libx-link"));
    fs::create_symlink("../with space", path("src/app/a/up-link"));
    fs::create_symlink("/nowhere/absolute", path("src/app/dangling"));
  }

  /// Packs src/run and src/app into `out` with the tool.
  void packApp(const std::string& out, std::vector<std::string> options = {}) {
    std::vector<std::string> args{"pack", "-q", "-3", "-o", out, "--launcher", LAUNCHER_PATH};
    // Additional options go before the two inputs, which stay last on the command line: the
    // program to run, then the tree whose contents are packed beside it.
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {path("src/run"), path("src/app")});
    const RunResult result = runTool(args);
    // A fatal assertion in a helper returns from the helper alone. The test that called it goes
    // on, and its later steps then fail as well.
    ASSERT_EQ(result.exitCode(), 0) << result.err;
  }

  std::map<std::string, Node> expectedApp() {
    auto nodes = snapshot(path("src/app"));
    // "run" lies beside src/app and not in it, so the snapshot of the tree lacks it. In the
    // archive it sits at the top level, next to the tree's contents, whose names carry no "app/"
    // prefix.
    nodes["run"] = Node{'f', true, readFile(path("src/run"))};
    return nodes;
  }

  /// Bytes of all file contents in the packed application.
  uint64_t appSize() {
    uint64_t total = 0;
    // Links count as zero, because their data is the target and not file contents. For makeApp's
    // tree the sum is 19 + 70,000 + 6 + 11 + 9 + 200,000 = 270,045.
    for (const auto& [name, node] : expectedApp()) total += node.type == 'f' ? node.data.size() : 0;
    return total;
  }

  ScopedTempDir dir_;
};

// =====================================================================================
// Round trips
// =====================================================================================

TEST_F(ReadCommands, PackListExtractGivesBackTheTree) {
  makeApp();
  packApp(path("app.run"));
  const RunResult listed = runTool({"list", path("app.run")});
  ASSERT_EQ(listed.exitCode(), 0) << listed.err;
  // Position 0 is required here, not just presence: the program that the launcher runs is the
  // first entry and so the first line.
  EXPECT_EQ(listed.out.find("executable             19  run\n"), 0u) << listed.out;
  for (const std::string& line : {
           "file               200000  a/b/c/deep\n"s,
           "link                       a/up-link -> ../with space\n"s,
           "file                   11  caf\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac.txt\n"s,
           "link                       dangling -> /nowhere/absolute\n"s,
           "file                    0  empty\n"s,
           "executable              0  empty-exec\n"s,
           "executable          70000  lib/libx.so\n"s,
           "file                    9  raw-\\xff\\xfe\n"s,
           "file                    6  with space/and more.txt\n"s,
       }) {
    // Valid UTF-8 is shown as it is, while the two bytes that are not valid come out as \xff\xfe.
    // A link has a blank size column and its target after the arrow.
    EXPECT_NE(listed.out.find(line), std::string::npos) << line << " in\n" << listed.out;
  }
  // The newline in front ties the text to the start of a line, so "11 entries" cannot match the
  // tail of a larger number.
  EXPECT_NE(listed.out.find("\n11 entries, " + std::to_string(appSize()) + " bytes unpacked, "),
            std::string::npos)
      << listed.out;

  const RunResult extracted = runTool({"extract", "-C", path("out"), path("app.run")});
  ASSERT_EQ(extracted.exitCode(), 0) << extracted.err;
  // The closing message goes to standard error, also on success.
  EXPECT_EQ(extracted.err, "onefile: extracted 11 entries into " + path("out") + "\n");
  EXPECT_EQ(snapshot(path("out")), expectedApp());
}

TEST_F(ReadCommands, AnArchiveCutIntoFramesIsListedVerifiedExtractedAndRun) {
  makeApp();
  // 3 MiB of noise and the 270,045 bytes of the other files make about 3.26 MiB, so frames of 1
  // MiB each give the four frames expected below.
  writeFile(path("src/app/big"), noise(3 << 20));
  packApp(path("app.run"), {"--frame-size", "1"});
  const RunResult listed = runTool({"list", path("app.run")});
  ASSERT_EQ(listed.exitCode(), 0) << listed.err;
  EXPECT_NE(listed.out.find("\n12 entries, " + std::to_string(appSize()) + " bytes unpacked, "),
            std::string::npos)
      << listed.out;
  EXPECT_NE(listed.out.find("; 4 frames, window 1.0 MiB, checksum yes; "), std::string::npos)
      << listed.out;
  const RunResult verified = runTool({"verify", path("app.run")});
  EXPECT_EQ(verified.exitCode(), 0) << verified.err;
  EXPECT_EQ(verified.out, path("app.run") + ": ok, 12 entries, launcher for x86-64\n");
  const RunResult extracted = runTool({"extract", "-C", path("out"), path("app.run")});
  ASSERT_EQ(extracted.exitCode(), 0) << extracted.err;
  EXPECT_EQ(snapshot(path("out")), expectedApp());
  // Running the file shows that the launcher itself, not just the tool's reader, gets through an
  // archive of several frames.
  const RunResult ran = runShell(path("app.run"));
  EXPECT_EQ(ran.exitCode(), 0) << ran.err;
  EXPECT_EQ(ran.out, "run\n");
}

TEST_F(ReadCommands, ListShowsStreamOrderAndFrameParameters) {
  makeApp();
  packApp(path("plain.run"), {"--no-checksum"});
  const RunResult listed = runTool({"list", path("plain.run")});
  ASSERT_EQ(listed.exitCode(), 0) << listed.err;
  // Stream order: the program, then byte order of names.
  std::vector<std::string> names;
  // Splits the output into lines. The name starts at column 27: "executable" (10), 13 blanks, "19"
  // (2) and two blanks make 27. A line that is too short would throw or give a wrong name, so a
  // change of the column widths has to be made here too.
  for (size_t start = 0, end; (end = listed.out.find('\n', start)) != std::string::npos;
       start = end + 1) {
    names.push_back(listed.out.substr(start + 27, end - start - 27));
  }
  // Eleven entries and the summary line, which the loop cuts up as if it were an entry. The last
  // real name is therefore names[10].
  ASSERT_EQ(names.size(), 12u) << listed.out;
  EXPECT_EQ(names[0], "run");
  EXPECT_EQ(names[1], "a/b/c/deep");
  EXPECT_EQ(names[10], "with space/and more.txt");
  // The payload size counts the three-byte header and the stream but not the trailer, so the
  // launcher and 8 bytes are taken off the file size.
  const std::string payload =
      std::to_string(fs::file_size(path("plain.run")) - fs::file_size(LAUNCHER_PATH) - 8);
  EXPECT_NE(listed.out.find(" bytes unpacked, " + payload + " bytes payload, ratio "),
            std::string::npos)
      << listed.out;
  // A small archive's window is the archive's own size (270,286 bytes).
  EXPECT_NE(listed.out.find("; 1 frame, window 264.0 KiB, checksum no; launcher " + toolVersion() +
                            " for x86-64\n"),
            std::string::npos)
      << listed.out;
}

TEST_F(ReadCommands, ListJsonCarriesEveryFieldAndExactBytesOfOddNames) {
  makeApp();
  packApp(path("app.run"));
  const RunResult listed = runTool({"list", "--json", path("app.run")});
  ASSERT_EQ(listed.exitCode(), 0) << listed.err;
  const std::string payload =
      std::to_string(fs::file_size(path("app.run")) - fs::file_size(LAUNCHER_PATH) - 8);
  // JSON text has to be valid Unicode, so each bad byte of a name becomes U+FFFD and name_hex
  // carries the exact bytes: 72 61 77 2d ff fe is "raw-" and the two bytes. Names that are valid
  // UTF-8 get no name_hex.
  for (const std::string& fragment : {
           "{\n  \"entries\": [\n    {\"name\": \"run\", \"type\": \"executable\", \"size\": 19},"s,
           "{\"name\": \"a/up-link\", \"type\": \"link\", \"target\": \"../with space\"}"s,
           "{\"name\": \"caf\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac.txt\", \"type\": \"file\", "
           "\"size\": 11}"s,
           "{\"name\": \"raw-\xef\xbf\xbd\xef\xbf\xbd\", \"name_hex\": \"7261772dfffe\", "
           "\"type\": \"file\", \"size\": 9}"s,
           "\n  ],\n  \"entry_count\": 11,\n  \"unpacked_size\": " + std::to_string(appSize()) +
               ",\n",
           "\"payload_size\": " + payload + ",\n"s,
           "\"frames\": [\n    {\"offset\": 0, \"window_size\": 270286, \"checksum\": true, "
           "\"content_size\": 270286}\n  ],\n  \"launcher_version\": \"" +
               toolVersion() + "\",\n  \"unpack_dir\": null\n}\n",
       }) {
    EXPECT_NE(listed.out.find(fragment), std::string::npos) << fragment << " in\n" << listed.out;
  }
}

TEST_F(ReadCommands, ListShowsTheUnpackDirectoryAndTheOtherCommandsReadPastIt) {
  makeApp();
  packApp(path("plain.run"));
  packApp(path("cache.run"), {"--unpack-dir", "{CACHE_DIR}/my app"});
  packApp(path("fresh.run"), {"--unpack-dir", "{TEMP}/app-{pid}-\x1b[2J"});
  packApp(path("raw.run"), {"--unpack-dir", "/opt/app-\xff"});
  // The key names the archive's stream: that of the file packed without the option.
  const std::string plain = readFile(path("plain.run"));
  const size_t launcher = fs::file_size(LAUNCHER_PATH);
  // The stream starts 3 bytes after the launcher, and 3 + 8 = 11 bytes of the remainder are header
  // and trailer. Comparing this key with those of other files relies on pack giving the same
  // stream for the same sources and options.
  const std::string key =
      archive::digestHex(archive::sha256(plain.substr(launcher + 3, plain.size() - launcher - 11)));
  struct Case {
    std::string file;
    std::string line;  // the text line after the summary; empty: none
    std::string json;
  };
  // A template with {pid} names a fresh directory for each run; those without it name a cache. The
  // control byte and the byte that is not UTF-8 check that templates are escaped like entry names,
  // in text and in JSON.
  const std::vector<Case> cases{
      {"plain.run", "", "null"},
      {"cache.run", "unpack directory: {CACHE_DIR}/my app (a cache, key " + key + ")",
       "{\"template\": \"{CACHE_DIR}/my app\", \"cache\": true, \"key\": \"" + key + "\"}"},
      {"fresh.run",
       "unpack directory: {TEMP}/app-{pid}-\\x1b[2J (a fresh directory for each run, key " + key +
           ")",
       "{\"template\": \"{TEMP}/app-{pid}-\\u001b[2J\", \"cache\": false, \"key\": \"" + key +
           "\"}"},
      {"raw.run", "unpack directory: /opt/app-\\xff (a cache, key " + key + ")",
       "{\"template\": \"/opt/app-\xef\xbf\xbd\", \"template_hex\": \"2f6f70742f6170702dff\", "
       "\"cache\": true, \"key\": \"" +
           key + "\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const RunResult text = runTool({"list", path(c.file)});
    ASSERT_EQ(text.exitCode(), 0) << text.err;
    const std::string summary_end = "; launcher " + toolVersion() + " for x86-64\n";
    // The whole remainder after the summary is compared, so a stray line for plain.run, which has
    // no unpack directory, fails the test too.
    EXPECT_EQ(text.out.substr(text.out.find(summary_end) + summary_end.size()),
              c.line.empty() ? "" : c.line + "\n")
        << text.out;
    const RunResult json = runTool({"list", "--json", path(c.file)});
    ASSERT_EQ(json.exitCode(), 0) << json.err;
    EXPECT_NE(json.out.find(",\n  \"unpack_dir\": " + c.json + "\n}\n"), std::string::npos)
        << json.out;
    // Frame offsets count from the payload header, so the archive's frame follows the settings.
    const std::string offset =
        c.line.empty() ? "0" : std::to_string(fs::file_size(path(c.file)) - plain.size());
    // The packed files have the launcher, header, stream and trailer in common with plain.run, so
    // the difference in file size is exactly the length of the settings frame.
    EXPECT_NE(json.out.find("\"frames\": [\n    {\"offset\": " + offset + ", "), std::string::npos)
        << json.out;
    const RunResult verified = runTool({"verify", path(c.file)});
    EXPECT_EQ(verified.exitCode(), 0) << verified.err;
    EXPECT_EQ(verified.out, path(c.file) + ": ok, 11 entries, launcher for x86-64\n");
    const RunResult extracted =
        runTool({"extract", "-q", "-C", path(c.file + ".out"), path(c.file)});
    ASSERT_EQ(extracted.exitCode(), 0) << extracted.err;
    EXPECT_EQ(snapshot(path(c.file + ".out")), expectedApp());
  }
}

TEST_F(ReadCommands, ListReportsASettingsFrameItCannotReadAfterTheEntries) {
  const std::string stream =
      archive::compressStream(archive::encodeArchive({program(), file("data")}), fastFrames());
  // The key is the true hash of the stream, which leaves the version changed below as the one
  // fault in the file.
  std::string frame = archive::encodeSettingsFrame({"/opt/app", archive::sha256(stream)});
  // The first 8 is the frame's own header, four bytes of magic and four of size; the second is the
  // tag "OFUNPACK". The version byte follows them, at 16.
  frame[8 + 8] = '\2';  // the version
  writeFile(path("f.run"), readFile(LAUNCHER_PATH) + archive::makePayload(frame + stream), 0755);
  const RunResult text = runTool({"list", path("f.run")});
  EXPECT_EQ(text.exitCode(), 1);
  // The text listing is written as the entries are read, so they are already out when the settings
  // frame is reported as a fault.
  EXPECT_NE(text.out.find("  data\n"), std::string::npos) << text.out;
  EXPECT_EQ(text.err,
            "onefile: list: settings frame: unknown version 2 (this onefile reads version 1)\n");
  const RunResult json = runTool({"list", "--json", path("f.run")});
  EXPECT_EQ(json.exitCode(), 1);
  // JSON is held back until the whole file has been read without a fault, so a caller never gets
  // half a document.
  EXPECT_EQ(json.out, "");
}

TEST_F(ReadCommands, ListEscapesControlBytesInNames) {
  writeFile(path("f.run"), packedBytes(archive::encodeArchive(
                               {program(), file("new\nline"), link("tab\tl", "back\\slash")})));
  const RunResult text = runTool({"list", path("f.run")});
  ASSERT_EQ(text.exitCode(), 0) << text.err;
  EXPECT_NE(text.out.find("  new\\nline\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("  tab\\tl -> back\\\\slash\n"), std::string::npos) << text.out;
  const RunResult json = runTool({"list", "--json", path("f.run")});
  EXPECT_NE(json.out.find("\"name\": \"new\\u000aline\""), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("\"target\": \"back\\\\slash\""), std::string::npos) << json.out;
}

// =====================================================================================
// verify
// =====================================================================================

TEST_F(ReadCommands, AStrippedLauncherIsStillRecognisedWithItsVersion) {
  if (system("command -v strip >/dev/null") != 0) GTEST_SKIP() << "no strip on this machine";
  fs::copy_file(LAUNCHER_PATH, path("launcher"));
  // With its symbol tables gone, the launcher has to be recognised by something that strip leaves
  // in the executable, so recognition must not come to depend on symbols.
  ASSERT_EQ(system(("strip --strip-all '" + path("launcher") + "'").c_str()), 0);
  writeFile(path("run"), "#!/bin/sh\n", 0755);
  const RunResult packed = runTool(
      {"pack", "-q", "-1", "-o", path("f.run"), "--launcher", path("launcher"), path("run")});
  ASSERT_EQ(packed.exitCode(), 0) << packed.err;
  EXPECT_EQ(runTool({"verify", "-q", path("f.run")}).exitCode(), 0);
  const RunResult listed = runTool({"list", path("f.run")});
  EXPECT_NE(listed.out.find("; launcher " + toolVersion() + " for x86-64\n"), std::string::npos)
      << listed.out;
}

TEST_F(ReadCommands, VerifyPassesWhatPackWritesAndWritesNothing) {
  makeApp();
  packApp(path("app.run"));
  // Taken before verify runs and compared afterwards, so a file left in the test's directory would
  // show.
  const auto before = listDir(dir_.path());
  const RunResult result = runTool({"verify", path("app.run")});
  EXPECT_EQ(result.exitCode(), 0) << result.err;
  EXPECT_EQ(result.out, path("app.run") + ": ok, 11 entries, launcher for x86-64\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(listDir(dir_.path()), before);
  const RunResult quiet = runTool({"verify", "-q", path("app.run")});
  EXPECT_EQ(quiet.exitCode(), 0);
  EXPECT_EQ(quiet.out, "");
}

/// Replaces the byte at `offset` of the stream with its complement.
std::string flipStreamByte(std::string bytes, size_t offset) {
  // The offset counts from the first byte of the stream, which follows the launcher and the
  // three-byte payload header. The complement differs from the old byte in all eight bits, so the
  // data is sure to change.
  const size_t at = fs::file_size(LAUNCHER_PATH) + 3 + offset;
  bytes[at] = static_cast<char>(~bytes[at]);
  return bytes;
}

/// Changes the header of the frame that starts the stream, through `edit` of its bytes
/// (magic at 0..3, descriptor at 4, window at 5), and mends the trailer.
std::string editFrameHeader(const std::string& bytes, void (*edit)(std::string&)) {
  // This fits a file whose payload starts directly with the frame to edit; with a settings frame
  // in front, the offsets would point into that instead.
  const size_t launcher = fs::file_size(LAUNCHER_PATH);
  std::string stream = bytes.substr(launcher + 3, bytes.size() - launcher - 3 - 8);
  edit(stream);
  // The payload is built anew, so that the trailer fits even when the edit changed the length.
  // Otherwise verify would stop at the trailer and never reach the frame header.
  return bytes.substr(0, launcher) + archive::makePayload(stream);
}

/// A damaged or odd packed file, and the start of what verify says about it.
struct DamageCase {
  std::string label;
  std::string bytes;
  std::string fault;  // empty: verify passes
};

// Builds the table for VerifyNamesTheFirstFault. The cases start from one good file of three
// entries and mostly differ from it in a single point, so that the reported fault can be tied to
// that change.
std::vector<DamageCase> damageCases() {
  const std::string launcher = readFile(LAUNCHER_PATH);
  // The noise takes up nearly the whole stream, so the byte at half its length lies in stored
  // data, where a flipped bit changes the contents without breaking the compressed format.
  const std::vector<Entry> entries{program(), file("data", noise(100000)), file("z", "end")};
  const std::string raw = archive::encodeArchive(entries);
  const std::string good = packedBytes(raw);
  archive::FrameOptions no_checksum = fastFrames();
  // Without a checksum nothing in the frame can tell that stored data has changed, so verify
  // passes that case. It records the limit of what verify can see.
  no_checksum.checksum = false;
  // Without a content size the frame header has a window descriptor (byte 5) to edit.
  archive::FrameOptions unsized_frames = fastFrames();
  unsized_frames.content_size = false;
  // The window case sets byte 5 to 0x90. Its upper five bits are 18 and its lower three are 0,
  // which in the zstd format means 2^(10 + 18) = 268,435,456 bytes, twice the 128 MiB limit.
  const std::string unsized = packedBytes(raw, unsized_frames);
  const std::string stream = archive::compressStream(raw, fastFrames());
  // Swaps the trailer and leaves the rest alone. With good.size() - 7, payload and trailer
  // together are one byte longer than the file. A size of 2 cannot hold the three-byte header.
  // With payload - 1 the header is looked for one byte late and not found.
  const auto payloadSized = [&](uint64_t size) {
    return good.substr(0, good.size() - 8) + archive::trailer(size);
  };
  const auto archiveOf = [](std::vector<Entry> list) {
    return packedBytes(archive::encodeArchive(list));
  };
  // What a correct trailer holds: the stream and the three-byte header.
  const uint64_t payload = stream.size() + 3;
  // A settings frame before the stream: as packed, with edits, and built from its content.
  const archive::UnpackSettings settings{"{CACHE_DIR}/app", archive::sha256(stream)};
  // Offsets in this frame: magic 0..3, size 4..7, tag 8..15, version 16, key 17..48, then the
  // template and its NUL. The edits below are written as 8 plus an offset in the content, so 8 + 9
  // + 5 is byte 5 of the key.
  const std::string frame = archive::encodeSettingsFrame(settings);
  const auto withFrame = [&](const std::string& settings_frame) {
    return launcher + archive::makePayload(settings_frame + stream);
  };
  // Overwrites one byte of a correct frame. At 8 + 7, for example, the K of the tag becomes X, and
  // verify reports 'OFUNPACX'.
  const auto editFrame = [&](size_t at, char byte) {
    std::string edited = frame;
    edited[at] = byte;
    return withFrame(edited);
  };
  // The size is passed apart from the content so that it can be false: 0xfffffff0 claims
  // 4,294,967,280 bytes. The four magic bytes mark a zstd skippable frame; replacing the first by
  // 0x50 gives another of the sixteen skippable magics, which the reader has to pass over.
  const auto frameOf = [](const std::string& content, uint32_t size) {
    return "\x5e\x2a\x4d\x18"s + tool_testing::littleEndian(size, 4) + content;
  };
  // Tag, version and key make 8 + 1 + 32 = 41 bytes. With a NUL alone the content is 42 bytes,
  // which leaves an empty template; with "/" and 1,023 letters it is 41 + 1,024 + 1 = 1,066, one
  // byte of template too many.
  const std::string head = "OFUNPACK\x01"s + std::string(settings.key.begin(), settings.key.end());
  // Declares the true length, so verify gets past the size check and judges the content itself.
  const auto contentFrame = [&](const std::string& content) {
    return withFrame(frameOf(content, static_cast<uint32_t>(content.size())));
  };
  const std::string key = archive::digestHex(settings.key);
  archive::UnpackSettings flipped_key = settings;
  // The same key byte that the case changes through editFrame, so that the expected message can
  // quote the damaged key in full.
  flipped_key.key[5] = static_cast<uint8_t>(~flipped_key.key[5]);
  // The frame goes in front of the stream with no settings frame, so there is no key that would
  // have to cover it.
  const auto fieldsFirst = [&](const std::vector<archive::EntryPathField>& fields) {
    return launcher + archive::makePayload(archive::encodePathFieldsFrame(fields) + stream);
  };
  // Entries count from 0 in a field and from 1 in messages. This field covers bytes 0 to 8 of
  // "data". In the cases below, {2, 0, 3} fills the three bytes of "z" exactly, {2, 1, 3} would
  // end at byte 4 of 3, and {3, 0, 3} names a fourth entry that does not exist.
  const std::string fields = archive::encodePathFieldsFrame({{1, 0, 9, ""}});
  // The key hashes what follows the settings frame, here the path fields frame as well as the
  // stream. A key of the stream alone would be reported as a mismatch.
  const std::string settings_then_fields =
      launcher + archive::makePayload(archive::encodeSettingsFrame(
                                          {"{CACHE_DIR}/app", archive::sha256(fields + stream)}) +
                                      fields + stream);
  // The tool writes fields in order only: the two records (after the frame's 21 bytes of
  // header, tag, version and count, 18 bytes each) swapped by hand.
  std::string swapped = archive::encodePathFieldsFrame({{1, 0, 3, ""}, {2, 0, 3, ""}});
  // Moves the record at 39 in front of the one at 21, so the field of the third entry comes before
  // that of the second. The count stays right, and the order is first broken at field 2.
  std::rotate(swapped.begin() + 21, swapped.begin() + 39, swapped.end());
  const std::string unordered_fields = launcher + archive::makePayload(swapped + stream);
  // The key stays correct, so verify gets as far as checking the template.
  const auto templated = [&](const std::string& unpack_template) {
    return withFrame(archive::encodeSettingsFrame({unpack_template, settings.key}));
  };
  // The third member is looked for as part of the message, so long messages may be given by their
  // start. In "name without its NUL", the first entry is complete (name, flag 1 for executable,
  // eight zero bytes of size), and 1,100 letters without a NUL then pass the 1,024 bytes in which
  // a name must end.
  return {
      {"as packed", good, ""},
      {"flipped byte in stored data", flipStreamByte(good, stream.size() / 2),
       "frame 1 at byte 0 of the stream: Restored data doesn't match checksum"},
      {"flipped byte without checksum goes unseen",
       flipStreamByte(packedBytes(raw, no_checksum), stream.size() / 2), ""},
      {"flipped frame magic", flipStreamByte(good, 0), "not a zstd frame"},
      {"truncated by one byte", good.substr(0, good.size() - 1), "trailer gives a payload of "},
      {"truncated in the stream", good.substr(0, good.size() - 500), "trailer gives a payload"},
      {"stream cut short, trailer mended",
       launcher + archive::makePayload(stream.substr(0, stream.size() - 100)),
       "compressed stream ends inside frame 1 at byte 0 of the stream"},
      {"trailer past the file", payloadSized(good.size() - 7), "does not fit a file of"},
      {"trailer under the header size", payloadSized(2), "trailer gives a payload of 2 bytes"},
      {"trailer one byte short", payloadSized(payload - 1), "no payload header \"ZQY\" at byte"},
      {"file shorter than a trailer", "ZQY\3\0\0\0"s, "file of 7 bytes is too short"},
      {"no ELF in front", "#!not a launcher\n" + archive::makePayload(stream),
       "does not start with an ELF executable"},
      {"another program in front", readFile(ONEFILE_TOOL_PATH) + archive::makePayload(stream),
       "the executable in front carries no launcher note, so it is no onefile launcher"},
      {"window over 128 MiB",
       editFrameHeader(unsized, [](std::string& s) { s[5] = static_cast<char>(0x90); }),
       "frame 1 at byte 0 of the stream declares a window of 268435456 bytes"},
      {"dictionary named",
       editFrameHeader(unsized,
                       [](std::string& s) {
                         // The two lowest bits of the descriptor give the length of the dictionary
                         // id; setting the lower one announces an id of one byte.
                         s[4] = static_cast<char>(s[4] | 1);
                         // In a header with a window descriptor the id follows it, at byte 6. The
                         // stream grows by one byte, which is why editFrameHeader makes a new
                         // trailer.
                         s.insert(6, 1, '\7');
                       }),
       "needs dictionary 7"},
      {"no end marker", packedBytes(raw.substr(0, raw.size() - 1)),
       "entry 4: compressed stream ends before the archive's end marker"},
      {"bytes after the end marker", packedBytes(raw + "junk"), "bytes after its end marker"},
      {"a frame after the end marker",
       launcher + archive::makePayload(stream + archive::compressStream("more", fastFrames())),
       "data after the archive's end marker"},
      {"empty archive", packedBytes("\0"s), "holds no entries"},
      {"first entry not executable", archiveOf({file("run"), file("b")}),
       "entry 1: the first entry, which the launcher runs, is not an executable file"},
      {"first entry a link", archiveOf({link("run", "x")}), "entry 1: the first entry"},
      {"unknown flag bits", archiveOf({program(), Entry{"f", Kind::File, "x", 4}}),
       "entry 2: unknown flag bits in 0x04"},
      {"name with ..", archiveOf({program(), file("a/../../b")}),
       "entry 2 'a/../../b': name has a '..' component"},
      {"absolute name", archiveOf({program(), file("/etc/x")}), "name is absolute"},
      {"name used twice", archiveOf({program(), file("d"), file("d")}),
       "entry 3 'd': duplicate name d (entry 2)"},
      {"name below a link", archiveOf({program(), link("l", "/tmp"), file("l/x")}),
       "entry 3 'l/x': l/x lies below the link l (entry 2)"},
      {"empty link target", archiveOf({program(), link("l", "")}), "link target is empty"},
      {"component the file system cannot hold",
       archiveOf({program(), file("d/" + std::string(256, 'c'))}),
       "entry 2 'd/ccc"s + std::string(253, 'c') + "': name has a component over 255 bytes"},
      {"longest component", archiveOf({program(), file("d/" + std::string(255, 'c'))}), ""},
      {"name without its NUL",
       packedBytes("run\0\1"s + std::string(8, '\0') + std::string(1100, 'n')),
       "entry 2: name has no end within 1024 bytes"},
      {"settings frame as packed", withFrame(frame), ""},
      {"another skippable frame first", withFrame(frameOf("abcd", 4).replace(0, 1, "\x50")), ""},
      {"settings frame with a flipped key byte", editFrame(8 + 9 + 5, ~frame[8 + 9 + 5]),
       "settings frame: key " + archive::digestHex(flipped_key.key) +
           " does not match the stream after the frame, whose SHA-256 is " + key},
      {"flipped byte in the frame after the settings",
       flipStreamByte(withFrame(frame), frame.size() + stream.size() / 2),
       "settings frame: key " + key + " does not match the stream after the frame"},
      {"settings frame of an unknown version", editFrame(8 + 8, '\2'),
       "settings frame: unknown version 2 (this onefile reads version 1)"},
      {"settings frame with an unknown tag", editFrame(8 + 7, 'X'),
       "settings frame: unknown tag 'OFUNPACX' (expected 'OFUNPACK')"},
      {"settings frame with a tag that is no text", editFrame(8 + 4, '\0'),
       "settings frame: unknown tag of bytes 4f46554e0041434b (expected 'OFUNPACK')"},
      {"settings frame too short for a tag", contentFrame("OFUNPACK"),
       "settings frame: content of 8 bytes is too short for its tag and version"},
      {"settings frame past the stream", withFrame(frameOf(head + "/x\0"s, 0xfffffff0u)),
       "settings frame: content of 4294967280 bytes runs past the end of the stream"},
      {"settings frame with an empty template", contentFrame(head + "\0"s),
       "settings frame: content of 42 bytes cannot hold the key and a template of 1 to 1023 "
       "bytes with its NUL"},
      {"settings frame with a template over 1023 bytes",
       contentFrame(head + "/" + std::string(1023, 'a') + "\0"s),
       "settings frame: content of 1066 bytes cannot hold"},
      {"settings frame without the template's NUL", contentFrame(head + "/app"),
       "settings frame: the template has no NUL at its end"},
      {"stream ends inside the settings frame's header",
       launcher + archive::makePayload("\x5e\x2a\x4d\x18\x10"s),
       "settings frame: the stream ends inside its header"},
      {"template with a NUL byte", contentFrame(head + "/a\0b\0"s),
       "settings frame: the template holds a NUL byte at byte 2, before its end"},
      {"template with an unknown variable", templated("{TMP}/app"),
       "settings frame: unpack directory template '{TMP}/app': unknown variable {TMP}"},
      {"template that is not absolute", templated("app/{PID}"),
       "settings frame: unpack directory template 'app/{PID}': it is not absolute"},
      // Path fields, first or after the settings frame: each must lie in a file.
      {"path fields in files", fieldsFirst({{1, 10, 200, "/lib"}, {2, 0, 3, ""}}), ""},
      {"path fields after the settings frame", settings_then_fields, ""},
      {"path field past a file's end", fieldsFirst({{2, 1, 3, ""}}),
       "path fields frame: the field at offset 1 of entry 3 runs past the file's end"},
      {"path field of no entry", fieldsFirst({{3, 0, 3, ""}}),
       "path fields frame: the field at offset 0 of entry 4 names no file of the archive"},
      {"path fields out of order", unordered_fields,
       "path fields frame: field 2 is out of order or overlaps the one before it"},
  };
}

TEST_F(ReadCommands, VerifyNamesTheFirstFault) {
  for (const DamageCase& c : damageCases()) {
    SCOPED_TRACE(c.label);
    writeFile(path("f.run"), c.bytes, 0755);
    const RunResult result = runTool({"verify", path("f.run")});
    // Cases with no expected fault are done after the status check. They guard against a verify
    // that refuses odd but valid files, such as one with a 255-byte name component.
    if (c.fault.empty()) {
      EXPECT_EQ(result.exitCode(), 0) << result.err;
      continue;
    }
    EXPECT_EQ(result.exitCode(), 1);
    EXPECT_EQ(result.err.rfind("onefile: verify: " + path("f.run") + ": ", 0), 0u) << result.err;
    EXPECT_NE(result.err.find(c.fault), std::string::npos) << result.err;
    // Exactly one newline means exactly one message: verify stops at the first fault and does not
    // report what follows from it.
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_EQ(result.out, "");
  }
}

TEST_F(ReadCommands, ListAndExtractReportDamageAfterWhatCameBefore) {
  // The data spans many of the decoder's windows, so the fault shows after "first" is read.
  const std::string raw =
      archive::encodeArchive({program(), file("first", "1"), file("data", noise(1 << 20))});
  std::string bytes = packedBytes(raw);
  // What is left of the file without launcher, header and trailer. Half of it lies well inside the
  // noise of the last entry.
  const size_t stream_size = bytes.size() - fs::file_size(LAUNCHER_PATH) - 3 - 8;
  writeFile(path("f.run"), flipStreamByte(bytes, stream_size / 2), 0755);
  const RunResult listed = runTool({"list", path("f.run")});
  EXPECT_EQ(listed.exitCode(), 1);
  // The entry before the damage has been listed although the command fails, so status 1, not
  // missing output, tells a caller that the listing is incomplete.
  EXPECT_NE(listed.out.find("  first\n"), std::string::npos) << listed.out;
  EXPECT_EQ(listed.err.rfind("onefile: list: ", 0), 0u) << listed.err;
  EXPECT_NE(listed.err.find("checksum"), std::string::npos) << listed.err;
  const RunResult json = runTool({"list", "--json", path("f.run")});
  EXPECT_EQ(json.exitCode(), 1);
  EXPECT_EQ(json.out, "");
  const RunResult extracted = runTool({"extract", "-C", path("out"), path("f.run")});
  EXPECT_EQ(extracted.exitCode(), 1);
  EXPECT_EQ(extracted.err.rfind("onefile: extract: ", 0), 0u) << extracted.err;
  EXPECT_NE(extracted.err.find("checksum"), std::string::npos) << extracted.err;
}

/// What a packed file with many long names costs a command: its status, peak memory and time.
struct Measured {
  int status = 0;
  // Stays 0 when the tool never reached the stop at its exit, and is -1 when the status file had
  // no peak value. The test's check for more than 0 catches both.
  long max_rss_kb = 0;
  // Wall-clock time, including fork and exec, and up to about 2 ms late at each wait because of
  // the polling.
  double seconds = 0;
  std::string out;
};

/// Returns the peak resident memory of a process, in KiB, from its status file.
long peakMemoryKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // Six characters skip "VmHWM:"; stol then skips the blanks and stops at the unit. VmHWM is the
    // highest resident size so far, so reading it once at the end is enough.
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

/// Waits up to 30 s for a traced child's next stop or end; kills it when none comes.
int waitTraced(pid_t pid, const std::chrono::steady_clock::time_point& deadline) {
  int status = 0;
  // WNOHANG gives 0 as long as the child has no news, which lets the loop watch the clock. Past
  // the deadline the kill is repeated every 2 ms until waitpid reports the end, so the status then
  // shows SIGKILL.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) kill(pid, SIGKILL);
    const timespec pause{0, 2'000'000};
    nanosleep(&pause, nullptr);
  }
  return status;
}

/// Runs the tool to its end (killed after 30 s), measuring it; output goes to a file. The
/// tool is traced so that its peak memory is read as it exits, before its memory goes.
Measured runMeasured(const std::vector<std::string>& args, const fs::path& out_file) {
  // Owns the argument strings, while argv holds pointers into them. The list has to be complete
  // before the pointers are taken, because growing the vector would move the strings.
  std::vector<std::string> all{ONEFILE_TOOL_PATH};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : all) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  // One point in time shared by the waits below, so the 30 seconds cover the whole run and not
  // each wait.
  const auto deadline = start + std::chrono::seconds(30);
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, STDOUT_FILENO);
    dup2(fd, STDERR_FILENO);
    // Makes the kernel stop the child when the exec succeeds, which gives the parent a moment to
    // set its options before the tool has run any code.
    ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    execv(argv[0], argv.data());
    // Reached when the exec failed. _exit skips the exit handlers and stdio buffers copied from
    // the test process, which would otherwise run or be written twice.
    _exit(127);
  }
  Measured measured;
  measured.status = waitTraced(pid, deadline);  // stopped after its exec
  // Asks for one more stop early in the child's exit, while /proc still shows its memory. The
  // option can be set because the child is stopped here.
  ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACEEXIT);
  ptrace(PTRACE_CONT, pid, nullptr, nullptr);
  measured.status = waitTraced(pid, deadline);
  // The stop at the exit is not the end. After the peak has been read the child is let go, and the
  // status of the last wait replaces that of the stop.
  if (WIFSTOPPED(measured.status)) {
    measured.max_rss_kb = peakMemoryKb(pid);
    ptrace(PTRACE_CONT, pid, nullptr, nullptr);
    measured.status = waitTraced(pid, deadline);
  }
  measured.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  measured.out = readFile(out_file);
  return measured;
}

// An optimised build checks these names in under half a second; builds for debugging and
// the sanitizers' get more time.
#if defined(__SANITIZE_ADDRESS__) || !defined(NDEBUG)
constexpr double kNameCheckSeconds = 5;
#else
constexpr double kNameCheckSeconds = 1;
#endif

TEST_F(ReadCommands, NameChecksStayLinearOnManyLongDeepNames) {
  // 8,000 names of 1,001 bytes and 500 components, no two with a common directory: every
  // name has its own 499 directories, 4 million in all. Compressed, a few kilobytes.
  std::vector<Entry> entries{program()};
  std::string deep;
  for (int i = 0; i < 498; ++i) deep += "/a";
  for (int i = 0; i < 8000; ++i) {
    char head[8];
    // The largest number, 7,999, is 1f3f, so the first component has four digits for every name
    // and the buffer of 8 is large enough. Since these components differ, no two names share even
    // their top directory.
    std::snprintf(head, sizeof head, "%04x", i);
    entries.push_back(file(head + deep + "/f", ""));
  }
  // Index 1 because the program comes first; messages count from 1 and call this name entry 2.
  const std::string first_name = entries[1].name;
  struct Case {
    std::string label;
    std::optional<Entry> last;
    std::string verdict;
  };
  // Cutting the last two characters, "/f", from the first name leaves its parent directory, now
  // claimed by a file. The last case goes below a file: 1 + 8,000 entries make the last deep name
  // entry 8001. Both clashes come at the very end, so the checker must still know what it saw
  // first and last.
  const std::vector<Case> cases{
      {"all distinct", std::nullopt, ": ok, 8001 entries, launcher for x86-64\n"},
      {"a directory of the first name", file(first_name.substr(0, first_name.size() - 2)),
       "is also a directory of an earlier entry (entry 2)"},
      {"below the last name", file(entries.back().name + "/x"),
       "lies below the file " + entries.back().name + " (entry 8001)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<Entry> all = entries;
    if (c.last) all.push_back(*c.last);
    writeFile(path("deep.run"), packedBytes(archive::encodeArchive(all)), 0755);
    // Shows how cheap such a file is to make: 8 MB of names fit in less than 40,000 bytes, so its
    // size gives no hint of what checking it could cost.
    EXPECT_LT(fs::file_size(path("deep.run")) - fs::file_size(LAUNCHER_PATH), 40000u);
    const Measured m = runMeasured({"verify", path("deep.run")}, path("verify.out"));
    EXPECT_TRUE(WIFEXITED(m.status)) << m.status;
    EXPECT_GT(m.max_rss_kb, 0);
    EXPECT_NE(m.out.find(c.verdict), std::string::npos) << m.out.substr(0, 2000);
    EXPECT_LT(m.seconds, kNameCheckSeconds);
#if !defined(__SANITIZE_ADDRESS__)
    // 8,000 names with 499 directories each are 3,992,000 directories. At only 16 bytes apiece
    // they would need over 62,000 KiB, so a checker that remembers each directory does not fit in
    // these 49,152 KiB. The address sanitizer adds memory of its own, hence the condition.
    EXPECT_LT(m.max_rss_kb, 48 * 1024);
#endif
  }
}

/// Returns where text could act on a terminal: a control byte other than a newline, DEL, a
/// C1 control character, or bytes that are not UTF-8; std::nullopt when there is none.
std::optional<size_t> terminalHazard(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // A newline is allowed because the tool ends its own lines with it. One inside a name is
    // covered by ListEscapesControlBytesInNames.
    if ((byte < 0x20 && byte != '\n') || byte == 0x7f) return i;
    if (byte < 0x80) continue;
    // U+0080 to U+009F are encoded as c2 80 to c2 9f. They are valid UTF-8, so the check below
    // would let them pass, yet U+009B can start a terminal command just as ESC [ does.
    if (byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xa0) {
      return i;
    }
    // The lead byte gives the length of the sequence. Zero marks bytes that cannot start one: the
    // continuation bytes 80 to bf, and c0 and c1. A sequence cut off by the end of the text is a
    // hazard too.
    size_t length = byte >= 0xf0 ? 4 : byte >= 0xe0 ? 3 : byte >= 0xc2 ? 2 : 0;
    if (length == 0 || length > 4 || i + length > text.size()) return i;
    for (size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) return i;
    }
    // Moves to the last byte of the character; the loop's own increment then reaches the next one.
    i += length - 1;
  }
  return std::nullopt;
}

TEST_F(ReadCommands, NamesReachTheTerminalOnlyEscaped) {
  // One sequence that sets the window title and one that clears the screen. The next two strings
  // hold C1 controls written as valid UTF-8, and a DEL with bytes that are not UTF-8, the last
  // being a lead byte with nothing after it.
  const std::string title = "\x1b]0;owned\x07\x1b[2J";
  const std::string c1 = "csi\xc2\x9b-osc\xc2\x9d";
  const std::string odd = "del\x7f-bad\xff\xc3";
  // The title is used for two entries, so that verify has a duplicate to report, and for the
  // packed file itself, so that messages quoting its path are tested as well.
  writeFile(path(title + ".run"),
            packedBytes(archive::encodeArchive(
                {program(), file(title), file(c1), link(odd, title + c1), file(title)})),
            0755);
  const std::string packed = path(title + ".run");
  fs::create_directories(path("into"));
  // The third entry already exists in the target directory, so extract fails there and has to
  // quote a name in its message.
  writeFile(path("into/" + c1), "there before");
  struct Case {
    std::vector<std::string> args;
    std::string shown;  // an escaped form that must appear
  };
  const std::vector<Case> cases{
      {{"list", packed}, "csi\\xc2\\x9b-osc\\xc2\\x9d"},
      {{"list", "--json", packed}, "csi\\u009b-osc\\u009d"},
      {{"verify", packed}, "duplicate name \\x1b]0;owned\\x07\\x1b[2J"},
      {{"extract", "-C", path("into"), packed}, "exists already"},
      {{"verify", path("absent" + title)}, "absent\\x1b]0;"},
      {{"extract", path("absent" + odd)}, "absentdel\\x7f-bad\\xff\\xc3"},
      {{"pack", "-o", path("out" + c1), "--launcher", LAUNCHER_PATH, path("absent" + c1)},
       "absentcsi\\xc2\\x9b"},
      {{"list", "--bogus" + title, packed}, "--bogus\\x1b]0;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const RunResult result = runTool(c.args);
    // The streams are joined because listings go to standard output and faults to standard error.
    // The exit status is left unchecked, since some of these commands succeed and others fail.
    EXPECT_NE((result.out + result.err).find(c.shown), std::string::npos)
        << result.out << result.err;
    EXPECT_EQ(terminalHazard(result.out), std::nullopt) << result.out;
    EXPECT_EQ(terminalHazard(result.err), std::nullopt) << result.err;
  }
  // A name that is fine shows as it is.
  writeFile(path("fine.run"),
            packedBytes(archive::encodeArchive({program(), file("caf\xc3\xa9")})));
  EXPECT_NE(runTool({"list", path("fine.run")}).out.find("  caf\xc3\xa9\n"), std::string::npos);
}

TEST_F(ReadCommands, AFileTruncatedWhileReadIsAFaultInTheInput) {
  // Enough entries that the listing fills the pipe while the large entry is still unread.
  std::vector<Entry> entries{program()};
  for (int i = 0; i < 300; ++i)
    entries.push_back(file("entry-" + std::to_string(1000 + i) + std::string(80, 'n')));
  // Noise keeps these 4 MiB from being compressed away, so most of the packed file belongs to this
  // last entry.
  entries.push_back(file("zz-large", noise(4 << 20)));
  const std::string packed = path("f.run");
  writeFile(packed, packedBytes(archive::encodeArchive(entries)), 0755);
  StallPipe pipe(path("stdout"));
  pipe.fill();
  RunOptions options;
  // After -c the next argument becomes $0, here the tool, and the others become $@. With exec the
  // tool takes over the shell's process id, which the wait below needs, and its output goes to the
  // path in STALL.
  options.argv = {"/bin/sh",         "-c",   "exec \"$0\" \"$@\" >\"$STALL\"",
                  ONEFILE_TOOL_PATH, "list", packed};
  options.env = testing_support::baseEnvironment(fs::temp_directory_path());
  options.env.push_back("STALL=" + pipe.path().string());
  testing_support::Process process("/bin/sh", options);
  // The file may be cut only once the tool is stuck writing its listing. It has then opened the
  // file and accepted its trailer, so the cut hits it in the middle of reading.
  ASSERT_TRUE(tool_testing::waitUntilBlockedInWrite(process.pid(), STDOUT_FILENO));
  // Leaves the launcher, the three-byte header and 1,000 bytes of the stream; the trailer is gone
  // too.
  fs::resize_file(packed, fs::file_size(LAUNCHER_PATH) + 3 + 1000);
  // Emptying the pipe lets the tool go on and run into the missing data. What it writes after this
  // is picked up by the second drain.
  std::string listed = pipe.drain();
  const bool ended = tool_testing::waitForExit(process, 20);
  const RunResult result = process.finish();
  listed += pipe.drain();
  ASSERT_TRUE(ended) << "list hangs";
  // A read beyond the new end of the file must end in a reported fault. If the tool dies by a
  // signal instead, the message tells which.
  EXPECT_EQ(result.exitCode(), 1) << "signal " << result.termSignal();
  EXPECT_EQ(result.err.rfind("onefile: list: ", 0), 0u) << result.err;
  EXPECT_NE(result.err.find("file shrank while it was read: " + packed), std::string::npos)
      << result.err;
  EXPECT_NE(listed.find("entry-1000"), std::string::npos);
}

// =====================================================================================
// extract
// =====================================================================================

TEST_F(ReadCommands, ExtractMakesANewDirectoryNamedAfterTheFile) {
  makeApp();
  fs::create_directory(path("work"));
  packApp(path("work/app.run"));
  // ONEFILE_TOOL_PATH is a string literal that the compiler joins to the one before it. The cd
  // matters because, without -C, the new directory is made in the working directory.
  const std::string command = "cd '" + path("work") + "' && exec " ONEFILE_TOOL_PATH;
  const RunResult first = runShell(command + " extract -q app.run");
  ASSERT_EQ(first.exitCode(), 0) << first.err;
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(snapshot(path("work/app.run.extracted")), expectedApp());
  // The directory from the first run is still there. Extract refuses to mix its files with it, and
  // the message gives the name relative to the working directory.
  const RunResult again = runShell(command + " extract app.run");
  EXPECT_EQ(again.exitCode(), 1);
  EXPECT_EQ(again.err,
            "onefile: extract: app.run.extracted exists already; name another directory with "
            "-C DIR\n");
  // A file that is no packed file leaves no directory behind.
  writeFile(path("work/plain"), "no payload here");
  EXPECT_EQ(runShell(command + " extract plain").exitCode(), 1);
  // The complete listing is compared, so a plain.extracted made before the payload was checked
  // would be noticed.
  EXPECT_EQ(listDir(path("work")),
            (std::vector<std::string>{"app.run", "app.run.extracted", "plain"}));
}

/// An archive extract must refuse, what it set up beforehand, and what it says.
struct EscapeCase {
  std::string label;
  std::vector<Entry> entries;
  // Called before extract runs, to plant files or links in the target directory. The second
  // argument is a sibling directory that must stay empty.
  std::function<void(const fs::path& into, const fs::path& outside)> setup;
  std::string fault;
};

TEST_F(ReadCommands, ExtractNeverLeavesItsDirectoryOrWritesThroughALink) {
  const auto none = [](const fs::path&, const fs::path&) {};
  // The first three cases are refused for what the archive itself holds, the others for what
  // already lies in the target. The link "../outside" is resolved from inside "into" and so leads
  // to the sibling directory.
  const std::vector<EscapeCase> cases{
      {"dot-dot name", {program(), file("../escaped")}, none, "'..' component"},
      {"absolute name", {program(), file("/escaped")}, none, "name is absolute"},
      {"through a link written earlier",
       {program(), link("l", "../outside"), file("l/escaped")},
       none,
       "l/escaped lies below the link l"},
      {"through a link that was there",
       {program(), file("sub/escaped")},
       [](const fs::path& into, const fs::path& outside) {
         fs::create_symlink(outside, into / "sub");
       },
       "sub: lies below a symbolic link"},
      {"onto a link that was there",
       {program(), file("escaped")},
       [](const fs::path& into, const fs::path& outside) {
         // The target of this link does not exist. Creating a file through such a link would
         // succeed and make outside/escaped, so a check of the target alone would miss it.
         fs::create_symlink(outside / "escaped", into / "escaped");
       },
       "escaped: exists already"},
      {"onto a file that was there",
       {program(), file("kept", "new")},
       [](const fs::path& into, const fs::path&) { writeFile(into / "kept", "old"); },
       "kept: exists already"},
  };
  for (const EscapeCase& c : cases) {
    SCOPED_TRACE(c.label);
    // A new root for each case, so that the links and files of one cannot cause the refusal
    // expected in the next.
    const ScopedTempDir root;
    fs::create_directory(root / "into");
    fs::create_directory(root / "outside");
    c.setup(root / "into", root / "outside");
    writeFile(root / "f.run", packedBytes(archive::encodeArchive(c.entries)), 0755);
    const RunResult result = runTool({"extract", "-C", root / "into", root / "f.run"});
    EXPECT_EQ(result.exitCode(), 1);
    EXPECT_EQ(result.err.rfind("onefile: extract: ", 0), 0u) << result.err;
    EXPECT_NE(result.err.find(c.fault), std::string::npos) << result.err;
    EXPECT_TRUE(listDir(root / "outside").empty());
    // This is where "../escaped", taken from the target directory, would have landed.
    EXPECT_FALSE(fs::exists(root / "escaped"));
    // Just the last case has this file, and refusing must leave its old contents as they were.
    if (fs::exists(root / "into/kept")) {
      EXPECT_EQ(readFile(root / "into/kept"), "old");
    }
  }
}

// =====================================================================================
// Command line
// =====================================================================================

TEST_F(ReadCommands, EveryCommandHasHelpAndTheToolAVersion) {
  for (const std::string& command : {"pack"s, "list"s, "verify"s, "extract"s}) {
    SCOPED_TRACE(command);
    const RunResult result = runTool({command, "--help"});
    EXPECT_EQ(result.exitCode(), 0);
    // Help that was asked for goes to standard output with status 0, whereas the usage text after
    // a wrong command line goes to standard error with status 2.
    EXPECT_EQ(result.out.rfind("usage: onefile " + command + " ", 0), 0u) << result.out;
    EXPECT_NE(result.out.find("Exit status: 0 "), std::string::npos) << result.out;
    EXPECT_EQ(result.err, "");
  }
  const RunResult overview = runTool({"--help"});
  EXPECT_EQ(overview.exitCode(), 0);
  for (const std::string& command : {"pack"s, "list"s, "verify"s, "extract"s}) {
    EXPECT_NE(overview.out.find("\n  " + command + " "), std::string::npos) << overview.out;
  }
  const RunResult version = runTool({"--version"});
  EXPECT_EQ(version.exitCode(), 0);
  // The tool's version is fixed here and has to be changed with it, while zstd may be any release
  // of major version 1.
  EXPECT_EQ(version.out.rfind("onefile 0.1.0 (zstd 1.", 0), 0u) << version.out;
}

TEST_F(ReadCommands, WrongUsageOfTheReadingCommandsExitsTwo) {
  // A sound packed file, so that the command line is the one thing the tool can object to.
  writeFile(path("f.run"), packedBytes(archive::encodeArchive({program()})), 0755);
  const std::string f = path("f.run");
  // Covers a missing and a surplus operand, a value for an option that takes none, an unknown
  // option, an option that belongs to another command, and an option without its argument.
  const std::vector<std::vector<std::string>> cases{
      {"list"},          {"list", f, f},       {"list", "--json=yes", f},
      {"list", "-x", f}, {"verify"},           {"verify", "--json", f},
      {"extract"},       {"extract", f, "-C"}, {"extract", "--directory"},
  };
  for (const auto& args : cases) {
    std::string joined;
    for (const auto& arg : args) joined += arg + " ";
    SCOPED_TRACE(joined);
    const RunResult result = runTool(args);
    // Status 2 is for wrong usage; faults in the input give 1, as in the tests above and below.
    EXPECT_EQ(result.exitCode(), 2);
    EXPECT_EQ(result.err.rfind("onefile: " + args[0] + ": ", 0), 0u) << result.err;
    EXPECT_NE(result.err.find("\nusage: onefile " + args[0] + " "), std::string::npos)
        << result.err;
    EXPECT_EQ(result.out, "");
  }
  // None of the refused commands made anything, not even an extract that was given a good file.
  EXPECT_EQ(listDir(dir_.path()), std::vector<std::string>{"f.run"});
}

TEST_F(ReadCommands, UnreadableFilesAreInputFaults) {
  fs::create_directory(path("a-dir"));
  for (const std::string& command : {"list"s, "verify"s, "extract"s}) {
    SCOPED_TRACE(command);
    const RunResult missing = runTool({command, path("absent")});
    EXPECT_EQ(missing.exitCode(), 1);
    EXPECT_NE(missing.err.find("onefile: " + command + ": "), std::string::npos) << missing.err;
    EXPECT_NE(missing.err.find(path("absent") + ": No such file or directory"), std::string::npos)
        << missing.err;
    const RunResult directory = runTool({command, path("a-dir")});
    // On Linux a directory can be opened for reading without an error, so the tool needs a check
    // of its own to give this message.
    EXPECT_EQ(directory.exitCode(), 1);
    EXPECT_NE(directory.err.find("not a regular file: " + path("a-dir")), std::string::npos)
        << directory.err;
  }
}

}  // namespace

namespace {

// List shows the launch settings as they were given, verify passes them, and a frame with a
// setting the launcher could never expand is a fault that verify names.
TEST_F(ReadCommands, ListShowsLaunchSettingsAsGivenAndVerifyChecksThem) {
  makeApp();
  // Covers a variable, a space, an empty argument, a control byte and an empty value. Nothing may
  // be expanded or dropped when these are listed.
  packApp(path("app.run"), {"--arg", "--data={UNPACK_DIR}/a b", "--arg", "", "--env",
                            "A=x\x1b{pid}", "--env", "B="});
  const RunResult text = runTool({"list", path("app.run")});
  ASSERT_EQ(text.exitCode(), 0) << text.err;
  const std::string summary_end = "; launcher " + toolVersion() + " for x86-64\n";
  // An empty argument still gets its line, with nothing after the blank, since it is a real
  // argument to the program.
  EXPECT_EQ(text.out.substr(text.out.find(summary_end) + summary_end.size()),
            "argument: --data={UNPACK_DIR}/a b\nargument: \nenvironment: A=x\\x1b{pid}\n"
            "environment: B=\n");
  const RunResult json = runTool({"list", "--json", path("app.run")});
  ASSERT_EQ(json.exitCode(), 0) << json.err;
  EXPECT_NE(json.out.find(",\n  \"arguments\": [\n    \"--data={UNPACK_DIR}/a b\",\n    \"\"\n  ],"
                          "\n  \"environment\": [\n    \"A=x\\u001b{pid}\",\n    \"B=\"\n  ],\n"),
            std::string::npos)
      << json.out;
  EXPECT_EQ(runTool({"verify", path("app.run")}).out,
            path("app.run") + ": ok, 11 entries, launcher for x86-64\n");

  // The same file with a variable the launcher does not know in its launch frame.
  std::string bytes = readFile(path("app.run"));
  // The new name has the same length, so sizes and offsets in the file stay valid. The search
  // works on the packed bytes because the launch settings are stored uncompressed; were the text
  // not found, replace would throw.
  bytes.replace(bytes.find("{pid}"), 5, "{pod}");
  writeFile(path("bad.run"), bytes, 0755);
  const RunResult bad = runTool({"verify", path("bad.run")});
  EXPECT_EQ(bad.exitCode(), 1);
  EXPECT_NE(bad.err.find("launch settings frame: variable 'A=x\\x1b{pod}': unknown variable {pod}"),
            std::string::npos)
      << bad.err;
}

}  // namespace
