// The process-wide audio encoder shared by every a2x producer: the long 8-second windows, the
// optional short-window trunk and head, the cached features of silence, and the CUDA options.
#pragma once

#include <onnxruntime_cxx_api.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "le_a2x_record.h"

namespace le::a2x {

constexpr int64_t kLongSamples = 128000;  // 8 s, 200 frames
constexpr int64_t kLongFrames = 200;
constexpr int64_t kHopFrames = 100;
constexpr int64_t kShortSamples = 32000;  // 2 s
constexpr int64_t kShortStep = 8;         // frames per short-window step
constexpr int64_t kTrunkChannels = 640;

// Audio-encoder runs since the process started (all producers), for benchmarks and diagnostics.
uint64_t longWindowRuns();
uint64_t shortWindowRuns();

// Half-precision rounding of a feature value: nearest, ties to even; results below the smallest
// normal half become signed zero, overflow, infinity and NaN become signed infinity. Branch-free
// on the bits, so loops over rows vectorise.
inline float featureHalf(float x) {
  uint32_t b;
  std::memcpy(&b, &x, 4);
  const uint32_t sign = b & 0x80000000u;
  const uint32_t mag = b & 0x7fffffffu;
  const uint32_t r = (mag + 0xfffu + ((mag >> 13) & 1u)) & ~0x1fffu;  // carry may reach the exponent
  uint32_t out = r < 0x38800000u ? 0u : r;                             // below 2^-14: no subnormals
  out = r > 0x477fe000u ? 0x7f800000u : out;                           // beyond 65504
  out = mag >= 0x7f800000u ? 0x7f800000u : out;                        // infinity and NaN
  out |= sign;
  float f;
  std::memcpy(&f, &out, 4);
  return f;
}

inline void featureHalf(const float* __restrict src, float* __restrict dst, size_t n) {
  for (size_t i = 0; i < n; ++i) dst[i] = featureHalf(src[i]);
}

// Zero-mean, unit-variance normalisation of a whole window (zeros included).
void normaliseWindow(float* w, size_t n);

// The long window at frame `s`: samples s*640 onwards below `usable` (the samples of `audio` that
// may be used), zeros elsewhere, normalised.
void longWindow(const float* audio, int64_t usable, int64_t s, std::vector<float>& win);

// Output of one long window: 12 x 200 x 768 values at `data` (layer-major), owned by `value`.
struct LongWindowOutput {
  Ort::Value value{nullptr};
  const float* data = nullptr;
};

// Runs the long-window encoder on 128000 samples. Throws when the model returns fewer values.
LongWindowOutput runLongWindow(Ort::Session& w2v, std::vector<float>& win, const Ort::MemoryInfo& mem);

// The long window of the frame grid that frame f is taken from, and the frame's place in it.
struct WindowFrame {
  int64_t start;
  int64_t j;
};
WindowFrame windowOfFrame(int64_t f);

// The shared long-window session: created from `path` on the first call, returned to every later
// caller whatever path it passes. Throws on a load failure; a later call tries again.
Ort::Session& sharedW2v(const std::string& path, int threads);

// True when a shared long-window session exists.
bool sharedW2vLoaded();

// True when the short-window trunk and head are loaded; they are tried once per process.
bool sharedW2vWin(int threads);

// Steps of the trunk's time axis; 0 until known.
int32_t trunkSteps();

// Features of 8 s of silence (12 x 200 x 768, layer-major, not rounded), computed once per process
// with the given session.
const std::vector<float>& silenceFeatures(Ort::Session& w2v, const Ort::MemoryInfo& mem);

// Short-window feature path: makes feature rows final, 8 frames a step, until feat_done reaches
// `featureTarget` or the audio runs short. Throws on a model or range failure.
void fillFeatWin(le_a2x& a, int64_t featureTarget);

// CUDA provider options for a memory limit text (a positive integer of MiB, else 3072 MiB).
std::map<std::string, std::string> cudaProviderOptions(const char* memMib);

// Appends the CUDA provider to `options` when the environment asks for it for `tag`; on any
// failure prints the fall-back line and leaves the options on the CPU.
void maybeCuda(Ort::SessionOptions& options, const char* tag);

// Session options every audio-to-motion session here uses.
Ort::SessionOptions sessionOptions(int threads, const char* tag);

}  // namespace le::a2x
