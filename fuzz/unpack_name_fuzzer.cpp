// Fuzz target: the parser of unpack directory names, which reads the names
// anyone may create in a shared temporary directory.
//
// Input: a directory entry's name, up to its first NUL. The name is copied
// into a buffer of exactly its size, so that AddressSanitizer sees any read
// past its end. A name the parser accepts must be the one its parts spell:
// "onefile_", the id in decimal, "_", then the time text, which lies within
// the name and whose two numbers are the parsed seconds and microseconds.
#include <stdint.h>
#include <string.h>

#include <memory>
#include <string>

#include "paths/paths.h"
#include "trap.h"

namespace {

constexpr long kMaxPid = 4 * 1024 * 1024;

// Reads the digits at `*text` up to `end`, which must follow them.
long readDigits(const char** text, char end) {
  long value = 0;
  const char* p = *text;
  for (; *p >= '0' && *p <= '9'; ++p) value = value * 10 + (*p - '0');
  if (p == *text || *p != end) fuzzing::fail("time text is not DIGITS_DIGITS");
  *text = p + 1;
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string name(reinterpret_cast<const char*>(data),
                         strnlen(reinterpret_cast<const char*>(data), size));
  std::unique_ptr<char[]> held(new char[name.size() + 1]);
  memcpy(held.get(), name.c_str(), name.size() + 1);
  paths::UnpackName parsed;
  if (!paths::parseUnpackName(held.get(), &parsed)) return 0;
  if (parsed.pid < 1 || parsed.pid > kMaxPid) fuzzing::fail("no process id");
  if (parsed.time_text < held.get() || parsed.time_text > held.get() + name.size()) {
    fuzzing::fail("time text outside the name");
  }
  const std::string spelled =
      "onefile_" + std::to_string(parsed.pid) + "_" + std::string(parsed.time_text);
  if (spelled != name) fuzzing::fail("accepted name differs from its parts:", spelled.c_str());
  const char* time = parsed.time_text;
  if (readDigits(&time, '_') != parsed.seconds || readDigits(&time, '\0') != parsed.microseconds) {
    fuzzing::fail("time text differs from the parsed time");
  }
  return 0;
}
