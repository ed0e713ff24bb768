// a2x producer on the tiny fixture models: streaming real-time factor, the producer's own
// overhead beside the same ONNX Runtime runs with inputs prepared in advance, and audio-encoder
// runs per second of audio in long-window and short-window mode.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "le_a2x.h"
#include "le_a2x_encoder.h"
#include "le_a2x_record.h"
#include "le_a2x_stream.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSeconds = 10;
constexpr int kSamples = 16000 * kSeconds;
// The push loop in streamUtterance passes kChunk samples from each offset, so kSamples has to stay
// a multiple of kChunk. Here 160000 / 640 gives 250 full pushes and no tail.
constexpr int kChunk = 640;  // 40 ms pushes, as a real-time host sends them

std::string tmpRoot() { return std::string(LE_BENCH_TMP) + "/a2x"; }

// Runs the Python generator through the shell and returns the path it was told to write. A bundle
// gets a bare name and the other kinds get an .onnx suffix. The output path is quoted as one shell
// word, while args is left unquoted so that it splits into separate options. A non-zero exit
// status aborts the process, since no benchmark here can run without its models.
std::string gen(const std::string& name, const std::string& what, const std::string& args = "") {
  const std::string out = tmpRoot() + "/" + name + (what == "bundle" ? "" : ".onnx");
  const std::string cmd = "mkdir -p '" + tmpRoot() + "' && " + std::string(LE_PYTHON) + " " + LE_TOOLS_DIR +
                          "/gen_a2x.py " + what + " '" + out + "' " + args;
  if (std::system(cmd.c_str()) != 0) std::abort();
  return out;
}

// The initializers run the generator four times in member order, and only then does the body
// export the three model paths. Construction must therefore finish before a producer is created,
// which is why makeProducer calls fixtures() first.
struct Fixtures {
  std::string bundle, w2v, trunk, head;
  Fixtures()
      : bundle(gen("bench", "bundle", "--window 2 --left 8 --layers 3 --maxlen 400")),
        w2v(gen("w2v", "w2v")),
        trunk(gen("trunk", "trunk")),
        head(gen("head", "head")) {
    setenv("W2V_ONNX", w2v.c_str(), 1);
    setenv("LE_A2X_W2V_WIN_ONNX", trunk.c_str(), 1);
    setenv("LE_A2X_W2V_HEAD_ONNX", head.c_str(), 1);
  }
};

// The function-local static makes the generator runs happen once per process, on the first call.
// Later calls only return the reference.
const Fixtures& fixtures() {
  static Fixtures f;
  return f;
}

// A tone of about 51 Hz (0.02 * 16000 / 2π) under a slow envelope of about 1.8 Hz, peaking near
// 0.3. It is computed without randomness, so each benchmark and each repetition gets identical
// audio.
std::vector<float> speech() {
  std::vector<float> v(static_cast<size_t>(kSamples));
  for (size_t i = 0; i < v.size(); ++i) v[i] = float(0.3 * std::sin(0.02 * double(i)) * std::sin(0.0007 * double(i)));
  return v;
}

// One utterance streamed as a host does: push 40 ms, pull what is ready, finish, drain.
int streamUtterance(le_a2x* a, const std::vector<float>& audio) {
  // Kept across calls so that the timed loop does not pay for allocation. Each pull is capped at
  // 64 frames, and src and drv hold 63 floats per frame, so the cap and these sizes must change
  // together.
  static thread_local std::vector<int> idx(64);
  static thread_local std::vector<float> src(64 * 63), drv(64 * 63);
  le_a2x_reset(a, 0, 1, 1);
  int got = 0;
  for (int off = 0; off < kSamples; off += kChunk) {
    le_a2x_push(a, audio.data() + off, kChunk);
    // A negative return counts as zero frames, so it cannot lower got and upset the drain
    // condition below.
    if (le_a2x_avail(a) > 0) got += std::max(0, le_a2x_pull(a, idx.data(), src.data(), drv.data(), 64));
  }
  le_a2x_finish(a);
  // A pull hands over at most 64 frames, so draining can take several: 250 pending frames would
  // need four, the last with 58. The break on a zero or negative result keeps the loop from
  // spinning when nothing more arrives.
  while (got < le_a2x_total(a)) {
    const int k = le_a2x_pull(a, idx.data(), src.data(), drv.data(), 64);
    if (k <= 0) break;
    got += k;
  }
  return got;
}

