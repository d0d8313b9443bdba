// Path fields: places in the packed files where the launcher writes the
// directory the program runs from, as the files are unpacked.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launcher_fixture.h"
#include "path_fields_frame.h"

namespace {

using namespace launcher_testing;
using archive::EntryPathField;

// The script every shell entry runs: it prints its directory and copies the
// unpacked files out before the launcher removes them.
const std::string kCopyOut =
    "d=$(dirname \"$(readlink /proc/$$/exe)\"); echo \"$d\"; cp \"$d\"/data* \"$0\"";

class PathFieldsTest : public LauncherTest {
 protected:
  fsys::path copies() const { return dir_ / "copies"; }

  // Packs the shell and `files`, with `fields` and, when `settings` is not
  // empty, the settings frame before them.
  void packWithFields(const std::vector<Entry>& files, const std::vector<EntryPathField>& fields,
                      const std::string& settings = "") {
    std::vector<Entry> entries = {shellEntry()};
    entries.insert(entries.end(), files.begin(), files.end());
    packFrames(settings + archive::encodePathFieldsFrame(fields), entries);
  }
  void packFrames(const std::string& frames, const std::vector<Entry>& entries) {
    const std::string stream =
        archive::compressStream(archive::encodeArchive(entries), fastFrames());
    packPayload(archive::makePayload(frames + stream));
  }

  // Runs the packed shell; returns the directory it ran from.
  std::string runAndCopyOut() {
    fsys::create_directories(copies());
    RunResult result = launch({"-c", kCopyOut, copies().string()});
    EXPECT_EQ(result.exitCode(), 0) << result.out << result.err;
    std::string dir = result.out;
    if (!dir.empty()) dir.pop_back();
    return dir;
  }

