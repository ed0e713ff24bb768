// Bundle reading: the manifest, member-name resolution, the identity tensors with
// their paste transforms, and the idle-loop track.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "le_manifest_key.h"

namespace le {

struct Unsharp {
  float amount = 1.3f;
  float sigma = 2.0f;
  int32_t ksize = 13;
};

struct Manifest {
  std::string dir;
  std::string agent;
  int32_t NT = 0;
  int32_t H = 0;
  int32_t W = 0;
  int32_t M_src_w = 0;
  int32_t M_src_h = 0;
  int32_t crop = 512;
  Unsharp unsharp;
  int32_t frames = 0;

  // resolveMember(dir, "model_" + key + ".onnx").
  std::string modelPath(const std::string& key) const;
};

// Reads dir + "/manifest.json"; throws std::runtime_error with the refusal text.
Manifest loadManifest(const std::string& dir);

// The canonical partner of a legacy member name (the name itself when it has none).
std::string canonicalMember(const std::string& name);

// Full path of member `name` in bundle `dir`: the legacy file wins, then the canonical
// one; with neither, the legacy path, so the caller's open fails naming it. Never throws.
std::string resolveMember(const std::string& dir, const std::string& name);

// A little-endian float32 file read whole: size / 4 values (a remainder is ignored);
// empty when it cannot be read.
std::vector<float> readFloats(const std::string& path);

// Exact IEEE binary16 -> binary32 widening of n values.
void halfToFloat(const uint16_t* src, float* dst, size_t n);

// A read-only private mapping of a whole file.
struct Mapping {
  const void* data = nullptr;  // first element
  void* base = nullptr;        // mapping start
  size_t len = 0;              // mapping length in bytes

  Mapping() = default;
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  Mapping(Mapping&& o) noexcept;
  Mapping& operator=(Mapping&& o) noexcept;
  ~Mapping();
};

class Identity {
 public:
  explicit Identity(const Manifest& m);
  Identity(const Identity&) = delete;
  Identity& operator=(const Identity&) = delete;
  ~Identity() = default;

  // Accessors do not test i: callers keep 0 <= i < NT.
  const uint16_t* pooled64(int i) const;  // 65536 halves
  const uint16_t* P(int i) const;         // 3 x crop x crop halves, null when P.f16 is absent
  const uint16_t* fsRed(int i) const;     // 262144 halves, null when fs_red.f16 is absent
  const float* M(int i) const;            // six floats, rescaled to the W x H canvas

  void rescaleM(const Manifest& m);

  int32_t frameCount() const { return nt_; }

 private:
  int32_t nt_ = 0;
  int32_t crop_ = 0;
  Mapping pooled_, p_, fs_;
  std::vector<float> m_;
};

struct Drive {
  std::vector<float> xs;  // frames x kKp
  std::vector<float> xd;  // frames x kKp
  std::vector<int32_t> si;
  int32_t frames = 0;
};

Drive loadDrive(const Manifest& m);

}  // namespace le
