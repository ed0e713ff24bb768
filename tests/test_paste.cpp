/*
 * Checks le::Paste, which blends a square three-plane float crop into an interleaved 8-bit frame
 * through a 2x3 affine matrix and a byte mask. Each test fixes the environment switches first,
 * then constructs a Paste, calls composite on seeded pseudo-random data and compares the frame
 * with an expectation. Two references supply the expected pixels: double-precision formulas that
 * tolerate rounding at an integer boundary, and PlainReference, which repeats the arithmetic in
 * float and must agree to the byte. Other tests cover refused arguments, transforms that must
 * leave the frame alone, writes outside the frame, and independence from the thread count.
 */
#include "le_paste.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "le_pool.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// Sets (or with null, unsets) a variable for the life of the scope.
class ScopedEnv {
 public:
  // The old value is copied into a string before the change, because the pointer from getenv may
  // stop being valid once setenv or unsetenv runs.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  // Nested scopes unwind in reverse order, so a switch set inside a test body goes back to the
  // fixture's unset state before the fixture restores the runner's own value.
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  // A copy would restore the variable a second time, possibly after a later scope had changed it.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  // Empty means the variable did not exist, which is distinct from existing with an empty value;
  // the destructor unsets it in the first case and sets it in the second.
  std::optional<std::string> old_;
};

// A 64-bit linear congruential generator whose state wraps modulo 2^64. The integer sequence
// depends on nothing but the seed, so a failing pixel can be reproduced on another run.
struct Rng {
  uint64_t s;
  // The multiplication spreads neighbouring seeds apart, and the added 1 makes seed 0 start from
  // state 1.
  explicit Rng(uint64_t seed) : s(seed * 2654435761u + 1) {}
  uint32_t next() {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    // The upper 31 bits are returned because the low bits of such a generator repeat with short
    // periods.
    return static_cast<uint32_t>(s >> 33);
  }
  // Both ends are reachable: a remainder of 0 gives 0.0 and 99999 gives exactly 1.0, so crops
  // contain the extremes of the range.
  float unit() { return static_cast<float>(next() % 100000) / 99999.0f; }
  uint8_t byte() { return static_cast<uint8_t>(next() & 255); }
};

std::vector<float> randomCrop(int n, uint64_t seed) {
  Rng r(seed);
  // Three n by n planes lie one after another, the layout planeAt indexes. The cast comes first so
  // that the product is computed in size_t.
  std::vector<float> c(3 * static_cast<size_t>(n) * n);
  for (auto& v : c) v = r.unit();
  return c;
}

std::vector<uint8_t> randomBytes(size_t count, uint64_t seed) {
  Rng r(seed);
  std::vector<uint8_t> b(count);
  for (auto& v : b) v = r.byte();
  return b;
}

std::vector<uint8_t> flatMask(int n, uint8_t v) { return std::vector<uint8_t>(static_cast<size_t>(n) * n, v); }

le::Unsharp unsharp(float amount, float sigma, int ksize) {
  le::Unsharp u;
  u.amount = amount;
  u.sigma = sigma;
  u.ksize = ksize;
  return u;
}

// The switches off unless a test sets them, whatever the runner's environment holds.
class PasteTest : public ::testing::Test {
 protected:
  // As fixture members these are built before each test body and destroyed after it, so any
  // ScopedEnv in a body nests inside them.
  ScopedEnv fast_{"LE_PASTE_FAST", nullptr};
  ScopedEnv ksize_{"LE_PASTE_KSIZE", nullptr};
  ScopedEnv metal_{"LE_PASTE_METAL", nullptr};
};

// Exact inverse of the crop-to-frame map, in double.
struct Inverse {
  double ia, ib, ic, id, ie, iff;
  // M is row-major, taking crop (i, j) to frame (a*i + b*j + c, d*i + e*j + f). The determinant
  // must not be zero, as it is divided by unchecked. For {2, 0, 1, 0, 2, 3} it is 4, giving ia =
  // 0.5 and ic = -0.5, so frame column 1 maps back to crop column 0.
  explicit Inverse(const float* M) {
    const double a = M[0], b = M[1], c = M[2], d = M[3], e = M[4], f = M[5];
    const double det = a * e - b * d;
    ia = e / det;
    ib = -b / det;
    id = -d / det;
    ie = a / det;
    ic = -(ia * c + ib * f);
    iff = -(id * c + ie * f);
  }
  double u(double x, double y) const { return ia * x + ib * y + ic; }
  double v(double x, double y) const { return id * x + ie * y + iff; }
};

// Reference kernels, written from their textbook forms.
double sinc(double x) { return x == 0.0 ? 1.0 : std::sin(kPi * x) / (kPi * x); }

// Weights of the taps at offsets first..first+count-1 from floor(coordinate), t its fraction.
std::vector<double> refWeights(int mode, double t) {
  // Mode 0 gives eight Lanczos weights, mode 1 four cubic ones, and anything else two linear ones;
  // firstTap must name the offset of the first weight pushed here.
  std::vector<double> w;
  if (mode == 0) {
    double sum = 0;
    for (int k = -3; k <= 4; ++k) {
      // With t in [0, 1) the distance stays within -4 and 4, so the window needs no cut-off test.
      const double x = t - k;
      w.push_back(sinc(x) * sinc(x / 4.0));
      sum += w.back();
    }
    // The eight truncated Lanczos weights do not add up to exactly one; without this division a
    // flat area would change brightness with the fraction.
    for (auto& v : w) v /= sum;
  } else if (mode == 1) {
    // The cubic weights sum to one by construction and need no division. At t = 0.5 they are
    // -0.09375, 0.59375, 0.59375 and -0.09375.
    const double a = -0.75;
    for (int k = -1; k <= 2; ++k) {
      const double x = std::fabs(t - k);
      w.push_back(x <= 1 ? (a + 2) * x * x * x - (a + 3) * x * x + 1
                         : a * x * x * x - 5 * a * x * x + 8 * a * x - 4 * a);
    }
  } else {
    w = {1.0 - t, t};
  }
  return w;
}

