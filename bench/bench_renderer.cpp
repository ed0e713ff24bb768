// The renderer beside a bare ONNX Runtime run of the same graph on the same inputs
// (the renderer's own cost is widening, keypoint copies and the bound run), and one
// finished 1920 x 1080 RGBA frame through the C API, split into render and paste.
#include <benchmark/benchmark.h>
#include <onnxruntime_cxx_api.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "gridsample_fast.h"
#include "int8conv_vnni.h"
#include "le.h"
#include "le_bundle.h"
#include "le_renderer.h"

namespace fs = std::filesystem;

namespace {

// Used for the renderer, the bare session and the C API context alike; different thread counts
// would make the ratios meaningless.
constexpr int kThreads = 4;
// Passed to the generator and also used as the modulus for frame indices, so an index cannot go
// past the generated identity frames.
constexpr int kNT = 24;
constexpr int kCrop = 512;

std::string scratch() {
  const char* t = std::getenv("TMPDIR");
  return std::string(t && *t ? t : "/tmp") + "/bench_renderer_" + std::to_string(::getpid());
}

// Made once per run: the generator's warping graphs at crop 512 on a 1920 x 1080 canvas.
const std::string& bundle() {
  static const std::string dir = [] {
    const std::string d = scratch() + "/bundle";
    // The batches 1 and 24 match the arguments of BM_RendererVsBareRun, which builds its model key
    // from them, so a new batch size has to be added in both places.
    const std::string cmd = std::string(LE_PYTHON) + " " + LE_TOOLS_DIR + "/make_bundle.py --out " + d + " --nt " +
                            std::to_string(kNT) + " --w 1920 --h 1080 --crop " + std::to_string(kCrop) +
                            " --frames 24 --batches 1,24 > /dev/null";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "bench_renderer: bundle generation failed\n");
    return d;
  }();
  return dir;
}