  // What `contents` becomes with `fields` of entry `entry` written for `dir`.
  static std::string filled(std::string contents, const std::vector<EntryPathField>& fields,
                            uint32_t entry, const std::string& dir) {
    for (const EntryPathField& field : fields) {
      if (field.entry != entry) continue;
      std::string value = dir + field.suffix;
      value.resize(field.size, '\0');
      contents.replace(field.offset, field.size, value);
    }
    return contents;
  }
};

// Fields at a file's start, across the boundaries where contents are read in
// pieces, and at its end; in a small archive, unpacked by the main thread,
// and in a large one, unpacked by the writers.
TEST_F(PathFieldsTest, FieldsHoldTheDirectoryWhereverTheyFall) {
  for (const size_t size : {size_t{100000}, size_t{6} << 20}) {
    SCOPED_TRACE(size);
    const std::vector<Entry> files = {
        {"data0", Kind::Executable, std::string(size, 'a'), {}},
        {"data1", Kind::File, std::string(5000, 'b'), {}},
        {"data2", Kind::File, std::string(size, 'c'), {}},
    };
    const std::vector<EntryPathField> fields = {
        {1, 0, 4096, "/lib/ld.so"},
        {1, 32768 - 100, 4200, "/lib"},
        {1, size - 4096, 4096, ":$ORIGIN"},
        {3, (size > (size_t{1} << 20) ? size_t{1} << 20 : 65536) - 7, 300, ""},
    };
    packWithFields(files, fields);
    const std::string dir = runAndCopyOut();
    ASSERT_FALSE(dir.empty());
    for (uint32_t entry = 1; entry <= files.size(); ++entry) {
      const Entry& file = files[entry - 1];
      EXPECT_EQ(readFile(copies() / file.name), filled(file.data, fields, entry, dir)) << file.name;
    }
    EXPECT_TRUE(leftovers().empty());
  }
}

// A first start into the cache unpacks into a private copy, but the files
// hold the path they are run from later: the published tree's.
TEST_F(PathFieldsTest, CachedTreeHoldsItsOwnPath) {
  const fsys::path cache = dir_ / "cache";
  const std::string key(32, 'K');
  std::string settings = "OFUNPACK";
  settings += '\x01';
  settings += key + cache.string() + '\0';
  std::string frame = "\x5e\x2a\x4d\x18";
  for (int i = 0; i < 4; ++i) frame += static_cast<char>(settings.size() >> (8 * i));
  const std::vector<Entry> files = {{"data", Kind::File, std::string(9000, 'x'), {}}};
  const std::vector<EntryPathField> fields = {{1, 100, 4096, "/lib"}};
  packWithFields(files, fields, frame + settings);
  std::string key_name;
  for (int i = 0; i < 16; ++i) key_name += "4b";  // 'K', in hex
  for (int start = 0; start < 2; ++start) {
    const std::string dir = runAndCopyOut();
    EXPECT_EQ(dir, (cache / key_name / "tree").string());
    EXPECT_EQ(readFile(copies() / "data"), filled(files[0].data, fields, 1, dir));
  }
  fsys::remove_all(cache);
}

// The settings frame of an unpack directory template, with a key of 'K's.
std::string settingsFrame(const std::string& unpack_template) {
  std::string settings = "OFUNPACK";
  settings += '\x01';
  settings += std::string(32, 'K') + unpack_template + '\0';
  std::string frame = "\x5e\x2a\x4d\x18";
  for (int i = 0; i < 4; ++i) frame += static_cast<char>(settings.size() >> (8 * i));
  return frame + settings;
}

// A relative TMPDIR makes a relative unpack directory, but the fields hold
// its absolute path: a program that changes directory and starts itself
// again still finds its loader. Fresh and from the cache, whose tree path
// comes from the same TMPDIR.
TEST_F(PathFieldsTest, FieldsHoldAnAbsoluteDirectoryWhenTmpdirIsRelative) {
  std::string key_name;
  for (int i = 0; i < 16; ++i) key_name += "4b";  // 'K', in hex
  struct Case {
    const char* what;
    std::string settings;
    std::string dir_prefix;
  };
  const std::vector<Case> cases = {
      {"fresh", "", (tmp() / "onefile_").string()},
      {"cached", settingsFrame("{TEMP}/cache"), (tmp() / "cache" / key_name / "tree").string()},
  };
  const std::vector<Entry> files = {{"data", Kind::File, std::string(9000, 'x'), {}}};
  const std::vector<EntryPathField> fields = {{1, 100, 4096, "/lib"}};
  fsys::create_directories(copies());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    packWithFields(files, fields, c.settings);
    RunOptions o = options();
    o.argv = {"sh", "-c",     "cd \"$0\" && exec \"$@\"", dir_.path().string(), app().string(),
              "-c", kCopyOut, copies().string()};
    o.env = testing_support::baseEnvironment("tmp");
    RunResult result = testing_support::run("/bin/sh", o);
    ASSERT_EQ(result.exitCode(), 0) << result.out << result.err;
    const std::string dir = result.out.substr(0, result.out.size() - 1);
    EXPECT_EQ(dir.rfind(c.dir_prefix, 0), 0) << dir;
    const std::string copied = readFile(copies() / "data");
    EXPECT_EQ(copied.substr(100, dir.size() + 5), dir + "/lib" + '\0');
    EXPECT_TRUE(copied == filled(files[0].data, fields, 1, dir));
  }
  fsys::remove_all(tmp() / "cache");
  EXPECT_TRUE(leftovers().empty());
}

// A field must hold the directory, its suffix and a NUL: one byte short of
// that ends the launch, one that fits it exactly runs.
TEST_F(PathFieldsTest, FieldOfTheDirectorysLengthIsTooSmall) {
  const std::string settings = settingsFrame("{TEMP}/d_{TIME}");
  const size_t dir_length = (tmp() / "d_1_1").string().size();
  struct Case {
    size_t size;
    const char* suffix;
    bool runs;
  };
  const std::vector<Case> cases = {
      {dir_length - 1, "", false},     {dir_length, "", false},        {dir_length + 1, "", true},
      {dir_length + 4, "/lib", false}, {dir_length + 5, "/lib", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " '" << c.suffix << "'");
    const std::vector<Entry> files = {{"data", Kind::File, std::string(5000, 'x'), {}}};
    const std::vector<EntryPathField> fields = {{1, 10, static_cast<uint32_t>(c.size), c.suffix}};
    packWithFields(files, fields, settings);
    fsys::create_directories(copies());
    RunResult result = launch({"-c", kCopyOut, copies().string()}, {"VELTRO_ONEFILE_START=1_1"});
    if (c.runs) {
      EXPECT_EQ(result.exitCode(), 0) << result.err;
      EXPECT_EQ(readFile(copies() / "data"),
                filled(files[0].data, fields, 1, (tmp() / "d_1_1").string()));
    } else {
      EXPECT_EQ(result.exitCode(), 2);
      EXPECT_EQ(result.out, "");
      EXPECT_NE(result.err.find("can't be written into the paths the packed files hold"),
                std::string::npos)
          << result.err;
    }
    fsys::remove_all(copies());
    EXPECT_TRUE(leftovers().empty());
  }
}

