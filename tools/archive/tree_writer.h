// Writing archive entries into a directory for the extract command, safely: relative to an
// open directory, never through a symbolic link, never over something that exists.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace archive {

/// Creates entries below one directory. Every path is walked component by component from
/// the directory's descriptor: a component that is a symbolic link or a file stops it, and
/// missing directories are made on the way. Errors throw std::runtime_error naming the path.
class TreeWriter {
 public:
  /// Opens dir, which must be a directory.
  explicit TreeWriter(const std::string& dir);
  ~TreeWriter();
  TreeWriter(const TreeWriter&) = delete;
  TreeWriter& operator=(const TreeWriter&) = delete;

  /// Creates the symbolic link `name` with the given target, which is never looked at.
  void addLink(std::string_view name, std::string_view target);
  /// Creates the file `name` (mode 0666, or 0777 when executable, less the umask) and
  /// writes the pieces that next_piece returns until it returns an empty one.
  void addFile(std::string_view name, bool executable,
               const std::function<std::string_view()>& next_piece);

 private:
  /// Returns a descriptor of the directory that holds name, making what is missing.
  int openParent(std::string_view name);
  std::string pathOf(std::string_view name) const;

  std::string dir_;
  int dir_fd_ = -1;
};

}  // namespace archive
