// com.vantorix.int8::Int8ConvVNNI: a 2-D convolution of a float input with int8 weights
// (one float scale per output channel). The input is quantized to unsigned 8 bits on every
// call, products are summed exactly in 32-bit integers, and the zero point is taken out
// afterwards with per-tap weight sums, so padding contributes exactly zero.
#include "int8conv_vnni.h"

#include "le_checked.h"
#include "le_pool.h"
#include "le_env.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace le {
namespace {

struct Prof {
  std::atomic<int64_t> minmax{0}, transpose{0}, gemm{0}, requant{0};
  bool on = false;
  Prof() {
    std::lock_guard<std::recursive_mutex> envLock(le::envMutex());
    const char* v = std::getenv("LE_INT8_PROF");
    on = v && v[0] == '1';
  }
  ~Prof() {
    if (on)
      std::fprintf(stderr,
                   "[int8 prof] minmax %.0f  transpose %.0f  gemm %.0f  requant %.0f  (ms total over all convs/runs)\n",
                   double(minmax.load()) / 1e6, double(transpose.load()) / 1e6, double(gemm.load()) / 1e6,
                   double(requant.load()) / 1e6);
  }
};
Prof g_prof;

using Clock = std::chrono::steady_clock;

int64_t nsSince(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
}

// Adds the time of its scope to a counter when profiling is on.
struct ProfScope {
  std::atomic<int64_t>& counter;
  Clock::time_point t0;
  explicit ProfScope(std::atomic<int64_t>& c) : counter(c), t0(g_prof.on ? Clock::now() : Clock::time_point{}) {}
  ~ProfScope() {
    if (g_prof.on) counter.fetch_add(nsSince(t0), std::memory_order_relaxed);
  }
};

// Largest Cg x KH x KW whose sums of 8-bit products stay inside int32 (255 x 128 x K).
constexpr int64_t kMaxTaps = std::numeric_limits<int32_t>::max() / (255 * 128);
// Attribute values beyond this are refused, so output-size arithmetic cannot overflow.
constexpr int64_t kMaxAttr = std::numeric_limits<int32_t>::max();

size_t checkedMul(size_t a, size_t b) { return le::checkedMul(a, b, "Int8ConvVNNI: tensor size overflows"); }

std::string dimsText(const std::vector<int64_t>& s) {
  std::string t = "[";
  for (size_t i = 0; i < s.size(); ++i) t += (i ? ", " : "") + std::to_string(s[i]);
  return t + "]";
}

float roundEven(float v) { return std::nearbyint(v); }  // default rounding: nearest, ties to even

// dst[i x stride] = clamp(round_to_nearest_even(x[i] / scale) + zp, 0, 255). The quotient
// is limited to +-512 first (the result clamps the same), and adding and taking away
// 1.5 x 2^23 rounds it to an integer in the default rounding mode (nearest, ties to even),
// exactly as nearbyint does but without a library call per value.
void quantizeChannel(const float* __restrict x, size_t count, float scale, int32_t zp, uint8_t* __restrict dst,
                     size_t stride) {
  constexpr float kRound = 12582912.f;  // 1.5 x 2^23
  const float z = float(zp);
  for (size_t i = 0; i < count; ++i) {
    const float v = std::min(512.f, std::max(-512.f, x[i] / scale));
    const float q = (v + kRound) - kRound;
    dst[i * stride] = uint8_t(std::min(255.f, std::max(0.f, q + z)));
  }
}

struct Int8ConvKernel {
  int64_t sH = 1, sW = 1, pT = 0, pL = 0, pB = 0, pR = 0, dH = 1, dW = 1, group = 1;

  // Captured from W on the first run.
  std::once_flag once;
  std::vector<int64_t> wShape;
  int64_t Cg = 0, CinPad = 0, M = 0, KH = 0, KW = 0, K = 0;
  std::vector<int8_t> weights;     // [tap][ci][oc]: the output channels of one input channel contiguous
  std::vector<int32_t> tapSums;    // [tap][oc]
  std::vector<int32_t> totalSums;  // [oc]

  explicit Int8ConvKernel(const OrtKernelInfo* info);
  OrtStatusPtr ComputeV2(OrtKernelContext* context);

