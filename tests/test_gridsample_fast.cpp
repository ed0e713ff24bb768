// GridSampleFast against ONNX Runtime's own GridSample on the same inputs (a standard
// graph beside its rewritten copy), the exact values at the border and at pixel centres,
// NaN and huge coordinates, shape refusals, band settings, the rewrite rules byte for
// byte, and malformed model bytes.
#include <gtest/gtest.h>
#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "gridsample_fast.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes readModel(const std::string& name) {
  const std::string path = std::string(LE_OPS_MODELS_DIR) + "/" + name;
  std::ifstream f(path, std::ios::binary);
  EXPECT_TRUE(f.good()) << path;
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

bool modelExists(const std::string& name) {
  return std::ifstream(std::string(LE_OPS_MODELS_DIR) + "/" + name).good();
}

Ort::Env& env() {
  // Only fatal messages are logged, so sessions and runs that are meant to fail do not fill the
  // test output.
  static Ort::Env e(ORT_LOGGING_LEVEL_FATAL, "test_gridsample_fast");
  return e;
}

Ort::Session session(const Bytes& model, bool fast) {
  Ort::SessionOptions o;
  o.SetIntraOpNumThreads(3);
  // Has to happen before the session is built, since the runtime resolves operator domains while
  // loading the model.
  if (fast) le::registerGridSampleFast(o);
  return Ort::Session(env(), model.data(), model.size(), o);
}

// X and grid are taken by value: CreateTensor wants writable memory and borrows it, so the copies
// must live until Run is done. The result is copied out before the runtime's tensor goes.
std::vector<float> run(Ort::Session& s, std::vector<float> X, const std::vector<int64_t>& xs, std::vector<float> grid,
                       const std::vector<int64_t>& gs) {
  Ort::MemoryInfo mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  Ort::Value in[2] = {Ort::Value::CreateTensor<float>(mem, X.data(), X.size(), xs.data(), xs.size()),
                      Ort::Value::CreateTensor<float>(mem, grid.data(), grid.size(), gs.data(), gs.size())};
  const char* names[2] = {"X", "grid"};
  const char* out[1] = {"Y"};
  std::vector<Ort::Value> y = s.Run(Ort::RunOptions{}, names, in, 2, out, 1);
  const float* p = y[0].GetTensorData<float>();
  return std::vector<float>(p, p + y[0].GetTensorTypeAndShapeInfo().GetElementCount());
}

