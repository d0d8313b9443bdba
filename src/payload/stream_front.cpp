#include "payload/payload.h"

namespace payload {

// The frames come in a fixed order, each when the packager wrote it.
void readStreamFront(const unsigned char* stream, size_t size, StreamFront* front) {
  size_t taken = readUnpackSettings(stream, size, &front->unpack);
  taken += readPathFields(stream + taken, size - taken);
  taken += readLaunchSettings(stream + taken, size - taken, &front->launch);
  front->archive = stream + taken;
  front->archive_size = size - taken;
}

}  // namespace payload