 private:
  void capture(const Ort::ConstValue& w, const std::vector<int64_t>& shape);
  void compute(OrtKernelContext* context);
};

std::vector<int64_t> intsAttr(const Ort::ConstKernelInfo& info, const char* name) {
  try {
    return info.GetAttributes<int64_t>(name);
  } catch (const Ort::Exception&) {
    return {};  // absent: the default stands
  }
}

Int8ConvKernel::Int8ConvKernel(const OrtKernelInfo* infoPtr) {
  Ort::ConstKernelInfo info(infoPtr);
  const std::vector<int64_t> s = intsAttr(info, "strides");
  if (s.size() >= 2) sH = s[0], sW = s[1];
  const std::vector<int64_t> p = intsAttr(info, "pads");
  if (p.size() >= 4) pT = p[0], pL = p[1], pB = p[2], pR = p[3];
  const std::vector<int64_t> d = intsAttr(info, "dilations");
  if (d.size() >= 2) dH = d[0], dW = d[1];
  try {
    group = info.GetAttribute<int64_t>("group");
  } catch (const Ort::Exception&) {
  }
  if (group != 1)
    throw std::runtime_error("Int8ConvVNNI: group " + std::to_string(group) +
                             " is not supported; this kernel computes single-group convolutions only");
  if (sH < 0 || sW < 0 || sH > kMaxAttr || sW > kMaxAttr)
    throw std::runtime_error("Int8ConvVNNI: strides " + dimsText({sH, sW}) + " out of range");
  if (dH < 1 || dW < 1 || dH > kMaxAttr || dW > kMaxAttr)
    throw std::runtime_error("Int8ConvVNNI: dilations " + dimsText({dH, dW}) + " must be at least 1");
  for (int64_t v : {pT, pL, pB, pR})
    if (v < -kMaxAttr || v > kMaxAttr) throw std::runtime_error("Int8ConvVNNI: pads " + dimsText(p) + " out of range");
}

void Int8ConvKernel::capture(const Ort::ConstValue& w, const std::vector<int64_t>& shape) {
  for (int64_t v : shape)
    if (v < 1) throw std::runtime_error("Int8ConvVNNI: W must be [M, Cg, KH, KW] with every dimension >= 1, got " +
                                        dimsText(shape));
  if (shape[1] > kMaxTaps || shape[2] > kMaxTaps || shape[3] > kMaxTaps ||
      shape[1] * shape[2] * shape[3] > kMaxTaps)
    throw std::runtime_error("Int8ConvVNNI: W " + dimsText(shape) + " has more than " + std::to_string(kMaxTaps) +
                             " taps per output, too many for exact 32-bit sums");
  M = shape[0], Cg = shape[1], KH = shape[2], KW = shape[3];
  K = Cg * KH * KW;
  CinPad = (Cg + 3) / 4 * 4;
  const size_t taps = size_t(KH * KW);
  const size_t m = size_t(M);
  const int8_t* src = w.GetTensorData<int8_t>();
  weights.assign(checkedMul(checkedMul(taps, size_t(Cg)), m), 0);
  tapSums.assign(checkedMul(taps, m), 0);
  totalSums.assign(m, 0);
  for (size_t oc = 0; oc < m; ++oc)
    for (size_t ci = 0; ci < size_t(Cg); ++ci)
      for (size_t t = 0; t < taps; ++t) {
        const int8_t v = src[(oc * size_t(Cg) + ci) * taps + t];
        weights[(t * size_t(Cg) + ci) * m + oc] = v;
        tapSums[t * m + oc] += v;
        totalSums[oc] += v;
      }
  wShape = shape;
}

// acc[oc] += sum over ci of q[ci] x w[ci][oc]. The products of unsigned 8-bit activations
// and signed 8-bit weights are summed in int32 (never in 16-bit pairs, which saturate).
// Output channels go in blocks of kOcBlock whose sums stay in registers across the input
// channels; the pointers never alias, which lets each block vectorize. On x86-64 an AVX2
// copy is chosen on first use when the processor has it (a plain check, not an ifunc, which
// would run before sanitizer runtimes start); the sums are the same.
constexpr size_t kOcBlock = 16;

__attribute__((always_inline)) inline void accumulateTapBody(int32_t* __restrict acc, const uint8_t* __restrict q,
                                                             const int8_t* __restrict w, size_t cg, size_t m) {
  size_t ob = 0;
  for (; ob + kOcBlock <= m; ob += kOcBlock) {
    int32_t a[kOcBlock];
    for (size_t j = 0; j < kOcBlock; ++j) a[j] = acc[ob + j];
    const int8_t* wr = w + ob;
    for (size_t ci = 0; ci < cg; ++ci, wr += m) {
      const int32_t qv = q[ci];
      for (size_t j = 0; j < kOcBlock; ++j) a[j] += qv * int32_t(wr[j]);
    }
    for (size_t j = 0; j < kOcBlock; ++j) acc[ob + j] = a[j];
  }
  if (ob == m) return;
  const int8_t* wr = w;
  for (size_t ci = 0; ci < cg; ++ci, wr += m) {
    const int32_t qv = q[ci];
    for (size_t oc = ob; oc < m; ++oc) acc[oc] += qv * int32_t(wr[oc]);
  }
}

using TapFn = void (*)(int32_t*, const uint8_t*, const int8_t*, size_t, size_t);

void accumulateTapDefault(int32_t* acc, const uint8_t* q, const int8_t* w, size_t cg, size_t m) {
  accumulateTapBody(acc, q, w, cg, m);
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) void accumulateTapAvx2(int32_t* acc, const uint8_t* q, const int8_t* w, size_t cg,
                                                       size_t m) {
  accumulateTapBody(acc, q, w, cg, m);
}
#endif

TapFn pickAccumulateTap() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return accumulateTapAvx2;
#endif
  return accumulateTapDefault;
}

