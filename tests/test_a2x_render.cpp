// Speech frames end to end: generated audio streamed through the a2x producer, each pulled frame
// rendered and pasted with le_render_kp_rgba on a generated avatar bundle whose a2x models move
// the keypoints with the audio.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "le.h"
#include "test_a2x_fixture.h"

using namespace a2xtest;

namespace {

constexpr int kNt = 6;

struct Scene {
  std::string dir;
  std::vector<float> xs;  // the bundle's own target keypoints, NT x 63
};

// One bundle: make_bundle.py's avatar, then gen_a2x.py's speech models beside it, keeping the
// bundle's target keypoints so that the producer and the renderer agree on NT.
const Scene& scene() {
  static const Scene s = [] {
    Scene r;
    r.dir = std::string(LE_TEST_TMP) + "/a2x/render_" + std::to_string(::getpid());
    const std::string py = std::string(LE_PYTHON) + " " + LE_TOOLS_DIR;
    const std::string cmd = "rm -rf '" + r.dir + "' && " + py + "/make_bundle.py --out '" + r.dir + "' --nt " +
                            std::to_string(kNt) + " --h 96 --w 128 --crop 64 --frames 4 --batches 1 > /dev/null && " +
                            py + "/gen_a2x.py bundle '" + r.dir + "' --speech --keep-xs";
    EXPECT_EQ(sh(cmd), 0) << cmd;
    std::ifstream f(r.dir + "/xs_target.bin", std::ios::binary);
    r.xs.resize(size_t(kNt) * 63);
    f.read(reinterpret_cast<char*>(r.xs.data()), std::streamsize(r.xs.size() * sizeof(float)));
    EXPECT_TRUE(f) << "xs_target.bin of " << r.dir;
    return r;
  }();
  return s;
}

struct CtxDeleter {
  void operator()(le_ctx* c) const { le_destroy(c); }
};
using Ctx = std::unique_ptr<le_ctx, CtxDeleter>;

struct Frame {
  int idx;
  std::vector<float> src, drv;
  std::vector<uint8_t> rgba;
};

struct Speech {
  std::vector<Frame> frames;
  size_t beforeFinish = 0;  // frames that came out while the audio was still streaming
};

class A2xRender : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("W2V_ONNX", w2v().c_str(), 1);
    for (const char* v : {"LE_A2X_W2V_WIN", "LE_A2X_W2V_RIGHT", "LE_A2X_SILENCE_PRIME"}) unsetenv(v);
    ctx.reset(le_create(scene().dir.c_str(), "b1_fp32", 1, nullptr));
    ASSERT_NE(ctx, nullptr) << le_last_error();
    producer = std::make_unique<Producer>(scene().dir);
    ASSERT_NE(producer->a, nullptr) << le_a2x_last_error();
    ASSERT_EQ(le_a2x_nt(producer->a), le_nt(ctx.get()));
    size = size_t(le_width(ctx.get())) * size_t(le_height(ctx.get())) * 4;
  }

  Frame render(int idx, const float* src, const float* drv) {
    Frame f{idx, std::vector<float>(src, src + 63), std::vector<float>(drv, drv + 63), std::vector<uint8_t>(size)};
    EXPECT_EQ(le_render_kp_rgba(ctx.get(), idx, src, drv, f.rgba.data(), size), 1) << le_last_error();
    return f;
  }

  // Streams the audio in 40 ms pushes with one pull after each, as a host does, then drains.
  Speech speak(const std::vector<float>& audio, int start, int direction, int wrap) {
    le_a2x* a = producer->a;
    le_a2x_reset(a, start, direction, wrap);
    Speech out;
    int idx;
    float src[63], drv[63];
    for (size_t off = 0; off < audio.size(); off += 640) {
      const int n = int(std::min<size_t>(640, audio.size() - off));
      EXPECT_EQ(le_a2x_push(a, audio.data() + off, n), 1);
      if (le_a2x_pull(a, &idx, src, drv, 1) == 1) out.frames.push_back(render(idx, src, drv));
    }
    out.beforeFinish = out.frames.size();
    le_a2x_finish(a);
    while (int(out.frames.size()) < le_a2x_total(a) && le_a2x_pull(a, &idx, src, drv, 1) == 1)
      out.frames.push_back(render(idx, src, drv));
    return out;
  }

  Ctx ctx;
  std::unique_ptr<Producer> producer;
  size_t size = 0;
};

