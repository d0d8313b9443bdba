/*
 * Gives a test its own directory under the system's temporary path, with helpers to fill and
 * inspect files. The constructor throws when it can't make the directory, while the destructor
 * works through error codes and reports no failure. The helpers take paths outside that directory
 * too.
 */
#include "support/scoped_temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <vector>

namespace testing_support {
namespace fsys = std::filesystem;

ScopedTempDir::ScopedTempDir() {
  std::string pattern = (fsys::temp_directory_path() / "onefile_test_XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScopedTempDir::~ScopedTempDir() {
  // Tests take permissions away to provoke failures; give them back so that
  // everything can go.
  std::error_code error;
  for (auto it = fsys::recursive_directory_iterator(path_, error);
       !error && it != fsys::recursive_directory_iterator(); it.increment(error)) {
    // The iterator descends into a directory only when it advances, so the mode set here already
    // applies. Links are skipped because chmod could follow them out of the tree.
    if (it->is_directory(error) && !it->is_symlink(error)) chmod(it->path().c_str(), 0700);
  }
  chmod(path_.c_str(), 0700);
  fsys::remove_all(path_, error);
}

void writeFile(const fsys::path& path, const std::string& contents, int mode) {
  fsys::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
  // Closed before the check, so that a failed flush counts too.
  out.close();
  ASSERT_TRUE(out.good()) << path;
  // An explicit chmod gives the exact mode, whatever the umask.
  ASSERT_EQ(chmod(path.c_str(), static_cast<mode_t>(mode)), 0) << path;
}

std::string readFile(const fsys::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot read " << path;
  std::ostringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

std::vector<std::string> listDir(const fsys::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fsys::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace testing_support
