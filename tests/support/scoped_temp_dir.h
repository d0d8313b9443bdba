// A directory for one test, removed with everything in it when the test ends.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

class ScopedTempDir {
 public:
  ScopedTempDir();
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  /// Path of `relative` inside the directory.
  std::filesystem::path operator/(const std::string& relative) const { return path_ / relative; }

 private:
  std::filesystem::path path_;
};

/// Writes `contents` to `path`, creating missing directories, with `mode`.
void writeFile(const std::filesystem::path& path, const std::string& contents, int mode = 0644);
/// Returns the whole contents of `path`; fails the test when it cannot be read.
std::string readFile(const std::filesystem::path& path);
/// Names of the entries directly in `dir`, sorted.
std::vector<std::string> listDir(const std::filesystem::path& dir);

}  // namespace testing_support
