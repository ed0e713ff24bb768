/*
 * Runs the audio encoder for the whole process from one set of ONNX Runtime sessions that are
 * created on first use and kept in a function-local static. The long path normalises a
 * 128000-sample window and runs one model on it. The short path runs a trunk on 2 s of audio,
 * interpolates its time axis at the places the long windows would have used, and feeds a head that
 * yields eight feature rows a step. sharedW2vWin has to succeed before fillFeatWin, which throws
 * when the pair is absent. One mutex covers session creation, while inference of both paths runs
 * without it and shares only atomics.
 */
#include "le_a2x_encoder.h"

#include <atomic>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "le_bundle.h"
#include "le_env.h"

namespace le::a2x {

namespace {

// Environment switches of the shared encoder, read where they take effect.
struct EncoderEnv {
  // Values are copied under the environment lock.
  bool winSet = false;
  std::string winOnnx;
  bool headSet = false;
  std::string headOnnx;
  bool cuda = false;
  bool cudaAll = false;
  std::string cudaMemMib;  // "" when unset, which reads as the default
};

EncoderEnv readEnv() {
  EncoderEnv e;
  // A setenv elsewhere can invalidate the pointers getenv returns, so every string is copied
  // before this lock is released. That protects only against code that takes the same mutex.
  std::lock_guard<std::recursive_mutex> lock(le::envMutex());
  if (const char* w = std::getenv("LE_A2X_W2V_WIN_ONNX")) {
    // A variable set to an empty text still counts as set.
    e.winSet = true;
    e.winOnnx = w;
  }
  if (const char* h = std::getenv("LE_A2X_W2V_HEAD_ONNX")) {
    e.headSet = true;
    e.headOnnx = h;
  }
  const char* cuda = std::getenv("LE_A2X_CUDA");
  const char* all = std::getenv("LE_A2X_CUDA_ALL");
  // Only the exact text "1" switches this on; "true" or "01" leaves it off.
  e.cuda = cuda && std::strcmp(cuda, "1") == 0;
  e.cudaAll = all && std::strcmp(all, "1") == 0;
  if (const char* m = std::getenv("LE_A2X_CUDA_MEM_MIB")) e.cudaMemMib = m;
  return e;
}

// Process-wide sessions. Members are destroyed in reverse order, sessions before the environment.
struct Shared {
  // Guards env, the three sessions, winTried and trunkOut.
  std::mutex mtx;
  std::unique_ptr<Ort::Env> env;
  std::unique_ptr<Ort::Session> w2v;
  std::unique_ptr<Ort::Session> trunk;
  std::unique_ptr<Ort::Session> head;
  // Set before the load is attempted, so a failure lasts for the rest of the process.
  bool winTried = false;
  std::string trunkOut;
  // Trunk time steps, 0 while unknown. Filled from the model's declared shape or, failing that, by
  // the first trunk run.
  std::atomic<int32_t> lt{0};
  // Separate from mtx because it is held through a whole inference run, which would otherwise
  // block session lookups.
  std::mutex zeroMtx;
  std::vector<float> zeroEmb;
  std::atomic<uint64_t> longRuns{0};
  std::atomic<uint64_t> shortRuns{0};
};

Shared& shared() {
  static Shared s;
  return s;
}

// The caller must hold s.mtx, since the check and the creation are not otherwise synchronised.
Ort::Env& sharedEnv(Shared& s) {
  if (!s.env) s.env = std::make_unique<Ort::Env>(ORT_LOGGING_LEVEL_WARNING, "le_a2x_w2v");
  return *s.env;
}

size_t elementCount(const Ort::Value& v) { return v.GetTensorTypeAndShapeInfo().GetElementCount(); }

float widen(uint16_t h) {
  float f;
  le::halfToFloat(&h, &f, 1);
  return f;
}

}  // namespace

// The run that computes the silence features is counted here as well.
uint64_t longWindowRuns() { return shared().longRuns.load(); }
uint64_t shortWindowRuns() { return shared().shortRuns.load(); }

// Sums are kept in double so that adding up 128000 samples does not lose small values.
void normaliseWindow(float* w, size_t n) {
  if (n == 0) return;
  double sum = 0.0;
  for (size_t i = 0; i < n; ++i) sum += w[i];
  const double mean = sum / double(n);
  double var = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const double d = double(w[i]) - mean;
    var += d * d;
  }
  var /= double(n);
  // The 1e-7 keeps the scale finite for a constant window; an all-zero window stays all zero.
  const float scale = 1.0f / std::sqrt(float(var) + 1e-7f);
  const float m = float(mean);
  for (size_t i = 0; i < n; ++i) w[i] = (w[i] - m) * scale;
}