// The mode travels through an environment variable, which belongs to the whole process. Each call
// therefore sets or clears it explicitly, or a long-window producer made after a short-window one
// would inherit the old setting. The caller owns the result and releases it with le_a2x_destroy.
le_a2x* makeProducer(bool shortWindow) {
  fixtures();
  if (shortWindow)
    setenv("LE_A2X_W2V_WIN", "1", 1);
  else
    unsetenv("LE_A2X_W2V_WIN");
  le_a2x* a = le_a2x_create(fixtures().bundle.c_str(), 1, nullptr);
  if (!a) std::abort();
  return a;
}

void BM_StreamingRealTime(benchmark::State& state) {
  const bool shortWindow = state.range(0) != 0;
  le_a2x* a = makeProducer(shortWindow);
  if (shortWindow && !a->short_window) state.SkipWithError("short-window models did not load");
  const std::vector<float> audio = speech();
  // The run counters are not tied to a producer, so they are read after creation and subtracted at
  // the end. Runs made by earlier benchmarks or during creation then stay out of the figures.
  const uint64_t long0 = le::a2x::longWindowRuns(), short0 = le::a2x::shortWindowRuns();
  for (auto _ : state) benchmark::DoNotOptimize(streamUtterance(a, audio));
  // Seconds of audio processed, not elapsed time. As a rate counter it is divided by the time the
  // library measured: 20 iterations in 4 s give 200 / 4 = 50 times real time.
  const double seconds = double(kSeconds) * double(state.iterations());
  state.counters["audio_s_per_s"] = benchmark::Counter(seconds, benchmark::Counter::kIsRate);
  state.counters["long_runs_per_audio_s"] = double(le::a2x::longWindowRuns() - long0) / seconds;
  state.counters["short_runs_per_audio_s"] = double(le::a2x::shortWindowRuns() - short0) / seconds;
  le_a2x_destroy(a);
}
BENCHMARK(BM_StreamingRealTime)->Arg(0)->Arg(1)->ArgNames({"short_window"})->Unit(benchmark::kMillisecond);

// The model runs one finished utterance needs (two long windows, the encoder chunks, one decoder
// step per frame), replayed on sessions of the same files with every input prepared beforehand.
struct Reference {
  Ort::Env env{ORT_LOGGING_LEVEL_WARNING, "bench_a2x"};
  Ort::SessionOptions opts = le::a2x::sessionOptions(1, "enc/dec");
  // Members are initialized in declaration order, and the sessions are built from env and opts, so
  // those two must stay declared above them.
  Ort::Session w2v, enc, dec;
  Ort::MemoryInfo mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  std::vector<float> window = std::vector<float>(128000, 0.1f);
  // One encoder input, where t counts the frames including context. run() wraps these vectors in
  // tensors without copying, so they must stay alive and keep their size.
  struct Chunk {
    int64_t t;
    std::vector<float> feat, pos, mask;
  };
  std::vector<Chunk> chunks;
  int64_t h, frames;
  std::vector<float> ctx, prev = std::vector<float>(63), hs;

  explicit Reference(const le_a2x& a)
      : w2v(env, fixtures().w2v.c_str(), opts),
        enc(env, (fixtures().bundle + "/a2x_enc_stream.onnx").c_str(), opts),
        dec(env, (fixtures().bundle + "/a2x_dec.onnx").c_str(), opts),
        h(a.h),
        frames(kSamples / 640) {
    // The 250 frames split at 0, 64, 128 and 192, which makes four encoder runs, the last covering
    // 58 frames.
    for (int64_t e0 = 0; e0 < frames; e0 += 64) {
      const int64_t e1 = std::min<int64_t>(e0 + 64, frames);
      // Context widens the chunk on both sides and is clamped to the utterance. With 10 frames
      // left and 5 right, chunk 64..128 becomes 54..133, so t is 79, while chunk 0..64 gets no
      // left context.
      const int64_t q0 = std::max<int64_t>(e0 - a.ctx_left, 0), q1 = std::min<int64_t>(e1 + a.ctx_right, frames);
      Chunk c{q1 - q0, std::vector<float>(size_t((q1 - q0) * le::a2x::kFeatRow), 0.01f),
              std::vector<float>(a.pos_table.begin() + q0 * h, a.pos_table.begin() + q1 * h),
              le::a2x::bandMask(q1 - q0, a.left, a.window)};
      chunks.push_back(std::move(c));
    }
    ctx.assign(size_t(h), 0.5f);
    hs.assign(size_t(h), 0.0f);
  }

