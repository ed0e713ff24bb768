// The a2x producer: readiness, walk, rounding, windows, encoder band and positions, decoder,
// priming, the offline path, create-time refusals and model-output checks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "le_a2x_stream.h"
#include "test_a2x_fixture.h"

using namespace a2xtest;
using le::a2x::featureHalf;

namespace {

// Checks the a2x producer at two levels. Table-driven tests call the pure helpers for frame
// counts, index walk, half rounding, masks and provider options; the fixture tests then run a
// whole producer on small generated bundles through reset, push, finish and pull, or through the
// offline call. The generated models write row numbers, band widths and step counts into chosen
// channels, so the expected values can be computed and mostly compared exactly. Settings travel
// through environment variables, which are process-wide, so tests set and clear them explicitly.
constexpr float kInf = std::numeric_limits<float>::infinity();

struct ProducerTest : ::testing::Test {
  void SetUp() override {
    // The environment outlives a test, so each one starts with the encoder path set and the tuning
    // variables cleared; a value left by an earlier test would change margins or priming.
    setenv("W2V_ONNX", w2v().c_str(), 1);
    unsetenv("LE_A2X_W2V_WIN");
    unsetenv("LE_A2X_W2V_RIGHT");
    unsetenv("LE_A2X_SILENCE_PRIME");
  }
};

// Norm tables of the generated bundles.
float normMean(int c) { return float(c) / 4.0f; }
// A decoder value m leaves the producer as m * std + mean: channel 8 has mean 2 and deviation 2,
// so 3 becomes 8. Quarters and eighths are exact in binary, which lets the tests compare with
// EXPECT_EQ.
float normStd(int c) { return 1.0f + float(c) / 8.0f; }
// Row and channel can be read back from the value, since channels stay below 100: row 3, channel 2
// gives 302.
float posValue(int64_t row, int c) { return float(100 * row + c); }

TEST(A2xFrames, Readiness) {
  struct Case {
    const char* name;
    int64_t samples;
    bool finished;
    int64_t margin;
    int64_t raw, ready;
  };
  // While streaming, started frames count in blocks of eight: 16000 samples start 25 frames, 24 of
  // them count, and a margin of 12 leaves 12 ready. 4481 samples start the eighth frame and so
  // complete a block; 4480 do not. Once finished, the count rounds up and the margin no longer
  // applies. 2^40 samples are not a multiple of 640, hence the quotient plus one.
  const Case cases[] = {
      {"one second streaming", 16000, false, 12, 24, 12},
      {"just under one block", 4480, false, 12, 0, 0},
      {"one block counts once 639 are missing", 4481, false, 0, 8, 8},
      {"nothing pushed", 0, false, 12, 0, 0},
      {"finished one second", 16000, true, 12, 25, 25},
      {"finished one sample more", 16001, true, 12, 26, 26},
      {"finished silence", 0, true, 12, 0, 0},
      {"finished beyond 32-bit frame arithmetic", int64_t(1) << 40, true, 12, (int64_t(1) << 40) / 640 + 1,
       (int64_t(1) << 40) / 640 + 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(le::a2x::rawFrames(c.samples, c.finished), c.raw) << c.name;
    EXPECT_EQ(le::a2x::readyFrames(c.samples, c.finished, c.margin), c.ready) << c.name;
  }
}

TEST(A2xFrames, Walk) {
  struct Case {
    const char* name;
    int nt, start, direction, wrap;
    std::vector<int> expected;
  };
  // A bounce does not repeat its end frames, so four frames have a period of 6. With a single
  // frame that period would be 0, so the index has to stay 0 whatever the start. A start beyond
  // the end is folded back when wrapping: 9 over 4 frames begins at 1.
  const Case cases[] = {
      {"single frame", 1, 5, 1, 0, {0, 0, 0, 0}},
      {"bounce forwards", 4, 0, 1, 0, {0, 1, 2, 3, 2, 1, 0, 1}},
      {"wrap backwards", 4, 1, -1, 1, {1, 0, 3, 2, 1}},
      {"bounce backwards from the end", 4, 3, -1, 0, {3, 2, 1, 0, 1, 2, 3, 2}},
      {"wrap from beyond NT", 4, 9, 1, 1, {1, 2, 3, 0}},
      {"two frames bounce", 2, 0, 1, 0, {0, 1, 0, 1}},
  };
  for (const Case& c : cases)
    for (size_t k = 0; k < c.expected.size(); ++k)
      EXPECT_EQ(le::a2x::walkIndex(int64_t(k), c.start, c.direction, c.wrap, c.nt), c.expected[k])
          << c.name << " frame " << k;
}

TEST(A2xFeatures, HalfRounding) {
  struct Case {
    const char* name;
    float in, out;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Values are rounded to half precision, with three special rules: results below 2^-14 become a
  // zero of the same sign, NaN becomes an infinity of the same sign, and ties go to even. 65520
  // lies midway between 65504 and 65536, so it overflows. The value just under 2^-14 must survive
  // because it rounds up to a normal number; flushing before rounding would lose it.
  const Case cases[] = {
      {"one", 1.0f, 1.0f},
      {"2^17 overflows", 131072.0f, kInf},
      {"largest half", 65504.0f, 65504.0f},
      {"below the overflow tie", 65519.0f, 65504.0f},
      {"overflow tie goes to infinity", 65520.0f, kInf},
      {"negative overflow", -70000.0f, -kInf},
      {"infinity", -kInf, -kInf},
      {"NaN", nan, kInf},
      {"negative NaN", -nan, -kInf},
      {"1e-6 is subnormal in half", 1e-6f, 0.0f},
      {"-2^-20 flushes to negative zero", -std::ldexp(1.0f, -20), -0.0f},
      {"smallest normal half", std::ldexp(1.0f, -14), std::ldexp(1.0f, -14)},
      {"rounds up to the smallest normal", std::ldexp(1.0f, -14) * (1.0f - std::ldexp(1.0f, -12)),
       std::ldexp(1.0f, -14)},
      {"2^-15 flushes", std::ldexp(1.0f, -15), 0.0f},
      {"tie to even stays", 1.0f + std::ldexp(1.0f, -11), 1.0f},
      {"tie to even goes up", 1.0f + 3.0f * std::ldexp(1.0f, -11), 1.0f + std::ldexp(1.0f, -9)},
      {"nearest below a tie", 1.0f + std::ldexp(1.0f, -12), 1.0f},
      {"carry into the exponent", 2.0f - std::ldexp(1.0f, -12), 2.0f},
  };
  for (const Case& c : cases) {
    const float got = featureHalf(c.in);
    EXPECT_EQ(got, c.out) << c.name;
    // Needed as well as the equality, because 0.0f and -0.0f compare equal.
    EXPECT_EQ(std::signbit(got), std::signbit(c.out)) << c.name;
  }
}

TEST(A2xFeatures, NormaliseWindow) {
  // The two trailing zeros count as samples: the mean is 10/6, not 10/4, so zero padding
  // influences the scaling of a whole window.
  std::vector<float> w = {1.0f, 2.0f, 3.0f, 4.0f, 0.0f, 0.0f};
  le::a2x::normaliseWindow(w.data(), w.size());
  double mean = 0, sq = 0;
  for (float x : w) mean += x;
  for (float x : w) sq += double(x) * x;
  EXPECT_NEAR(mean / 6, 0.0, 1e-6);
  EXPECT_NEAR(sq / 6, 1.0, 1e-5);
  // Mean 10/6, variance 30/6 - (10/6)^2: the first sample is (1 - 5/3) / sqrt(20/9).
  EXPECT_NEAR(w[0], (1.0 - 10.0 / 6) / std::sqrt(20.0 / 9), 1e-6);
  std::vector<float> zeros(8, 0.0f);
  le::a2x::normaliseWindow(zeros.data(), zeros.size());
  for (float x : zeros) EXPECT_EQ(x, 0.0f);  // silence stays finite
}

TEST(A2xEncoder, BandMask) {
  struct Case {
    const char* name;
    int64_t t;
    int32_t left, window;
    std::vector<int> open;  // 1 where attention is allowed, row-major
  };
  // Row i may attend to columns i - left to i + window, clipped to the matrix. With one back and
  // two ahead, row 2 of 4 opens columns 1 to 3. The causal case has a left reach of 5 on 3 rows,
  // so clipping alone bounds it.
  const Case cases[] = {
      {"identity", 3, 0, 0, {1, 0, 0, 0, 1, 0, 0, 0, 1}},
      {"one back, two ahead", 4, 1, 2, {1, 1, 1, 0, 1, 1, 1, 1, 0, 1, 1, 1, 0, 0, 1, 1}},
      {"causal", 3, 5, 0, {1, 0, 0, 1, 1, 0, 1, 1, 1}},
  };
  for (const Case& c : cases) {
    const std::vector<float> m = le::a2x::bandMask(c.t, c.left, c.window);
    ASSERT_EQ(m.size(), c.open.size()) << c.name;
    // The mask is added to attention scores: 0 leaves a score as it is, and minus infinity gives
    // it zero weight after the softmax.
    for (size_t i = 0; i < m.size(); ++i) EXPECT_EQ(m[i], c.open[i] ? 0.0f : -kInf) << c.name << " at " << i;
  }
}

TEST(A2xCuda, ProviderOptions) {
  struct Case {
    const char* name;
    const char* mib;
    const char* limit;
  };
  // The argument is in MiB and the option in bytes: 512 * 1048576 = 536870912. Unset, zero,
  // negative or unreadable values, and those whose byte count would overflow 64 bits, fall back to
  // 3072 MiB.
  const Case cases[] = {
      {"unset", nullptr, "3221225472"},      {"zero", "0", "3221225472"},
      {"not a number", "abc", "3221225472"}, {"512 MiB", "512", "536870912"},
      {"negative", "-5", "3221225472"},      {"bytes beyond 64 bits", "99999999999999999", "3221225472"},
  };
  for (const Case& c : cases) {
    const auto m = le::a2x::cudaProviderOptions(c.mib);
    EXPECT_EQ(m.at("gpu_mem_limit"), c.limit) << c.name;
    EXPECT_EQ(m.at("device_id"), "0");
    EXPECT_EQ(m.at("arena_extend_strategy"), "kSameAsRequested");
    EXPECT_EQ(m.at("cudnn_conv_use_max_workspace"), "0");
    // Guards against extra options slipping in beside the four checked above.
    EXPECT_EQ(m.size(), 4u);
  }
}

TEST(A2xCuda, FallsBackToCpuWithoutTheProvider) {
  struct Case {
    const char* name;
    const char* all;
    const char* tag;
    bool tried;
  };
  // LE_A2X_CUDA=1 covers only the w2v tag; other sessions also need LE_A2X_CUDA_ALL to be exactly
  // "1". The tried cases expect an ONNX Runtime in which appending the CUDA provider fails, since
  // the failure message is what shows the attempt.
  const Case cases[] = {{"shared encoder", nullptr, "w2v", true},
                        {"producer sessions need CUDA_ALL", nullptr, "enc/dec", false},
                        {"CUDA_ALL extends to every tag", "1", "enc/dec", true},
                        {"CUDA_ALL must be exactly 1", "true", "enc/dec", false}};
  setenv("LE_A2X_CUDA", "1", 1);
  for (const Case& c : cases) {
    if (c.all)
      setenv("LE_A2X_CUDA_ALL", c.all, 1);
    else
      unsetenv("LE_A2X_CUDA_ALL");
    // New options for each case, so a failed append cannot carry over into the next one.
    Ort::SessionOptions o;
    testing::internal::CaptureStderr();
    le::a2x::maybeCuda(o, c.tag);
    const std::string err = testing::internal::GetCapturedStderr();
    if (c.tried) {
      EXPECT_NE(err.find(std::string("[le_a2x] CUDA EP append failed (") + c.tag + "): "), std::string::npos)
          << c.name << ": " << err;
      EXPECT_NE(err.find(" -- falling back to CPU\n"), std::string::npos) << c.name;
      // The options still make a CPU session.
      Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "cuda_test");
      EXPECT_NO_THROW(Ort::Session(env, w2v().c_str(), o)) << c.name;
    } else {
      // Silence is the proof that nothing was attempted for this tag.
      EXPECT_EQ(err, "") << c.name;
    }
  }
  // With the switch at "0" even the w2v tag, which needs no further variable, must not be tried.
  setenv("LE_A2X_CUDA", "0", 1);
  testing::internal::CaptureStderr();
  Ort::SessionOptions o;
  le::a2x::maybeCuda(o, "w2v");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  unsetenv("LE_A2X_CUDA");
  unsetenv("LE_A2X_CUDA_ALL");
}

TEST_F(ProducerTest, CreateRefusals) {
  // Generated once and then copied for each case, so that one case's damage cannot reach the next.
  const std::string base = gen("base", "bundle", "--window 6 --left 3 --layers 2");
  struct Case {
    const char* name;
    std::string meta;  // replaces a2x_meta.json when not empty
    const char* truncFile;
    long truncBytes;
    std::string expected;
  };
  const std::string ok = "\"maxlen\": 400, \"h\": 64";
  // Each row breaks one thing. The huge h and maxlen have a product beyond 64 bits, so multiplying
  // before checking their ranges would overflow. The truncations stop one float short: the
  // positional table needs 400 * 64 floats, the norm file 126 for 63 means and 63 deviations, and
  // one target row 63.
  const Case cases[] = {
      {"no window", "{" + ok + ", \"left\": 3}", nullptr, 0,
       "le_a2x_create: meta lacks causal window/left (not a streaming a2x)"},
      {"negative left", "{" + ok + ", \"window\": 2, \"left\": -1}", nullptr, 0,
       "le_a2x_create: meta lacks causal window/left (not a streaming a2x)"},
      {"zero h", "{\"h\": 0, \"window\": 2, \"left\": 3, \"maxlen\": 400}", nullptr, 0,
       "le_a2x_create: a2x_meta.json values out of range (h=0,"},
      {"zero layers", "{" + ok + ", \"window\": 2, \"left\": 3, \"layers\": 0}", nullptr, 0, ""},
      {"zero maxlen", "{\"h\": 64, \"window\": 2, \"left\": 3, \"maxlen\": 0}", nullptr, 0,
       "le_a2x_create: a2x_meta.json values out of range (h=64, maxlen=0,"},
      {"h x maxlen beyond any table", "{\"h\": 99999999999, \"window\": 2, \"left\": 3, \"maxlen\": 99999999999}",
       nullptr, 0, "le_a2x_create: a2x_meta.json values out of range"},
      {"window beyond its bound", "{" + ok + ", \"window\": 70000, \"left\": 3}", nullptr, 0,
       "le_a2x_create: a2x_meta.json values out of range"},
      {"positional table short of maxlen", "", "a2x_pos.f32", 400 * 64 * 4 - 4, "le_a2x_create: pos/norm/xs_target read failed"},
      {"norm short", "", "a2x_norm.f32", 125 * 4, "le_a2x_create: pos/norm/xs_target read failed"},
      {"no complete target row", "", "xs_target.bin", 62 * 4, "le_a2x_create: pos/norm/xs_target read failed"},
      {"empty meta", "", "a2x_meta.json", 0, "le_a2x_create: a2x_meta.json missing in "},
      {"no encoder", "", "a2x_enc_stream.onnx", 0, "le_a2x_create: "},
  };
  for (const Case& c : cases) {
    const std::string dir = copyBundle(base, "refuse");
    if (!c.meta.empty()) writeText(dir + "/a2x_meta.json", c.meta);
    if (c.truncFile) truncateFile(dir + "/" + c.truncFile, c.truncBytes);
    Producer p(dir);
    EXPECT_EQ(p.a, nullptr) << c.name;
    const std::string err = le_a2x_last_error();
    // Rows with no expected text share the general out-of-range message.
    const std::string want = c.expected.empty() ? "le_a2x_create: a2x_meta.json values out of range" : c.expected;
    // rfind with position 0 is a prefix test, so a message may go on with values or paths that the
    // table leaves out.
    EXPECT_EQ(err.rfind(want, 0), 0u) << c.name << ": " << err;
    // Here the message ends with the copied directory, which is known only at run time, so the
    // full text is compared separately.
    if (std::string(c.name) == "empty meta") {
      EXPECT_EQ(err, want + dir);
    }
  }
  // A missing meta file names the directory; NULL and an unset encoder path are refused too.
  Producer none("/nonexistent/bundle");
  EXPECT_EQ(none.a, nullptr);
  EXPECT_STREQ(le_a2x_last_error(), "le_a2x_create: a2x_meta.json missing in /nonexistent/bundle");
  EXPECT_EQ(le_a2x_create(nullptr, 1, nullptr), nullptr);
  EXPECT_EQ(std::string(le_a2x_last_error()).rfind("le_a2x_create: ", 0), 0u);
  // The base bundle is undamaged, so the missing variable is the only reason left for a refusal.
  unsetenv("W2V_ONNX");
  Producer noW2v(base);
  EXPECT_EQ(noW2v.a, nullptr);
  EXPECT_STREQ(le_a2x_last_error(), "le_a2x_create: $W2V_ONNX not set");
  // Success leaves the last error alone.
  setenv("W2V_ONNX", w2v().c_str(), 1);
  Producer good(base);
  ASSERT_NE(good.a, nullptr);
  EXPECT_STREQ(le_a2x_last_error(), "le_a2x_create: $W2V_ONNX not set");
  EXPECT_EQ(le_a2x_nt(good.a), 5);
  EXPECT_EQ(le_a2x_nt(nullptr), 0);
}

TEST_F(ProducerTest, TotalsAndPushes) {
  Producer p(gen("base", "bundle", "--window 6 --left 3 --layers 2"));
  ASSERT_NE(p.a, nullptr) << le_a2x_last_error();
  le_a2x_reset(p.a, 0, 1, 1);
  const std::vector<float> audio = tone(16001);
  EXPECT_EQ(le_a2x_push(p.a, audio.data(), 16000), 1);
  // -1 means the length is not known yet, which keeps an open utterance apart from a finished
  // empty one, whose total is 0.
  EXPECT_EQ(le_a2x_total(p.a), -1);
  EXPECT_EQ(le_a2x_push(p.a, audio.data(), 0), 1);
  // A count of zero or less succeeds without touching the pointer, so NULL is allowed here
  // although it is refused with a positive count.
  EXPECT_EQ(le_a2x_push(p.a, nullptr, -3), 1);
  le_a2x_finish(p.a);
  EXPECT_EQ(le_a2x_total(p.a), 25);
  EXPECT_EQ(le_a2x_push(p.a, audio.data(), 1), 1);  // appended after finish, and counted
  EXPECT_EQ(le_a2x_total(p.a), 26);
  int idx[1];
  float src[63], drv[63];
  EXPECT_EQ(le_a2x_pull(p.a, idx, src, drv, 0), 0);
  // Asking for zero frames must not use up any.
  EXPECT_EQ(p.a->cursor, 0);
  le_a2x_reset(p.a, 0, 1, 1);
  // Reset drops both the audio and the finished mark, so the total is unknown again.
  EXPECT_EQ(le_a2x_total(p.a), -1);
  le_a2x_finish(p.a);
  EXPECT_EQ(le_a2x_total(p.a), 0);
  EXPECT_EQ(le_a2x_pull(p.a, idx, src, drv, 1), 0);
}

// Before finish a frame is ready once both the encoder's right context and the feature stage's
// look-ahead have audio after it: ready = raw - max(ctx_right, lookahead).
TEST_F(ProducerTest, ReadinessWaitsForTheLargerMargin) {
  struct Case {
    const char* name;
    const char* bundle;
    const char* args;
    const char* right;  // LE_A2X_W2V_RIGHT, nullptr: unset (12)
    int64_t samples;
    int ready;
  };
  // The base bundle looks ahead 6 * 2 = 12 frames and w1l8 1 * 3 = 3; the variable replaces the
  // feature stage's margin of 12. From 24 raw frames, w1l8 with a right margin of 2 loses max(3,
  // 2) = 3 and has 21 ready. The 4481-sample row has 8 raw frames and keeps 5.
  const Case cases[] = {
      {"both 12", "base", "--window 6 --left 3 --layers 2", nullptr, 16000, 12},
      {"encoder context wins", "base", "--window 6 --left 3 --layers 2", "4", 16000, 12},
      {"look-ahead wins", "w1l8", "--window 1 --left 8 --layers 3", nullptr, 16000, 12},
      {"short look-ahead, short context", "w1l8", "--window 1 --left 8 --layers 3", "2", 16000, 21},
      {"one block", "w1l8", "--window 1 --left 8 --layers 3", "2", 4481, 5},
  };
  for (const Case& c : cases) {
    if (c.right)
      setenv("LE_A2X_W2V_RIGHT", c.right, 1);
    else
      unsetenv("LE_A2X_W2V_RIGHT");
    Producer p(gen(c.bundle, "bundle", c.args));
    ASSERT_NE(p.a, nullptr) << c.name << ": " << le_a2x_last_error();
    le_a2x_reset(p.a, 0, 1, 1);
    const std::vector<float> audio = tone(c.samples);
    le_a2x_push(p.a, audio.data(), int(c.samples));
    EXPECT_EQ(le_a2x_avail(p.a), c.ready) << c.name;
    le_a2x_finish(p.a);
    // Finishing lifts the margin, as no more audio can come: 4481 samples go from 5 ready frames
    // to 8.
    EXPECT_EQ(le_a2x_avail(p.a), int((c.samples + 639) / 640)) << c.name;
  }
  unsetenv("LE_A2X_W2V_RIGHT");
}

// Every frame's features come from one long window: frames below 200 from the window at 0, frame
// f >= 200 from the window at (f / 100 - 1) * 100; each window is normalised as a whole.
TEST_F(ProducerTest, FeaturesFollowTheWindowRule) {
  Producer p(gen("base", "bundle", "--window 6 --left 3 --layers 2"));
  ASSERT_NE(p.a, nullptr) << le_a2x_last_error();
  le_a2x_reset(p.a, 0, 1, 1);
  // 250 frames need two windows of 200: the one at 0 and the one at 100, which runs 50 frames past
  // the end of the audio.
  const int64_t s = 640 * 250;
  const std::vector<float> audio = tone(s);
  le_a2x_push(p.a, audio.data(), int(s));
  le_a2x_finish(p.a);
  const Pulled out = pullAll(p.a);
  ASSERT_EQ(out.idx.size(), 250u) << le_a2x_last_error();
  EXPECT_EQ(p.a->feat_done, 300);  // the window at 100 also filled 250..299 from its zeros
  EXPECT_EQ(p.a->win_start, 200);  // windows ran at 0 and 100 only
  struct Case {
    int64_t frame, windowStart;
  };
  // Frames on both sides of the switch: 199 is the last row of the window at 0, and 200 is row 100
  // of the window at 100. Frame 299 lies beyond the audio and comes from the zero padding.
  const Case cases[] = {{0, 0}, {1, 0}, {150, 0}, {199, 0}, {200, 100}, {205, 100}, {249, 100}, {299, 100}};
  for (const Case& c : cases) {
    // Normalised over all 128000 samples, because the scaling of one frame depends on its whole
    // window.
    const std::vector<float> win = normalised(audio, c.windowStart * 640, 128000, s);
    const int64_t j = c.frame - c.windowStart;
    // Channel 640 holds the row's number within its window, so features taken from the wrong
    // window show up here. Channel 641 repeats the third argument, which exposes mixed-up axes.
    EXPECT_EQ(feature(p.a, c.frame, 0, 640), float(j)) << "frame " << c.frame;
    EXPECT_EQ(feature(p.a, c.frame, 7, 641), 7.0f) << "frame " << c.frame;
    for (int ch : {0, 1, 333, 639})
      EXPECT_EQ(feature(p.a, c.frame, 3, ch), featureHalf(win[size_t(j * 640 + ch)]))
          << "frame " << c.frame << " channel " << ch;
  }
}

TEST_F(ProducerTest, StreamingFeaturesWaitForLookahead) {
  Producer p(gen("base", "bundle", "--window 6 --left 3 --layers 2"));
  ASSERT_NE(p.a, nullptr) << le_a2x_last_error();
  // The counts below rest on this: 24 raw frames minus 12 leave 12.
  ASSERT_EQ(p.a->ctx_right, 12);
  le_a2x_reset(p.a, 0, 1, 1);
  const std::vector<float> audio = tone(640 * 400);
  le_a2x_push(p.a, audio.data(), 16000);
  // The counter is not tied to this producer, so only its growth from here is compared.
  const uint64_t runs0 = le::a2x::longWindowRuns();
  EXPECT_EQ(le_a2x_avail(p.a), 12);
  EXPECT_EQ(p.a->feat_done, 12);
  EXPECT_EQ(p.a->win_start, 0);
  EXPECT_EQ(le::a2x::longWindowRuns(), runs0 + 1);
  // Nothing new can become final without more audio: the window is not run again.
  int one[1];
  float s1[63], d1[63];
  for (int k = 0; k < 12; ++k) EXPECT_EQ(le_a2x_pull(p.a, one, s1, d1, 1), 1);
  EXPECT_EQ(le_a2x_pull(p.a, one, s1, d1, 1), 0);
  // All 12 final frames are out and no audio was added, so asking again must not cost another
  // model run.
  EXPECT_EQ(le_a2x_avail(p.a), 0);
  EXPECT_EQ(le::a2x::longWindowRuns(), runs0 + 1);
  // Rows 0..11 come from the window over the 15360 usable samples; row 12 is not final yet.
  const std::vector<float> win = normalised(audio, 0, 128000, 15360);
  EXPECT_EQ(feature(p.a, 11, 0, 5), featureHalf(win[11 * 640 + 5]));
  // A row that is not final still reads 0 here; its own row number, 12, appears only after the
  // later run.
  EXPECT_EQ(feature(p.a, 12, 0, 640), 0.0f);
  // More audio runs the window again and continues where it stopped.
  le_a2x_push(p.a, audio.data() + 16000, 640 * 400 - 16000);
  // The limit of 300 ends the loop early, while the condition on avail keeps it from spinning when
  // nothing is ready. Pulling past frame 200 makes the producer move on to the window at 100.
  while (le_a2x_avail(p.a) > 0 && p.a->produced < 300) {
    int idx[64];
    float src[64 * 63], drv[64 * 63];
    le_a2x_pull(p.a, idx, src, drv, 64);
  }
  EXPECT_GE(p.a->feat_done, 300);
  EXPECT_EQ(feature(p.a, 12, 0, 640), 12.0f);
  EXPECT_EQ(feature(p.a, 250, 0, 640), 150.0f);  // window at 100, frame 150 of it
}

// The encoder gets absolute positional rows and the band mask; the model writes the band width of
// each row into channel 0 and the row's window frame into channel 1.
TEST_F(ProducerTest, EncoderSeesBandAndPositions) {
  Producer p(gen("wn", "bundle", "--window 2 --left 3 --layers 2 --wn --meta-width true"));
  ASSERT_NE(p.a, nullptr) << le_a2x_last_error();
  le_a2x_reset(p.a, 0, 1, 1);
  const int64_t frames = 150;
  const std::vector<float> audio = tone(640 * frames);
  le_a2x_push(p.a, audio.data(), int(audio.size()));
  le_a2x_finish(p.a);
  const Pulled out = pullAll(p.a, 13);
  ASSERT_EQ(int64_t(out.idx.size()), frames) << le_a2x_last_error();
  const int h = p.a->h;
  for (int64_t t = 0; t < frames; ++t) {
    const float* row = p.a->enc_out.data() + t * h;
    // The width counts the open columns: up to 3 back, the row itself and up to 2 ahead. Row 0 has
    // 0 + 1 + 2 = 3, row 10 has 6, and the last row, 149, has 3 + 1 + 0 = 4.
    const int64_t band = std::min<int64_t>(t, 3) + 1 + std::min<int64_t>(frames - 1 - t, 2);
    // The model adds its probe value to the positional row, so subtracting that row leaves the
    // width. A position counted from the start of a chunk, not of the utterance, would fail here.
    EXPECT_EQ(row[0] - posValue(t, 0), float(band)) << "frame " << t;
    EXPECT_EQ(row[1] - posValue(t, 1), float(t)) << "frame " << t;  // window frame of t < 200
    for (int c : {2, 9, 63}) EXPECT_EQ(row[c], posValue(t, c)) << "frame " << t;
    // The extra wn output repeats channel 2 of the encoder row, so each pulled value can be tied
    // to its own frame.
    EXPECT_EQ(out.wn[size_t(t)], posValue(t, 2)) << "frame " << t;
  }
}

// Each encoder chunk [e0, e1) is given rows q0 = max(e0 - ctx_left, 0) to q1 = min(T_pos, e1 +
// ctx_right, raw); the probe encoder writes each row's place in its chunk into channel 3 and the
// chunk's length into channel 4. ctx_left 24 (left 8, 3 layers), ctx_right 3 (window 1).
TEST_F(ProducerTest, EncoderChunksCarryTheirContext) {
  struct Chunk {
    int64_t e0, e1, q0, q1;
  };
  struct Case {
    const char* name;
    std::string args;
    int64_t samples;
    bool finished;
    std::vector<int> pulls;  // 0: one avail instead of a pull
    std::vector<Chunk> chunks;
  };
  const std::string probe = "--window 1 --left 8 --layers 3 --chunk-probe";
  // Pulling 64 of 100 frames encodes [0, 64) on rows 0 to 66, three of them context. The second
  // chunk starts at 64 - 24 = 40 and ends with the audio, so it has 60 rows. The streaming case
  // has 12 ready frames and takes 3 more as context, although 24 exist. With a table of 70 rows,
  // the last chunk stops at 70.
  const Case cases[] = {
      {"finished: second chunk reaches back 24", probe, 640 * 100, true, {64, 64}, {{0, 64, 0, 67}, {64, 100, 40, 100}}},
      {"streaming: the audio bounds the context", probe, 16000, false, {0}, {{0, 12, 0, 15}}},
      {"the positional table bounds the context", probe + " --maxlen 70", 640 * 100, true, {64, 64},
       {{0, 64, 0, 67}, {64, 70, 40, 70}}},
  };
  for (const Case& c : cases) {
    // The case's index makes the bundle name unique; probe_0 is used again for the offline part
    // below.
    Producer p(gen(std::string("probe_") + std::to_string(&c - cases), "bundle", c.args));
    ASSERT_NE(p.a, nullptr) << c.name << ": " << le_a2x_last_error();
    ASSERT_EQ(p.a->ctx_left, 24);
    ASSERT_EQ(p.a->ctx_right, 3);
    le_a2x_reset(p.a, 0, 1, 1);
    const std::vector<float> audio = tone(c.samples);
    le_a2x_push(p.a, audio.data(), int(c.samples));
    if (c.finished) le_a2x_finish(p.a);
    std::vector<int> idx(64);
    std::vector<float> src(64 * 63), drv(64 * 63);
    for (int n : c.pulls)
      if (n == 0)
        le_a2x_avail(p.a);
      else
        le_a2x_pull(p.a, idx.data(), src.data(), drv.data(), n);
    // Ensures that the rows checked below were really encoded, and no further than the last
    // expected chunk.
    ASSERT_EQ(p.a->enc_done, c.chunks.back().e1) << c.name << ": " << le_a2x_last_error();
    for (const Chunk& k : c.chunks)
      for (int64_t t = k.e0; t < k.e1; ++t) {
        const float* row = p.a->enc_out.data() + t * p.a->h;
        // Frame 64 of the first case is row 64 - 40 = 24 of its chunk. Without the context it
        // would be row 0.
        EXPECT_EQ(row[3] - posValue(t, 3), float(t - k.q0)) << c.name << " frame " << t;
        EXPECT_EQ(row[4] - posValue(t, 4), float(k.q1 - k.q0)) << c.name << " frame " << t;
      }
  }
  // Offline chunks are 24 frames, their context bounded by the audio: 640 x 24 samples is one
  // chunk of exactly 24 rows; 50 frames are [0, 24) on rows 0..26, [24, 48) on 0..49, [48, 50)
  // on 24..49.
  Producer p(gen("probe_0", "bundle", probe));
  ASSERT_NE(p.a, nullptr) << le_a2x_last_error();
  struct Offline {
    int64_t frames;
    std::vector<Chunk> chunks;
  };
  const Offline offline[] = {{24, {{0, 24, 0, 24}}}, {50, {{0, 24, 0, 27}, {24, 48, 0, 50}, {48, 50, 24, 50}}}};
  for (const Offline& o : offline) {
    const std::vector<float> audio = tone(640 * o.frames);
    std::vector<float> d(size_t(o.frames) * 63);
    ASSERT_EQ(le_a2x_deltas(p.a, audio.data(), int(audio.size()), d.data(), int(o.frames)), o.frames);
    for (const Chunk& k : o.chunks)
      for (int64_t t = k.e0; t < k.e1; ++t) {
        // The offline call returns decoder output, so the probe value is seen only after
        // de-normalisation. For 50 frames, channel 3 of frame 24 is 2403 + 24 = 2427, which
        // becomes 2427 * 1.375 + 0.75 = 3337.875.
        EXPECT_EQ(d[size_t(t * 63 + 3)], (posValue(t, 3) + float(t - k.q0)) * normStd(3) + normMean(3))
            << o.frames << " frames, frame " << t;
        EXPECT_EQ(d[size_t(t * 63 + 4)], (posValue(t, 4) + float(k.q1 - k.q0)) * normStd(4) + normMean(4))
            << o.frames << " frames, frame " << t;
      }
  }
}

// Pulled frames: walk index, source row of xs_target, drv - src = the de-normalised decoder output.
TEST_F(ProducerTest, PullsWalkAndDeltas) {
  Producer p(gen("base", "bundle", "--window 6 --left 3 --layers 2"));
  ASSERT_NE(p.a, nullptr) << le_a2x_last_error();
  EXPECT_EQ(le_a2x_width(p.a), 0);
  // Only the sign of the direction matters: -5 walks back one frame at a time from 3, then turns
  // at 0 and again at 4.
  le_a2x_reset(p.a, 3, -5, 0);
  // The last frame is 17 samples short but still counts, which gives 40 frames.
  const std::vector<float> audio = tone(640 * 40 - 17);
  le_a2x_push(p.a, audio.data(), int(audio.size()));
  le_a2x_finish(p.a);
  const Pulled out = pullAll(p.a, 3);
  ASSERT_EQ(out.idx.size(), 40u) << le_a2x_last_error();
  const int expectIdx[] = {3, 2, 1, 0, 1, 2, 3, 4, 3, 2};
  for (int k = 0; k < 10; ++k) EXPECT_EQ(out.idx[size_t(k)], expectIdx[k]);
  for (size_t k = 0; k < out.idx.size(); ++k) {
    const float* row = p.a->enc_out.data() + k * size_t(p.a->h);
    EXPECT_EQ(out.wn[k], 0.0f);
    for (int c = 0; c < 63; ++c) {
      // The target table holds 64 * row + channel, so index 2, channel 5 must read 133. This ties
      // the source row to the walk index, not to the frame number.
      EXPECT_EQ(out.src[k * 63 + size_t(c)], float(64 * out.idx[k] + c));
      const float m = c < 62 ? row[c] : float(k + 1);  // channel 62 counts decoder steps
      // Keeps to source plus delta, with the delta computed first, because rounding depends on the
      // order and the comparison is exact.
      EXPECT_EQ(out.drv[k * 63 + size_t(c)], out.src[k * 63 + size_t(c)] + (m * normStd(c) + normMean(c)))
          << "frame " << k << " channel " << c;
    }
  }
  EXPECT_EQ(le_a2x_avail(p.a), 0);
  int idx[2];
  float src[126], drv[126];
  EXPECT_EQ(le_a2x_pull(p.a, idx, src, drv, 2), 0);
}

// A caller that pulls until the total is reached must finish although the utterance is longer
// than the positional table.
TEST_F(ProducerTest, PositionalTableCapsTheUtterance) {
  Producer p(gen("short_pos", "bundle", "--window 6 --left 3 --layers 2 --maxlen 40"));
  ASSERT_NE(p.a, nullptr) << le_a2x_last_error();
  le_a2x_reset(p.a, 0, 1, 1);
  const std::vector<float> audio = tone(640 * 100);
  le_a2x_push(p.a, audio.data(), int(audio.size()));
  // The audio alone would allow 96 - 12 = 84 frames; the 40 positional rows cap it even before
  // finish.
  EXPECT_EQ(le_a2x_avail(p.a), 40);
  le_a2x_finish(p.a);
  // The total is capped as well. Were it 100, a caller waiting for produced to reach it would
  // never stop.
  EXPECT_EQ(le_a2x_total(p.a), 40);
  const Pulled out = pullAll(p.a, 16);
  EXPECT_EQ(out.idx.size(), 40u);
  EXPECT_EQ(p.a->produced, 40);
  EXPECT_EQ(le_a2x_avail(p.a), 0);
  // The offline path refuses audio longer than the table instead of reading past it.
  std::vector<float> d(size_t(100) * 63);
  EXPECT_EQ(le_a2x_deltas(p.a, audio.data(), int(audio.size()), d.data(), 100), -1);
  EXPECT_STREQ(le_a2x_last_error(), "le_a2x_deltas: the offline path reads 100 positional rows but a2x_pos.f32 holds 40");
  // Exactly as many frames as the table has rows is still accepted.
  EXPECT_EQ(le_a2x_deltas(p.a, audio.data(), 640 * 40, d.data(), 40), 40);
}

TEST_F(ProducerTest, OfflineDeltasMatchStreaming) {
  Producer p(gen("wn", "bundle", "--window 2 --left 3 --layers 2 --wn --meta-width true"));
  ASSERT_NE(p.a, nullptr) << le_a2x_last_error();
  EXPECT_EQ(le_a2x_width(p.a), 1);
  // Five samples beyond 230 frames make a 231st, so the partial last frame is compared too.
  const int n = 640 * 230 + 5;
  const std::vector<float> audio = tone(n, 1.0);
  std::vector<float> off(size_t(231) * 63), wn(231);
  // -2 reports an output array with too few rows: 230 were offered and 231 are needed.
  EXPECT_EQ(le_a2x_deltas(p.a, audio.data(), n, off.data(), 230), -2);
  EXPECT_EQ(le_a2x_deltas_wn(p.a, audio.data(), n, off.data(), wn.data(), 231), 231);
  le_a2x_reset(p.a, 0, 1, 1);
  le_a2x_push(p.a, audio.data(), n);
  le_a2x_finish(p.a);
  // Streaming and offline runs divide the encoder work differently, so exact equality below shows
  // that chunk borders leave no trace in the result.
  const Pulled s = pullAll(p.a);
  ASSERT_EQ(s.idx.size(), 231u) << le_a2x_last_error();
  for (size_t k = 0; k < 231; ++k) {
    EXPECT_EQ(wn[k], s.wn[k]) << "frame " << k;
    for (size_t c = 0; c < 63; ++c)
      ASSERT_EQ(off[k * 63 + c], s.drv[k * 63 + c] - s.src[k * 63 + c]) << "frame " << k << " channel " << c;
  }
  // 641 samples make two frames, so room for one is refused and room for two is enough.
  EXPECT_EQ(le_a2x_deltas(p.a, audio.data(), 641, off.data(), 1), -2);
  EXPECT_EQ(le_a2x_deltas(p.a, audio.data(), 641, off.data(), 2), 2);
  EXPECT_EQ(le_a2x_deltas(p.a, audio.data(), 0, off.data(), 0), 0);
}

TEST_F(ProducerTest, DeltasWnNeedsTheOutput) {
  Producer p(gen("base", "bundle", "--window 6 --left 3 --layers 2"));
  ASSERT_NE(p.a, nullptr) << le_a2x_last_error();
  const std::vector<float> audio = tone(6400);
  std::vector<float> out(10 * 63), wn(10);
  // A code of its own, apart from -1 for a general failure and -2 for too little room.
  EXPECT_EQ(le_a2x_deltas_wn(p.a, audio.data(), 6400, out.data(), wn.data(), 10), -3);
  EXPECT_STREQ(le_a2x_last_error(), "le_a2x_deltas_wn: encoder declares no wn output");
}

TEST_F(ProducerTest, WidthWarningServesTheGraph) {
  // Starts before creation, because the warning is written while the bundle is being loaded.
  testing::internal::CaptureStderr();
  Producer p(gen("wn_nometa", "bundle", "--window 2 --left 3 --layers 2 --wn"));
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_NE(p.a, nullptr) << le_a2x_last_error();
  EXPECT_NE(err.find("[le_a2x] WARNING: a2x_meta width=0 but the encoder declares 2 output(s) — serving the GRAPH "
                     "(width=1). Repackage this bundle.\n"),
            std::string::npos)
      << err;
  // The graph's second output decides, not the meta file, so wn values can be used despite the
  // missing meta entry.
  EXPECT_EQ(le_a2x_width(p.a), 1);
}

// The decoder's step counter (channel 62 and h_out) shows how many silence frames primed it.
TEST_F(ProducerTest, SilencePriming) {
  struct Case {
    const char* name;
    std::string args;
    const char* env;
    std::string message;
    float stepsBefore;
  };
  // Priming stops at 200 frames even when more are asked for, and the environment wins over the
  // meta file, with 0 turning it off silently. When the positional table is too short, the
  // producer is still created and starts from the zero state; only the message tells.
  const Case cases[] = {
      {"meta asks for 500: 200 run", "--silence-prime 500", nullptr,
       "[le_a2x] silence-primed AR state cached (200 frames)\n", 200},
      {"environment overrides the meta", "--silence-prime 500", "7",
       "[le_a2x] silence-primed AR state cached (7 frames)\n", 7},
      {"environment turns it off", "--silence-prime 500", "0", "", 0},
      {"table shorter than the priming", "--silence-prime 150 --maxlen 100", nullptr,
       "[le_a2x] silence-prime failed (silence priming reads 150 positional rows but a2x_pos.f32 holds 100) -- "
       "legacy zero state\n",
       0},
  };
  for (const Case& c : cases) {
    if (c.env)
      setenv("LE_A2X_SILENCE_PRIME", c.env, 1);
    else
      unsetenv("LE_A2X_SILENCE_PRIME");
    const std::string dir = gen(std::string("prime_") + std::to_string(&c - cases), "bundle",
                                "--window 6 --left 3 --layers 2 " + c.args);
    testing::internal::CaptureStderr();
    Producer p(dir);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(p.a, nullptr) << c.name << ": " << le_a2x_last_error();
    // The whole output is compared, so any additional line on stderr fails the test as well.
    EXPECT_EQ(err, c.message) << c.name;
    for (int round = 0; round < 2; ++round) {  // every reset starts from the primed state
      le_a2x_reset(p.a, 0, 1, 1);
      const std::vector<float> audio = tone(640 * 3);
      le_a2x_push(p.a, audio.data(), int(audio.size()));
      le_a2x_finish(p.a);
      const Pulled out = pullAll(p.a);
      ASSERT_EQ(out.idx.size(), 3u) << c.name;
      for (size_t k = 0; k < 3; ++k)
        EXPECT_EQ(out.drv[k * 63 + 62] - out.src[k * 63 + 62], (c.stepsBefore + float(k + 1)) * normStd(62) + normMean(62))
            << c.name << " frame " << k;
      // The state goes on from the priming: 200 silent steps plus 3 frames leave 203. Had the
      // first round altered the cached state, the second would end higher.
      EXPECT_EQ(p.a->ar_h[0], c.stepsBefore + 3.0f) << c.name;
    }
    std::vector<float> off(2 * 63);
    ASSERT_EQ(le_a2x_deltas(p.a, tone(1280).data(), 1280, off.data(), 2), 2);
    // The offline path starts from the same primed state: after 200 steps, channel 62 of the first
    // frame is 201 * 8.75 + 15.5 = 1774.25.
    EXPECT_EQ(off[62], (c.stepsBefore + 1.0f) * normStd(62) + normMean(62)) << c.name;
  }
}

// A model that returns fewer values than the producer reads is refused, and the pull says so.
TEST_F(ProducerTest, ShortModelOutputsAreRefused) {
  struct Case {
    const char* name;
    const char* args;
    const char* error;
  };
  // The decoder text is given in full, while the encoder's stops before the count, since the check
  // compares only the beginning.
  const Case cases[] = {
      {"decoder", "--dec-short", "le_a2x extend: decoder m holds 62 values, expected 63"},
      {"encoder", "--enc-short", "le_a2x extend: encoder output 0 holds "},
  };
  for (const Case& c : cases) {
    Producer p(gen(std::string("short_") + c.name, "bundle", std::string("--window 6 --left 3 --layers 2 ") + c.args));
    ASSERT_NE(p.a, nullptr) << le_a2x_last_error();
    le_a2x_reset(p.a, 0, 1, 1);
    const std::vector<float> audio = tone(640 * 20);
    le_a2x_push(p.a, audio.data(), int(audio.size()));
    le_a2x_finish(p.a);
    int idx[4];
    float src[4 * 63], drv[4 * 63];
    // Each attempt is retried and refused again: the text is overwritten in between, so it must be
    // written anew. Nothing was decoded, so nothing goes out, short of the total.
    for (int attempt = 0; attempt < 2; ++attempt) {
      // Fails on purpose to replace the error text, so the text checked next must come from the
      // pull itself.
      le_a2x_avail(nullptr);
      EXPECT_EQ(le_a2x_pull(p.a, idx, src, drv, 4), 0) << c.name;
      EXPECT_EQ(std::string(le_a2x_last_error()).rfind(c.error, 0), 0u) << c.name << ": " << le_a2x_last_error();
      le_a2x_avail(nullptr);
      // A model failure looks like "nothing ready" in the return value; the error text is what
      // sets them apart.
      EXPECT_EQ(le_a2x_avail(p.a), 0) << c.name;
      EXPECT_EQ(std::string(le_a2x_last_error()).rfind(c.error, 0), 0u) << c.name << ": " << le_a2x_last_error();
    }
    EXPECT_EQ(p.a->produced, 0) << c.name;
    // The total follows from the audio alone and stays 20, so a caller looping until it is reached
    // has to look at the error text too.
    EXPECT_EQ(le_a2x_total(p.a), 20) << c.name;
    std::vector<float> off(20 * 63);
    // The offline call has no partial result to offer and reports the same model failure as -1.
    EXPECT_EQ(le_a2x_deltas(p.a, audio.data(), int(audio.size()), off.data(), 20), -1) << c.name;
  }
}

TEST_F(ProducerTest, NullArgumentsAreRefused) {
  Producer p(gen("base", "bundle", "--window 6 --left 3 --layers 2"));
  ASSERT_NE(p.a, nullptr) << le_a2x_last_error();
  int idx[1];
  float buf[63];
  // A missing output array gives -1, not 0, so the mistake cannot pass for an empty pull.
  EXPECT_EQ(le_a2x_pull(p.a, nullptr, buf, buf, 1), -1);
  EXPECT_STREQ(le_a2x_last_error(), "le_a2x_pull: NULL output array");
  // The wn variant insists on its additional array as well, even though this bundle has no wn
  // output.
  EXPECT_EQ(le_a2x_pull_wn(p.a, idx, buf, buf, nullptr, 1), -1);
  EXPECT_EQ(le_a2x_push(p.a, nullptr, 5), -1);  // negative, as callers test a push
  EXPECT_STREQ(le_a2x_last_error(), "le_a2x_push: NULL producer or samples");
  EXPECT_EQ(le_a2x_deltas(p.a, nullptr, 5, buf, 1), -1);
  EXPECT_EQ(le_a2x_avail(nullptr), -1);
  // Destroying NULL has to do nothing, so clean-up code can call it after a refused creation.
  le_a2x_destroy(nullptr);
}

}  // namespace