void longWindow(const float* audio, int64_t usable, int64_t s, std::vector<float>& win) {
  win.assign(size_t(kLongSamples), 0.0f);
  // For s = 100 the window starts at sample 64000; with 100000 usable samples, 36000 are copied
  // and the other 92000 stay zero. A start at or past usable leaves the whole window zero.
  const int64_t from = s * kFrameSamples;
  const int64_t to = std::min(from + kLongSamples, usable);
  if (to > from) std::memcpy(win.data(), audio + from, size_t(to - from) * sizeof(float));
  normaliseWindow(win.data(), win.size());
}

// The input tensor wraps win without copying, so win must stay alive and unresized until Run
// returns.
LongWindowOutput runLongWindow(Ort::Session& w2v, std::vector<float>& win, const Ort::MemoryInfo& mem) {
  const int64_t shape[2] = {1, kLongSamples};
  Ort::Value in = Ort::Value::CreateTensor<float>(mem, win.data(), win.size(), shape, 2);
  const char* inName = "input_values";
  const char* outName = "audio_emb";
  auto out = w2v.Run(Ort::RunOptions{nullptr}, &inName, &in, 1, &outName, 1);
  shared().longRuns.fetch_add(1, std::memory_order_relaxed);
  const size_t need = size_t(kLayers) * size_t(kLongFrames) * size_t(kChannels);
  if (out.size() != 1 || !out[0].IsTensor() ||
      out[0].GetTensorTypeAndShapeInfo().GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
    throw std::runtime_error("w2v: audio_emb is not a float tensor");
  const size_t got = elementCount(out[0]);
  // A larger output is accepted, and callers read only the first 1843200 values.
  if (got < need)
    throw std::runtime_error("w2v: audio_emb holds " + std::to_string(got) + " values, expected 12 x 200 x 768 = " +
                             std::to_string(need));
  LongWindowOutput r;
  // Moving the value hands over the tensor's handle, not its buffer, so this pointer stays valid
  // for as long as r.value lives.
  r.data = out[0].GetTensorData<float>();
  r.value = std::move(out[0]);
  return r;
}

WindowFrame windowOfFrame(int64_t f) {
  if (f < kLongFrames) return {0, f};
  // From frame 200 on, j falls in 100..199, so a frame has at least 100 frames of context before
  // it. Frame 250 gives b = (2 - 1) * 100 = 100 and j = 150; frame 300 gives b = 200 and j = 100.
  const int64_t b = (f / kHopFrames - 1) * kHopFrames;
  return {b, f - b};
}

Ort::SessionOptions sessionOptions(int threads, const char* tag) {
  Ort::SessionOptions o;
  // Zero would let ONNX Runtime choose its own thread count, hence the floor of 1.
  o.SetIntraOpNumThreads(std::max(threads, 1));
  o.SetInterOpNumThreads(1);
  // Idle pool threads block instead of spinning, which leaves the CPU to other work between runs.
  o.AddConfigEntry("session.intra_op.allow_spinning", "0");
  o.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
  maybeCuda(o, tag);
  return o;
}

Ort::Session& sharedW2v(const std::string& path, int threads) {
  Shared& s = shared();
  // Held during the load, so simultaneous first callers wait for one session instead of building
  // two. The thread count of later callers has no effect.
  std::lock_guard<std::mutex> lock(s.mtx);
  if (s.w2v) return *s.w2v;
  Ort::Env& env = sharedEnv(s);
  Ort::SessionOptions o = sessionOptions(threads, "w2v");
  s.w2v = std::make_unique<Ort::Session>(env, path.c_str(), o);
  return *s.w2v;
}

bool sharedW2vLoaded() {
  Shared& s = shared();
  std::lock_guard<std::mutex> lock(s.mtx);
  return bool(s.w2v);
}

bool sharedW2vWin(int threads) {
  Shared& s = shared();
  std::lock_guard<std::mutex> lock(s.mtx);
  if (s.trunk && s.head) return true;
  if (s.winTried) return false;
  s.winTried = true;
  const EncoderEnv e = readEnv();
  if (!e.winSet || !e.headSet) {
    std::fprintf(stderr,
                 "[le_a2x] LE_A2X_W2V_WIN=1 but LE_A2X_W2V_WIN_ONNX/LE_A2X_W2V_HEAD_ONNX unset — falling back to "
                 "the legacy 8s w2v path\n");
    return false;
  }
  try {
    Ort::Env& env = sharedEnv(s);
    Ort::SessionOptions o = sessionOptions(threads, "w2v");
    s.trunk = std::make_unique<Ort::Session>(env, e.winOnnx.c_str(), o);
    s.head = std::make_unique<Ort::Session>(env, e.headOnnx.c_str(), o);
    Ort::AllocatorWithDefaultOptions alloc;
    s.trunkOut = s.trunk->GetOutputNameAllocated(0, alloc).get();
    const auto shape = s.trunk->GetOutputTypeInfo(0).GetTensorTypeAndShapeInfo().GetShape();
    // A dynamic time axis is reported as a non-positive size and stored as 0, leaving the first
    // run to supply the length.
    s.lt.store(shape.size() == 3 && shape[2] >= 1 && shape[2] <= INT32_MAX ? int32_t(shape[2]) : 0);
    const int32_t lt = s.lt.load();
    std::fprintf(stderr, "[le_a2x] short-window w2v ARMED (LE_A2X_W2V_WIN=1, LT=%s)\n",
                 lt > 0 ? std::to_string(lt).c_str() : "from-first-run");
    return true;
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "[le_a2x] short-window w2v load FAILED (%s) — legacy 8s path\n", ex.what());
    // Both are dropped even if only one step failed: a surviving pair would make the next call
    // return true, although its output name or length was not set up.
    s.trunk.reset();
    s.head.reset();
    return false;
  }
}

