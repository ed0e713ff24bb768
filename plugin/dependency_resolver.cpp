/*
 * Looks for audio-encoder model files on disk in two ways: by known file names in an ordered list
 * of directories, and by SHA-256 digest in a store. Each path search takes one snapshot of the
 * environment, builds its directory list from it and returns the first hit, so the list order is
 * the preference. For a manifest the steps chain: parse_dependencies makes the records,
 * find_audio_encoder picks one, and resolve_dependency turns it into a path. Nothing is kept
 * between calls, so a changed variable or a new file counts from the next call on.
 */
#include "dependency_resolver.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "sha256.h"

namespace vantorix::engine::container {

namespace {

// Every variable this module reads, read at each call (the plug-in sets W2V_ONNX itself).
// Unset and empty are the same: an empty text.
struct ResolverEnv {
  std::string w2vExplicit;  // VANTORIX_W2V_ONNX
  std::string w2vCore;      // W2V_ONNX
  std::string modelsRoot;   // VANTORIX_MODELS_ROOT
  std::string home;         // HOME
  std::string depsDir;      // VANTORIX_DEPS_DIR
  std::string encoderFp32;  // VANTORIX_AUDIO_ENCODER_FP32
  std::string encoderFp16;  // VANTORIX_AUDIO_ENCODER_FP16
};

// Copies each value into a string at once, because the pointer from getenv may stop being valid
// when the environment is changed later.
ResolverEnv readEnv() {
  auto get = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  };
  return {get("VANTORIX_W2V_ONNX"), get("W2V_ONNX"), get("VANTORIX_MODELS_ROOT"), get("HOME"),
          get("VANTORIX_DEPS_DIR"), get("VANTORIX_AUDIO_ENCODER_FP32"), get("VANTORIX_AUDIO_ENCODER_FP16")};
}

// stat follows symbolic links, so a link to a regular file passes while a directory or a dangling
// link does not. The empty path, which is what an unset variable gives, is refused without a
// system call.
bool isRegularFile(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

bool endsWith(const std::string& s, const char* suffix) {
  const size_t n = std::strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// A digest names a file in the store, so it may only be what a digest is made of: lower-case
// hex digits. Anything else ("../x", "a/b") could reach outside the store.
bool isHexDigest(const std::string& s) {
  // The length is not tested, so "ab" passes too. An upper-case digest fails here, and the store
  // is then skipped for it.
  return !s.empty() && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Directories come out in search order: beside the library, then the models root, the system
// places and the user's directory. With an empty install_dir the first group is left out, since ""
// + "/models" would otherwise name a directory at the file system root.
std::vector<std::string> sharedAssetDirs(const std::string& install_dir, const ResolverEnv& env) {
  std::vector<std::string> dirs;
  if (!install_dir.empty()) {
    for (const char* sub : {"", "/models", "/quorvel2-resources", "/../share/vantorix",
                            "/../share/vantorix/quorvel2-resources", "/../models"})
      dirs.push_back(install_dir + sub);
  }
  if (!env.modelsRoot.empty()) {
    dirs.push_back(env.modelsRoot);
    dirs.push_back(env.modelsRoot + "/quorvel2-resources");
  }
  dirs.emplace_back("/opt/vantorix/models");
  dirs.emplace_back("/usr/local/share/vantorix");
  dirs.emplace_back("/usr/local/share/vantorix/quorvel2-resources");
  if (!env.home.empty()) dirs.push_back(env.home + "/.vantorix/models");
  return dirs;
}

std::vector<std::string> storeDirs(const ResolverEnv& env) {
  std::vector<std::string> dirs;
  if (!env.depsDir.empty()) dirs.push_back(env.depsDir);
  if (!env.home.empty()) dirs.push_back(env.home + "/.vantorix/deps");
  dirs.emplace_back("/opt/vantorix/deps");
  return dirs;
}

// A trunk and a head of the same naming scheme (paired by position) in dir.
bool window_pair_in(const std::string& dir, std::string& trunk, std::string& head) {
  const std::vector<std::string> trunks = canonical_filenames("audio-encoder-fp16-window-trunk");
  const std::vector<std::string> heads = canonical_filenames("audio-encoder-fp16-window-head");
  // Index i selects the same scheme in both lists. A directory holding only
  // audio_encoder_fp16_window_trunk.onnx and w2v_head32.onnx therefore gives false. The outputs
  // are written only once both files are found.
  for (size_t i = 0; i < trunks.size() && i < heads.size(); ++i) {
    const std::string t = dir + "/" + trunks[i];
    const std::string h = dir + "/" + heads[i];
    if (isRegularFile(t) && isRegularFile(h)) {
      trunk = t;
      head = h;
      return true;
    }
  }
  return false;
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// The tolerant scanner behind parse_dependencies: a cursor over length bytes.
class DependencyScanner {
 public:
  DependencyScanner(const char* text, size_t length) : t_(text), n_(length) {}

  // The cursor only moves forward and each branch that stays in the loop advances it, so damaged
  // text still ends the scan. An object is stored when its '}' is reached; one cut off by the end
  // of the text is dropped.
  std::vector<Dependency> scan() {
    std::vector<Dependency> deps;
    if (!t_ || !openList()) return deps;
    bool inObject = false;
    Dependency cur;
    while (i_ < n_) {
      const char c = t_[i_];
      if (c == ']' && !inObject) break;
      if (c == '{') {
        inObject = true;
        cur = Dependency{};
        ++i_;
      } else if (c == '}') {
        if (inObject && !cur.id.empty()) deps.push_back(cur);
        inObject = false;
        ++i_;
      } else if (c == '"' && inObject) {
        member(cur);
      } else if (c == '"') {
        quoted();  // a ']' inside a stray text does not end the list
      } else {
        ++i_;
      }
    }
    return deps;
  }

 private:
  static bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

  void skipBlank() {
    while (i_ < n_ && blank(t_[i_])) ++i_;
  }

  // "dependencies", optional blanks, ':', optional blanks, '['.
  bool openList() {
    static const char kKey[] = "\"dependencies\"";
    const size_t keyLen = sizeof kKey - 1;
    // memmem is bounded by n_, which a text without a terminator needs. The quotes are part of the
    // key, so a longer name that merely contains the word does not match.
    const void* hit = n_ >= keyLen ? ::memmem(t_, n_, kKey, keyLen) : nullptr;
    if (!hit) return false;
    i_ = static_cast<size_t>(static_cast<const char*>(hit) - t_) + keyLen;
    skipBlank();
    if (i_ >= n_ || t_[i_] != ':') return false;
    ++i_;
    skipBlank();
    if (i_ >= n_ || t_[i_] != '[') return false;
    ++i_;
    return true;
  }

  // A quoted text at the cursor; a backslash takes the next byte literally.
  std::string quoted() {
    std::string s;
    ++i_;
    while (i_ < n_ && t_[i_] != '"') {
      if (t_[i_] == '\\') {
        // A backslash as the very last byte has nothing to take, so the text ends there instead of
        // reading past n_.
        if (++i_ >= n_) break;
      }
      s += t_[i_++];
    }
    if (i_ < n_) ++i_;
    return s;
  }

  // key, optional blanks, optional ':', optional blanks, value.
  void member(Dependency& d) {
    const std::string key = quoted();
    skipBlank();
    if (i_ < n_ && t_[i_] == ':') ++i_;
    skipBlank();
    if (i_ < n_ && t_[i_] == '"') {
      const std::string v = quoted();
      if (key == "id") d.id = v;
      else if (key == "sha256") d.sha256 = v;
      else if (key == "bytes") d.bytes = std::strtoull(v.c_str(), nullptr, 10);
      return;
    }
    // A bare value such as 123 in {"bytes":123} stops before the '}', which stays for scan() to
    // close the object.
    std::string v;
    while (i_ < n_ && !blank(t_[i_]) && t_[i_] != ',' && t_[i_] != '}') v += t_[i_++];
    if (key == "bytes") d.bytes = std::strtoull(v.c_str(), nullptr, 10);
  }

  const char* t_;
  size_t n_;
  // Index of the next unread byte; it stays at or below n_, and each read of t_ is preceded by a
  // check against n_.
  size_t i_ = 0;
};

}  // namespace

bool is_audio_encoder_filename(const char* name) {
  if (!name || !*name) return false;
  const std::string s(name);
  // The exact names matter where the patterns below do not reach: wav2vec2_int8.onnx contains no
  // "8s" and would be refused without its entry.
  for (const char* exact : {"a2x_w2v.onnx", "wav2vec2_fp32_8s.onnx", "wav2vec2_int8.onnx", "audio_encoder_fp32.onnx",
                            "audio_encoder_fp16.onnx"}) {
    if (s == exact) return true;
  }
  if (startsWith(s, "a2x_w2v") && endsWith(s, ".onnx")) return true;
  return startsWith(s, "wav2vec2") && endsWith(s, ".onnx") && s.find("8s") != std::string::npos;
}

// Order carries meaning twice: earlier names are tried first, and window_pair_in matches trunk and
// head names by position. A new window scheme must go at the same index in both lists.
std::vector<std::string> canonical_filenames(const std::string& id) {
  if (id == "audio-encoder-fp32")
    return {"audio_encoder_fp32.onnx", "wav2vec2_fp32_8s.onnx", "a2x_w2v.fp32.onnx", "a2x_w2v.onnx", "w2v.onnx"};
  if (id == "audio-encoder-fp16") return {"audio_encoder_fp16.onnx", "wav2vec2_fp16_8s.onnx", "a2x_w2v.fp16.onnx"};
  if (id == "audio-encoder-fp16-window-trunk") return {"audio_encoder_fp16_window_trunk.onnx", "w2v_trunk32.onnx"};
  if (id == "audio-encoder-fp16-window-head") return {"audio_encoder_fp16_window_head.onnx", "w2v_head32.onnx"};
  return {};
}

bool is_audio_encoder_id(const std::string& id) { return !canonical_filenames(id).empty(); }

std::vector<std::string> shared_asset_dirs(const std::string& install_dir) {
  return sharedAssetDirs(install_dir, readEnv());
}

std::vector<std::string> dependency_store_dirs() { return storeDirs(readEnv()); }

std::string resolve_shared_audio_encoder(const std::string& install_dir) {
  const ResolverEnv env = readEnv();
  // An explicit file is taken whatever its name is; the file name rules apply only to the
  // directory search below.
  if (isRegularFile(env.w2vExplicit)) return env.w2vExplicit;
  for (const std::string& dir : sharedAssetDirs(install_dir, env)) {
    std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
    if (!d) continue;
    while (const dirent* e = ::readdir(d.get())) {
      if (is_audio_encoder_filename(e->d_name)) return dir + "/" + e->d_name;
    }
  }
  return {};
}

bool resolve_audio_encoder_window_pair(std::string& trunk, std::string& head, const std::string& install_dir) {
  const ResolverEnv env = readEnv();
  for (const std::string* model : {&env.w2vExplicit, &env.w2vCore}) {
    // The file named by the variable need not exist, as only its directory is used. A bare name
    // without a slash gives no directory and is skipped, while "/w2v.onnx" gives "" and so
    // searches the root.
    const size_t slash = model->rfind('/');
    if (slash != std::string::npos && window_pair_in(model->substr(0, slash), trunk, head)) return true;
  }
  for (const std::string& dir : sharedAssetDirs(install_dir, env)) {
    if (window_pair_in(dir, trunk, head)) return true;
  }
  return false;
}

std::vector<Dependency> parse_dependencies(const char* text, size_t length) {
  return DependencyScanner(text, length).scan();
}

bool find_audio_encoder(const std::vector<Dependency>& deps, const std::string& preferred, Dependency& out) {
  // Remembers the first encoder as a fallback while the loop goes on looking for the preferred id.
  // It points into deps, which does not change during the call.
  const Dependency* first = nullptr;
  for (const Dependency& d : deps) {
    if (!is_audio_encoder_id(d.id)) continue;
    if (!preferred.empty() && d.id == preferred) {
      out = d;
      return true;
    }
    if (!first) first = &d;
  }
  if (!first) return false;
  out = *first;
  return true;
}

std::string resolve_dependency(const Dependency& dep, bool verify, const std::string& install_dir) {
  const ResolverEnv env = readEnv();
  // In the store the digest is the file name, so a hit is returned without hashing, whatever
  // verify says. Digest "ab12..." is tried as dir/ab12... and then as dir/ab/ab12... before the
  // next store directory.
  if (isHexDigest(dep.sha256)) {
    for (const std::string& dir : storeDirs(env)) {
      const std::string flat = dir + "/" + dep.sha256;
      if (isRegularFile(flat)) return flat;
      if (dep.sha256.size() > 1) {
        const std::string sharded = dir + "/" + dep.sha256.substr(0, 2) + "/" + dep.sha256;
        if (isRegularFile(sharded)) return sharded;
      }
    }
  }
  // Without a digest there is nothing to compare with, so verify then has no effect and a regular
  // file is enough.
  const bool test = verify && !dep.sha256.empty();
  auto accept = [&](const std::string& path) {
    // Hashing comes last because it reads the whole file. An unreadable file hashes to "", which
    // cannot equal the non-empty digest tested here.
    return isRegularFile(path) && (!test || sha256_file_hex(path) == dep.sha256);
  };
  const std::string* explicitFile = dep.id == "audio-encoder-fp32"   ? &env.encoderFp32
                                    : dep.id == "audio-encoder-fp16" ? &env.encoderFp16
                                                                     : nullptr;
  if (explicitFile && accept(*explicitFile)) return *explicitFile;
  const std::vector<std::string> names = canonical_filenames(dep.id);
  // The directory outranks the name: w2v.onnx in an early directory wins over
  // audio_encoder_fp32.onnx in a later one. A file that fails the digest test does not end the
  // search.
  for (const std::string& dir : sharedAssetDirs(install_dir, env)) {
    for (const std::string& name : names) {
      const std::string path = dir + "/" + name;
      if (accept(path)) return path;
    }
  }
  return {};
}

std::string sha256_file_hex(const std::string& path) {
  struct Closer {
    void operator()(FILE* f) const { std::fclose(f); }
  };
  std::unique_ptr<FILE, Closer> f(std::fopen(path.c_str(), "rbe"));
  if (!f) return {};
  vantorix_sha256_ctx ctx;
  vantorix_sha256_init(&ctx);
  // The file is hashed in pieces of 64 KiB, so memory use does not grow with the size of the
  // model.
  std::vector<unsigned char> buf(65536);
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), f.get())) > 0) vantorix_sha256_update(&ctx, buf.data(), n);
  // A read that fails midway (a directory, an I/O error) must not pass for the digest of
  // whatever was read before it.
  if (std::ferror(f.get())) return {};
  uint8_t digest[32];
  vantorix_sha256_final(&ctx, digest);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(64);
  for (const uint8_t b : digest) {
    // The high half of the byte goes first, so 0xa7 becomes "a7". The digits must stay lower-case,
    // because resolve_dependency compares the text exactly.
    hex += kHex[b >> 4];
    hex += kHex[b & 15];
  }
  return hex;
}

}  // namespace vantorix::engine::container
