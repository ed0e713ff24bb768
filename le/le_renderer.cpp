/*
 * Turns frame indices and keypoints into RGB crops, either through a ConvBackend engine or through
 * an ONNX Runtime session. Construction reads the environment switches, tries the engine if it was
 * asked for, and otherwise builds a session, then checks the graph's inputs and output and binds
 * them to buffers of a fixed batch size. render fills those buffers in place, repeats the last
 * frame in unused slots and runs the session. Input and output buffers are shared between calls,
 * so one object serves one render at a time, and a result lasts until the next call.
 */
#include "le_renderer.h"

#include <onnxruntime_cxx_api.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "gridsample_fast.h"
#include "int8conv_vnni.h"
#include "le.h"
#include "le_checked.h"
#include "le_conv.h"
#include "le_env.h"
#include "le_pool.h"

namespace le {

namespace {

// Floats per frame. These must agree with the shapes bound in bindContract: 64 x 32 x 32 for the
// pooled features and 64 x 64 x 64 for fs_red.
constexpr size_t kPooledPerFrame = 64 * 32 * 32;
constexpr size_t kFsPerFrame = 64 * 64 * 64;
constexpr size_t kKpPerFrame = size_t(kKp);

bool startsWith(const std::string& s, const char* prefix) { return s.compare(0, std::strlen(prefix), prefix) == 0; }

// Looks at the first character alone, so "1" and "10" both match '1'. An unset or empty variable
// does not match, which is why the switches that default to on are written as a negated test for
// '0'.
bool envBegins(const char* name, char c) {
  const char* v = std::getenv(name);
  return v && v[0] == c;
}

// The renderer's switches, read once per construction.
struct Switches {
  bool neonByEnv = false;    // LE_CONV_BACKEND=neon
  bool spin = false;         // LE_ORT_SPIN=1...
  bool kleidiai = false;     // LE_KLEIDIAI=1...
  std::string profile;       // LE_ORT_PROFILE prefix
  bool gsFast = true;        // LE_GS_FAST not 0...
  bool gsRewrite = true;     // LE_GS_REWRITE not 0...
  bool int8 = true;          // LE_INT8 not 0...

