// The stamps of a cached tree's directories: stored only once the clock that
// times changes has passed every directory's last change.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "cache/record.h"
#include "cache/stamps.h"
#include "support/scoped_temp_dir.h"

namespace {

namespace fsys = std::filesystem;

const std::string kKey(payload_format::kKeySize, 'K');

// The record of a tree of "run" and "files/f", as a first start writes it.
std::string recordOf() {
  std::string record(cache::record::kTag, sizeof cache::record::kTag);
  record += static_cast<char>(cache::record::kVersion);
  record += kKey;
  record += std::string("\x02\0\0\0\0\0\0\0", 8);
  for (const char* name : {"run", "files/f"}) {
    record += std::string("\0\x01\0\0\0\0\0\0\0", 9);
    record += name;
    record += '\0';
  }
  return record;
}

bool notBefore(const timespec& a, const timespec& b) {
  return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec >= b.tv_nsec);
}

class CacheStampsTest : public ::testing::Test {
 protected:
  CacheStampsTest() {
    testing_support::writeFile(dir_ / "tree/run", "r");
    testing_support::writeFile(dir_ / "tree/files/f", "f");
    key_fd_ = open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    tree_fd_ = open((dir_ / "tree").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  ~CacheStampsTest() override {
    close(tree_fd_);
    close(key_fd_);
  }

  // Changes "files", then takes and stores the stamps; returns the change
  // time of "files" and sets `now` to the clock's time after the store.
  timespec changeThenStore(timespec* now) {
    testing_support::writeFile(dir_ / "tree/files/g", "g");
    fsys::remove(dir_ / "tree/files/g");
    EXPECT_TRUE(cache::takeStamps(tree_fd_, bytes(), record_.size()));
    cache::storeStamps(key_fd_, key());
    EXPECT_EQ(clock_gettime(CLOCK_REALTIME_COARSE, now), 0);
    struct stat status;
    EXPECT_EQ(stat((dir_ / "tree/files").c_str(), &status), 0);
    return status.st_ctim;
  }
  const unsigned char* bytes() const {
    return reinterpret_cast<const unsigned char*>(record_.data());
  }
  static const unsigned char* key() { return reinterpret_cast<const unsigned char*>(kKey.data()); }
  bool stored() const { return fsys::exists(dir_ / "stamps"); }

  testing_support::ScopedTempDir dir_;
  std::string record_ = recordOf();
  int key_fd_ = -1;
  int tree_fd_ = -1;
};

// A change in the same tick as the stamps would leave its directory's change
// time as the stamp holds it: stamps taken before the clock passed the last
// change are not stored. A store is only shown to have come too early when
// the clock, read after it, has still not passed the change; the tick is
// long against a few calls, so that is almost every try.
TEST_F(CacheStampsTest, StampsOfADirectoryChangedInTheClocksTickAreNotStored) {
  bool shown = false;
  for (int tries = 0; tries < 1000 && !shown; ++tries) {
    timespec now;
    const timespec changed = changeThenStore(&now);
    shown = notBefore(changed, now);
    if (shown) {
      EXPECT_FALSE(stored());
    }
    fsys::remove(dir_ / "stamps");
  }
  ASSERT_TRUE(shown) << "the clock passed every change before its stamps were stored";
  // Once the clock has passed the change, the same stamps are stored, and hold.
  timespec now;
  const timespec changed = changeThenStore(&now);
  while (notBefore(changed, now)) {
    sched_yield();
    ASSERT_EQ(clock_gettime(CLOCK_REALTIME_COARSE, &now), 0);
  }
  fsys::remove(dir_ / "stamps");
  ASSERT_TRUE(cache::takeStamps(tree_fd_, bytes(), record_.size()));
  cache::storeStamps(key_fd_, key());
  EXPECT_TRUE(stored());
  EXPECT_TRUE(cache::stampsMatch(key_fd_, tree_fd_, bytes(), record_.size(), key()));
}

}  // namespace
