// Size products that are refused instead of wrapping: every buffer and file size derived
// from untrusted dimensions goes through here, each caller with its own message.
#pragma once

#include <cstddef>
#include <limits>
#include <stdexcept>
#include <string>

namespace le {

// a x b; throws std::runtime_error(message) when the product does not fit in size_t.
inline size_t checkedMul(size_t a, size_t b, const char* message) {
  if (a != 0 && b > std::numeric_limits<size_t>::max() / a) throw std::runtime_error(message);
  return a * b;
}

inline size_t checkedMul(size_t a, size_t b, const std::string& message) {
  return checkedMul(a, b, message.c_str());
}

}  // namespace le
