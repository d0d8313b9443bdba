// The launcher's mark: an ELF note, owner "onefile", that tells the packing tool this
// executable is a launcher and of which version. It lies in an allocated note section, so
// the program headers' PT_NOTE segment covers it and strip keeps it; nothing refers to it,
// so it is marked to survive --gc-sections. It is plain data: no C library is involved.

#include <stdint.h>

#include "payload_format/payload_format.h"

#ifndef ONEFILE_VERSION
#error "ONEFILE_VERSION must name the launcher's version"
#endif

namespace launcher {
namespace {

constexpr char kVersion[] = ONEFILE_VERSION;

/// An ELF note: sizes, type, then owner and description, each padded to 4 bytes.
struct Note {
  uint32_t name_size;
  uint32_t desc_size;
  uint32_t type;
  char name[sizeof payload_format::kLauncherNoteOwner];
  char desc[(sizeof kVersion + 3) / 4 * 4];
};

#if defined(__has_attribute) && __has_attribute(retain)
#define ONEFILE_RETAIN __attribute__((retain))
#else
#define ONEFILE_RETAIN
#endif

__attribute__((section(".note.onefile"), used, aligned(4)))
ONEFILE_RETAIN const Note kLauncherNote = {sizeof payload_format::kLauncherNoteOwner,
                                           sizeof kVersion, payload_format::kLauncherNoteType,
                                           "onefile", ONEFILE_VERSION};

}  // namespace
}  // namespace launcher
