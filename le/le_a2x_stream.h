// The a2x producer's motion stages: audio features, the streaming transformer encoder with its
// banded attention and positional rows, and the autoregressive decoder.
#pragma once

#include <cstdint>
#include <vector>

#include "le_a2x_record.h"

namespace le::a2x {

// T x T attention mask: 0 where i - left <= j <= i + window, negative infinity elsewhere.
std::vector<float> bandMask(int64_t t, int32_t left, int32_t window);

// Decodes until `produced` reaches min(want, positional rows, ready). Throws on failure; every
// counter stays at the last stage (or frame) that completed, so a later call resumes there.
void extend(le_a2x& a, int64_t want);

// Runs the decoder over min(n, 200) frames of silence and keeps its final state for resets.
// Throws on failure (the caller keeps the zero state).
void primeSilence(le_a2x& a, int64_t n);

// Offline deltas of n >= 1 samples: ceil(n / 640) rows of 63 floats into `out`; fills
// `offline_wn`. Throws when the audio is longer than the positional table or a model fails.
void offlineDeltas(le_a2x& a, const float* samples, int64_t n, float* out);

}  // namespace le::a2x