int32_t trunkSteps() { return shared().lt.load(); }

// Filled once, never changed afterwards: callers may keep the reference.
const std::vector<float>& silenceFeatures(Ort::Session& w2v, const Ort::MemoryInfo& mem) {
  Shared& s = shared();
  // Later callers wait for the first computation instead of repeating it. If the run throws,
  // zeroEmb stays empty and the next call tries again.
  std::lock_guard<std::mutex> lock(s.zeroMtx);
  if (s.zeroEmb.empty()) {
    std::vector<float> zeros(size_t(kLongSamples), 0.0f);  // silence is not normalised
    const LongWindowOutput out = runLongWindow(w2v, zeros, mem);
    // Copied because the tensor behind out is freed at the end of this block.
    s.zeroEmb.assign(out.data, out.data + size_t(kLayers) * size_t(kLongFrames) * size_t(kChannels));
  }
  return s.zeroEmb;
}

void fillFeatWin(le_a2x& a, int64_t featureTarget) {
  Shared& s = shared();
  Ort::Session* trunk;
  Ort::Session* head;
  std::string trunkOut;
  {
    // Only the pointers are fetched under the lock, so other producers are not held up by
    // inference. They stay valid because a loaded pair is never reset.
    std::lock_guard<std::mutex> lock(s.mtx);
    trunk = s.trunk.get();
    head = s.head.get();
    trunkOut = s.trunkOut;
  }
  if (!trunk || !head) throw std::runtime_error("w2v_win: short-window models are not loaded");
  if (int64_t(a.features.size()) < featureTarget * kFeatRow) a.features.resize(size_t(featureTarget * kFeatRow), 0.0f);
  const int64_t usable = usableSamples(a.samples(), a.finished);
  std::vector<float> win(static_cast<size_t>(kShortSamples));
  std::vector<float> x(static_cast<size_t>(kShortStep * kTrunkChannels));
  while (a.feat_done < featureTarget) {
    const int64_t st = a.win_start;
    // The window ends base_lookahead frames after the step's last frame. With a look-ahead of 4
    // and st = 16, e = 28 * 640 = 17920 and w0 = -14080, so the first 14080 samples of the window
    // stay zero.
    const int64_t e = (int64_t(a.base_lookahead) + st + kShortStep) * kFrameSamples;
    // Before finish the step waits for real audio; afterwards the absent tail is left as zeros.
    if (e > usable && !a.finished) return;
    const int64_t w0 = e - kShortSamples;
    std::fill(win.begin(), win.end(), 0.0f);
    const int64_t from = std::max<int64_t>(w0, 0), to = std::min(e, usable);
    if (to > from) std::memcpy(win.data() + (from - w0), a.audio.data() + from, size_t(to - from) * sizeof(float));
    normaliseWindow(win.data(), win.size());

    const int64_t inShape[2] = {1, kShortSamples};
    Ort::Value in = Ort::Value::CreateTensor<float>(a.mem, win.data(), win.size(), inShape, 2);
    const char* inName = "input_values";
    const char* outName = trunkOut.c_str();
    auto tout = trunk->Run(Ort::RunOptions{nullptr}, &inName, &in, 1, &outName, 1);
    s.shortRuns.fetch_add(1, std::memory_order_relaxed);
    if (tout.size() != 1 || !tout[0].IsTensor())
      throw std::runtime_error("w2v_win: trunk output is not a tensor");
    const auto info = tout[0].GetTensorTypeAndShapeInfo();
    if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16)
      throw std::runtime_error("w2v_win: trunk output is not half precision");
    const auto shape = info.GetShape();
    // Only the first 640 channels are read, so a wider trunk is accepted.
    if (shape.size() != 3 || shape[0] != 1 || shape[1] < kTrunkChannels || shape[2] < 1 || shape[2] > INT32_MAX)
      throw std::runtime_error("w2v_win: trunk output must be [1, C >= 640, LT >= 1]");
    const int64_t ch = shape[1], steps = shape[2];
    int32_t expected = 0;
    // Succeeds only while the length is still unknown, so producers racing on their first run all
    // end up with the same value.
    s.lt.compare_exchange_strong(expected, int32_t(steps));
    const int64_t lt = s.lt.load();
    if (steps < lt)
      throw std::runtime_error("w2v_win: trunk output holds " + std::to_string(steps) + " steps, expected " +
                               std::to_string(lt));
    if (info.GetElementCount() < size_t(ch) * size_t(steps))
      throw std::runtime_error("w2v_win: trunk output shorter than its shape");
    const uint16_t* t = reinterpret_cast<const uint16_t*>(tout[0].GetTensorData<Ort::Float16_t>());

    for (int64_t k = 0; k < kShortStep; ++k) {
      const WindowFrame wf = windowOfFrame(st + k);
      // Gives the frame's trunk step: the long window's start relative to w0, at 80 samples a
      // step, plus j spread so that j = 199 lands at 1598. For frame 16 with w0 = -14080 this is
      // 176 + 128.48 = 304.48, which blends steps 304 and 305 with weights 0.52 and 0.48.
      const double pos = double(wf.start * kFrameSamples - w0) / 80.0 + double(wf.j) * 1598.0 / 199.0;
      const double fp0 = std::floor(pos);
      // Checked before the cast and the reads below, which would otherwise index outside the trunk
      // output.
      if (fp0 < 0.0 || fp0 >= double(lt)) throw std::runtime_error("w2v_win: trunk pos out of range");
      const int64_t p0 = int64_t(fp0);
      // On the last step both neighbours are the same, so nothing beyond lt is read.
      const int64_t p1 = std::min(p0 + 1, lt - 1);
      const double w = pos - fp0;
      for (int64_t c = 0; c < kTrunkChannels; ++c) {
        // Data is stored channel by channel, so the stride is this run's own steps, which may
        // exceed lt.
        const double v0 = widen(t[c * steps + p0]), v1 = widen(t[c * steps + p1]);
        x[size_t(k * kTrunkChannels + c)] = float((1.0 - w) * v0 + w * v1);
      }
    }
    const int64_t xShape[2] = {kShortStep, kTrunkChannels};
    Ort::Value xin = Ort::Value::CreateTensor<float>(a.mem, x.data(), x.size(), xShape, 2);
    const char* hIn = "x";
    const char* hOut = "emb";
    auto hout = head->Run(Ort::RunOptions{nullptr}, &hIn, &xin, 1, &hOut, 1);
    const size_t need = size_t(kShortStep * kFeatRow);
    if (hout.size() != 1 || !hout[0].IsTensor() ||
        hout[0].GetTensorTypeAndShapeInfo().GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
      throw std::runtime_error("w2v_win: head emb is not a float tensor");
    const size_t got = elementCount(hout[0]);
    if (got < need)
      throw std::runtime_error("w2v_win: head emb holds " + std::to_string(got) + " values, expected 8 x 9216 = " +
                               std::to_string(need));
    const float* emb = hout[0].GetTensorData<float>();
    // A step writes eight whole rows even when the target lies inside it: target 20 with st = 16
    // needs 24 rows.
    if (int64_t(a.features.size()) < (st + kShortStep) * kFeatRow)
      a.features.resize(size_t((st + kShortStep) * kFeatRow), 0.0f);
    float* dst = a.features.data() + st * kFeatRow;
    featureHalf(emb, dst, need);
    // Advanced only once the rows are written, so a step that throws is repeated in full by the
    // next call.
    a.win_start = a.feat_done = st + kShortStep;
  }
}

