// The generated renderer graphs under ONNX Runtime: the warp graph keeps the source
// image when driving == source keypoints and moves it with them; the probe graph hands
// back exactly which identity frame and keypoints each batch slot received; the
// contract variants load and declare the bent shapes the renderer must refuse or accept;
// the generated bundles load through the bundle reader under either naming.
#include <gtest/gtest.h>
#include <onnxruntime_cxx_api.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "le_bundle.h"

namespace {

// Checks generated model graphs by running them: a Python generator writes a bundle into a
// temporary directory, halves() and targetKeypoints() pick frames out of its files, run() feeds
// them to ONNX Runtime, and the tests compare the output with the source picture or with the
// values fed in. The warp and probe suites share one bundle per suite and run their tests for both
// graph families, while the variant and reader tests build bundles for each case. The sizes below
// must match what the generator writes.
constexpr int kCrop = 64;  // the generator's default crop
constexpr int kNT = 3;
constexpr size_t kPooled = 64 * 32 * 32;
constexpr size_t kFs = 64 * 64 * 64;
constexpr size_t kKp = 63;
constexpr size_t kPlane = size_t(kCrop) * kCrop;

// A generated bundle in a directory of its own (tests run as parallel processes),
// removed again when the test is done.
struct TempBundle {
  std::string dir;
  // Waits for the generator to finish, so the files exist once the object does. A failed command
  // is recorded but does not stop construction; the reads that follow then add failures of their
  // own. The process id separates parallel processes only, so two bundles alive in one process
  // need different names.
  TempBundle(const std::string& name, const std::string& args)
      : dir(std::string(LE_TEST_TMP) + "/gen_graphs_" + name + "_" + std::to_string(getpid())) {
    const std::string cmd = std::string(LE_PYTHON) + " " + LE_TOOLS_DIR + "/make_bundle.py --out " + dir +
                            " --nt " + std::to_string(kNT) + " " + args + " > /dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  ~TempBundle() {
    // With an error_code, remove_all reports trouble instead of throwing, which would end the
    // process from a destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

std::vector<char> readAll(const std::string& path) {
  // EXPECT rather than ASSERT, since ASSERT returns without a value and cannot be used in a
  // function with a result; a missing file therefore yields an empty vector that callers must
  // size-check.
  std::ifstream f(path, std::ios::binary);
  EXPECT_TRUE(f.good()) << path;
  return std::vector<char>(std::istreambuf_iterator<char>(f), {});
}

// Frames `idx` of a per-frame half member, widened, back to back.
std::vector<float> halves(const std::string& path, size_t perFrame, const std::vector<int>& idx) {
  std::vector<char> bytes = readAll(path);
  // Two bytes per value: pooled64.f16 must hold 3 * 65536 * 2 = 393216 bytes. On a mismatch the
  // zero-filled result still has the requested size, so tensors can be built from it without
  // reading out of bounds.
  EXPECT_EQ(bytes.size(), kNT * perFrame * 2) << path;
  std::vector<float> out(idx.size() * perFrame);
  if (bytes.size() != kNT * perFrame * 2) return out;
  // Slot i receives frame idx[i], so {2, 0, 1} puts frame 2 first.
  for (size_t i = 0; i < idx.size(); ++i)
    le::halfToFloat(reinterpret_cast<const uint16_t*>(bytes.data()) + idx[i] * perFrame, out.data() + i * perFrame,
                    perFrame);
  return out;
}

std::vector<float> targetKeypoints(const std::string& dir, const std::vector<int>& idx) {
  std::vector<char> bytes = readAll(dir + "/xs_target.bin");
  EXPECT_EQ(bytes.size(), kNT * kKp * 4);
  std::vector<float> all(kNT * kKp), out;
  // The smaller size bounds the copy: a short file leaves zeros at the end, a long one is cut.
  std::memcpy(all.data(), bytes.data(), std::min(bytes.size(), all.size() * 4));
  for (int i : idx) out.insert(out.end(), all.begin() + i * kKp, all.begin() + (i + 1) * kKp);
  return out;
}

Ort::Env& env() {
  static Ort::Env e(ORT_LOGGING_LEVEL_WARNING, "test_gen_graphs");
  return e;
}

struct Input {
  std::string name;
  std::vector<int64_t> shape;
  std::vector<float> data;
};

struct Output {
  std::vector<int64_t> shape;
  std::vector<float> data;
};

Output run(const std::string& model, std::vector<Input>& inputs, const char* outName = "rgb") {
  Ort::SessionOptions opts;
  opts.SetIntraOpNumThreads(1);
  Ort::Session session(env(), model.c_str(), opts);
  Ort::MemoryInfo mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  std::vector<Ort::Value> values;
  std::vector<const char*> names;
  for (Input& in : inputs) {
    // CreateTensor wraps the vector without copying, and names keeps pointers into the input
    // strings, so inputs must stay unchanged until Run returns.
    values.push_back(Ort::Value::CreateTensor<float>(mem, in.data.data(), in.data.size(), in.shape.data(),
                                                     in.shape.size()));
    names.push_back(in.name.c_str());
  }
  auto outs = session.Run(Ort::RunOptions{nullptr}, names.data(), values.data(), values.size(), &outName, 1);
  Output o;
  o.shape = outs[0].GetTensorTypeAndShapeInfo().GetShape();
  const float* p = outs[0].GetTensorData<float>();
  o.data.assign(p, p + outs[0].GetTensorTypeAndShapeInfo().GetElementCount());
  return o;
}

struct Family {
  const char* name;
  const char* graph;  // --graph of the generator
  const char* tag;    // model key tag with --graph both
  const char* pooled;
  const char* image;
  const char* imageMember;
  size_t imagePerFrame;
  const char* kd;
  const char* ks;
  float imageScale;  // dyadic identity: image value of frame i is (i+1) x imageScale
};

// Both scales are powers of two, so multiples such as 3 / 16 and 3 / 32 are exact floats and the
// probe test can compare with !=.
const Family kFamilies[] = {
    {"m4b", "m4b", "fp32", "pooled64", "P_rgb", "P.f16", 3 * kPlane, "kp_driving", "kp_source", 1.0f / 16},
    {"featsynth", "featsynth", "fs", "pooled", "fs_red", "fs_red.f16", kFs, "kd", "ks", 1.0f / 32},
};

void PrintTo(const Family& f, std::ostream* os) { *os << f.name; }

// The per-frame count picks the layout: 262144 values mean 64 channels of 64 x 64, and 12288 mean
// three crop-sized planes.
std::vector<int64_t> imageShape(const Family& f, int64_t b) {
  return f.imagePerFrame == kFs ? std::vector<int64_t>{b, 64, 64, 64} : std::vector<int64_t>{b, 3, kCrop, kCrop};
}

// The source picture each slot's output should show: P itself, or the first three
// feature-synth channels (64 x 64, the crop size here, so the resize is the identity).
std::vector<float> sourcePicture(const Family& f, const std::vector<float>& image, size_t slot) {
  // Works for both layouts because channels are stored plane after plane and a plane has 4096
  // values in either.
  const float* p = image.data() + slot * f.imagePerFrame;
  return std::vector<float>(p, p + 3 * kPlane);
}

// One bundle holds both families' models, since GoogleTest runs SetUpTestSuite once for the whole
// instantiated suite and not per parameter. Tests only read it. SetUp loads the chosen frames, and
// render() varies the driving keypoints alone.
class WarpGraph : public ::testing::TestWithParam<Family> {
 protected:
  static void SetUpTestSuite() { bundle_ = std::make_unique<TempBundle>("warp", "--graph both --batches 2"); }
  static void TearDownTestSuite() { bundle_.reset(); }
  static std::unique_ptr<TempBundle> bundle_;

  // Both families read their pooled input from the same file; the source keypoints stay ks_, so
  // passing ks_ as kd asks for no motion.
  Output render(const std::vector<float>& kd) {
    const Family& f = GetParam();
    std::vector<Input> in = {
        {f.pooled, {2, 64, 32, 32}, halves(dir_ + "/pooled64.f16", kPooled, frames_)},
        {f.image, imageShape(f, 2), image_},
        {f.kd, {2, 21, 3}, kd},
        {f.ks, {2, 21, 3}, ks_},
    };
    return run(dir_ + "/model_b2_" + f.tag + ".onnx", in);
  }

  void SetUp() override {
    dir_ = bundle_->dir;
    image_ = halves(dir_ + "/" + GetParam().imageMember, GetParam().imagePerFrame, frames_);
    ks_ = targetKeypoints(dir_, frames_);
  }

  std::string dir_;
  // Slot 0 carries frame 1 and slot 1 frame 2, so slot and frame numbers never coincide.
  std::vector<int> frames_ = {1, 2};
  std::vector<float> image_, ks_;
};
std::unique_ptr<TempBundle> WarpGraph::bundle_;

// Averages |out(x) - src(x - dx)| over three channels of one slot, so dx = 4 asks whether the
// picture moved 4 pixels right. The rectangle is in output pixels and x0 - dx must not be
// negative. An empty rectangle gives 0 / 0, a NaN that fails the callers' comparisons.
double meanAbsDiff(const std::vector<float>& out, size_t slot, const std::vector<float>& src, int dx, int x0, int x1,
                   int y0, int y1) {
  double sum = 0;
  size_t n = 0;
  for (int c = 0; c < 3; ++c)
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x, ++n)
        sum += std::fabs(out[slot * 3 * kPlane + c * kPlane + y * kCrop + x] - src[c * kPlane + y * kCrop + (x - dx)]);
  return sum / double(n);
}

TEST_P(WarpGraph, EqualKeypointsKeepTheSourcePicture) {
  Output o = render(ks_);
  ASSERT_EQ(o.shape, (std::vector<int64_t>{2, 3, kCrop, kCrop}));
  for (size_t slot = 0; slot < 2; ++slot) {
    std::vector<float> src = sourcePicture(GetParam(), image_, slot);
    double worst = 0;
    for (size_t i = 0; i < src.size(); ++i) worst = std::max(worst, double(std::fabs(o.data[slot * src.size() + i] - src[i])));
    // Only the pooled term (mean x 0.01 of zero-mean features) may remain.
    EXPECT_LT(worst, 1e-3) << "slot " << slot;
  }
}

TEST_P(WarpGraph, MovingAllDrivingKeypointsMovesTheFace) {
  const int shiftPx = 4;  // normalised x covers 2 per crop width
  std::vector<float> kd = ks_;
  // Adds 2 * 4 / 64 = 0.125 to the x of all 42 rows, both slots.
  for (size_t r = 0; r < 2 * 21; ++r) kd[r * 3] += 2.0f * shiftPx / kCrop;
  Output o = render(kd);
  // The inner face (between the eye corners and down to the lips) of each slot.
  for (size_t slot = 0; slot < 2; ++slot) {
    const float* kp = ks_.data() + slot * kKp;
    // Inverts the pixel-centre rule v = (2p + 1) / 64 - 1: v = -0.015625 gives (0.984375 * 64 - 1)
    // / 2 = 31.
    auto px = [](float v) { return int(std::lround(((v + 1) * kCrop - 1) / 2)); };
    int x0 = px(kp[4 * 3]), x1 = px(kp[7 * 3]), y0 = px(kp[4 * 3 + 1]) - 3, y1 = px(kp[13 * 3 + 1]) + 2;
    // A region of 8 pixels or less would make the averages below say little, and an empty one
    // would make them NaN.
    ASSERT_LT(x0 + 8, x1);
    std::vector<float> src = sourcePicture(GetParam(), image_, slot);
    // Both averages read the same output pixels, four to the right of the face's old place; one
    // compares with the shifted source, the other with the unshifted.
    double moved = meanAbsDiff(o.data, slot, src, shiftPx, x0 + shiftPx, x1 + shiftPx, y0, y1);
    double still = meanAbsDiff(o.data, slot, src, 0, x0 + shiftPx, x1 + shiftPx, y0, y1);
    EXPECT_LT(moved, 0.02) << "slot " << slot << ": not the source shifted by " << shiftPx << " px";
    // A ratio, since a nearly flat picture would also pass the first test without moving: with
    // moved = 0.01, still has to exceed 0.03.
    EXPECT_GT(still, 3 * moved) << "slot " << slot << ": the picture did not move";
  }
}

TEST_P(WarpGraph, MovingTheMouthChangesOnlyNearIt) {
  std::vector<float> kd = ks_;
  // Only the y values of two rows in slot 0 grow; 0.15 * 64 / 2 is about 4.8 pixels down.
  for (int row : {13, 16}) kd[row * 3 + 1] += 0.15f;  // slot 0: lower lip and chin drop
  Output o = render(kd);
  std::vector<float> src0 = sourcePicture(GetParam(), image_, 0), src1 = sourcePicture(GetParam(), image_, 1);
  double nearMouth = 0, corner = 0, otherSlot = 0;
  for (int c = 0; c < 3; ++c) {
    for (int y = 0; y < kCrop; ++y)
      for (int x = 0; x < kCrop; ++x) {
        size_t i = c * kPlane + y * kCrop + x;
        double d = std::fabs(o.data[i] - src0[i]);
        if (x < 6 && y < 6) corner = std::max(corner, d);
        nearMouth = std::max(nearMouth, d);
        otherSlot = std::max(otherSlot, double(std::fabs(o.data[3 * kPlane + i] - src1[i])));
      }
  }
  EXPECT_GT(nearMouth, 0.1);
  EXPECT_LT(corner, 1e-3);
  EXPECT_LT(otherSlot, 1e-3) << "slot 1 kept its keypoints";
}

// Cost layers make the graph dearer without changing what it shows: their term reaches the
// output (the runtime cannot have dropped the chain) but stays small and finite, however long
// the chain, for still and moved keypoints alike.
TEST_P(WarpGraph, CostLayersAddOnlyASmallTerm) {
  const Family& f = GetParam();
  std::vector<float> moved = ks_;
  for (size_t r = 0; r < 2 * 21; ++r) moved[r * 3] += 0.05f;
  struct Case {
    const char* name;
    int layers;
  } cases[] = {{"short chain", 3}, {"long chain", 40}};
  for (const Case& c : cases) {
    TempBundle cost(std::string("cost") + std::to_string(c.layers) + "_" + f.name,
                    "--graph both --batches 2 --cost-layers " + std::to_string(c.layers));
    for (const std::vector<float>* kd : {&ks_, &moved}) {
      const Output plain = render(*kd);
      // Images and pooled features come from the new bundle, keypoints from the suite's, so the
      // comparison relies on the generator writing the same frames whatever the number of cost
      // layers.
      std::vector<Input> in = {
          {f.pooled, {2, 64, 32, 32}, halves(cost.dir + "/pooled64.f16", kPooled, frames_)},
          {f.image, imageShape(f, 2), halves(cost.dir + "/" + f.imageMember, f.imagePerFrame, frames_)},
          {f.kd, {2, 21, 3}, *kd},
          {f.ks, {2, 21, 3}, ks_},
      };
      const Output o = run(cost.dir + "/model_b2_" + f.tag + ".onnx", in);
      ASSERT_EQ(o.shape, plain.shape) << c.name;
      double worst = 0;
      bool finite = true;
      for (size_t i = 0; i < o.data.size(); ++i) {
        // Tracked on its own because std::max(worst, NaN) keeps worst and would hide a NaN.
        finite = finite && std::isfinite(o.data[i]);
        worst = std::max(worst, double(std::fabs(o.data[i] - plain.data[i])));
      }
      EXPECT_TRUE(finite) << c.name;
      EXPECT_GT(worst, 1e-7) << c.name << ": the cost chain does not reach the output";
      EXPECT_LT(worst, 1e-3) << c.name << ": the cost chain changes the picture";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Families, WarpGraph, ::testing::ValuesIn(kFamilies),
                         [](const auto& info) { return std::string(info.param.name); });

class ProbeGraph : public ::testing::TestWithParam<Family> {
 protected:
  static void SetUpTestSuite() {
    bundle_ = std::make_unique<TempBundle>("probe", "--graph both --variant probe --batches 3");
  }
  static void TearDownTestSuite() { bundle_.reset(); }
  static std::unique_ptr<TempBundle> bundle_;
};
std::unique_ptr<TempBundle> ProbeGraph::bundle_;

TEST_P(ProbeGraph, RevealsEachSlotsIdentityFrameAndKeypoints) {
  const Family& f = GetParam();
  const std::string& dir = bundle_->dir;
  // No slot holds the frame of its own number, so a graph that confused the two would be caught.
  const std::vector<int> idx = {2, 0, 1};
  std::vector<float> ks = targetKeypoints(dir, idx), kd(ks.size());
  // Every driving value is distinct and exact in float: value j of slot s is j / 64 - s, so i = 64
  // gives 1 / 64 - 1 = -0.984375.
  for (size_t i = 0; i < kd.size(); ++i) kd[i] = float(i % kKp) / 64 - float(i / kKp);
  std::vector<Input> in = {
      {f.pooled, {3, 64, 32, 32}, halves(dir + "/pooled64.f16", kPooled, idx)},
      {f.image, imageShape(f, 3), halves(dir + "/" + f.imageMember, f.imagePerFrame, idx)},
      {f.kd, {3, 21, 3}, kd},
      {f.ks, {3, 21, 3}, ks},
  };
  Output o = run(dir + "/model_b3_" + f.tag + ".onnx", in);
  ASSERT_EQ(o.shape, (std::vector<int64_t>{3, 3, kCrop, kCrop}));
  for (size_t b = 0; b < 3; ++b) {
    const float* slot = o.data.data() + b * 3 * kPlane;
    size_t bad = 0;
    for (size_t i = 0; i < kPlane; ++i) {
      // Plane 0 shows the frame seen through the pooled input and plane 1 the one seen through the
      // image. Slot 0 holds frame 2, so they must read 3 / 8 and 3 * imageScale.
      bad += slot[i] != float(idx[b] + 1) / 8;
      bad += slot[kPlane + i] != float(idx[b] + 1) * f.imageScale;
      // Plane 2 lists the 63 source values, then the 63 driving values, then zeros up to 4096.
      float want = i < kKp ? ks[b * kKp + i] : i < 2 * kKp ? kd[b * kKp + i - kKp] : 0.0f;
      bad += slot[2 * kPlane + i] != want;
    }
    EXPECT_EQ(bad, 0u) << "slot " << b << " (identity frame " << idx[b] << ")";
  }
}

INSTANTIATE_TEST_SUITE_P(Families, ProbeGraph, ::testing::ValuesIn(kFamilies),
                         [](const auto& info) { return std::string(info.param.name); });

// Contract variants: the declared inputs ONNX Runtime reports, and one run with inputs
// of the declared shapes (free dimensions fed as the contract's 21 rows or batch 2).
struct VariantCase {
  const char* variant;
  const char* graph;
  const char* input;            // the bent input ("" when the variant removes it)
  std::vector<int64_t> dims;    // as ONNX Runtime reports them, -1 for free
  std::vector<const char*> names;  // every input, in order
};

void PrintTo(const VariantCase& c, std::ostream* os) { *os << c.graph << "/" << c.variant; }

class GraphVariant : public ::testing::TestWithParam<VariantCase> {};

TEST_P(GraphVariant, DeclaresTheBentShapeAndRuns) {
  const VariantCase& c = GetParam();
  TempBundle bundle(std::string("variant_") + c.graph + "_" + c.variant,
                    std::string("--graph ") + c.graph + " --variant " + c.variant + " --batches 2 --omit target_frames");
  const std::string model = bundle.dir + "/model_b2_fp32.onnx";
  Ort::Session session(env(), model.c_str(), Ort::SessionOptions{});
  Ort::AllocatorWithDefaultOptions alloc;
  ASSERT_EQ(session.GetInputCount(), c.names.size());
  std::vector<Input> inputs;
  bool sawBent = false;
  for (size_t i = 0; i < session.GetInputCount(); ++i) {
    // The temporary owns the name and frees it at the end of the statement, so it is copied into a
    // string at once.
    std::string name = session.GetInputNameAllocated(i, alloc).get();
    EXPECT_EQ(name, c.names[i]);
    std::vector<int64_t> dims = session.GetInputTypeInfo(i).GetTensorTypeAndShapeInfo().GetShape();
    if (name == c.input) {
      EXPECT_EQ(dims, c.dims) << name;
      sawBent = true;
    }
    size_t n = 1;
    for (size_t k = 0; k < dims.size(); ++k) {
      // Free dimensions are reported as -1: the first becomes batch 2, others the 21 rows, so {2,
      // -1, 3} turns into {2, 21, 3} and n into 126.
      if (dims[k] < 1) dims[k] = k == 0 ? 2 : 21;
      n *= size_t(dims[k]);
    }
    inputs.push_back({name, dims, std::vector<float>(n, 0.25f)});
  }
  // Guards the dims check: without it, a bent input that never turned up would skip the comparison
  // unnoticed.
  EXPECT_EQ(sawBent, c.input[0] != '\0');
  const char* out = std::string(c.variant) == "rgb_renamed" ? "out" : "rgb";
  Output o = run(model, inputs, out);
  EXPECT_EQ(o.shape, (std::vector<int64_t>{2, 3, kCrop, kCrop}));
}

const std::vector<const char*> kM4b = {"pooled64", "P_rgb", "kp_driving", "kp_source"};
const std::vector<const char*> kFeat = {"pooled", "fs_red", "kd", "ks"};

// Graph and variant both go into the test name, because ks20 and pooled_free_batch occur for both
// graphs and GoogleTest requires unique names.
INSTANTIATE_TEST_SUITE_P(
    Contract, GraphVariant,
    ::testing::Values(VariantCase{"ks22", "m4b", "kp_source", {2, 22, 3}, kM4b},
                      VariantCase{"ks20", "m4b", "kp_source", {2, 20, 3}, kM4b},
                      VariantCase{"ksfree", "m4b", "kp_source", {2, -1, 3}, kM4b},
                      VariantCase{"kd22", "featsynth", "kd", {2, 22, 3}, kFeat},
                      VariantCase{"kdfree", "featsynth", "kd", {2, -1, 3}, kFeat},
                      VariantCase{"ks20", "featsynth", "ks", {2, 20, 3}, kFeat},
                      VariantCase{"pooled_free_batch", "m4b", "pooled64", {-1, 64, 32, 32}, kM4b},
                      VariantCase{"pooled_free_batch", "featsynth", "pooled", {-1, 64, 32, 32}, kFeat},
                      VariantCase{"pooled_rank3", "m4b", "pooled64", {2, 64, 1024}, kM4b},
                      VariantCase{"no_pooled", "m4b", "", {}, {"P_rgb", "kp_driving", "kp_source"}},
                      VariantCase{"renamed", "m4b", "", {}, {"pooled64_in", "P_rgb_in", "kp_driving_in", "kp_source_in"}},
                      VariantCase{"rgb_renamed", "featsynth", "", {}, kFeat}),
    [](const auto& info) { return std::string(info.param.graph) + "_" + info.param.variant; });

// Generated bundles read back through the bundle reader, with the members and the
// transforms each generator option promises.
struct ReadCase {
  const char* name;
  const char* args;
  bool hasP, hasFs;
  const char* modelKey;
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class GeneratedBundle : public ::testing::TestWithParam<ReadCase> {};

TEST_P(GeneratedBundle, LoadsThroughTheReader) {
  const ReadCase& c = GetParam();
  // Built with default options, so its transforms serve as the reference for each option set.
  TempBundle ref("read_ref", "--batches 1 --omit target_frames");
  TempBundle bundle(std::string("read_") + c.name, std::string(c.args) + " --batches 1 --omit target_frames");
  le::Manifest m = le::loadManifest(bundle.dir);
  EXPECT_EQ(m.NT, kNT);
  EXPECT_EQ(m.crop, kCrop);
  EXPECT_EQ(m.W, 128);
  EXPECT_EQ(m.H, 96);
  EXPECT_EQ(m.frames, 4);
  le::Identity id(m);
  le::Identity refId(le::loadManifest(ref.dir));
  for (int i = 0; i < kNT; ++i) {
    EXPECT_EQ(id.P(i) != nullptr, c.hasP);
    EXPECT_EQ(id.fsRed(i) != nullptr, c.hasFs);
    // Whatever canvas the transforms were authored on, on W x H they are the same.
    for (int k = 0; k < 6; ++k) EXPECT_EQ(id.M(i)[k], refId.M(i)[k]) << "frame " << i << " M[" << k << "]";
  }
  le::Drive d = le::loadDrive(m);
  EXPECT_EQ(d.si.size(), 4u);
  EXPECT_TRUE(std::ifstream(m.modelPath(c.modelKey)).good()) << m.modelPath(c.modelKey);
}

// 256x192 is exactly twice the 128 x 96 canvas, so the transforms must come back scaled to the
// canvas to equal the reference.
INSTANTIATE_TEST_SUITE_P(
    Options, GeneratedBundle,
    ::testing::Values(ReadCase{"legacy_m4b", "", true, false, "b1_fp32"},
                      ReadCase{"canonical_both", "--names canonical --graph both", true, true, "b1_fs"},
                      ReadCase{"featsynth", "--graph featsynth", false, true, "b1_fp32"},
                      ReadCase{"stamp_2x_alt_keys", "--stamp 256x192 --manifest-keys alt", true, false, "b1_fp32"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GeneratedBundle, WithoutStampIsRefused) {
  unsetenv("QUORVEL2_MSRC_MISSING_OK");  // the opt-in would accept it
  TempBundle bundle("read_nostamp", "--no-stamp --batches 1 --omit target_frames");
  // Passing needs a std::runtime_error with this text: a normal return adds a failure, and
  // GoogleTest reports an exception of another type.
  try {
    le::loadManifest(bundle.dir);
    ADD_FAILURE() << "a bundle without a paste-space stamp loaded";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("declares no paste-space stamp"), std::string::npos) << e.what();
  }
}

}  // namespace
