// The demo application: shows what a program started by the launcher sees.
// It prints its arguments, the variables the launcher sets and the companion
// files that were unpacked beside it.
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  printf("Hello from the demo application.\n\nArguments:\n");
  for (int i = 0; i < argc; ++i) printf("  argv[%d] = %s\n", i, argv[i]);

  printf("\nVariables set by the launcher:\n");
  for (const char* name : {"VELTRO_ONEFILE_PARENT", "VELTRO_ONEFILE_START",
                           "VELTRO_ONEFILE_DIRECTORY", "VELTRO_ORIGINAL_ARGV0"}) {
    const char* value = getenv(name);
    printf("  %s = %s\n", name, value ? value : "(unset)");
  }

  const fs::path here = fs::read_symlink("/proc/self/exe").parent_path();
  printf("\nFiles beside me in %s:\n", here.c_str());
  std::vector<fs::path> entries;
  for (const auto& entry : fs::recursive_directory_iterator(here)) entries.push_back(entry.path());
  std::sort(entries.begin(), entries.end());
  for (const auto& path : entries) {
    std::string relative = path.lexically_relative(here).string();
    if (fs::is_symlink(path)) {
      printf("  %s -> %s\n", relative.c_str(), fs::read_symlink(path).c_str());
    } else if (fs::is_directory(path)) {
      printf("  %s/\n", relative.c_str());
    } else {
      printf("  %s (%ju bytes)\n", relative.c_str(), static_cast<uintmax_t>(fs::file_size(path)));
    }
  }
  return 0;
}