  // Measures cost only: outputs are dropped, and the decoder's h_out is not fed back, so each step
  // repeats the same inputs.
  void run() {
    const char* wIn = "input_values";
    const char* wOut = "audio_emb";
    const int64_t wShape[2] = {1, 128000};
    for (int w = 0; w < 2; ++w) {
      Ort::Value in = Ort::Value::CreateTensor<float>(mem, window.data(), window.size(), wShape, 2);
      benchmark::DoNotOptimize(w2v.Run(Ort::RunOptions{nullptr}, &wIn, &in, 1, &wOut, 1));
    }
    const char* eIn[3] = {"feat", "pos_window", "attn"};
    const char* eOut = "enc_out";
    for (Chunk& c : chunks) {
      const int64_t fs[4] = {1, c.t, 12, 768}, ps[3] = {1, c.t, h}, ms[4] = {1, 1, c.t, c.t};
      Ort::Value in[3] = {Ort::Value::CreateTensor<float>(mem, c.feat.data(), c.feat.size(), fs, 4),
                          Ort::Value::CreateTensor<float>(mem, c.pos.data(), c.pos.size(), ps, 3),
                          Ort::Value::CreateTensor<float>(mem, c.mask.data(), c.mask.size(), ms, 4)};
      benchmark::DoNotOptimize(enc.Run(Ort::RunOptions{nullptr}, eIn, in, 3, &eOut, 1));
    }
    const char* dIn[3] = {"ctx_t", "prev", "h"};
    const char* dOut[2] = {"m", "h_out"};
    const int64_t cs[2] = {1, h}, pvs[2] = {1, 63}, hsh[3] = {1, 1, h};
    for (int64_t t = 0; t < frames; ++t) {
      Ort::Value in[3] = {Ort::Value::CreateTensor<float>(mem, ctx.data(), ctx.size(), cs, 2),
                          Ort::Value::CreateTensor<float>(mem, prev.data(), prev.size(), pvs, 2),
                          Ort::Value::CreateTensor<float>(mem, hs.data(), hs.size(), hsh, 3)};
      benchmark::DoNotOptimize(dec.Run(Ort::RunOptions{nullptr}, dIn, in, 3, dOut, 2));
    }
  }
};

// Whole utterance pushed at once and finished, so the producer makes exactly the reference's runs.
void BM_ProducerOverhead(benchmark::State& state) {
  le_a2x* a = makeProducer(false);
  Reference ref(*a);
  const std::vector<float> audio = speech();
  // Room for all 250 frames, so that one pull can empty the producer.
  std::vector<int> idx(size_t(kSamples / 640));
  std::vector<float> src(idx.size() * 63), drv(idx.size() * 63);
  double ours = 0, theirs = 0;
  // Both sides run in each iteration, so slow drift of the machine affects both totals. The
  // iteration time the library reports covers the two together; the separate costs are in the
  // counters.
  for (auto _ : state) {
    const auto t0 = Clock::now();
    le_a2x_reset(a, 0, 1, 1);
    le_a2x_push(a, audio.data(), kSamples);
    le_a2x_finish(a);
    benchmark::DoNotOptimize(le_a2x_pull(a, idx.data(), src.data(), drv.data(), int(idx.size())));
    const auto t1 = Clock::now();
    ref.run();
    const auto t2 = Clock::now();
    ours += std::chrono::duration<double>(t1 - t0).count();
    theirs += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["producer_ms"] = 1e3 * ours / double(state.iterations());
  state.counters["reference_ms"] = 1e3 * theirs / double(state.iterations());
  // Relative to the bare model runs: 105 ms against 100 ms gives 5. Timing noise can make it
  // negative.
  state.counters["overhead_pct"] = 100.0 * (ours - theirs) / theirs;
  le_a2x_destroy(a);
}
BENCHMARK(BM_ProducerOverhead)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
