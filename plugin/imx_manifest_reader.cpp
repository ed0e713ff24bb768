#include "imx_manifest_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

namespace vantorix::engine::container {

namespace {

constexpr size_t kHeaderBytes = 8;
constexpr uint16_t kVersion = 2;
constexpr size_t kCopyBuffer = 8388608;  // 8 MiB: memory stays bounded whatever the entry sizes

// Owns the open container (or member) file for the duration of one call.
class FileGuard {
 public:
  enum class Open { Ok, NotRegular, Failed };

  FileGuard() = default;
  FileGuard(const FileGuard&) = delete;
  FileGuard& operator=(const FileGuard&) = delete;
  ~FileGuard() {
    if (f_) std::fclose(f_);
  }

  // Opens path for reading only when it is a regular file. The open itself does not block,
  // so a FIFO or a device is refused instead of waiting for a writer.
  Open openRegular(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return Open::Failed;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return Open::NotRegular;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    f_ = ::fdopen(fd, "rb");
    if (!f_) {
      ::close(fd);
      return Open::Failed;
    }
    return Open::Ok;
  }

  FILE* get() const { return f_; }

 private:
  FILE* f_ = nullptr;
};

bool isDirectory(const char* path) {
  struct stat st;
  return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool readExact(FILE* f, void* dst, size_t n) { return n == 0 || std::fread(dst, 1, n, f) == n; }

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint64_t le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Size by seeking to the end, then back to the start. False on a failed seek.
bool sizeOf(FILE* f, uint64_t& size) {
  if (::fseeko(f, 0, SEEK_END) != 0) return false;
  const off_t end = ::ftello(f);
  if (end < 0 || ::fseeko(f, 0, SEEK_SET) != 0) return false;
  size = static_cast<uint64_t>(end);
  return true;
}

// Reads and bounds-checks the whole table. Bounds are compared without sums, so offsets and
// sizes near 2^64 cannot wrap past the check.
int read_toc(const char* path, FileGuard& guard, uint64_t& size, std::vector<ImxEntry>& entries) {
  entries.clear();
  size = 0;
  if (!path || !*path) return kImxBadArgument;
  switch (guard.openRegular(path)) {
    case FileGuard::Open::Ok: break;
    case FileGuard::Open::NotRegular:
    case FileGuard::Open::Failed: return kImxBadArgument;
  }
  FILE* f = guard.get();
  uint64_t fileSize = 0;
  if (!sizeOf(f, fileSize) || fileSize < kHeaderBytes) return kImxBadFormat;
  uint8_t header[kHeaderBytes];
  if (!readExact(f, header, sizeof header)) return kImxBadFormat;
  if (std::memcmp(header, "IMX\0", 4) != 0 || le16(header + 4) != kVersion) return kImxBadFormat;
  const uint16_t count = le16(header + 6);
  entries.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t lenBytes[2];
    uint8_t range[16];
    ImxEntry e;
    bool ok = readExact(f, lenBytes, sizeof lenBytes);
    if (ok) {
      e.name.resize(le16(lenBytes));
      ok = readExact(f, e.name.data(), e.name.size()) && readExact(f, range, sizeof range);
    }
    if (ok) {
      e.offset = le64(range);
      e.size = le64(range + 8);
      ok = e.offset <= fileSize && e.size <= fileSize - e.offset;
    }
    if (!ok) {
      entries.clear();
      return kImxBadFormat;
    }
    entries.push_back(std::move(e));
  }
  size = fileSize;
  return kImxOk;
}

// A name that stays below the output directory on any of the platforms the bundles travel
// between; the backslash is a separator elsewhere and a NUL would cut the path short.
bool validEntryName(const std::string& name) {
  if (name.empty() || name[0] == '/') return false;
  if (name.find("..") != std::string::npos) return false;
  if (name.size() >= 2 && name[1] == ':') return false;
  return name.find('\\') == std::string::npos && name.find('\0') == std::string::npos;
}

// Makes every directory of p (mode 0755); both '/' and '\\' separate. Directories it made
// are appended to made, so that a failed unpack can take them away again.
bool mkdir_p(const std::string& p, std::vector<std::string>& made) {
  std::string prefix;
  prefix.reserve(p.size());
  auto make = [&]() {
    if (prefix.empty() || prefix == "." || (prefix.size() == 2 && prefix[1] == ':')) return true;
    if (::mkdir(prefix.c_str(), 0755) == 0) {
      made.push_back(prefix);
      return true;
    }
    return errno == EEXIST;
  };
  for (const char c : p) {
    if (c == '/' || c == '\\') {
      if (!make()) return false;
      prefix += '/';
    } else {
      prefix += c;
    }
  }
  return make();
}

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using OutFile = std::unique_ptr<FILE, FileCloser>;

// Copies size bytes from the container's current position to out, then closes out.
bool copyEntry(FILE* in, uint64_t size, OutFile out, std::vector<uint8_t>& buf) {
  while (size > 0) {
    const size_t n = size < buf.size() ? static_cast<size_t>(size) : buf.size();
    if (!readExact(in, buf.data(), n) || std::fwrite(buf.data(), 1, n, out.get()) != n) return false;
    size -= n;
  }
  return std::fclose(out.release()) == 0;
}

// Everything one unpack created; removed again unless the unpack completes, so that a
// failure midway (or an exception) leaves no partial tree behind.
class Created {
 public:
  Created() = default;
  Created(const Created&) = delete;
  Created& operator=(const Created&) = delete;
  ~Created() {
    if (kept_) return;
    for (auto it = files.rbegin(); it != files.rend(); ++it) ::unlink(it->c_str());
    for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) ::rmdir(it->c_str());
  }
  void keep() { kept_ = true; }

