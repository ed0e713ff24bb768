// The renderer over ONNX Runtime on generated bundles: the graph contract and its
// refusals, which identity frame and keypoints reach each batch slot (short batches
// padded with their last frame), the provider strings and the environment switches.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "gridsample_fast.h"
#include "le.h"
#include "le_bundle.h"
#include "le_renderer.h"

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

namespace {

constexpr int kNT = 3;
constexpr int kCrop = 64;  // the generator's default crop
// Values in one colour channel: 64 * 64 = 4096. A slot's crop is three such planes one after
// another.
constexpr size_t kPlane = size_t(kCrop) * kCrop;
// Floats in one keypoint set: 21 rows of 3.
constexpr size_t kKp = 63;

// A generated bundle in a directory of its own, removed when the test ends.
struct TempBundle {
  std::string dir;
  // The name keeps bundles of one process apart and the process id keeps parallel test runs apart,
  // so two bundles alive together need different names. args is pasted into a shell command, which
  // is how one string can carry several options.
  TempBundle(const std::string& name, const std::string& args, int nt = kNT)
      : dir(std::string(LE_TEST_TMP) + "/renderer_" + name + "_" + std::to_string(getpid())) {
    std::filesystem::create_directories(LE_TEST_TMP);
    const std::string cmd = std::string(LE_PYTHON) + " " + LE_TOOLS_DIR + "/make_bundle.py --out " + dir +
                            " --nt " + std::to_string(nt) + " " + args + " > /dev/null";
    // A fatal assertion cannot be used in a constructor, so a failed generator is recorded here
    // and the test carries on.
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  ~TempBundle() {
    std::error_code ec;
    // The error_code overload reports failure through ec, so a failed removal does not throw out
    // of the destructor.
    std::filesystem::remove_all(dir, ec);
  }
};

// Sets an environment variable for one scope.
struct ScopedEnv {
  std::string name;
  ScopedEnv(const char* n, const char* value) : name(n) { setenv(n, value, 1); }
  // Leaves the variable unset afterwards, whatever it held before the scope.
  ~ScopedEnv() { unsetenv(name.c_str()); }
};

// Goes through the whole load (manifest, identity, renderer) and returns the message of whichever
// step threw, or an empty string when all three succeed. The renderer is destroyed before the
// return, so this tests construction only.
std::string constructionError(const std::string& dir, const std::string& key, const std::string& ep = "") {
  try {
    const le::Manifest m = le::loadManifest(dir);
    const le::Identity id(m);
    le::Renderer r(m, id, key, 1, ep);
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}

std::string kpRefusal(const std::string& path, const char* input, int rows, bool widthRow) {
  // Builds the expected refusal piece by piece. The 22-row cases pass widthRow and get the extra
  // passage about the width row; the 20-row cases leave it out. Callers pass "@" as the path while
  // the real one is not yet known.
  std::string t = "Renderer: HOST KEYPOINT CONTRACT MISMATCH on " + path + " — the graph declares " + input +
                  " with " + std::to_string(rows) +
                  " keypoint rows, and this renderer feeds 21 (le::kHostKpRows, le/le). ";
  if (widthRow)
    t += "That is the recipe_v4 / kd_v4 shape: row 21 is the WIDTH ROW (wn, seal, 0), fed from the a2x encoder's "
         "second output. This engine has no width feed (see le_a2x_width / le_a2x_pull_wn in le/le_a2x, which "
         "nothing on this path calls yet), so it cannot drive this director. ";
  return t +
         "REFUSING AT LOAD rather than dying inside ORT at the first Run. This build must not have been published "
         "to a host that links this renderer: training/recipe/host_kp_contract is the publish gate that exists to "
         "prevent it.";
}

const char* const kM4bRefusal =
    "m4b graph (P_rgb input) but this bundle carries no raw warp prior: neither P.f16 nor fs_red.f16 is present, so "
    "le::Identity mapped NOTHING and Identity::P(si) would be an offset from a null pointer — a SEGFAULT on the "
    "first frame, not a refusal. A serve-distributed bundle ships P_hevc.mov instead; expand it with recipe/imx_wrap "
    "(or any tier's rehydrate_P_f16) before pointing le_render at it. REFUSING to create a session.";

// A half's value as float bits, from the binary16 format itself.
uint32_t floatBitsOfHalf(uint32_t h) {
  // Splits the half into sign, 5-bit exponent and 10-bit fraction; the sign moves from bit 15 to
  // bit 31. The result is returned as bits because NaNs compare unequal as floats and the two
  // zeros compare equal.
  const uint32_t sign = (h & 0x8000u) << 16, exp = (h >> 10) & 0x1f, mant = h & 0x3ff;
  // The shift of 13 aligns a 10-bit fraction with the top of float's 23 bits: 0xfffb becomes
  // 0xffff6000.
  if (exp == 31) return sign | 0x7f800000u | (mant << 13);  // infinities, NaNs keep their payload
  // Subnormals have no hidden leading bit and count in steps of 2^-24. Normal values add 1024 for
  // that bit: 0x3c00 has exponent 15 and fraction 0, giving 1024 * 2^-10 = 1.
  const float mag = exp == 0 ? std::ldexp(float(mant), -24) : std::ldexp(float(1024 + mant), int(exp) - 25);
  uint32_t bits;
  std::memcpy(&bits, &mag, sizeof bits);
  return sign | bits;
}

// Flushes denormals to zero (inputs and results) for one scope.
struct FlushDenormals {
#if defined(__x86_64__) || defined(__i386__)
  // Read by the member initialiser before the constructor body changes the register, so the
  // destructor puts back the mode that was in force. The setting belongs to the current thread. On
  // a processor matching neither branch the struct is empty and changes nothing.
  unsigned saved = _mm_getcsr();
  FlushDenormals() { _mm_setcsr(saved | 0x8040u); }  // FTZ | DAZ
  ~FlushDenormals() { _mm_setcsr(saved); }
#elif defined(__aarch64__)
  uint64_t saved = 0;
  // Reads the control register first and sets one bit on top of it, leaving the rounding mode and
  // the other bits as they were.
  FlushDenormals() {
    asm volatile("mrs %0, fpcr" : "=r"(saved));
    asm volatile("msr fpcr, %0" ::"r"(saved | (uint64_t(1) << 24)));  // FZ
  }
  ~FlushDenormals() { asm volatile("msr fpcr, %0" ::"r"(saved)); }
#endif
};

// The renderer widens every identity tensor with halfToFloat: each of the 65536 halves
// must come out exact whatever its place in a call, the call's length or the denormal mode.
TEST(HalfWidening, EveryHalfAtEveryPlaceAndLength) {
  std::vector<uint16_t> all(0x10000);
  std::vector<uint32_t> want(all.size());
  // The counter is wider than 16 bits because a uint16_t would wrap from 0xffff to 0 and the loop
  // would not end.
  for (uint32_t h = 0; h < 0x10000; ++h) {
    all[h] = uint16_t(h);
    want[h] = floatBitsOfHalf(h);
  }
  const auto convert = [&](size_t offset, size_t n) {
    // The extra last element is a guard: it must still be 42 after the call, which shows that
    // nothing was written past n.
    std::vector<float> out(n + 1, 42.0f);
    le::halfToFloat(all.data() + offset, out.data(), n);
    std::vector<uint32_t> bits(n);
    // Skipped for n 0, where an empty vector's data() may be null. Comparing bits rather than
    // floats lets NaN payloads and the sign of zero count.
    if (n) std::memcpy(bits.data(), out.data(), n * sizeof(float));
    EXPECT_EQ(out[n], 42.0f) << "written past " << n;
    return bits;
  };
  EXPECT_EQ(convert(0, all.size()), want);
  {
    // The expected table was built before this scope, in the normal mode. Half 0x0001 must still
    // become 2^-24, an ordinary float, though a conversion that passed through a float denormal
    // would yield zero here.
    FlushDenormals flush;
    EXPECT_EQ(convert(0, all.size()), want) << "under flush-to-zero";
  }
  // Short calls and odd tails: the subnormal 0x0001.., the top finite 0x7bfc.., NaNs 0xfffb...
  for (size_t offset : {size_t(1), size_t(0x7bfc), size_t(0xfff0)})
    for (size_t n = 0; n <= 11; ++n) {
      // Lengths 0 to 11 vary how many elements are left over after any grouped steps. From 0x7bfc
      // the fifth element is 0x7c00, so longer calls mix finite values with infinity and NaNs. The
      // highest start plus 11 still lies inside the table.
      SCOPED_TRACE(std::to_string(offset) + " + " + std::to_string(n));
      EXPECT_EQ(convert(offset, n), std::vector<uint32_t>(want.begin() + offset, want.begin() + offset + n));
    }
}

TEST(ProviderString, ParsesEachForm) {
  using K = le::ProviderChoice;
  // A usable number after "xnnpack:" overrides the given thread count, so "xnnpack:6" with 3 gives
  // 6. A number that is unreadable, below 1 or too large gives 4, as does plain "xnnpack" with a
  // count of 0. An unknown suffix after "coreml:" selects ALL instead of failing.
  struct Case {
    const char* ep;
    int threads;
    K::Kind kind;
    int xnnThreads;
    const char* units;
  } cases[] = {
      {"", 2, K::Cpu, 0, ""},
      {"xnnpack", 3, K::Xnnpack, 3, ""},
      {"xnnpack", 0, K::Xnnpack, 4, ""},
      {"xnnpack:6", 3, K::Xnnpack, 6, ""},
      {"xnnpack:0", 3, K::Xnnpack, 4, ""},
      {"xnnpack:abc", 3, K::Xnnpack, 4, ""},
      {"xnnpack:-2", 3, K::Xnnpack, 4, ""},
      {"xnnpack:99999999999999", 3, K::Xnnpack, 4, ""},
      {"xnnpack:", 5, K::Xnnpack, 5, ""},  // nothing after the colon: the given count
      {"coreml", 1, K::CoreML, 0, "ALL"},
      {"coreml:cpu", 1, K::CoreML, 0, "CPUOnly"},
      {"coreml:gpu", 1, K::CoreML, 0, "CPUAndGPU"},
      {"coreml:ane", 1, K::CoreML, 0, "CPUAndNeuralEngine"},
      {"coreml:all", 1, K::CoreML, 0, "ALL"},
      {"coreml:npu", 1, K::CoreML, 0, "ALL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ep);
    const le::ProviderChoice p = le::parseProvider(c.ep, c.threads);
    EXPECT_EQ(p.kind, c.kind);
    // The count is checked for XNNPACK only; the zeros in the other rows are fillers.
    if (c.kind == K::Xnnpack) {
      EXPECT_EQ(p.threads, c.xnnThreads);
    }
    EXPECT_EQ(p.units, c.units);
  }
  // Names must match in full and in case, without a leading space. Even "cpu" is refused, because
  // the CPU provider is chosen by the empty string.
  for (const char* bad : {"cpu", "CPU", "XNNPACK", "cuda", "neonx", " xnnpack"}) {
    SCOPED_TRACE(bad);
    try {
      le::parseProvider(bad, 1);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Renderer: unknown ep '") + bad + "'");
    }
  }
}

TEST(RendererContract, RefusesBentGraphsWithTheirTexts) {
  struct Case {
    const char* name;
    const char* args;
    const char* key;
    // Expected text; "@" stands for the model path.
    std::string expected;
  };
  // The model path depends on the bundle's directory, which is made inside the loop, so the table
  // holds a marker to be replaced there.
  const std::string at = "@";
  const Case cases[] = {
      {"ks22", "--variant ks22", "b1_fp32", kpRefusal(at, "kp_source", 22, true)},
      {"kd22", "--variant kd22", "b1_fp32", kpRefusal(at, "kp_driving", 22, true)},
      {"ks20", "--variant ks20", "b1_fp32", kpRefusal(at, "kp_source", 20, false)},
      {"fs_kd20", "--graph featsynth --variant kd20", "b1_fp32", kpRefusal(at, "kd", 20, false)},
      {"fs_ks22", "--graph featsynth --variant ks22", "b1_fp32", kpRefusal(at, "ks", 22, true)},
      {"ksfree", "--variant ksfree", "b1_fp32", ""},
      {"kdfree", "--graph featsynth --variant kdfree", "b1_fp32", ""},
      {"pooled_free_batch", "--variant pooled_free_batch", "b1_fp32", "pooled64 input not found / bad shape"},
      {"pooled_rank3", "--variant pooled_rank3", "b1_fp32", "pooled64 input not found / bad shape"},
      {"no_pooled", "--variant no_pooled", "b1_fp32", "pooled64 input not found / bad shape"},
      {"renamed", "--variant renamed", "b1_fp32", "pooled64 input not found / bad shape"},
      {"fs_no_pooled", "--graph featsynth --variant no_pooled", "b1_fp32", "pooled input not found / bad shape"},
      {"rgb_renamed", "--variant rgb_renamed", "b1_fp32",
       "rgb output not found / bad shape in @ (expected [1, 3, 64, 64])"},
      {"no_P", "--omit P.f16", "b1_fp32", kM4bRefusal},
      {"no_fs_red", "--graph featsynth --omit fs_red.f16", "b1_fp32", "FeatSynth graph but bundle lacks fs_red.f16"},
      {"no_model", "", "b7_fp32", "Renderer: cannot open @"},
      {"huge_batch", "--batches 257", "b257_fp32",
       "pooled64 batch 257 in @ exceeds the largest batch this renderer serves (256)"},
      {"canonical_names", "--names canonical", "b1_fp32", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's own options follow the default batch list, so huge_batch can ask for 257 after
    // it.
    TempBundle b(c.name, std::string("--batches 1 ") + c.args);
    // modelPath must give a path even for a model that was not generated: the no_model case needs
    // it to spell out the expected "cannot open" text.
    const std::string path = le::loadManifest(b.dir).modelPath(c.key);
    std::string expected = c.expected;
    // Replaces markers until none is left, so the path itself must not contain "@" or the loop
    // would not end.
    for (size_t p; (p = expected.find('@')) != std::string::npos;) expected.replace(p, 1, path);
    // Whole texts are compared, and an empty expectation means that construction has to succeed.
    EXPECT_EQ(constructionError(b.dir, c.key), expected);
  }
}

// Reads back what the probe graph saw in each slot: its pooled and image values and the
// source and driving keypoints.
struct Slot {
  float pooled, image;
  std::vector<float> ks, kd;
};

// Slot i starts at i * 3 * 4096, so slot 2 starts at 24576. The first plane yields the pooled
// value and the second the image value; the third opens with 63 source floats followed by 63
// driving floats. Everything is copied, so a Slot does not depend on the renderer's buffer.
Slot slot(const float* rgb, int i) {
  const float* s = rgb + size_t(i) * 3 * kPlane;
  Slot o{s[0], s[kPlane], {}, {}};
  o.ks.assign(s + 2 * kPlane, s + 2 * kPlane + kKp);
  o.kd.assign(s + 2 * kPlane + kKp, s + 2 * kPlane + 2 * kKp);
  return o;
}

TEST(RendererRun, EachSlotGetsItsFrameAndKeypointsShortBatchesRepeatTheLast) {
  // As many identity frames as slots, so a full batch gives every slot a frame of its own
  // and a slot filled from a neighbour's frame shows.
  constexpr int kFrames = 24;
  // The same bundle serves both graph families and both batch sizes, so all four renderers share
  // one identity.
  TempBundle b("probe", "--graph both --variant probe --batches 1,24", kFrames);
  const le::Manifest m = le::loadManifest(b.dir);
  const le::Identity id(m);
  struct Family {
    const char* key;
    // The divisor tells which identity tensor fed the image input: frame 2 reads 3/16 from P but
    // 3/32 from fs_red.
    float imageScale;  // probe identity: pooled (i+1)/8, P (i+1)/16, fs_red (i+1)/32
  } families[] = {{"b24_fp32", 16.0f}, {"b24_fs", 32.0f}, {"b1_fp32", 16.0f}, {"b1_fs", 32.0f}};
  // A permutation of the frames: slot i shows frame (5 i + 2) mod 24.
  std::vector<int> idx(kFrames);
  // Since 5 and 24 share no factor, no frame repeats: slot 0 shows frame 2, slot 1 frame 7 and
  // slot 5 frame 3. A slot fed by its own index instead of idx would show up.
  for (int i = 0; i < kFrames; ++i) idx[size_t(i)] = (5 * i + 2) % kFrames;
  std::vector<float> ks(kKp * kFrames), kd(kKp * kFrames);
  for (size_t k = 0; k < ks.size(); ++k) {
    // Values differ from place to place, and source values are at least 0 while driving values are
    // at most -0.5. Both a shifted set and swapped inputs therefore change the result.
    ks[k] = 0.001f * float(k);
    kd[k] = -0.002f * float(k) - 0.5f;
  }
  for (const Family& f : families) {
    // One renderer serves the whole sequence of runs below, which is what lets leftovers from an
    // earlier run be noticed.
    le::Renderer r(m, id, f.key, 2, "");
    EXPECT_STREQ(r.backend(), "ort");
    EXPECT_EQ(r.ep(), "cpu");
    // A first run with other frames and swapped keypoints, then short (padded), a full
    // batch, one frame and short again: nothing of an earlier run may linger.
    const int first[1] = {1};
    r.render(first, kd.data(), ks.data(), 1);
    for (int n : {3, r.batch(), 1, 3}) {
      // With the one-slot models every run in the list shrinks to n 1; with 24 slots the runs are
      // 3, 24, 1 and 3.
      n = std::min(n, r.batch());
      SCOPED_TRACE(std::string(f.key) + " n " + std::to_string(n));
      const float* rgb = r.render(idx.data(), ks.data(), kd.data(), n);
      for (int i = 0; i < r.batch(); ++i) {
        SCOPED_TRACE(i);
        // Slots beyond n repeat the last frame given: for n 3, slots 0 to 2 have their own and
        // slots 3 to 23 use entry 2.
        const int src = i < n ? i : n - 1;
        const Slot s = slot(rgb, i);
        // Exact comparison works because a small whole number divided by a power of two has no
        // rounding in a float.
        EXPECT_EQ(s.pooled, float(idx[size_t(src)] + 1) / 8.0f);
        EXPECT_EQ(s.image, float(idx[size_t(src)] + 1) / f.imageScale);
        EXPECT_EQ(s.ks, std::vector<float>(ks.begin() + src * kKp, ks.begin() + (src + 1) * kKp));
        EXPECT_EQ(s.kd, std::vector<float>(kd.begin() + src * kKp, kd.begin() + (src + 1) * kKp));
      }
    }
    // For the 24-slot models the last value is 25, one more than the arrays hold, so the refusal
    // must come before the inputs are read.
    for (int bad : {0, -1, r.batch() + 1}) {
      try {
        r.render(idx.data(), ks.data(), kd.data(), bad);
        ADD_FAILURE() << "n " << bad << " accepted";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "render: bad n");
      }
    }
    // Still usable after a refused call.
    EXPECT_EQ(slot(r.render(idx.data(), ks.data(), kd.data(), 1), 0).pooled, 3.0f / 8.0f);
  }
}

TEST(RendererProviders, FallBacksAndErrors) {
  TempBundle b("providers", "--batches 1");
  const le::Manifest m = le::loadManifest(b.dir);
  const le::Identity id(m);
  // In each row construction succeeds and ends on the CPU provider; the rows differ in the notice
  // printed on the way. An explicit ep takes precedence over LE_CONV_BACKEND, and that variable
  // counts only when it is exactly "neon".
  struct Case {
    const char* name;
    const char* ep;
    const char* convBackend;  // LE_CONV_BACKEND, or null
    const char* wantEp;       // null: construction fails
    const char* stderrLine;
  } cases[] = {
      {"cpu by default", "", nullptr, "cpu", "[le] director ep=cpu (ORT CPU EP)\n"},
      {"coreml falls back", "coreml:ane", nullptr, "cpu", "[le] CoreML EP session refused: "},
      {"neon unavailable", "neon", nullptr, "cpu",
       "[le] fp16 NEON backend requested but unavailable on this build/CPU; using ORT\n"},
      {"neon by env", "", "neon", "cpu",
       "[le] fp16 NEON backend requested but unavailable on this build/CPU; using ORT\n"},
      {"env ignored with an ep", "coreml", "neon", "cpu", "[le] CoreML EP session refused: "},
      {"env not exactly neon", "", "neon1", "cpu", "[le] director ep=cpu (ORT CPU EP)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Holding the guard by pointer lets rows without a value leave the variable alone, while a set
    // value lasts until the end of the iteration.
    std::unique_ptr<ScopedEnv> env;
    if (c.convBackend) env = std::make_unique<ScopedEnv>("LE_CONV_BACKEND", c.convBackend);
    testing::internal::CaptureStderr();
    le::Renderer r(m, id, "b1_fp32", 1, c.ep);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.ep(), c.wantEp);
    EXPECT_STREQ(r.backend(), "ort");
    EXPECT_NE(err.find(c.stderrLine), std::string::npos) << err;
    // A fallback must report both its reason and the provider finally used, so this line is
    // expected in each row alongside the row's own.
    EXPECT_NE(err.find("[le] director ep=cpu (ORT CPU EP)\n"), std::string::npos) << err;
    std::vector<float> kp(kKp, 0.0f);
    const int idx[1] = {0};
    // Shows that the session left after a fallback can run; the picture itself is not checked.
    EXPECT_NE(r.render(idx, kp.data(), kp.data(), 1), nullptr);
  }
  // This runtime has no XNNPACK provider: its own error comes through, no fall-back.
  const std::string xnn = constructionError(b.dir, "b1_fp32", "xnnpack:2");
  EXPECT_FALSE(xnn.empty());
  // The error has to come from the runtime, not from the parser, which knows this name.
  EXPECT_EQ(xnn.find("unknown ep"), std::string::npos) << xnn;
  EXPECT_EQ(constructionError(b.dir, "b1_fp32", "cpu"), "Renderer: unknown ep 'cpu'");
}

TEST(RendererSwitches, NoticesAndProfile) {
  TempBundle b("switches", "--batches 1");
  const le::Manifest m = le::loadManifest(b.dir);
  const le::Identity id(m);
  // Placed inside the bundle's directory so the profile is deleted together with it.
  const std::string profilePrefix = b.dir + "/prof";
  // A row with present false demands that the line be absent. The last rows look only for the
  // ordinary provider line: they show that a renderer still builds and renders with those
  // variables set.
  struct Case {
    const char* var;
    std::string value;
    const char* ep;
    const char* line;  // expected on stderr while building
    bool present;
  } cases[] = {
      {"LE_GS_REWRITE", "0", "",
       "[le] LE_GS_REWRITE=0: load-time std GridSample -> com.vantorix::GridSampleFast rewrite DISABLED (b1_fp32); "
       "the custom op is still registered, so a baked bundle loads and runs its baked kernel. A standard bundle now "
       "runs ORT's own GridSample.\n",
       true},
      {"LE_GS_REWRITE", "1", "", "LE_GS_REWRITE=0", false},
      {"LE_GS_FAST", "0", "", "LE_GS_REWRITE=0", false},  // nothing registered, nothing to announce
      {"LE_ORT_PROFILE", profilePrefix, "", "[le] director ep=cpu (ORT CPU EP)\n", true},
      {"LE_ORT_SPIN", "1", "", "[le] director ep=cpu (ORT CPU EP)\n", true},
      {"LE_KLEIDIAI", "1", "", "[le] director ep=cpu (ORT CPU EP)\n", true},
      {"LE_INT8", "0", "", "[le] director ep=cpu (ORT CPU EP)\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.var) + "=" + c.value + " ep=" + c.ep);
    ScopedEnv env(c.var, c.value.c_str());
    testing::internal::CaptureStderr();
    // Held by pointer so the test can destroy the renderer at a chosen moment and capture what
    // that prints.
    auto r = std::make_unique<le::Renderer>(m, id, "b1_fp32", 1, c.ep);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find(c.line) != std::string::npos, c.present) << err;
    std::vector<float> kp(kKp, 0.0f);
    const int idx[1] = {0};
    r->render(idx, kp.data(), kp.data(), 1);
    // A second capture, because the profile's path is announced when the renderer is destroyed and
    // not while it is built.
    testing::internal::CaptureStderr();
    r.reset();
    const std::string end = testing::internal::GetCapturedStderr();
    const bool profiled = std::string(c.var) == "LE_ORT_PROFILE";
    // rfind from position 0 tests for a prefix. The comparison works both ways: the profile row
    // must start with this line, and no other row may.
    EXPECT_EQ(end.rfind("[le_ort_profile] " + profilePrefix, 0) == 0, profiled) << end;
    if (profiled) {
      const std::string file = end.substr(std::string("[le_ort_profile] ").size());
      // The captured text ends in a newline, which is cut off to leave the bare file name.
      EXPECT_TRUE(std::filesystem::exists(file.substr(0, file.size() - 1))) << file;
    }
  }
}

// A file that cannot be opened yields an empty vector rather than an error.
std::vector<uint8_t> readBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // file can be loaded straight afterwards.
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(bytes.data()),
                                                                std::streamsize(bytes.size()));
}

size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  // The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
  // twice in "aaa".
  for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
  return n;
}

// The generator's warp graph samples with a standard GridSample (bilinear, border,
// align_corners 0); a copy of the bundle carries the same graph with the node already
// turned into com.vantorix::GridSampleFast.
struct WarpBundles {
  TempBundle standard{"gs_standard", "--batches 1"};
  TempBundle baked{"gs_baked", "--batches 1"};
  // The members are initialised before this body runs, so both bundles already exist on disk. The
  // baked model is then overwritten at its own path, which lets the manifest find it under the
  // same key.
  WarpBundles() {
    const std::string path = le::loadManifest(baked.dir).modelPath("b1_fp32");
    std::vector<uint8_t> bytes = readBytes(path);
    // Exactly one node must be converted; with 0 the two bundles would hold the same graph and the
    // comparisons would say nothing about baking.
    EXPECT_EQ(le::rewriteGridSampleToFast(bytes), 1u);
    EXPECT_TRUE(le::graphHasBakedGridSampleFast(bytes));
    writeBytes(path, bytes);
  }
};

// Renders identity frame 1 from its idle keypoints with one driving keypoint moved, so the
// warp samples between pixels; the crop is copied out of the renderer.
std::vector<float> renderMoved(const le::Manifest& m, const le::Identity& id, const std::string& ep,
                               std::string* log = nullptr) {
  const le::Drive d = le::loadDrive(m);
  // Takes the first 63 floats of the drive as the source set and starts the driving set as an
  // equal copy, so the only motion is the one added next.
  std::vector<float> ks(d.xs.begin(), d.xs.begin() + kKp), kd = ks;
  // Row 13 begins at float 39; this and the next line shift its first two coordinates.
  kd[13 * 3] += 0.07f;
  kd[13 * 3 + 1] -= 0.11f;
  // If the constructor throws, this capture is still open and log is untouched. The caller's
  // handler then has to fetch the text itself.
  testing::internal::CaptureStderr();
  le::Renderer r(m, id, "b1_fp32", 2, ep);
  // The text is fetched even when nobody wants it, since that is what ends the capture; the
  // framework allows one stderr capture at a time.
  if (log) *log = testing::internal::GetCapturedStderr();
  else testing::internal::GetCapturedStderr();
  const int idx[1] = {1};
  const float* rgb = r.render(idx, ks.data(), kd.data(), 1);
  // Copied because the renderer, which owns the output, is destroyed on return.
  return std::vector<float>(rgb, rgb + 3 * kPlane);
}

TEST(RendererGridSample, SwitchesOnStandardAndBakedGraphs) {
  WarpBundles b;
  const std::string rewriteLine =
      "[le] std GridSample -> com.vantorix::GridSampleFast load-time rewrite: 1 node(s) (b1_fp32)\n";
  const std::string disabledLine =
      "[le] LE_GS_REWRITE=0: load-time std GridSample -> com.vantorix::GridSampleFast rewrite DISABLED (b1_fp32); "
      "the custom op is still registered, so a baked bundle loads and runs its baked kernel. A standard bundle now "
      "runs ORT's own GridSample.\n";
  const std::string bakedPath = le::loadManifest(b.baked.dir).modelPath("b1_fp32");
  const std::string refusal =
      "Renderer: LE_GS_FAST=0 (or VANTORIX_QUORVEL2_GRIDSAMPLE_FAST=0, which sets it) was asked for, but " +
      bakedPath +
      " has com.vantorix::GridSampleFast BAKED INTO THE GRAPH. That flag disables the custom-op registration, so "
      "there would be no kernel to bind and this session would die inside ORT with 'GridSampleFast(-1) is not a "
      "registered function/op'. There is no standard-GridSample arm on this bundle to measure: the artifact itself "
      "is non-standard. Run the A/B on a STANDARD-ONNX bundle (the shipping format since "
      "INFERENCE_STANDARDIZATION.md #1), or unset the flag to load this one.";
  // A value starting with 0 switches a feature off, so "0x" and "00" act like "0". With LE_GS_FAST
  // off there is no rewrite and no notice about it, even if LE_GS_REWRITE is off too. A baked
  // graph cannot do without the registered op, so there the same switch makes construction fail
  // with the refusal text.
  struct Case {
    const char* name;
    bool baked;
    const char* gsFast;     // LE_GS_FAST, or null
    const char* gsRewrite;  // LE_GS_REWRITE, or null
    const char* ep;
    size_t rewriteLines, disabledLines;
    std::string error;  // "" = builds and renders
  } cases[] = {
      {"standard", false, nullptr, nullptr, "", 1, 0, ""},
      {"standard, fast 1", false, "1", nullptr, "", 1, 0, ""},
      {"standard, rewrite off", false, nullptr, "0", "", 0, 1, ""},
      {"standard, rewrite off by 0x", false, nullptr, "0x", "", 0, 1, ""},
      {"standard, fast off", false, "0", nullptr, "", 0, 0, ""},
      {"standard, fast and rewrite off", false, "0", "0", "", 0, 0, ""},
      // This runtime has no CoreML: the refusal falls back to a CPU build, which rewrites.
      {"standard, coreml", false, nullptr, nullptr, "coreml", 1, 0, ""},
      {"baked", true, nullptr, nullptr, "", 0, 0, ""},
      {"baked, rewrite off", true, nullptr, "0", "", 0, 1, ""},
      {"baked, fast off", true, "0", nullptr, "", 0, 0, refusal},
      {"baked, fast off by 0-prefix", true, "00", "0", "", 0, 0, refusal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<ScopedEnv> fast, rewrite;
    if (c.gsFast) fast = std::make_unique<ScopedEnv>("LE_GS_FAST", c.gsFast);
    if (c.gsRewrite) rewrite = std::make_unique<ScopedEnv>("LE_GS_REWRITE", c.gsRewrite);
    const std::string dir = c.baked ? b.baked.dir : b.standard.dir;
    const le::Manifest m = le::loadManifest(dir);
    const le::Identity id(m);
    std::string log, error;
    std::vector<float> crop;
    try {
      crop = renderMoved(m, id, c.ep, &log);
    } catch (const std::exception& e) {
      // Closes the capture that renderMoved opened before the constructor threw; left open, it
      // would break the next row.
      log = testing::internal::GetCapturedStderr();
      error = e.what();
    }
    EXPECT_EQ(error, c.error);
    // Lines are counted rather than merely looked for: in the coreml row two builds are tried, yet
    // the rewrite may be reported only once.
    EXPECT_EQ(occurrences(log, rewriteLine), c.rewriteLines) << log;
    EXPECT_EQ(occurrences(log, disabledLine), c.disabledLines) << log;
    // The provider line marks a finished build, so it must appear once on success and not at all
    // after a refusal.
    EXPECT_EQ(occurrences(log, "[le] director ep=cpu (ORT CPU EP)\n"), c.error.empty() ? 1u : 0u) << log;
    if (c.error.empty()) {
      EXPECT_EQ(crop.size(), 3 * kPlane);
    }
  }
}

// The rewritten graph, the baked one and ORT's own GridSample agree on a warped crop.
TEST(RendererGridSample, RewriteKeepsTheCrop) {
  WarpBundles b;
  const le::Manifest ms = le::loadManifest(b.standard.dir), mb = le::loadManifest(b.baked.dir);
  const le::Identity ids(ms), idb(mb);
  const std::vector<float> fast = renderMoved(ms, ids, "");
  const std::vector<float> baked = renderMoved(mb, idb, "");
  std::vector<float> ortOwn, unregistered;
  {
    // Each renderMoved call builds a new renderer, so the switch needs to cover only this call.
    // The standard bundle is used again, now with its GridSample node left as it is.
    ScopedEnv off("LE_GS_REWRITE", "0");
    ortOwn = renderMoved(ms, ids, "");
  }
  {
    // Without the custom op registered the standard graph also runs the runtime's own kernel, so
    // this result must equal ortOwn exactly.
    ScopedEnv off("LE_GS_FAST", "0");
    unregistered = renderMoved(ms, ids, "");
  }
  EXPECT_EQ(fast, baked);  // one kernel
  EXPECT_EQ(ortOwn, unregistered);
  float maxDiff = 0, maxMove = 0;
  std::vector<float> still(3 * kPlane);
  // Widens the stored picture of frame 1, the frame that renderMoved shows, to serve as the
  // unmoved reference.
  le::halfToFloat(ids.P(1), still.data(), still.size());
  for (size_t i = 0; i < fast.size(); ++i) {
    maxDiff = std::max(maxDiff, std::fabs(fast[i] - ortOwn[i]));
    maxMove = std::max(maxMove, std::fabs(fast[i] - still[i]));
  }
  // The two kernels are separate implementations and may round differently, so they are held to a
  // small tolerance instead of equality.
  EXPECT_LT(maxDiff, 2e-6f);
  EXPECT_GT(maxMove, 0.05f);  // the warp really moved the face: the comparison means something
}

}  // namespace
