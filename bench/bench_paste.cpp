// The compositor on a 512 crop into a 1920 x 1080 frame per sampling mode and pool size,
// beside a memcpy of the same box (the floor) and as a share of the 40 ms frame at 25 fps;
// and the pool's empty-job round trip beside a thread spawned per job.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "le_paste.h"
#include "le_pool.h"

namespace {

constexpr int kCrop = 512, kW = 1920, kH = 1080;
constexpr double kFrameBudget = 0.040;

// A transform as the bundles have them: about unit scale, a small turn, the face mid-frame.
const float kM[6] = {1.02f * 0.9962f, -1.02f * 0.0872f, 700.0f, 1.02f * 0.0872f, 1.02f * 0.9962f, 250.0f};

struct Inputs {
  std::vector<float> crop;
  std::vector<uint8_t> mask, frame;
  int bx0, bx1, by0, by1;  // the box composite visits
};

const Inputs& inputs() {
  static const Inputs in = [] {
    Inputs r;
    uint64_t s = 12345;
    auto next = [&] {
      s = s * 6364136223846793005ull + 1442695040888963407ull;
      return static_cast<uint32_t>(s >> 33);
    };
    r.crop.resize(3 * size_t(kCrop) * kCrop);
    for (auto& v : r.crop) v = static_cast<float>(next() % 1000) / 999.0f;
    // A feathered disc, 0 in the corners as paste masks are.
    r.mask.resize(size_t(kCrop) * kCrop);
    for (int j = 0; j < kCrop; ++j)
      for (int i = 0; i < kCrop; ++i) {
        const double d = std::hypot(i - kCrop / 2.0, j - kCrop / 2.0) / (kCrop / 2.0);
        r.mask[size_t(j) * kCrop + i] = static_cast<uint8_t>(std::lround(255 * std::fmin(1, std::fmax(0, (1 - d) * 5))));
      }
    r.frame.resize(size_t(kW) * kH * 3);
    for (auto& v : r.frame) v = static_cast<uint8_t>(next());
    float minX = 1e9f, maxX = -1e9f, minY = 1e9f, maxY = -1e9f;
    for (float y : {-4.0f, kCrop + 3.0f})
      for (float x : {-4.0f, kCrop + 3.0f}) {
        const float X = (kM[1] * y + kM[0] * x) + kM[2], Y = (kM[4] * y + kM[3] * x) + kM[5];
        minX = std::fmin(minX, X), maxX = std::fmax(maxX, X), minY = std::fmin(minY, Y), maxY = std::fmax(maxY, Y);
      }
    r.bx0 = static_cast<int>(std::floor(minX)), r.bx1 = static_cast<int>(std::ceil(maxX));
    r.by0 = static_cast<int>(std::floor(minY)), r.by1 = static_cast<int>(std::ceil(maxY));
    return r;
  }();
  return in;
}

void boxCopy(const Inputs& in, uint8_t* dst) {
  const size_t row = size_t(in.bx1 - in.bx0 + 1) * 3;
  for (int y = in.by0; y <= in.by1; ++y) {
    const size_t at = (size_t(y) * kW + in.bx0) * 3;
    std::memcpy(dst + at, in.frame.data() + at, row);
  }
}

// Seconds per box copy, measured once for the ratio counters.
double memcpySeconds() {
  static const double t = [] {
    const Inputs& in = inputs();
    std::vector<uint8_t> dst(in.frame.size());
    const int reps = 300;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < reps; ++i) {
      boxCopy(in, dst.data());
      benchmark::ClobberMemory();
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / reps;
  }();
  return t;
}

// Wall seconds per iteration since t0 (the loop just ended).
double perIteration(const benchmark::State& state, std::chrono::steady_clock::time_point t0) {
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return state.iterations() > 0 ? s / static_cast<double>(state.iterations()) : 0.0;
}

void BM_BoxMemcpy(benchmark::State& state) {
  const Inputs& in = inputs();
  std::vector<uint8_t> dst(in.frame.size());
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    boxCopy(in, dst.data());
    benchmark::ClobberMemory();
  }
  state.counters["of_frame_budget"] = perIteration(state, t0) / kFrameBudget;
}
BENCHMARK(BM_BoxMemcpy)->UseRealTime();

// Arguments: sampling mode, pool size.
void BM_Composite(benchmark::State& state) {
  const Inputs& in = inputs();
  const std::string mode = std::to_string(state.range(0));
  ::setenv("LE_PASTE_FAST", mode.c_str(), 1);
  le::Paste paste(in.mask, kCrop, le::Unsharp{});
  ::unsetenv("LE_PASTE_FAST");
  le::pool::Pool pool(static_cast<int>(state.range(1)));
  le::pool::UsePool use(pool);
  std::vector<uint8_t> frame = in.frame;
  const double floor = memcpySeconds();
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    paste.composite(in.crop.data(), 255.0f, kM, frame.data(), kW, kH);
    benchmark::ClobberMemory();
  }
  const double t = perIteration(state, t0);
  state.counters["of_frame_budget"] = t / kFrameBudget;
  state.counters["x_memcpy"] = t / floor;
}
BENCHMARK(BM_Composite)
    ->ArgNames({"mode", "threads"})
    ->ArgsProduct({{0, 1, 2}, {1, 2, 4}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_PoolEmptyJob(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  le::pool::Pool pool(n);
  le::pool::UsePool use(pool);
  for (auto _ : state) le::pool::parallelRange(size_t(n), 1, [](size_t, size_t) {});
}
BENCHMARK(BM_PoolEmptyJob)->ArgName("threads")->Arg(2)->Arg(4)->UseRealTime();

void BM_ThreadPerJob(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<std::thread> ts;
  ts.reserve(size_t(n));
  for (auto _ : state) {
    for (int i = 1; i < n; ++i) ts.emplace_back([] {});
    for (auto& t : ts) t.join();
    ts.clear();
  }
}
BENCHMARK(BM_ThreadPerJob)->ArgName("threads")->Arg(2)->Arg(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