void accumulateTap(int32_t* acc, const uint8_t* q, const int8_t* w, size_t cg, size_t m) {
  static const TapFn fn = pickAccumulateTap();
  fn(acc, q, w, cg, m);
}

struct Range {
  float min = 0.f, max = 0.f;
  bool nonFinite = false;
};

void scan(const float* x, size_t begin, size_t end, Range& r) {
  for (size_t i = begin; i < end; ++i) {
    const float v = x[i];
    if (!std::isfinite(v)) r.nonFinite = true;
    if (v < r.min) r.min = v;
    if (v > r.max) r.max = v;
  }
}

void Int8ConvKernel::compute(OrtKernelContext* context) {
  Ort::KernelContext ctx(context);
  Ort::ConstValue xv = ctx.GetInput(0), wv = ctx.GetInput(1), sv = ctx.GetInput(2), bv = ctx.GetInput(3);
  const std::vector<int64_t> xs = xv.GetTensorTypeAndShapeInfo().GetShape();
  const std::vector<int64_t> ws = wv.GetTensorTypeAndShapeInfo().GetShape();
  if (xs.size() != 4) throw std::runtime_error("Int8ConvVNNI: X must be [N, C, H, W], got " + dimsText(xs));
  if (ws.size() != 4) throw std::runtime_error("Int8ConvVNNI: W must be [M, Cg, KH, KW], got " + dimsText(ws));
  std::call_once(once, [&] { capture(wv, ws); });
  if (ws != wShape)
    throw std::runtime_error("Int8ConvVNNI: W changed shape from " + dimsText(wShape) + " to " + dimsText(ws) +
                             "; its weights are captured once and must be a constant");
  const int64_t N = xs[0], C = xs[1], H = xs[2], W = xs[3];
  if (C != Cg * group)
    throw std::runtime_error("Int8ConvVNNI: X has " + std::to_string(C) + " channels but W " + dimsText(ws) +
                             " expects " + std::to_string(Cg * group));
  const size_t scaleCount = sv.GetTensorTypeAndShapeInfo().GetElementCount();
  const size_t biasCount = bv.GetTensorTypeAndShapeInfo().GetElementCount();
  if (scaleCount != size_t(M) || biasCount != size_t(M))
    throw std::runtime_error("Int8ConvVNNI: w_scale and bias must hold M = " + std::to_string(M) +
                             " values each, got " + std::to_string(scaleCount) + " and " + std::to_string(biasCount));
  // Zero strides keep a single output row or column.
  const int64_t spanH = H + pT + pB - (KH - 1) * dH - 1, spanW = W + pL + pR - (KW - 1) * dW - 1;
  const int64_t OH = sH == 0 ? 1 : (spanH < 0 ? -1 : spanH / sH + 1);
  const int64_t OW = sW == 0 ? 1 : (spanW < 0 ? -1 : spanW / sW + 1);
  if (OH < 1 || OW < 1 || spanH < 0 || spanW < 0)
    throw std::runtime_error("Int8ConvVNNI: no output positions for input " + dimsText({H, W}) + ", kernel " +
                             dimsText({KH, KW}) + ", pads " + dimsText({pT, pL, pB, pR}) + ", dilations " +
                             dimsText({dH, dW}));
  Ort::UnownedValue yv = ctx.GetOutput(0, {N, M, OH, OW});
  const size_t plane = checkedMul(size_t(H), size_t(W));
  const size_t pixels = checkedMul(size_t(N), plane);
  const size_t total = checkedMul(pixels, size_t(C));
  const float* X = xv.GetTensorData<float>();
  const float* wScale = sv.GetTensorData<float>();
  const float* bias = bv.GetTensorData<float>();
  float* Y = yv.GetTensorMutableData<float>();

  Range range;
  {
    ProfScope prof(g_prof.minmax);
    if (pool::parts(total, 4096) >= 2) {
      // Each chunk scans into a range of its own and folds it in under the lock: min and max
      // do not depend on the order, and no slot has to match how the pool cut the range.
      std::mutex mu;
      pool::parallelRange(total, 4096, [&](size_t b, size_t e) {
        Range part;
        scan(X, b, e, part);
        std::lock_guard<std::mutex> lock(mu);
        if (part.min < range.min) range.min = part.min;
        if (part.max > range.max) range.max = part.max;
        range.nonFinite = range.nonFinite || part.nonFinite;
      });
    } else {
      scan(X, 0, total, range);
    }
  }
  if (range.nonFinite)
    throw std::runtime_error("Int8ConvVNNI: X holds a non-finite value (NaN or infinity); it cannot be quantized");

  float xScale = (range.max - range.min) / 255.f;
  float zpReal;
  if (!(xScale > 0.f)) {
    xScale = 1.f;
    zpReal = -range.min;
  } else {
    zpReal = -range.min / xScale;
  }
  // Every value is finite and min <= 0 <= max, so these stay in range; clamping in float
  // first keeps the integer conversions defined regardless.
  const int32_t zp = int32_t(std::min(255.f, std::max(0.f, roundEven(zpReal))));

  const size_t cinPad = size_t(CinPad);
  std::vector<uint8_t> Q(checkedMul(pixels, cinPad), uint8_t(zp));
  {
    ProfScope prof(g_prof.transpose);
    pool::parallelRange(pixels, 1, [&](size_t b, size_t e) {
      // One image at a time, so each channel's source pixels are contiguous.
      for (size_t p = b; p < e;) {
        const size_t n = p / plane, end = std::min(e, (n + 1) * plane);
        for (size_t c = 0; c < size_t(Cg); ++c)
          quantizeChannel(X + (n * size_t(C) + c) * plane + (p - n * plane), end - p, xScale, zp,
                          Q.data() + p * cinPad + c, cinPad);
        p = end;
      }
    });
  }

  const size_t m = size_t(M);
  const size_t owPad = (size_t(OW) + 3) / 4 * 4;
  const int64_t lastRow = H - 1 - (KH - 1) * dH, lastCol = W - 1 - (KW - 1) * dW;
  // fn(tap, ih, iw) for every kernel tap of the window at (ih0, iw0) that lands in X.
  const auto forTaps = [&](int64_t ih0, int64_t iw0, const auto& fn) {
    for (int64_t kh = 0; kh < KH; ++kh) {
      const int64_t ih = ih0 + kh * dH;
      if (ih < 0 || ih >= H) continue;
      for (int64_t kw = 0; kw < KW; ++kw) {
        const int64_t iw = iw0 + kw * dW;
        if (iw >= 0 && iw < W) fn(size_t(kh * KW + kw), ih, iw);
      }
    }
  };
  pool::parallelRange(size_t(N * OH), 1, [&](size_t b, size_t e) {
    std::vector<int32_t> acc(owPad * m);
    std::vector<int32_t> zs(m);
    int64_t gemmNs = 0, requantNs = 0;
    for (size_t row = b; row < e; ++row) {
      const int64_t n = int64_t(row) / OH, oh = int64_t(row) % OH;
      const int64_t ih0 = oh * sH - pT;
      Clock::time_point t0;
      if (g_prof.on) t0 = Clock::now();
      std::fill(acc.begin(), acc.end(), 0);
      for (int64_t ow = 0; ow < OW; ++ow) {
        const int64_t iw0 = ow * sW - pL;
        int32_t* a = acc.data() + size_t(ow) * m;
        forTaps(ih0, iw0, [&](size_t tap, int64_t ih, int64_t iw) {
          const uint8_t* q = Q.data() + ((size_t(n) * size_t(H) + size_t(ih)) * size_t(W) + size_t(iw)) * cinPad;
          accumulateTap(a, q, weights.data() + tap * size_t(Cg) * m, size_t(Cg), m);
        });
      }
      if (g_prof.on) {
        gemmNs += nsSince(t0);
        t0 = Clock::now();
      }
      const bool rowInterior = ih0 >= 0 && ih0 <= lastRow;
      for (int64_t ow = 0; ow < OW; ++ow) {
        const int64_t iw0 = ow * sW - pL;
        const int32_t* sums = totalSums.data();
        if (!(rowInterior && iw0 >= 0 && iw0 <= lastCol)) {
          std::fill(zs.begin(), zs.end(), 0);
          forTaps(ih0, iw0, [&](size_t tap, int64_t, int64_t) {
            const int32_t* ts = tapSums.data() + tap * m;
            for (size_t oc = 0; oc < m; ++oc) zs[oc] += ts[oc];
          });
          sums = zs.data();
        }
        const int32_t* a = acc.data() + size_t(ow) * m;
        for (size_t oc = 0; oc < m; ++oc) {
          // Taken in 64 bits: equal to the 32-bit difference whenever that one exists.
          const int64_t d = int64_t(a[oc]) - int64_t(zp) * int64_t(sums[oc]);
          const float scale = xScale * wScale[oc];
          Y[((size_t(n) * m + oc) * size_t(OH) + size_t(oh)) * size_t(OW) + size_t(ow)] = float(d) * scale + bias[oc];
        }
      }
      if (g_prof.on) requantNs += nsSince(t0);
    }
    if (g_prof.on) {
      g_prof.gemm.fetch_add(gemmNs, std::memory_order_relaxed);
      g_prof.requant.fetch_add(requantNs, std::memory_order_relaxed);
    }
  });
}

