// The reclaim of unpack directories that earlier launches left behind, inside
// the process module: the wait runs it a slice at a time while the program
// runs.
#pragma once

#include "paths/paths.h"

namespace process {

/// Yields the processor, then runs one bounded slice of the look through the
/// directory that holds the unpack directory, with the handled signals
/// blocked: one read of its listing, and the check and removal of at most
/// one directory of the default name shape, owned by this user, whose launch
/// no longer runs.
/// Returns false once the look is over (the listing read to its end, or the
/// directory or /proc unusable); later calls then do nothing.
[[nodiscard]] bool reclaimSlice();

/// Ends the look early, closing what it holds.
void endReclaim();

/// Whether the launch that named its directory `name` may still use it: its
/// launcher runs (a process with its id that started no later than the
/// name's time), or a process carries the launch's marks in the environment
/// it started with. Reads /proc, which must be the proc file system.
[[nodiscard]] bool launchMayStillRun(const paths::UnpackName& name);

}  // namespace process
