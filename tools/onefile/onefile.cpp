// onefile: packs an application behind the launcher as one executable, and reads packed files
// back (list, verify, extract).

#include <zstd.h>

#include <array>
#include <iostream>
#include <string>
#include <vector>

#include "command_line.h"
#include "commands.h"
#include "format.h"

namespace onefile {
namespace {

// The order here is the order of the usage lines. The table holds addresses, which are constants,
// so it does not depend on when the commands themselves are initialized. A new command also needs
// a line in kOverview.
constexpr std::array<const Command*, 4> kCommands{&kPackCommand, &kListCommand, &kVerifyCommand,
                                                  &kExtractCommand};

constexpr const char* kOverview = R"(
Turns an application (a program and the files it needs) into one executable for Linux
x86-64 or aarch64: the launcher with a compressed archive appended. Run, it unpacks the archive into a
new private directory, runs the program, and removes the directory when it ends.

Commands:
  pack       write a packed file
  list       show the entries of a packed file
  verify     check a packed file the way the launcher reads it
  extract    write the entries of a packed file into a directory

Options:
  -h, --help     show this text; 'onefile COMMAND --help' shows a command's
  --version      show the version of onefile and of its zstd library

Errors are reported as 'onefile: COMMAND: what'. Exit status: 0 success, 1 a fault in an
input (or in writing the output), 2 wrong usage.
)";

void printUsage(std::ostream& out) {
  for (size_t i = 0; i < kCommands.size(); ++i) {
    // The seven spaces are as wide as "usage: ", so the synopses line up.
    out << (i == 0 ? "usage: " : "       ") << kCommands[i]->synopsis << "\n";
  }
}

// Matches the whole name, not a prefix; null means there is no such command.
const Command* findCommand(const std::string& name) {
  for (const Command* command : kCommands) {
    if (command->name == name) return command;
  }
  return nullptr;
}

// Returns the exit status, so callers can report and return in one statement. A null command means
// none was recognized, and the usage of every command is shown.
int usageError(const std::string& where, const std::string& what, const Command* command) {
  std::cerr << "onefile: " << format::printable(where + what) << "\n";
  if (command == nullptr) {
    printUsage(std::cerr);
    std::cerr << "Try 'onefile --help' for more.\n";
  } else {
    std::cerr << "usage: " << command->synopsis << "\nTry 'onefile " << command->name
              << " --help' for more.\n";
  }
  return 2;
}

int runCommand(const Command& command, const std::vector<std::string>& args) {
  // UsageError derives from std::runtime_error, so its handler must stand before the one for
  // std::exception; otherwise wrong usage would end with status 1 and no usage line.
  try {
    return command.run(args);
  } catch (const cli::UsageError& error) {
    return usageError(std::string(command.name) + ": ", error.what(), &command);
  } catch (const std::exception& error) {
    // Sends out the buffered output first, so that entries listed before a fault appear ahead of
    // the message.
    std::cout.flush();
    // Messages name paths and entries, which are shown escaped like everything else.
    std::cerr << "onefile: " << command.name << ": " << format::printable(error.what()) << "\n";
    return 1;
  }
}

int run(const std::vector<std::string>& args) {
  // Has to come first, since the tests below read args[0].
  if (args.empty()) return usageError("", "missing command", nullptr);
  if (args[0] == "-h" || args[0] == "--help") {
    printUsage(std::cout);
    std::cout << kOverview;
    return 0;
  }
  if (args[0] == "--version") {
    std::cout << "onefile " << ONEFILE_VERSION << " (zstd " << ZSTD_versionString() << ")\n";
    return 0;
  }
  const Command* command = findCommand(args[0]);
  if (command == nullptr) return usageError("", "unknown command '" + args[0] + "'", nullptr);
  return runCommand(*command, std::vector<std::string>(args.begin() + 1, args.end()));
}

}  // namespace

// Outside the unnamed namespace because each command calls it for its own --help.
void printHelp(const Command& command) {
  std::cout << "usage: " << command.synopsis << "\n\n" << command.help;
}

}  // namespace onefile

int main(int argc, char** argv) {
  // The program's own name is dropped, so args[0] is the command.
  return onefile::run(std::vector<std::string>(argv + 1, argv + argc));
}
