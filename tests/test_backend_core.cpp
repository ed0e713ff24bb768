// The shipped plug-in on the real core: a generated bundle with a2x models, opened as a
// directory and as a packed container through both tables, its frames compared with what
// the core's own calls render for the same indices and keypoints.
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backend_quorvel2_light.h"
#include "imx_builder.h"
#include "le.h"
#include "le_a2x.h"

namespace fs = std::filesystem;

namespace {

// Target frame count given to both bundle generators and used to predict wrapping. It is smaller
// than the 8 frames of the test speech, so the indices run 0, 1, 2, 3, 4, 0, 1, 2 and a missing
// wrap shows.
constexpr int kNT = 5;

int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// Binary mode keeps the bytes as stored. A file that cannot be opened gives an empty string, not
// an error.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Packs every file under dir into a container at out.
void pack(const std::string& dir, const std::string& out) {
  imxtest::Container c;
  // Entry names are relative to dir with forward slashes, so a file in a subdirectory keeps its
  // place; directories get no entry of their own.
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    c.entries.push_back(imxtest::own(fs::relative(e.path(), dir).generic_string(), slurp(e.path())));
  }
  c.write(out);
}

// One generated bundle (renderer, idle track, target frames, a2x models) and a long-window
// audio encoder beside it, made once per test program.
struct Fixture {
  std::string root, bundle, w2v, packed;

  // The function-local static builds the bundle on the first call and hands the same one to later
  // calls, so the Python generators run once. A test that needs altered files must copy the
  // bundle, or it would change what the others read.
  static const Fixture& get() {
    static Fixture f;
    return f;
  }

 private:
  Fixture() {
    root = std::string(LE_TEST_TMP) + "/backend_core_" + std::to_string(::getpid());
    bundle = root + "/bundle";
    w2v = root + "/models/w2v.onnx";
    packed = root + "/bundle.imx";
    const std::string py = std::string(LE_PYTHON) + " " + LE_TOOLS_DIR;
    EXPECT_EQ(sh("rm -rf '" + root + "' && mkdir -p '" + root + "/models' '" + root + "/tmp'"), 0);
    EXPECT_EQ(sh(py + "/make_bundle.py --out '" + bundle + "' --nt " + std::to_string(kNT) +
                 " --h 40 --w 56 --crop 32 --frames 4 --batches 1 >/dev/null"),
              0);
    EXPECT_EQ(sh(py + "/gen_a2x.py bundle '" + bundle + "' --nt " + std::to_string(kNT) + " >/dev/null"), 0);
    EXPECT_EQ(sh(py + "/gen_a2x.py w2v '" + w2v + "' >/dev/null"), 0);
    // Packing comes last so that the container also holds the a2x models written into the bundle
    // above. The encoder lies outside the bundle and is not packed; the tests name it through the
    // environment.
    pack(bundle, packed);
  }
};

struct Plugin {
  void* so = nullptr;
  const vx_engine_backend* backend = nullptr;
  const vantorix_renderer* renderer = nullptr;

  static const Plugin& get() {
    static Plugin p;
    return p;
  }

