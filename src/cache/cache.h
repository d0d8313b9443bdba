// The unpack cache: a tree kept between launches in a directory of its own
// below the packager's chosen directory, named by a key of the payload's
// content. A launch finds it complete and runs it with no unpacking at all,
// or unpacks into a private copy beside it and publishes that whole, with
// one rename. Every launch marks the tree it runs as in use (a shared lock
// held for its life), and removes the trees no launch uses any more.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "payload_format/payload_format.h"

namespace cache {

/// Opens the cache directory `dir`, making it and its missing parents (mode
/// 0700), for the payload whose key is `key`. Returns nullptr when it may be
/// used, else the reason it may not, for the warning: a symbolic link,
/// another owner, writable by others, not writable, or not made.
[[nodiscard]] const char* openCache(const char* dir, const unsigned char* key);

/// Whether the complete tree of the payload stands in the cache: its record,
/// written last before it was published, holds the key, the program is there,
/// and so is every entry the record lists: seen by the stamps of the tree's
/// directories while they hold, else entry by entry with its kind, size and
/// execute bit (then new stamps are stored). On true,
/// `unpack_dir` holds the tree's path and `program` its program's, and the
/// tree is marked in use for the launcher's life.
[[nodiscard]] bool findCompleteTree(char* unpack_dir, char* program);

/// Makes the private copy that a first start unpacks into, beside the final
/// place, marks it in use and hands it to the clean-up (process::payload_path
/// names it). `unpack_dir` gets the path of the tree inside it. Returns
/// nullptr, or the reason the cache can't take the tree: no room, or the
/// copy can't be made.
[[nodiscard]] const char* beginPrivateCopy(uint64_t content_size, char* unpack_dir);

/// The error that says the private copy's file system has no room left, when
/// `error_number`, met while filling the copy, is one: ENOSPC or EDQUOT, or
/// ENOSPC for ENOENT when no blocks or names are left (a directory that
/// could not be made). Else 0.
[[nodiscard]] int noRoomError(int error_number);

/// Adds an unpacked entry to the private copy's record. Ends the launcher
/// with the write message when the record can't be written.
void recordEntry(const char* name, uint8_t flags, uint64_t size);

/// Sets `out` to the path the private copy takes once published.
void publishedTreePath(char* out);

/// Writes the record and publishes the private copy as the complete tree
/// with one rename. When another launch published the tree first, runs
/// theirs and removes the private copy; a damaged tree in the way is moved
/// aside. `unpack_dir` and `program` become the published tree's paths.
/// Returns false when the tree could not be published: the program then runs
/// from the private copy, which the clean-up removes.
[[nodiscard]] bool publishTree(char* unpack_dir, char* program);

/// Removes, one directory a call, the trees of other payloads below the cache
/// directory that no launch uses, and what stopped first starts and
/// replaced damaged trees left. Returns false once there is nothing left to
/// look at. Blocks the handled signals while it removes.
[[nodiscard]] bool removeUnusedSlice();

}  // namespace cache