static size_t cudaMemMib(const char* memMib) {
  if (memMib) {
    // Parsing stops at the first non-digit, so "2048x" gives 2048, while empty text gives 0 and
    // takes the default.
    const long long v = std::strtoll(memMib, nullptr, 10);
    // Limits whose byte count would not fit in 64 bits fall back to the default too.
    if (v > 0 && uint64_t(v) <= UINT64_MAX / 1048576u) return size_t(v);
  }
  return 3072;
}

// The limit is passed in bytes: the default 3072 MiB becomes 3221225472. The arena and convolution
// settings favour low memory use over speed.
std::map<std::string, std::string> cudaProviderOptions(const char* memMib) {
  return {{"device_id", "0"},
          {"arena_extend_strategy", "kSameAsRequested"},
          {"gpu_mem_limit", std::to_string(uint64_t(cudaMemMib(memMib)) * 1048576u)},
          {"cudnn_conv_use_max_workspace", "0"}};
}

void maybeCuda(Ort::SessionOptions& options, const char* tag) {
  const EncoderEnv e = readEnv();
  if (!e.cuda) return;
  // Without LE_A2X_CUDA_ALL, only sessions tagged "w2v" go to the GPU.
  if (!e.cudaAll && std::strcmp(tag, "w2v") != 0) return;
  try {
    const OrtApi& api = Ort::GetApi();
    OrtCUDAProviderOptionsV2* raw = nullptr;
    Ort::ThrowOnError(api.CreateCUDAProviderOptions(&raw));
    // Releases the options on every exit, including a throw from the calls below.
    std::unique_ptr<OrtCUDAProviderOptionsV2, void (*)(OrtCUDAProviderOptionsV2*)> cuda(
        raw, [](OrtCUDAProviderOptionsV2* p) { Ort::GetApi().ReleaseCUDAProviderOptions(p); });
    // keys and values point into this map's strings, so it must outlive the update call.
    const auto map = cudaProviderOptions(e.cudaMemMib.c_str());
    std::vector<const char*> keys, values;
    for (const auto& kv : map) {
      keys.push_back(kv.first.c_str());
      values.push_back(kv.second.c_str());
    }
    Ort::ThrowOnError(api.UpdateCUDAProviderOptions(cuda.get(), keys.data(), values.data(), keys.size()));
    Ort::ThrowOnError(api.SessionOptionsAppendExecutionProvider_CUDA_V2(options, cuda.get()));
    std::fprintf(stderr, "[le_a2x] CUDA EP appended (%s, V2: no-max-workspace, mem<=%zuMiB)\n", tag,
                 cudaMemMib(e.cudaMemMib.c_str()));
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "[le_a2x] CUDA EP append failed (%s): %s -- falling back to CPU\n", tag, ex.what());
  }
}

}  // namespace le::a2x
