// The launcher ends the process on every fault, by design: exit(2) after its
// message, abort() where a value would overflow a buffer. A fuzz target has to
// go on with the next input, so exit and abort are wrapped at link time
// (-Wl,--wrap=exit,--wrap=abort): while a run is armed they jump back to it
// instead of ending the process. A forked child per input would also survive
// them, but its coverage would die with it and blind the fuzzer.
#pragma once

#include <functional>

namespace fuzzing {

enum class End { kReturned, kExited, kAborted };

struct Outcome {
  End end;
  int status;  ///< The status passed to exit; 0 otherwise.
};

/// Runs `body` with exit and abort turned into a return from this call;
/// reports how it ended. `body` must own nothing that needs a destructor,
/// since the jump skips them.
Outcome runTrapped(const std::function<void()>& body);

/// Reports a broken property on standard error and crashes, bypassing the
/// wrapped abort, so that libFuzzer keeps the input.
[[noreturn]] void fail(const char* what, const char* detail = "");

}  // namespace fuzzing
