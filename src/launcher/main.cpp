// The launcher: unpacks the payload attached to its own executable into a new
// directory, runs the first entry with the launcher's arguments, waits for it,
// removes the directory and exits with the child's code.
#include <errno.h>
#include <libgen.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "errors/errors.h"
#include "launcher/locator.h"
#include "paths/paths.h"
#include "payload/payload.h"
#include "process/process.h"

namespace {

constexpr char kUnpackTemplate[] = "{TEMP}/onefile_{PID}_{TIME}";

// The template's {PID} reads this variable, so the unpack directory always
// carries the launcher's own id, whatever the caller's environment held.
void publishProcessId() {
  char pid[128];
  snprintf(pid, sizeof pid, "%ld", static_cast<long>(getpid()));
  setenv("VELTRO_ONEFILE_PARENT", pid, 1);
}

const char* stripBaseFilename(const char* path) {
  static char directory[paths::kPathCapacity + 1];
  directory[0] = '\0';
  paths::appendOrAbort(directory, sizeof directory, path);
  return dirname(directory);
}

void publishLaunchEnvironment(int argc, char** argv) {
  setenv("VELTRO_ONEFILE_DIRECTORY", stripBaseFilename(paths::getBinaryFilenameHostEncoded()), 1);
  setenv("VELTRO_ORIGINAL_ARGV0", argc > 0 ? argv[0] : "", 1);
}

// The child runs the program as the launcher itself was run: same arguments
// and environment, with argv[0] the launcher's resolved path.
[[noreturn]] void runChild(int argc, char** argv) {
  char* program = const_cast<char*>(paths::_getBinaryPath2());
  char* no_arguments[] = {program, nullptr};
  if (argc > 0) argv[0] = program;
  execv(payload::first_filename, argc > 0 ? argv : no_arguments);
  errors::fatalErrorExec();
}

// A child reaped by the clean-up inside the termination handler leaves the
// wait with no child; its status was kept by the handler.
int waitForChild(pid_t child) {
  int status;
  for (;;) {
    status = 0;
    if (waitpid(child, &status, 0) != -1) break;
    if (errno == EINTR) continue;
    if (errno == ECHILD) {
      if (!process::takeReapedStatus(&status)) status = 0;
      break;
    }
    process::cleanupChildProcess();
    return 2;
  }
  process::cleanupChildProcess();
  return process::exitCodeOf(status);
}

}  // namespace

int main(int argc, char** argv) {
  publishProcessId();
  bool expanded = paths::expandTemplatePath(process::payload_path, kUnpackTemplate,
                                            sizeof process::payload_path);

  using launcher::exe_file_mapped;
  exe_file_mapped = launcher::mapExecutableFile(paths::_getBinaryPath2());
  if (exe_file_mapped.failed) {
    errors::fatalErrorFindAttachedData(exe_file_mapped.failed_call, exe_file_mapped.error_number);
  }
  launcher::locateAttachedData();
  // The template failure is reported only now, so that a launcher that can
  // neither expand it nor find its payload names the payload.
  if (!expanded) errors::fatalErrorSpec();

  process::installTerminationHandler();
  launcher::checkAttachedDataHeader();
  payload::createPayloadDecoder(launcher::payload_current,
                                launcher::payload_size - sizeof payload::kHeader);
  payload::unpackPayloadEntries(process::payload_path);

  // Released before the fork, so the child holds neither the mapping nor its
  // descriptor.
  launcher::unmapExecutableFile();
  payload::releasePayloadDecoder();
  publishLaunchEnvironment(argc, argv);

  pid_t child = fork();
  if (child < 0) {
    int fork_errno = errno;
    process::cleanupChildProcess();
    errors::fatalErrorFork(fork_errno);
  }
  if (child == 0) runChild(argc, argv);
  process::handle_process = child;
  return waitForChild(child);
}
