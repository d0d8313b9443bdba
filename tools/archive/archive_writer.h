// The packing side: reads an application's files, encodes them as an archive, compresses it
// and writes the packed file (launcher, "ZQY", compressed stream, trailer).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "entries.h"
#include "input_plan.h"
#include "launch_settings_frame.h"
#include "names.h"
#include "output_file.h"
#include "path_fields_frame.h"
#include "payload_format/payload_format.h"

namespace archive {

using payload_format::kMaxWindowLog;
using payload_format::kTrailerSize;
/// Bytes that open the payload, right after the launcher.
inline constexpr std::string_view kPayloadMagic(payload_format::kHeader,
                                                sizeof payload_format::kHeader);
/// Archive bytes per compression job. Jobs are what the worker threads share out, and a
/// fixed size keeps the output the same for every thread count.
inline constexpr size_t kJobSize = size_t{16} << 20;

using payload_format::kFlagExecutable;
using payload_format::kFlagSymlink;

/// Settings of the zstd frames that hold the archive.
struct FrameOptions {
  int level = 19;
  int threads = 0;  ///< Worker threads, 0 = one per online core; never changes the output.
  int window_log = kMaxWindowLog;
  bool long_distance = true;
  bool checksum = true;
  /// Pledge each frame's content size in its header. The codec then sizes the window to the
  /// content, so a small archive needs only a small window to decode.
  bool content_size = true;
  std::vector<size_t> split_at;  ///< Ascending archive offsets at which a new frame starts.
  /// Archive bytes per frame, 0 = the whole archive in one frame. The archive is cut at every
  /// multiple, inside an entry or not, and the frames compress at once on the threads.
  size_t frame_size = 0;
};

/// Returns the worker threads for a thread count: `threads` itself, or one per online core
/// for 0; throws std::runtime_error on a negative count.
int workerCount(int threads);

/// Returns the flags byte written for an entry.
uint8_t entryFlags(const Entry& entry);

/// Encodes entries as given, end marker included; invalid names pass through so tests can
/// build archives the launcher must reject. validateEntries checks them first.
std::string encodeArchive(const std::vector<Entry>& entries);

/// Throws std::runtime_error naming the first entry that breaks the name rules (see
/// names.h): a bad name or link target, a name used twice, or names that clash.
void validateEntries(const std::vector<Entry>& entries);

/// Compresses archive bytes as they come into zstd frames, handing the compressed bytes to a
/// sink; throws std::runtime_error on a codec error or a window over kMaxWindowLog.
class FrameWriter {
 public:
  using Sink = std::function<void(std::string_view)>;
  FrameWriter(const FrameOptions& options, Sink sink);
  ~FrameWriter();
  FrameWriter(const FrameWriter&) = delete;
  FrameWriter& operator=(const FrameWriter&) = delete;

  /// Declares the content size of the frame about to start, before its first byte.
  void pledge(uint64_t size);
  /// Adds archive bytes to the current frame.
  void write(std::string_view bytes);
  /// Ends the current frame; a later write starts the next one.
  void endFrame();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
  Sink sink_;
};

/// Compresses raw archive bytes into one zstd frame per segment between split_at offsets
/// (an offset of 0 or a repeated one gives an empty frame), or per frame_size bytes as a pack
/// does when that is set; throws std::runtime_error on a codec error, a window log over
/// kMaxWindowLog, or split_at and frame_size both set.
std::string compressStream(std::string_view raw, const FrameOptions& options);

/// Returns "ZQY" + stream + trailer.
std::string makePayload(std::string_view compressed_stream);

/// Returns value as 8 little-endian bytes.
std::string trailer(uint64_t value);

/// Counts of a pack in progress.
struct PackCounts {
  size_t entries = 0;             ///< entries written so far
  uint64_t bytes_in = 0;          ///< archive bytes compressed so far
  uint64_t bytes_compressed = 0;  ///< compressed bytes written so far
  uint64_t settings_bytes = 0;    ///< the settings, path fields and launch frames before them
  uint64_t content_bytes = 0;     ///< file contents among the archive bytes so far
  uint64_t launcher_bytes = 0;    ///< size of the launcher in front
  uint64_t file_size = 0;         ///< size of the packed file, once written

  /// The payload: its header and the compressed stream, the frames before the archive
  /// included (the trailer not counted).
  uint64_t payloadBytes() const { return kPayloadMagic.size() + settings_bytes + bytes_compressed; }
};

/// Receives the counts while packing: after every piece read and every piece compressed.
using ProgressSink = std::function<void(const PackCounts&)>;

/// The exact size of the archive of the planned entries, end marker included.
uint64_t archiveSize(const std::vector<Source>& sources);

/// Writes the packed file out_path: the launcher, then the planned entries read from their
/// host files and compressed as one frame or frames of options.frame_size bytes, after a settings
/// frame that holds unpack_template when there is one (it must pass unpackTemplateFault), and the
/// path fields frame that lists path_fields when there are any, and the launch settings frame
/// that holds `launch` when it is not empty. Nothing appears at out_path unless
/// it all succeeds. Throws std::runtime_error naming the path that failed, also when a file
/// no longer matches what was planned. Returns the final counts.
PackCounts writePack(const std::vector<Source>& sources, const std::string& launcher_path,
                     const std::string& out_path, const FrameOptions& options,
                     const ProgressSink& progress,
                     const std::optional<std::string>& unpack_template = std::nullopt,
                     const std::vector<EntryPathField>& path_fields = {},
                     const LaunchSettings& launch = {});

}  // namespace archive
