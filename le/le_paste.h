// The compositor: scales a rendered crop to byte range, sharpens it with a Gaussian unsharp
// mask and blends it into an RGB frame through the frame's paste transform, the bundle's
// paste mask being the alpha.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "le_bundle.h"

namespace le {

class Paste {
 public:
  // Sampling modes of the crop (LE_PASTE_FAST).
  enum Mode : int32_t { kLanczos4 = 0, kBicubic = 1, kBilinear = 2 };

  // mask: crop x crop bytes, row-major. Throws std::runtime_error for a mask of another
  // size, a side below 1, an even or negative kernel size, sigma not above 0 or a
  // non-finite amount. Reads LE_PASTE_FAST, LE_PASTE_KSIZE and LE_PASTE_METAL.
  Paste(std::vector<uint8_t> mask, int crop, const Unsharp& unsharp);
  Paste(const Paste&) = delete;
  Paste& operator=(const Paste&) = delete;
  ~Paste();

  // crop: 3 x side x side floats (planar R, G, B), multiplied by scale into byte units.
  // M: the crop-to-frame affine map (a, b, c, d, e, f) in frame pixels. frame: W x H RGB
  // bytes, modified in place; only pixels inside the crop's footprint change. A singular
  // transform or one that misses the frame leaves it untouched. Throws std::runtime_error
  // "paste: side > 1024" for a larger side, "paste: transform not finite" for a NaN or
  // infinite coefficient and "paste: null buffer" for a null pointer.
  // One composite at a time per object; the rows run on the caller's worker pool.
  void composite(const float* crop, float scale, const float* M, uint8_t* frame, int W, int H);

  int32_t mode() const { return mode_; }
  int32_t ksize() const { return ksize_; }
  const std::vector<float>& gaussian() const { return gauss_; }

 private:
  void sharpen(const float* crop, float scale);
  void compositeTail(uint8_t* frame, int W, int x0, int x1, int y0, int y1, double ib, double ic, double ie,
                     double iff);
  void compositeRow(uint8_t* frame, int W, int x0, int xa, int xb, int y, double ib, double ic, double ie,
                    double iff) const;

  int32_t crop_;
  int32_t ksize_;
  int32_t padded_;
  float amount_;
  int32_t mode_ = kLanczos4;
  std::vector<uint8_t> mask_;  // (crop + 2) x (crop + 2): the mask inside a border of zeros
  std::vector<float> gauss_;
  std::vector<float> lanczos_;  // 32 phases x 8
  std::vector<float> linear_;   // 32 phases x 2
  std::vector<float> cubic_;    // 32 phases x 4
  // The sharpened planes: row-major for bilinear sampling; for Lanczos and bicubic, whose
  // vector loads run down a column, column-major with the three channels of a column together.
  std::vector<float> planes_[3];
  std::vector<float> columns_;
  std::vector<float> hblur_[3];  // padded rows x crop columns: the horizontal pass of each plane
  std::vector<int64_t> colU_;
  std::vector<int64_t> colV_;
};

}  // namespace le
