/*
 * Steps through raw getdents64 records in the caller's buffer; once next returns false, fill must
 * load the following part.
 */
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "fs/directory_records.h"
#include "fs/fs.h"

namespace fs {

long Listing::fill(int fd) {
  long size = syscall(SYS_getdents64, fd, buffer_, capacity_);
  // At the end or on failure, next then finds nothing.
  size_ = size > 0 ? static_cast<size_t>(size) : 0;
  offset_ = 0;
  return size;
}

// The name points into the buffer, so it lasts only until the next fill.
bool Listing::next(const char** name, unsigned char* type) {
  if (offset_ >= size_) return false;
  const char* record = buffer_ + offset_;
  uint16_t length;
  memcpy(&length, record + records::kRecordLengthOffset, sizeof length);
  offset_ += length;
  *type = static_cast<unsigned char>(record[records::kRecordTypeOffset]);
  *name = record + records::kRecordNameOffset;
  return true;
}

}  // namespace fs
