// The renderer's interface to the own fp16 convolution engine for the fused m4b graph.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace le {

class ConvBackend {
 public:
  virtual ~ConvBackend() = default;
  // Frames one render call can take.
  virtual int32_t batch() const = 0;
  // n frames (1..batch()): pooled[i] -> 65536 halves, P[i] -> 3 x 512 x 512 halves,
  // 63 keypoint floats per frame; writes n crops of 3 x 512 x 512 floats to out.
  virtual void render(const uint16_t* const* pooled, const uint16_t* const* P,
                      const float* kpSource, const float* kpDriving, int n, float* out) = 0;

  // Whether the engine can run on this build and processor.
  static bool available();
  // Whether the model file is the fused m4b graph; never throws.
  static bool graphSupported(const std::string& path);
  // An engine for the model at `path`; throws std::runtime_error.
  static std::unique_ptr<ConvBackend> create(const std::string& path, int threads);
};

}  // namespace le
