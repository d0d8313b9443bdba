/*
 * runTrapped leaves its jump point in armed while the body runs; the wrapped exit and abort jump
 * there with the ending packed into one int, or call the real functions when nothing is armed.
 */
#include "trap.h"

#include <setjmp.h>
#include <stdio.h>

namespace fuzzing {
namespace {

// longjmp values: the exit status with kExitBit, or kAbortBit.
constexpr int kExitBit = 0x100;
constexpr int kAbortBit = 0x200;

jmp_buf* armed = nullptr;

[[noreturn]] void jumpBack(int value) {
  jmp_buf* target = armed;
  // Disarmed before the jump, so a later exit really ends the process.
  armed = nullptr;
  longjmp(*target, value);
}

}  // namespace

Outcome runTrapped(const std::function<void()>& body) {
  jmp_buf point;
  int jumped = setjmp(point);
  if (jumped == 0) {
    armed = &point;
    body();
    armed = nullptr;
    return {End::kReturned, 0};
  }
  if (jumped & kAbortBit) return {End::kAborted, 0};
  return {End::kExited, jumped & 0xff};
}

void fail(const char* what, const char* detail) {
  fprintf(stderr, "fuzz property broken: %s %s\n", what, detail);
  __builtin_trap();
}

}  // namespace fuzzing

extern "C" {

[[noreturn]] void __real_exit(int status);
[[noreturn]] void __real_abort();

[[noreturn]] void __wrap_exit(int status) {
  if (fuzzing::armed == nullptr) __real_exit(status);
  // exit(2) travels as 0x102; the bit keeps exit(0) apart from setjmp's first return, 0.
  fuzzing::jumpBack(fuzzing::kExitBit | (status & 0xff));
}

[[noreturn]] void __wrap_abort() {
  if (fuzzing::armed == nullptr) __real_abort();
  fuzzing::jumpBack(fuzzing::kAbortBit);
}

}  // extern "C"
