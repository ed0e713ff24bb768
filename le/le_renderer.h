// The face renderer: one renderer graph of a bundle turned into planar float RGB crops,
// on ONNX Runtime or on the own fp16 engine.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "le_bundle.h"

namespace le {

// Largest batch a graph may declare; anything above is refused at load rather than
// sizing host buffers from an unchecked number in the file.
constexpr int32_t kMaxRenderBatch = 256;

// What a provider string asks ONNX Runtime for.
struct ProviderChoice {
  enum Kind { Cpu, Xnnpack, CoreML };
  Kind kind = Cpu;
  int32_t threads = 0;    // XNNPACK: its intra-op thread count
  std::string units;      // CoreML: the "MLComputeUnits" value
};

// "" -> CPU; "xnnpack[:N]" -> XNNPACK with N threads (else `threads`; below 1: 4);
// "coreml[:cpu|gpu|ane|...]" -> CoreML; anything else throws "Renderer: unknown ep '...'".
ProviderChoice parseProvider(const std::string& ep, int threads);

class Renderer {
 public:
  Renderer(const Manifest& m, const Identity& id, const std::string& modelKey, int threads, const std::string& ep);
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;
  ~Renderer();

  // Renders n frames (1 <= n <= batch()): frame i from identity frame idx[i] and the 63
  // floats at kpSource + 63 i and kpDriving + 63 i. Callers keep idx[i] in 0..NT-1.
  // Returns batch() crops of 3 x crop x crop floats back to back (crops n.. are filler),
  // valid until the next render on this renderer. One caller at a time: the host buffers
  // and the binding are shared, and the inputs are filled on the caller's worker pool.
  const float* render(const int* idx, const float* kpSource, const float* kpDriving, int n);

  int batch() const;
  const std::string& ep() const;
  const char* backend() const;  // "neon" or "ort"

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace le