double secondsOf(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The peer: the graph as the renderer runs it (custom operators registered, GridSample
// rewritten to GridSampleFast) in a plain session with the renderer's session settings,
// run on tensors filled once with the same widened frames and keypoints.
struct BareSession {
  Ort::Env env{ORT_LOGGING_LEVEL_WARNING, "bench"};
  // Starts empty because the model bytes must be read and rewritten before a session can be made
  // from them. env is declared first, so it also outlives the session.
  Ort::Session session{nullptr};
  // Owns the memory behind all tensors. The Ort values only point into these vectors, so none may
  // be resized after its tensor exists.
  std::vector<std::vector<float>> buffers;
  std::vector<Ort::Value> inputs, outputs;
  std::vector<const char*> inNames{"pooled64", "P_rgb", "kp_driving", "kp_source"};
  const char* outName = "rgb";

  BareSession(const le::Manifest& m, const le::Identity& id, const std::string& key, int batch) {
    Ort::SessionOptions o;
    o.SetIntraOpNumThreads(kThreads);
    o.SetInterOpNumThreads(1);
    o.SetGraphOptimizationLevel(ORT_ENABLE_ALL);
    // Without this, idle worker threads of one session would keep spinning and take processor time
    // from the other while it is being timed.
    o.AddConfigEntry("session.intra_op.allow_spinning", "0");
    o.AddConfigEntry("mlas.disable_kleidiai", "1");
    // Registration has to come before the session is created, because the rewritten graph contains
    // GridSampleFast nodes that plain ONNX Runtime cannot resolve.
    le::registerGridSampleFast(o);
    le::registerInt8ConvVNNI(o);
    std::ifstream f(m.modelPath(key), std::ios::binary);
    std::vector<uint8_t> model{std::istreambuf_iterator<char>(f), {}};
    le::rewriteGridSampleToFast(model);
    session = Ort::Session(env, model.data(), model.size(), o);
    const int64_t B = batch, C = kCrop;
    const std::vector<std::vector<int64_t>> shapes = {{B, 64, 32, 32}, {B, 3, C, C}, {B, 21, 3}, {B, 21, 3}};
    const Ort::MemoryInfo mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    // Element count of a 4-D or 3-D shape. For batch 1 the buffers hold 65536, 786432, 63 and 63
    // floats.
    for (const auto& s : shapes) buffers.emplace_back(size_t(s[0] * s[1] * (s.size() == 4 ? s[2] * s[3] : s[2])));
    for (int i = 0; i < batch; ++i) {
      // Slot i takes identity frame i modulo 24. 65536 is 64 * 32 * 32, one slot of pooled64, and
      // so also the stride between slots.
      le::halfToFloat(id.pooled64(i % kNT), buffers[0].data() + size_t(i) * 65536, 65536);
      le::halfToFloat(id.P(i % kNT), buffers[1].data() + size_t(i) * 3 * kCrop * kCrop, size_t(3) * kCrop * kCrop);
    }
    for (size_t i = 0; i < shapes.size(); ++i)
      inputs.push_back(Ort::Value::CreateTensor<float>(mem, buffers[i].data(), buffers[i].size(), shapes[i].data(),
                                                       shapes[i].size()));
    // This may reallocate the outer vector, but the inner vectors are moved and keep their heap
    // storage, so the input tensors made above still point at valid memory.
    buffers.emplace_back(size_t(batch) * 3 * kCrop * kCrop);
    const std::vector<int64_t> outShape = {B, 3, C, C};
    // Binding a ready output buffer lets each Run write in place instead of allocating a new
    // result.
    outputs.push_back(
        Ort::Value::CreateTensor<float>(mem, buffers.back().data(), buffers.back().size(), outShape.data(), 4));
  }
  void run() {
    session.Run(Ort::RunOptions{nullptr}, inNames.data(), inputs.data(), inputs.size(), &outName, outputs.data(), 1);
  }
};

// Each iteration times three things in turn: the widening alone, the renderer, and the bare
// session. Only the renderer's span becomes the iteration time; the others feed the counters.
void BM_RendererVsBareRun(benchmark::State& state) {
  const int batch = int(state.range(0));
  const std::string key = "b" + std::to_string(batch) + "_fp32";
  const le::Manifest m = le::loadManifest(bundle());
  const le::Identity id(m);
  le::Renderer r(m, id, key, kThreads, "");
  BareSession bare(m, id, key, batch);
  const le::Drive d = le::loadDrive(m);
  std::vector<int> idx(static_cast<size_t>(batch));
  for (int i = 0; i < batch; ++i) idx[size_t(i)] = i % kNT;
  r.render(idx.data(), d.xs.data(), d.xd.data(), batch);  // warm both
  bare.run();
  double rendererSeconds = 0, bareSeconds = 0, widenSeconds = 0;
  std::vector<float> scratchFrame(size_t(3) * kCrop * kCrop);
  int shift = 0;
  for (auto _ : state) {
    // A new identity frame in every slot each run, as in a real frame walk.
    shift = (shift + 1) % kNT;
    // At batch 24 and shift 1, slot 0 shows frame 1 and slot 23 wraps to frame 0. At batch 1 the
    // single slot walks through the frames one by one.
    for (int i = 0; i < batch; ++i) idx[size_t(i)] = (i + shift) % kNT;
    const auto tw = std::chrono::steady_clock::now();
    // Repeats the half-to-float conversion for the same frames outside the renderer's span, to
    // show how much that step costs. All slots overwrite one scratch buffer, since only the time
    // matters; it is sized for P, the larger of the two tensors.
    for (int i = 0; i < batch; ++i) {
      le::halfToFloat(id.pooled64(idx[size_t(i)]), scratchFrame.data(), 65536);
      le::halfToFloat(id.P(idx[size_t(i)]), scratchFrame.data(), scratchFrame.size());
    }
    widenSeconds += secondsOf(std::chrono::steady_clock::now() - tw);
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(r.render(idx.data(), d.xs.data(), d.xd.data(), batch));
    const auto t1 = std::chrono::steady_clock::now();
    bare.run();
    const auto t2 = std::chrono::steady_clock::now();
    rendererSeconds += secondsOf(t1 - t0);
    bareSeconds += secondsOf(t2 - t1);
    state.SetIterationTime(secondsOf(t1 - t0));
  }
  const double n = double(state.iterations());
  state.counters["bare_ms"] = bareSeconds / n * 1e3;
  state.counters["widen_ms"] = widenSeconds / n * 1e3;  // half -> float of the identity tensors alone
  state.counters["renderer_over_bare"] = bareSeconds > 0 ? rendererSeconds / bareSeconds : 0;
  // A plain counter, because the value is already a rate: 10 iterations of 24 frames in 12 s of
  // renderer time give 20.
  state.counters["frames_per_s"] = benchmark::Counter(double(batch) * n / rendererSeconds);
}
BENCHMARK(BM_RendererVsBareRun)->Arg(1)->Arg(24)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_RenderKpRgba1080p(benchmark::State& state) {
  // The deleter releases the context on every way out, including the early return and the break
  // after a failed render.
  std::unique_ptr<le_ctx, void (*)(le_ctx*)> ctx(le_create(bundle().c_str(), "b1_fp32", kThreads, nullptr),
                                                 le_destroy);
  if (!ctx) {
    state.SkipWithError(le_last_error());
    return;
  }
  std::vector<uint8_t> rgba(size_t(le_width(ctx.get())) * le_height(ctx.get()) * 4);
  std::vector<uint8_t> rgb(size_t(le_width(ctx.get())) * le_height(ctx.get()) * 3);
  std::vector<float> ks(63, 0.0f), kd(63, 0.0f);
  // 21 keypoints of 3 coordinates, with values from -0.03 to 0.03. Source and driving start out
  // equal.
  for (int i = 0; i < 63; ++i) kd[size_t(i)] = ks[size_t(i)] = 0.01f * float(i % 7) - 0.03f;
  // Moves one coordinate of keypoint 13, from 0.02 to 0.07, so that the driving pose differs from
  // the source.
  kd[13 * 3 + 1] += 0.05f;
  for (int f = 0; f < kNT; ++f) le_target_frame(ctx.get(), f);  // decode outside the timing
  double renderSeconds = 0, pasteSeconds = 0;
  int f = 0;
  // Each frame is produced twice: first by the combined call, which gives the iteration time, then
  // as separate render and paste calls, which only feed the counters. render_ms and paste_ms are
  // thus measured on their own and need not add up exactly to the iteration time.
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!le_render_kp_rgba(ctx.get(), f, ks.data(), kd.data(), rgba.data(), rgba.size())) {
      state.SkipWithError(le_last_error());
      break;
    }
    const auto t1 = std::chrono::steady_clock::now();
    const float* crop = le_render_kp_crop(ctx.get(), f, ks.data(), kd.data());
    const auto t2 = std::chrono::steady_clock::now();
    // The crop pointer comes from the context and is used at once, before any other call on it.
    le_paste_crop(ctx.get(), f, crop, rgb.data(), rgb.size());
    const auto t3 = std::chrono::steady_clock::now();
    renderSeconds += secondsOf(t2 - t1);
    pasteSeconds += secondsOf(t3 - t2);
    state.SetIterationTime(secondsOf(t1 - t0));
    f = (f + 1) % kNT;
  }
  const double n = double(state.iterations());
  state.counters["render_ms"] = renderSeconds / n * 1e3;
  state.counters["paste_ms"] = pasteSeconds / n * 1e3;
}
BENCHMARK(BM_RenderKpRgba1080p)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Runs after the benchmarks, whose renderers, sessions and contexts are local and already gone,
  // so nothing still uses the bundle.
  fs::remove_all(scratch());
  return 0;
}
