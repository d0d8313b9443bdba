#include "launcher/placement.h"

#include <libgen.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include "cache/cache.h"
#include "errors/error_text.h"
#include "errors/errors.h"
#include "launcher/locator.h"
#include "paths/paths.h"
#include "process/process.h"

namespace launcher {
namespace {

// Set by a launch that gave up the cache for want of room, for the launch it
// starts over as: the error's number.
constexpr char kNoRoomVariable[] = "VELTRO_ONEFILE_CACHE_FULL";

char** launch_argv = nullptr;

// Expands the packager's template into `out`; a template that can't be
// expanded ends the launcher as the default one does.
void expandChosenTemplate(char* out, const char* path_template) {
  if (!paths::expandTemplatePath(out, path_template, paths::kPathCapacity)) {
    errors::fatalErrorSpec(path_template);
  }
}

// A private copy whose file system ran out of room gives way to a fresh
// directory: the copy goes, and the launcher starts over as it was started,
// in the same process (so with the same id), with the error in the
// environment, so that it leaves the cache alone and warns once. The handled
// signals wait until their dispositions are back. Returns when it can't.
void startOverWithoutCache(int error_number) {
  const int no_room = cache::noRoomError(error_number);
  if (no_room == 0) return;
  const sigset_t handled_signals = process::handledSignals();
  sigset_t caller_mask;
  sigprocmask(SIG_BLOCK, &handled_signals, &caller_mask);
  process::stopLaunchIfSignalled();
  process::cleanupChildProcess();
  // The mapping stays: threads that decode ahead may read it until the exec.
  close(exe_file_mapped.fd);
  errors::DecimalText number;
  setenv(kNoRoomVariable, errors::formatDecimal(no_room, &number), 1);
  process::restoreInheritedSignals();
  sigprocmask(SIG_SETMASK, &caller_mask, nullptr);
  execv(kRunningExecutable, launch_argv);
}

// The error for which the launch this one starts over gave up the cache, 0
// when it is not one; the program never sees it.
int takeNoRoomMark() {
  const char* mark = getenv(kNoRoomVariable);
  const int error_number = mark != nullptr ? atoi(mark) : 0;
  unsetenv(kNoRoomVariable);
  return error_number;
}

// Looks for the complete tree of the payload in the cache below the
// packager's template, or makes the private copy to unpack into. A cache
// that can't be used, or that ran out of room (`no_room`, the error) in the
// launch this one starts over, gives way to a fresh directory, with a
// warning.
Placement placeInCache(const payload::UnpackSettings& settings, const unsigned char* stream,
                       size_t stream_size, char* unpack_dir, int no_room) {
  static char cache_dir[paths::kPathCapacity];
  static errors::UnknownErrorText scratch;
  expandChosenTemplate(cache_dir, settings.unpack_template);
  const char* reason = no_room != 0 ? errors::errorText(no_room, &scratch)
                                    : cache::openCache(cache_dir, settings.key);
  if (reason == nullptr) {
    if (cache::findCompleteTree(unpack_dir, payload::first_filename)) return Placement::kCachedTree;
    reason = cache::beginPrivateCopy(payload::declaredContentSize(stream, stream_size), unpack_dir);
  }
  if (reason == nullptr) {
    payload::setEntryObserver(cache::recordEntry);
    errors::setNoRoomFallback(startOverWithoutCache);
    return Placement::kCachedCopy;
  }
  errors::warnCacheUnusable(cache_dir, reason);
  return Placement::kFreshDirectory;
}

// Where the payload goes: the cache below the packager's template (a private
// copy to publish, or the complete tree found there, which runs as it is),
// or a fresh directory: of the packager's template, else the default one.
// A fresh directory goes where programs may run: a temporary directory
// mounted noexec gives way to the user's cache directory, and without either
// nothing is unpacked. `unpack_dir` is set in every case, the program's path
// with a cached tree.
}  // namespace

Placement chooseUnpackDirectory(const payload::UnpackSettings& settings,
                                const unsigned char* stream, size_t stream_size, char** argv,
                                char* unpack_dir) {
  launch_argv = argv;
  const int no_room = takeNoRoomMark();
  if (settings.present && !paths::templateNamesFreshDirectory(settings.unpack_template)) {
    Placement cached = placeInCache(settings, stream, stream_size, unpack_dir, no_room);
    if (cached != Placement::kFreshDirectory) return cached;
  } else if (settings.present) {
    expandChosenTemplate(process::payload_path, settings.unpack_template);
  }
  if (!paths::placeWhereProgramsRun(process::payload_path, sizeof process::payload_path)) {
    errors::fatalErrorNoexecTemp(stripBaseFilename(process::payload_path));
  }
  unpack_dir[0] = '\0';
  paths::appendOrAbort(unpack_dir, paths::kPathCapacity, process::payload_path);
  return Placement::kFreshDirectory;
}

const char* stripBaseFilename(const char* path) {
  static char directory[paths::kPathCapacity + 1];
  directory[0] = '\0';
  paths::appendOrAbort(directory, sizeof directory, path);
  return dirname(directory);
}

}  // namespace launcher