 private:
  Plugin() {
    // RTLD_NOW resolves symbols at load, so a missing one fails here with dlerror's text instead
    // of in the middle of a test. RTLD_LOCAL keeps the plug-in's symbols from serving libraries
    // loaded later.
    so = dlopen(BACKEND_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    if (!so) {
      // Both tables stay null after this, and SetUp stops each test on the renderer pointer.
      ADD_FAILURE() << dlerror();
      return;
    }
    backend = reinterpret_cast<const vx_engine_backend* (*)()>(dlsym(so, "vx_engine_backend_entry"))();
    renderer = reinterpret_cast<const vantorix_renderer* (*)(int)>(dlsym(so, "vantorix_renderer_entry"))(1);
  }
};

// Drops the fourth byte of each pixel, so 8 bytes of RGBA become 6 of RGB. The plug-in delivers
// RGB while the core calls used here render RGBA.
std::vector<uint8_t> rgbOf(const std::vector<uint8_t>& rgba) {
  std::vector<uint8_t> rgb(rgba.size() / 4 * 3);
  for (size_t p = 0; p < rgba.size() / 4; ++p)
    for (size_t c = 0; c < 3; ++c) rgb[3 * p + c] = rgba[4 * p + c];
  return rgb;
}

// The core's own context on the bundle, for reference frames.
struct Context {
  le_ctx* ctx;
  // A constructor cannot return a failure, so ctx may be null; the tests check it before they
  // render.
  explicit Context(const std::string& dir) : ctx(le_create(dir.c_str(), "b1_fp32", 1, nullptr)) {}
  ~Context() { le_destroy(ctx); }
  // A copy would pass the same ctx to le_destroy twice.
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  size_t rgbaSize() const { return static_cast<size_t>(le_width(ctx)) * static_cast<size_t>(le_height(ctx)) * 4; }
  std::vector<uint8_t> idle(int i) const {
    std::vector<uint8_t> out(rgbaSize());
    EXPECT_EQ(le_render_drive_rgba(ctx, i, out.data(), out.size()), 1) << le_last_error();
    return rgbOf(out);
  }
  std::vector<uint8_t> speech(int index, const float* src, const float* drv) const {
    std::vector<uint8_t> out(rgbaSize());
    EXPECT_EQ(le_render_kp_rgba(ctx, index, src, drv, out.data(), out.size()), 1) << le_last_error();
    return rgbOf(out);
  }
};

// A fixed sine wave with peak 9000, well inside int16, and a period of about 571 samples. It
// depends on the sample index alone, so both sides of a comparison get identical audio.
std::vector<int16_t> speechPcm(size_t n) {
  std::vector<int16_t> pcm(n);
  for (size_t i = 0; i < n; ++i) pcm[i] = static_cast<int16_t>(std::lround(9000.0 * std::sin(0.011 * double(i))));
  return pcm;
}

class BackendOnCore : public ::testing::Test {
 protected:
  const Fixture& fx = Fixture::get();
  const Plugin& p = Plugin::get();

  void SetUp() override {
    ASSERT_NE(p.renderer, nullptr);
    // The environment belongs to the whole process, so a value set by one test, or exported by the
    // plug-in, would otherwise reach the next one.
    for (const char* n : {"W2V_ONNX", "LE_A2X_W2V_WIN_ONNX", "LE_A2X_W2V_HEAD_ONNX", "VANTORIX_QUORVEL2_PRODUCER",
                          "VANTORIX_Q2L_PRODUCER", "VANTORIX_QUORVEL2_THREADS", "VANTORIX_Q2L_THREADS"})
      unsetenv(n);
    setenv("VANTORIX_W2V_ONNX", fx.w2v.c_str(), 1);
    setenv("LE_A2X_W2V_WIN", "0", 1);  // the long-window encoder; no pair search
    // A private temporary directory lets the tests count unpack directories without seeing those
    // of other processes.
    setenv("TMPDIR", (fx.root + "/tmp").c_str(), 1);
  }

  // The plug-in's unpack directories under dir (other programs may leave files there too).
  static std::vector<std::string> unpackDirs(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      // With start position 0, rfind can match only at the beginning, so this is a prefix test.
      if (name.rfind("libengine-q2l-", 0) == 0) names.push_back(name);
    }
    return names;
  }
};

TEST_F(BackendOnCore, DirectoryAndContainerShowTheCoresIdleLoop) {
  const Context ref(fx.bundle);
  ASSERT_NE(ref.ctx, nullptr) << le_last_error();
  const int W = le_width(ref.ctx), H = le_height(ref.ctx), drive = le_drive_frames(ref.ctx);
  ASSERT_GT(drive, 1);
  const size_t size = static_cast<size_t>(W) * static_cast<size_t>(H) * 3;
  for (const std::string& path : {fx.bundle, fx.packed}) {
    SCOPED_TRACE(path);
    void* h = nullptr;
    ASSERT_EQ(p.renderer->open(nullptr, path.c_str(), nullptr, "{\"threads\": 1}", &h), 0) << le_last_error();
    vx_engine_info info;
    ASSERT_EQ(p.backend->get_info(h, &info), VX_OK);
    EXPECT_STREQ(info.name, "quorvel2-light");
    EXPECT_EQ(info.width, static_cast<uint32_t>(W));
    EXPECT_EQ(info.height, static_cast<uint32_t>(H));
    EXPECT_EQ(info.target_frames, static_cast<uint32_t>(kNT));
    EXPECT_EQ(unpackDirs(fx.root + "/tmp").size(), path == fx.packed ? 1u : 0u);
    // One pull beyond the loop's length checks the wrap: with 4 idle frames the indices are 0, 1,
    // 2, 3, 0.
    for (int k = 0; k < drive + 1; ++k) {
      // A new zeroed buffer for each pull keeps a call that writes nothing from passing on the
      // previous frame's pixels.
      std::vector<uint8_t> buf(size);
      vantorix_renderer_frame f;
      ASSERT_EQ(p.renderer->pull_frame(h, buf.data(), buf.size(), &f), 0);
      EXPECT_EQ(f.frame_index, static_cast<uint64_t>(k % drive));
      EXPECT_EQ(f.speaking, 0u);
      EXPECT_EQ(f.bytes, size);
      EXPECT_TRUE(buf == ref.idle(k % drive)) << "idle frame " << k;
    }
    p.renderer->close(h);
    EXPECT_TRUE(unpackDirs(fx.root + "/tmp").empty()) << "unpack directory left behind";
  }
}

