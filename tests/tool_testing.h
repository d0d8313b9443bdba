// What the tests of the packing side share: frames that compress fast, and
// running the onefile tool.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "archive_writer.h"
#include "support/subprocess.h"

namespace tool_testing {

/// Frame options for tests that do not measure compression: level 1, one thread.
inline archive::FrameOptions fastFrames() {
  archive::FrameOptions options;
  options.level = 1;
  options.threads = 1;
  return options;
}

#ifdef ONEFILE_TOOL_PATH
/// Runs the tool (or a copy of it) with `args` to its end, as `uid` when given.
inline testing_support::RunResult runTool(const std::vector<std::string>& args,
                                          const std::string& tool = ONEFILE_TOOL_PATH,
                                          std::optional<uid_t> uid = std::nullopt) {
  testing_support::RunOptions options;
  options.argv = {tool};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.env = testing_support::baseEnvironment(std::filesystem::temp_directory_path());
  options.uid = uid;
  return testing_support::run(tool, options);
}
#endif

}  // namespace tool_testing
