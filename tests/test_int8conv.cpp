// Int8ConvVNNI against a reference convolution written here from the quantisation rules
// (exact integer sums, so outputs must match to the bit), the range edge cases, the
// one-time weight capture, shape and attribute refusals, and the profiling exit line.
#include <gtest/gtest.h>
#include <onnxruntime_cxx_api.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "int8conv_vnni.h"
#include "le_pool.h"

namespace {

Ort::Env& env() {
  static Ort::Env e(ORT_LOGGING_LEVEL_FATAL, "test_int8conv");
  return e;
}

Ort::Session session(const std::string& name) {
  Ort::SessionOptions o;
  o.SetIntraOpNumThreads(1);
  le::registerInt8ConvVNNI(o);
  const std::string path = std::string(LE_OPS_MODELS_DIR) + "/int8_" + name + ".onnx";
  return Ort::Session(env(), path.c_str(), o);
}

struct Geometry {
  int sH = 1, sW = 1, pT = 0, pL = 0, pB = 0, pR = 0, dH = 1, dW = 1;
};

struct Tensors {
  std::array<int64_t, 4> xs, ws;  // N, C, H, W and M, Cg, KH, KW
  std::vector<float> X;
  std::vector<int8_t> W;
  std::vector<float> scale, bias;
};

size_t count(const std::array<int64_t, 4>& s) { return size_t(s[0] * s[1] * s[2] * s[3]); }

Tensors randomTensors(std::array<int64_t, 4> xs, std::array<int64_t, 4> ws, unsigned seed, float lo = -2.f,
                      float hi = 3.f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> x(lo, hi), s(0.001f, 0.02f), b(-1.f, 1.f);
  std::uniform_int_distribution<int> w(-128, 127);
  Tensors t{xs, ws, {}, {}, {}, {}};
  t.X.resize(count(xs));
  for (float& v : t.X) v = x(rng);
  t.W.resize(count(ws));
  for (int8_t& v : t.W) v = int8_t(w(rng));
  for (int64_t i = 0; i < ws[0]; ++i) t.scale.push_back(s(rng)), t.bias.push_back(b(rng));
  return t;
}

std::vector<float> run(Ort::Session& s, Tensors t, std::vector<int64_t>* shape = nullptr) {
  Ort::MemoryInfo mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  const int64_t ms = int64_t(t.scale.size()), mb = int64_t(t.bias.size());
  Ort::Value in[4] = {
      Ort::Value::CreateTensor<float>(mem, t.X.data(), t.X.size(), t.xs.data(), 4),
      Ort::Value::CreateTensor<int8_t>(mem, t.W.data(), t.W.size(), t.ws.data(), 4),
      Ort::Value::CreateTensor<float>(mem, t.scale.data(), t.scale.size(), &ms, 1),
      Ort::Value::CreateTensor<float>(mem, t.bias.data(), t.bias.size(), &mb, 1),
  };
  const char* names[4] = {"X", "W", "w_scale", "bias"};
  const char* out[1] = {"Y"};
  std::vector<Ort::Value> y = s.Run(Ort::RunOptions{}, names, in, 4, out, 1);
  if (shape) *shape = y[0].GetTensorTypeAndShapeInfo().GetShape();
  const float* p = y[0].GetTensorData<float>();
  return std::vector<float>(p, p + y[0].GetTensorTypeAndShapeInfo().GetElementCount());
}

// The input's quantisation: the range always includes 0; an empty range scales by 1.
struct Quant {
  float scale;
  int zp;
};

Quant quantOf(const std::vector<float>& X) {
  float lo = 0.f, hi = 0.f;
  for (float v : X) lo = std::min(lo, v), hi = std::max(hi, v);
  const float s = (hi - lo) / 255.f;
  if (!(s > 0.f)) return {1.f, int(std::clamp(std::nearbyint(-lo), 0.f, 255.f))};
  return {s, int(std::clamp(std::nearbyint(-lo / s), 0.f, 255.f))};
}

// Output of the float convolution of (q - zp) x scale with w x w_scale over the taps that
// fall inside the input (padding adds nothing), the sum taken exactly in 64 bits.
std::vector<float> reference(const Tensors& t, const Geometry& g, Quant qz, std::vector<int64_t>* shape) {
  const int64_t N = t.xs[0], C = t.xs[1], H = t.xs[2], W = t.xs[3];
  const int64_t M = t.ws[0], KH = t.ws[2], KW = t.ws[3];
  const int64_t OH = g.sH == 0 ? 1 : (H + g.pT + g.pB - (KH - 1) * g.dH - 1) / g.sH + 1;
  const int64_t OW = g.sW == 0 ? 1 : (W + g.pL + g.pR - (KW - 1) * g.dW - 1) / g.sW + 1;
  *shape = {N, M, OH, OW};
  std::vector<float> y;
  for (int64_t n = 0; n < N; ++n)
    for (int64_t oc = 0; oc < M; ++oc)
      for (int64_t oh = 0; oh < OH; ++oh)
        for (int64_t ow = 0; ow < OW; ++ow) {
          int64_t sum = 0;
          for (int64_t ci = 0; ci < C; ++ci)
            for (int64_t kh = 0; kh < KH; ++kh)
              for (int64_t kw = 0; kw < KW; ++kw) {
                const int64_t ih = oh * g.sH - g.pT + kh * g.dH, iw = ow * g.sW - g.pL + kw * g.dW;
                if (ih < 0 || ih >= H || iw < 0 || iw >= W) continue;
                const float x = t.X[size_t(((n * C + ci) * H + ih) * W + iw)];
                const int q = std::clamp(int(std::nearbyint(x / qz.scale)) + qz.zp, 0, 255);
                sum += int64_t(q - qz.zp) * t.W[size_t(((oc * C + ci) * KH + kh) * KW + kw)];
              }
          const float k = qz.scale * t.scale[size_t(oc)];
          y.push_back(float(sum) * k + t.bias[size_t(oc)]);
        }
  return y;
}

std::string shapeText(const std::vector<int64_t>& s) {
  std::string out;
  for (int64_t d : s) out += std::to_string(d) + " ";
  return out;
}

TEST(Int8Conv, MatchesReferenceAcrossGeometry) {
  struct Case {
    const char* model;
    Geometry g;  // what the node's attributes amount to
    std::array<int64_t, 4> xs, ws;
  } cases[] = {
      {"noattr", {}, {1, 3, 6, 7}, {2, 3, 3, 3}},
      {"noattr", {}, {1, 16, 5, 5}, {3, 16, 1, 1}},
      {"noattr", {}, {2, 5, 4, 6}, {7, 5, 1, 1}},
      {"s1p0d1", {}, {2, 5, 7, 6}, {4, 5, 3, 3}},
      {"s1p1", {1, 1, 1, 1, 1, 1, 1, 1}, {1, 6, 4, 4}, {8, 6, 3, 3}},
      {"s1p1", {1, 1, 1, 1, 1, 1, 1, 1}, {1, 33, 9, 10}, {17, 33, 3, 3}},
      {"s2p1", {2, 2, 1, 1, 1, 1, 1, 1}, {1, 7, 9, 8}, {5, 7, 3, 3}},
      {"s21_asym", {2, 1, 0, 1, 2, 0, 1, 1}, {1, 4, 7, 9}, {3, 4, 2, 3}},
      {"d2p2", {1, 1, 2, 2, 2, 2, 2, 2}, {1, 3, 8, 8}, {6, 3, 3, 3}},
      {"s32_d21", {3, 2, 1, 0, 0, 1, 2, 1}, {2, 2, 11, 9}, {4, 2, 3, 2}},
      {"widepad", {1, 1, 3, 3, 3, 3, 1, 1}, {1, 2, 3, 3}, {3, 2, 3, 3}},
      {"short", {}, {1, 3, 6, 6}, {3, 3, 3, 3}},
      {"stride0", {0, 0, 1, 1, 1, 1, 1, 1}, {1, 3, 5, 5}, {2, 3, 3, 3}},
      {"group1", {1, 1, 1, 1, 1, 1, 1, 1}, {1, 4, 5, 3}, {5, 4, 5, 3}},
  };
  unsigned seed = 100;
  for (const Case& c : cases) {
    const std::string name = std::string(c.model) + " X " + shapeText({c.xs.begin(), c.xs.end()}) + "W " +
                             shapeText({c.ws.begin(), c.ws.end()});
    Ort::Session s = session(c.model);
    const Tensors t = randomTensors(c.xs, c.ws, seed++);
    std::vector<int64_t> got, want;
    const std::vector<float> y = run(s, t, &got);
    const std::vector<float> ref = reference(t, c.g, quantOf(t.X), &want);
    ASSERT_EQ(got, want) << name;
    ASSERT_EQ(y.size(), ref.size()) << name;
    size_t bad = 0;
    for (size_t i = 0; i < y.size(); ++i)
      if (y[i] != ref[i] && bad++ < 5) ADD_FAILURE() << name << " at " << i << ": " << y[i] << " vs " << ref[i];
  }
}

// The scale and zero point the input's range must give, written out per case.
TEST(Int8Conv, RangeEdgeCasesGiveTheirScaleAndZeroPoint) {
  struct Case {
    const char* name;
    std::vector<float> X;  // one channel of 2 x 3
    Quant expected;
  } cases[] = {
      {"all zero", {0, 0, 0, 0, 0, 0}, {1.f, 0}},
      {"all positive", {0.5f, 1, 2, 4, 3, 2.5f}, {4.f / 255.f, 0}},
      {"all negative", {-0.5f, -1, -2, -4, -3, -2.5f}, {4.f / 255.f, 255}},
      {"min -1, max 3", {-1, 3, 0.2f, -0.3f, 1, 2}, {4.f / 255.f, 64}},
      {"tiny range", {1e-40f, 0, 0, 0, 0, 0}, {1e-40f / 255.f, 0}},
      // x_scale 1: halves round to the even neighbour, away from zero never.
      {"ties, zp 0", {255, 0.5f, 1.5f, 2.5f, 3.5f, 0}, {1.f, 0}},
      {"ties, zp 128", {-128, 127, -0.5f, -1.5f, 126.5f, -2.5f}, {1.f, 128}},
  };
  Ort::Session s = session("noattr");
  for (const Case& c : cases) {
    Tensors t{{1, 1, 2, 3}, {2, 1, 1, 1}, c.X, {1, -3}, {0.5f, 0.25f}, {0.125f, -2.f}};
    std::vector<int64_t> shape, refShape;
    const std::vector<float> y = run(s, t, &shape);
    EXPECT_EQ(y, reference(t, Geometry{}, c.expected, &refShape)) << c.name;
    if (c.X == std::vector<float>(6, 0.f)) {
      for (size_t i = 0; i < y.size(); ++i) EXPECT_EQ(y[i], t.bias[i / 6]) << c.name;
    }
  }
}

// The range scan, the quantization and the rows run on the shared pool: whatever the
// pool's size, and with the extremes in the last chunks, the outputs stay exact.
TEST(Int8Conv, PoolSizesGiveTheSameExactOutputs) {
  const Geometry g{1, 1, 1, 1, 1, 1, 1, 1};
  Tensors t = randomTensors({2, 5, 37, 29}, {6, 5, 3, 3}, 31, -1.f, 1.f);  // 10730 values: several scan chunks
  t.X.back() = -6.f;                  // the minimum in the last chunk
  t.X[t.X.size() * 3 / 4 + 5] = 9.f;  // the maximum past the middle
  std::vector<int64_t> shape;
  const std::vector<float> want = reference(t, g, quantOf(t.X), &shape);
  for (int n : {1, 2, 3, 4, 8}) {
    le::pool::Pool pool(n);
    le::pool::UsePool use(pool);
    Ort::Session s = session("s1p1");
    EXPECT_EQ(run(s, t, &shape), want) << n << " threads";
  }
}

TEST(Int8Conv, BorderOutputsSubtractTheZeroPointOfInBoundsTapsOnly) {
  // A 3x3 kernel with pads 1 on a 4x4 input: corners see 4 taps, edges 6, centres 9.
  // With X constant the quantized input is the same everywhere, so any tap counted
  // wrongly in the zero-point correction moves the output away from zp-free products.
  Ort::Session s = session("s1p1");
  Tensors t = randomTensors({1, 2, 4, 4}, {1, 2, 3, 3}, 7);
  std::fill(t.X.begin(), t.X.end(), -1.f);  // min -1, max 0: zp 255, q 0
  std::vector<int64_t> shape;
  const std::vector<float> y = run(s, t, &shape);
  const float k = (1.f / 255.f) * t.scale[0];
  for (int oh = 0; oh < 4; ++oh)
    for (int ow = 0; ow < 4; ++ow) {
      int64_t sum = 0;
      for (int ci = 0; ci < 2; ++ci)
        for (int kh = 0; kh < 3; ++kh)
          for (int kw = 0; kw < 3; ++kw)
            if (oh + kh - 1 >= 0 && oh + kh - 1 < 4 && ow + kw - 1 >= 0 && ow + kw - 1 < 4)
              sum += -255 * t.W[size_t((ci * 3 + kh) * 3 + kw)];
      EXPECT_EQ(y[size_t(oh * 4 + ow)], float(sum) * k + t.bias[0]) << oh << "," << ow;
    }
}

TEST(Int8Conv, WeightsAreCapturedOnceAndInputRequantizedEveryRun) {
  Ort::Session s = session("s1p1");
  const Tensors first = randomTensors({1, 3, 5, 5}, {4, 3, 3, 3}, 21);
  Tensors second = randomTensors({1, 3, 5, 5}, {4, 3, 3, 3}, 22, -7.f, 0.5f);
  Tensors expect = second;
  expect.W = first.W;  // later runs use the weights of the first
  std::vector<int64_t> shape;
  EXPECT_EQ(run(s, first, &shape), reference(first, {1, 1, 1, 1, 1, 1, 1, 1}, quantOf(first.X), &shape));
  EXPECT_EQ(run(s, second, &shape), reference(expect, {1, 1, 1, 1, 1, 1, 1, 1}, quantOf(second.X), &shape));
  // Scales and bias are read on every run.
  second.scale[1] *= 2.f;
  second.bias[2] += 1.f;
  expect.scale = second.scale;
  expect.bias = second.bias;
  EXPECT_EQ(run(s, second, &shape), reference(expect, {1, 1, 1, 1, 1, 1, 1, 1}, quantOf(second.X), &shape));
  // A weight tensor of another shape cannot be honoured.
  try {
    run(s, randomTensors({1, 3, 5, 5}, {4, 3, 1, 1}, 23));
    ADD_FAILURE() << "ran with a changed W";
  } catch (const Ort::Exception& e) {
    EXPECT_NE(std::string(e.what()).find("Int8ConvVNNI: W changed shape"), std::string::npos) << e.what();
  }
}

TEST(Int8Conv, MismatchedShapesAndBadValuesFailTheRun) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    Tensors t;
    const char* message;
  } cases[] = {
      {"X channels differ from W", randomTensors({1, 4, 5, 5}, {2, 3, 3, 3}, 1), "Int8ConvVNNI: X has 4 channels"},
      {"w_scale short", randomTensors({1, 3, 5, 5}, {2, 3, 3, 3}, 2), "Int8ConvVNNI: w_scale and bias must hold M = 2"},
      {"bias long", randomTensors({1, 3, 5, 5}, {2, 3, 3, 3}, 3), "Int8ConvVNNI: w_scale and bias must hold M = 2"},
      {"kernel larger than input", randomTensors({1, 3, 2, 5}, {2, 3, 3, 3}, 4), "Int8ConvVNNI: no output positions"},
      {"no output channels", randomTensors({1, 3, 5, 5}, {0, 3, 3, 3}, 5), "every dimension >= 1"},
      {"too many taps for int32", randomTensors({1, 7400, 3, 3}, {1, 7400, 3, 3}, 6), "too many for exact 32-bit sums"},
      {"NaN in X", randomTensors({1, 3, 5, 5}, {2, 3, 3, 3}, 7), "Int8ConvVNNI: X holds a non-finite value"},
      {"infinity in X", randomTensors({1, 3, 5, 5}, {2, 3, 3, 3}, 8), "Int8ConvVNNI: X holds a non-finite value"},
      {"-infinity in X", randomTensors({1, 3, 5, 5}, {2, 3, 3, 3}, 9), "Int8ConvVNNI: X holds a non-finite value"},
  };
  cases[1].t.scale.pop_back();
  cases[2].t.bias.push_back(1.f);
  cases[6].t.X[17] = nan;
  cases[7].t.X[0] = inf;
  cases[8].t.X.back() = -inf;
  for (Case& c : cases) {
    Ort::Session s = session("noattr");  // a fresh kernel: W is captured on the first run
    try {
      run(s, c.t);
      ADD_FAILURE() << c.name << ": ran";
    } catch (const Ort::Exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
    }
  }
}