  std::vector<std::string> files;
  std::vector<std::string> dirs;

 private:
  bool kept_ = false;
};

int extractAll(const char* path, const char* output_dir) {
  if (!path || !*path || !output_dir || !*output_dir) return kImxBadArgument;
  FileGuard guard;
  uint64_t fileSize = 0;
  std::vector<ImxEntry> entries;
  const int rc = read_toc(path, guard, fileSize, entries);
  if (rc != kImxOk) return rc;

  // Entries may share bytes, but together they may not write more than the container holds:
  // a few table rows pointing at one large range would otherwise fill the disk.
  uint64_t budget = fileSize;
  for (const ImxEntry& e : entries) {
    if (!validEntryName(e.name) || e.size > budget) return kImxBadFormat;
    budget -= e.size;
  }

  std::vector<uint8_t> buf(kCopyBuffer);
  Created created;
  std::string base(output_dir);
  if (!mkdir_p(base, created.dirs)) return kImxBadFormat;
  if (base.back() == '/' || base.back() == '\\') base.pop_back();

  FILE* in = guard.get();
  for (const ImxEntry& e : entries) {
    const std::string target = base + "/" + e.name;
    const size_t sep = target.find_last_of("/\\");
    OutFile out;
    if (mkdir_p(target.substr(0, sep), created.dirs) && ::fseeko(in, static_cast<off_t>(e.offset), SEEK_SET) == 0)
      out.reset(std::fopen(target.c_str(), "wbe"));
    if (out) created.files.push_back(target);
    if (!out || !copyEntry(in, e.size, std::move(out), buf)) return kImxBadFormat;
  }
  created.keep();
  return kImxOk;
}

int readMember(const char* dir, const char* name, std::vector<uint8_t>& out) {
  if (!validEntryName(name)) return kImxBadArgument;
  const std::string member = std::string(dir) + "/" + name;
  FileGuard guard;
  switch (guard.openRegular(member.c_str())) {
    case FileGuard::Open::Ok: break;
    case FileGuard::Open::NotRegular: return kImxBadArgument;
    case FileGuard::Open::Failed: return kImxOk;  // a missing member is an empty result
  }
  uint64_t size = 0;
  if (!sizeOf(guard.get(), size)) return kImxBadFormat;
  out.resize(static_cast<size_t>(size));
  if (!readExact(guard.get(), out.data(), out.size())) {
    out.clear();
    return kImxBadFormat;
  }
  return kImxOk;
}

int readEntry(const char* path, const char* name, std::vector<uint8_t>& out) {
  out.clear();
  if (!path || !*path || !name) return kImxBadArgument;
  if (isDirectory(path)) return readMember(path, name, out);

  FileGuard guard;
  uint64_t fileSize = 0;
  std::vector<ImxEntry> entries;
  const int rc = read_toc(path, guard, fileSize, entries);
  if (rc != kImxOk) return rc;
  const ImxEntry* match = nullptr;
  for (const ImxEntry& e : entries) {
    if (e.name == name) match = &e;
  }
  if (!match || match->size == 0) return kImxOk;
  out.resize(static_cast<size_t>(match->size));
  if (::fseeko(guard.get(), static_cast<off_t>(match->offset), SEEK_SET) != 0 ||
      !readExact(guard.get(), out.data(), out.size())) {
    out.clear();
    return kImxBadFormat;
  }
  return kImxOk;
}

}  // namespace

bool imx_is_container(const char* path) {
  if (!path || !*path) return false;
  FileGuard guard;
  if (guard.openRegular(path) != FileGuard::Open::Ok) return false;
  uint8_t header[kHeaderBytes];
  return readExact(guard.get(), header, sizeof header) && std::memcmp(header, "IMX\0", 4) == 0 &&
         le16(header + 4) == kVersion;
}

int imx_extract_all(const char* path, const char* output_dir) {
  try {
    return extractAll(path, output_dir);
  } catch (...) {  // out of memory for the copy buffer or a path
    return kImxBadFormat;
  }
}

int imx_read_entry(const char* path, const char* name, std::vector<uint8_t>& out) {
  try {
    return readEntry(path, name, out);
  } catch (...) {  // an entry too large to hold in memory
    out.clear();
    return kImxBadFormat;
  }
}

int imx_read_manifest(const char* path, std::vector<uint8_t>& out) {
  return imx_read_entry(path, "manifest.json", out);
}

int imx_list_entries(const char* path, std::vector<ImxEntry>& out) {
  try {
    FileGuard guard;
    uint64_t size = 0;
    return read_toc(path, guard, size, out);
  } catch (...) {
    out.clear();
    return kImxBadFormat;
  }
}

}  // namespace vantorix::engine::container
