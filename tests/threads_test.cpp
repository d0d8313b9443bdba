// The start of worker threads.
#include "threads/threads.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <fstream>
#include <string>

namespace {

// The slots of this process's descriptor table, as the kernel reports them.
long descriptorTableSize() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("FDSize:", 0) == 0) return std::stol(line.substr(7));
  }
  return -1;
}

int openDescriptors() {
  DIR* listing = opendir("/proc/self/fd");
  int count = 0;
  while (readdir(listing) != nullptr) ++count;
  closedir(listing);
  return count;
}

void* returnAtOnce(void*) { return nullptr; }

// Files opened by several threads at once must not wait for the table to grow:
// the first start grows it while the process is alone, and leaves no descriptor.
TEST(ThreadsTest, FirstStartGrowsTheDescriptorTableToTheLimit) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  const long wanted = limit.rlim_cur < 1024 ? static_cast<long>(limit.rlim_cur) : 1024;
  ASSERT_LT(descriptorTableSize(), wanted) << "the table is grown already; nothing to see";
  const int open_before = openDescriptors();

  pthread_t thread;
  ASSERT_EQ(threads::startThreads(&thread, 1, 64 << 10, returnAtOnce, nullptr), 1);
  pthread_join(thread, nullptr);

  EXPECT_GE(descriptorTableSize(), wanted);
  EXPECT_EQ(openDescriptors(), open_before);
}

}  // namespace
