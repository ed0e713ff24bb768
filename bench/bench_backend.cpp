// The plug-in's own cost: a pull through the renderer-interface table beside the core call
// it wraps (both against the scripted core, so only the plug-in's work differs), as a share
// of the 40 ms frame period; and RGBA to RGB at 1920 x 1080 beside a memcpy of its output.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "backend_quorvel2_light.h"

namespace {

constexpr int kW = 1920, kH = 1080;
constexpr double kFramePeriodUs = 40000.0;

// Uses TMPDIR when it is set and not empty, otherwise /tmp. The model and frame files are one-byte
// placeholders; only stub_dims.txt carries real values, beginning with the frame size that the
// benchmark's buffers are built for.
std::string makeBundle() {
  const char* t = std::getenv("TMPDIR");
  const std::string dir = std::string(t && *t ? t : "/tmp") + "/bench_backend_bundle";
  std::system(("mkdir -p '" + dir + "/target_frames'").c_str());
  for (const char* name : {"P.f16", "model_b1_fp32.onnx", "manifest.json", "target_frames/frame_000000.jpg"})
    std::ofstream(dir + "/" + name) << "x";
  std::ofstream(dir + "/stub_dims.txt") << kW << " " << kH << " 4 4";
  return dir;
}

// All pointers start null, so a null r tells the benchmark that loading failed.
struct Loaded {
  const vantorix_renderer* r = nullptr;
  int (*core_render)(le_ctx*, int, uint8_t*, size_t) = nullptr;
  le_ctx* (*core_create)(const char*, const char*, int, const char*) = nullptr;
  void (*core_destroy)(le_ctx*) = nullptr;
};

// Loads once, on first use. The libraries are not closed, so the function pointers stay valid
// until the process ends.
Loaded& loaded() {
  static Loaded l = [] {
    Loaded x;
    void* so = dlopen(BACKEND_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    // RTLD_NOLOAD returns a handle only if the library is already in the process, so this must
    // follow the plug-in's dlopen, which brings the core in. The direct calls then reach the same
    // loaded core as the plug-in does, not a second copy.
    void* core = dlopen(BACKEND_STUB_CORE, RTLD_NOW | RTLD_NOLOAD);
    if (!so || !core) return x;
    x.r = reinterpret_cast<const vantorix_renderer* (*)(int)>(dlsym(so, "vantorix_renderer_entry"))(1);
    x.core_render = reinterpret_cast<decltype(x.core_render)>(dlsym(core, "le_render_drive_rgba"));
    x.core_create = reinterpret_cast<decltype(x.core_create)>(dlsym(core, "le_create"));
    x.core_destroy = reinterpret_cast<decltype(x.core_destroy)>(dlsym(core, "le_destroy"));
    return x;
  }();
  return l;
}

void BM_PullBesideCoreRender(benchmark::State& state) {
  Loaded& l = loaded();
  if (!l.r) {
    state.SkipWithError("plug-in or scripted core not loadable");
    return;
  }
  const std::string dir = makeBundle();
  void* h = nullptr;
  if (l.r->open(nullptr, dir.c_str(), nullptr, nullptr, &h) != 0) {
    state.SkipWithError("open failed");
    return;
  }
  // The direct calls get their own context, separate from the one behind the plug-in's handle h.
  le_ctx* ctx = l.core_create(dir.c_str(), "b1_fp32", 1, nullptr);
  std::vector<uint8_t> rgb(static_cast<size_t>(kW) * kH * 3), rgba(static_cast<size_t>(kW) * kH * 4);
  vantorix_renderer_frame f;
  double pull_us = 0, core_us = 0;
  int64_t n = 0;
  using clk = std::chrono::steady_clock;
  for (auto _ : state) {
    const auto t0 = clk::now();
    // The frame index cycles through 0 to 3. The core is timed first and the pull second, within
    // the same iteration.
    benchmark::DoNotOptimize(l.core_render(ctx, static_cast<int>(n % 4), rgba.data(), rgba.size()));
    const auto t1 = clk::now();
    benchmark::DoNotOptimize(l.r->pull_frame(h, rgb.data(), rgb.size(), &f));
    const auto t2 = clk::now();
    core_us += std::chrono::duration<double, std::micro>(t1 - t0).count();
    pull_us += std::chrono::duration<double, std::micro>(t2 - t1).count();
    ++n;
  }
  state.counters["core_us"] = core_us / n;
  state.counters["pull_us"] = pull_us / n;
  // The difference is the plug-in's own work. A pull of 900 us beside a core call of 500 us leaves
  // 400 us, which is 1 percent of the 40000 us period.
  state.counters["overhead_pct_of_frame"] = (pull_us - core_us) / n / kFramePeriodUs * 100.0;
  l.core_destroy(ctx);
  l.r->close(h);
}
BENCHMARK(BM_PullBesideCoreRender)->Unit(benchmark::kMillisecond);

void BM_RgbaToRgbBesideMemcpy(benchmark::State& state) {
  const size_t pixels = static_cast<size_t>(kW) * kH;
  std::vector<uint8_t> rgba(pixels * 4), rgb(pixels * 3), copy(pixels * 3);
  for (size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<uint8_t>(i * 13);
  double conv_us = 0, copy_us = 0;
  int64_t n = 0;
  using clk = std::chrono::steady_clock;
  for (auto _ : state) {
    const auto t0 = clk::now();
    vantorix::engine::rgba_to_rgb(rgba.data(), rgb.data(), pixels);
    // Makes the compiler treat the written buffer as observed, so that it cannot drop or move the
    // conversion out of the timed span.
    benchmark::ClobberMemory();
    const auto t1 = clk::now();
    // Copies the RGB result rather than the RGBA source, so both timed steps write the same
    // 6220800 bytes.
    std::memcpy(copy.data(), rgb.data(), rgb.size());
    benchmark::ClobberMemory();
    const auto t2 = clk::now();
    conv_us += std::chrono::duration<double, std::micro>(t1 - t0).count();
    copy_us += std::chrono::duration<double, std::micro>(t2 - t1).count();
    ++n;
  }
  state.counters["convert_us"] = conv_us / n;
  state.counters["memcpy_us"] = copy_us / n;
  state.counters["convert_per_memcpy"] = conv_us / copy_us;
}
BENCHMARK(BM_RgbaToRgbBesideMemcpy)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
