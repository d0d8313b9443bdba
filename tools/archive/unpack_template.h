// The unpack directory template a packed file may carry: whether the launcher can expand
// it, and whether it names a cache or a fresh directory.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "payload_format/payload_format.h"

namespace archive {

/// Longest unpack directory template the launcher reads, in bytes.
inline constexpr size_t kMaxTemplateLength = payload_format::kUnpackTemplateCapacity - 1;

/// Returns why the launcher could never expand the template (empty, over kMaxTemplateLength
/// bytes, a NUL byte, a brace without its partner or inside a reference, a variable name
/// it does not know, not absolute), or nothing for a good template.
std::optional<std::string> unpackTemplateFault(std::string_view unpack_template);

/// Returns why the launcher could never expand the launch setting `text`: a NUL byte, a
/// brace without its partner or inside a reference, a variable name it does not know (those
/// of the unpack directory template and UNPACK_DIR); nothing for a good text. Its length and
/// emptiness are the caller's to judge.
std::optional<std::string> settingTemplateFault(std::string_view text);

/// Returns whether the template names a cache, kept between runs: it refers to neither
/// {PID} nor {TIME}, which make a fresh directory for each run.
bool isCacheTemplate(std::string_view unpack_template);

}  // namespace archive
