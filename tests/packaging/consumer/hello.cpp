// Prints the greeting of the project's shared library and the file it runs as.
#include <unistd.h>

#include <array>
#include <iostream>
#include <string>

#include "greeting.h"

int main(int argc, char** argv) {
  std::array<char, 4096> exe{};
  ssize_t length = readlink("/proc/self/exe", exe.data(), exe.size() - 1);
  if (length < 0) return 100;
  std::cout << greeting(argc - 1) << "\nexe: " << std::string(exe.data(), length) << '\n';
  return 0;
}
