// Finds the payload at the end of the launcher's own executable.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace launcher {

/// One file mapped read-only, or the call that failed to map it.
struct MappedFile {
  bool failed;
  int error_number;
  const char* failed_call;
  const unsigned char* bytes;
  int fd;
  int64_t length;
};

/// The file that the running launcher was started from, whatever its path now names.
constexpr char kRunningExecutable[] = "/proc/self/exe";

/// The launcher's own executable, mapped.
extern MappedFile exe_file_mapped;
/// Bytes from the payload header to the trailer, as the trailer states them.
extern uint64_t payload_size;
/// The payload's next byte: its header, and after the header check the
/// compressed stream. Null when the trailer does not fit the file.
extern const unsigned char* payload_current;

/// Opens and maps `path` read-only; on failure names the failed call ("open",
/// "lseek" or "mmap") and its errno, with nothing left open.
[[nodiscard]] MappedFile mapExecutableFile(const char* path);

/// Reads the trailer of exe_file_mapped into payload_size and payload_current.
void locateAttachedData();

/// Returns when the payload begins with its header; otherwise exits with status 2.
void checkAttachedDataHeader();

/// Unmaps exe_file_mapped and closes its descriptor.
void unmapExecutableFile();

}  // namespace launcher
