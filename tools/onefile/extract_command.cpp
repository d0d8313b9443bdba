// onefile extract: writes the entries of a packed file into a directory, running nothing.

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "archive_reader.h"
#include "command_line.h"
#include "commands.h"
#include "format.h"
#include "tree_writer.h"

namespace onefile {
namespace {

constexpr cli::OptionSpec kOptions[] = {
    {'C', "directory", true}, {'q', "quiet", false}, {'h', "help", false}};
constexpr std::string_view kDefaultSuffix = ".extracted";

// Reads errno, so it has to be called directly after the failed mkdir.
std::runtime_error mkdirError(const std::string& dir) {
  return std::runtime_error("cannot create " + dir + ": " + std::strerror(errno));
}

// A directory named with -C may exist already; the default one must be new, so that
// extracting twice never mixes two files' entries.
std::string prepareDirectory(const cli::ParsedArgs& parsed, const std::string& file) {
  std::string dir;
  for (const auto& [name, value] : parsed.options) {
    // The last -C wins, and an empty value counts as none given.
    if (name == "directory") dir = value;
  }
  if (dir.empty()) {
    // Only the last path component is used: "/tmp/app" gives "app.extracted" in the current
    // directory.
    dir = std::filesystem::path(file).filename().string() + std::string(kDefaultSuffix);
    // mkdir tests and creates in one step, so no other process can slip a directory in between.
    if (mkdir(dir.c_str(), 0777) == 0) return dir;
    if (errno == EEXIST) {
      throw std::runtime_error(dir + " exists already; name another directory with -C DIR");
    }
    throw mkdirError(dir);
  }
  // Just the last component is created; a missing parent directory is an error.
  if (mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) throw mkdirError(dir);
  return dir;
}

size_t extractAll(archive::ArchiveReader& reader, archive::TreeWriter& tree) {
  archive::NameSet names;
  size_t count = 0;
  while (const auto entry = reader.next()) {
    // The check comes before anything is written for the entry. It gets the position counted from
    // 0, and the same NameSet each time, while count ends up as the number of entries.
    archive::checkEntryNames(*entry, count++, names);
    if (entry->isLink()) {
      tree.addLink(entry->name, entry->target);
    } else {
      // addFile fetches the contents through this callback, from the same reader that yields the
      // headers, so files are written in stream order.
      tree.addFile(entry->name, entry->isExecutable(), [&] { return reader.readContents(); });
    }
  }
  // Reached once next() has no more entries. If it throws, the files stay but no summary is
  // printed.
  reader.finish();
  return count;
}

int runExtract(const std::vector<std::string>& args) {
  const cli::ParsedArgs parsed = cli::parseArgs(args, kOptions);
  if (parsed.has("help")) {
    printHelp(kExtractCommand);
    return 0;
  }
  // Tested after --help, which therefore works without a FILE.
  if (parsed.positional.size() != 1) throw cli::UsageError("expected one FILE");
  const std::string& path = parsed.positional[0];
  // The file is opened first, so that one without a payload leaves no directory behind.
  const archive::PackedFile file(path);
  archive::ArchiveReader reader(file);
  const std::string dir = prepareDirectory(parsed, path);
  archive::TreeWriter tree(dir);
  const size_t count = extractAll(reader, tree);
  if (!parsed.has("quiet")) {
    std::cerr << "onefile: extracted " << count << (count == 1 ? " entry" : " entries") << " into "
              << format::printable(dir) << "\n";
  }
  return 0;
}

}  // namespace

const Command kExtractCommand{
    "extract",
    "onefile extract [-C DIR] [-q] FILE",
    R"(Writes the entries of the packed file FILE into DIR, running nothing. Files get mode
0666, executables 0777, less the umask; links are made as they are stored.

Without -C, DIR is a new directory named after FILE with ".extracted" appended, in the
current directory; it must not exist yet. A DIR named with -C is created when missing.

Extraction refuses, and stops at, an entry that would leave DIR or write through a link: an
absolute name, a ".." or "." component, a name below a link or file written earlier. It
never follows a symbolic link when it writes and never replaces an existing file. Entries
written before a fault stay in DIR.

Options:
  -C, --directory DIR  extract into DIR
  -q, --quiet          no summary line
  -h, --help           show this text

Exit status: 0 extracted, 1 FILE cannot be read or is damaged or an entry was refused or
could not be written, 2 wrong usage.
)",
    runExtract,
};

}  // namespace onefile