// Speech through the plug-in gives the frames of the core's own a2x producer fed the same
// audio (PCM / 32768), rendered at the same target indices, then the idle loop again.
TEST_F(BackendOnCore, SpeechFramesAreTheProducersFramesRendered) {
  const Context ref(fx.bundle);
  ASSERT_NE(ref.ctx, nullptr) << le_last_error();
  const size_t size = ref.rgbaSize() / 4 * 3;
  // A frame takes 640 samples, so 4780 samples hold 7 whole frames and 300 samples left over,
  // which become the eighth frame when the audio is finished.
  const std::vector<int16_t> pcm = speechPcm(640 * 7 + 300);  // 8 frames once finished

  // le_a2x_create gets no encoder path, so the variable supplies it. It is removed again before
  // the plug-in opens; the later check on it then proves that the plug-in set it itself.
  setenv("W2V_ONNX", fx.w2v.c_str(), 1);
  le_a2x* a = le_a2x_create(fx.bundle.c_str(), 1, nullptr);
  ASSERT_NE(a, nullptr) << le_a2x_last_error();
  le_a2x_reset(a, 0, 1, 1);
  std::vector<float> floats(pcm.size());
  // Dividing an int16 by a power of two is exact in float: 9000 becomes 0.274658203125. The
  // conversion therefore adds no rounding that could make the frames differ.
  for (size_t i = 0; i < pcm.size(); ++i) floats[i] = static_cast<float>(pcm[i]) / 32768.0f;
  ASSERT_GE(le_a2x_push(a, floats.data(), static_cast<int>(floats.size())), 0);
  le_a2x_finish(a);
  std::vector<int> indices;
  std::vector<std::vector<uint8_t>> expected;
  for (;;) {
    int index = -1;
    float src[63], drv[63];
    if (le_a2x_pull(a, &index, src, drv, 1) != 1) break;
    indices.push_back(index);
    expected.push_back(ref.speech(index, src, drv));
  }
  EXPECT_EQ(static_cast<int>(indices.size()), le_a2x_total(a));
  le_a2x_destroy(a);
  unsetenv("W2V_ONNX");
  // Fatal, because the comparison loop below runs over indices and would pass with nothing to
  // compare.
  ASSERT_EQ(indices.size(), 8u);

  void* h = nullptr;
  vx_engine_open_options o;
  std::memset(&o, 0, sizeof o);
  o.threads = 1;
  ASSERT_EQ(p.backend->open(fx.packed.c_str(), nullptr, 0, &o, &h), VX_OK) << le_last_error();
  EXPECT_STREQ(getenv("W2V_ONNX"), fx.w2v.c_str()) << "the resolved encoder is exported";
  ASSERT_EQ(p.backend->feed_audio(h, pcm.data(), pcm.size()), VX_OK);
  // A null pointer with length 0 ends the audio; the last 300 samples become a frame only after
  // that.
  ASSERT_EQ(p.backend->feed_audio(h, nullptr, 0), VX_OK);
  std::vector<uint8_t> buf(size);
  for (size_t k = 0; k < indices.size(); ++k) {
    vx_engine_frame_result r;
    ASSERT_EQ(p.backend->pull_frame(h, -1, buf.data(), buf.size(), &r), VX_OK);
    EXPECT_EQ(r.speaking, 1u) << k;
    EXPECT_EQ(r.frame_index, indices[k]) << k;
    EXPECT_EQ(r.frame_index, static_cast<int>(k) % kNT) << "starts at target frame 0, wrapping";
    EXPECT_TRUE(buf == expected[k]) << "speech frame " << k;
  }
  vx_engine_frame_result r;
  // The ninth pull comes after the last speech frame. It must give idle frame 0, so the idle loop
  // may not move on while speech is shown.
  ASSERT_EQ(p.backend->pull_frame(h, -1, buf.data(), buf.size(), &r), VX_OK);
  EXPECT_EQ(r.speaking, 0u) << "drained: back to the idle loop";
  EXPECT_EQ(r.frame_index, 0);
  EXPECT_TRUE(buf == ref.idle(0));
  p.backend->close(h);
}