std::vector<float> otherSpeech(int64_t n) {
  std::vector<float> v(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) v[size_t(i)] = float(0.4 * std::sin(0.031 * double(i)) * std::sin(0.0011 * double(i)));
  return v;
}

TEST_F(A2xRender, SpeechFramesComeOutAndWalkTheTargets) {
  struct Case {
    const char* name;
    int start, direction, wrap;
    std::vector<int> walk;  // target index of every frame of one second of speech
  };
  const Case cases[] = {
      {"as the plug-in resets", 0, 1, 1, {0, 1, 2, 3, 4, 5, 0, 1, 2, 3, 4, 5, 0, 1, 2, 3, 4, 5, 0, 1, 2, 3, 4, 5, 0}},
      {"from a session cursor", 4, 1, 1, {4, 5, 0, 1, 2, 3, 4, 5, 0, 1, 2, 3, 4, 5, 0, 1, 2, 3, 4, 5, 0, 1, 2, 3, 4}},
      {"backwards, bouncing", 2, -1, 0, {2, 1, 0, 1, 2, 3, 4, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 4, 3, 2, 1, 0, 1, 2}},
  };
  const std::vector<float> audio = tone(16000);
  for (const Case& c : cases) {
    const Speech s = speak(audio, c.start, c.direction, c.wrap);
    ASSERT_EQ(s.frames.size(), c.walk.size()) << c.name << ": " << le_a2x_last_error();
    EXPECT_EQ(le_a2x_total(producer->a), 25) << c.name;
    EXPECT_GT(s.beforeFinish, 0u) << c.name << ": frames come out while the audio streams";
    for (size_t k = 0; k < s.frames.size(); ++k) {
      const Frame& f = s.frames[k];
      ASSERT_EQ(f.idx, c.walk[k]) << c.name << " frame " << k;
      for (int i = 0; i < 63; ++i) ASSERT_EQ(f.src[size_t(i)], scene().xs[size_t(f.idx) * 63 + size_t(i)]) << c.name;
      // The face is pasted into the target frame of the index: alpha is opaque, and the frame is
      // not the bare target frame.
      const uint8_t* target = le_target_frame(ctx.get(), f.idx);
      ASSERT_NE(target, nullptr) << le_last_error();
      size_t changed = 0;
      for (size_t p = 0; p < size / 4; ++p) {
        ASSERT_EQ(f.rgba[p * 4 + 3], 255) << c.name << " frame " << k;
        for (size_t ch = 0; ch < 3; ++ch) changed += f.rgba[p * 4 + ch] != target[p * 3 + ch];
      }
      EXPECT_GT(changed, 0u) << c.name << " frame " << k;
    }
  }
}

// The predicted motion reaches the picture: a frame differs from the same frame rendered without
// motion, different speech gives different frames, and the same speech gives the same frames.
TEST_F(A2xRender, DifferentSpeechMovesTheFaceDifferently) {
  const int64_t n = 16000;
  const Speech a = speak(tone(n), 0, 1, 1);
  const Speech again = speak(tone(n), 0, 1, 1);
  const Speech b = speak(otherSpeech(n), 0, 1, 1);
  ASSERT_EQ(a.frames.size(), 25u) << le_a2x_last_error();
  ASSERT_EQ(again.frames.size(), 25u);
  ASSERT_EQ(b.frames.size(), 25u);
  size_t differFromStill = 0, differFromOther = 0;
  for (size_t k = 0; k < a.frames.size(); ++k) {
    const Frame& fa = a.frames[k];
    const Frame& fb = b.frames[k];
    ASSERT_EQ(fa.idx, fb.idx);
    EXPECT_EQ(fa.rgba, again.frames[k].rgba) << "frame " << k;
    EXPECT_NE(fa.drv, fb.drv) << "frame " << k;
    const Frame still = render(fa.idx, fa.src.data(), fa.src.data());
    differFromStill += fa.rgba != still.rgba;
    differFromOther += fa.rgba != fb.rgba;
  }
  EXPECT_EQ(differFromStill, a.frames.size()) << "every speech frame moves the face";
  EXPECT_EQ(differFromOther, a.frames.size()) << "other speech, other frames";
}

}  // namespace