int firstTap(int mode) { return mode == 0 ? -3 : mode == 1 ? -1 : 0; }

// Plane c of the crop in byte units as the compositor sees it with amount 0.
double planeAt(const std::vector<float>& crop, int n, int c, int i, int j) {
  // The product is formed in float and widened afterwards, so it carries the same rounding as
  // scaling a float crop by the 255.0f the tests pass to composite.
  return static_cast<double>(crop[(static_cast<size_t>(c) * n + j) * n + i] * 255.0f);
}

double refSample(const std::vector<float>& crop, int n, int c, int mode, double u, double v) {
  // Floor rather than truncation keeps the fraction in [0, 1) left of the crop: u = -0.25 gives i0
  // = -1 and fraction 0.75.
  const int i0 = static_cast<int>(std::floor(u)), j0 = static_cast<int>(std::floor(v));
  const auto wx = refWeights(mode, u - i0), wy = refWeights(mode, v - j0);
  double s = 0;
  for (size_t kj = 0; kj < wy.size(); ++kj) {
    const int j = j0 + firstTap(mode) + static_cast<int>(kj);
    // Taps outside the crop count as zero and the remaining weights are not rescaled, so samples
    // near the border lean towards black.
    if (j < 0 || j >= n) continue;
    for (size_t ki = 0; ki < wx.size(); ++ki) {
      const int i = i0 + firstTap(mode) + static_cast<int>(ki);
      if (i < 0 || i >= n) continue;
      s += wy[kj] * wx[ki] * planeAt(crop, n, c, i, j);
    }
  }
  return s;
}

double refAlpha(const std::vector<uint8_t>& mask, int n, double u, double v) {
  const int i0 = static_cast<int>(std::floor(u)), j0 = static_cast<int>(std::floor(v));
  const double tu = u - i0, tv = v - j0;
  // The mask is zero outside the crop, so alpha fades out over the one-pixel band around it
  // instead of stopping at the edge.
  auto m = [&](int i, int j) { return (i >= 0 && i < n && j >= 0 && j < n) ? mask[j * n + i] : 0.0; };
  const double val = (1 - tv) * ((1 - tu) * m(i0, j0) + tu * m(i0 + 1, j0)) +
                     tv * ((1 - tu) * m(i0, j0 + 1) + tu * m(i0 + 1, j0 + 1));
  // The interpolated mask is rounded to a whole number before the division, leaving 256 possible
  // alphas: 127.6 becomes 128/255.
  return std::nearbyint(val) / 255.0;
}

// The byte that a blend of value `ref` gives, allowing either neighbour when float rounding
// could put it on the other side of an integer.
void expectByte(int got, double ref, const std::string& where) {
  ref = std::fmin(std::fmax(ref, 0.0), 255.0);
  // The blend truncates, hence floor. A reference of 41.9995 accepts 41 or 42, since the tolerance
  // straddles 42, while 41.5 accepts 41 alone.
  const int lo = static_cast<int>(std::floor(ref - 2e-3)), hi = static_cast<int>(std::floor(ref + 2e-3));
  EXPECT_TRUE(got == std::min(lo < 0 ? 0 : lo, 255) || got == std::min(hi, 255))
      << where << ": got " << got << ", reference " << ref;
}

// Each row breaks one argument and expects the exact message. The rows also pin the order of the
// checks: ksize 0 is reported as not odd, while -3 passes that check and is reported as not
// positive. Side -4 comes with 16 mask bytes, which equals its square, so the mask size cannot be
// what gives it away.
TEST_F(PasteTest, ConstructionRefusals) {
  struct Case {
    const char* name;
    int side;
    size_t maskBytes;
    le::Unsharp u;
    const char* envKsize;
    const char* expected;
  } cases[] = {
      {"short mask", 8, 63, unsharp(1.3f, 2.0f, 13), nullptr, "paste: mask size"},
      {"long mask", 8, 65, unsharp(1.3f, 2.0f, 13), nullptr, "paste: mask size"},
      {"even ksize", 8, 64, unsharp(1.3f, 2.0f, 12), nullptr, "paste: ksize must be odd"},
      {"even ksize whatever the override", 8, 64, unsharp(1.3f, 2.0f, 12), "7", "paste: ksize must be odd"},
      {"zero ksize", 8, 64, unsharp(1.3f, 2.0f, 0), nullptr, "paste: ksize must be odd"},
      {"negative ksize", 8, 64, unsharp(1.3f, 2.0f, -3), nullptr, "paste: ksize must be positive"},
      {"huge ksize", 8, 64, unsharp(1.3f, 2.0f, 2147483647), nullptr, "paste: ksize above 2049"},
      {"sigma zero", 8, 64, unsharp(1.3f, 0.0f, 13), nullptr, "paste: sigma must be a finite value above 0"},
      {"sigma negative", 8, 64, unsharp(1.3f, -1.0f, 13), nullptr, "paste: sigma must be a finite value above 0"},
      {"sigma NaN", 8, 64, unsharp(1.3f, NAN, 13), nullptr, "paste: sigma must be a finite value above 0"},
      {"sigma infinite", 8, 64, unsharp(1.3f, INFINITY, 13), nullptr, "paste: sigma must be a finite value above 0"},
      {"amount NaN", 8, 64, unsharp(NAN, 2.0f, 13), nullptr, "paste: amount must be finite"},
      {"amount infinite", 8, 64, unsharp(-INFINITY, 2.0f, 13), nullptr, "paste: amount must be finite"},
      {"side zero", 0, 0, unsharp(1.3f, 2.0f, 13), nullptr, "paste: crop side must be at least 1"},
      {"side negative", -4, 16, unsharp(1.3f, 2.0f, 13), nullptr, "paste: crop side must be at least 1"},
  };
  for (const auto& c : cases) {
    // Set before construction so that the row with override 7 shows that a valid override does not
    // excuse an even configured ksize.
    ScopedEnv k("LE_PASTE_KSIZE", c.envKsize);
    try {
      le::Paste p(std::vector<uint8_t>(c.maskBytes, 255), c.side, c.u);
      // Reached when the constructor did not throw. An exception not derived from runtime_error
      // escapes the handler and fails the test as well.
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.expected) << c.name;
    }
  }
}