// Utterance mode on the real core: idle target frames, the a2x producer's speech frames and
// a six-frame ramp back to the target keypoints, in that order, every frame the next target
// frame; closing a container's session removes its unpack directory.
TEST_F(BackendOnCore, UtteranceModeSpeaksThenRampsBackToTheTargetFrames) {
  struct Case {
    const char* name;
    bool packed;
    bool rendererTable;  // else the engine-backend table
  };
  const Case cases[] = {
      {"container, renderer table", true, true},
      {"directory, engine-backend table", false, false},
  };
  // The bundle with target keypoints and motion inside the crop, so that every frame's
  // keypoints show in its pixels (the fixture's own lie far outside, where renders saturate).
  const std::string dir = fx.root + "/utt_bundle", packed = fx.root + "/utt_bundle.imx";
  // Works on a copy because the fixture's bundle is shared with the other tests.
  ASSERT_EQ(sh("rm -rf '" + dir + "' && cp -r '" + fx.bundle + "' '" + dir + "'"), 0);
  // One row of 63 values for each target frame, 315 in all, between -0.4 and 0.4. The same array
  // later predicts the ramp's keypoints, so it must stay equal to the file.
  std::vector<float> xs(static_cast<size_t>(kNT) * 63);
  for (size_t i = 0; i < xs.size(); ++i) xs[i] = 0.4f * static_cast<float>(std::sin(0.7 * double(i)));
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // bundle is packed.
  std::ofstream(dir + "/xs_target.bin", std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(xs.data()), static_cast<std::streamsize>(xs.size() * sizeof(float)));
  std::vector<float> norm(126, 0.0f);  // motion = decoder output x 2e-4
  // The first 63 values stay 0 and the last 63 become the factor 2e-4, which keeps the motion
  // small.
  std::fill(norm.begin() + 63, norm.end(), 2e-4f);
  std::ofstream(dir + "/a2x_norm.f32", std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(norm.data()), static_cast<std::streamsize>(norm.size() * sizeof(float)));
  pack(dir, packed);
  const Context ref(dir);
  ASSERT_NE(ref.ctx, nullptr) << le_last_error();
  const size_t size = ref.rgbaSize() / 4 * 3;
  const std::vector<int16_t> pcm = speechPcm(640 * 7 + 300);  // 8 frames once finished
  constexpr int kSpeech = 8, kRamp = 6;

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.packed ? packed : dir;
    setenv("VANTORIX_QUORVEL2_PRODUCER", "utterance", 1);
    // SetUp does not clear these two, so a value inherited from the shell could otherwise reach
    // the session.
    unsetenv("LE_STEADY_MODEL");
    unsetenv("LE_UTT_PIPELINE_PASTE");
    void* h = nullptr;
    if (c.rendererTable) {
      ASSERT_EQ(p.renderer->open(nullptr, path.c_str(), nullptr, "{\"threads\": 1}", &h), 0);
    } else {
      vx_engine_open_options o;
      std::memset(&o, 0, sizeof o);
      o.threads = 1;
      ASSERT_EQ(p.backend->open(path.c_str(), nullptr, 0, &o, &h), VX_OK);
    }
    EXPECT_EQ(unpackDirs(fx.root + "/tmp").size(), c.packed ? 1u : 0u);

    struct Frame {
      uint32_t kind;
      int index;
      std::vector<uint8_t> rgb;
    };
    std::vector<Frame> got;
    // Takes at most one frame. Both tables can say that none is ready: the renderer table with
    // status 1, the engine-backend table with VX_OK and 0 bytes. Nothing is stored then and
    // pullUntil tries again after a short sleep.
    auto pull = [&]() -> bool {
      std::vector<uint8_t> buf(size);
      Frame f{};
      if (c.rendererTable) {
        vantorix_renderer_frame r;
        const int s = p.renderer->pull_frame(h, buf.data(), buf.size(), &r);
        EXPECT_TRUE(s == 0 || s == 1) << s;
        if (s != 0) return false;
        EXPECT_EQ(r.bytes, size);
        f.kind = r.speaking;
        f.index = static_cast<int>(r.frame_index);
      } else {
        vx_engine_frame_result r;
        EXPECT_EQ(p.backend->pull_frame(h, -1, buf.data(), buf.size(), &r), VX_OK);
        if (r.bytes == 0) return false;
        EXPECT_EQ(r.bytes, size);
        f.kind = r.speaking;
        f.index = r.frame_index;
      }
      f.rgb = std::move(buf);
      got.push_back(std::move(f));
      return true;
    };
    // Pulls until `done` holds; the deadline only keeps a hung session from hanging the run.
    auto pullUntil = [&](auto done) {
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!done() && std::chrono::steady_clock::now() < end)
        if (!pull()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return done();
    };
    ASSERT_TRUE(pullUntil([&] { return !got.empty(); })) << "the session shows idle frames while it loads";
    // Before the models are loaded the plug-in holds the PCM back, so none of it is lost.
    if (c.rendererTable) {
      ASSERT_EQ(p.renderer->push_audio(h, pcm.data(), pcm.size()), 0);
      ASSERT_EQ(p.renderer->finish(h), 0);
    } else {
      ASSERT_EQ(p.backend->feed_audio(h, pcm.data(), pcm.size()), VX_OK);
      ASSERT_EQ(p.backend->feed_audio(h, nullptr, 0), VX_OK);
    }
    // Writes one letter per frame from its speaking value, 0 idle, 1 speech, 2 ramp, such as
    // IISSSSSSSSRRRRRRI, so the order can be checked with string searches.
    auto kinds = [&] {
      std::string k;
      // Clamping to 3 turns an unexpected value into a question mark instead of reading past the
      // literal.
      for (const Frame& f : got) k += "ISR?"[std::min<uint32_t>(f.kind, 3)];
      return k;
    };
    // Ends at the first idle frame behind a ramp frame. Searching from the last R keeps the idle
    // frames shown before the speech from ending the wait.
    const bool back = pullUntil([&] {
      const std::string k = kinds();
      const size_t r = k.rfind('R');
      return r != std::string::npos && k.find('I', r) != std::string::npos;
    });
    // Closing and clearing the variable come before the fatal check on back, so a timeout still
    // releases the session and leaves no setting behind.
    if (c.rendererTable)
      p.renderer->close(h);
    else
      p.backend->close(h);
    unsetenv("VANTORIX_QUORVEL2_PRODUCER");
    EXPECT_TRUE(unpackDirs(fx.root + "/tmp").empty()) << "unpack directory left behind";
    ASSERT_TRUE(back) << kinds();

    const std::string k = kinds();
    const size_t s0 = k.find('S');
    // Pulling stopped right after the first idle frame behind the ramp, so the tail is exactly 8
    // S, 6 R and one I.
    ASSERT_EQ(k.substr(s0), std::string(kSpeech, 'S') + std::string(kRamp, 'R') + "I") << k;
    ASSERT_EQ(k.substr(0, s0), std::string(s0, 'I')) << k;
    for (size_t i = 0; i < got.size(); ++i)
      EXPECT_EQ(got[i].index, (got[0].index + static_cast<int>(i)) % kNT)
          << "frame " << i << " of " << k << ": each frame is the next target frame, none lost or repeated";
    for (size_t i = 0; i < s0; ++i)
      EXPECT_EQ(0, std::memcmp(got[i].rgb.data(), le_target_frame(ref.ctx, got[i].index), size))
          << "idle frame " << i << " is its target frame unchanged";

    // The core's own a2x producer started where the speech started, at the session's
    // eagerness, fed the same audio.
    setenv("W2V_ONNX", fx.w2v.c_str(), 1);
    le_a2x* a = le_a2x_create(dir.c_str(), 1, nullptr);
    ASSERT_NE(a, nullptr) << le_a2x_last_error();
    // How many idle frames come before the speech varies with loading time, so the reference
    // starts at the index the session had reached. After idle frames 0, 1, 2 the speech runs 3, 4,
    // 0, 1 and so on.
    le_a2x_reset(a, got[s0].index, 1, 1);
    le_a2x_set_eager(a, 3);
    std::vector<float> floats(pcm.size());
    for (size_t i = 0; i < pcm.size(); ++i) floats[i] = static_cast<float>(pcm[i]) / 32768.0f;
    ASSERT_GE(le_a2x_push(a, floats.data(), static_cast<int>(floats.size())), 0);
    le_a2x_finish(a);
    // Both outlive the loop below: after the eighth pull they hold the last speech frame's index
    // and driven keypoints, from which the ramp is predicted.
    int lastIndex = -1;
    float lastKp[63] = {};
    for (int j = 0; j < kSpeech; ++j) {
      const Frame& f = got[s0 + static_cast<size_t>(j)];
      float src[63];
      ASSERT_EQ(le_a2x_pull(a, &lastIndex, src, lastKp, 1), 1) << le_a2x_last_error();
      EXPECT_EQ(f.index, lastIndex);
      EXPECT_TRUE(f.rgb == ref.speech(lastIndex, src, lastKp)) << "speech frame " << j;
    }
    le_a2x_destroy(a);
    unsetenv("W2V_ONNX");

    // Ramp frame j of n drives target frame last + j with its own keypoints plus
    // (1 - j/n) of the last speech frame's offset from its target keypoints.
    const float* lastXs = xs.data() + static_cast<size_t>(lastIndex) * 63;
    for (int j = 1; j <= kRamp; ++j) {
      const int idx = (lastIndex + j) % kNT;
      const float* t = xs.data() + static_cast<size_t>(idx) * 63;
      // For 6 frames alpha runs 5/6, 2/3, 1/2, 1/3, 1/6, 0, so the last ramp frame uses the
      // target's own keypoints.
      const float alpha = 1.0f - static_cast<float>(j) / static_cast<float>(kRamp);
      float drv[63];
      for (int q = 0; q < 63; ++q) drv[q] = t[q] + alpha * (lastKp[q] - lastXs[q]);
      const Frame& f = got[s0 + kSpeech + static_cast<size_t>(j) - 1];
      EXPECT_EQ(f.index, idx);
      EXPECT_TRUE(f.rgb == ref.speech(idx, t, drv)) << "ramp frame " << j;
      // Renders once more without the offset. If that gave the same pixels, the equality above
      // could not tell a blend from a jump. Frame 6 is left out because its alpha is 0.
      if (j < kRamp) {
        EXPECT_FALSE(f.rgb == ref.speech(idx, t, t)) << "ramp frame " << j << " shows its blend";
      }
    }
    const Frame& after = got.back();
    EXPECT_EQ(0, std::memcmp(after.rgb.data(), le_target_frame(ref.ctx, after.index), size))
        << "back to the target frames unchanged";
  }
}

// Open refuses what the core refuses, with the core's reason in the host's log.
TEST_F(BackendOnCore, CoreRefusalReachesTheHostLog) {
  const std::string bad = fx.root + "/nomask";
  // Both names of the mask are removed, since the loader accepts either.
  sh("rm -rf '" + bad + "' && cp -r '" + fx.bundle + "' '" + bad + "' && rm -f '" + bad + "/mask_512.u8' '" + bad +
     "/paste_mask.u8'");
  std::string logged;
  vantorix_host_services host{};
  host.user = &logged;
  // A lambda without captures converts to the C callback pointer, so the string travels through
  // host.user. Each message replaces the one before, and the checks below see the last one.
  host.log = [](void* user, int, const char* msg) { *static_cast<std::string*>(user) = msg; };
  void* h = nullptr;
  EXPECT_EQ(p.renderer->open(&host, bad.c_str(), nullptr, nullptr, &h), 14);
  EXPECT_EQ(h, nullptr);
  EXPECT_NE(logged.find("le_create("), std::string::npos) << logged;
  EXPECT_NE(logged.find("mask"), std::string::npos) << logged;
}

}  // namespace
