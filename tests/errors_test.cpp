#include <errno.h>
#include <limits.h>
#include <string.h>

#include <gtest/gtest.h>

#include <string>

#include "errors/error_text.h"

namespace {

// The launcher's own texts must read as the C library of a usual Linux
// system writes them; the tests run on such a library.
TEST(ErrorText, MatchesTheSystemTextsWordForWord) {
  for (int number = -2; number <= 300; ++number) {
    errors::UnknownErrorText scratch;
    EXPECT_STREQ(errors::errorText(number, &scratch), strerror(number)) << "error " << number;
  }
  errors::UnknownErrorText scratch;
  EXPECT_STREQ(errors::errorText(INT_MIN, &scratch), "Unknown error -2147483648");
  EXPECT_STREQ(errors::errorText(INT_MAX, &scratch), "Unknown error 2147483647");
}

TEST(FormatDecimal, Table) {
  const struct {
    long value;
    const char* text;
  } cases[] = {{0, "0"}, {7, "7"}, {1700000000, "1700000000"}, {-45, "-45"},
               {LONG_MAX, "9223372036854775807"}, {LONG_MIN, "-9223372036854775808"}};
  for (const auto& c : cases) {
    errors::DecimalText text;
    EXPECT_STREQ(errors::formatDecimal(c.value, &text), c.text) << c.text;
  }
}

}  // namespace
