// The texts of error numbers, the same in every build of the launcher, and
// the decimal numbers that messages and names carry.
#pragma once

namespace errors {

/// Room for the decimal digits of any long, its sign and the terminator.
struct DecimalText {
  char text[21];
};

/// Room for "Unknown error " and any 32-bit number.
struct UnknownErrorText {
  char text[32];
};

/// Writes the decimal form of `value` into `out` and returns where it starts
/// (within `out`). Never fails; async-signal-safe.
const char* formatDecimal(long value, DecimalText* out);

/// Returns the text that users of Linux read for `error_number`; for a number
/// without one, writes "Unknown error N" into `scratch` and returns it. Never
/// fails; async-signal-safe.
const char* errorText(int error_number, UnknownErrorText* scratch);

}  // namespace errors
