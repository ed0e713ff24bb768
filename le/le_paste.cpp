#include "le_paste.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "le_pool.h"
#include "le_env.h"

namespace le {
namespace {

constexpr int kPhases = 32;
constexpr int kMaxSide = 1024;
constexpr size_t kGrain = 64;
constexpr double kPi = 3.14159265358979323846;

// Fixed-point terms of the inverse mapping stay within +-2^61, so that a row term plus a
// column term (plus the rounding half phase) never leaves int64, however degenerate the
// transform; such positions fail the bounds test instead of wrapping into the crop.
constexpr int64_t kFixedLimit = int64_t(1) << 61;

int64_t toFixed(double v) {
  if (v >= double(kFixedLimit)) return kFixedLimit;
  if (v <= -double(kFixedLimit)) return -kFixedLimit;
  if (v != v) return kFixedLimit;
  return static_cast<int64_t>(std::rint(v));
}

struct Switches {
  int32_t mode = Paste::kLanczos4;
  long ksize = 0;  // 0: no override
  bool metal = false;
};

// The compositor's environment switches, read at construction.
Switches readSwitches() {
  Switches s;
  std::lock_guard<std::recursive_mutex> envLock(le::envMutex());
  if (const char* v = std::getenv("LE_PASTE_FAST")) {
    const long m = std::strtol(v, nullptr, 10);
    s.mode = (m == 1 || m == 2) ? static_cast<int32_t>(m) : Paste::kLanczos4;
  }
  if (const char* v = std::getenv("LE_PASTE_KSIZE")) s.ksize = std::strtol(v, nullptr, 10);
  if (const char* v = std::getenv("LE_PASTE_METAL")) s.metal = *v && std::strcmp(v, "0") != 0;
  return s;
}

// Mirror without repeating the edge sample, folded again for kernels wider than the side.
int reflect(int k, int n) {
  if (n == 1) return 0;
  const int period = 2 * (n - 1);
  k = std::abs(k) % period;
  return k < n ? k : period - k;
}

double lanczos4(double x) {
  const double px = kPi * x;
  return 4.0 * std::sin(px) * std::sin(px / 4.0) / (px * px);
}

// Crop value to byte range; NaN becomes 0.
float clampByte(float x) {
  if (!(x >= 0.0f)) return 0.0f;
  return x > 255.0f ? 255.0f : x;
}


typedef float v4 __attribute__((vector_size(16)));
typedef int32_t v4i __attribute__((vector_size(16)));

inline v4 load4(const float* p) {
  v4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline void store4(float* p, v4 v) { std::memcpy(p, &v, sizeof v); }

inline v4 splat(float x) { return v4{x, x, x, x}; }

// out[k] = (in[0][k], in[1][k], in[2][k], in[3][k]).
inline void transpose4(const v4* in, v4* out) {
  const v4i lo = {0, 4, 1, 5}, hi = {2, 6, 3, 7}, first = {0, 1, 4, 5}, second = {2, 3, 6, 7};
  const v4 ablo = __builtin_shuffle(in[0], in[1], lo), cdlo = __builtin_shuffle(in[2], in[3], lo);
  const v4 abhi = __builtin_shuffle(in[0], in[1], hi), cdhi = __builtin_shuffle(in[2], in[3], hi);
  out[0] = __builtin_shuffle(ablo, cdlo, first);
  out[1] = __builtin_shuffle(ablo, cdlo, second);
  out[2] = __builtin_shuffle(abhi, cdhi, first);
  out[3] = __builtin_shuffle(abhi, cdhi, second);
}

// sum over k of g[k] x src[k x stride + i], tap by tap from 0, for i = 0..count-1 with each
// element's operations in the scalar order, four lanes at a time.
void taps(const float* src, size_t stride, const float* g, int K, float* out, int count) {
  int i = 0;
  for (; i + 16 <= count; i += 16) {
    v4 a0 = splat(0.0f), a1 = a0, a2 = a0, a3 = a0;
    const float* p = src + i;
    for (int k = 0; k < K; ++k, p += stride) {
      const v4 w = splat(g[k]);
      a0 = a0 + w * load4(p);
      a1 = a1 + w * load4(p + 4);
      a2 = a2 + w * load4(p + 8);
      a3 = a3 + w * load4(p + 12);
    }
    store4(out + i, a0);
    store4(out + i + 4, a1);
    store4(out + i + 8, a2);
    store4(out + i + 12, a3);
  }
  for (; i + 4 <= count; i += 4) {
    v4 a = splat(0.0f);
    const float* p = src + i;
    for (int k = 0; k < K; ++k, p += stride) a = a + splat(g[k]) * load4(p);
    store4(out + i, a);
  }
  for (; i < count; ++i) {
    float a = 0.0f;
    const float* p = src + i;
    for (int k = 0; k < K; ++k, p += stride) a = a + g[k] * *p;
    out[i] = a;
  }
}

}  // namespace

Paste::Paste(std::vector<uint8_t> mask, int crop, const Unsharp& unsharp)
    : crop_(crop), ksize_(unsharp.ksize), padded_(0), amount_(unsharp.amount), mask_(std::move(mask)) {
  if (crop_ < 1) throw std::runtime_error("paste: crop side must be at least 1");
  const size_t n = static_cast<size_t>(crop_);
  if (mask_.size() != n * n) throw std::runtime_error("paste: mask size");
  // Kept with a border of zeros, so the mask taps around a sample need no bounds tests.
  {
    std::vector<uint8_t> bordered((n + 2) * (n + 2), 0);
    for (size_t j = 0; j < n; ++j) std::memcpy(&bordered[(j + 1) * (n + 2) + 1], &mask_[j * n], n);
    mask_ = std::move(bordered);
  }
  if (ksize_ % 2 == 0) throw std::runtime_error("paste: ksize must be odd");
  if (ksize_ < 1) throw std::runtime_error("paste: ksize must be positive");
  if (ksize_ > 2 * kMaxSide + 1) throw std::runtime_error("paste: ksize above " + std::to_string(2 * kMaxSide + 1));
  if (!(unsharp.sigma > 0.0f) || !std::isfinite(unsharp.sigma))
    throw std::runtime_error("paste: sigma must be a finite value above 0");
  if (!std::isfinite(unsharp.amount)) throw std::runtime_error("paste: amount must be finite");

  const Switches sw = readSwitches();
  mode_ = sw.mode;
  if (sw.ksize > 2 && sw.ksize % 2 == 1 && sw.ksize <= ksize_) ksize_ = static_cast<int32_t>(sw.ksize);
  if (sw.metal) std::fputs("[le-paste-metal] LE_PASTE_METAL ignored (not Apple)\n", stderr);
  padded_ = crop_ + ksize_ - 1;

  // Gaussian taps, normalised in double.
  {
    const double c = (ksize_ - 1) / 2.0;
    const double s = static_cast<double>(unsharp.sigma);
    std::vector<double> g(static_cast<size_t>(ksize_));
    double sum = 0.0;
    for (int i = 0; i < ksize_; ++i) {
      g[i] = std::exp(-((i - c) * (i - c)) / (2.0 * s * s));
      sum += g[i];
    }
    gauss_.resize(g.size());
    for (size_t i = 0; i < g.size(); ++i) gauss_[i] = static_cast<float>(g[i] / sum);
  }

  lanczos_.assign(kPhases * 8, 0.0f);
  cubic_.assign(kPhases * 4, 0.0f);
  linear_.assign(kPhases * 2, 0.0f);
  for (int p = 0; p < kPhases; ++p) {
    const double t = p / double(kPhases);
    float* lz = &lanczos_[p * 8];
    if (t < 1e-7) {
      lz[3] = 1.0f;
    } else {
      double w[8], sum = 0.0;
      for (int k = 0; k < 8; ++k) {
        w[k] = lanczos4(t + 3 - k);
        sum += w[k];
      }
      for (int k = 0; k < 8; ++k) lz[k] = static_cast<float>(w[k] / sum);
    }

    float* cb = &cubic_[p * 4];
    const double t1 = t + 1.0, u = 1.0 - t;
    cb[0] = static_cast<float>(((-0.75 * t1 + 3.75) * t1 - 6.0) * t1 + 3.0);
    cb[1] = static_cast<float>(((1.25 * t - 2.25) * t) * t + 1.0);
    cb[2] = static_cast<float>(((1.25 * u - 2.25) * u) * u + 1.0);
    cb[3] = 1.0f - cb[0] - cb[1] - cb[2];

    linear_[p * 2] = static_cast<float>(1.0 - t);
    linear_[p * 2 + 1] = static_cast<float>(t);
  }

  for (auto& plane : planes_) plane.assign(n * n, 0.0f);
  if (mode_ != kBilinear)
    for (auto& plane : planesT_) plane.assign(n * n, 0.0f);
  const size_t pn = static_cast<size_t>(padded_);
  pad_.assign(pn * pn, 0.0f);
  hblur_.assign(pn * pn, 0.0f);
}

Paste::~Paste() = default;

void Paste::fillPlanes(const float* crop, float scale) {
  const size_t n2 = static_cast<size_t>(crop_) * static_cast<size_t>(crop_);
  struct Ctx {
    Paste* self;
    const float* crop;
    float scale;
    size_t n2;
  } ctx{this, crop, scale, n2};
  pool::parallelRange(3 * static_cast<size_t>(crop_), kGrain, [&ctx](size_t b, size_t e) {
    const size_t n = static_cast<size_t>(ctx.self->crop_);
    for (size_t r = b; r < e; ++r) {
      const size_t c = r / n, row = r % n;
      const float* src = ctx.crop + c * ctx.n2 + row * n;
      float* dst = ctx.self->planes_[c].data() + row * n;
      for (size_t i = 0; i < n; ++i) dst[i] = src[i] * ctx.scale;
    }
  });
}

void Paste::unsharpPlane(std::vector<float>& plane) {
  if (crop_ > kMaxSide) throw std::runtime_error("paste: side > 1024");
  struct Ctx {
    Paste* self;
    float* plane;
  } ctx{this, plane.data()};

  // Padded plane by reflection.
  pool::parallelRange(static_cast<size_t>(padded_), kGrain, [&ctx](size_t b, size_t e) {
    const Paste& p = *ctx.self;
    const int n = p.crop_, half = p.ksize_ / 2, P = p.padded_;
    for (size_t r = b; r < e; ++r) {
      const float* src = ctx.plane + static_cast<size_t>(reflect(static_cast<int>(r) - half, n)) * n;
      float* dst = ctx.self->pad_.data() + r * static_cast<size_t>(P);
      for (int q = 0; q < half; ++q) dst[q] = src[reflect(q - half, n)];
      std::memcpy(dst + half, src, static_cast<size_t>(n) * sizeof(float));
      for (int q = half + n; q < P; ++q) dst[q] = src[reflect(q - half, n)];
    }
  });

  // Horizontal pass; only windows that stay within a padded row are needed.
  pool::parallelRange(static_cast<size_t>(padded_), kGrain, [&ctx](size_t b, size_t e) {
    const Paste& p = *ctx.self;
    const int n = p.crop_, K = p.ksize_;
    const size_t P = static_cast<size_t>(p.padded_);
    const float* g = p.gauss_.data();
    for (size_t r = b; r < e; ++r) {
      const float* src = p.pad_.data() + r * P;
      float* h = ctx.self->hblur_.data() + r * P;
      taps(src, 1, g, K, h, n);
    }
  });

  // Vertical pass and sharpening.
  pool::parallelRange(static_cast<size_t>(crop_), kGrain, [&ctx](size_t b, size_t e) {
    const Paste& p = *ctx.self;
    const int n = p.crop_, K = p.ksize_;
    const size_t P = static_cast<size_t>(p.padded_);
    const float* g = p.gauss_.data();
    const float keep = 1.0f + p.amount_, amount = p.amount_;
    float blur[kMaxSide];
    for (size_t r = b; r < e; ++r) {
      taps(p.hblur_.data() + r * P, P, g, K, blur, n);
      float* x = ctx.plane + r * static_cast<size_t>(n);
      int col = 0;
      const v4 vkeep = splat(keep), vamount = splat(amount), zero = splat(0.0f), top = splat(255.0f);
      for (; col + 4 <= n; col += 4) {
        v4 v = load4(x + col) * vkeep - load4(blur + col) * vamount;
        v = v >= zero ? v : zero;  // NaN fails the test and becomes 0, as in clampByte
        v = v > top ? top : v;
        store4(x + col, v);
      }
      for (; col < n; ++col) x[col] = clampByte(x[col] * keep - blur[col] * amount);
    }
  });
}

template <int Mode>
inline Paste::v4 Paste::sampleRGB(int64_t ui, int64_t vi, int pu, int pv) const {
  const int64_t n = crop_;
  v4 out = splat(0.0f);
  if (Mode == kBilinear) {
    const float lu0 = linear_[pu * 2], lu1 = linear_[pu * 2 + 1];
    const float lv0 = linear_[pv * 2], lv1 = linear_[pv * 2 + 1];
    const bool i0in = ui >= 0, i1in = ui + 1 < n, j0in = vi >= 0, j1in = vi + 1 < n;
    for (int c = 0; c < 3; ++c) {
      const float* P = planes_[c].data();
      const float p00 = i0in && j0in ? P[vi * n + ui] : 0.0f, p10 = i1in && j0in ? P[vi * n + ui + 1] : 0.0f;
      const float p01 = i0in && j1in ? P[(vi + 1) * n + ui] : 0.0f;
      const float p11 = i1in && j1in ? P[(vi + 1) * n + ui + 1] : 0.0f;
      out[c] = (lu0 * p00 + lu1 * p10) * lv0 + (lu0 * p01 + lu1 * p11) * lv1;
    }
    return out;
  }

  constexpr int kTaps = Mode == kLanczos4 ? 8 : 4;
  constexpr int64_t kBack = Mode == kLanczos4 ? 3 : 1;
  const float* wx = Mode == kLanczos4 ? &lanczos_[pu * 8] : &cubic_[pu * 4];
  const float* wy = Mode == kLanczos4 ? &lanczos_[pv * 8] : &cubic_[pv * 4];
  const int64_t i0 = ui - kBack, j0 = vi - kBack;
  if (i0 >= 0 && i0 + kTaps <= n && j0 >= 0 && j0 + kTaps <= n) {
    // Interior: the window's row sums side by side in vector lanes, read down the columns
    // of the column-major copy; each lane adds its taps in increasing column order.
    v4 w[kTaps];
#pragma GCC unroll 8
    for (int k = 0; k < kTaps; ++k) w[k] = splat(wx[k]);
    const v4 wy0 = load4(wy), wy1 = kTaps == 8 ? load4(wy + 4) : wy0;
    v4 r0[4], r1[4];
    r0[3] = r1[3] = splat(0.0f);
    for (int c = 0; c < 3; ++c) {
      const float* base = planesT_[c].data() + i0 * n + j0;
      v4 a0 = splat(0.0f), a1 = a0;
#pragma GCC unroll 8
      for (int k = 0; k < kTaps; ++k) {
        a0 = a0 + load4(base + k * n) * w[k];
        if (kTaps == 8) a1 = a1 + load4(base + k * n + 4) * w[k];
      }
      r0[c] = a0 * wy0;
      r1[c] = a1 * wy1;
    }
    // The weighted row sums of the three channels turned so that lane c holds channel c:
    // the column sums then add them in increasing row order, all channels at once.
    v4 t[8];
    transpose4(r0, t);
    if (kTaps == 8) transpose4(r1, t + 4);
#pragma GCC unroll 8
    for (int k = 0; k < kTaps; ++k) out = out + t[k];
    return out;
  }
  // Edge: taps outside the crop contribute nothing.
  for (int c = 0; c < 3; ++c) {
    const float* P = planes_[c].data();
    float s = 0.0f;
    for (int kj = 0; kj < kTaps; ++kj) {
      const int64_t j = j0 + kj;
      if (j < 0 || j >= n) continue;
      float row = 0.0f;
      for (int ki = 0; ki < kTaps; ++ki) {
        const int64_t i = i0 + ki;
        if (i < 0 || i >= n) continue;
        row = row + P[j * n + i] * wx[ki];
      }
      s = s + wy[kj] * row;
    }
    out[c] = s;
  }
  return out;
}

template <int Mode>
void Paste::compositeRow(uint8_t* frame, int W, int x0, int xa, int xb, int y, double ib, double ic, double ie,
                         double iff) const {
  const int64_t n = crop_;
  const int64_t stride = n + 2;
  const int64_t rowU = toFixed((y * ib + ic) * 1024.0) + 16;
  const int64_t rowV = toFixed((y * ie + iff) * 1024.0) + 16;
  uint8_t* line = frame + static_cast<size_t>(y) * static_cast<size_t>(W) * 3;
  for (int x = xa; x <= xb; ++x) {
    const int64_t U = rowU + colU_[static_cast<size_t>(x - x0)];
    const int64_t V = rowV + colV_[static_cast<size_t>(x - x0)];
    const int64_t ui = U >> 10, vi = V >> 10;
    if (ui < -1 || ui >= n || vi < -1 || vi >= n) continue;
    const int pu = static_cast<int>((U >> 5) & 31), pv = static_cast<int>((V >> 5) & 31);

    // Bilinear mask weight. The linear weights are k/32, so the blend in float is exact and
    // equals T/1024 with T below: its rounding to nearest, ties to even, is done in integers.
    const uint8_t* m = &mask_[static_cast<size_t>((vi + 1) * stride + (ui + 1))];
    const int32_t top = (32 - pu) * m[0] + pu * m[1];
    const int32_t bottom = (32 - pu) * m[stride] + pu * m[stride + 1];
    const int32_t T = (32 - pv) * top + pv * bottom;
    int32_t a = T >> 10;
    const int32_t rem = T & 1023;
    a += (rem > 512 || (rem == 512 && (a & 1))) ? 1 : 0;
    if (a <= 0) continue;
    const float alpha = static_cast<float>(a) / 255.0f;
    const float keep = 1.0f - alpha;

    const v4 s = sampleRGB<Mode>(ui, vi, pu, pv);
    uint8_t* px = line + static_cast<size_t>(x) * 3;
    const v4 old = {static_cast<float>(px[0]), static_cast<float>(px[1]), static_cast<float>(px[2]), 0.0f};
    v4 out = old * splat(keep) + splat(alpha) * s;
    out = out >= splat(0.0f) ? out : splat(0.0f);  // NaN fails the test and becomes 0
    out = out > splat(255.0f) ? splat(255.0f) : out;
    const v4i bytes = __builtin_convertvector(out, v4i);  // truncates toward zero
    px[0] = static_cast<uint8_t>(bytes[0]);
    px[1] = static_cast<uint8_t>(bytes[1]);
    px[2] = static_cast<uint8_t>(bytes[2]);
  }
}

void Paste::compositeTail(uint8_t* frame, int W, int x0, int x1, int y0, int y1, double ib, double ic, double ie,
                          double iff) {
  // Bands of rows go to whichever chunk is free: the rows across the middle of the face hold
  // far more masked pixels than those at its top and bottom, and equal chunks of rows would
  // leave the threads that finish early waiting. Every pixel comes out the same wherever it runs.
  constexpr int kBand = 16;
  const size_t rows = static_cast<size_t>(y1 - y0 + 1);
  const size_t bands = (rows + kBand - 1) / kBand;
  std::atomic<size_t> next{0};
  struct Ctx {
    const Paste* self;
    uint8_t* frame;
    int W, x0, x1, y0, y1;
    double ib, ic, ie, iff;
    size_t bands;
    std::atomic<size_t>* next;
  } ctx{this, frame, W, x0, x1, y0, y1, ib, ic, ie, iff, bands, &next};
  pool::parallelRange(rows, kGrain, [&ctx](size_t, size_t) {
    const Paste& p = *ctx.self;
    auto row = p.mode_ == kBicubic ? &Paste::compositeRow<kBicubic>
               : p.mode_ == kBilinear ? &Paste::compositeRow<kBilinear>
                                      : &Paste::compositeRow<kLanczos4>;
    for (size_t band; (band = ctx.next->fetch_add(1, std::memory_order_relaxed)) < ctx.bands;) {
      const int ya = ctx.y0 + static_cast<int>(band) * kBand, yb = std::min(ctx.y1, ya + kBand - 1);
      // Strips of columns down the band's rows keep the sampling window of the crop in cache.
      constexpr int kStrip = 64;
      for (int xa = ctx.x0; xa <= ctx.x1; xa += kStrip) {
        const int xb = std::min(ctx.x1, xa + kStrip - 1);
        for (int y = ya; y <= yb; ++y) (p.*row)(ctx.frame, ctx.W, ctx.x0, xa, xb, y, ctx.ib, ctx.ic, ctx.ie, ctx.iff);
      }
    }
  });
}

void Paste::composite(const float* crop, float scale, const float* M, uint8_t* frame, int W, int H) {
  if (!crop || !M || !frame) throw std::runtime_error("paste: null buffer");
  for (int i = 0; i < 6; ++i)
    if (!std::isfinite(M[i])) throw std::runtime_error("paste: transform not finite");
  const float a = M[0], b = M[1], c = M[2], d = M[3], e = M[4], f = M[5];
  const double det = double(a) * double(e) - double(b) * double(d);
  if (det == 0.0 || W <= 0 || H <= 0) return;

  // Box of the crop's footprint with a 4-pixel margin, in float as the transform is given.
  // Products can overflow to infinity (and sums to NaN) for huge coefficients: such a side
  // of the box is the frame's edge.
  const float lo = -4.0f, hi = static_cast<float>(crop_) + 3.0f;
  const float cx[4] = {lo, hi, lo, hi}, cy[4] = {lo, lo, hi, hi};
  double minX = std::numeric_limits<double>::infinity(), maxX = -minX, minY = minX, maxY = -minX;
  bool nanX = false, nanY = false;
  for (int k = 0; k < 4; ++k) {
    const float X = (b * cy[k] + a * cx[k]) + c;
    const float Y = (e * cy[k] + d * cx[k]) + f;
    nanX = nanX || X != X;
    nanY = nanY || Y != Y;
    minX = std::min(minX, double(X));
    maxX = std::max(maxX, double(X));
    minY = std::min(minY, double(Y));
    maxY = std::max(maxY, double(Y));
  }
  auto lower = [](double v, bool nan, int size) {
    if (nan) return 0;
    v = std::floor(v);
    return v <= 0.0 ? 0 : v >= size ? size : static_cast<int>(v);
  };
  auto upper = [](double v, bool nan, int size) {
    if (nan) return size - 1;
    v = std::ceil(v);
    return v >= size - 1 ? size - 1 : v < 0.0 ? -1 : static_cast<int>(v);
  };
  const int x0 = lower(minX, nanX, W), x1 = upper(maxX, nanX, W);
  const int y0 = lower(minY, nanY, H), y1 = upper(maxY, nanY, H);
  if (x0 > x1 || y0 > y1) return;

  const double inv = 1.0 / det;
  const double ia = e * inv, ib = (-b) * inv, id = (-d) * inv, ie = a * inv;
  const double ic = -(c * ia + f * ib), iff = -(c * id + f * ie);

  const size_t cols = static_cast<size_t>(x1 - x0 + 1);
  if (colU_.size() < cols) {
    colU_.resize(cols);
    colV_.resize(cols);
  }
  for (int x = x0; x <= x1; ++x) {
    colU_[static_cast<size_t>(x - x0)] = toFixed(x * ia * 1024.0);
    colV_[static_cast<size_t>(x - x0)] = toFixed(x * id * 1024.0);
  }

  fillPlanes(crop, scale);
  for (auto& plane : planes_) unsharpPlane(plane);
  if (mode_ != kBilinear) {
    struct Ctx {
      Paste* self;
    } ctx{this};
    pool::parallelRange(static_cast<size_t>(crop_), kGrain, [&ctx](size_t b, size_t e) {
      // Columns b..e-1 of each plane become rows, in tiles that stay in cache.
      constexpr size_t kTile = 16;
      const size_t n = static_cast<size_t>(ctx.self->crop_);
      for (int c = 0; c < 3; ++c) {
        const float* src = ctx.self->planes_[c].data();
        float* dst = ctx.self->planesT_[c].data();
        for (size_t j0 = 0; j0 < n; j0 += kTile)
          for (size_t i = b; i < e; ++i)
            for (size_t j = j0; j < std::min(n, j0 + kTile); ++j) dst[i * n + j] = src[j * n + i];
      }
    });
  }
  compositeTail(frame, W, x0, x1, y0, y1, ib, ic, ie, iff);
}

}  // namespace le
