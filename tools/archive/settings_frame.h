// The settings frame: the zstd skippable frame that opens the compressed stream when the
// packer chose where the launcher unpacks. It holds a tag, a version, the key (the SHA-256
// digest of the rest of the stream, which names a cache) and the unpack directory template.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "sha256.h"

namespace archive {

/// What a settings frame holds.
struct UnpackSettings {
  std::string unpack_template;
  Sha256Digest key{};
};

/// Returns the size of the settings frame that holds a template of template_length bytes.
uint64_t settingsFrameSize(size_t template_length);

/// Returns the bytes of the settings frame that holds settings.
std::string encodeSettingsFrame(const UnpackSettings& settings);

}  // namespace archive
