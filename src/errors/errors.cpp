#include "errors/errors.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "errors/error_text.h"

namespace errors {
namespace {

void (*settle_before_exit)() = nullptr;
void (*stop_if_signalled)() = nullptr;

// A failure met after a termination signal (a call it cut short, often) is
// not reported: the launch ends as the signal asked, quietly.
void settle() {
  if (stop_if_signalled != nullptr) stop_if_signalled();
  void (*hook)() = settle_before_exit;
  settle_before_exit = nullptr;
  if (hook != nullptr) hook();
}

constexpr char kFindAttachedDataPrefix[] = "Error, couldn't find attached data:";
constexpr size_t kFindAttachedDataCapacity = 1024;
// A message holds at most a path of 4096 bytes and a fixed text.
constexpr size_t kMessageCapacity = 8192;

void (*fatal_cleanup)() = nullptr;

// A failed launch leaves nothing on disk: the message first, then the
// clean-up, then the end.
void runFatalCleanup() {
  if (fatal_cleanup != nullptr) fatal_cleanup();
}

[[noreturn]] void exitFatally() {
  runFatalCleanup();
  exit(2);
}

[[noreturn]] void fatalFixedMessage(const char* message) {
  settle();
  puts(message);
  // Written before the removal, which can take long on a large tree.
  fflush(stdout);
  exitFatally();
}

// Writes all of `text` to standard error, retrying after interruptions; gives up
// quietly on any other error since there is nowhere left to report it.
void writeStderr(const char* text, size_t length) {
  while (length > 0) {
    ssize_t n = write(STDERR_FILENO, text, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    length -= static_cast<size_t>(n);
  }
}

// Writes the concatenation of `parts` on standard error, with one write(2)
// for any message that fits a path and its text: safe inside the termination
// handler and in a child that shares the launcher's memory, and not
// interleaved with the program's own output.
void writeMessage(const char* const* parts, size_t count) {
  char buffer[kMessageCapacity];
  size_t used = 0;
  for (size_t i = 0; i < count; ++i) {
    for (const char* part = parts[i]; *part != '\0'; ++part) {
      if (used == sizeof buffer) {
        writeStderr(buffer, used);
        used = 0;
      }
      buffer[used++] = *part;
    }
  }
  writeStderr(buffer, used);
}

}  // namespace

void setSettleBeforeExit(void (*settle)()) { settle_before_exit = settle; }

void setFatalCleanup(void (*cleanup)()) { fatal_cleanup = cleanup; }

void setStopIfSignalled(void (*stop)()) { stop_if_signalled = stop; }

void printOSErrorMessage(const char* text, int error_number) {
  UnknownErrorText scratch;
  const char* line[] = {text, ": ", errorText(error_number, &scratch), "\n"};
  writeMessage(line, sizeof line / sizeof line[0]);
}

void fatalErrorFindAttachedData(const char* failed_call, int error_number) {
  char message[kFindAttachedDataCapacity] = {};
  memcpy(message, kFindAttachedDataPrefix, sizeof kFindAttachedDataPrefix);
  size_t used = sizeof kFindAttachedDataPrefix - 1;
  size_t call_length = strlen(failed_call);
  if (used + call_length >= kFindAttachedDataCapacity) abort();
  memcpy(message + used, failed_call, call_length + 1);
  printOSErrorMessage(message, error_number);
  exitFatally();
}

void fatalErrorSpec(const char* path_template) {
  const char* message[] = {"Error, couldn't runtime expand spec '", path_template, "'.\n"};
  writeMessage(message, sizeof message / sizeof message[0]);
  abort();
}

void warnCacheUnusable(const char* dir, const char* reason) {
  const char* message[] = {"Warning, couldn't use the unpack cache '", dir, "': ", reason,
                           "; unpacking into a temporary directory instead.\n"};
  writeMessage(message, sizeof message / sizeof message[0]);
}

void fatalErrorTempFileCreate(const char* target_path) {
  settle();
  const char* message[] = {"Error, failed to open '", target_path, "' for writing.\n"};
  writeMessage(message, sizeof message / sizeof message[0]);
  exitFatally();
}

void fatalErrorTempFiles() {
  int error_number = errno;
  settle();
  printOSErrorMessage("Error, couldn't unpack file to target path.", error_number);
  exitFatally();
}

void fatalErrorHeader() { fatalFixedMessage("Error, couldn't find attached data header."); }

void fatalErrorMemory() { fatalFixedMessage("Error, couldn't allocate memory."); }

void fatalErrorDecode() { fatalFixedMessage("Error, couldn't decode attached data."); }

void fatalAbort() {
  settle();
  runFatalCleanup();
  abort();
}

void fatalErrorNoexecTemp(const char* temp_dir) {
  const char* message[] = {"Error, the temporary directory '", temp_dir,
                           "' is mounted noexec and the cache directory allows no programs either;"
                           " set TMPDIR to a directory that allows them.\n"};
  writeMessage(message, sizeof message / sizeof message[0]);
  exitFatally();
}

void fatalErrorPathField(const char* unpack_dir) {
  const char* message[] = {"Error, the unpack directory '", unpack_dir,
                           "' can't be written into the paths the packed files hold: it is too "
                           "long, or holds a ':'; set TMPDIR to another one.\n"};
  writeMessage(message, sizeof message / sizeof message[0]);
  exitFatally();
}

void fatalErrorTreeNotPublished(const char* tree_dir) {
  const char* message[] = {"Error, couldn't put the unpacked files in place at '", tree_dir,
                           "', the path they hold.\n"};
  writeMessage(message, sizeof message / sizeof message[0]);
  exitFatally();
}

void fatalErrorLaunchSetting(const char* text) {
  const char* message[] = {"Error, couldn't expand the launch setting '", text,
                           "': a variable it names has no value here, or the settings expand "
                           "to more than the launcher holds.\n"};
  writeMessage(message, sizeof message / sizeof message[0]);
  exitFatally();
}

void fatalErrorFork(int error_number) {
  printOSErrorMessage("Error, couldn't launch child (fork)", error_number);
  exitFatally();
}

void fatalErrorExec(int error_number, const char* missing_interpreter) {
  // The child shares the launcher's memory until it runs the program: no
  // stdio, and _exit so that nothing of the parent's is flushed or run.
  printOSErrorMessage("Error, couldn't launch child (exec)", error_number);
  if (missing_interpreter != nullptr) {
    const char* line[] = {"the program's interpreter '", missing_interpreter,
                          "' is not on this system\n"};
    writeMessage(line, sizeof line / sizeof line[0]);
  }
  _exit(2);
}

void reportFstatError(int error_number) { printOSErrorMessage("fstat", error_number); }

void reportFchmodError(int error_number) { printOSErrorMessage("fchmod", error_number); }

void reportWaitpidError(int error_number) { printOSErrorMessage("waitpid", error_number); }

}  // namespace errors
