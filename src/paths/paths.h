// Path templates, the launcher's own path and the checked append that every
// fixed path buffer goes through.
#pragma once

#include <stddef.h>

namespace paths {

/// Capacity of a path buffer, terminator included.
constexpr size_t kPathCapacity = 4096;

/// Appends `text` to the NUL-terminated `buffer` of `capacity` bytes; aborts
/// when the result and its terminator would not fit (errors::fatalAbort: what
/// the launch made goes first).
void appendOrAbort(char* buffer, size_t capacity, const char* text);

/// Appends `text` to the NUL-terminated `buffer` of `capacity` bytes when the
/// result and its terminator fit; returns false, `buffer` unchanged, when not.
[[nodiscard]] bool appendIfRoom(char* buffer, size_t capacity, const char* text);

/// Makes `path` absolute in place, a relative one joined to the working
/// directory; returns false, `path` unchanged, when the working directory
/// can't be read or the result and its terminator exceed `capacity` bytes.
[[nodiscard]] bool resolveAgainstWorkingDirectory(char* path, size_t capacity);

/// Expands the variables in braces of `path_template` into `output`, whose
/// capacity counts the terminator. Returns false for an unknown or over-long
/// variable name, a missing home directory, a malformed start time, a literal
/// that does not fit, or a failed nested expansion; the partial text stays in
/// `output`. Aborts when a value does not fit or the parent id is malformed.
[[nodiscard]] bool expandTemplatePath(char* output, const char* path_template, size_t capacity);

/// Expands the launch setting `text` into `output` as expandTemplatePath
/// does, with {UNPACK_DIR} standing for `unpack_dir` (an unknown variable when
/// null). Returns false also when a value does not fit: it never aborts but
/// for a malformed parent id.
[[nodiscard]] bool expandSettingText(char* output, const char* text, size_t capacity,
                                     const char* unpack_dir);

/// Whether `path_template` refers to "{PID}" or "{TIME}" (in any letter
/// case), so that it names a fresh directory for every launch; one that does
/// not names the same place each time.
[[nodiscard]] bool templateNamesFreshDirectory(const char* path_template);

/// Keeps the unpack directory `path` ("DIR/NAME") where it is when programs
/// may run from the file system it would be made on; else moves it to
/// "{CACHE_DIR}/onefile/NAME" when they may run from there. Returns false,
/// `path` unchanged, when neither place allows programs (mounted noexec) or
/// the cache directory cannot be expanded into `capacity` bytes.
[[nodiscard]] bool placeWhereProgramsRun(char* path, size_t capacity);

/// What the default name of an unpack directory holds.
struct UnpackName {
  long pid;
  long seconds;
  long microseconds;
  /// "SECONDS_MICROSECONDS", to the end of the parsed name.
  const char* time_text;
};

/// Parses `name` of the shape "onefile_PID_SECONDS_MICROSECONDS": PID a
/// process id without leading zeros, SECONDS of 1 to 18 digits and
/// MICROSECONDS of 1 to 6, nothing else. Returns false for any other name.
[[nodiscard]] bool parseUnpackName(const char* name, UnpackName* parsed);

/// Returns the launcher's resolved path, read once from "/proc/self/exe";
/// aborts when the link cannot be read.
const char* _getBinaryPath2();

/// Returns a second, separately held copy of the launcher's resolved path.
const char* getBinaryFilenameHostEncoded();

}  // namespace paths
