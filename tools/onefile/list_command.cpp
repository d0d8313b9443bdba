// onefile list: the entries of a packed file, in stream order, and what holds them.

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "archive_reader.h"
#include "command_line.h"
#include "commands.h"
#include "format.h"
#include "launch_settings_frame.h"
#include "launcher_machine.h"
#include "program_start.h"
#include "settings_frame.h"
#include "sha256.h"
#include "unpack_template.h"

namespace onefile {
namespace {

using archive::EntryHeader;
using archive::FrameInfo;

// "json" has no short form, which '\0' marks, so it is reached as --json.
constexpr cli::OptionSpec kOptions[] = {{'\0', "json", false}, {'h', "help", false}};

/// What the summary line reports.
struct Totals {
  size_t entries = 0;
  uint64_t unpacked = 0;  ///< bytes of all file contents
  uint64_t payload = 0;   ///< the trailer's payload size
  std::vector<FrameInfo> frames;
  std::optional<std::string> launcher_version;
  std::string launcher_machine;  ///< the machine its ELF header names
  std::optional<archive::UnpackSettings> settings;
  archive::LaunchSettings launch;
};

// The link test comes first, so a link is never reported by its executable flag. These words are
// also the JSON "type" values, so changing one changes the output that scripts read.
const char* typeName(const EntryHeader& entry) {
  if (entry.isLink()) return "link";
  return entry.isExecutable() ? "executable" : "file";
}

std::string textLine(const EntryHeader& entry) {
  // Room for the widest case: 10 for the type, a space, up to 20 digits of a 64-bit size, two
  // spaces and the terminator make 34. The names are appended as strings afterwards, so their
  // length does not matter here.
  char head[40];
  if (entry.isLink()) {
    // The empty string fills the 14 columns of the size, which keeps link names in line with file
    // names.
    std::snprintf(head, sizeof head, "%-10s %14s  ", typeName(entry), "");
    return head + format::printable(entry.name) + " -> " + format::printable(entry.target);
  }
  // The cast matches %llu, since uint64_t may be a different type of the same width.
  std::snprintf(head, sizeof head, "%-10s %14llu  ", typeName(entry),
                static_cast<unsigned long long>(entry.size));
  return head + format::printable(entry.name);
}

// A name that is not UTF-8 cannot be a JSON string as it is; its exact bytes go beside it.
std::string jsonText(std::string_view key, std::string_view text) {
  // The key is inserted without escaping, so it must be plain text such as the fixed keys passed
  // here; text may hold any bytes.
  std::string out = "\"" + std::string(key) + "\": " + format::jsonString(text);
  if (!format::isUtf8(text))
    out += ", \"" + std::string(key) + "_hex\": \"" + format::hex(text) + "\"";
  return out;
}

std::string jsonLine(const EntryHeader& entry) {
  std::string out = "{" + jsonText("name", entry.name) + ", \"type\": \"" + typeName(entry) + "\"";
  // A link has "target" in place of "size", so a reader of the JSON must look at "type" first.
  if (entry.isLink()) return out + ", " + jsonText("target", entry.target) + "}";
  return out + ", \"size\": " + std::to_string(entry.size) + "}";
}

// Returns 0 when there are no frames.
uint64_t largestWindow(const std::vector<FrameInfo>& frames) {
  uint64_t largest = 0;
  for (const FrameInfo& frame : frames) largest = std::max(largest, frame.window_size);
  return largest;
}

std::string checksumText(const std::vector<FrameInfo>& frames) {
  const auto with = std::count_if(frames.begin(), frames.end(),
                                  [](const FrameInfo& frame) { return frame.checksum; });
  // This test has to come first: with no frames at all, 0 equals the frame count and the next line
  // would answer "yes". With 2 of 3 frames carrying a checksum the answer is "in some frames".
  if (with == 0) return "no";
  return static_cast<size_t>(with) == frames.size() ? "yes" : "in some frames";
}

void printTextSummary(const Totals& totals) {
  const size_t frames = totals.frames.size();
  std::cout << totals.entries << (totals.entries == 1 ? " entry, " : " entries, ")
            << totals.unpacked << " bytes unpacked, " << totals.payload << " bytes payload, ratio "
            << format::ratio(totals.unpacked, totals.payload) << "; " << frames
            << (frames == 1 ? " frame" : " frames") << ", window "
            << format::humanBytes(largestWindow(totals.frames)) << ", checksum "
            << checksumText(totals.frames) << "; launcher "
            << format::printable(totals.launcher_version.value_or("unknown (no launcher note)"))
            << " for " << totals.launcher_machine << "\n";
}

const char* directoryKind(const archive::UnpackSettings& settings) {
  return archive::isCacheTemplate(settings.unpack_template) ? "a cache"
                                                            : "a fresh directory for each run";
}

// Only a file that names its unpack directory gets the line.
void printTextSettings(const std::optional<archive::UnpackSettings>& settings) {
  // Returning here keeps the text output at one summary line for a file without settings.
  if (!settings) return;
  std::cout << "unpack directory: " << format::printable(settings->unpack_template) << " ("
            << directoryKind(*settings) << ", key " << archive::digestHex(settings->key) << ")\n";
}

void printTextLaunchSettings(const archive::LaunchSettings& launch) {
  for (const std::string& argument : launch.arguments) {
    std::cout << "argument: " << format::printable(argument) << "\n";
  }
  for (const std::string& variable : launch.variables) {
    std::cout << "environment: " << format::printable(variable) << "\n";
  }
}

std::string jsonFrame(const FrameInfo& frame) {
  // A frame that does not record its content size gets the bare word null, not a number that could
  // be taken for a real size.
  const std::string size = frame.content_size ? std::to_string(*frame.content_size) : "null";
  return "{\"offset\": " + std::to_string(frame.offset) +
         ", \"window_size\": " + std::to_string(frame.window_size) +
         ", \"checksum\": " + (frame.checksum ? "true" : "false") + ", \"content_size\": " + size +
         "}";
}

// Joins the items into a JSON array, with show turning each into JSON text. show has to return a
// std::string, because the separator before the + is a plain character pointer.
template <typename T, typename F>
std::string jsonArray(const std::vector<T>& items, F&& show) {
  std::string out = "[";
  // The separator goes in front of each item, and the first gets no comma, so none is left over at
  // the end. Items a and b become "[", then "a," and "b" on lines of their own, then "]"; an empty
  // list is just "[]".
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ",\n    " : "\n    ") + show(items[i]);
  return out + (items.empty() ? "]" : "\n  ]");
}

// Returns text ready to stand as a JSON value: the bare word null, or an object on one line.
std::string jsonSettings(const std::optional<archive::UnpackSettings>& settings) {
  if (!settings) return "null";
  return "{" + jsonText("template", settings->unpack_template) + ", \"cache\": " +
         (archive::isCacheTemplate(settings->unpack_template) ? "true" : "false") +
         ", \"key\": \"" + archive::digestHex(settings->key) + "\"}";
}

std::string jsonString(const std::string& text) { return format::jsonString(text); }

void printJson(const std::vector<std::string>& entries, const Totals& totals) {
  char ratio[32];
  std::snprintf(ratio, sizeof ratio, "%.4f",
                static_cast<double>(totals.unpacked) / static_cast<double>(totals.payload));
  std::cout << "{\n  \"entries\": " << jsonArray(entries, [](const std::string& e) { return e; })
            << ",\n  \"entry_count\": " << totals.entries
            << ",\n  \"unpacked_size\": " << totals.unpacked
            << ",\n  \"payload_size\": " << totals.payload << ",\n  \"ratio\": " << ratio
            << ",\n  \"launcher_machine\": " << format::jsonString(totals.launcher_machine)
            << ",\n  \"arguments\": " << jsonArray(totals.launch.arguments, jsonString)
            << ",\n  \"environment\": " << jsonArray(totals.launch.variables, jsonString)
            << ",\n  \"frames\": " << jsonArray(totals.frames, jsonFrame)
            << ",\n  \"launcher_version\": "
            << (totals.launcher_version ? format::jsonString(*totals.launcher_version) : "null")
            << ",\n  \"unpack_dir\": " << jsonSettings(totals.settings) << "\n}\n";
}

int runList(const std::vector<std::string>& args) {
  const cli::ParsedArgs parsed = cli::parseArgs(args, kOptions);
  if (parsed.has("help")) {
    printHelp(kListCommand);
    return 0;
  }
  if (parsed.positional.size() != 1) throw cli::UsageError("expected one FILE");
  const bool json = parsed.has("json");
  const archive::PackedFile file(parsed.positional[0]);
  archive::ArchiveReader reader(file);
  Totals totals;
  std::vector<std::string> json_entries;
  // Text goes out as it is read, so a damaged file still shows what came before the fault;
  // JSON is printed whole or not at all.
  while (const auto entry = reader.next()) {
    ++totals.entries;
    totals.unpacked += entry->size;
    if (json) {
      json_entries.push_back(jsonLine(*entry));
    } else {
      std::cout << textLine(*entry) << "\n";
    }
  }
  reader.finish();
  totals.payload = file.payloadSize();
  totals.frames = reader.frames();
  totals.launcher_version = file.launcherVersion();
  totals.launcher_machine =
      archive::elfMachineName(file.readLauncher(0, archive::kProgramHeadSize));
  totals.settings = archive::readUnpackSettings(file);
  totals.launch = archive::readLaunchSettings(file).settings;
  if (json) {
    printJson(json_entries, totals);
  } else {
    printTextSummary(totals);
    printTextSettings(totals.settings);
    printTextLaunchSettings(totals.launch);
  }
  return 0;
}

}  // namespace

