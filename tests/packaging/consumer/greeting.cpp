/*
 * Formats the count into a fixed sentence, plural even for 1.
 */
#include "greeting.h"

std::string greeting(int count) {
  return "hello from libgreeting, " + std::to_string(count) + " arguments";
}
