/*
 * Turns audio samples into rows of motion deltas in three stages: window features, transformer
 * encoder rows, then an autoregressive decoder fed one row at a time. The streaming entry, extend,
 * keeps its results in the le_a2x record and tracks progress in feat_done, enc_done and produced,
 * so a call adds just the frames that became ready since the last one. offlineDeltas sends a whole
 * clip through the same helpers with local buffers and leaves those counters alone. primeSilence
 * stores a decoder state that offlineDeltas starts from, so it has to run first to have an effect
 * there.
 */
#include "le_a2x_stream.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "le_a2x_encoder.h"

namespace le::a2x {

namespace {

constexpr int64_t kStreamChunk = 64;
constexpr int64_t kOfflineChunk = 24;
constexpr int64_t kPrimeMax = 200;

size_t elementCount(const Ort::Value& v) { return v.GetTensorTypeAndShapeInfo().GetElementCount(); }

// `need` is a minimum, so a larger tensor passes. Callers check before they copy, since the memcpy
// sizes come from the expected shape and not from the tensor.
void requireFloat(const Ort::Value& v, const char* what, size_t need) {
  if (!v.IsTensor() || v.GetTensorTypeAndShapeInfo().GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
    throw std::runtime_error(std::string(what) + " is not a float tensor");
  const size_t got = elementCount(v);
  if (got < need)
    throw std::runtime_error(std::string(what) + " holds " + std::to_string(got) + " values, expected " +
                             std::to_string(need));
}

void requirePosRows(const le_a2x& a, int64_t rows, const char* reader) {
  if (rows > a.posRows())
    throw std::runtime_error(std::string(reader) + " reads " + std::to_string(rows) +
                             " positional rows but a2x_pos.f32 holds " + std::to_string(a.posRows()));
}

// Runs the encoder on feature rows q0..q1-1 and copies its rows r0..r1-1 into encDst (and the wn
// values into wnDst when given).
void runEncoder(le_a2x& a, float* feat, int64_t q0, int64_t q1, int64_t r0, int64_t r1, float* encDst,
                float* wnDst) {
  // The run covers t rows including context, so callers must keep q0 <= r0 and r1 <= q1. The rows
  // outside r0..r1-1 inform the attention and are then dropped.
  const int64_t t = q1 - q0;
  requirePosRows(a, q1, "the encoder");
  const size_t h = size_t(a.h);
  // Positions are absolute frame numbers: a run starting at q0 = 44 gets table rows 44 onwards,
  // not row 0.
  std::vector<float> pos(a.pos_table.begin() + std::ptrdiff_t(size_t(q0) * h),
                         a.pos_table.begin() + std::ptrdiff_t(size_t(q1) * h));
  // The band depends on the distance between two frames alone, so a mask built from index 0 also
  // fits a run that starts at q0.
  std::vector<float> mask = bandMask(t, a.left, a.window);
  const int64_t featShape[4] = {1, t, kLayers, kChannels};
  const int64_t posShape[3] = {1, t, a.h};
  const int64_t maskShape[4] = {1, 1, t, t};
  // These tensors wrap the buffers without copying, so feat, pos and mask have to stay alive and
  // unresized until Run returns.
  Ort::Value in[3] = {
      Ort::Value::CreateTensor<float>(a.mem, feat, size_t(t * kFeatRow), featShape, 4),
      Ort::Value::CreateTensor<float>(a.mem, pos.data(), pos.size(), posShape, 3),
      Ort::Value::CreateTensor<float>(a.mem, mask.data(), mask.size(), maskShape, 4)};
  const char* inNames[3] = {"feat", "pos_window", "attn"};
  const bool withWn = wnDst != nullptr;
  const char* outNames[2] = {a.enc_out_name.c_str(), a.wn_out_name.c_str()};
  auto out = a.enc.Run(Ort::RunOptions{nullptr}, inNames, in, 3, outNames, withWn ? 2 : 1);
  requireFloat(out[0], "encoder output 0", size_t(t) * h);
  const float* o = out[0].GetTensorData<float>();
  // Output row 0 belongs to frame q0, hence the offset r0 - q0 when copying.
  std::memcpy(encDst, o + size_t(r0 - q0) * h, size_t(r1 - r0) * h * sizeof(float));
  if (withWn) {
    requireFloat(out[1], "encoder output 1", size_t(t));
    const float* w = out[1].GetTensorData<float>();
    std::memcpy(wnDst, w + (r0 - q0), size_t(r1 - r0) * sizeof(float));
  }
}

// One decoder step: ctx (h floats) with the state prev/hs; the state becomes the step's output.
void decodeStep(le_a2x& a, float* ctx, std::array<float, kKp>& prev, std::vector<float>& hs) {
  const int64_t ctxShape[2] = {1, a.h};
  const int64_t prevShape[2] = {1, kKp};
  const int64_t hShape[3] = {1, 1, a.h};
  Ort::Value in[3] = {Ort::Value::CreateTensor<float>(a.mem, ctx, size_t(a.h), ctxShape, 2),
                      Ort::Value::CreateTensor<float>(a.mem, prev.data(), prev.size(), prevShape, 2),
                      Ort::Value::CreateTensor<float>(a.mem, hs.data(), hs.size(), hShape, 3)};
  const char* inNames[3] = {"ctx_t", "prev", "h"};
  const char* outNames[2] = {"m", "h_out"};
  auto out = a.dec.Run(Ort::RunOptions{nullptr}, inNames, in, 3, outNames, 2);
  // Both outputs are checked before either copy, so a bad output throws with prev and hs still
  // holding the old state.
  requireFloat(out[0], "decoder m", size_t(kKp));
  requireFloat(out[1], "decoder h_out", size_t(a.h));
  std::memcpy(prev.data(), out[0].GetTensorData<float>(), sizeof(float) * kKp);
  std::memcpy(hs.data(), out[1].GetTensorData<float>(), sizeof(float) * size_t(a.h));
}

// Writes physical values to dst and leaves m as it is, because the decoder takes its own
// normalised output back as the next input.
void denormalise(const le_a2x& a, const std::array<float, kKp>& m, float* dst) {
  for (int c = 0; c < kKp; ++c) dst[c] = m[size_t(c)] * a.norm_std[size_t(c)] + a.norm_mean[size_t(c)];
}

// Grows with zeros and does not shrink. Growth can move the storage, so take row pointers after
// this call.
void growRows(std::vector<float>& v, int64_t rows, int64_t width) {
  if (int64_t(v.size()) < rows * width) v.resize(size_t(rows * width), 0.0f);
}

// Row f of the features from window frame j of a long-window output.
void takeWindowFrame(const float* emb, int64_t j, float* row) {
  // The window output is stored layer by layer with kLongFrames frames in each, while a feature
  // row holds one frame's layers side by side; this gathers frame j across the layers.
  for (int64_t l = 0; l < kLayers; ++l) featureHalf(emb + (l * kLongFrames + j) * kChannels, row + l * kChannels, kChannels);
}

void longWindowFeatures(le_a2x& a, int64_t ft) {
  // Sized to ft up front because the loop below can return before it gets there; rows not filled
  // yet read as zeros.
  growRows(a.features, ft, kFeatRow);
  const int64_t usable = usableSamples(a.samples(), a.finished);
  const int64_t raw = rawFrames(a.samples(), a.finished);
  std::vector<float> win;
  while (a.feat_done < ft) {
    const int64_t s = a.win_start;
    // While streaming, the newest `lookahead` frames are held back because more audio can still
    // change them. With s = 0, raw = 40 and lookahead = 12 the limit is at most 28, so frames from
    // 28 on wait.
    const int64_t limit =
        a.finished ? s + kLongFrames : std::min(s + kLongFrames, std::max<int64_t>(0, raw - a.lookahead));
    // Only run the window when it makes a frame final.
    if (!a.finished && limit <= std::max(a.feat_done, s == 0 ? 0 : s + 50)) return;
    longWindow(a.audio.data(), usable, s, win);
    const LongWindowOutput emb = runLongWindow(*a.w2v, win, a.mem);
    for (int64_t j = (s == 0 ? 0 : 50); j < kLongFrames; ++j) {
      const int64_t f = s + j;
      // A window may be run again as audio arrives; frames already counted as final keep the row
      // they got first.
      if (f < a.feat_done) continue;
      if (f >= limit) break;
      growRows(a.features, f + 1, kFeatRow);
      takeWindowFrame(emb.data, j, a.features.data() + f * kFeatRow);
    }
    a.feat_done = std::max(std::min(s + kLongFrames, limit), a.feat_done);
    // Returning before win_start moves makes the next call repeat this window, whose tail was not
    // final yet.
    if (!a.finished && limit <= s + kLongFrames - 1) return;  // run again with more audio
    a.win_start = s + kHopFrames;
  }
}

}  // namespace

std::vector<float> bandMask(int64_t t, int32_t left, int32_t window) {
  // For t = 5, left = 2, window = 1, row 3 is open in columns 1 to 4 and row 0 in columns 0 and 1;
  // the min and max clip the band at the edges.
  std::vector<float> m(size_t(t * t), -std::numeric_limits<float>::infinity());
  for (int64_t i = 0; i < t; ++i)
    for (int64_t j = std::max<int64_t>(0, i - left); j <= std::min(t - 1, i + window); ++j) m[size_t(i * t + j)] = 0.0f;
  return m;
}

void extend(le_a2x& a, int64_t want) {
  const int64_t target = std::min({want, a.posRows(), a.ready()});
  if (target <= a.produced) return;
  const int64_t raw = rawFrames(a.samples(), a.finished);
  // While streaming, ready() has already kept ctx_right frames in reserve, so the clamp to raw
  // matters once the audio is finished: target 100 of 100 frames gives ft = 100, without right
  // context.
  const int64_t ft = std::min(target + a.ctx_right, raw);
  if (a.short_window)
    fillFeatWin(a, ft);
  else
    longWindowFeatures(a, ft);

  const size_t h = size_t(a.h);
  // If a decoder step threw earlier, the encoder rows are already there and this stage is skipped
  // on the retry.
  if (a.enc_done < target) {
    growRows(a.enc_out, target, a.h);
    if (a.has_wn) growRows(a.wn, target, 1);
    growRows(a.features, ft, kFeatRow);
    for (int64_t e0 = a.enc_done; e0 < target;) {
      const int64_t e1 = std::min(e0 + kStreamChunk, target);
      // With target 100 and nothing encoded, the chunks are 0..63 and 64..99; a ctx_left of 20
      // makes the second run start at row 44.
      const int64_t q0 = std::max<int64_t>(e0 - a.ctx_left, 0);
      // The clamp to posRows() keeps right context from tripping the check in runEncoder near the
      // end of the table.
      const int64_t q1 = std::min({a.posRows(), e1 + a.ctx_right, raw});
      runEncoder(a, a.features.data() + q0 * kFeatRow, q0, q1, e0, e1, a.enc_out.data() + size_t(e0) * h,
                 a.has_wn ? a.wn.data() + e0 : nullptr);
      e0 = e1;
    }
    a.enc_done = target;
  }

  growRows(a.deltas, target, kKp);
  while (a.produced < target) {
    const int64_t t = a.produced;
    // The step works on copies, so a throw leaves ar_prev, ar_h and produced matching the last
    // finished frame.
    std::array<float, kKp> prev = a.ar_prev;
    std::vector<float> hs = a.ar_h;
    decodeStep(a, a.enc_out.data() + size_t(t) * h, prev, hs);
    denormalise(a, prev, a.deltas.data() + t * kKp);
    a.ar_prev = prev;
    a.ar_h = std::move(hs);
    a.produced = t + 1;
  }
}

void primeSilence(le_a2x& a, int64_t n) {
  const int64_t k = std::min(n, kPrimeMax);
  requirePosRows(a, k, "silence priming");
  // The silence features use the long-window layout, so takeWindowFrame can read them directly.
  const std::vector<float>& zero = silenceFeatures(*a.w2v, a.mem);
  std::vector<float> feat(size_t(k * kFeatRow));
  for (int64_t t = 0; t < k; ++t) takeWindowFrame(zero.data(), t, feat.data() + t * kFeatRow);
  std::vector<float> enc(size_t(k) * size_t(a.h));
  runEncoder(a, feat.data(), 0, k, 0, k, enc.data(), nullptr);
  std::array<float, kKp> prev{};
  std::vector<float> hs(size_t(a.h), 0.0f);
  for (int64_t t = 0; t < k; ++t) decodeStep(a, enc.data() + size_t(t) * size_t(a.h), prev, hs);
  // Stored after the last step, so a failure part way leaves the earlier primed state untouched.
  a.primed_prev.assign(prev.begin(), prev.end());
  a.primed_h = std::move(hs);
  std::fprintf(stderr, "[le_a2x] silence-primed AR state cached (%d frames)\n", int(k));
}

void offlineDeltas(le_a2x& a, const float* samples, int64_t n, float* out) {
  // Rounds up, so a partial last frame counts: 1300 samples give (1300 + 639) / 640 = 3 frames.
  const int64_t frames = (n + kFrameSamples - 1) / kFrameSamples;
  requirePosRows(a, frames, "the offline path");
  std::vector<float> feat(size_t(frames * kFeatRow), 0.0f);
  std::vector<float> win;
  int64_t have = 0;  // frames below this already have their row (windows only ever extend it)
  for (int64_t s = 0; s < frames; s += kHopFrames) {
    longWindow(samples, n, s, win);
    const LongWindowOutput emb = runLongWindow(*a.w2v, win, a.mem);
    for (int64_t j = (s == 0 ? 0 : 50); j < kLongFrames; ++j) {
      const int64_t f = s + j;
      if (f >= frames) break;
      if (f < have) continue;
      takeWindowFrame(emb.data, j, feat.data() + f * kFeatRow);
      have = f + 1;
    }
  }
  a.offline_wn.assign(a.has_wn ? size_t(frames) : 0, 0.0f);
  std::vector<float> enc(size_t(frames) * size_t(a.h));
  for (int64_t e0 = 0; e0 < frames;) {
    const int64_t e1 = std::min(e0 + kOfflineChunk, frames);
    const int64_t q0 = std::max<int64_t>(e0 - a.ctx_left, 0);
    // No clamp to the positional table is needed here, as `frames` was checked against it above.
    const int64_t q1 = std::min(e1 + a.ctx_right, frames);
    runEncoder(a, feat.data() + q0 * kFeatRow, q0, q1, e0, e1, enc.data() + size_t(e0) * size_t(a.h),
               a.has_wn ? a.offline_wn.data() + e0 : nullptr);
    e0 = e1;
  }
  std::array<float, kKp> prev{};
  // The primed vectors are used when their sizes fit the model; before a successful primeSilence
  // decoding starts from zeros.
  if (a.primed_prev.size() == size_t(kKp)) std::copy(a.primed_prev.begin(), a.primed_prev.end(), prev.begin());
  std::vector<float> hs = a.primed_h.size() == size_t(a.h) ? a.primed_h : std::vector<float>(size_t(a.h), 0.0f);
  for (int64_t t = 0; t < frames; ++t) {
    decodeStep(a, enc.data() + size_t(t) * size_t(a.h), prev, hs);
    denormalise(a, prev, out + t * kKp);
  }
}

}  // namespace le::a2x