const Command kListCommand{
    "list",
    "onefile list [--json] FILE",
    R"(Lists the entries of the packed file FILE in the order they unpack: type (file,
executable or link), size in bytes or link target, and name. A summary line follows:
entries, unpacked size (all file contents), payload size, their ratio, and the frames'
parameters (count, largest window, whether they carry a checksum), the launcher's
version (from its note) and the machine it is built for ("for x86-64", "for aarch64"). A file packed with --unpack-dir gets one more line: its unpack
directory's template, whether that is a cache or a fresh directory for each run, and the
key. A file packed with --arg or --env gets a line for each, as it was given: "argument:
TEXT" and "environment: NAME=VALUE", in order.

Names are shown with backslashes, control characters (C0, DEL, C1) and bytes that are not
UTF-8 escaped (\\, \n, \x1b, \xc2\x9b, \xff); JSON escapes them as \u00XX.

Options:
  --json       print one JSON object instead: "entries" (each with "name", "type", and
               "size" or "target"; names that are not UTF-8 also get "name_hex" or
               "target_hex" with their exact bytes), "entry_count", "unpacked_size",
               "payload_size", "ratio", "launcher_machine" ("x86-64", "aarch64"),
               "arguments" and "environment" (the launch
               settings as given, empty without them), "frames" (each with "offset",
               "window_size", "checksum", "content_size"), "launcher_version" (null
               without a note) and "unpack_dir" (null without a settings frame, else "template",
               "cache" and "key"; a template that is not UTF-8 also gets
               "template_hex")
  -h, --help   show this text

The whole archive is decoded, so a damaged FILE is reported after the entries read before
the fault (no JSON is printed then).

Exit status: 0 listed, 1 FILE cannot be read or is damaged, 2 wrong usage.
)",
    runList,
};

}  // namespace onefile