TEST_F(PasteTest, CompositeRefusalsLeaveTheFrame) {
  struct Case {
    const char* name;
    int side;
    float M[6];
    const char* expected;
  } cases[] = {
      {"side above 1024", 1100, {1, 0, 0, 0, 1, 0}, "paste: side > 1024"},
      {"NaN in the transform", 8, {1, 0, NAN, 0, 1, 0}, "paste: transform not finite"},
      {"infinity in the transform", 8, {1, 0, 0, 0, INFINITY, 0}, "paste: transform not finite"},
  };
  for (const auto& c : cases) {
    // Construction lies outside the try block, so a side of 1100 has to be accepted here and
    // refused later by composite.
    le::Paste p(flatMask(c.side, 255), c.side, unsharp(1.3f, 2.0f, 13));
    const auto crop = randomCrop(c.side, 1);
    auto frame = randomBytes(64 * 48 * 3, 2);
    const auto before = frame;
    try {
      p.composite(crop.data(), 255.0f, c.M, frame.data(), 64, 48);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.expected) << c.name;
    }
    // Compared after the throw, this shows the refusal came before any pixel was written.
    EXPECT_EQ(frame, before) << c.name;
  }
}

// Unrecognised values fall back instead of failing: a mode other than 0, 1 or 2 gives mode 0, and
// a kernel override takes effect when it is odd, at least 3 and not larger than the configured 13.
TEST_F(PasteTest, Switches) {
  struct Case {
    const char* name;
    const char* fast;
    const char* ksize;
    int expectedMode;
    int expectedKsize;
  } cases[] = {
      {"defaults", nullptr, nullptr, 0, 13},
      {"bicubic", "1", nullptr, 1, 13},
      {"bilinear", "2", nullptr, 2, 13},
      {"explicit Lanczos", "0", nullptr, 0, 13},
      {"unknown mode", "3", nullptr, 0, 13},
      {"negative mode", "-1", nullptr, 0, 13},
      {"mode not a number", "fast", nullptr, 0, 13},
      {"smaller kernel", nullptr, "7", 0, 7},
      {"smallest kernel", nullptr, "3", 0, 3},
      {"larger kernel ignored", nullptr, "15", 0, 13},
      {"even kernel ignored", nullptr, "8", 0, 13},
      {"one tap ignored", nullptr, "1", 0, 13},
      {"empty kernel ignored", nullptr, "", 0, 13},
  };
  for (const auto& c : cases) {
    ScopedEnv f("LE_PASTE_FAST", c.fast);
    ScopedEnv k("LE_PASTE_KSIZE", c.ksize);
    le::Paste p(flatMask(16, 255), 16, unsharp(1.3f, 2.0f, 13));
    EXPECT_EQ(p.mode(), c.expectedMode) << c.name;
    EXPECT_EQ(p.ksize(), c.expectedKsize) << c.name;
    const auto& g = p.gaussian();
    ASSERT_EQ(g.size(), static_cast<size_t>(c.expectedKsize)) << c.name;
    double sum = 0;
    for (size_t i = 0; i < g.size(); ++i) {
      sum += g[i];
      // Mirrored weights must be equal to the bit, not merely close.
      EXPECT_EQ(g[i], g[g.size() - 1 - i]) << c.name;
      // Together with the symmetry check, a strict rise up to the middle proves a single central
      // peak; for 13 taps it covers indices 1 to 6.
      if (i > 0 && i <= g.size() / 2) {
        EXPECT_GT(g[i], g[i - 1]) << c.name;
      }
    }
    // The weights are rounded to float one by one, so their sum may miss 1 by a tiny amount.
    EXPECT_NEAR(sum, 1.0, 1e-6) << c.name;
  }
}

// The value is treated as text rather than a number: "00" counts as on, while "0", empty and unset
// count as off. The sampling mode stays 0 either way.
TEST_F(PasteTest, MetalSwitchOnlyGivesANotice) {
  struct Case {
    const char* value;
    bool notice;
  } cases[] = {{"1", true}, {"yes", true}, {"00", true}, {"0", false}, {"", false}, {nullptr, false}};
  for (const auto& c : cases) {
    ScopedEnv m("LE_PASTE_METAL", c.value);
    // Capture has to begin before the constructor, which is what prints the notice.
    testing::internal::CaptureStderr();
    le::Paste p(flatMask(8, 255), 8, unsharp(1.3f, 2.0f, 5));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, c.notice ? "[le-paste-metal] LE_PASTE_METAL ignored (not Apple)\n" : "")
        << (c.value ? c.value : "(unset)");
    EXPECT_EQ(p.mode(), 0);
  }
}

