#include "launcher/program_start.h"

#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "errors/errors.h"
#include "paths/paths.h"

namespace launcher {
namespace {

using payload_format::kLaunchValuesCapacity;
using payload_format::kMaxLaunchArguments;
using payload_format::kMaxLaunchVariables;

// The expanded settings, each text with its NUL, one after another.
struct ExpandedSettings {
  char values[kLaunchValuesCapacity];
  size_t used;
  char* arguments[kMaxLaunchArguments];
  size_t argument_count;
  char* variables[kMaxLaunchVariables];
  size_t variable_count;
};
ExpandedSettings expanded;

char* expandOne(const char* text, const char* unpack_dir) {
  char* out = expanded.values + expanded.used;
  if (!paths::expandSettingText(out, text, kLaunchValuesCapacity - expanded.used, unpack_dir)) {
    errors::fatalErrorLaunchSetting(text);
  }
  expanded.used += strlen(out) + 1;
  return out;
}

// The caller's arguments and environment have no bound of the launcher's:
// their arrays are mapped to the size they need, and live until the exec.
char** mapPointers(size_t count) {
  void* memory = mmap(nullptr, count * sizeof(char*), PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) errors::fatalErrorMemory();
  return static_cast<char**>(memory);
}

size_t nameLength(const char* variable) {
  const char* equals = strchr(variable, '=');
  return equals == nullptr ? strlen(variable) : static_cast<size_t>(equals - variable);
}

bool sameName(const char* a, const char* b) {
  const size_t length = nameLength(a);
  return length == nameLength(b) && strncmp(a, b, length) == 0;
}

// The last setting of `entry`'s name, which wins over earlier ones; -1 when
// there is none.
long settingNamed(const char* entry) {
  for (size_t k = expanded.variable_count; k > 0; --k) {
    if (sameName(expanded.variables[k - 1], entry)) return static_cast<long>(k - 1);
  }
  return -1;
}

char** programEnvironment() {
  size_t count = 0;
  while (environ[count] != nullptr) ++count;
  char** envp = mapPointers(count + expanded.variable_count + 1);
  bool placed[kMaxLaunchVariables] = {};
  size_t n = 0;
  for (size_t i = 0; i < count; ++i) {
    const long k = settingNamed(environ[i]);
    if (k < 0) {
      envp[n++] = environ[i];
    } else if (!placed[k]) {
      envp[n++] = expanded.variables[k];
      placed[k] = true;
    }
  }
  for (size_t k = 0; k < expanded.variable_count; ++k) {
    if (!placed[k] && settingNamed(expanded.variables[k]) == static_cast<long>(k)) {
      envp[n++] = expanded.variables[k];
    }
  }
  envp[n] = nullptr;
  return envp;
}

char** programArguments(int argc, char** argv, char* program) {
  const size_t callers = argc > 1 ? static_cast<size_t>(argc - 1) : 0;
  char** arguments = mapPointers(1 + expanded.argument_count + callers + 1);
  arguments[0] = program;
  memcpy(arguments + 1, expanded.arguments, expanded.argument_count * sizeof(char*));
  memcpy(arguments + 1 + expanded.argument_count, argv + 1, callers * sizeof(char*));
  arguments[1 + expanded.argument_count + callers] = nullptr;
  return arguments;
}

}  // namespace

void expandLaunchSettings(const payload::LaunchSettings& settings, const char* unpack_dir) {
  expanded.used = 0;
  for (size_t i = 0; i < settings.argument_count; ++i) {
    expanded.arguments[i] = expandOne(settings.arguments[i], unpack_dir);
  }
  for (size_t i = 0; i < settings.variable_count; ++i) {
    expanded.variables[i] = expandOne(settings.variables[i], unpack_dir);
  }
  expanded.argument_count = settings.argument_count;
  expanded.variable_count = settings.variable_count;
}

// A file without launch settings starts its program as it always has: the
// caller's vector with argv[0] replaced, the launcher's environment.
ProgramStart programStart(int argc, char** argv, char* program) {
  static char* no_arguments[] = {nullptr, nullptr};
  if (expanded.argument_count == 0 && expanded.variable_count == 0) {
    char** arguments = argc > 0 ? argv : no_arguments;
    arguments[0] = program;
    return {arguments, environ};
  }
  return {programArguments(argc, argv, program),
          expanded.variable_count == 0 ? environ : programEnvironment()};
}

}  // namespace launcher
