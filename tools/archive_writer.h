#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace archive {

/// Longest name or link target the launcher accepts, in bytes.
inline constexpr size_t kMaxNameLength = 1023;
/// Largest window log the launcher's default decoder settings accept.
inline constexpr int kMaxWindowLog = 27;
/// Bytes that open the payload, right after the launcher.
inline constexpr std::string_view kPayloadMagic = "ZQY";

/// Flag bits of an archive entry.
inline constexpr uint8_t kFlagExecutable = 1;
inline constexpr uint8_t kFlagLink = 2;

/// What an entry becomes when unpacked.
enum class Kind { File, Executable, Link };

/// One file, executable or symbolic link of the archive.
struct Entry {
  std::string name;
  Kind kind = Kind::File;
  std::string data;              ///< File contents, or link target for Kind::Link.
  std::optional<uint8_t> flags;  ///< Written instead of the kind's flags byte when set.
};

/// Settings of the zstd frames that hold the archive.
struct FrameOptions {
  int level = 19;
  int threads = 0;  ///< 0 = one per online core; 1 = single-threaded.
  int window_log = kMaxWindowLog;
  bool long_distance = true;
  bool checksum = true;
  bool content_size = false;     ///< Pledge each frame's content size in its header.
  std::vector<size_t> split_at;  ///< Ascending archive offsets at which a new frame starts.
};

/// Receives one warning line about an input that was skipped.
using WarningSink = std::function<void(const std::string&)>;

/// Returns the flags byte written for an entry.
uint8_t entryFlags(const Entry& entry);

/// Encodes entries as given, end marker included; invalid names pass through so tests can
/// build archives the launcher must reject. validateEntries checks them first.
std::string encodeArchive(const std::vector<Entry>& entries);

/// Throws std::runtime_error naming the first entry the launcher would reject: empty or
/// over-long name, empty or over-long link target, or a name used twice.
void validateEntries(const std::vector<Entry>& entries);

/// Compresses raw archive bytes into one zstd frame per segment between split_at offsets
/// (an offset of 0 or a repeated one gives an empty frame); throws std::runtime_error on a
/// codec error or a window log over kMaxWindowLog.
std::string compressStream(std::string_view raw, const FrameOptions& options);

/// Returns "ZQY" + stream + trailer.
std::string makePayload(std::string_view compressed_stream);

/// Returns value as 8 little-endian bytes.
std::string trailer(uint64_t value);

/// Writes launcher bytes + payload to out_path with mode 0755 through a temporary file
/// beside it; throws std::runtime_error naming the path that failed.
void writePackedFile(const std::string& launcher_path, const std::string& out_path,
                     std::string_view payload);

/// Reads PROGRAM and the inputs into validated entries, warning on stderr about skipped
/// special files; throws std::runtime_error naming the offending path.
std::vector<Entry> collectEntries(const std::string& program,
                                  const std::vector<std::string>& inputs);

/// As above, with skipped-file warnings sent to warn.
std::vector<Entry> collectEntries(const std::string& program,
                                  const std::vector<std::string>& inputs, const WarningSink& warn);

}  // namespace archive
