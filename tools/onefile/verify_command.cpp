// onefile verify: decodes a whole packed file the way the launcher does and checks it.

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "archive_reader.h"
#include "command_line.h"
#include "commands.h"
#include "format.h"
#include "launch_settings_frame.h"
#include "launcher_machine.h"
#include "path_fields_frame.h"
#include "program_start.h"
#include "settings_frame.h"
#include "sha256.h"
#include "unpack_template.h"

namespace onefile {
namespace {

using archive::EntryHeader;
using archive::Fault;

constexpr cli::OptionSpec kOptions[] = {{'q', "quiet", false}, {'h', "help", false}};
constexpr std::string_view kElfMagic =
    "\x7f"
    "ELF";
constexpr uint8_t kKnownFlags = archive::kFlagExecutable | archive::kFlagSymlink;

void checkLauncher(const archive::PackedFile& file) {
  if (file.readLauncher(0, kElfMagic.size()) != kElfMagic) {
    throw Fault("the file does not start with an ELF executable, so it cannot run");
  }
  if (!file.launcherVersion()) {
    throw Fault("the executable in front carries no launcher note, so it is no onefile launcher");
  }
}

// The stream's offset after the settings frame, where the path fields frame may be.
uint64_t afterSettings(const archive::PackedFile& file) {
  const auto settings = archive::readUnpackSettings(file);
  return settings ? archive::settingsFrameSize(settings->unpack_template.size()) : 0;
}

// Every path field must lie inside a file of the archive, or the launcher refuses it.
void checkPathFields(const std::vector<archive::EntryPathField>& fields,
                     const std::vector<EntryHeader>& entries) {
  for (const archive::EntryPathField& field : fields) {
    const std::string where = "path fields frame: the field at offset " +
                              std::to_string(field.offset) + " of entry " +
                              std::to_string(field.entry + 1);
    if (field.entry >= entries.size() || entries[field.entry].isLink()) {
      throw Fault(where + " names no file of the archive");
    }
    const uint64_t size = entries[field.entry].size;
    if (field.offset > size || field.size > size - field.offset) {
      throw Fault(where + " runs past the file's end");
    }
  }
}

// A settings frame's template must be one the launcher can expand, and its key that of the
// stream after it: a cache is named by the key, so a stale one would run another stream's
// tree.
void checkSettings(const archive::PackedFile& file) {
  const auto settings = archive::readUnpackSettings(file);
  if (!settings) return;
  if (const auto fault = archive::unpackTemplateFault(settings->unpack_template)) {
    throw Fault("settings frame: unpack directory template '" + settings->unpack_template +
                "': " + *fault);
  }
  const uint64_t frame_size = archive::settingsFrameSize(settings->unpack_template.size());
  const archive::Sha256Digest digest = archive::streamDigest(file, frame_size);
  if (digest != settings->key) {
    throw Fault("settings frame: key " + archive::digestHex(settings->key) +
                " does not match the stream after the frame, whose SHA-256 is " +
                archive::digestHex(digest));
  }
}

// What the launcher would accept but no packed file holds: flag bits it ignores, and a first
// entry (the one it runs) that is not an executable file.
void checkEntry(const EntryHeader& entry, size_t index, archive::NameSet& names) {
  archive::checkEntryNames(entry, index, names);
  const std::string where = "entry " + std::to_string(index + 1);
  if ((entry.flags & ~kKnownFlags) != 0) {
    char flags[8];
    std::snprintf(flags, sizeof flags, "0x%02x", entry.flags);
    throw Fault(where + ": unknown flag bits in " + flags);
  }
  if (index == 0 && !entry.isExecutable()) {
    throw Fault(where + ": the first entry, which the launcher runs, is not an executable file");
  }
}

// Launch settings must be ones the launcher can expand: the rules pack --arg and --env check.
void checkLaunchSettings(const archive::PackedFile& file) {
  const archive::LaunchSettingsFrame frame = archive::readLaunchSettings(file);
  if (const auto fault = archive::launchSettingsFault(frame.settings)) {
    throw Fault("launch settings frame: " + *fault);
  }
}

/// What a file that verifies holds.
struct Verified {
  size_t entries = 0;
  std::string machine;  ///< the launcher's
};

/// Returns the number of entries; throws a Fault at the first fault.
size_t verifyFile(const archive::PackedFile& file) {
  checkLauncher(file);
  checkSettings(file);
  const archive::PathFieldsFrame fields = archive::readPathFieldsFrame(file, afterSettings(file));
  checkLaunchSettings(file);
  archive::ArchiveReader reader(file);
  archive::NameSet names;
  std::vector<EntryHeader> entries;
  while (const auto entry = reader.next()) {
    checkEntry(*entry, entries.size(), names);
    entries.push_back(EntryHeader{"", entry->flags, entry->size, ""});
  }
  if (entries.empty()) throw Fault("the archive holds no entries, so there is nothing to run");
  reader.finish();
  checkPathFields(fields.fields, entries);
  return entries.size();
}

int runVerify(const std::vector<std::string>& args) {
  const cli::ParsedArgs parsed = cli::parseArgs(args, kOptions);
  if (parsed.has("help")) {
    printHelp(kVerifyCommand);
    return 0;
  }
  if (parsed.positional.size() != 1) throw cli::UsageError("expected one FILE");
  const std::string& path = parsed.positional[0];
  Verified verified;
  try {
    const archive::PackedFile file(path);
    verified.entries = verifyFile(file);
    verified.machine = archive::elfMachineName(file.readLauncher(0, archive::kProgramHeadSize));
  } catch (const std::exception& error) {
    throw std::runtime_error(path + ": " + error.what());
  }
  if (!parsed.has("quiet")) {
    std::cout << format::printable(path) << ": ok, " << verified.entries
              << (verified.entries == 1 ? " entry" : " entries") << ", launcher for "
              << verified.machine << "\n";
  }
  return 0;
}

}  // namespace

const Command kVerifyCommand{
    "verify",
    "onefile verify [-q] FILE",
    R"(Checks the packed file FILE without writing anything: decodes the whole payload the
way the launcher does (a window of at most 128 MiB, no dictionary) and checks
  - the layout: an ELF executable that carries the launcher's note (its version), the
    payload header "ZQY" where the trailer places it,
    and a compressed stream that ends exactly at the trailer, with its last frame complete;
  - the settings frame, when the stream opens with one: its tag and version, a template
    the launcher can expand (the rules that pack --unpack-dir checks), and a key that is
    the SHA-256 digest of the stream after it;
  - the path fields frame that may follow it: its tag and version, fields in order, none
    overlapping another, each inside a file of the archive with room for its suffix;
  - the launch settings frame that may follow: its tag and version, at most 32 arguments
    and 32 variables, each text ended by its NUL, and texts the launcher can expand (the
    rules that pack --arg and --env check);
  - every frame: it decodes, and its content checksum matches where it carries one;
  - the archive: entries up to the end marker and nothing after it; at least one entry,
    the first an executable file;
  - the names: 1 to 1023 bytes, relative, no empty, "." or ".." component, no component
    over 255 bytes (what Linux file systems hold), no name twice,
    no name below a file or link of the archive; link targets 1 to 1023 bytes; no flag
    bits but executable and link.
Prints "FILE: ok, N entries, launcher for MACHINE" (x86-64, aarch64) and exits 0, or names the first fault and exits 1.

Options:
  -q, --quiet  print nothing when FILE is ok
  -h, --help   show this text

Exit status: 0 ok, 1 FILE cannot be read or has a fault, 2 wrong usage.
)",
    runVerify,
};

}  // namespace onefile
