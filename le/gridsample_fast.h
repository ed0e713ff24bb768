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

// One image handed to the runtime's parallel loop: band b samples output rows
// b x band height to min((b + 1) x band height, H).
struct GsfBandJob {
  const float* X;
  const float* grid;
  float* out;
  int C, H, W;
};
void band_fn(void* context, size_t band);  // context: a GsfBandJob

// Kernel settings, read once per process: the band height (LE_GSF_BAND, 16 when unset
// or below 1) and whether channels form the outer loop (LE_GSF_ORDER = "couter").
int gsfBandRows();
bool gsOrderCouter();

}  // namespace le
