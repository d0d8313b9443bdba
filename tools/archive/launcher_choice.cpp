#include "launcher_choice.h"

#include <filesystem>
#include <stdexcept>
#include <vector>

#include "file_io.h"
#include "program_start.h"

namespace archive {
namespace {

namespace fs = std::filesystem;

// The messages of this module.
std::runtime_error programOfAnotherMachine(const std::string& program, std::string_view head,
                                           const LauncherMachine& target) {
  return std::runtime_error("the program is built for " + elfMachineName(head) + ", but --target " +
                            std::string(target.target) + " packs it for " +
                            std::string(target.name) +
                            ", whose launcher can't start it: " + program);
}
std::runtime_error launcherOfAnotherMachine(const std::string& launcher,
                                            const LauncherMachine& machine,
                                            const LauncherMachine& target) {
  return std::runtime_error("the launcher " + launcher + " is built for " +
                            std::string(machine.name) + ", but --target " +
                            std::string(target.target) + " packs for " + std::string(target.name));
}
std::runtime_error noLauncher(const LauncherMachine& machine, const std::vector<fs::path>& places) {
  std::string where;
  for (const fs::path& place : places) where += (where.empty() ? "" : " or ") + place.string();
  return std::runtime_error("no launcher for " + std::string(machine.name) + " at " + where +
                            "; name one with --launcher PATH");
}

// The machine a launcher file is built for, by its ELF header; nothing for a file that is
// no launcher's (the writer refuses it) or can't be read.
const LauncherMachine* launcherFileMachine(const std::string& path) {
  try {
    return machineOf(readHead(path, kProgramHeadSize));
  } catch (const std::runtime_error&) {
    return nullptr;
  }
}

// An installed tool finds the launchers in lib/onefile beside its bin directory; a built one
// finds them beside itself. A file named "launcher" of another machine is passed over (a
// build on another machine names its own launcher so).
std::string builtInLauncher(const LauncherMachine& machine, const std::string& tool_path) {
  const fs::path self(tool_path);
  const std::vector<fs::path> places{
      self.parent_path() / launcherFileName(machine),
      self.parent_path().parent_path() / "lib/onefile" / launcherFileName(machine)};
  for (const fs::path& place : places) {
    std::error_code error;
    if (fs::exists(place, error) && launcherFileMachine(place.string()) == &machine) {
      return place.string();
    }
  }
  throw noLauncher(machine, places);
}

}  // namespace

std::string launcherFileName(const LauncherMachine& machine) {
  if (&machine == &x86_64Machine()) return "launcher";
  return "launcher-" + std::string(machine.target);
}

LauncherChoice chooseLauncher(const std::string& program, std::string_view program_head,
                              const LauncherRequest& request, const std::string& tool_path) {
  const LauncherMachine* target = request.target;
  const LauncherMachine* built_for = machineStarting(program_head);
  if (target && startsAsElf(program_head) && built_for != target) {
    throw programOfAnotherMachine(program, program_head, *target);
  }
  if (!target) target = built_for ? built_for : &launcherMachine();
  if (!request.launcher) return {target, builtInLauncher(*target, tool_path)};
  const LauncherMachine* launcher = launcherFileMachine(*request.launcher);
  if (request.target && launcher && launcher != request.target) {
    throw launcherOfAnotherMachine(*request.launcher, *launcher, *request.target);
  }
  // Without --target the launcher named decides, as it did before there was a choice.
  return {request.target ? request.target : (launcher ? launcher : &launcherMachine()),
          *request.launcher};
}

}  // namespace archive
