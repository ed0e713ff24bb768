// The manifest key scanner: finds a key's value in raw JSON text without a parser,
// refusing keys that occur more than once where that would be ambiguous.
#pragma once

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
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

inline bool blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Every occurrence of `key` as an object key. Strings are skipped whole, so a key
// name inside a string value never counts; brackets inside values do.
inline std::vector<KeyHit> keyHits(const std::string& text, const char* key) {
  std::vector<KeyHit> hits;
  const size_t n = text.size();
  const size_t klen = std::strlen(key);
  int32_t depth = 0;
  size_t i = 0;
  while (i < n) {
    const char c = text[i];
    if (c == '{' || c == '[') {
      ++depth;
      ++i;
      continue;
    }
    if (c == '}' || c == ']') {
      --depth;
      ++i;
      continue;
    }
    if (c != '"') {
      ++i;
      continue;
    }
    const size_t open = i;
    size_t j = i + 1;
    while (j < n && text[j] != '"') j += (text[j] == '\\') ? 2 : 1;
    if (j >= n) break;  // the text ends inside the string (also after a final backslash)
    const size_t close = j;
    if (close + 1 >= n) break;
    size_t k = close + 1;
    while (k < n && blank(text[k])) ++k;
    if (k < n && text[k] == ':' && close - open - 1 == klen &&
        text.compare(open + 1, klen, key) == 0) {
      size_t v = k + 1;
      while (v < n && blank(text[v])) ++v;
      const bool scalar = v < n && text[v] != '{' && text[v] != '[';
      hits.push_back({static_cast<uint64_t>(v), depth, scalar});
    }
    i = close + 1;
  }
  return hits;
}

// Offset of the key's single scalar value: the one at the top level, else the only
// one anywhere; npos when absent. Throws when more than one could be meant.
inline size_t scalarValuePos(const std::string& text, const char* key) {
  std::vector<KeyHit> top, any;
  for (const KeyHit& h : keyHits(text, key)) {
    if (!h.scalar) continue;
    any.push_back(h);
    if (h.depth == 1) top.push_back(h);
  }
  const std::vector<KeyHit>& pick = top.empty() ? any : top;
  if (pick.empty()) return npos;
  if (pick.size() == 1) return static_cast<size_t>(pick[0].pos);
  std::string list;
  for (const KeyHit& h : pick) {
    if (!list.empty()) list += ", ";
    list += "byte " + std::to_string(h.pos);
  }
  throw std::runtime_error(
      std::string("manifest: key \"") + key + "\" is AMBIGUOUS \xe2\x80\x94 " +
      std::to_string(pick.size()) + " scalar occurrences (" + list +
      "). A loader that picks one silently installs a number nobody checks. Rename the "
      "colliding key (a nested block must not reuse a name the bundle loader reads: "
      "NT/frame_count, H, W, crop/crop_size, amount, sigma, ksize, frames, "
      "M_src_w/paste_source_width, M_src_h/paste_source_height), or produce the bundle "
      "with the legacy manifest layout.");
}

}  // namespace manifest_key
}  // namespace le