  static Switches read() {
    Switches s;
    // Held until the values are parsed or copied, since a pointer from getenv may stop being valid
    // once the environment is changed.
    std::lock_guard<std::recursive_mutex> lock(le::envMutex());
    const char* backend = std::getenv("LE_CONV_BACKEND");
    s.neonByEnv = backend && std::strcmp(backend, "neon") == 0;
    s.spin = envBegins("LE_ORT_SPIN", '1');
    s.kleidiai = envBegins("LE_KLEIDIAI", '1');
    const char* prof = std::getenv("LE_ORT_PROFILE");
    if (prof) s.profile = prof;
    s.gsFast = !envBegins("LE_GS_FAST", '0');
    s.gsRewrite = !envBegins("LE_GS_REWRITE", '0');
    s.int8 = !envBegins("LE_INT8", '0');
    return s;
  }
};

size_t mulChecked(size_t a, size_t b) { return checkedMul(a, b, "Renderer: buffer size overflow"); }

// Reads a regular file whole. False when it cannot be opened; shortRead when it opened
// but did not yield all its bytes.
bool readFile(const std::string& path, std::vector<uint8_t>& bytes, bool& shortRead) {
  shortRead = false;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  struct Closer {
    std::FILE* f;
    ~Closer() { std::fclose(f); }
  } closer{f};
  struct stat st;
  // fopen can succeed on a directory, and st_size means nothing for a pipe or device, so anything
  // but a regular file is reported like one that cannot be opened.
  if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  bytes.resize(size_t(st.st_size));
  // An empty file is not a short read: it returns true with no bytes.
  if (!bytes.empty() && std::fread(bytes.data(), 1, bytes.size(), f) != bytes.size()) shortRead = true;
  return true;
}

const char* const kGsFastRefusalTail =
    " has com.vantorix::GridSampleFast BAKED INTO THE GRAPH. That flag disables the custom-op registration, so "
    "there would be no kernel to bind and this session would die inside ORT with 'GridSampleFast(-1) is not a "
    "registered function/op'. There is no standard-GridSample arm on this bundle to measure: the artifact itself is "
    "non-standard. Run the A/B on a STANDARD-ONNX bundle (the shipping format since INFERENCE_STANDARDIZATION.md "
    "#1), or unset the flag to load this one.";

// Shared by the engine path and the session path, as both read the raw prior P for this graph
// type.
const char* const kM4bNoPrior =
    "m4b graph (P_rgb input) but this bundle carries no raw warp prior: neither P.f16 nor fs_red.f16 is present, so "
    "le::Identity mapped NOTHING and Identity::P(si) would be an offset from a null pointer — a SEGFAULT on the "
    "first frame, not a refusal. A serve-distributed bundle ships P_hevc.mov instead; expand it with recipe/imx_wrap "
    "(or any tier's rehydrate_P_f16) before pointing le_render at it. REFUSING to create a session.";

std::string kpContractRefusal(const std::string& path, const std::string& name, int64_t rows) {
  std::string t = "Renderer: HOST KEYPOINT CONTRACT MISMATCH on " + path + " — the graph declares " + name + " with " +
                  std::to_string(rows) + " keypoint rows, and this renderer feeds " + std::to_string(kHostKpRows) +
                  " (le::kHostKpRows, le/le). ";
  // One row too many is a known graph shape and gets its own explanation; other mismatches get the
  // general text.
  if (rows == kHostKpRows + 1)
    t += "That is the recipe_v4 / kd_v4 shape: row " + std::to_string(kHostKpRows) +
         " is the WIDTH ROW (wn, seal, 0), fed from the a2x encoder's second output. This engine has no width feed "
         "(see le_a2x_width / le_a2x_pull_wn in le/le_a2x, which nothing on this path calls yet), so it cannot drive "
         "this director. ";
  t += "REFUSING AT LOAD rather than dying inside ORT at the first Run. This build must not have been published to a "
       "host that links this renderer: training/recipe/host_kp_contract is the publish gate that exists to prevent "
       "it.";
  return t;
}

}  // namespace

ProviderChoice parseProvider(const std::string& ep, int threads) {
  ProviderChoice c;
  if (ep.empty()) return c;
  if (startsWith(ep, "xnnpack")) {
    c.kind = ProviderChoice::Xnnpack;
    long n = threads;
    // Index 8 is just past "xnnpack" and one separator: "xnnpack:6" gives 6 threads, while
    // "xnnpack" and "xnnpack:" keep the caller's count.
    if (ep.size() > 8) {
      errno = 0;
      n = std::strtol(ep.c_str() + 8, nullptr, 10);
      // An out-of-range number becomes 0, which the next step turns into 4, as it does for
      // "xnnpack:0" or text that is not a number. This also keeps the narrowing to int32_t within
      // range.
      if (errno == ERANGE || n > INT_MAX) n = 0;
    }
    c.threads = n < 1 ? 4 : int32_t(n);
    return c;
  }
  if (startsWith(ep, "coreml")) {
    c.kind = ProviderChoice::CoreML;
    // "coreml:ane" yields "ane" and so CPUAndNeuralEngine; a bare "coreml" or an unknown unit name
    // ends up as ALL.
    const std::string units = ep.size() > 7 ? ep.substr(7) : "all";
    c.units = units == "cpu" ? "CPUOnly" : units == "gpu" ? "CPUAndGPU" : units == "ane" ? "CPUAndNeuralEngine" : "ALL";
    return c;
  }
  throw std::runtime_error("Renderer: unknown ep '" + ep + "'");
}

// Declaration order matters: members are destroyed in reverse, so the binding and the session go
// before the options and the environment they were made with, and the tensors go before the float
// buffers they point into.
struct Renderer::Impl {
  std::string ep;
  Ort::Env env{ORT_LOGGING_LEVEL_WARNING, "le"};
  Ort::SessionOptions options{nullptr};
  Ort::Session session{nullptr};
  Ort::IoBinding binding{nullptr};
  Ort::RunOptions runOptions;
  bool profiling = false;
  // Held by reference and read on every render, so the Identity must outlive the renderer.
  const Identity& identity;
  int32_t batch = 0;
  int32_t crop = 0;
  size_t pooledPer = kPooledPerFrame;
  // Floats in one 3 x crop x crop image, used both for the P input and for the rgb output.
  size_t pPer = 0;
  size_t fsPer = kFsPerFrame;
  bool featSynth = false;
  // The session's tensors are views of these vectors, so none may be resized once bindContract has
  // run. On the engine path only rgb is used.
  std::vector<float> pooled, p, fs, kd, ks, rgb;
  std::vector<Ort::Value> tensors;
  std::unique_ptr<ConvBackend> engine;
  // One pointer per batch slot, refilled on each render; the engine takes the half floats straight
  // from the Identity.
  std::vector<const uint16_t*> pooledPtrs, pPtrs;