// These inputs are valid but have nothing to draw, so composite must return without throwing,
// unlike the non-finite matrices above. The first row has determinant 1*4 - 2*2 = 0; the shift of
// 60 places the crop at columns 60 to 75 of a frame that ends at 39.
TEST_F(PasteTest, FrameUntouched) {
  const int n = 16, W = 40, H = 30;
  struct Case {
    const char* name;
    float M[6];
    uint8_t mask;
  } cases[] = {
      {"determinant zero", {1, 2, 3, 2, 4, 5}, 255},
      {"all-zero transform", {0, 0, 0, 0, 0, 0}, 255},
      {"off the right edge", {1, 0, 60, 0, 1, 5}, 255},
      {"off the bottom edge", {1, 0, 5, 0, 1, 40}, 255},
      {"off the top-left corner", {1, 0, -30, 0, 1, -30}, 255},
      {"rotated off the left", {0, -1, -10, 1, 0, 5}, 255},
      {"mask all zero", {1, 0, 4, 0, 1, 4}, 0},
  };
  for (const auto& c : cases) {
    le::Paste p(flatMask(n, c.mask), n, unsharp(1.3f, 2.0f, 5));
    const auto crop = randomCrop(n, 3);
    auto frame = randomBytes(static_cast<size_t>(W) * H * 3, 4);
    const auto before = frame;
    p.composite(crop.data(), 255.0f, c.M, frame.data(), W, H);
    EXPECT_EQ(frame, before) << c.name;
  }
}

TEST_F(PasteTest, IdentityOnAFullFrameChangesOnlyTheCropSquare) {
  const int n = 512, W = 1920, H = 1080;
  le::Paste p(flatMask(n, 255), n, unsharp(1.3f, 2.0f, 13));
  const auto crop = randomCrop(n, 5);
  std::vector<uint8_t> frame(static_cast<size_t>(W) * H * 3, 7);
  const float M[6] = {1, 0, 0, 0, 1, 0};
  p.composite(crop.data(), 255.0f, M, frame.data(), W, H);
  size_t changedInside = 0, changedOutside = 0;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      // Looks at the first channel alone, which is enough to tell whether a pixel was blended.
      const bool changed = frame[(static_cast<size_t>(y) * W + x) * 3] != 7;
      (x < n && y < n ? changedInside : changedOutside) += changed;
    }
  EXPECT_EQ(changedOutside, 0u);
  // A blended byte can happen to equal the background 7, so the test asks for nine tenths of the
  // square and not all of it.
  EXPECT_GT(changedInside, static_cast<size_t>(n) * n * 9 / 10);
}

TEST_F(PasteTest, SamplingModesAgainstReference) {
  const int n = 24, W = 64, H = 60;
  const auto crop = randomCrop(n, 6);
  const auto mask = randomBytes(static_cast<size_t>(n) * n, 7);
  // Every transform sends whole frame pixels to crop positions that are multiples of 1/32, the
  // step PlainReference also uses. The continuous reference can then be compared directly: a shift
  // of 5 + 13/32 leaves a fraction of 19/32, and doubling leaves 0 or 16/32.
  struct Case {
    const char* name;
    float M[6];
  } transforms[] = {
      {"fractional shift", {1, 0, 5 + 13 / 32.0f, 0, 1, 7 + 21 / 32.0f}},
      {"whole shift", {1, 0, 3, 0, 1, 4}},
      {"quarter turn", {0, -1, 30 + 5 / 32.0f, 1, 0, 6 + 9 / 32.0f}},
      {"double size", {2, 0, 1, 0, 2, 3}},
  };
  const char* modes[] = {"0", "1", "2"};
  for (int mode = 0; mode < 3; ++mode) {
    ScopedEnv f("LE_PASTE_FAST", modes[mode]);
    // Amount 0 cancels the sharpening, so any difference comes from sampling or blending.
    le::Paste p(mask, n, unsharp(0.0f, 2.0f, 13));
    ASSERT_EQ(p.mode(), mode);
    for (const auto& c : transforms) {
      auto frame = randomBytes(static_cast<size_t>(W) * H * 3, 8);
      const auto before = frame;
      p.composite(crop.data(), 255.0f, c.M, frame.data(), W, H);
      const Inverse inv(c.M);
      int blended = 0;
      for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
          // The walk goes from frame to crop, so each frame pixel is judged once, whether it was
          // blended or should have stayed as it was.
          const double u = inv.u(x, y), v = inv.v(x, y);
          const size_t at = (static_cast<size_t>(y) * W + x) * 3;
          const double alpha =
              (u >= -1 && u < n && v >= -1 && v < n) ? refAlpha(mask, n, u, v) : 0.0;
          for (int ch = 0; ch < 3; ++ch) {
            const std::string where = std::string(c.name) + " mode " + modes[mode] + " at " + std::to_string(x) +
                                      "," + std::to_string(y) + " ch " + std::to_string(ch);
            if (alpha <= 0) {
              EXPECT_EQ(frame[at + ch], before[at + ch]) << where;
              continue;
            }
            const double s = refSample(crop, n, ch, mode, u, v);
            expectByte(frame[at + ch], before[at + ch] * (1 - alpha) + alpha * s, where);
            ++blended;
          }
        }
      // Keeps the test from passing on an empty overlap. The count is per channel, so one pixel
      // can add three.
      EXPECT_GT(blended, n * n) << c.name;
    }
  }
}

// Mirror without repeating the edge, bouncing as often as needed.
int bounce(int k, int n) {
  // A one-pixel side needs its own answer because the loop below would swing between 1 and -1 for
  // ever. Otherwise each turn folds the index at one edge: with n = 4, -5 becomes 5 and then 2*3 -
  // 5 = 1.
  if (n == 1) return 0;
  while (k < 0 || k >= n) k = k < 0 ? -k : 2 * (n - 1) - k;
  return k;
}

