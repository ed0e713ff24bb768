// Builds .imx containers for tests and benchmarks, well-formed or deliberately broken.
#pragma once

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace imxtest {

struct Entry {
  enum class At { Own, Other, End, Absolute };
  std::string name;
  std::string data;  // appended to the data area when the row points at its own bytes
  At at = At::Own;
  size_t other = 0;     // At::Other: points at entries[other]'s bytes plus delta
  uint64_t delta = 0;
  uint64_t offset = 0;  // At::Absolute
  std::optional<uint64_t> size;  // the row's size; data.size() when absent
};

inline Entry own(std::string name, std::string data) {
  Entry e;
  e.name = std::move(name);
  e.data = std::move(data);
  return e;
}
inline Entry shared(std::string name, size_t other, uint64_t delta, uint64_t size) {
  Entry e = own(std::move(name), "");
  e.at = Entry::At::Other;
  e.other = other;
  e.delta = delta;
  e.size = size;
  return e;
}
inline Entry atEnd(std::string name, uint64_t size) {
  Entry e = own(std::move(name), "");
  e.at = Entry::At::End;
  e.size = size;
  return e;
}
inline Entry absolute(std::string name, uint64_t offset, uint64_t size) {
  Entry e = own(std::move(name), "");
  e.at = Entry::At::Absolute;
  e.offset = offset;
  e.size = size;
  return e;
}

struct Container {
  std::string magic = std::string("IMX\0", 4);
  uint16_t version = 2;
  std::optional<uint16_t> count;  // the header's entry count; entries.size() when absent
  std::vector<Entry> entries;
  std::optional<size_t> truncateTo;  // cut the finished file to this many bytes

  // Header, table, then the entries' own bytes back to back.
  std::string bytes() const {
    uint64_t tableEnd = 8;
    for (const Entry& e : entries) tableEnd += 18 + e.name.size();
    std::vector<uint64_t> offsets;
    uint64_t end = tableEnd;
    for (const Entry& e : entries) {
      offsets.push_back(end);
      if (e.at == Entry::At::Own) end += e.data.size();
    }
    std::string out = magic;
    put(out, version, 2);
    put(out, count ? *count : entries.size(), 2);
    for (size_t i = 0; i < entries.size(); ++i) {
      const Entry& e = entries[i];
      uint64_t off = offsets[i];
      if (e.at == Entry::At::Other) off = offsets[e.other] + e.delta;
      if (e.at == Entry::At::End) off = end;
      if (e.at == Entry::At::Absolute) off = e.offset;
      put(out, e.name.size(), 2);
      out += e.name;
      put(out, off, 8);
      put(out, e.size ? *e.size : e.data.size(), 8);
    }
    for (const Entry& e : entries) {
      if (e.at == Entry::At::Own) out += e.data;
    }
    if (truncateTo && *truncateTo < out.size()) out.resize(*truncateTo);
    return out;
  }

  void write(const std::string& path) const {
    const std::string b = bytes();
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(b.data(), static_cast<std::streamsize>(b.size()));
  }

 private:
  static void put(std::string& out, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  }
};

}  // namespace imxtest
