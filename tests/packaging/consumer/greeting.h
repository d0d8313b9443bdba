// The consumer's own shared library.
#pragma once

#include <string>

/// The greeting for a program started with `count` arguments.
std::string greeting(int count);