// A full mask and a whole-pixel shift make alpha 1 and each sample a single crop pixel, which
// isolates the sharpening. The side of 4 with 13 taps makes the mirrored index bounce more than
// once.
TEST_F(PasteTest, SharpeningAgainstReference) {
  struct Case {
    const char* name;
    int side;
    le::Unsharp u;
    const char* envKsize;
  } cases[] = {
      {"bundle default", 20, unsharp(1.3f, 2.0f, 13), nullptr},
      {"narrow kernel", 20, unsharp(0.5f, 0.8f, 5), nullptr},
      {"kernel shrunk by the switch", 20, unsharp(1.3f, 2.0f, 13), "7"},
      {"negative amount blurs", 20, unsharp(-0.6f, 1.5f, 9), nullptr},
      {"side narrower than the kernel", 4, unsharp(1.3f, 2.0f, 13), nullptr},
      {"single pixel", 1, unsharp(1.3f, 2.0f, 3), nullptr},
  };
  for (const auto& c : cases) {
    ScopedEnv k("LE_PASTE_KSIZE", c.envKsize);
    const int n = c.side, W = n + 10, H = n + 8, dx = 3, dy = 2;
    le::Paste p(flatMask(n, 255), n, c.u);
    // The width is read back from the object so that an override is followed, while sigma remains
    // the configured one.
    const int K = p.ksize(), half = K / 2;
    std::vector<double> g(K);
    double gs = 0;
    for (int i = 0; i < K; ++i) gs += g[i] = std::exp(-std::pow(i - half, 2) / (2.0 * c.u.sigma * c.u.sigma));
    for (auto& v : g) v /= gs;

    const auto crop = randomCrop(n, 9);
    auto frame = randomBytes(static_cast<size_t>(W) * H * 3, 10);
    const auto before = frame;
    const float M[6] = {1, 0, static_cast<float>(dx), 0, 1, static_cast<float>(dy)};
    p.composite(crop.data(), 255.0f, M, frame.data(), W, H);

    for (int ch = 0; ch < 3; ++ch)
      for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
          const int i = x - dx, j = y - dy;
          const size_t at = (static_cast<size_t>(y) * W + x) * 3 + ch;
          const std::string where = std::string(c.name) + " at " + std::to_string(x) + "," + std::to_string(y);
          if (i < 0 || i >= n || j < 0 || j >= n) {
            EXPECT_EQ(frame[at], before[at]) << where;
            continue;
          }
          // Sums the whole K by K window directly in double. A Gaussian is separable, so this must
          // agree with a horizontal pass followed by a vertical one.
          double blur = 0;
          for (int kj = 0; kj < K; ++kj)
            for (int ki = 0; ki < K; ++ki)
              blur += g[kj] * g[ki] * planeAt(crop, n, ch, bounce(i + ki - half, n), bounce(j + kj - half, n));
          const double x0 = planeAt(crop, n, ch, i, j);
          // With amount 1.3, a pixel of 100 over a blur of 90 gives 230 - 117 = 113. A negative
          // amount turns this into a mix of pixel and blur: -0.6 keeps 0.4 of the pixel and adds
          // 0.6 of the blur.
          expectByte(frame[at], x0 * (1 + c.u.amount) - blur * c.u.amount, where);
        }
  }
}

TEST_F(PasteTest, OnlyPixelsOfTheFootprintChange) {
  const int n = 16, W = 48, H = 40;
  // Random bytes placed on both sides of the frame inside one buffer, so a write just outside the
  // frame shows up as a changed byte.
  constexpr size_t kGuard = 256;
  // Representable on top of 1.0f, so the matrices using it have a determinant of about one
  // millionth: not zero, yet squeezing the crop into a thin diagonal strip.
  const float eps = 1.0f / (1 << 20);
  struct Case {
    const char* name;
    float M[6];
    // False means that no change is demanded; it does not forbid one. The footprint check applies
    // in either case.
    bool someChange;
  } cases[] = {
      {"partly off the top-left", {1, 0, -7.25f, 0, 1, -9.5f}, true},
      {"partly off the bottom-right", {1, 0, 40.75f, 0, 1, 33.5f}, true},
      {"turned and enlarged across the corner", {1.2f, -0.7f, -3.0f, 0.7f, 1.2f, 28.0f}, true},
      {"nearly singular", {1, 1, 0, 1, 1 + eps, 0}, true},
      {"nearly singular, shifted", {1, 1, 10.0f, 1, 1 + eps, 3.0f}, true},
      {"vanishingly small", {1e-15f, 0, 0, 0, 1e-15f, 0}, false},
      {"huge", {1e30f, 0, -1e30f, 0, 1e30f, 0}, false},
  };
  for (const auto& c : cases) {
    le::Paste p(flatMask(n, 255), n, unsharp(1.3f, 2.0f, 5));
    const auto crop = randomCrop(n, 11);
    auto buffer = randomBytes(static_cast<size_t>(W) * H * 3 + 2 * kGuard, 12);
    const auto before = buffer;
    p.composite(crop.data(), 255.0f, c.M, buffer.data() + kGuard, W, H);
    for (size_t i = 0; i < kGuard; ++i) {
      ASSERT_EQ(buffer[i], before[i]) << c.name << ": written before the frame";
      ASSERT_EQ(buffer[buffer.size() - 1 - i], before[before.size() - 1 - i]) << c.name << ": written after it";
    }
    const Inverse inv(c.M);
    int changed = 0;
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        const size_t at = kGuard + (static_cast<size_t>(y) * W + x) * 3;
        // A pixel that was blended back to its old three bytes cannot be told from an untouched
        // one and is skipped.
        if (buffer[at] == before[at] && buffer[at + 1] == before[at + 1] && buffer[at + 2] == before[at + 2]) continue;
        ++changed;
        const double u = inv.u(x, y), v = inv.v(x, y);
        // The crop reaches from -1 to n because the mask is interpolated one pixel beyond its
        // edge; the extra 0.01 allows for rounded coordinates.
        EXPECT_TRUE(u > -1.01 && u < n + 0.01 && v > -1.01 && v < n + 0.01)
            << c.name << ": pixel " << x << "," << y << " maps to " << u << "," << v;
      }
    if (c.someChange) {
      EXPECT_GT(changed, 0) << c.name;
    }
  }
}

