// The process-wide audio-encoder sessions: one long-window session per process, one short-window
// attempt per process. Each case runs in a fresh process.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "test_a2x_fixture.h"

using namespace a2xtest;
using le::a2x::featureHalf;

namespace {

// stderr into a scratch file. The death-test child may already sit under gtest's own capture
// (forked, as under emulation), which allows only one capturer at a time.
class StderrCapture {
 public:
  // Descriptor 2 is duplicated before it is redirected, so the copy in saved_ still leads to
  // wherever stderr went before. Capture runs from construction until text() or the destructor,
  // whichever comes first.
  StderrCapture() : file_(std::tmpfile()), saved_(::dup(2)) {
    // Flushed before the switch so that text already buffered goes to the old destination and not
    // into the scratch file.
    std::fflush(stderr);
    ::dup2(::fileno(file_), 2);
  }
  // After text() the restore does nothing and only the scratch file is left to close; without
  // text() it puts stderr back first.
  ~StderrCapture() { restore(); if (file_) std::fclose(file_); }
  // Ends the capture as well as reading it: whatever is written to stderr afterwards goes to the
  // original destination. A second call returns the same text again.
  std::string text() {
    restore();
    std::string out;
    // Descriptor 2 was a duplicate of this file's descriptor and shares its offset, which now
    // stands at the end of the captured text.
    std::rewind(file_);
    // c is an int so that a 0xFF byte stays distinct from EOF.
    for (int c; (c = std::fgetc(file_)) != EOF;) out += static_cast<char>(c);
    return out;
  }

