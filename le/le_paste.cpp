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

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace le {
namespace {

constexpr int kPhases = 32;
constexpr int kMaxSide = 1024;
constexpr size_t kGrain = 64;
constexpr int kStrip = 64;  // columns of a strip of the composite
// Column-major planes for Lanczos and bicubic sampling: each crop column holds its R, G and
// B runs side by side at fixed distances, so a window's loads need one base address. The
// runs are a little longer than the largest side, which keeps the columns of a window off a
// single cache set.
constexpr int64_t kChannel = kMaxSide + 16;
constexpr int64_t kColumn = 3 * kChannel;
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
__attribute__((always_inline)) inline void tapsBody(const float* src, size_t stride, const float* g, int K, float* out,
                                                    int count) {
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

void taps(const float* src, size_t stride, const float* g, int K, float* out, int count) {
  tapsBody(src, stride, g, K, out, count);
}

// What the sampling reads: the sharpened planes (column-major for modes 0 and 1) and the
// phase tables.
struct Source {
  int64_t n;
  int64_t col;  // distance between columns of the column-major planes
  const float* plane[3];
  const float* lanczos;
  const float* cubic;
  const float* linear;
};

// A frame pixel whose inverse-mapped sample lands in the crop with a non-zero mask weight.
struct Visible {
  int32_t x, ui, vi, pu, pv, alpha;  // alpha in 1..255
};

// The sampled R, G, B values in lanes 0 to 2.
template <int Mode>
__attribute__((always_inline)) inline v4 sampleRGB(const Source& s, int64_t ui, int64_t vi, int pu, int pv) {
  const int64_t n = s.n;
  v4 out = splat(0.0f);
  if (Mode == Paste::kBilinear) {
    const float lu0 = s.linear[pu * 2], lu1 = s.linear[pu * 2 + 1];
    const float lv0 = s.linear[pv * 2], lv1 = s.linear[pv * 2 + 1];
    if (ui >= 0 && ui + 1 < n && vi >= 0 && vi + 1 < n) {
      for (int c = 0; c < 3; ++c) {
        const float* P = s.plane[c] + vi * n + ui;
        out[c] = (lu0 * P[0] + lu1 * P[1]) * lv0 + (lu0 * P[n] + lu1 * P[n + 1]) * lv1;
      }
      return out;
    }
    const bool i0in = ui >= 0, i1in = ui + 1 < n, j0in = vi >= 0, j1in = vi + 1 < n;
    for (int c = 0; c < 3; ++c) {
      const float* P = s.plane[c];
      const float p00 = i0in && j0in ? P[vi * n + ui] : 0.0f, p10 = i1in && j0in ? P[vi * n + ui + 1] : 0.0f;
      const float p01 = i0in && j1in ? P[(vi + 1) * n + ui] : 0.0f;
      const float p11 = i1in && j1in ? P[(vi + 1) * n + ui + 1] : 0.0f;
      out[c] = (lu0 * p00 + lu1 * p10) * lv0 + (lu0 * p01 + lu1 * p11) * lv1;
    }
    return out;
  }

  constexpr int kTaps = Mode == Paste::kLanczos4 ? 8 : 4;
  constexpr int64_t kBack = Mode == Paste::kLanczos4 ? 3 : 1;
  const float* wx = Mode == Paste::kLanczos4 ? &s.lanczos[pu * 8] : &s.cubic[pu * 4];
  const float* wy = Mode == Paste::kLanczos4 ? &s.lanczos[pv * 8] : &s.cubic[pv * 4];
  const int64_t i0 = ui - kBack, j0 = vi - kBack;
  if (i0 >= 0 && i0 + kTaps <= n && j0 >= 0 && j0 + kTaps <= n) {
    // Interior: the window's row sums side by side in vector lanes, read down the columns
    // of the column-major planes; each lane adds its taps in increasing column order.
    v4 w[kTaps];
#pragma GCC unroll 8
    for (int k = 0; k < kTaps; ++k) w[k] = splat(wx[k]);
    const v4 wy0 = load4(wy), wy1 = kTaps == 8 ? load4(wy + 4) : wy0;
    v4 r0[4], r1[4];
    r0[3] = r1[3] = splat(0.0f);
    for (int c = 0; c < 3; ++c) {
      const float* base = s.plane[c] + i0 * s.col + j0;
      v4 a0 = splat(0.0f), a1 = a0;
#pragma GCC unroll 8
      for (int k = 0; k < kTaps; ++k) {
        a0 = a0 + load4(base + k * s.col) * w[k];
        if (kTaps == 8) a1 = a1 + load4(base + k * s.col + 4) * w[k];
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
    const float* P = s.plane[c];
    float sum = 0.0f;
    for (int kj = 0; kj < kTaps; ++kj) {
      const int64_t j = j0 + kj;
      if (j < 0 || j >= n) continue;
      float row = 0.0f;
      for (int ki = 0; ki < kTaps; ++ki) {
        const int64_t i = i0 + ki;
        if (i < 0 || i >= n) continue;
        row = row + P[i * s.col + j] * wx[ki];
      }
      sum = sum + wy[kj] * row;
    }
    out[c] = sum;
  }
  return out;
}

__attribute__((always_inline)) inline void blendPixel(uint8_t* px, v4 s, int32_t a) {
  const float alpha = static_cast<float>(a) / 255.0f;
  const float keep = 1.0f - alpha;
  const v4 old = {static_cast<float>(px[0]), static_cast<float>(px[1]), static_cast<float>(px[2]), 0.0f};
  v4 out = old * splat(keep) + splat(alpha) * s;
  out = out >= splat(0.0f) ? out : splat(0.0f);  // NaN fails the test and becomes 0
  out = out > splat(255.0f) ? splat(255.0f) : out;
  const v4i bytes = __builtin_convertvector(out, v4i);  // truncates toward zero
  px[0] = static_cast<uint8_t>(bytes[0]);
  px[1] = static_cast<uint8_t>(bytes[1]);
  px[2] = static_cast<uint8_t>(bytes[2]);
}

template <int Mode>
void blendRow(const Source& s, const Visible* vis, int count, uint8_t* line) {
  for (int k = 0; k < count; ++k) {
    const Visible& p = vis[k];
    blendPixel(line + static_cast<size_t>(p.x) * 3, sampleRGB<Mode>(s, p.ui, p.vi, p.pu, p.pv), p.alpha);
  }
}

using TapsFn = void (*)(const float*, size_t, const float*, int, float*, int);
using BlendFn = void (*)(const Source&, const Visible*, int, uint8_t*);

#if defined(__x86_64__)
// The same sums eight lanes at a time; each lane is one output element, so its operations
// keep the scalar order.
__attribute__((target("avx2"))) void tapsAvx2(const float* src, size_t stride, const float* g, int K, float* out,
                                              int count) {
  int i = 0;
  for (; i + 32 <= count; i += 32) {
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    const float* p = src + i;
    for (int k = 0; k < K; ++k, p += stride) {
      const __m256 w = _mm256_set1_ps(g[k]);
      a0 = _mm256_add_ps(a0, _mm256_mul_ps(w, _mm256_loadu_ps(p)));
      a1 = _mm256_add_ps(a1, _mm256_mul_ps(w, _mm256_loadu_ps(p + 8)));
      a2 = _mm256_add_ps(a2, _mm256_mul_ps(w, _mm256_loadu_ps(p + 16)));
      a3 = _mm256_add_ps(a3, _mm256_mul_ps(w, _mm256_loadu_ps(p + 24)));
    }
    _mm256_storeu_ps(out + i, a0);
    _mm256_storeu_ps(out + i + 8, a1);
    _mm256_storeu_ps(out + i + 16, a2);
    _mm256_storeu_ps(out + i + 24, a3);
  }
  for (; i + 8 <= count; i += 8) {
    __m256 a = _mm256_setzero_ps();
    const float* p = src + i;
    for (int k = 0; k < K; ++k, p += stride) a = _mm256_add_ps(a, _mm256_mul_ps(_mm256_set1_ps(g[k]), _mm256_loadu_ps(p)));
    _mm256_storeu_ps(out + i, a);
  }
  tapsBody(src + i, stride, g, K, out + i, count - i);
}

// The weighted row sums of the three channels (row k of the window in lane k) added in
// increasing row order, channel c in lane c. A per-half 4 x 4 transpose of (R, G, B, 0)
// puts row k in the low half and row k + 4 in the high half. The sums start from the first
// term rather than from 0, which can change only the sign of a zero result: no byte differs.
__attribute__((target("avx2"), always_inline)) inline v4 addRowsAvx2(__m256 r, __m256 g, __m256 b) {
  const __m256 zero = _mm256_setzero_ps();
  const __m256 rg0 = _mm256_unpacklo_ps(r, g), rg1 = _mm256_unpackhi_ps(r, g);
  const __m256 b0 = _mm256_unpacklo_ps(b, zero), b1 = _mm256_unpackhi_ps(b, zero);
  const __m256 t0 = _mm256_shuffle_ps(rg0, b0, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 t1 = _mm256_shuffle_ps(rg0, b0, _MM_SHUFFLE(3, 2, 3, 2));
  const __m256 t2 = _mm256_shuffle_ps(rg1, b1, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 t3 = _mm256_shuffle_ps(rg1, b1, _MM_SHUFFLE(3, 2, 3, 2));
  __m128 out = _mm256_castps256_ps128(t0);
  out = _mm_add_ps(out, _mm256_castps256_ps128(t1));
  out = _mm_add_ps(out, _mm256_castps256_ps128(t2));
  out = _mm_add_ps(out, _mm256_castps256_ps128(t3));
  out = _mm_add_ps(out, _mm256_extractf128_ps(t0, 1));
  out = _mm_add_ps(out, _mm256_extractf128_ps(t1, 1));
  out = _mm_add_ps(out, _mm256_extractf128_ps(t2, 1));
  out = _mm_add_ps(out, _mm256_extractf128_ps(t3, 1));
  v4 v;
  std::memcpy(&v, &out, sizeof v);
  return v;
}

// Interior Lanczos windows of two pixels at once, with the eight rows of a window in the
// eight lanes: each lane sums its row's taps in increasing column order, as the four-lane
// path does. Two pixels interleave their chains of additions, which bound the speed.
__attribute__((target("avx2"), always_inline)) inline void lanczosPairAvx2(const Source& s, const Visible& p,
                                                                           const Visible& q, v4& sp, v4& sq) {
  const float* wxp = &s.lanczos[p.pu * 8];
  const float* wxq = &s.lanczos[q.pu * 8];
  const float* bp = s.plane[0] + (p.ui - 3) * kColumn + (p.vi - 3);
  const float* bq = s.plane[0] + (q.ui - 3) * kColumn + (q.vi - 3);
  constexpr int64_t g = kChannel, b = 2 * kChannel;
  __m256 ap[3], aq[3];
  {
    const __m256 wp = _mm256_set1_ps(wxp[0]), wq = _mm256_set1_ps(wxq[0]);
    ap[0] = _mm256_mul_ps(_mm256_loadu_ps(bp), wp);
    ap[1] = _mm256_mul_ps(_mm256_loadu_ps(bp + g), wp);
    ap[2] = _mm256_mul_ps(_mm256_loadu_ps(bp + b), wp);
    aq[0] = _mm256_mul_ps(_mm256_loadu_ps(bq), wq);
    aq[1] = _mm256_mul_ps(_mm256_loadu_ps(bq + g), wq);
    aq[2] = _mm256_mul_ps(_mm256_loadu_ps(bq + b), wq);
  }
#pragma GCC unroll 8
  for (int k = 1; k < 8; ++k) {
    const __m256 wp = _mm256_set1_ps(wxp[k]), wq = _mm256_set1_ps(wxq[k]);
    const float* cp = bp + k * kColumn;
    const float* cq = bq + k * kColumn;
    ap[0] = _mm256_add_ps(ap[0], _mm256_mul_ps(_mm256_loadu_ps(cp), wp));
    ap[1] = _mm256_add_ps(ap[1], _mm256_mul_ps(_mm256_loadu_ps(cp + g), wp));
    ap[2] = _mm256_add_ps(ap[2], _mm256_mul_ps(_mm256_loadu_ps(cp + b), wp));
    aq[0] = _mm256_add_ps(aq[0], _mm256_mul_ps(_mm256_loadu_ps(cq), wq));
    aq[1] = _mm256_add_ps(aq[1], _mm256_mul_ps(_mm256_loadu_ps(cq + g), wq));
    aq[2] = _mm256_add_ps(aq[2], _mm256_mul_ps(_mm256_loadu_ps(cq + b), wq));
  }
  const __m256 wyp = _mm256_loadu_ps(&s.lanczos[p.pv * 8]), wyq = _mm256_loadu_ps(&s.lanczos[q.pv * 8]);
  sp = addRowsAvx2(_mm256_mul_ps(ap[0], wyp), _mm256_mul_ps(ap[1], wyp), _mm256_mul_ps(ap[2], wyp));
  sq = addRowsAvx2(_mm256_mul_ps(aq[0], wyq), _mm256_mul_ps(aq[1], wyq), _mm256_mul_ps(aq[2], wyq));
}

__attribute__((target("avx2"))) void blendRowLanczosAvx2(const Source& s, const Visible* vis, int count, uint8_t* line) {
  const int64_t n = s.n;
  auto interior = [n](const Visible& p) { return p.ui >= 3 && p.ui + 5 <= n && p.vi >= 3 && p.vi + 5 <= n; };
  int k = 0;
  while (k < count) {
    const Visible& p = vis[k];
    if (k + 1 < count && interior(p) && interior(vis[k + 1])) {
      const Visible& q = vis[k + 1];
      v4 sp, sq;
      lanczosPairAvx2(s, p, q, sp, sq);
      blendPixel(line + static_cast<size_t>(p.x) * 3, sp, p.alpha);
      blendPixel(line + static_cast<size_t>(q.x) * 3, sq, q.alpha);
      k += 2;
    } else {
      blendPixel(line + static_cast<size_t>(p.x) * 3, sampleRGB<Paste::kLanczos4>(s, p.ui, p.vi, p.pu, p.pv), p.alpha);
      k += 1;
    }
  }
}

// The four-lane paths in the shorter AVX encoding.
template <int Mode>
__attribute__((target("avx2"))) void blendRowAvx2(const Source& s, const Visible* vis, int count, uint8_t* line) {
  for (int k = 0; k < count; ++k) {
    const Visible& p = vis[k];
    blendPixel(line + static_cast<size_t>(p.x) * 3, sampleRGB<Mode>(s, p.ui, p.vi, p.pu, p.pv), p.alpha);
  }
}
#endif

// The kernels for this processor, chosen once.
struct Kernels {
  TapsFn taps;
  BlendFn blend[3];
};

const Kernels& kernels() {
  static const Kernels k = [] {
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2"))
      return Kernels{tapsAvx2, {blendRowLanczosAvx2, blendRowAvx2<Paste::kBicubic>, blendRowAvx2<Paste::kBilinear>}};
#endif
    return Kernels{taps, {blendRow<Paste::kLanczos4>, blendRow<Paste::kBicubic>, blendRow<Paste::kBilinear>}};
  }();
  return k;
}

// First index in [lo, hi) where pred turns true, pred being false then true over the range.
template <typename Pred>
int firstTrue(int lo, int hi, Pred pred) {
  while (lo < hi) {
    const int mid = lo + (hi - lo) / 2;
    if (pred(mid))
      hi = mid;
    else
      lo = mid + 1;
  }
  return lo;
}

// The columns [first, end) of a table whose entries t[k] + base are monotonic in k (rising
// when rising is set) where lo <= t[k] + base < hi: one interval, found by bisection.
void insideRange(const int64_t* t, int count, int64_t base, int64_t lo, int64_t hi, bool rising, int& first,
                 int& end) {
  if (rising) {
    first = firstTrue(0, count, [&](int k) { return t[k] + base >= lo; });
    end = firstTrue(first, count, [&](int k) { return t[k] + base >= hi; });
  } else {
    first = firstTrue(0, count, [&](int k) { return t[k] + base < hi; });
    end = firstTrue(first, count, [&](int k) { return t[k] + base < lo; });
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

  if (mode_ == kBilinear)
    for (auto& plane : planes_) plane.assign(n * n, 0.0f);
  else
    columns_.assign(n * static_cast<size_t>(kColumn), 0.0f);
  for (auto& h : hblur_) h.assign(static_cast<size_t>(padded_) * n, 0.0f);
}

Paste::~Paste() = default;

void Paste::sharpen(const float* crop, float scale) {
  if (crop_ > kMaxSide) throw std::runtime_error("paste: side > 1024");
  struct Ctx {
    Paste* self;
    const float* crop;
    float scale;
  } ctx{this, crop, scale};

  // Horizontal pass of each padded row, all planes in one job: a padded row is built from
  // the crop by reflection and blurred while in cache. Only windows within a row are needed.
  pool::parallelRange(3 * static_cast<size_t>(padded_), kGrain, [&ctx](size_t b, size_t e) {
    const Paste& p = *ctx.self;
    const int n = p.crop_, half = p.ksize_ / 2, P = p.padded_, K = p.ksize_;
    const size_t n2 = static_cast<size_t>(n) * static_cast<size_t>(n);
    const TapsFn taps = kernels().taps;
    float row[3 * kMaxSide];  // padded side at most 1024 + 2 x 1024
    for (size_t idx = b; idx < e; ++idx) {
      const size_t c = idx / static_cast<size_t>(P), r = idx % static_cast<size_t>(P);
      const float* src = ctx.crop + c * n2 + static_cast<size_t>(reflect(static_cast<int>(r) - half, n)) * n;
      for (int q = 0; q < half; ++q) row[q] = src[reflect(q - half, n)] * ctx.scale;
      int i = 0;
      for (; i + 4 <= n; i += 4) store4(row + half + i, load4(src + i) * splat(ctx.scale));
      for (; i < n; ++i) row[half + i] = src[i] * ctx.scale;
      for (int q = half + n; q < P; ++q) row[q] = src[reflect(q - half, n)] * ctx.scale;
      taps(row, 1, p.gauss_.data(), K, ctx.self->hblur_[c].data() + r * static_cast<size_t>(n), n);
    }
  });

  // Vertical pass and sharpening, all planes in one job, stored in the layout the sampling
  // reads; groups of rows go down the columns of a column-major plane together.
  pool::parallelRange(3 * static_cast<size_t>(crop_), kGrain, [&ctx](size_t b, size_t e) {
    const Paste& p = *ctx.self;
    const size_t n = static_cast<size_t>(p.crop_), n2 = n * n;
    const int K = p.ksize_;
    const bool columnMajor = p.mode_ != kBilinear;
    const float* g = p.gauss_.data();
    const float keep = 1.0f + p.amount_, amount = p.amount_;
    const TapsFn taps = kernels().taps;
    constexpr size_t kGroup = 8;
    float blur[kMaxSide];
    float rows[kGroup][kMaxSide];
    for (size_t idx = b; idx < e;) {
      const size_t c = idx / n, r0 = idx % n;
      const size_t count = std::min({kGroup, e - idx, n - r0});
      float* plane = columnMajor ? ctx.self->columns_.data() + c * kChannel : ctx.self->planes_[c].data();
      for (size_t k = 0; k < count; ++k) {
        const size_t r = r0 + k;
        taps(p.hblur_[c].data() + r * n, n, g, K, blur, static_cast<int>(n));
        const float* src = ctx.crop + c * n2 + r * n;
        float* x = columnMajor ? rows[k] : plane + r * n;
        size_t col = 0;
        const v4 vkeep = splat(keep), vamount = splat(amount), vscale = splat(ctx.scale), zero = splat(0.0f),
                 top = splat(255.0f);
        for (; col + 4 <= n; col += 4) {
          v4 v = (load4(src + col) * vscale) * vkeep - load4(blur + col) * vamount;
          v = v >= zero ? v : zero;  // NaN fails the test and becomes 0, as in clampByte
          v = v > top ? top : v;
          store4(x + col, v);
        }
        for (; col < n; ++col) x[col] = clampByte((src[col] * ctx.scale) * keep - blur[col] * amount);
      }
      if (columnMajor) {
        size_t col = 0;
        if (count == kGroup)
          for (; col + 4 <= n; col += 4)
            for (size_t k = 0; k < kGroup; k += 4) {
              const v4 in[4] = {load4(rows[k] + col), load4(rows[k + 1] + col), load4(rows[k + 2] + col),
                                load4(rows[k + 3] + col)};
              v4 out[4];
              transpose4(in, out);
              for (size_t j = 0; j < 4; ++j) store4(plane + (col + j) * kColumn + r0 + k, out[j]);
            }
        for (; col < n; ++col)
          for (size_t k = 0; k < count; ++k) plane[col * kColumn + r0 + k] = rows[k][col];
      }
      idx += count;
    }
  });
}

void Paste::compositeRow(uint8_t* frame, int W, int x0, int xa, int xb, int y, double ib, double ic, double ie,
                         double iff) const {
  const int64_t n = crop_;
  const int64_t stride = n + 2;
  const int64_t rowU = toFixed((y * ib + ic) * 1024.0) + 16;
  const int64_t rowV = toFixed((y * ie + iff) * 1024.0) + 16;
  // The columns whose samples land in the crop (-1 <= ui, vi < crop): the column terms are
  // monotonic in x, so they form one interval of the strip.
  const int count = xb - xa + 1;
  const int64_t* tu = colU_.data() + (xa - x0);
  const int64_t* tv = colV_.data() + (xa - x0);
  int uFirst, uEnd, vFirst, vEnd;
  insideRange(tu, count, rowU, -1024, n * 1024, tu[count - 1] >= tu[0], uFirst, uEnd);
  insideRange(tv, count, rowV, -1024, n * 1024, tv[count - 1] >= tv[0], vFirst, vEnd);
  const int first = std::max(uFirst, vFirst), end = std::min(uEnd, vEnd);
  if (first >= end) return;

  Visible vis[kStrip];
  int visible = 0;
  for (int k = first; k < end; ++k) {
    const int64_t U = rowU + tu[k], V = rowV + tv[k];
    const int64_t ui = U >> 10, vi = V >> 10;
    const int32_t pu = static_cast<int32_t>((U >> 5) & 31), pv = static_cast<int32_t>((V >> 5) & 31);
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
    vis[visible++] = Visible{xa + k, static_cast<int32_t>(ui), static_cast<int32_t>(vi), pu, pv, a};
  }
  if (visible == 0) return;
  const float* col = columns_.data();
  const Source src = mode_ == kBilinear ? Source{n, 0, {planes_[0].data(), planes_[1].data(), planes_[2].data()},
                                                 lanczos_.data(), cubic_.data(), linear_.data()}
                                        : Source{n, kColumn, {col, col + kChannel, col + 2 * kChannel},
                                                 lanczos_.data(), cubic_.data(), linear_.data()};
  kernels().blend[mode_](src, vis, visible, frame + static_cast<size_t>(y) * static_cast<size_t>(W) * 3);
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
    for (size_t band; (band = ctx.next->fetch_add(1, std::memory_order_relaxed)) < ctx.bands;) {
      const int ya = ctx.y0 + static_cast<int>(band) * kBand, yb = std::min(ctx.y1, ya + kBand - 1);
      // Strips of columns down the band's rows keep the sampling window of the crop in cache.
      for (int xa = ctx.x0; xa <= ctx.x1; xa += kStrip) {
        const int xb = std::min(ctx.x1, xa + kStrip - 1);
        for (int y = ya; y <= yb; ++y) p.compositeRow(ctx.frame, ctx.W, ctx.x0, xa, xb, y, ctx.ib, ctx.ic, ctx.ie, ctx.iff);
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

  sharpen(crop, scale);
  compositeTail(frame, W, x0, x1, y0, y1, ib, ic, ie, iff);
}

}  // namespace le