// The compositor's arithmetic written out plainly: 32-bit fixed-point tables, the padded
// plane blurred as one flat array, every sum in float in its stated order. The compositor's
// output must match it to the byte.
struct PlainReference {
  int n, K, mode;
  float amount;
  std::vector<uint8_t> mask;
  // The Gaussian comes first, then the sampling tables with 8, 4 and 2 weights for each of 32
  // sub-pixel phases, so phase p starts at p*8, p*4 and p*2.
  std::vector<float> g, lz, cb, li;

  PlainReference(const std::vector<uint8_t>& m, int side, const le::Unsharp& u, int kernel, int sampling)
      : n(side), K(kernel), mode(sampling), amount(u.amount), mask(m) {
    // Integer division, exact for the odd widths in use: 13 gives a centre of 6.
    const double c = (K - 1) / 2;
    double sum = 0;
    std::vector<double> gd(K);
    for (int i = 0; i < K; ++i) sum += gd[i] = std::exp(-((i - c) * (i - c)) / (2.0 * u.sigma * u.sigma));
    // Normalising in double and narrowing last fixes the rounding of each weight; dividing in
    // float could change the final bit.
    for (int i = 0; i < K; ++i) g.push_back(static_cast<float>(gd[i] / sum));
    for (int p = 0; p < 32; ++p) {
      const double t = p / 32.0;
      double w[8], ws = 0;
      for (int k = 0; k < 8; ++k) {
        const double x = t + 3 - k;
        w[k] = 4 * std::sin(kPi * x) * std::sin(kPi * x / 4) / (kPi * kPi * x * x);
        ws += w[k];
      }
      // Phase 0 is written as a unit impulse because the formula above divides zero by zero at its
      // centre tap. A whole-pixel position therefore returns the crop value exactly.
      for (int k = 0; k < 8; ++k) lz.push_back(p == 0 ? (k == 3 ? 1.0f : 0.0f) : static_cast<float>(w[k] / ws));
      const float w0 = static_cast<float>(((-0.75 * (t + 1) + 3.75) * (t + 1) - 6) * (t + 1) + 3);
      const float w1 = static_cast<float>(((1.25 * t - 2.25) * t) * t + 1);
      const float w2 = static_cast<float>(((1.25 * (1 - t) - 2.25) * (1 - t)) * (1 - t) + 1);
      // The fourth cubic weight is the float remainder of the other three, subtracted in this
      // order, and not a fourth evaluation of the polynomial; the two can differ in the last bit.
      cb.insert(cb.end(), {w0, w1, w2, 1.0f - w0 - w1 - w2});
      li.insert(li.end(), {static_cast<float>(1 - t), static_cast<float>(t)});
    }
  }

  // Folds once, unlike bounce, which suffices while K / 2 is less than n. A new case with a
  // smaller side would index outside the plane.
  int reflect(int k) const { return std::abs(k) < n ? std::abs(k) : 2 * (n - 1) - std::abs(k); }

  std::vector<float> sharpened(const float* src, float scale) const {
    const int P = n + K - 1, half = K / 2;
    std::vector<float> x(static_cast<size_t>(n) * n), pad(static_cast<size_t>(P) * P), h(pad.size());
    for (size_t i = 0; i < x.size(); ++i) x[i] = src[i] * scale;
    // Adds K / 2 mirrored pixels on each side, so both blur passes can run without edge tests:
    // side 64 with 13 taps becomes 76.
    for (int r = 0; r < P; ++r)
      for (int q = 0; q < P; ++q) pad[static_cast<size_t>(r) * P + q] = x[static_cast<size_t>(reflect(r - half)) * n + reflect(q - half)];
    // Windows starting at column n or later run over into the next padded row. Those results are
    // harmless because the vertical pass reads columns below n.
    for (size_t i = 0; i + K <= pad.size(); ++i) {
      float a = 0;
      // Float addition is not associative, so the taps have to be added in this order to reproduce
      // the same bits.
      for (int k = 0; k < K; ++k) a = a + g[k] * pad[i + k];
      h[i] = a;
    }
    for (int r = 0; r < n; ++r)
      for (int col = 0; col < n; ++col) {
        float b = 0;
        // Starting at padded row r centres the window on row r + K / 2, which is crop row r.
        // Overwriting x in place is fine, since h was already computed from the padded copy.
        for (int k = 0; k < K; ++k) b = b + g[k] * h[static_cast<size_t>(r + k) * P + col];
        float& v = x[static_cast<size_t>(r) * n + col];
        v = v * (1 + amount) - b * amount;
        // Clamped before sampling, so the filters work on values from 0 to 255 and any overshoot
        // they produce is handled in the final clamp.
        v = v < 0 ? 0 : v > 255 ? 255 : v;
      }
    return x;
  }

