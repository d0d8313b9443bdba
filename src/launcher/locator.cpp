#include "launcher/locator.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "errors/errors.h"
#include "payload/payload.h"

namespace launcher {

MappedFile exe_file_mapped = {};
uint64_t payload_size = 0;
const unsigned char* payload_current = nullptr;

namespace {

// Keeps the failed call's errno: the close that follows may change it.
MappedFile mappingFailure(MappedFile file, const char* failed_call) {
  file.failed = true;
  file.error_number = errno;
  file.failed_call = failed_call;
  if (file.fd >= 0) close(file.fd);
  return file;
}

}  // namespace

MappedFile mapExecutableFile(const char* path) {
  MappedFile file = {};
  file.fd = open(path, O_RDONLY);
  if (file.fd == -1) return mappingFailure(file, "open");
  file.length = lseek(file.fd, 0, SEEK_END);
  if (file.length == -1 || lseek(file.fd, 0, SEEK_SET) == -1) {
    return mappingFailure(file, "lseek");
  }
  void* bytes = mmap(nullptr, static_cast<size_t>(file.length), PROT_READ, MAP_PRIVATE, file.fd, 0);
  if (bytes == MAP_FAILED) return mappingFailure(file, "mmap");
  file.bytes = static_cast<const unsigned char*>(bytes);
  return file;
}

// A trailer that places the payload outside the file (a file without a
// payload ends in arbitrary bytes) leaves payload_current null, which the
// header check reports; nothing outside the mapping is ever read.
void locateAttachedData() {
  auto length = static_cast<uint64_t>(exe_file_mapped.length);
  payload_current = nullptr;
  if (length < payload::kTrailerSize) return;
  const unsigned char* trailer = exe_file_mapped.bytes + length - payload::kTrailerSize;
  payload_size = payload::decodeLittleEndian64(trailer);
  if (payload_size < sizeof payload::kHeader || payload_size > length - payload::kTrailerSize) {
    return;
  }
  payload_current = trailer - payload_size;
}

void checkAttachedDataHeader() {
  if (payload_current == nullptr) errors::fatalErrorHeader();
  const unsigned char* header = payload_current;
  payload_current += sizeof payload::kHeader;
  for (size_t i = 0; i < sizeof payload::kHeader; ++i) {
    if (header[i] != static_cast<unsigned char>(payload::kHeader[i])) errors::fatalErrorHeader();
  }
}

void unmapExecutableFile() {
  munmap(const_cast<unsigned char*>(exe_file_mapped.bytes),
         static_cast<size_t>(exe_file_mapped.length));
  close(exe_file_mapped.fd);
}

}  // namespace launcher
