// The launcher: unpacks the payload attached to its own executable into a new
// directory, runs the first entry with the launcher's arguments, waits for it,
// removes the directory and exits with the child's code.
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "cache/cache.h"
#include "errors/error_text.h"
#include "errors/errors.h"
#include "launcher/locator.h"
#include "launcher/placement.h"
#include "launcher/program_start.h"
#include "paths/paths.h"
#include "payload/frame_decoders.h"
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

void publishLaunchEnvironment(int argc, char** argv) {
  setenv("VELTRO_ONEFILE_DIRECTORY",
         launcher::stripBaseFilename(paths::getBinaryFilenameHostEncoded()), 1);
  setenv("VELTRO_ORIGINAL_ARGV0", argc > 0 ? argv[0] : "", 1);
}

// The child runs the program as the launcher itself was run: same arguments,
// environment, signal dispositions and mask, with argv[0] the launcher's
// resolved path, and the packager's launch settings. It shares the
// launcher's memory until the exec, so it only execs and, should that fail,
// looks for a missing interpreter, writes the message and _exits. The dispositions go back before
// the mask: a signal held until then meets the program's action, not the launcher's, and so does
// the SIGTERM of a launcher that died meanwhile.
[[noreturn]] void runChild(const launcher::ProgramStart& start, const sigset_t* signal_mask,
                           pid_t launcher) {
  process::restoreInheritedSignals();
  process::endWithLauncher(launcher);
  sigprocmask(SIG_SETMASK, signal_mask, nullptr);
  execve(payload::first_filename, start.argv, start.envp);
  const int exec_errno = errno;
  char interpreter[process::kInterpreterCapacity];
  const bool missing =
      exec_errno == ENOENT &&
      process::findMissingInterpreter(payload::first_filename, interpreter, sizeof interpreter);
  errors::fatalErrorExec(exec_errno, missing ? interpreter : nullptr);
}

// Unpacks the compressed stream into `unpack_dir`; a private copy of the
// cache is then published. The path fields of the files hold the directory
// the program will run from, absolute whatever TMPDIR says, so that a program
// that changes directory and starts itself again finds its loader: a private
// copy is unpacked under one name and runs under the tree's, and one that
// can't be published runs from where it is only when no file holds the
// tree's path.
void unpackPayload(launcher::Placement placement, const unsigned char* stream, size_t stream_size,
                   char* unpack_dir) {
  static char run_dir[paths::kPathCapacity];
  if (placement == launcher::Placement::kCachedCopy) {
    cache::publishedTreePath(run_dir);
  } else {
    memcpy(run_dir, unpack_dir, strlen(unpack_dir) + 1);
  }
  if (!paths::resolveAgainstWorkingDirectory(run_dir, sizeof run_dir) && payload::hasPathFields()) {
    errors::fatalErrorPathField(run_dir);
  }
  payload::setPathFieldsDirectory(run_dir);
  payload::readFramesFrom(launcher::exe_file_mapped.fd,
                          static_cast<uint64_t>(stream - launcher::exe_file_mapped.bytes));
  payload::createPayloadDecoder(stream, stream_size);
  payload::unpackPayloadEntries(unpack_dir);
  // Damaged data is never run: the frame's checksum comes after the end
  // marker.
  payload::finishPayloadFrame();
  if (placement != launcher::Placement::kCachedCopy) return;
  const bool published = cache::publishTree(unpack_dir, payload::first_filename);
  errors::setNoRoomFallback(nullptr);
  if (!published && payload::hasPathFields()) errors::fatalErrorTreeNotPublished(run_dir);
}

// The directory the program runs from, absolute, for {UNPACK_DIR}; null when
// the working directory can't be read or the path would not fit, which only
// a setting that names it turns into a failure.
const char* absoluteRunDirectory(const char* unpack_dir) {
  static char run_dir[paths::kPathCapacity];
  run_dir[0] = '\0';
  paths::appendOrAbort(run_dir, sizeof run_dir, unpack_dir);
  return paths::resolveAgainstWorkingDirectory(run_dir, sizeof run_dir) ? run_dir : nullptr;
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
  if (!expanded) errors::fatalErrorSpec(kUnpackTemplate);

  process::installSignalHandlers();
  // From here on a failed launch removes what it made, and one that a
  // termination signal cut short ends as the signal asked.
  errors::setFatalCleanup(process::cleanupChildProcess);
  errors::setStopIfSignalled(payload::stopLaunchIfSignalled);
  launcher::checkAttachedDataHeader();
  static payload::StreamFront front;
  payload::readStreamFront(launcher::payload_current,
                           launcher::payload_size - sizeof payload::kHeader, &front);
  const unsigned char* stream = front.archive;
  const size_t stream_size = front.archive_size;
  static char unpack_dir[paths::kPathCapacity];
  const launcher::Placement placement =
      launcher::chooseUnpackDirectory(front.unpack, stream, stream_size, argv, unpack_dir);
  if (placement != launcher::Placement::kCachedTree)
    unpackPayload(placement, stream, stream_size, unpack_dir);
  // The settings are expanded where the program will run, while the mapping
  // that holds them stays.
  launcher::expandLaunchSettings(front.launch, absoluteRunDirectory(unpack_dir));

  // Released before the fork, so the child holds neither the mapping nor its
  // descriptor.
  launcher::unmapExecutableFile();
  payload::releasePayloadDecoder();
  publishLaunchEnvironment(argc, argv);
  const launcher::ProgramStart start =
      launcher::programStart(argc, argv, const_cast<char*>(paths::_getBinaryPath2()));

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
  if (child == 0) runChild(start, &signal_mask, launcher);
  int fork_errno = errno;
  if (child > 0) process::handle_process = child;
  sigprocmask(SIG_SETMASK, &signal_mask, nullptr);
  if (child < 0) {
    process::cleanupChildProcess();
    errors::fatalErrorFork(fork_errno);
  }
  // The cache's unused trees go while the program runs: the start paid for
  // none of it.
  return process::waitForChild(child, cache::removeUnusedSlice);
}
