// The reclaim of unpack directories that earlier launches left behind, inside
// the process module: the wait runs it a slice at a time while the program
// runs, and a clean-up process that outlives the launcher takes what the
// launcher leaves of it.
#pragma once

#include "paths/paths.h"

namespace process {

/// Yields the processor, then runs one bounded slice of the look through the
/// directory that holds the unpack directory, with the handled signals
/// blocked: one read of its listing, and the check of at most one directory
/// of the default name shape, owned by this user. One whose launcher no
/// longer runs goes, with the rest of the look, to a clean-up process; where
/// none can be started, and in process 1 of a PID namespace, the slice
/// removes it itself once the launch is over.
/// Returns false once the look is over for the launcher (the listing read to
/// its end, handed over, or the directory or /proc unusable); later calls
/// then do nothing.
[[nodiscard]] bool reclaimSlice();

/// For the program's end: hands what is left of the listing to a clean-up
/// process when it holds a directory whose launcher no longer runs or more
/// to read, and one can be started; then closes what the look holds.
void finishReclaim();

/// Whether the launch that named its directory `name` may still use it: its
/// launcher runs (a process with its id that started no later than the
/// name's time), or a process carries the launch's marks in the environment
/// it started with. Reads /proc, which must be the proc file system.
[[nodiscard]] bool launchMayStillRun(const paths::UnpackName& name);

/// The first half of launchMayStillRun, at the cost of one read: whether
/// the launcher that named `name` runs.
[[nodiscard]] bool launcherStillRuns(const paths::UnpackName& name);

/// Where startCleanupProcess returned.
enum class CleanupStart { kInLauncher, kInCleanupProcess, kFailed };

/// Starts a process that goes on after the launcher's end and returns in it
/// (kInCleanupProcess) as well as in the launcher (kInLauncher, or kFailed
/// when none could be started). It is no child of the launcher, leads no
/// session or group of the caller's and has no terminal; it keeps only the
/// directory `*dir_fd` (moved above standard error where it was not), works
/// in it, and has /dev/null for its standard streams. The launcher's handler
/// is gone from it, with the caller's dispositions back and no signal
/// blocked. The launcher waits only for the process between the two.
[[nodiscard]] CleanupStart startCleanupProcess(int* dir_fd);

}  // namespace process