  Impl(const Manifest& m, const Identity& id, const std::string& modelKey, int threads, const std::string& epIn);
  void buildSession(const Manifest& m, const std::string& modelKey, int threads, const std::string& epText,
                    const Switches& sw);
  void bindContract(const std::string& path);
  ~Impl();
};

Renderer::Impl::Impl(const Manifest& m, const Identity& id, const std::string& modelKey, int threads,
                     const std::string& epIn)
    : identity(id), crop(m.crop) {
  const Switches sw = Switches::read();
  const std::string path = m.modelPath(modelKey);
  pPer = mulChecked(mulChecked(3, size_t(crop)), size_t(crop));
  std::string epText = epIn;
  // LE_CONV_BACKEND counts only when the caller names no provider, so an explicit ep wins over the
  // environment.
  const bool wantEngine = epIn == "neon" || (epIn.empty() && sw.neonByEnv);
  if (wantEngine) {
    // Emptied so that a refused engine falls through to the plain CPU session; parseProvider would
    // throw on "neon".
    epText.clear();
    if (!ConvBackend::available()) {
      std::fprintf(stderr, "[le] fp16 NEON backend requested but unavailable on this build/CPU; using ORT\n");
    } else if (!ConvBackend::graphSupported(path)) {
      std::fprintf(stderr,
                   "[le] NEON backend refused: %s is not the fused m4b graph (golden/unified director?); using ORT\n",
                   modelKey.c_str());
    } else {
      // From here on a problem throws instead of falling back: the graph is one the engine takes,
      // but the bundle does not fit it.
      if (crop != 512) throw std::runtime_error("le_conv: only crop=512 m4b bundles");
      if (!id.P(0)) throw std::runtime_error(kM4bNoPrior);
      engine = ConvBackend::create(path, threads);
      ep = "neon";
      batch = engine->batch();
      if (batch < 1 || batch > kMaxRenderBatch)
        throw std::runtime_error("le_conv: engine batch " + std::to_string(batch) + " outside 1.." +
                                 std::to_string(kMaxRenderBatch));
      rgb.resize(mulChecked(size_t(batch), pPer));
      pooledPtrs.resize(size_t(batch));
      pPtrs.resize(size_t(batch));
      // Leaves session and binding null and skips bindContract; render tests engine first and so
      // does not touch them.
      return;
    }
  }
  if (startsWith(epText, "coreml")) {
    try {
      buildSession(m, modelKey, threads, epText, sw);
    } catch (const std::exception& e) {
      // The retry builds the options anew, without the CoreML provider, and ep then reads "cpu". A
      // fault that is not CoreML's, such as an unreadable model, is thrown again by the second
      // build and reaches the caller.
      std::fprintf(stderr, "[le] CoreML EP session refused: %s — falling back to the ORT CPU EP\n", e.what());
      session = Ort::Session{nullptr};
      epText.clear();
      buildSession(m, modelKey, threads, epText, sw);
    }
  } else {
    buildSession(m, modelKey, threads, epText, sw);
  }
  // Stays false on the engine path, where there is no session whose profile could be ended.
  profiling = !sw.profile.empty();
  // Asks ONNX Runtime to release unused CPU arena memory at the end of each Run, trading some
  // allocation work for a smaller footprint between frames.
  runOptions.AddConfigEntry("memory.enable_memory_arena_shrinkage", "cpu:0");
  bindContract(path);
}

void Renderer::Impl::buildSession(const Manifest& m, const std::string& modelKey, int threads,
                                  const std::string& epText, const Switches& sw) {
  const ProviderChoice choice = parseProvider(epText, threads);
  // Starts from fresh options because the CoreML fallback calls this method a second time; a
  // provider appended by the first attempt must not carry over.
  options = Ort::SessionOptions();
  options.SetIntraOpNumThreads(threads);
  options.SetInterOpNumThreads(1);
  options.SetGraphOptimizationLevel(ORT_ENABLE_ALL);
  // Without spinning, the session's idle threads block instead of busy-waiting, which leaves the
  // cores to the library's own pool between runs.
  if (!sw.spin) options.AddConfigEntry("session.intra_op.allow_spinning", "0");
  if (!sw.kleidiai) options.AddConfigEntry("mlas.disable_kleidiai", "1");
  if (!sw.profile.empty()) options.EnableProfiling(sw.profile.c_str());
  if (choice.kind == ProviderChoice::Xnnpack) {
    options.AppendExecutionProvider("XNNPACK", {{"intra_op_num_threads", std::to_string(choice.threads)}});
  } else if (choice.kind == ProviderChoice::CoreML) {
    options.AppendExecutionProvider("CoreML", {{"ModelFormat", "MLProgram"},
                                               {"MLComputeUnits", choice.units},
                                               {"ModelCacheDirectory", resolveMember(m.dir, ".coreml_cache")}});
  }
  const std::string path = m.modelPath(modelKey);
  const bool coreml = choice.kind == ProviderChoice::CoreML;
  std::vector<uint8_t> bytes;
  bool shortRead = false;
  // With the custom op unregistered, a graph that already contains it cannot load, so the bytes
  // are scanned first to give a clear refusal. A file that cannot be read passes this test and is
  // left for the session constructor to report.
  if (!sw.gsFast) {
    if (readFile(path, bytes, shortRead) && !shortRead && !bytes.empty() && graphHasBakedGridSampleFast(bytes))
      throw std::runtime_error(
          "Renderer: LE_GS_FAST=0 (or VANTORIX_QUORVEL2_GRIDSAMPLE_FAST=0, which sets it) was asked for, but " + path +
          kGsFastRefusalTail);
    bytes.clear();
  } else {
    registerGridSampleFast(options);
  }
  // Custom ops have to be registered on the options before the session is created, since the
  // graph's nodes are resolved at that point.
  if (sw.int8) registerInt8ConvVNNI(options);

  if (sw.gsFast && sw.gsRewrite) {
    if (!readFile(path, bytes, shortRead)) throw std::runtime_error("Renderer: cannot open " + path);
    if (shortRead) throw std::runtime_error("Renderer: short read on " + path);
    // For CoreML the rewrite is skipped and the standard nodes stay, as that provider knows
    // nothing of a custom op. With a count of 0 the session is loaded from the path rather than
    // from these bytes.
    const size_t count = coreml ? 0 : rewriteGridSampleToFast(bytes);
    if (count > 0) {
      std::fprintf(stderr, "[le] std GridSample -> com.vantorix::GridSampleFast load-time rewrite: %zu node(s) (%s)\n",
                   count, modelKey.c_str());
      session = Ort::Session(env, bytes.data(), bytes.size(), options);
    } else {
      session = Ort::Session(env, path.c_str(), options);
    }
  } else {
    if (sw.gsFast && !coreml)
      std::fprintf(stderr,
                   "[le] LE_GS_REWRITE=0: load-time std GridSample -> com.vantorix::GridSampleFast rewrite DISABLED "
                   "(%s); the custom op is still registered, so a baked bundle loads and runs its baked kernel. A "
                   "standard bundle now runs ORT's own GridSample.\n",
                   modelKey.c_str());
    session = Ort::Session(env, path.c_str(), options);
  }
  // Keeps the caller's spelling, such as "coreml:ane", rather than the parsed choice.
  ep = epText.empty() ? "cpu" : epText;
  std::fprintf(stderr, "[le] director ep=%s (%s)\n", ep.c_str(),
               coreml ? "ORT CoreML EP; unclaimed nodes on the CPU EP; std GridSample kept in the graph"
                      : "ORT CPU EP");
}

// Checks the graph against what render will feed it, then sizes the buffers and binds them. The
// checks come first, so a mismatched model fails at load with a named cause and not inside the
// first Run.
void Renderer::Impl::bindContract(const std::string& path) {
  Ort::AllocatorWithDefaultOptions alloc;
  std::unordered_map<std::string, std::vector<int64_t>> inputs;  // name -> declared shape (empty: not a tensor)
  for (size_t i = 0; i < session.GetInputCount(); ++i) {
    const std::string name = session.GetInputNameAllocated(i, alloc).get();
    const Ort::TypeInfo info = session.GetInputTypeInfo(i);
    inputs[name] = info.GetONNXType() == ONNX_TYPE_TENSOR ? info.GetTensorTypeAndShapeInfo().GetShape()
                                                          : std::vector<int64_t>{};
    // The presence of this one input decides the graph type, and with it the names of the inputs
    // and which Identity data is read.
    if (name == "fs_red") featSynth = true;
  }
  const char* pooledName = featSynth ? "pooled" : "pooled64";
  const char* imageName = featSynth ? "fs_red" : "P_rgb";
  const char* kdName = featSynth ? "kd" : "kp_driving";
  const char* ksName = featSynth ? "ks" : "kp_source";

  auto pooledIt = inputs.find(pooledName);
  // The first dimension fixes the batch size for the renderer's lifetime, so a dynamic one,
  // reported as -1, is refused along with a non-tensor input, whose stored shape is empty.
  if (pooledIt == inputs.end() || pooledIt->second.size() != 4 || pooledIt->second[0] < 1)
    throw std::runtime_error(std::string(pooledName) + " input not found / bad shape");
  // Compared as int64_t, before the narrowing to int32_t below.
  if (pooledIt->second[0] > kMaxRenderBatch)
    throw std::runtime_error(std::string(pooledName) + " batch " + std::to_string(pooledIt->second[0]) + " in " +
                             path + " exceeds the largest batch this renderer serves (" +
                             std::to_string(kMaxRenderBatch) + ")");
  batch = int32_t(pooledIt->second[0]);

  for (const char* kpName : {kdName, ksName}) {
    auto it = inputs.find(kpName);
    if (it == inputs.end()) throw std::runtime_error(std::string(kpName) + " input not found in " + path);
    const std::vector<int64_t>& s = it->second;
    // Only a fixed row count can be judged here; a dynamic dimension is negative and passes.
    if (s.size() == 3 && s[1] >= 1 && s[1] != kHostKpRows) throw std::runtime_error(kpContractRefusal(path, kpName, s[1]));
  }
  if (inputs.find(imageName) == inputs.end())
    throw std::runtime_error(std::string(imageName) + " input not found in " + path);

  // The output is bound by name and filled in place: it must be there and, where the
  // graph fixes its shape, hold exactly batch crops.
  bool rgbFound = false;
  for (size_t i = 0; i < session.GetOutputCount(); ++i) {
    if (std::string(session.GetOutputNameAllocated(i, alloc).get()) != "rgb") continue;
    rgbFound = true;
    const Ort::TypeInfo info = session.GetOutputTypeInfo(i);
    if (info.GetONNXType() != ONNX_TYPE_TENSOR) rgbFound = false;
    else {
      const std::vector<int64_t> s = info.GetTensorTypeAndShapeInfo().GetShape();
      const int64_t want[4] = {batch, 3, crop, crop};
      if (s.size() != 4) rgbFound = false;
      // Negative dimensions are dynamic and accepted. With batch 1 and crop 512, [1, 3, 512, 512]
      // and [-1, 3, 512, 512] pass, while [1, 3, 256, 256] does not.
      for (size_t d = 0; d < s.size() && d < 4; ++d)
        if (s[d] >= 0 && s[d] != want[d]) rgbFound = false;
    }
  }
  if (!rgbFound)
    throw std::runtime_error("rgb output not found / bad shape in " + path + " (expected [" + std::to_string(batch) +
                             ", 3, " + std::to_string(crop) + ", " + std::to_string(crop) + "])");

  const size_t b = size_t(batch);
  pooled.resize(mulChecked(b, pooledPer));
  kd.resize(mulChecked(b, kKpPerFrame));
  ks.resize(mulChecked(b, kKpPerFrame));
  rgb.resize(mulChecked(b, pPer));
  if (featSynth) {
    // Frame 0 stands for the whole mapping: a null pointer here means the bundle lacks the data
    // that render would read for each frame.
    if (!identity.fsRed(0)) throw std::runtime_error("FeatSynth graph but bundle lacks fs_red.f16");
    fs.resize(mulChecked(b, fsPer));
  } else {
    if (!identity.P(0)) throw std::runtime_error(kM4bNoPrior);
    p.resize(mulChecked(b, pPer));
  }

  const Ort::MemoryInfo mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  const int64_t B = batch, C = crop, R = kHostKpRows;
  // Wraps a buffer without copying it, so what render writes to the vector is what the session
  // reads. The returned reference points into tensors.
  auto tensor = [&](std::vector<float>& buf, std::vector<int64_t> shape) -> Ort::Value& {
    tensors.push_back(Ort::Value::CreateTensor<float>(mem, buf.data(), buf.size(), shape.data(), shape.size()));
    return tensors.back();
  };
  // Five tensors are made: the image input, pooled, two keypoint inputs and rgb. Reserving room
  // for them keeps push_back from moving the vector and breaking the references already returned.
  tensors.reserve(5);
  binding = Ort::IoBinding(session);
  binding.BindInput(featSynth ? "fs_red" : "P_rgb",
                    featSynth ? tensor(fs, {B, 64, 64, 64}) : tensor(p, {B, 3, C, C}));
  binding.BindInput(pooledName, tensor(pooled, {B, 64, 32, 32}));
  binding.BindInput(kdName, tensor(kd, {B, R, 3}));
  binding.BindInput(ksName, tensor(ks, {B, R, 3}));
  // Binding a preallocated output makes the session write straight into rgb, which is why its
  // shape was checked above.
  binding.BindOutput("rgb", tensor(rgb, {B, 3, C, C}));
}

Renderer::Impl::~Impl() {
  if (profiling && session) {
    // An exception leaving a destructor would end the process, so a failed profile is only logged.
    // This runs while the session is still alive, before the members are destroyed.
    try {
      Ort::AllocatorWithDefaultOptions alloc;
      std::fprintf(stderr, "[le_ort_profile] %s\n", session.EndProfilingAllocated(alloc).get());
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[le_ort_profile] FAILED: %s\n", e.what());
    }
  }
}

Renderer::Renderer(const Manifest& m, const Identity& id, const std::string& modelKey, int threads,
                   const std::string& ep)
    : impl_(std::make_unique<Impl>(m, id, modelKey, threads, ep)) {}

// Defined here because unique_ptr needs the complete Impl to delete it.
Renderer::~Renderer() = default;

const float* Renderer::render(const int* idx, const float* kpSource, const float* kpDriving, int n) {
  Impl& r = *impl_;
  // n may be smaller than the batch but not larger, since the buffers hold exactly batch slots.
  if (n < 1 || n > r.batch) throw std::runtime_error("render: bad n");
  if (r.engine) {
    for (int i = 0; i < n; ++i) {
      r.pooledPtrs[size_t(i)] = r.identity.pooled64(idx[i]);
      r.pPtrs[size_t(i)] = r.identity.P(idx[i]);
    }
    // The engine is told n and takes the half floats as they are, so this path neither widens nor
    // pads.
    r.engine->render(r.pooledPtrs.data(), r.pPtrs.data(), kpSource, kpDriving, n, r.rgb.data());
    return r.rgb.data();
  }
  // The image input is fs_red or P depending on the graph; naming its buffer and size once lets
  // the loops below serve both.
  const size_t secondPer = r.featSynth ? r.fsPer : r.pPer;
  float* second = r.featSynth ? r.fs.data() : r.p.data();
  const size_t last = size_t(n) - 1;
  // Each frame widens into its own slot, in parallel (the pool's workers are idle again
  // before the session's own threads start). A short batch then repeats its last slot
  // rather than reshaping the graph.
  pool::parallelRange(size_t(n), 1, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      const int f = idx[i];
      halfToFloat(r.identity.pooled64(f), r.pooled.data() + i * r.pooledPer, r.pooledPer);
      halfToFloat(r.featSynth ? r.identity.fsRed(f) : r.identity.P(f), second + i * secondPer, secondPer);
    }
  });
  std::memcpy(r.ks.data(), kpSource, size_t(n) * kKpPerFrame * sizeof(float));
  std::memcpy(r.kd.data(), kpDriving, size_t(n) * kKpPerFrame * sizeof(float));
  // With batch 4 and n 3 the range has one item and slot 3 is copied from slot 2. With a full
  // batch the range is empty and nothing is copied. The source slot is only read here, and the
  // first parallelRange has already finished filling it, so the chunks do not disturb each other.
  pool::parallelRange(size_t(r.batch) - size_t(n), 1, [&](size_t begin, size_t end) {
    for (size_t i = size_t(n) + begin; i < size_t(n) + end; ++i) {
      std::memcpy(r.pooled.data() + i * r.pooledPer, r.pooled.data() + last * r.pooledPer, r.pooledPer * sizeof(float));
      std::memcpy(second + i * secondPer, second + last * secondPer, secondPer * sizeof(float));
      std::memcpy(r.ks.data() + i * kKpPerFrame, r.ks.data() + last * kKpPerFrame, kKpPerFrame * sizeof(float));
      std::memcpy(r.kd.data() + i * kKpPerFrame, r.kd.data() + last * kKpPerFrame, kKpPerFrame * sizeof(float));
    }
  });
  r.session.Run(r.runOptions, r.binding);
  // Only the first n crops belong to the caller's frames; the slots after them hold repeats of the
  // last.
  return r.rgb.data();
}

int Renderer::batch() const { return impl_->batch; }

const std::string& Renderer::ep() const { return impl_->ep; }

// Tells the two paths apart, whereas ep() also names the session's provider: a CoreML session is
// "ort" here.
const char* Renderer::backend() const { return impl_->engine ? "neon" : "ort"; }

}  // namespace le