OrtStatusPtr Int8ConvKernel::ComputeV2(OrtKernelContext* context) {
  try {
    compute(context);
    return nullptr;
  } catch (const Ort::Exception& e) {
    return Ort::GetApi().CreateStatus(e.GetOrtErrorCode(), e.what());
  } catch (const std::exception& e) {
    return Ort::GetApi().CreateStatus(ORT_INVALID_ARGUMENT, e.what());
  }
}

struct Int8ConvOp : Ort::CustomOpBase<Int8ConvOp, Int8ConvKernel, true> {
  OrtStatusPtr CreateKernelV2(const OrtApi& api, const OrtKernelInfo* info, void** kernel) const {
    try {
      *kernel = std::make_unique<Int8ConvKernel>(info).release();  // owned by the runtime, freed by KernelDestroy
      return nullptr;
    } catch (const Ort::Exception& e) {
      return api.CreateStatus(e.GetOrtErrorCode(), e.what());
    } catch (const std::exception& e) {
      return api.CreateStatus(ORT_INVALID_ARGUMENT, e.what());
    }
  }
  const char* GetName() const { return "Int8ConvVNNI"; }
  const char* GetExecutionProviderType() const { return "CPUExecutionProvider"; }
  size_t GetInputTypeCount() const { return 4; }
  ONNXTensorElementDataType GetInputType(size_t index) const {
    return index == 1 ? ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8 : ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
  }
  size_t GetOutputTypeCount() const { return 1; }
  ONNXTensorElementDataType GetOutputType(size_t) const { return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT; }
};

}  // namespace

void registerInt8ConvVNNI(Ort::SessionOptions& options) {
  // Process-wide: sessions keep pointers into the domain and the operator.
  struct Registry {
    Int8ConvOp op;
    Ort::CustomOpDomain domain{"com.vantorix.int8"};
    Registry() { domain.Add(&op); }
  };
  static Registry registry;
  options.Add(registry.domain);
}

}  // namespace le
