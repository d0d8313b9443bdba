// Where the launcher unpacks: the unpack cache, or a fresh directory.
#pragma once

#include <stddef.h>

#include "payload/payload.h"

namespace launcher {

enum class Placement { kFreshDirectory, kCachedCopy, kCachedTree };

/// Chooses where the payload goes and sets `unpack_dir` (the program's path
/// with a cached tree): the cache below the packager's template, else a fresh
/// directory where programs may run. `argv` is the launch's own, for a start
/// over without the cache when it runs out of room. Ends the launch with a
/// message when no place allows programs or a template can't be expanded.
Placement chooseUnpackDirectory(const payload::UnpackSettings& settings,
                                const unsigned char* stream, size_t stream_size, char** argv,
                                char* unpack_dir);

/// Returns the directory part of `path` in a static buffer; aborts when the
/// path is too long.
const char* stripBaseFilename(const char* path);

}  // namespace launcher
