// The settings frame: the zstd skippable frame that opens the compressed stream when the
// packer chose where the launcher unpacks. It holds a tag, a version, the key (the SHA-256
// digest of the rest of the stream, which names a cache) and the unpack directory template.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "sha256.h"

namespace archive {

class PackedFile;

/// What a settings frame holds.
struct UnpackSettings {
  std::string unpack_template;
  Sha256Digest key{};
};

/// Returns the size of the settings frame that holds a template of template_length bytes.
uint64_t settingsFrameSize(size_t template_length);

/// Returns the bytes of the settings frame that holds settings.
std::string encodeSettingsFrame(const UnpackSettings& settings);

/// Returns the settings frame that opens the file's compressed stream, or nothing when the
/// stream opens with another frame. Throws a Fault when the frame is cut short, carries
/// another tag or version, has a size that cannot hold a key and a template with its NUL, or
/// has its first NUL elsewhere than at its end; the template itself is not checked (see
/// unpackTemplateFault).
std::optional<UnpackSettings> readUnpackSettings(const PackedFile& file);

/// Returns the SHA-256 digest of the file's compressed stream from `offset` on, up to the
/// trailer.
Sha256Digest streamDigest(const PackedFile& file, uint64_t offset);

}  // namespace archive