  void composite(const float* crop, float scale, const float* M, uint8_t* frame, int W, int H) const {
    const float a = M[0], b = M[1], c = M[2], d = M[3], e = M[4], f = M[5];
    // Widening first keeps the float products exact, so a nearly singular matrix is not mistaken
    // for one with determinant zero.
    const double det = double(a) * e - double(b) * d;
    if (det == 0) return;
    float mnX = INFINITY, mxX = -INFINITY, mnY = INFINITY, mxY = -INFINITY;
    // The corners sit four pixels outside the crop's first and last pixel centres, so the box
    // covers everything the sampling loop could accept.
    for (float py : {-4.0f, n + 3.0f})
      for (float px : {-4.0f, n + 3.0f}) {
        const float X = (b * py + a * px) + c, Y = (e * py + d * px) + f;
        mnX = std::fmin(mnX, X), mxX = std::fmax(mxX, X), mnY = std::fmin(mnY, Y), mxY = std::fmax(mxY, Y);
      }
    const int x0 = std::max(static_cast<int>(std::floor(mnX)), 0), x1 = std::min(static_cast<int>(std::ceil(mxX)), W - 1);
    const int y0 = std::max(static_cast<int>(std::floor(mnY)), 0), y1 = std::min(static_cast<int>(std::ceil(mxY)), H - 1);
    // The clipped box is empty when the crop misses the frame.
    if (x0 > x1 || y0 > y1) return;
    // Multiplies by the reciprocal where Inverse divides; the two can differ in the last bit, and
    // that could move a coordinate to another phase.
    const double inv = 1 / det, ia = e * inv, ib = (-b) * inv, id = (-d) * inv, ie = a * inv;
    const double ic = -(c * ia + f * ib), iff = -(c * id + f * ie);
    std::vector<int32_t> colU, colV;
    for (int x = x0; x <= x1; ++x) {
      // Coordinates are in units of 1/1024. The column part is rounded here and the row part
      // separately, so the sum can differ by a unit from rounding the full coordinate once.
      colU.push_back(static_cast<int32_t>(std::rint(x * ia * 1024)));
      colV.push_back(static_cast<int32_t>(std::rint(x * id * 1024)));
    }
    const size_t n2 = static_cast<size_t>(n) * n;
    const std::vector<float> planes[3] = {sharpened(crop, scale), sharpened(crop + n2, scale),
                                          sharpened(crop + 2 * n2, scale)};
    auto m = [&](int i, int j) { return i >= 0 && i < n && j >= 0 && j < n ? float(mask[size_t(j) * n + i]) : 0.0f; };
    // Mode 2 takes its own branch below and reads neither value.
    const int taps = mode == 0 ? 8 : 4, back = mode == 0 ? 3 : 1;
    for (int y = y0; y <= y1; ++y) {
      // The added 16 is half a phase, so the later shift by 5 rounds to the nearest 1/32. For u =
      // 2.4 the sum is 2458 + 16 = 2474, giving pixel 2 and phase 13, or 2.406.
      const int32_t rowU = static_cast<int32_t>(std::rint((y * ib + ic) * 1024)) + 16;
      const int32_t rowV = static_cast<int32_t>(std::rint((y * ie + iff) * 1024)) + 16;
      for (int x = x0; x <= x1; ++x) {
        const int32_t U = rowU + colU[x - x0], V = rowV + colV[x - x0];
        // The shifts round downwards for negative values too: -0.25 becomes -256 + 16 = -240,
        // which yields pixel -1 and phase 24, the same point as -1 + 0.75.
        const int ui = U >> 10, vi = V >> 10, pu = (U >> 5) & 31, pv = (V >> 5) & 31;
        // Index -1 is kept because its right or lower neighbour may still lie on the mask.
        if (ui < -1 || ui >= n || vi < -1 || vi >= n) continue;
        const float lu0 = li[pu * 2], lu1 = li[pu * 2 + 1], lv0 = li[pv * 2], lv1 = li[pv * 2 + 1];
        const float top = lu1 * m(ui + 1, vi) + lu0 * m(ui, vi), bottom = lu1 * m(ui + 1, vi + 1) + lu0 * m(ui, vi + 1);
        const float alpha = static_cast<float>(static_cast<int>(std::rint(bottom * lv1 + top * lv0))) / 255.0f;
        if (alpha <= 0) continue;
        for (int ch = 0; ch < 3; ++ch) {
          auto P = [&](int i, int j) { return i >= 0 && i < n && j >= 0 && j < n ? planes[ch][size_t(j) * n + i] : 0.0f; };
          float s = 0;
          if (mode == 2) {
            s = (lu0 * P(ui, vi) + lu1 * P(ui + 1, vi)) * lv0 + (lu0 * P(ui, vi + 1) + lu1 * P(ui + 1, vi + 1)) * lv1;
          } else {
            const float* wx = mode == 0 ? &lz[pu * 8] : &cb[pu * 4];
            const float* wy = mode == 0 ? &lz[pv * 8] : &cb[pv * 4];
            for (int kj = 0; kj < taps; ++kj) {
              float row = 0;
              // Each row is summed across before being weighted down the column; exchanging the
              // two would change the float rounding.
              for (int ki = 0; ki < taps; ++ki) row = row + P(ui - back + ki, vi - back + kj) * wx[ki];
              s = s + wy[kj] * row;
            }
          }
          uint8_t& px = frame[(size_t(y) * W + x) * 3 + ch];
          const float out = px * (1 - alpha) + alpha * s;
          // The conversion drops the fraction instead of rounding, so 99.9 is stored as 99;
          // expectByte relies on the same behaviour.
          px = out < 0 ? 0 : out > 255 ? 255 : static_cast<uint8_t>(out);
        }
      }
    }
  }
};

