// The custom operators beside the standard ONNX Runtime operators they replace, timed in
// the same iterations: GridSampleFast against GridSample at renderer-like feature sizes,
// and Int8ConvVNNI against a float Conv on one 3x3, 64 -> 64 channel layer.
#include <benchmark/benchmark.h>
#include <onnxruntime_cxx_api.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "gridsample_fast.h"
#include "int8conv_vnni.h"

namespace {

constexpr int kOrtThreads = 4;
constexpr int kConvChannels = 64;  // as generated into bench_conv_*.onnx

Ort::Env& env() {
  static Ort::Env e(ORT_LOGGING_LEVEL_WARNING, "bench_ops");
  return e;
}

std::vector<uint8_t> readModel(const std::string& name) {
  std::ifstream f(std::string(LE_OPS_MODELS_DIR) + "/" + name, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

Ort::Session session(const std::vector<uint8_t>& model, bool custom) {
  Ort::SessionOptions o;
  o.SetIntraOpNumThreads(kOrtThreads);
  if (custom) {
    le::registerGridSampleFast(o);
    le::registerInt8ConvVNNI(o);
  }
  return Ort::Session(env(), model.data(), model.size(), o);
}

std::vector<float> randomVec(size_t n, float lo, float hi) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Times `ours` and `peer` on the same inputs, one after the other in each iteration; the
// iteration time is ours, the counter ours_over_ort the ratio of the two totals.
void timePair(benchmark::State& state, Ort::Session& ours, Ort::Session& peer, const char* const* names,
              Ort::Value* inputs, size_t count) {
  const char* out[1] = {"Y"};
  double oursSeconds = 0, peerSeconds = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<Ort::Value> a = ours.Run(Ort::RunOptions{}, names, inputs, count, out, 1);
    const auto t1 = std::chrono::steady_clock::now();
    std::vector<Ort::Value> b = peer.Run(Ort::RunOptions{}, names, inputs, count, out, 1);
    const auto t2 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
    oursSeconds += seconds(t1 - t0);
    peerSeconds += seconds(t2 - t1);
    state.SetIterationTime(seconds(t1 - t0));
  }
  if (oursSeconds > 0 && peerSeconds > 0) {
    state.counters["ort_ms"] = peerSeconds * 1e3 / double(state.iterations());
    state.counters["ours_over_ort"] = oursSeconds / peerSeconds;
  }
}

// Args: channels, side.
void BM_GridSampleFastVsOrt(benchmark::State& state) {
  const int64_t C = state.range(0), S = state.range(1);
  std::vector<uint8_t> fast = readModel("gs_std.onnx");
  if (le::rewriteGridSampleToFast(fast) != 1) {
    state.SkipWithError("gs_std.onnx did not rewrite");
    return;
  }
  Ort::Session ours = session(fast, true), peer = session(readModel("gs_std.onnx"), false);
  std::vector<float> X = randomVec(size_t(C * S * S), 0.f, 1.f);
  // A gentle warp around the identity, as a renderer's motion field gives.
  std::vector<float> grid(size_t(S * S * 2));
  std::vector<float> jitter = randomVec(grid.size(), -0.05f, 0.05f);
  for (int64_t r = 0; r < S; ++r)
    for (int64_t c = 0; c < S; ++c) {
      const size_t i = size_t(r * S + c) * 2;
      grid[i] = (2.f * float(c) + 1.f) / float(S) - 1.f + jitter[i];
      grid[i + 1] = (2.f * float(r) + 1.f) / float(S) - 1.f + jitter[i + 1];
    }
  const int64_t xs[4] = {1, C, S, S}, gs[4] = {1, S, S, 2};
  Ort::MemoryInfo mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  Ort::Value in[2] = {Ort::Value::CreateTensor<float>(mem, X.data(), X.size(), xs, 4),
                      Ort::Value::CreateTensor<float>(mem, grid.data(), grid.size(), gs, 4)};
  const char* names[2] = {"X", "grid"};
  timePair(state, ours, peer, names, in, 2);
}
BENCHMARK(BM_GridSampleFastVsOrt)
    ->Args({32, 128})
    ->Args({64, 128})
    ->Args({32, 256})
    ->Args({64, 256})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Arg: side of the 64-channel input.
void BM_Int8ConvVsOrtConv(benchmark::State& state) {
  const int64_t S = state.range(0);
  Ort::Session ours = session(readModel("bench_conv_int8.onnx"), true);
  Ort::Session peer = session(readModel("bench_conv_f32.onnx"), false);
  std::vector<float> X = randomVec(size_t(kConvChannels * S * S), -1.f, 2.f);
  const int64_t xs[4] = {1, kConvChannels, S, S};
  Ort::MemoryInfo mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  Ort::Value in[1] = {Ort::Value::CreateTensor<float>(mem, X.data(), X.size(), xs, 4)};
  const char* names[1] = {"X"};
  timePair(state, ours, peer, names, in, 1);
}
BENCHMARK(BM_Int8ConvVsOrtConv)->Arg(64)->Arg(128)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
