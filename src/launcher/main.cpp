// The launcher: unpacks the payload attached to its own executable into a new
// directory, runs the first entry with the launcher's arguments, waits for it,
// removes the directory and exits with the child's code.
#include <errno.h>
#include <libgen.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "errors/error_text.h"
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
  errors::DecimalText pid;
  setenv("VELTRO_ONEFILE_PARENT", errors::formatDecimal(getpid(), &pid), 1);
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

// The child runs the program as the launcher itself was run: same arguments,
// environment, signal dispositions and mask, with argv[0] the launcher's
// resolved path. It shares the launcher's memory until the exec, so it only
// sets argv[0] (the launcher no longer reads it) and, should the exec fail,
// writes the message and _exits. The dispositions go back before the mask:
// a signal held until then meets the program's action, not the launcher's,
// and so does the SIGTERM of a launcher that died meanwhile.
[[noreturn]] void runChild(int argc, char** argv, const sigset_t* signal_mask, pid_t launcher) {
  char* program = const_cast<char*>(paths::_getBinaryPath2());
  char* no_arguments[] = {program, nullptr};
  if (argc > 0) argv[0] = program;
  process::restoreInheritedSignals();
  process::endWithLauncher(launcher);
  sigprocmask(SIG_SETMASK, signal_mask, nullptr);
  execv(payload::first_filename, argc > 0 ? argv : no_arguments);
  errors::fatalErrorExec();
}

}  // namespace

int main(int argc, char** argv) {
  publishProcessId();
  bool expanded = paths::expandTemplatePath(process::payload_path, kUnpackTemplate,
                                            sizeof process::payload_path);

  // The own path is read here, once, for the child's argv[0] and the
  // environment; the payload is mapped from the running file itself, which the
  // path may no longer name (replaced by a rename, removed, or a memory file).
  paths::_getBinaryPath2();
  using launcher::exe_file_mapped;
  exe_file_mapped = launcher::mapExecutableFile(launcher::kRunningExecutable);
  if (exe_file_mapped.failed) {
    errors::fatalErrorFindAttachedData(exe_file_mapped.failed_call, exe_file_mapped.error_number);
  }
  launcher::locateAttachedData();
  // The template failure is reported only now, so that a launcher that can
  // neither expand it nor find its payload names the payload.
  if (!expanded) errors::fatalErrorSpec();
  // Checked before anything is made: a temporary directory mounted noexec
  // gives way to the cache directory, and without either nothing is unpacked.
  if (!paths::placeWhereProgramsRun(process::payload_path, sizeof process::payload_path)) {
    errors::fatalErrorNoexecTemp(stripBaseFilename(process::payload_path));
  }

  process::installSignalHandlers();
  // From here on a failed launch removes what it made.
  errors::setFatalCleanup(process::cleanupChildProcess);
  launcher::checkAttachedDataHeader();
  payload::createPayloadDecoder(launcher::payload_current,
                                launcher::payload_size - sizeof payload::kHeader);
  payload::unpackPayloadEntries(process::payload_path);
  // Damaged data is never run: the frame's checksum comes after the end
  // marker.
  payload::finishPayloadFrame();

  // Released before the fork, so the child holds neither the mapping nor its
  // descriptor.
  launcher::unmapExecutableFile();
  payload::releasePayloadDecoder();
  publishLaunchEnvironment(argc, argv);

  // vfork, not fork: copying the launcher's page tables for a child that at
  // once replaces them cost more than a millisecond on small payloads. The
  // launcher resumes only as the child starts the program, so the handled
  // signals wait until the child's id is recorded: taken before, they would
  // leave the child running without its grace period. A termination signal
  // that came earlier ends the launch here at the latest.
  const sigset_t handled_signals = process::handledSignals();
  sigset_t signal_mask;
  sigprocmask(SIG_BLOCK, &handled_signals, &signal_mask);
  process::stopLaunchIfSignalled();
  const pid_t launcher = getpid();
  pid_t child = vfork();
  if (child == 0) runChild(argc, argv, &signal_mask, launcher);
  int fork_errno = errno;
  if (child > 0) process::handle_process = child;
  sigprocmask(SIG_SETMASK, &signal_mask, nullptr);
  if (child < 0) {
    process::cleanupChildProcess();
    errors::fatalErrorFork(fork_errno);
  }
  return process::waitForChild(child);
}
