// The onefile commands. Each one runs with the arguments after its name, returns the exit
// status, and throws cli::UsageError for wrong usage (status 2) or another std::exception
// for a fault in its input (status 1).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace onefile {

/// One command of the tool: its name, its texts and what it runs.
struct Command {
  std::string_view name;
  std::string_view synopsis;  ///< the usage line(s), without "usage: "
  std::string_view help;      ///< what follows the usage line in --help
  int (*run)(const std::vector<std::string>& args);
};

extern const Command kPackCommand;
extern const Command kListCommand;
extern const Command kVerifyCommand;
extern const Command kExtractCommand;

/// Prints the command's full help on standard output.
void printHelp(const Command& command);

}  // namespace onefile
