// The names a large archive's entries were unpacked at, as far as the main
// thread must know them to hand the creation of a file to a writer thread.
#pragma once

namespace payload {

/// Records the entry name `name` (relative to the unpack directory) and
/// returns whether it may meet an earlier recorded entry: the name itself or
/// one of the directories above it may have been recorded (the record keeps
/// hashes, so now and then it answers yes for a name never recorded), or the
/// name is not in plain form (a leading '/', an empty, "." or ".." component),
/// so that it may name an earlier entry by another spelling. A name that meets
/// no earlier entry is fresh unless a link made by an entry leads to it, or
/// the file system treats two spellings as one name.
bool recordEntryName(const char* name);

/// Forgets every recorded name.
void forgetEntryNames();

}  // namespace payload
