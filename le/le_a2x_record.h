// The a2x producer's record and its frame arithmetic, shared by the C API, the audio-encoder
// feature paths and the streaming encoder and decoder.
#pragma once

#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "le.h"

namespace le::a2x {

constexpr int64_t kFrameSamples = 640;
constexpr int64_t kBlockSamples = 5120;  // readiness counts audio in blocks of 8 frames
constexpr int kLayers = 12;
constexpr int kChannels = 768;
constexpr int64_t kFeatRow = int64_t(kLayers) * kChannels;

// Samples the feature stage may use: all once finished, else whole blocks of 8 frames (a block
// counts once no more than 639 of its samples are missing).
inline int64_t usableSamples(int64_t s, bool finished) {
  if (finished) return s;
  return std::min(((s + kFrameSamples - 1) / kBlockSamples) * kBlockSamples, s);
}

inline int64_t rawFrames(int64_t s, bool finished) {
  return (usableSamples(s, finished) + kFrameSamples - 1) / kFrameSamples;
}

// Frames that may be decoded: every frame once finished, else those with `margin` frames of
// audio after them.
inline int64_t readyFrames(int64_t s, bool finished, int64_t margin) {
  if (finished) return (s + kFrameSamples - 1) / kFrameSamples;
  return std::max<int64_t>(0, rawFrames(s, false) - margin);
}

// Target index of frame c since the reset.
inline int32_t walkIndex(int64_t c, int32_t start, int32_t direction, int32_t wrap, int32_t nt) {
  if (nt < 2) return 0;
  const int64_t p = int64_t(start) + c * direction;
  if (wrap) return int32_t(((p % nt) + nt) % nt);
  const int64_t period = 2 * (int64_t(nt) - 1);
  const int64_t m = ((p % period) + period) % period;
  return int32_t(m <= nt - 1 ? m : period - m);
}

}  // namespace le::a2x

struct le_a2x {
  Ort::Env env{nullptr};
  Ort::SessionOptions enc_opts{nullptr};
  Ort::Session* w2v = nullptr;  // process-wide, never released here
  Ort::Session enc{nullptr};
  Ort::Session dec{nullptr};
  Ort::MemoryInfo mem{nullptr};
  int32_t h = 0;
  int32_t window = 0;
  int32_t left = 0;
  int32_t maxlen = 0;
  int32_t nt = 0;
  int32_t ctx_left = 0;
  int32_t ctx_right = 0;
  int32_t lookahead = 12;
  bool short_window = false;
  int32_t base_lookahead = 12;
  std::vector<float> pos_table;
  std::array<float, le::kKp> norm_mean{};
  std::array<float, le::kKp> norm_std{};
  std::vector<float> xs_target;
  std::string enc_out_name;
  std::string wn_out_name;
  bool has_wn = false;
  std::vector<float> offline_wn;
  std::vector<float> audio;
  bool finished = false;
  int64_t cursor = 0;
  int32_t start = 0;
  int32_t direction = 1;
  int32_t wrap = 1;
  std::vector<float> features;
  int64_t win_start = 0;
  int64_t feat_done = 0;
  std::vector<float> enc_out;
  std::vector<float> wn;
  int64_t enc_done = 0;
  std::vector<float> deltas;
  std::array<float, le::kKp> ar_prev{};
  std::vector<float> ar_h;
  int64_t produced = 0;
  std::vector<float> primed_prev;
  std::vector<float> primed_h;

  int64_t posRows() const { return h > 0 ? int64_t(pos_table.size() / size_t(h)) : 0; }
  int64_t samples() const { return int64_t(audio.size()); }
  int64_t ready() const {
    return le::a2x::readyFrames(samples(), finished, std::max(ctx_right, lookahead));
  }
};