std::vector<float> randomVec(size_t n, float lo, float hi, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

struct Shape {
  int N, C, H, W;
  size_t x() const { return size_t(N) * C * H * W; }
  // One coordinate pair per output pixel, as the operator keeps the image size: {2, 3, 17, 5} has
  // 510 values in X and 340 in the grid.
  size_t grid() const { return size_t(N) * H * W * 2; }
  std::vector<int64_t> xs() const { return {N, C, H, W}; }
  std::vector<int64_t> gs() const { return {N, H, W, 2}; }
};

// Standard and rewritten sessions of the same graph.
struct Pair {
  Ort::Session std_, fast;
  static Bytes rewritten() {
    Bytes b = readModel("gs_std.onnx");
    // These checks make sure that the fast session really holds the rewritten node; otherwise both
    // sessions could run the same kernel and agree trivially.
    EXPECT_EQ(le::rewriteGridSampleToFast(b), 1u);
    EXPECT_TRUE(le::graphHasBakedGridSampleFast(b));
    return b;
  }
  Pair() : std_(session(readModel("gs_std.onnx"), false)), fast(session(rewritten(), true)) {}
};

// ONNX Runtime's own kernels sum in another order (and fuse on Arm): agreement to 1e-5.
void expectNear(const std::vector<float>& a, const std::vector<float>& b, float tol, const std::string& what) {
  ASSERT_EQ(a.size(), b.size()) << what;
  // The negated <= below also counts NaN as a mismatch, where > would let it through. Only the
  // first five mismatches are reported.
  size_t bad = 0;
  for (size_t i = 0; i < a.size(); ++i)
    if (!(std::fabs(a[i] - b[i]) <= tol) && bad++ < 5) ADD_FAILURE() << what << " at " << i << ": " << a[i] << " vs " << b[i];
}

// --- Against ONNX Runtime's GridSample ---------------------------------------------------

TEST(GsfVsOrt, MatchesStandardGridSampleAcrossShapesAndBands) {
  // Heights sit around the default band of 16 rows: 16 fills one band, 17 leaves a single row for
  // a second, and 33 gives two full bands and one row. The first two cases have a dimension of 1,
  // where both neighbours clamp to the same pixel.
  struct Case {
    const char* name;
    Shape s;
  } cases[] = {
      {"single pixel", {1, 1, 1, 1}},
      {"one column", {1, 2, 5, 1}},
      {"exactly one band", {1, 2, 16, 16}},
      {"band and a row", {2, 3, 17, 5}},
      {"several bands, odd width", {1, 4, 33, 40}},
      {"renderer-like", {1, 8, 64, 64}},
  };
  Pair p;
  unsigned seed = 1;
  for (const Case& c : cases) {
    std::vector<float> X = randomVec(c.s.x(), -1.f, 1.f, seed++);
    // Beyond -1..1 too, so border clamping is exercised on every side.
    std::vector<float> grid = randomVec(c.s.grid(), -1.4f, 1.4f, seed++);
    for (size_t i = 0; i + 1 < grid.size(); i += 14) grid[i] = grid[i + 1] = (i / 14) % 2 ? 1.f : -1.f;
    expectNear(run(p.fast, X, c.s.xs(), grid, c.s.gs()), run(p.std_, X, c.s.xs(), grid, c.s.gs()), 1e-5f, c.name);
  }
}

TEST(GsfVsOrt, NanAndHugeCoordinatesLandOnTheBorder) {
  const Shape s{1, 3, 9, 7};
  std::vector<float> X = randomVec(s.x(), 0.f, 1.f, 11);
  std::vector<float> grid = randomVec(s.grid(), -1.f, 1.f, 12);
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  // What the reference sees in place of each bad value: a coordinate just as far out.
  struct Bad {
    // same is a finite coordinate that ends on the same border, as the reference run never sees
    // the bad one. On a width of 7, 5 maps to 6 / 2 * 7 - 0.5 = 20.5, past the last column 6. NaN
    // is expected to act like a far negative value. 3e9 lies beyond a 32-bit int, so converting
    // before clamping would be undefined.
    float value, same;
  } bad[] = {{nan, -5.f}, {inf, 5.f}, {-inf, -5.f}, {1e30f, 5.f}, {-1e30f, -5.f}, {3e9f, 5.f}, {-3e9f, -5.f}};
  std::vector<float> sane = grid;
  // Step 3 alternates between x and y, and the seven bad values rotate, so over the 126 entries
  // each value lands three times on either axis.
  for (size_t i = 0; i < grid.size(); i += 3) {
    const Bad& b = bad[(i / 3) % (sizeof(bad) / sizeof(bad[0]))];
    grid[i] = b.value;
    sane[i] = b.same;
  }
  Pair p;
  const std::vector<float> ours = run(p.fast, X, s.xs(), grid, s.gs());
  for (float v : ours) ASSERT_TRUE(std::isfinite(v));
  expectNear(ours, run(p.std_, X, s.xs(), sane, s.gs()), 1e-5f, "bad coordinates");
}

// --- Exact values ------------------------------------------------------------------------

TEST(GsfSampling, CornersAndPixelCentresAreExact) {
  const int C = 3, H = 4, W = 8;  // powers of two: pixel-centre coordinates are exact floats
  const std::vector<float> X = randomVec(size_t(C) * H * W, -3.f, 3.f, 5);
  // A grid value g maps to (g + 1) / 2 * W - 0.5. The centre case has gx = 11 / 8 - 1 = 0.375,
  // giving column 5 with no fraction. At gx = -1 the result is -0.5, where both neighbours clamp
  // to column 0, so the corner pixel is blended only with itself.
  struct Case {
    const char* name;
    float gx, gy;
    int row, col;
  } cases[] = {
      {"(-1,-1) is pixel (0,0)", -1.f, -1.f, 0, 0},
      {"(1,1) is the last pixel", 1.f, 1.f, H - 1, W - 1},
      {"(-1,1) is the bottom-left pixel", -1.f, 1.f, H - 1, 0},
      {"far outside clamps to the corner", -7.f, 9.f, H - 1, 0},
      {"centre of pixel (2,5)", (2 * 5 + 1) / float(W) - 1.f, (2 * 2 + 1) / float(H) - 1.f, 2, 5},
  };
  for (const Case& c : cases) {
    std::vector<float> grid(size_t(H) * W * 2);
    // Every output position samples the same point, so a whole plane must hold one value; the -99
    // fill lies outside the -3 to 3 data and shows up elements that were not written.
    for (size_t i = 0; i < grid.size(); i += 2) grid[i] = c.gx, grid[i + 1] = c.gy;
    std::vector<float> out(X.size(), -99.f);
    le::gridsample_fast(X.data(), grid.data(), out.data(), C, H, W);
    for (int ch = 0; ch < C; ++ch)
      for (int i = 0; i < H * W; ++i)
        ASSERT_EQ(out[size_t(ch) * H * W + i], X[(size_t(ch) * H + c.row) * W + c.col]) << c.name << " ch " << ch;
  }
}

// The sampling formula term by term, in float, summed left to right.
float sampleByFormula(const std::vector<float>& X, const std::vector<float>& grid, int H, int W, int ch, int r,
                      int c) {
  const size_t g = (size_t(r) * W + c) * 2;
  const float ix = ((grid[g] + 1.f) * 0.5f) * float(W) - 0.5f, iy = ((grid[g + 1] + 1.f) * 0.5f) * float(H) - 0.5f;
  const float x0 = std::floor(ix), y0 = std::floor(iy), fx = ix - x0, fy = iy - y0;
  // Compares as float before converting, so a coordinate beyond the int range is clamped and never
  // cast. NaN would fail both comparisons and reach the cast, so callers must pass finite values.
  auto clampTo = [](float v, int n) { return v < 0.f ? 0 : (v > float(n - 1) ? n - 1 : int(v)); };
  // The right neighbour is clamped on its own: x0 = -1 gives columns 0 and 0, x0 = W - 1 gives W -
  // 1 twice.
  const int xa = clampTo(x0, W), xb = clampTo(x0 + 1.f, W), ya = clampTo(y0, H), yb = clampTo(y0 + 1.f, H);
  auto at = [&](int y, int x) { return X[(size_t(ch) * H + y) * W + x]; };
  // Keep the grouping: float addition is not associative, and another order of the four terms
  // could differ in the last bit and fail the exact comparison.
  return (((1.f - fx) * (1.f - fy)) * at(ya, xa) + (fx * (1.f - fy)) * at(ya, xb)) + (fy * (1.f - fx)) * at(yb, xa) +
         (fx * fy) * at(yb, xb);
}

TEST(GsfSampling, EveryOutputIsTheFormulaToTheBit) {
  // Widths 9, 5 and 11 are no multiple of 4, so code handling several pixels at once would also
  // have its leftovers compared.
  struct Case {
    const char* name;
    int C, H, W;
    float lo, hi;  // grid value range
  } cases[] = {
      {"inside", 3, 7, 9, -1.f, 1.f},
      {"out to three times the image", 2, 6, 5, -3.f, 3.f},
      {"far out", 2, 4, 4, -300.f, 300.f},
      {"one row", 4, 1, 11, -1.5f, 1.5f},
  };
  unsigned seed = 40;
  for (const Case& c : cases) {
    const std::vector<float> X = randomVec(size_t(c.C) * c.H * c.W, -2.f, 2.f, seed++);
    const std::vector<float> grid = randomVec(size_t(c.H) * c.W * 2, c.lo, c.hi, seed++);
    std::vector<float> out(X.size());
    le::gridsample_fast(X.data(), grid.data(), out.data(), c.C, c.H, c.W);
    size_t bad = 0;
    for (int ch = 0; ch < c.C; ++ch)
      for (int r = 0; r < c.H; ++r)
        for (int x = 0; x < c.W; ++x) {
          const float want = sampleByFormula(X, grid, c.H, c.W, ch, r, x);
          const float got = out[(size_t(ch) * c.H + r) * c.W + x];
          if (got != want && bad++ < 5) ADD_FAILURE() << c.name << " ch " << ch << " (" << r << "," << x << "): " << got << " vs " << want;
        }
  }
}

TEST(GsfSampling, BandCallsWriteOnlyTheirRowsAndClipToTheImage) {
  const int C = 2, H = 10, W = 3;
  const std::vector<float> X = randomVec(size_t(C) * H * W, 0.f, 1.f, 6);
  const std::vector<float> grid = randomVec(size_t(H) * W * 2, -1.f, 1.f, 7);
  std::vector<float> full(X.size());
  le::gridsample_fast(X.data(), grid.data(), full.data(), C, H, W);
  struct Case {
    // A begin below 0 moves to 0 and an end past 10 to 10, so {-3, 2} writes rows 0 and 1 and {8,
    // 99} rows 8 and 9. An empty range, or one wholly below the image, writes nothing.
    int begin, end, lo, hi;  // asked for, and the rows expected written
  } cases[] = {{0, 4, 0, 4}, {4, 10, 4, 10}, {-3, 2, 0, 2}, {8, 99, 8, 10}, {6, 6, 6, 6}, {12, 14, 10, 10}};
  for (const Case& c : cases) {
    std::vector<float> out(X.size(), -99.f);
    le::gridsample_fast_band(X.data(), grid.data(), out.data(), C, H, W, c.begin, c.end);
    for (int ch = 0; ch < C; ++ch)
      for (int r = 0; r < H; ++r)
        for (int x = 0; x < W; ++x) {
          const size_t i = (size_t(ch) * H + r) * W + x;
          EXPECT_EQ(out[i], r >= c.lo && r < c.hi ? full[i] : -99.f) << c.begin << ".." << c.end << " row " << r;
        }
  }
}

// Run by ctest also with LE_GSF_BAND and LE_GSF_ORDER set (and LE_GSF_EXPECT_ROWS naming
// the band height those should give).
TEST(GsfEnv, SettingsFollowTheEnvironment) {
  const char* expect = std::getenv("LE_GSF_EXPECT_ROWS");
  const int rows = expect ? std::atoi(expect) : 16;
  EXPECT_EQ(le::gsfBandRows(), rows);
  const char* order = std::getenv("LE_GSF_ORDER");
  // Only the exact text couter switches the order; an unset or different value leaves it off.
  EXPECT_EQ(le::gsOrderCouter(), order != nullptr && std::strcmp(order, "couter") == 0);

  // Two full bands and three rows over: with 16 rows per band H is 35, so band 2 covers rows 32 to
  // 34 and band 3 would begin at 48, past the end, and must write nothing.
  const int C = 2, W = 3, H = 2 * rows + 3;
  const std::vector<float> X = randomVec(size_t(C) * H * W, 0.f, 1.f, 8);
  const std::vector<float> grid = randomVec(size_t(H) * W * 2, -1.f, 1.f, 9);
  std::vector<float> full(X.size());
  le::gridsample_fast(X.data(), grid.data(), full.data(), C, H, W);
  for (size_t band : {size_t(1), size_t(2), size_t(3)}) {
    std::vector<float> out(X.size(), -99.f);
    le::GsfBandJob job{X.data(), grid.data(), out.data(), C, H, W};
    le::band_fn(&job, band);
    const size_t lo = band * rows, hi = std::min(size_t(H), lo + rows);
    for (int ch = 0; ch < C; ++ch)
      for (size_t r = 0; r < size_t(H); ++r)
        for (int x = 0; x < W; ++x) {
          const size_t i = (size_t(ch) * H + r) * W + x;
          EXPECT_EQ(out[i], r >= lo && r < hi ? full[i] : -99.f) << "band " << band << " row " << r;
        }
  }
}

// --- Operator contract -------------------------------------------------------------------

TEST(GsfOperator, RefusesShapesOutsideItsContract) {
  // One session serves all cases and then the valid shapes, so a refused run must also leave it
  // usable.
  Ort::Session s = session(readModel("gs_baked_free.onnx"), true);
  struct Case {
    const char* name;
    std::vector<int64_t> xs, gs;
    const char* message;
  } cases[] = {
      {"grid one row short", {1, 2, 6, 5}, {1, 5, 5, 2}, "GridSampleFast: grid must be [N, H, W, 2]"},
      {"grid one column wide", {1, 2, 6, 5}, {1, 6, 6, 2}, "GridSampleFast: grid must be [N, H, W, 2]"},
      {"grid of three coordinates", {1, 2, 6, 5}, {1, 6, 5, 3}, "GridSampleFast: grid must be [N, H, W, 2]"},
      {"grid for fewer images", {2, 2, 6, 5}, {1, 6, 5, 2}, "GridSampleFast: grid must be [N, H, W, 2]"},
      {"grid of rank 3", {1, 2, 6, 5}, {6, 5, 2}, "GridSampleFast: grid must be [N, H, W, 2]"},
      {"X of rank 3", {2, 6, 5}, {1, 6, 5, 2}, "GridSampleFast: X must be [N, C, H, W]"},
  };
  for (const Case& c : cases) {
    // The buffers match the declared shapes, so the tensors themselves are valid and the refusal
    // has to come from the operator.
    size_t nx = 1, ng = 1;
    for (int64_t d : c.xs) nx *= size_t(d);
    for (int64_t d : c.gs) ng *= size_t(d);
    try {
      run(s, std::vector<float>(nx, 0.5f), c.xs, std::vector<float>(ng, 0.f), c.gs);
      ADD_FAILURE() << c.name << ": ran";
    } catch (const Ort::Exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
    }
  }
  // The contract's own shape runs, also for an empty image.
  EXPECT_EQ(run(s, std::vector<float>(60, 0.25f), {1, 2, 6, 5}, std::vector<float>(60, 0.f), {1, 6, 5, 2}),
            std::vector<float>(60, 0.25f));
  EXPECT_TRUE(run(s, {}, {1, 2, 0, 5}, {}, {1, 0, 5, 2}).empty());
}

TEST(GsfOperator, BakedGraphLoadsOnlyWithTheDomainRegistered) {
  const Bytes baked = readModel("gs_baked.onnx");
  // Without the registration the runtime does not know the node's domain and fails while creating
  // the session.
  EXPECT_THROW(session(baked, false), Ort::Exception);
  // Registration serves any number of option objects.
  Ort::Session a = session(baked, true), b = session(baked, true);
  const Shape s{1, 1, 2, 2};
  // The grid names the four corners in row order, so each of the 2 x 2 pixels samples itself and
  // the output equals X.
  const std::vector<float> X{1, 2, 3, 4}, grid{-1, -1, 1, -1, -1, 1, 1, 1};
  EXPECT_EQ(run(a, X, s.xs(), grid, s.gs()), X);
  EXPECT_EQ(run(b, X, s.xs(), grid, s.gs()), X);
}

// --- Rewrite and baked test --------------------------------------------------------------

const Bytes kOpsetTail = [] {
  // The length bytes depend on the domain text: 12 characters, and 2 + 12 + 2 = 16 bytes for the
  // whole entry. A domain of another length needs both changed.
  Bytes t{0x42, 0x10, 0x0A, 0x0C};
  for (const char* p = "com.vantorix"; *p; ++p) t.push_back(uint8_t(*p));
  t.push_back(0x10);
  t.push_back(0x01);
  return t;
}();

bool endsWith(const Bytes& b, const Bytes& tail) {
  return b.size() >= tail.size() && std::equal(tail.begin(), tail.end(), b.end() - tail.size());
}

size_t occurrences(const Bytes& b, const Bytes& pattern) {
  size_t n = 0;
  for (auto it = b.begin(); (it = std::search(it, b.end(), pattern.begin(), pattern.end())) != b.end(); ++it) ++n;
  return n;
}

TEST(GsfRewrite, GeneratedGraphsGiveTheExpectedCountAndBytes) {
  // count is the number of nodes rewritten and addsOpset whether the opset entry was missing. The
  // two are separate: baked_and_std and listed change a node but already hold the entry, and still
  // must end with it.
  struct Case {
    const char* name;
    size_t count;
    bool addsOpset;
  } cases[] = {
      {"plain", 1, true},          {"linear", 1, true},           {"align0", 1, true},
      {"align1", 0, false},        {"zeros", 0, false},           {"reflection", 0, false},
      {"nomode", 0, false},        {"nopadding", 0, false},       {"nearest", 0, false},
      {"extra_attr", 1, true},     {"dom_empty", 1, true},        {"dom_aionnx", 1, true},
      {"dom_other", 0, false},     {"two_of_three", 2, true},     {"baked", 0, false},
      {"baked_and_std", 1, false}, {"listed", 1, false},          {"nested", 0, false},
      {"nested_and_top", 1, true},
  };
  for (const Case& c : cases) {
    const std::string file = std::string("rw_") + c.name;
    const Bytes original = readModel(file + ".onnx");
    Bytes b = original;
    EXPECT_EQ(le::rewriteGridSampleToFast(b), c.count) << c.name;
    EXPECT_EQ(modelExists(file + ".expected.onnx"), c.count > 0) << c.name;
    if (c.count == 0) {
      EXPECT_EQ(b, original) << c.name;
    } else {
      EXPECT_EQ(b, readModel(file + ".expected.onnx")) << c.name;
      // The com.vantorix opset entry is appended at the end, and only when it was missing.
      EXPECT_TRUE(endsWith(b, kOpsetTail)) << c.name;
      EXPECT_EQ(occurrences(b, kOpsetTail) - occurrences(original, kOpsetTail), c.addsOpset ? 1u : 0u) << c.name;
    }
    EXPECT_EQ(le::graphHasBakedGridSampleFast(b), c.count > 0 || std::strstr(c.name, "baked") != nullptr) << c.name;
    // A second pass finds nothing left and leaves the bytes alone.
    const Bytes once = b;
    EXPECT_EQ(le::rewriteGridSampleToFast(b), 0u) << c.name;
    EXPECT_EQ(b, once) << c.name;
  }
}

// Hand-made protobuf, for what the generated graphs cannot show.
Bytes varint(uint64_t v) {
  // Seven bits per byte, lowest first, with the top bit set while more follow: 300 becomes 0xAC
  // 0x02.
  Bytes b;
  while (v >= 0x80) b.push_back(uint8_t(v | 0x80)), v >>= 7;
  b.push_back(uint8_t(v));
  return b;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Wire type 2: key, byte length, payload. Nested calls compute the lengths from the inside out;
// text(4, "Conv") is 0x22 0x04 and the four letters.
Bytes field(uint32_t number, const Bytes& payload) {
  return cat({varint(uint64_t(number) << 3 | 2), varint(payload.size()), payload});
}
Bytes text(uint32_t number, const std::string& s) { return field(number, Bytes(s.begin(), s.end())); }
Bytes intField(uint32_t number, uint64_t v) { return cat({varint(uint64_t(number) << 3), varint(v)}); }
// Node field 5 is an attribute, with its name in field 1 and a string value in field 4; attrI puts
// an integer in field 3.
Bytes attrS(const std::string& name, const std::string& s) { return field(5, cat({text(1, name), text(4, s)})); }
Bytes attrI(const std::string& name, uint64_t i) { return field(5, cat({text(1, name), intField(3, i)})); }
Bytes modelOf(const Bytes& node) { return cat({intField(1, 8), field(7, field(1, node))}); }

TEST(GsfRewrite, NodeFieldsAreKeptInOrderAndTheLastOccurrenceCounts) {
  // These two attributes satisfy the rewrite's conditions, and the cases vary one thing around
  // them. A repeated field takes its last value, an align_corners without i counts as 0 while -1
  // blocks the rewrite, and names and values are compared exactly, case included.
  const Bytes qualifyingAttrs = cat({attrS("mode", "bilinear"), attrS("padding_mode", "border")});
  struct Case {
    const char* name;
    Bytes node;
    size_t count;
  } cases[] = {
      {"op_type given twice, GridSample last",
       cat({text(4, "Conv"), text(1, "X"), text(4, "GridSample"), qualifyingAttrs}), 1},
      {"op_type given twice, GridSample first", cat({text(4, "GridSample"), qualifyingAttrs, text(4, "Conv")}), 0},
      {"domain given twice, ai.onnx last", cat({text(4, "GridSample"), text(7, "x"), text(7, "ai.onnx"), qualifyingAttrs}),
       1},
      {"mode given twice, bilinear last",
       cat({text(4, "GridSample"), attrS("mode", "nearest"), qualifyingAttrs}), 1},
      {"align_corners without i", cat({text(4, "GridSample"), qualifyingAttrs, field(5, text(1, "align_corners"))}), 1},
      {"align_corners i = 0", cat({text(4, "GridSample"), qualifyingAttrs, attrI("align_corners", 0)}), 1},
      {"align_corners i = -1", cat({text(4, "GridSample"), qualifyingAttrs, attrI("align_corners", uint64_t(-1))}), 0},
      {"mode Bilinear", cat({text(4, "GridSample"), attrS("mode", "Bilinear"), attrS("padding_mode", "border")}), 0},
      {"op_type GridSampleX", cat({text(4, "GridSampleX"), qualifyingAttrs}), 0},
  };
  for (const Case& c : cases) {
    Bytes b = modelOf(c.node);
    EXPECT_EQ(le::rewriteGridSampleToFast(b), c.count) << c.name;
  }

  // Fields other than op_type, attribute and domain stay, in order, whatever their wire
  // type; the new op_type and domain come last.
  const Bytes fixed32 = {0x45, 1, 2, 3, 4};  // field 8, wire type 5
  // Mixes several kinds of kept field with the replaced ones. The last one, field 5 as a plain
  // integer, has the attribute's number with another wire type, and the expected bytes below show
  // that it is dropped too.
  const Bytes node = cat({text(1, "X"), text(4, "GridSample"), intField(9, 300), qualifyingAttrs, text(1, "grid"),
                          text(7, ""), fixed32, text(3, "gs"), intField(5, 7)});
  Bytes b = cat({modelOf(node), text(2, "producer")});
  EXPECT_EQ(le::rewriteGridSampleToFast(b), 1u);
  // The graph and node lengths are computed anew by field(), as the node changes size; the
  // producer field behind the graph stays where it was and the opset entry goes after it.
  const Bytes want = cat({intField(1, 8),
                          field(7, field(1, cat({text(1, "X"), intField(9, 300), text(1, "grid"), fixed32, text(3, "gs"),
                                                 text(4, "GridSampleFast"), text(7, "com.vantorix")}))),
                          text(2, "producer"), kOpsetTail});
  EXPECT_EQ(b, want);
}

TEST(GsfRewrite, BakedTestLooksAtTopLevelNodesOnly) {
  // A node is baked only when op type and whole domain match, in either order; a longer domain
  // with the same beginning does not count. The nested and no-graph cases keep the name outside a
  // top-level node, where a plain byte search would still find it.
  struct Case {
    const char* name;
    Bytes model;
    bool baked;
  } cases[] = {
      {"fast node", modelOf(cat({text(4, "GridSampleFast"), text(7, "com.vantorix")})), true},
      {"domain first", modelOf(cat({text(7, "com.vantorix"), text(4, "GridSampleFast")})), true},
      {"other domain", modelOf(cat({text(4, "GridSampleFast"), text(7, "com.vantorix.int8")})), false},
      {"no domain", modelOf(text(4, "GridSampleFast")), false},
      {"in a nested graph",
       modelOf(cat({text(4, "If"), field(5, cat({text(1, "then_branch"),
                                                 field(6, field(1, cat({text(4, "GridSampleFast"),
                                                                        text(7, "com.vantorix")})))}))})),
       false},
      {"no graph", cat({intField(1, 8), text(2, "GridSampleFast")}), false},
      {"empty", {}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(le::graphHasBakedGridSampleFast(c.model), c.baked) << c.name;
  EXPECT_TRUE(le::graphHasBakedGridSampleFast(readModel("gs_baked.onnx")));
  EXPECT_FALSE(le::graphHasBakedGridSampleFast(readModel("gs_std.onnx")));
}

// Both readers refuse malformed bytes with the reader's texts and never read past them.
TEST(GsfRewrite, MalformedModelsAreRefused) {
  // A 64-bit varint takes at most ten bytes, so eleven continuation bytes cannot be one.
  const Bytes eleven(11, 0xFF);
  // Inner lengths are bounded by the enclosing message: in the opset case the entry has 2 bytes,
  // yet its field claims 9. The length near 2^64 is 2^64 - 1; a check that added it to the read
  // position could wrap around and accept it.
  struct Case {
    const char* name;
    Bytes model;
    const char* message;
  } cases[] = {
      {"key runs out", {0x80}, "onnx: bad varint"},
      {"varint of 11 bytes", cat({{0x08}, eleven, {0x01}}), "onnx: bad varint"},
      {"length runs out", {0x3A, 0x85}, "onnx: bad varint"},
      {"length past the end", {0x3A, 0x05, 0x0A, 0x00}, "onnx: truncated"},
      {"length near 2^64", cat({{0x3A}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, {0x0A}}),
       "onnx: truncated"},
      {"fixed32 cut", {0x0D, 1, 2, 3}, "onnx: truncated"},
      {"fixed64 cut", {0x09, 1, 2, 3, 4, 5, 6, 7}, "onnx: truncated"},
      {"wire type 3", {0x3B}, "onnx: bad wire type"},
      {"wire type 4", {0x3C}, "onnx: bad wire type"},
      {"wire type 6", {0x3E}, "onnx: bad wire type"},
      {"wire type 7", {0x3F}, "onnx: bad wire type"},
      {"node cut inside the graph", {0x3A, 0x02, 0x0A, 0x05}, "onnx: truncated"},
      {"op_type cut inside the node", {0x3A, 0x04, 0x0A, 0x02, 0x22, 0x07}, "onnx: truncated"},
      {"opset entry cut", {0x42, 0x02, 0x0A, 0x09, 0x3A, 0x00}, "onnx: truncated"},
  };
  for (const Case& c : cases) {
    for (int which = 0; which < 2; ++which) {
      Bytes b = c.model;
      try {
        if (which == 0)
          le::graphHasBakedGridSampleFast(b);
        else
          le::rewriteGridSampleToFast(b);
        // The baked test does not read opset entries.
        if (!(which == 0 && std::strcmp(c.name, "opset entry cut") == 0)) ADD_FAILURE() << c.name << ": accepted";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), c.message) << c.name << (which ? " (rewrite)" : " (baked test)");
        // A refused rewrite must leave the bytes as they were, with no half-done edit.
        EXPECT_EQ(b, c.model) << c.name;
      }
    }
  }
}

TEST(GsfRewrite, EveryPrefixOfARealModelIsReadOrRefusedCleanly) {
  const Bytes model = readModel("rw_two_of_three.onnx");
  // Cuts the model at every length from 0 up. A cut on a field boundary can still parse, so
  // returning is fine; what counts is that any refusal is one of the reader's three texts, and an
  // exception of another type fails the test.
  for (size_t n = 0; n < model.size(); ++n) {
    Bytes b(model.begin(), model.begin() + long(n));
    for (int which = 0; which < 2; ++which) {
      try {
        if (which == 0)
          le::graphHasBakedGridSampleFast(b);
        else
          le::rewriteGridSampleToFast(b);
      } catch (const std::runtime_error& e) {
        const std::string m = e.what();
        EXPECT_TRUE(m == "onnx: truncated" || m == "onnx: bad varint" || m == "onnx: bad wire type")
            << "prefix " << n << ": " << m;
      }
    }
  }
}

}  // namespace
