// A temporary directory on a file system mounted noexec: the launcher unpacks
// below the cache directory instead, and ends with a message, having
// unpacked nothing, when programs can't run from there either. Every case
// mounts its file systems in a mount namespace of its own, which goes with
// it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "launcher_fixture.h"

namespace {

using namespace launcher_testing;

constexpr char kUnshare[] = "/usr/bin/unshare";

// Mounts an empty noexec tmpfs at each argument, runs the packed file
// ($APP), which prints where its program runs from and that directory's
// mode, and lists what is left in the temporary and cache directories.
constexpr char kWrapper[] = R"sh(
for d in "$@"; do mount -t tmpfs -o noexec tmpfs "$d" || exit 99; done
"$APP" -c 'd=$(dirname "$(readlink /proc/$$/exe)"); echo "$d $(stat -c %a "$d")"'
echo "status $?"
find "$TMP_ROOT" "$XDG_CACHE_HOME" -mindepth 1 -printf '%p %m\n' | sort
)sh";

class NoexecTest : public LauncherTest {
 protected:
  void SetUp() override {
    if (getuid() != 0) GTEST_SKIP() << "needs root to mount file systems in a mount namespace";
    if (access(kUnshare, X_OK) != 0) GTEST_SKIP() << "no " << kUnshare;
    fsys::create_directory(cache());
    pack({shellEntry()});
  }

  fsys::path cache() const { return dir_ / "cache"; }

  RunResult runWithNoexec(const fsys::path& temp, const std::vector<fsys::path>& noexec) {
    RunOptions o;
    o.env = testing_support::baseEnvironment(temp);
    o.env.insert(o.env.end(), {"APP=" + app().string(), "TMP_ROOT=" + tmp().string(),
                               "XDG_CACHE_HOME=" + cache().string()});
    o.argv = {"unshare", "-m", "/bin/sh", "-c", kWrapper, "sh"};
    for (const fsys::path& mount_point : noexec) o.argv.push_back(mount_point.string());
    return testing_support::run(kUnshare, o);
  }
};

TEST_F(NoexecTest, ProgramRunsFromTheCacheDirectoryInstead) {
  // The temporary directory itself, and one still to be made below it.
  for (const fsys::path& temp : {tmp(), tmp() / "missing/below"}) {
    RunResult result = runWithNoexec(temp, {tmp()});
    const std::string unpacked = (cache() / "onefile/onefile_").string() + "[0-9]+_[0-9]+_[0-9]+";
    EXPECT_TRUE(std::regex_match(result.out, std::regex(unpacked + " 700\nstatus 0\n" +
                                                        (cache() / "onefile").string() + " 700\n")))
        << temp << ": " << result.out;
    EXPECT_EQ(result.err, "") << temp;
    EXPECT_EQ(result.exitCode(), 0) << temp;
    fsys::remove_all(cache() / "onefile");
  }
}

TEST_F(NoexecTest, NoPlaceThatRunsProgramsEndsTheLaunchBeforeUnpacking) {
  RunResult result = runWithNoexec(tmp(), {tmp(), cache()});
  EXPECT_EQ(result.err, "Error, the temporary directory '" + tmp().string() +
                            "' is mounted noexec and the cache directory allows no programs "
                            "either; set TMPDIR to a directory that allows them.\n");
  EXPECT_EQ(result.out, "status 2\n");
  EXPECT_EQ(result.exitCode(), 0);
}

}  // namespace
