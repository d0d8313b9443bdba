// The error for damage in the bytes of a packed file.
#pragma once

#include <stdexcept>

namespace archive {

/// A fault in the bytes of a packed file; the text says where and what.
struct Fault : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace archive
