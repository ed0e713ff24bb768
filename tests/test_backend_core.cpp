// The shipped plug-in on the real core: a generated bundle with a2x models, opened as a
// directory and as a packed container through both tables, its frames compared with what
// the core's own calls render for the same indices and keypoints.
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "backend_quorvel2_light.h"
#include "imx_builder.h"
#include "le.h"
#include "le_a2x.h"

namespace fs = std::filesystem;

namespace {

constexpr int kNT = 5;

int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// One generated bundle (renderer, idle track, target frames, a2x models) and a long-window
// audio encoder beside it, made once per test program.
struct Fixture {
  std::string root, bundle, w2v, packed;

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
    imxtest::Container c;
    for (const auto& e : fs::recursive_directory_iterator(bundle)) {
      if (!e.is_regular_file()) continue;
      c.entries.push_back(imxtest::own(fs::relative(e.path(), bundle).generic_string(), slurp(e.path())));
    }
    c.write(packed);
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
    so = dlopen(BACKEND_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    if (!so) {
      ADD_FAILURE() << dlerror();
      return;
    }
    backend = reinterpret_cast<const vx_engine_backend* (*)()>(dlsym(so, "vx_engine_backend_entry"))();
    renderer = reinterpret_cast<const vantorix_renderer* (*)(int)>(dlsym(so, "vantorix_renderer_entry"))(1);
  }
};

std::vector<uint8_t> rgbOf(const std::vector<uint8_t>& rgba) {
  std::vector<uint8_t> rgb(rgba.size() / 4 * 3);
  for (size_t p = 0; p < rgba.size() / 4; ++p)
    for (size_t c = 0; c < 3; ++c) rgb[3 * p + c] = rgba[4 * p + c];
  return rgb;
}

// The core's own context on the bundle, for reference frames.
struct Context {
  le_ctx* ctx;
  explicit Context(const std::string& dir) : ctx(le_create(dir.c_str(), "b1_fp32", 1, nullptr)) {}
  ~Context() { le_destroy(ctx); }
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
    for (const char* n : {"W2V_ONNX", "LE_A2X_W2V_WIN_ONNX", "LE_A2X_W2V_HEAD_ONNX", "VANTORIX_QUORVEL2_PRODUCER",
                          "VANTORIX_Q2L_PRODUCER", "VANTORIX_QUORVEL2_THREADS", "VANTORIX_Q2L_THREADS"})
      unsetenv(n);
    setenv("VANTORIX_W2V_ONNX", fx.w2v.c_str(), 1);
    setenv("LE_A2X_W2V_WIN", "0", 1);  // the long-window encoder; no pair search
    setenv("TMPDIR", (fx.root + "/tmp").c_str(), 1);
  }

  // The plug-in's unpack directories under dir (other programs may leave files there too).
  static std::vector<std::string> unpackDirs(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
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
    for (int k = 0; k < drive + 1; ++k) {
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
  const std::vector<int16_t> pcm = speechPcm(640 * 7 + 300);  // 8 frames once finished

  setenv("W2V_ONNX", fx.w2v.c_str(), 1);
  le_a2x* a = le_a2x_create(fx.bundle.c_str(), 1, nullptr);
  ASSERT_NE(a, nullptr) << le_a2x_last_error();
  le_a2x_reset(a, 0, 1, 1);
  std::vector<float> floats(pcm.size());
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
  ASSERT_EQ(indices.size(), 8u);

  void* h = nullptr;
  vx_engine_open_options o;
  std::memset(&o, 0, sizeof o);
  o.threads = 1;
  ASSERT_EQ(p.backend->open(fx.packed.c_str(), nullptr, 0, &o, &h), VX_OK) << le_last_error();
  EXPECT_STREQ(getenv("W2V_ONNX"), fx.w2v.c_str()) << "the resolved encoder is exported";
  ASSERT_EQ(p.backend->feed_audio(h, pcm.data(), pcm.size()), VX_OK);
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
  ASSERT_EQ(p.backend->pull_frame(h, -1, buf.data(), buf.size(), &r), VX_OK);
  EXPECT_EQ(r.speaking, 0u) << "drained: back to the idle loop";
  EXPECT_EQ(r.frame_index, 0);
  EXPECT_TRUE(buf == ref.idle(0));
  p.backend->close(h);
}

// Open refuses what the core refuses, with the core's reason in the host's log.
TEST_F(BackendOnCore, CoreRefusalReachesTheHostLog) {
  const std::string bad = fx.root + "/nomask";
  sh("rm -rf '" + bad + "' && cp -r '" + fx.bundle + "' '" + bad + "' && rm -f '" + bad + "/mask_512.u8' '" + bad +
     "/paste_mask.u8'");
  std::string logged;
  vantorix_host_services host{};
  host.user = &logged;
  host.log = [](void* user, int, const char* msg) { *static_cast<std::string*>(user) = msg; };
  void* h = nullptr;
  EXPECT_EQ(p.renderer->open(&host, bad.c_str(), nullptr, nullptr, &h), 14);
  EXPECT_EQ(h, nullptr);
  EXPECT_NE(logged.find("le_create("), std::string::npos) << logged;
  EXPECT_NE(logged.find("mask"), std::string::npos) << logged;
}

}  // namespace