 private:
  // May run twice, from text() and again from the destructor; saved_ at -1 marks the work as done.
  // The flush must come before the switch back, or buffered text would miss the scratch file.
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  std::FILE* file_;
  int saved_;
};

// gen() caches by name alone, so a bundle with other arguments needs another name, or the old one
// is returned.
std::string base() { return gen("base", "bundle", "--window 6 --left 3 --layers 2"); }

// Each body calls this first, because the child process inherits the environment of the test run
// and a leftover variable would change which encoder path is taken.
void clearEnv() {
  for (const char* v : {"W2V_ONNX", "LE_A2X_W2V_WIN", "LE_A2X_W2V_WIN_ONNX", "LE_A2X_W2V_HEAD_ONNX",
                        "LE_A2X_W2V_RIGHT", "LE_A2X_SILENCE_PRIME", "LE_A2X_CUDA"})
    unsetenv(v);
}

// The order of steps is the test: a failed load, a good one, then bad paths that go unnoticed
// because the loaded session is reused. Equal w2v pointers prove the sharing, and the preload of a
// missing file still returns 1. The rfind(prefix, 0) == 0 form checks only the start of the
// message, leaving the loader's own wording open.
TEST(A2xSharedEncoder, FirstPathServesTheProcess) {
  const std::string dir = base(), good = w2v();
  A2X_IN_FRESH_PROCESS("", {
        clearEnv();
        setenv("W2V_ONNX", "/nonexistent/w2v.onnx", 1);
        Producer bad(dir);
        EXPECT_EQ(bad.a, nullptr);
        EXPECT_EQ(std::string(le_a2x_last_error()).rfind("le_a2x_create: shared w2v load failed: ", 0), 0u)
            << le_a2x_last_error();
        EXPECT_FALSE(le::a2x::sharedW2vLoaded());  // a failed load stores nothing: the next call tries again
        setenv("W2V_ONNX", good.c_str(), 1);
        Producer first(dir);
        ASSERT_NE(first.a, nullptr) << le_a2x_last_error();
        setenv("W2V_ONNX", "/nonexistent/other.onnx", 1);
        Producer second(dir);
        ASSERT_NE(second.a, nullptr) << le_a2x_last_error();
        EXPECT_EQ(first.a->w2v, second.a->w2v);
        EXPECT_EQ(le_a2x_preload_w2v("/nonexistent/third.onnx"), 1);
      });
}

// A null path and an empty one both fall back to $W2V_ONNX. The two failures must give different
// messages, and neither may prevent the later successful load in the same process.
TEST(A2xSharedEncoder, Preload) {
  const std::string good = w2v();
  A2X_IN_FRESH_PROCESS("", {
        clearEnv();
        EXPECT_EQ(le_a2x_preload_w2v(nullptr), 0);
        EXPECT_STREQ(le_a2x_last_error(), "le_a2x_preload_w2v: no path and $W2V_ONNX unset");
        EXPECT_EQ(le_a2x_preload_w2v("/nonexistent/w2v.onnx"), 0);
        EXPECT_EQ(std::string(le_a2x_last_error()).rfind("le_a2x_preload_w2v: ", 0), 0u);
        EXPECT_NE(std::string(le_a2x_last_error()), "le_a2x_preload_w2v: no path and $W2V_ONNX unset");
        setenv("W2V_ONNX", good.c_str(), 1);
        EXPECT_EQ(le_a2x_preload_w2v(""), 1);
        EXPECT_TRUE(le::a2x::sharedW2vLoaded());
      });
}

// The head path is left unset for the first producer, which uses up the single attempt yet still
// yields a working long-window producer with a lookahead of 12 instead of 20. The empty second
// capture shows that neither a new attempt nor a repeated warning takes place.
TEST(A2xSharedEncoder, ShortWindowFallbackIsTriedOnce) {
  const std::string dir = base(), good = w2v(), trunk = gen("trunk", "trunk"), head = gen("head", "head");
  A2X_IN_FRESH_PROCESS("", {
        clearEnv();
        setenv("W2V_ONNX", good.c_str(), 1);
        setenv("LE_A2X_W2V_WIN", "1", 1);
        setenv("LE_A2X_W2V_WIN_ONNX", trunk.c_str(), 1);
        StderrCapture cap1;
        Producer first(dir);
        const std::string err1 = cap1.text();
        ASSERT_NE(first.a, nullptr) << le_a2x_last_error();
        EXPECT_EQ(err1,
                  "[le_a2x] LE_A2X_W2V_WIN=1 but LE_A2X_W2V_WIN_ONNX/LE_A2X_W2V_HEAD_ONNX unset — falling back to "
                  "the legacy 8s w2v path\n");
        EXPECT_FALSE(first.a->short_window);
        EXPECT_EQ(first.a->lookahead, 12);
        // Even with both paths present now, the process does not try again.
        setenv("LE_A2X_W2V_HEAD_ONNX", head.c_str(), 1);
        StderrCapture cap2;
        Producer second(dir);
        EXPECT_EQ(cap2.text(), "");
        ASSERT_NE(second.a, nullptr);
        EXPECT_FALSE(second.a->short_window);
      });
}

TEST(A2xSharedEncoder, ShortWindowSwitchMustBeExactlyOne) {
  const std::string dir = base(), good = w2v(), trunk = gen("trunk", "trunk"), head = gen("head", "head");
  A2X_IN_FRESH_PROCESS("", {
        clearEnv();
        setenv("W2V_ONNX", good.c_str(), 1);
        setenv("LE_A2X_W2V_WIN_ONNX", trunk.c_str(), 1);
        setenv("LE_A2X_W2V_HEAD_ONNX", head.c_str(), 1);
        for (const char* v : {"true", "11"}) {
          // "11" would pass a test of the first character only, and "true" a test for any
          // non-empty value. Both must leave the long-window path in use without a warning.
          setenv("LE_A2X_W2V_WIN", v, 1);
          StderrCapture cap;
          Producer p(dir);
          EXPECT_EQ(cap.text(), "") << v;
          ASSERT_NE(p.a, nullptr);
          EXPECT_FALSE(p.a->short_window) << v;
        }
        setenv("LE_A2X_W2V_WIN", "1", 1);  // the attempt was not used up by the others
        Producer p(dir);
        ASSERT_NE(p.a, nullptr);
        EXPECT_TRUE(p.a->short_window);
      });
}

// Short-window features: the trunk writes its own time step into channel 0, so the features show
// where on the trunk's axis each frame was read (the long-window placement of the frame).
void checkShortWindowFeatures(const std::string& dir, int threads) {
  // Each worker writes only to its own element of failures, which is sized before any thread
  // starts, so no lock is needed. The calling thread reads the strings after the joins and does
  // the asserting.
  std::vector<std::thread> workers;
  std::vector<std::string> failures(static_cast<size_t>(threads));
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      Producer p(dir);
      // The short-window lookahead of 20 is the base 12 plus the 8 frames of one step.
      if (!p.a || !p.a->short_window || p.a->lookahead != 20 || p.a->base_lookahead != 12) {
        failures[size_t(t)] = "not in short-window mode";
        return;
      }
      le_a2x_reset(p.a, 0, 1, 1);
      // 640 samples make one frame. 230 frames go past the first 200-frame long window, so the
      // placement in a second window is checked too.
      const int64_t n = 640 * 230;
      const std::vector<float> audio = tone(n);
      le_a2x_push(p.a, audio.data(), int(n));
      le_a2x_finish(p.a);
      const Pulled out = pullAll(p.a, 8);
      if (out.idx.size() != 230u) {
        failures[size_t(t)] = std::string("pulled ") + std::to_string(out.idx.size()) + ": " + le_a2x_last_error();
        return;
      }
      for (int64_t f = 0; f < 230; ++f) {
        // Frames are computed in steps of 8 starting at s, and the trunk window ends at sample e.
        // For frame 210, s is 208 and e is 228 * 640 = 145920.
        const int64_t s = f / 8 * 8, e = (12 + s + 8) * 640;
        // Long windows hold 200 frames and start 100 apart: frames 0 to 199 belong to the one at
        // 0, frames 200 to 299 to the one at 100.
        const int64_t b = f < 200 ? 0 : (f / 100 - 1) * 100;
        // The trunk covers 32000 samples in 400 steps of 80. The first term is the long window's
        // start on that axis, the second spreads its 200 frames over steps 0 to 1598. Frame 0
        // gives 19200 / 80 = 240; frame 210 gives -624 + 110 * 1598 / 199, about 259.3.
        const double pos = double(b * 640 - (e - 32000)) / 80.0 + double(f - b) * 1598.0 / 199.0;
        // The expected value gets the same rounding as the stored features, which lets the
        // comparison be exact.
        const float want = featureHalf(float(pos));
        if (feature(p.a, f, 0, 0) != want || feature(p.a, f, 0, 640) != 0.0f) {
          failures[size_t(t)] = "frame " + std::to_string(f) + ": " + std::to_string(feature(p.a, f, 0, 0)) +
                                " instead of " + std::to_string(want);
          return;
        }
      }
    });
  // All workers must be joined before failures is read, and before the vectors they refer to go
  // away.
  for (auto& w : workers) w.join();
  for (int t = 0; t < threads; ++t) EXPECT_EQ(failures[size_t(t)], "") << "producer " << t;
}

