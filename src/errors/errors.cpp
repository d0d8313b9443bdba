#include "errors/errors.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace errors {

void (*settle_before_exit)() = nullptr;

namespace {

void settle() {
  void (*hook)() = settle_before_exit;
  settle_before_exit = nullptr;
  if (hook != nullptr) hook();
}

constexpr char kFindAttachedDataPrefix[] = "Error, couldn't find attached data:";
constexpr size_t kFindAttachedDataCapacity = 1024;
constexpr char kTemplate[] = "{TEMP}/onefile_{PID}_{TIME}";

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

// Writes "TEXT: <system text>\n" with one write(2) from a stack buffer: safe
// inside the termination handler and in a child that shares the launcher's
// memory. The system text is the default locale's, as strerror gives it to a
// launcher that never sets a locale.
void writeOSErrorLine(const char* text, int error_number) {
  // Only error numbers that have a description reach here.
  const char* description = strerrordesc_np(error_number);
  if (description == nullptr) description = "Unknown error";
  char line[512];
  size_t length = 0;
  const char* parts[] = {text, ": ", description, "\n"};
  for (const char* part : parts) {
    size_t n = strnlen(part, sizeof line - length);
    memcpy(line + length, part, n);
    length += n;
  }
  writeStderr(line, length);
}

}  // namespace

void setFatalCleanup(void (*cleanup)()) { fatal_cleanup = cleanup; }

void printOSErrorMessage(const char* text, int error_number) {
  fprintf(stderr, "%s: %s\n", text, strerror(error_number));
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

void fatalErrorSpec() {
  fprintf(stderr, "Error, couldn't runtime expand spec '%s'.\n", kTemplate);
  abort();
}

void fatalErrorTempFileCreate(const char* target_path) {
  settle();
  fprintf(stderr, "Error, failed to open '%s' for writing.\n", target_path);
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

void fatalErrorFork(int error_number) {
  printOSErrorMessage("Error, couldn't launch child (fork)", error_number);
  exitFatally();
}

void fatalErrorExec() {
  // The child shares the launcher's memory until it runs the program: no
  // stdio, and _exit so that nothing of the parent's is flushed or run.
  writeOSErrorLine("Error, couldn't launch child (exec)", errno);
  _exit(2);
}

void reportFstatError(int error_number) { printOSErrorMessage("fstat", error_number); }

void reportFchmodError(int error_number) { printOSErrorMessage("fchmod", error_number); }

void reportWaitpidError(int error_number) { writeOSErrorLine("waitpid", error_number); }

}  // namespace errors
