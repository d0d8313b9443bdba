#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include "errors/error_text.h"
#include "paths/paths.h"

namespace paths {
namespace {

constexpr size_t kNameCapacity = 1024;
constexpr char kStartVariable[] = "VELTRO_ONEFILE_START";
constexpr char kParentVariable[] = "VELTRO_ONEFILE_PARENT";

// The whole buffer of the outermost call. Nested expansions write into the
// same buffer, so the room left is always the capacity less the text's length.
// A launch setting's expansion knows the unpack directory, and a value that
// does not fit fails it rather than ending the launcher.
struct Output {
  char* text;
  size_t capacity;
  size_t length;
  const char* unpack_dir;
  bool abort_when_full;
};

bool appendValue(Output& out, const char* value) {
  char* end = out.text + out.length;
  const size_t room = out.capacity - out.length;
  if (out.abort_when_full) {
    appendOrAbort(end, room, value);
  } else if (!appendIfRoom(end, room, value)) {
    return false;
  }
  out.length += strlen(end);
  return true;
}

// Also steps forward: appendLiteral calls it to take in the byte it just wrote. `length` must stay
// below the capacity.
void truncateTo(Output& out, size_t length) {
  out.length = length;
  out.text[length] = '\0';
}

// Directory values never end in '/'; the removal may reach into text written
// before the value, down to the start of the outermost buffer.
void removeTrailingSlashes(Output& out) {
  while (out.length > 0 && out.text[out.length - 1] == '/') truncateTo(out, out.length - 1);
}

bool equalsIgnoringAsciiCase(const char* a, const char* b) {
  for (;; ++a, ++b) {
    char ca = (*a >= 'A' && *a <= 'Z') ? static_cast<char>(*a + 32) : *a;
    char cb = (*b >= 'A' && *b <= 'Z') ? static_cast<char>(*b + 32) : *b;
    if (ca != cb) return false;
    if (ca == '\0') return true;
  }
}

// An empty text fails, so a variable that is set but empty counts as malformed.
bool consistsOf(const char* text, const char* allowed) {
  return text[0] != '\0' && strspn(text, allowed) == strlen(text);
}

// Declared early because variables expand through nested templates. The recursion ends after one
// level: the nested names, PROGRAM and HOME, append their values directly.
bool expandInto(Output& out, const char* path_template);

bool expandProgramBase(Output& out) {
  size_t start = out.length;
  if (!expandInto(out, "{PROGRAM}")) return false;
  // The length test keeps the comparison inside this value, not text written before it.
  // "/opt/Tool.BIN" becomes "/opt/Tool".
  if (out.length - start >= 4 && equalsIgnoringAsciiCase(out.text + out.length - 4, ".bin")) {
    truncateTo(out, out.length - 4);
  }
  return true;
}

bool expandProgramDir(Output& out) {
  size_t start = out.length;
  if (!expandInto(out, "{PROGRAM}")) return false;
  if (out.length == start) return false;
  // Cuts just after the last slash, without searching before `start`: "/opt/app/tool" becomes
  // "/opt/app/", and expandVariable then drops the slash.
  for (size_t i = out.length; i > start; --i) {
    if (out.text[i - 1] == '/') {
      truncateTo(out, i);
      break;
    }
  }
  return true;
}

bool expandPid(Output& out) {
  const char* inherited = getenv(kParentVariable);
  if (inherited != nullptr) {
    if (!consistsOf(inherited, "0123456789")) abort();
    return appendValue(out, inherited);
  }
  errors::DecimalText pid;
  return appendValue(out, errors::formatDecimal(getpid(), &pid));
}

bool expandHome(Output& out) {
  const char* home = getenv("HOME");
  if (home == nullptr) {
    const passwd* entry = getpwuid(getuid());
    if (entry == nullptr) return false;
    home = entry->pw_dir;
  }
  return appendValue(out, home);
}

bool expandCacheDir(Output& out) {
  const char* cache = getenv("XDG_CACHE_HOME");
  if (cache != nullptr && cache[0] == '/') return appendValue(out, cache);
  return expandInto(out, "{HOME}/.cache");
}

// The generated start time is published so that every later expansion, and
// every process started from this one, names the same directory.
bool expandTime(Output& out) {
  const char* start = getenv(kStartVariable);
  if (start != nullptr) {
    if (!consistsOf(start, "0123456789_")) return false;
    return appendValue(out, start);
  }
  timeval now;
  gettimeofday(&now, nullptr);
  char text[1024] = "";
  errors::DecimalText seconds, microseconds;
  appendOrAbort(text, sizeof text, errors::formatDecimal(now.tv_sec, &seconds));
  appendOrAbort(text, sizeof text, "_");
  appendOrAbort(text, sizeof text, errors::formatDecimal(now.tv_usec, &microseconds));
  setenv(kStartVariable, text, 1);
  return appendValue(out, text);
}

bool expandVariable(Output& out, const char* name) {
  if (equalsIgnoringAsciiCase(name, "TEMP")) {
    const char* temp = getenv("TMPDIR");
    if (!appendValue(out, temp != nullptr ? temp : "/tmp")) return false;
  } else if (equalsIgnoringAsciiCase(name, "PROGRAM")) {
    return appendValue(out, getBinaryFilenameHostEncoded());
  } else if (equalsIgnoringAsciiCase(name, "PROGRAM_BASE")) {
    return expandProgramBase(out);
  } else if (equalsIgnoringAsciiCase(name, "PROGRAM_DIR")) {
    if (!expandProgramDir(out)) return false;
  } else if (equalsIgnoringAsciiCase(name, "PID")) {
    return expandPid(out);
  } else if (equalsIgnoringAsciiCase(name, "HOME")) {
    if (!expandHome(out)) return false;
  } else if (equalsIgnoringAsciiCase(name, "CACHE_DIR")) {
    if (!expandCacheDir(out)) return false;
  } else if (equalsIgnoringAsciiCase(name, "TIME")) {
    return expandTime(out);
  } else if (out.unpack_dir != nullptr && equalsIgnoringAsciiCase(name, "UNPACK_DIR")) {
    if (!appendValue(out, out.unpack_dir)) return false;
  } else {
    return false;
  }
  removeTrailingSlashes(out);
  return true;
}

bool appendLiteral(Output& out, char c) {
  // Needs two bytes, the character and its terminator: at capacity 10, length 8 still takes one
  // and length 9 refuses.
  if (out.capacity - out.length < 2) return false;
  out.text[out.length] = c;
  truncateTo(out, out.length + 1);
  return true;
}

bool expandInto(Output& out, const char* path_template) {
  char name[kNameCapacity];
  size_t name_length = 0;
  bool in_reference = false;
  bool name_too_long = false;
  // Discards the buffer's old content on the outermost call, and gives an empty template a valid
  // empty result.
  out.text[out.length] = '\0';
  for (const char* p = path_template; *p != '\0'; ++p) {
    // A second '{' restarts the name, so "{a{PID}" expands PID and drops the "a". A '}' outside a
    // reference is copied as a literal.
    if (*p == '{') {
      in_reference = true;
      name_length = 0;
      name_too_long = false;
    } else if (*p == '}' && in_reference) {
      in_reference = false;
      name[name_length] = '\0';
      if (name_too_long || !expandVariable(out, name)) return false;
    } else if (in_reference) {
      // A name longer than any variable's can only fail; remember that without
      // storing past the buffer.
      if (name_length + 1 < kNameCapacity) {
        name[name_length++] = *p;
      } else {
        name_too_long = true;
      }
    } else if (!appendLiteral(out, *p)) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool expandTemplatePath(char* output, const char* path_template, size_t capacity) {
  Output out{output, capacity, 0, nullptr, true};
  return expandInto(out, path_template);
}

bool expandSettingText(char* output, const char* text, size_t capacity, const char* unpack_dir) {
  Output out{output, capacity, 0, unpack_dir, false};
  return expandInto(out, text);
}

// Looking at the written names is enough: no nested template refers to PID or TIME.
bool templateNamesFreshDirectory(const char* path_template) {
  const char* name = nullptr;
  char current[kNameCapacity];
  for (const char* p = path_template; *p != '\0'; ++p) {
    if (*p == '{') {
      name = p + 1;
    } else if (*p == '}' && name != nullptr) {
      size_t length = static_cast<size_t>(p - name);
      // A longer name is skipped, since it can't equal either variable.
      if (length < sizeof current) {
        memcpy(current, name, length);
        current[length] = '\0';
        if (equalsIgnoringAsciiCase(current, "PID") || equalsIgnoringAsciiCase(current, "TIME")) {
          return true;
        }
      }
      name = nullptr;
    }
  }
  return false;
}

}  // namespace paths