// Fields the launcher can't write in full are damage: the launch ends with
// the decode message before the program runs, and leaves nothing.
TEST_F(PathFieldsTest, DamagedFieldsEndTheLaunchBeforeTheProgramRuns) {
  const std::vector<Entry> files = {
      {"data", Kind::File, std::string(5000, 'x'), {}},
      {"link", Kind::Link, "data", {}},
  };
  const std::string good = archive::encodePathFieldsFrame({{1, 0, 100, ""}});
  struct Case {
    const char* what;
    std::string frame;
  };
  std::vector<Case> cases = {
      {"in a link", archive::encodePathFieldsFrame({{2, 0, 100, ""}})},
      {"past the file's end", archive::encodePathFieldsFrame({{1, 4950, 100, ""}})},
      {"past the last entry", archive::encodePathFieldsFrame({{7, 0, 100, ""}})},
  };
  // Damage that the encoder would refuse to write, made by hand.
  std::string other_version = good;
  other_version[8 + 8] = '\x02';
  std::string overlapping = archive::encodePathFieldsFrame({{1, 0, 100, ""}, {1, 200, 100, ""}});
  overlapping[8 + 13 + 18 + 4] = 50;  // the second field's offset
  std::string nul_in_suffix = archive::encodePathFieldsFrame({{1, 0, 100, "/lib"}});
  nul_in_suffix[nul_in_suffix.size() - 2] = '\0';
  std::string suffix_fills_field = archive::encodePathFieldsFrame({{1, 0, 100, "/lib"}});
  suffix_fills_field[8 + 13 + 12] = 4;  // the field's size
  std::string more_fields_than_bytes = good;
  more_fields_than_bytes[8 + 9] = 2;  // the count
  cases.push_back({"of another version", other_version});
  cases.push_back({"overlapping", overlapping});
  cases.push_back({"with a NUL in the suffix", nul_in_suffix});
  cases.push_back({"filled by the suffix", suffix_fills_field});
  cases.push_back({"fewer than counted", more_fields_than_bytes});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Entry> entries = {shellEntry()};
    entries.insert(entries.end(), files.begin(), files.end());
    packFrames(c.frame, entries);
    RunResult result = launch({"-c", "echo ran"});
    EXPECT_EQ(result.out, "Error, couldn't decode attached data.\n");
    EXPECT_EQ(result.exitCode(), 2);
    EXPECT_TRUE(leftovers().empty());
  }
}

// A directory too long for a field, or one whose ':' would split a search
// path, ends the launch before anything is unpacked.
TEST_F(PathFieldsTest, DirectoryThatCanNotBeWrittenEndsTheLaunch) {
  const fsys::path colon = dir_ / "a:b";
  fsys::create_directory(colon);
  struct Case {
    uint32_t field_size;
    fsys::path temp;
  };
  for (const Case& c : {Case{20, tmp()}, Case{4096, colon}}) {
    SCOPED_TRACE(c.temp);
    packWithFields({{"data", Kind::File, std::string(5000, 'x'), {}}},
                   {{1, 0, c.field_size, "/lib"}});
    RunOptions o = options({"-c", "echo ran"});
    o.env = testing_support::baseEnvironment(c.temp);
    RunResult result = testing_support::run(app(), o);
    EXPECT_EQ(result.err.rfind("Error, the unpack directory '" + (c.temp / "onefile_").string(), 0),
              0)
        << result.err;
    EXPECT_NE(result.err.find("' can't be written into the paths the packed files hold: it is "
                              "too long, or holds a ':'; set TMPDIR to another one.\n"),
              std::string::npos);
    EXPECT_EQ(result.exitCode(), 2);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(testing_support::listDir(c.temp).empty());
  }
}

}  // namespace
