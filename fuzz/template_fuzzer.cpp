// Fuzz target: template expansion with arbitrary templates, environment
// values and buffer capacities.
//
// Input: two bytes of capacity (little-endian, taken modulo kMaxCapacity, plus
// one), then NUL-separated fields: the template, then the values of TMPDIR,
// HOME, XDG_CACHE_HOME, VELTRO_ONEFILE_PARENT and VELTRO_ONEFILE_START. A
// variable whose field the input ends before is unset.
//
// Expansion aborts by design when a value does not fit or the parent id is
// malformed; the harness checks that an abort had one of these reasons: with
// ample room, and no malformed parent id asked for, the same expansion must
// not abort. Every output must stay terminated inside its buffer, which is
// allocated at exactly its capacity so that AddressSanitizer sees any byte
// past it, and a successful expansion must give the same text again.
#include <pwd.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "paths/paths.h"
#include "trap.h"

namespace {

constexpr size_t kMaxCapacity = 4200;
constexpr const char* kVariables[] = {"TMPDIR", "HOME", "XDG_CACHE_HOME", "VELTRO_ONEFILE_PARENT",
                                      "VELTRO_ONEFILE_START"};
constexpr size_t kParentField = 3;

struct Input {
  size_t capacity;
  std::string path_template;
  std::vector<std::string> values;  // one per variable set, in kVariables order
};

Input parse(const uint8_t* data, size_t size) {
  Input input{1 + (data[0] | data[1] << 8) % kMaxCapacity, {}, {}};
  std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
  std::vector<std::string> fields;
  while (!rest.empty() && fields.size() <= std::size(kVariables)) {
    size_t end = rest.find('\0');
    fields.emplace_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  if (!fields.empty()) input.path_template = fields[0];
  input.values.assign(fields.begin() + (fields.empty() ? 0 : 1), fields.end());
  return input;
}

// setenv keeps every value it was ever given, which over millions of inputs
// fills the memory; putenv takes the harness's own strings instead, freed
// once the environment no longer holds them.
void setEnvironment(const Input& input) {
  static char* held[std::size(kVariables)] = {};
  for (size_t i = 0; i < std::size(kVariables); ++i) {
    char* previous = held[i];
    held[i] = nullptr;
    if (i < input.values.size()) {
      held[i] = strdup((std::string(kVariables[i]) + "=" + input.values[i]).c_str());
      putenv(held[i]);
    } else {
      unsetenv(kVariables[i]);
    }
    free(previous);
  }
}

struct Expansion {
  fuzzing::Outcome outcome;
  bool ok;
  std::string text;
};

Expansion expand(const std::string& path_template, size_t capacity) {
  std::unique_ptr<char[]> buffer(new char[capacity]);
  memset(buffer.get(), 'x', capacity);
  bool ok = false;
  char* output = buffer.get();
  fuzzing::Outcome outcome = fuzzing::runTrapped(
      [&] { ok = paths::expandTemplatePath(output, path_template.c_str(), capacity); });
  if (outcome.end == fuzzing::End::kExited) fuzzing::fail("exit from expansion");
  if (strnlen(output, capacity) == capacity) fuzzing::fail("output not terminated");
  return {outcome, ok, output};
}

bool containsIgnoringCase(std::string_view text, std::string_view word) {
  for (size_t i = 0; i + word.size() <= text.size(); ++i) {
    if (strncasecmp(text.data() + i, word.data(), word.size()) == 0) return true;
  }
  return false;
}

bool malformedParentAskedFor(const Input& input) {
  if (input.values.size() <= kParentField) return false;
  const std::string& parent = input.values[kParentField];
  bool malformed = parent.empty() || parent.find_first_not_of("0123456789") != std::string::npos;
  return malformed && containsIgnoringCase(input.path_template, "{pid}");
}

// Room for every reference to expand to the longest value it can take.
size_t ampleCapacity(const Input& input) {
  size_t longest = strlen(paths::_getBinaryPath2());
  for (const std::string& value : input.values) longest = std::max(longest, value.size());
  if (const passwd* entry = getpwuid(getuid())) longest = std::max(longest, strlen(entry->pw_dir));
  size_t references = input.path_template.size() / 3 + 1;
  return references * (longest + 64) + input.path_template.size() + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const Input input = parse(data, size);
  setEnvironment(input);
  const Expansion first = expand(input.path_template, input.capacity);
  if (first.outcome.end == fuzzing::End::kAborted && malformedParentAskedFor(input)) return 0;
  if (first.outcome.end == fuzzing::End::kReturned && !first.ok) return 0;
  const Expansion again = expand(input.path_template, ampleCapacity(input));
  if (again.outcome.end == fuzzing::End::kAborted) fuzzing::fail("abort with ample room");
  if (first.outcome.end == fuzzing::End::kReturned && (!again.ok || again.text != first.text)) {
    fuzzing::fail("second expansion differs:", again.text.c_str());
  }
  return 0;
}
