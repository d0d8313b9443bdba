/*
 * Checks how path templates expand and which directory names parse as unpack names. Most expansion
 * tests run in this process: expand() sets the variables through a ScopedEnv, calls the expander
 * on a prefilled buffer, and the test compares both the result flag and the text, which is also
 * checked after a failure. Expansion can itself set VELTRO_ONEFILE_START, so the environment is
 * state shared between calls and the order of clearing and setting matters. Cases that depend on
 * the program's file name or on another user id run a copied probe program and compare its output.
 */
#include "paths/paths.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>

#include "support/scoped_env.h"
#include "support/scoped_temp_dir.h"
#include "support/subprocess.h"

namespace {

using testing_support::ScopedEnv;
using Env = std::map<std::string, std::optional<std::string>>;

// A variable that expansion reads but this list lacks would leak in from the environment of the
// test run.
const char* const kVariablesRead[] = {"TMPDIR", "HOME", "XDG_CACHE_HOME", "VELTRO_ONEFILE_PARENT",
                                      "VELTRO_ONEFILE_START"};

struct Expansion {
  bool ok;
  std::string output;
};

// Expands with exactly the given variables set; all others that expansion
// reads are unset.
Expansion expand(ScopedEnv& env, const std::string& path_template, const Env& vars,
                 size_t capacity = paths::kPathCapacity) {
  // Clearing comes first so that `vars` has the last word. It also drops a start time published by
  // an earlier expansion, which would otherwise be reused.
  for (const char* name : kVariablesRead) env.set(name, std::nullopt);
  for (const auto& [name, value] : vars) env.set(name, value);
  // The buffer keeps its full size when a case passes a smaller capacity, and the 'x' filling
  // shows up in the output if the terminator is missing.
  std::string buffer(paths::kPathCapacity, 'x');
  bool ok = paths::expandTemplatePath(buffer.data(), path_template.c_str(), capacity);
  return {ok, buffer.c_str()};
}

std::string ownPath() { return std::filesystem::read_symlink("/proc/self/exe"); }

struct Case {
  std::string path_template;
  Env env;
  // Counts the terminating NUL: 5 is enough for "abcd", while "abcde" fails and leaves "abcd".
  size_t capacity;
  bool ok;
  // "<T>" stands for the generated start time, "<PID>" for this process's id,
  // "<SELF>" for this program's path.
  std::string expected;
};

// Each search starts again at the beginning, so `value` must not contain `key`, or the loop would
// not end.
std::string substitute(std::string text, const std::string& key, const std::string& value) {
  for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
  return text;
}

// The rows fix the less obvious rules. An empty TMPDIR is not an unset one: it gives "", not
// "/tmp". Trailing slashes of a value are dropped, and an empty value does not double the slash
// around it: "a/{TEMP}/x" becomes "a/x". An unclosed brace is no failure: "abc{TEMP" gives "abc",
// and in "{AB{TEMP}" the second brace starts over, which gives "/tmp".
TEST(ExpandTemplatePath, Table) {
  const std::string tmpl = "{TEMP}/onefile_{PID}_{TIME}";
  // Closed, this is an unknown name and fails; doubled and left unclosed, its 2048 characters are
  // discarded at the next '{' and {TEMP} still expands.
  const std::string long_name(1024, 'A');
  const Case cases[] = {
      {tmpl, {{"VELTRO_ONEFILE_PARENT", "812"}}, 4096, true, "/tmp/onefile_812_<T>"},
      {tmpl,
       {{"TMPDIR", "/var/tmp//"},
        {"VELTRO_ONEFILE_PARENT", "812"},
        {"VELTRO_ONEFILE_START", "1699999999_5"}},
       4096,
       true,
       "/var/tmp/onefile_812_1699999999_5"},
      {tmpl, {{"TMPDIR", ""}, {"VELTRO_ONEFILE_PARENT", "812"}}, 4096, true, "/onefile_812_<T>"},
      {tmpl, {{"TMPDIR", "/"}, {"VELTRO_ONEFILE_PARENT", "812"}}, 4096, true, "/onefile_812_<T>"},
      {"{pid}-{Time}-{TIME}", {}, 4096, true, "<PID>-<T>-<T>"},
      {"{CACHE_DIR}/app", {{"HOME", "/home/user/"}}, 4096, true, "/home/user/.cache/app"},
      {"{CACHE_DIR}/app",
       {{"HOME", "/home/user"}, {"XDG_CACHE_HOME", "relative/cache"}},
       4096,
       true,
       "/home/user/.cache/app"},
      {"{CACHE_DIR}/app",
       {{"HOME", "/home/user"}, {"XDG_CACHE_HOME", ""}},
       4096,
       true,
       "/home/user/.cache/app"},
      {"{CACHE_DIR}/app", {{"XDG_CACHE_HOME", "/srv/cache/"}}, 4096, true, "/srv/cache/app"},
      {"{CACHE_DIR}/app", {{"HOME", ""}}, 4096, true, "/.cache/app"},
      {"a/{TEMP}/x", {{"TMPDIR", ""}}, 4096, true, "a/x"},
      {"{NOPE}/x", {}, 4096, false, ""},
      {"{}", {}, 4096, false, ""},
      {"{TEMPX}", {}, 4096, false, ""},
      {"{temp}", {}, 4096, true, "/tmp"},
      {"", {}, 4096, true, ""},
      {"abcd", {}, 5, true, "abcd"},
      {"abcde", {}, 5, false, "abcd"},
      {"{TEMP}", {}, 5, true, "/tmp"},
      {"{TEMP}x", {}, 5, false, "/tmp"},
      {"{TEMP}x", {}, 6, true, "/tmpx"},
      {"abc{TEMP", {}, 4096, true, "abc"},
      {"{AB{TEMP}", {}, 4096, true, "/tmp"},
      {"a}b{TEMP}}", {}, 4096, true, "a}b/tmp}"},
      {"{" + long_name + "}", {}, 4096, false, ""},
      {"{" + long_name + long_name + "{TEMP}", {}, 4096, true, "/tmp"},
      {"{PID}", {{"VELTRO_ONEFILE_PARENT", "007"}}, 4096, true, "007"},
      {"{PID}/{TIME}/",
       {{"VELTRO_ONEFILE_PARENT", "1"}, {"VELTRO_ONEFILE_START", "2_3"}},
       4096,
       true,
       "1/2_3/"},
      {"{PROGRAM}/", {}, 4096, true, "<SELF>/"},
      {"{PROGRAM_BASE}", {}, 4096, true, "<SELF>"},
      {"{HOME}", {{"HOME", "/h//"}}, 4096, true, "/h"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("template \"" + c.path_template.substr(0, 40) + "\" capacity " +
                 std::to_string(c.capacity));
    ScopedEnv env;
    Expansion result = expand(env, c.path_template, c.env, c.capacity);
    // Read after the expansion, which sets the variable when it has to generate a time. Rows
    // without {TIME} leave it unset, hence the null check below.
    const char* start = getenv("VELTRO_ONEFILE_START");
    std::string expected = substitute(c.expected, "<T>", start ? start : "<unset>");
    expected = substitute(expected, "<PID>", std::to_string(getpid()));
    expected = substitute(expected, "<SELF>", ownPath());
    EXPECT_EQ(result.ok, c.ok);
    EXPECT_EQ(result.output, expected);
    // Only rows that expect a generated time need this; a start time given by a row stands in its
    // expected text literally.
    if (c.expected.find("<T>") != std::string::npos) {
      ASSERT_NE(start, nullptr);
      EXPECT_TRUE(std::regex_match(start, std::regex("[0-9]+_[0-9]+"))) << start;
    }
  }
}

TEST(ExpandTemplatePath, GeneratedTimeIsPublishedOnceAndReused) {
  ScopedEnv env;
  Expansion first = expand(env, "{TIME}", {});
  ASSERT_TRUE(first.ok);
  ASSERT_NE(getenv("VELTRO_ONEFILE_START"), nullptr);
  EXPECT_EQ(first.output, getenv("VELTRO_ONEFILE_START"));
  std::string second(64, '\0');
  // Calls the expander directly, because expand() would first unset the start time that the first
  // call published.
  ASSERT_TRUE(paths::expandTemplatePath(second.data(), "{TIME}", second.size()));
  EXPECT_EQ(std::string(second.c_str()), first.output);
}

// A malformed value, even an empty one, is not replaced by a generated time: expansion fails and
// only the "x" before the variable remains.
TEST(ExpandTemplatePath, MalformedStartTimeFailsWithNothingAppended) {
  for (const char* bad : {"", "1/2", "1.2", "1a", "1 2"}) {
    ScopedEnv env;
    Expansion result = expand(env, "x{TIME}", {{"VELTRO_ONEFILE_START", bad}});
    EXPECT_FALSE(result.ok) << bad;
    EXPECT_EQ(result.output, "x") << bad;
  }
}

TEST(ExpandTemplatePath, DirectoryOfOwnPath) {
  ScopedEnv env;
  Expansion result = expand(env, "{PROGRAM_DIR}/lib", {});
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.output, std::filesystem::path(ownPath()).parent_path().string() + "/lib");
}

TEST(ExpandTemplatePath, HomeFromUserDatabaseWhenUnset) {
  ScopedEnv env;
  const passwd* entry = getpwuid(getuid());
  ASSERT_NE(entry, nullptr);
  Expansion result = expand(env, "{HOME}", {});
  EXPECT_TRUE(result.ok);
  // Expansion drops trailing slashes, so a home directory of "/" is expected as an empty string.
  std::string expected = entry->pw_dir;
  while (!expected.empty() && expected.back() == '/') expected.pop_back();
  EXPECT_EQ(result.output, expected);
}

using ExpandTemplatePathDeathTest = ::testing::Test;

// Literal text that does not fit makes expansion return false, but a variable's value that does
// not fit ends the process: "/tmp" needs 5 bytes with its NUL and gets 4.
TEST_F(ExpandTemplatePathDeathTest, AbortsOnOversizedValueOrMalformedParentId) {
  struct DeathCase {
    std::string path_template;
    Env env;
    size_t capacity;
  };
  const DeathCase cases[] = {
      {"{TEMP}", {}, 4},
      {"{TEMP}/onefile_{PID}", {{"VELTRO_ONEFILE_PARENT", "42x"}}, 4096},
      {"{PID}", {{"VELTRO_ONEFILE_PARENT", ""}}, 4096},
      {"{PID}", {{"VELTRO_ONEFILE_PARENT", "-1"}}, 4096},
      {"{PID}", {{"VELTRO_ONEFILE_PARENT", " 1"}}, 4096},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    // The statement runs in a child process, so its changes to the environment stay there. The
    // empty pattern accepts whatever the child prints.
    EXPECT_DEATH(expand(env, c.path_template, c.env, c.capacity), "") << c.path_template;
  }
}

// The own path can only be chosen by running a copy of a program under the
// wanted name.
class ProbeTest : public ::testing::Test {
 protected:
  // Runs a copy of the probe named `name` and returns its result; the tests expect the success
  // flag on the first output line, then the expanded text. Names must differ within a test, since
  // copy_file throws if the target exists. The environment holds only PATH, so HOME and the other
  // variables are unset.
  testing_support::RunResult probe(const std::string& name, std::vector<std::string> args) {
    auto copy = dir_ / name;
    std::filesystem::copy_file(TEMPLATE_PROBE_PATH, copy);
    args.insert(args.begin(), copy.string());
    testing_support::RunOptions options;
    options.argv = args;
    options.env = {"PATH=/usr/bin:/bin"};
    return testing_support::run(copy.string(), options);
  }
  testing_support::ScopedTempDir dir_;
};

TEST_F(ProbeTest, ProgramBaseDropsOneBinSuffixInAnyCase) {
  EXPECT_EQ(probe("runner.BIN", {"{program_base}.log"}).out,
            "true\n" + (dir_ / "runner.log").string());
  EXPECT_EQ(probe("runner.bin.bin", {"{PROGRAM_BASE}"}).out,
            "true\n" + (dir_ / "runner.bin").string());
  EXPECT_EQ(probe("runner", {"{PROGRAM_DIR}/lib"}).out, "true\n" + (dir_ / "lib").string());
}

TEST_F(ProbeTest, HomeWithoutUserDatabaseEntryFails) {
  constexpr uid_t kUnknownUid = 54321;
  // Only root can switch to another user id, and an id that has an entry would give a home
  // directory after all.
  if (getuid() != 0 || getpwuid(kUnknownUid) != nullptr) {
    GTEST_SKIP() << "needs root and a user id without an entry";
  }
  chmod(dir_.path().c_str(), 0755);
  const std::string uid = std::to_string(kUnknownUid);
  EXPECT_EQ(probe("a", {"--uid", uid, "{HOME}"}).out, "false\n");
  // With XDG_CACHE_HOME unset too, {CACHE_DIR} needs the home directory and fails with it; the
  // "x/" before it stays.
  EXPECT_EQ(probe("b", {"--uid", uid, "x/{CACHE_DIR}"}).out, "false\nx/");
}

// The names the launcher makes, and near misses: the reclaim of stale
// directories takes nothing else.
TEST(ParseUnpackName, TakesOnlyTheDefaultShape) {
  struct Accepted {
    const char* name;
    long pid, seconds, microseconds;
    // The time exactly as spelled in the name: "007_0" keeps its zeros although the seconds parse
    // as 7.
    const char* time_text;
  };
  // Includes the largest values taken: process id 4194304, 18 digits of seconds and 6 of
  // microseconds. One more in the id, or one more digit in either time part, is refused below.
  const Accepted accepted[] = {
      {"onefile_123_1700000000_5", 123, 1700000000, 5, "1700000000_5"},
      {"onefile_4194304_1_999999", 4194304, 1, 999999, "1_999999"},
      {"onefile_1_123456789012345678_0", 1, 123456789012345678, 0, "123456789012345678_0"},
      {"onefile_7_007_0", 7, 7, 0, "007_0"},
  };
  for (const Accepted& c : accepted) {
    // Starting values that no row expects, so a field the parser leaves unwritten fails its check.
    paths::UnpackName parsed{-1, -1, -1, nullptr};
    ASSERT_TRUE(paths::parseUnpackName(c.name, &parsed)) << c.name;
    EXPECT_EQ(parsed.pid, c.pid) << c.name;
    EXPECT_EQ(parsed.seconds, c.seconds) << c.name;
    EXPECT_EQ(parsed.microseconds, c.microseconds) << c.name;
    EXPECT_STREQ(parsed.time_text, c.time_text) << c.name;
  }
  // Leading zeros are refused in the process id, as in "0123", though the seconds may have them.
  for (const char* refused :
       {"onefile_4194305_1_1", "onefile_12345678_1_1", "onefile_0123_1_1", "onefile_0_1_1",
        "onefile__1_1", "onefile_+1_1_1", "onefile_1_-1_1", "onefile_1_1234567890123456789_1",
        "onefile_1_1_1234567", "onefile_1_1", "onefile_1_1_", "onefile_1_1_1_1", "onefile_1_1_1x",
        "onefile_1_1_1 ", "Onefile_1_1_1", "xonefile_1_1_1", "onefile-1_1_1", ""}) {
    paths::UnpackName parsed;
    EXPECT_FALSE(paths::parseUnpackName(refused, &parsed)) << refused;
  }
}

}  // namespace