TEST(A2xSharedEncoder, ShortWindowArmed) {
  const std::string dir = base(), good = w2v(), trunk = gen("trunk", "trunk"), head = gen("head", "head");
  A2X_IN_FRESH_PROCESS("\\[le_a2x\\] short-window w2v ARMED \\(LE_A2X_W2V_WIN=1, LT=400\\)", {
        clearEnv();
        setenv("W2V_ONNX", good.c_str(), 1);
        setenv("LE_A2X_W2V_WIN", "1", 1);
        setenv("LE_A2X_W2V_WIN_ONNX", trunk.c_str(), 1);
        setenv("LE_A2X_W2V_HEAD_ONNX", head.c_str(), 1);
        checkShortWindowFeatures(dir, 1);
        EXPECT_EQ(le::a2x::trunkSteps(), 400);
      });
}

// With a symbolic time axis the step count comes from the first run, which two producers make at
// the same time on two threads.
TEST(A2xSharedEncoder, ShortWindowStepsFromFirstRun) {
  const std::string dir = base(), good = w2v(), trunk = gen("trunk_symbolic", "trunk", "--symbolic"),
                    head = gen("head", "head");
  // The session is loaded before the producers start, and loading alone leaves the step count at
  // 0. Both threads then find it unknown, and each must still place its frames as if it were 400.
  A2X_IN_FRESH_PROCESS("LT=from-first-run", {
        clearEnv();
        setenv("W2V_ONNX", good.c_str(), 1);
        setenv("LE_A2X_W2V_WIN", "1", 1);
        setenv("LE_A2X_W2V_WIN_ONNX", trunk.c_str(), 1);
        setenv("LE_A2X_W2V_HEAD_ONNX", head.c_str(), 1);
        ASSERT_TRUE(le::a2x::sharedW2vWin(1));
        EXPECT_EQ(le::a2x::trunkSteps(), 0);
        checkShortWindowFeatures(dir, 2);
        EXPECT_EQ(le::a2x::trunkSteps(), 400);
      });
}

