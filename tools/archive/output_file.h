// The packed file on its way out: written under a temporary name or none, and put in place
// by one rename only once it is whole.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace archive {

/// A file written through a temporary file in its target's directory, which appears at the
/// target only on commit() and is gone otherwise, also when SIGINT, SIGTERM or SIGHUP ends
/// the process. A target that is a symbolic link is written through: the file it names is
/// replaced, the link stays. Only a regular file is replaced; errors throw
/// std::runtime_error naming the target (also when it is a directory, a device, a fifo or
/// a socket).
class OutputFile {
 public:
  explicit OutputFile(const std::string& target);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  void write(std::string_view bytes);
  /// Writes bytes at offset, over what was written there before.
  void writeAt(uint64_t offset, std::string_view bytes);
  /// Gives the file `mode`, syncs it and renames it to the target.
  void commit(mode_t mode);

 private:
  void nameUnnamed();
  void requireReplaceable() const;

  std::string target_;
  std::string final_;  ///< the target with its symbolic links followed
  std::string path_;   ///< the temporary file's name; empty while it has none
  int fd_ = -1;
  bool committed_ = false;
};

/// Writes launcher bytes + payload to out_path with mode 0755 through a temporary file
/// beside it; throws std::runtime_error naming the path that failed.
void writePackedFile(const std::string& launcher_path, const std::string& out_path,
                     std::string_view payload);

}  // namespace archive
