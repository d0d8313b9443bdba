// The stamps of a cached tree's directories: each directory's inode and
// change time, stored beside the record once a later start has checked every
// entry. Removing, adding or renaming a name in a directory changes its
// change time, so while every stamp holds, no entry the record lists can
// have gone, and a later start checks the directories and the program
// instead of every entry. What changes a file in place (its contents, its
// size) is not seen.
#pragma once

#include <stddef.h>

namespace cache {

/// Whether the stamps stored in the directory `key_fd` were taken of the
/// tree at `tree_fd` for the payload `key`, and every directory that holds
/// an entry of `record` (`size` bytes) still has its stamp. False when there
/// are none, they are damaged or one directory changed.
[[nodiscard]] bool stampsMatch(int key_fd, int tree_fd, const unsigned char* record, size_t size,
                               const unsigned char* key);

/// Takes the stamps of the tree's directories as they are now, before its
/// entries are checked, for `storeStamps`. Returns false when one of them is
/// not a directory reached without following a link (a link to one, say),
/// or the record is damaged.
[[nodiscard]] bool takeStamps(int tree_fd, const unsigned char* record, size_t size);

/// Stores the stamps last taken in the directory `key_fd`, replacing any
/// there, once the entries have been found complete after they were taken.
/// Stores nothing when a directory changed within the clock's last tick,
/// when a later change could leave its stamp as it is, or when there are
/// too many directories. Failing to store costs the next start a full check
/// and is not reported.
void storeStamps(int key_fd, const unsigned char* key);

}  // namespace cache