// Short-window steps that cannot be served fail the pull with the reason, every time.
TEST(A2xSharedEncoder, ShortWindowStepFailures) {
  // A null right leaves LE_A2X_W2V_RIGHT unset.
  struct Case {
    const char* name;
    std::string trunk, head;
    const char* right;
    const char* error;
  };
  // In the second case a head width of 9000 gives 8 x 9000 = 72000 values, where 8 frames of 12 x
  // 768 = 9216 are needed.
  const Case cases[] = {
      {"frames before the trunk window", gen("trunk", "trunk"), gen("head", "head"), "400",
       "le_a2x extend: w2v_win: trunk pos out of range"},
      {"head returns too little", gen("trunk", "trunk"), gen("head_short", "head", "--width 9000"), nullptr,
       "le_a2x extend: w2v_win: head emb holds 72000 values, expected 8 x 9216 = 73728"},
      {"trunk with too few channels", gen("trunk_narrow", "trunk", "--channels 320"), gen("head", "head"), nullptr,
       "le_a2x extend: w2v_win: trunk output must be [1, C >= 640, LT >= 1]"},
  };
  const std::string dir = base(), good = w2v();
  // Each case needs its own process because the trunk and head sessions are kept for the life of a
  // process. A re-executed child walks this loop again to find its case, so the order must not
  // vary between runs.
  for (const Case& c : cases) {
    A2X_IN_FRESH_PROCESS("", {
          clearEnv();
          setenv("W2V_ONNX", good.c_str(), 1);
          setenv("LE_A2X_W2V_WIN", "1", 1);
          setenv("LE_A2X_W2V_WIN_ONNX", c.trunk.c_str(), 1);
          setenv("LE_A2X_W2V_HEAD_ONNX", c.head.c_str(), 1);
          if (c.right) setenv("LE_A2X_W2V_RIGHT", c.right, 1);
          Producer p(dir);
          ASSERT_NE(p.a, nullptr) << le_a2x_last_error();
          ASSERT_TRUE(p.a->short_window);
          le_a2x_reset(p.a, 0, 1, 1);
          const std::vector<float> audio = tone(640 * 30);
          le_a2x_push(p.a, audio.data(), int(audio.size()));
          le_a2x_finish(p.a);
          int idx[8];
          float src[8 * 63], drv[8 * 63];
          for (int attempt = 0; attempt < 2; ++attempt) {
            le_a2x_avail(nullptr);  // overwrites the text: the retry must write it again
            // A failed step returns 0 frames and leaves feat_done at 0, so the second pull meets
            // the same step and must report the same reason.
            EXPECT_EQ(le_a2x_pull(p.a, idx, src, drv, 8), 0) << c.name;
            EXPECT_STREQ(le_a2x_last_error(), c.error) << c.name;
          }
          EXPECT_EQ(p.a->feat_done, 0) << c.name;
        });
  }
}

// The long-window encoder's output size is checked before it is read.
TEST(A2xSharedEncoder, ShortLongWindowOutputIsRefused) {
  // This model loads without complaint and returns 100 frames instead of 200, 12 x 100 x 768 =
  // 921600 values, so the error appears only on the first pull. The pull reports failure as 0,
  // le_a2x_deltas as -1.
  const std::string dir = base(), bad = gen("w2v_100", "w2v", "--frames 100");
  A2X_IN_FRESH_PROCESS("", {
        clearEnv();
        setenv("W2V_ONNX", bad.c_str(), 1);
        Producer p(dir);
        ASSERT_NE(p.a, nullptr) << le_a2x_last_error();
        le_a2x_reset(p.a, 0, 1, 1);
        const std::vector<float> audio = tone(640 * 10);
        le_a2x_push(p.a, audio.data(), int(audio.size()));
        le_a2x_finish(p.a);
        int idx[4];
        float src[4 * 63], drv[4 * 63];
        EXPECT_EQ(le_a2x_pull(p.a, idx, src, drv, 4), 0);
        EXPECT_STREQ(le_a2x_last_error(),
                     "le_a2x extend: w2v: audio_emb holds 921600 values, expected 12 x 200 x 768 = 1843200");
        std::vector<float> off(10 * 63);
        EXPECT_EQ(le_a2x_deltas(p.a, audio.data(), int(audio.size()), off.data(), 10), -1);
      });
}

}  // namespace
