// The manifest key scanner: finds a key's value in raw JSON text without a parser,
// refusing keys that occur more than once where that would be ambiguous.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace le {
namespace manifest_key {

struct KeyHit {
  uint64_t pos;   // first non-blank byte after the colon
  int32_t depth;  // 1 for keys of the top-level object
  bool scalar;    // value does not begin with '{' or '['
};

constexpr size_t npos = static_cast<size_t>(-1);

}  // namespace manifest_key
}  // namespace le