TEST_F(PasteTest, BytesMatchAPlainReference) {
  struct Case {
    const char* name;
    int side, W, H;
    le::Unsharp u;
    const char* envKsize;
    float M[6];
    int threads;
  };
  // A scale of 1.02 combined with a turn of about five degrees.
  const float cs = 1.02f * 0.9962f, sn = 1.02f * 0.0872f;
  const Case cases[] = {
      {"bundle-sized crop, turned, into a full frame", 512, 1920, 1080, unsharp(1.3f, 2.0f, 13), nullptr,
       {cs, -sn, 700, sn, cs, 250}, 4},
      {"same on one thread", 512, 1920, 1080, unsharp(1.3f, 2.0f, 13), nullptr, {cs, -sn, 700, sn, cs, 250}, 1},
      {"identity in the corner", 64, 200, 150, unsharp(1.3f, 2.0f, 13), nullptr, {1, 0, 0, 0, 1, 0}, 3},
      {"mirrored and shrunk, over the left edge", 64, 120, 100, unsharp(0.8f, 1.2f, 7), nullptr,
       {-0.7f, 0.1f, 30.3f, 0.05f, 0.66f, 20.8f}, 2},
      {"enlarged past the bottom right", 48, 130, 110, unsharp(1.3f, 2.0f, 13), "9", {2.3f, 0.4f, 40.1f, -0.3f, 2.1f, 33.7f}, 4},
      {"quarter turn with a fractional shift", 40, 90, 90, unsharp(-0.5f, 3.0f, 15), nullptr,
       {0, -1, 70 + 7 / 32.0f, 1, 0, 9 + 3 / 32.0f}, 3},
      // Turns whose inverse map runs backwards along a frame row in one or both crop axes,
      // so a row's visited columns end on each side of the footprint in every direction.
      {"turned 150 degrees, over the top edge", 56, 140, 90, unsharp(1.3f, 2.0f, 13), nullptr,
       {-0.95f, -0.55f, 100.2f, 0.55f, -0.95f, 40.6f}, 3},
      {"turned 250 degrees and mirrored, over the left edge", 56, 120, 120, unsharp(1.3f, 2.0f, 13), nullptr,
       {-0.41f, 1.13f, -12.4f, 1.13f, 0.41f, 30.9f}, 2},
      {"steep shear, enlarged", 40, 150, 110, unsharp(0.6f, 1.5f, 9), nullptr, {1.9f, 2.6f, 5.5f, -0.2f, 0.9f, 60.25f}, 4},
  };
  const char* modes[] = {"0", "1", "2"};
  for (const auto& c : cases) {
    const auto crop = randomCrop(c.side, 21);
    auto mask = randomBytes(static_cast<size_t>(c.side) * c.side, 22);
    // Forces every seventh mask byte to an extreme, so fully transparent and fully opaque texels
    // occur regularly among the random ones: index 0 gets 0 and index 7 gets 255.
    for (size_t i = 0; i < mask.size(); i += 7) mask[i] = i % 3 ? 255 : 0;
    const auto start = randomBytes(static_cast<size_t>(c.W) * c.H * 3, 23);
    for (int mode = 0; mode < 3; ++mode) {
      ScopedEnv f("LE_PASTE_FAST", modes[mode]);
      ScopedEnv k("LE_PASTE_KSIZE", c.envKsize);
      le::Paste p(mask, c.side, c.u);
      // Takes the kernel width the object settled on, so the row with override 9 compares equal
      // widths.
      const PlainReference ref(mask, c.side, c.u, p.ksize(), mode);
      le::pool::Pool pool(c.threads);
      // Declared after the pool and therefore destroyed before it, so the pool outlives its use.
      le::pool::UsePool use(pool);
      auto got = start, expected = start;
      p.composite(crop.data(), 255.0f, c.M, got.data(), c.W, c.H);
      ref.composite(crop.data(), 255.0f, c.M, expected.data(), c.W, c.H);
      // If the reference drew nothing, two untouched frames would agree and prove nothing.
      ASSERT_NE(expected, start) << c.name;
      // Counting the differing bytes gives a short failure message where comparing the vectors
      // would print from a frame of several million bytes.
      size_t diff = 0;
      for (size_t i = 0; i < got.size(); ++i) diff += got[i] != expected[i];
      EXPECT_EQ(diff, 0u) << c.name << ", mode " << mode;
    }
  }
}

TEST_F(PasteTest, SameBytesForEveryPoolSize) {
  const int n = 256, W = 400, H = 360;
  const auto crop = randomCrop(n, 13);
  std::vector<uint8_t> mask(static_cast<size_t>(n) * n);
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) {
      const double r = std::hypot(i - n / 2.0, j - n / 2.0) / (n / 2.0);
      // Opaque up to three quarters of the radius, then a linear fall to zero at the rim: r = 0.9
      // gives 0.4 * 255 = 102. The soft edge makes many pixels depend on exact blending.
      mask[static_cast<size_t>(j) * n + i] = static_cast<uint8_t>(std::lround(255 * std::fmin(1, std::fmax(0, (1 - r) * 4))));
    }
  const float cs = 1.2f * std::cos(0.35f), sn = 1.2f * std::sin(0.35f);
  const float M[6] = {cs, -sn, 150.0f, sn, cs, 10.0f};
  const auto start = randomBytes(static_cast<size_t>(W) * H * 3, 14);
  const char* modes[] = {"0", "1", "2"};
  for (const char* mode : modes) {
    ScopedEnv f("LE_PASTE_FAST", mode);
    le::Paste p(mask, n, unsharp(1.3f, 2.0f, 13));
    std::vector<uint8_t> first;
    // One thread sets the baseline. The repeated 4 checks that two runs at the same size agree
    // with each other as well.
    for (int threads : {1, 2, 3, 4, 4}) {
      le::pool::Pool pool(threads);
      le::pool::UsePool use(pool);
      auto frame = start;
      p.composite(crop.data(), 255.0f, M, frame.data(), W, H);
      if (first.empty()) {
        first = frame;
        // Confirms that the baseline drew something, so the later comparisons are not between
        // untouched frames.
        EXPECT_NE(frame, start) << "mode " << mode;
      } else {
        EXPECT_EQ(frame, first) << "mode " << mode << " at " << threads << " threads";
      }
    }
  }
}

}  // namespace
