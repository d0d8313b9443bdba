// The entries of an archive as the packing tool builds them: files, executables and links.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace archive {

/// What an entry becomes when unpacked.
enum class Kind { File, Executable, Link };

/// One file, executable or symbolic link of the archive.
struct Entry {
  std::string name;
  Kind kind = Kind::File;
  std::string data;              ///< File contents, or link target for Kind::Link.
  std::optional<uint8_t> flags;  ///< Written instead of the kind's flags byte when set.
};

/// Receives one warning line: about an input that was skipped, or a program that cannot start.
using WarningSink = std::function<void(const std::string&)>;

}  // namespace archive
