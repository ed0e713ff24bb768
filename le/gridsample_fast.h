// The custom operator com.vantorix::GridSampleFast and the load-time rewrite of
// standard GridSample nodes into it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <onnxruntime_cxx_api.h>

namespace le {

// Adds the domain holding GridSampleFast to `options` (any number of option objects).
void registerGridSampleFast(Ort::SessionOptions& options);

// True when a node of the model's main graph is com.vantorix::GridSampleFast.
bool graphHasBakedGridSampleFast(const std::vector<uint8_t>& model);

// Rewrites qualifying standard GridSample nodes in place; returns how many (0 leaves
// the bytes untouched).
size_t rewriteGridSampleToFast(std::vector<uint8_t>& model);

// Bilinear, border padding, align_corners 0; one image, output rows [rowBegin, rowEnd).
void gridsample_fast_band(const float* X, const float* grid, float* out, int C, int H, int W,
                          int rowBegin, int rowEnd);
void gridsample_fast(const float* X, const float* grid, float* out, int C, int H, int W);

}  // namespace le
