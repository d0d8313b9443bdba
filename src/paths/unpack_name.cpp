#include <string.h>

#include "paths/paths.h"

namespace paths {
namespace {

constexpr char kPrefix[] = "onefile_";
// The kernel's largest process id.
constexpr long kMaxPid = 4 * 1024 * 1024;
constexpr int kMaxPidDigits = 7;
// Eighteen digits always fit a long.
constexpr int kMaxSecondsDigits = 18;
constexpr int kMaxMicrosecondsDigits = 6;

// Reads a run of 1 to `max_digits` digits from `*text` into `value`, stopping
// at the first other character, which must be `end`; moves `*text` past it.
bool readNumber(const char** text, int max_digits, char end, long* value) {
  const char* p = *text;
  long number = 0;
  int digits = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    if (++digits > max_digits) return false;
    number = number * 10 + (*p - '0');
  }
  if (digits == 0 || *p != end) return false;
  *value = number;
  *text = end == '\0' ? p : p + 1;
  return true;
}

}  // namespace

bool parseUnpackName(const char* name, UnpackName* parsed) {
  if (strncmp(name, kPrefix, sizeof kPrefix - 1) != 0) return false;
  const char* p = name + sizeof kPrefix - 1;
  // The launcher writes its id without leading zeros.
  if (*p == '0') return false;
  UnpackName result;
  if (!readNumber(&p, kMaxPidDigits, '_', &result.pid) || result.pid > kMaxPid) return false;
  result.time_text = p;
  if (!readNumber(&p, kMaxSecondsDigits, '_', &result.seconds)) return false;
  if (!readNumber(&p, kMaxMicrosecondsDigits, '\0', &result.microseconds)) return false;
  *parsed = result;
  return true;
}

}  // namespace paths