TEST(Int8Conv, UnsupportedAttributesAreRefusedWhenTheSessionIsBuilt) {
  struct Case {
    const char* model;
    const char* message;
  } cases[] = {
      {"group2", "Int8ConvVNNI: group 2 is not supported"},
      {"negstride", "Int8ConvVNNI: strides [-1, 1] out of range"},
      {"dil0", "Int8ConvVNNI: dilations [0, 1] must be at least 1"},
  };
  for (const Case& c : cases) {
    try {
      session(c.model);
      ADD_FAILURE() << c.model << ": built";
    } catch (const Ort::Exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.model << ": " << e.what();
    }
  }
}

// Runs this program again with LE_INT8_PROF set and reads what it writes to stderr.
TEST(Int8Conv, ProfilingLineAtExitFollowsLeInt8Prof) {
  struct Case {
    const char* setting;  // nullptr: unset
    bool on;
  } cases[] = {{"1x", true}, {"1", true}, {"0", false}, {"true", false}, {"", false}, {nullptr, false}};
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  const std::regex line(
      "\\[int8 prof\\] minmax [0-9]+  transpose [0-9]+  gemm [0-9]+  requant [0-9]+  "
      "\\(ms total over all convs/runs\\)\n");
  for (const Case& c : cases) {
    const std::string set = c.setting ? "LE_INT8_PROF='" + std::string(c.setting) + "'" : "-u LE_INT8_PROF";
    const std::string cmd =
        "env " + set + " " LE_TEST_LAUNCHER " '" + self + "' --gtest_filter=Int8Conv.BorderOutputsSubtractTheZeroPointOfInBoundsTapsOnly 2>&1 >/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string err;
    char buf[512];
    size_t got;
    while ((got = fread(buf, 1, sizeof(buf), p)) > 0) err.append(buf, got);
    EXPECT_EQ(pclose(p), 0) << cmd;
    EXPECT_EQ(std::regex_search(err, line), c.on) << (c.setting ? c.setting : "unset") << ": " << err;
    if (!c.on) {
      EXPECT_EQ(err.find("[int8 prof]"), std::string::npos) << err;
    }
  }
}

}  // namespace
