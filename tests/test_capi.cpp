// The render-context C API end to end on generated bundles: creation and its refusals,
// the accessors, which frame and keypoints a render uses, pasting, RGBA output, the
// target-frame cache, member resolution, and every call's answer to bad arguments.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "le.h"
#include "le_ctx.h"
#include "le_image.h"

namespace {

// kNT and kFrames are handed to the bundle generator. kW, kH and kCrop are not, so they must equal
// the sizes it picks by itself; the accessor checks in the first test catch a drift.
constexpr int kNT = 3, kW = 128, kH = 96, kCrop = 64, kFrames = 4;
// Crops are planar floats, so channel c starts at c * kPlane (4096 floats each). Frames are
// interleaved bytes: 36864 for RGB, 49152 for RGBA.
constexpr size_t kPlane = size_t(kCrop) * kCrop;
constexpr size_t kRGB = size_t(kW) * kH * 3;
constexpr size_t kRGBA = size_t(kW) * kH * 4;

// Owns a bundle directory for the length of one test. Declare it before the Ctx that reads it:
// locals are destroyed in reverse order, so the context goes first and the files after it. The
// process id keeps parallel test runs apart, while within one process the name has to differ
// between bundles alive together.
struct TempBundle {
  std::string dir;
  TempBundle(const std::string& name, const std::string& args)
      : dir(std::string(LE_TEST_TMP) + "/capi_" + name + "_" + std::to_string(getpid())) {
    std::filesystem::create_directories(LE_TEST_TMP);
    const std::string cmd = std::string(LE_PYTHON) + " " + LE_TOOLS_DIR + "/make_bundle.py --out " + dir +
                            " --nt " + std::to_string(kNT) + " --batches 1 --frames " + std::to_string(kFrames) +
                            " " + args + " > /dev/null";
    // EXPECT rather than ASSERT, because ASSERT returns from the enclosing function and cannot be
    // used in a constructor. After a failed generator run the test carries on to its own check of
    // le_create.
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  ~TempBundle() {
    // The error_code overload reports a failed removal instead of throwing, which would end the
    // process from inside a destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string file(const std::string& member) const { return dir + "/" + member; }
};

// Destroys the context at scope end, also when an ASSERT leaves the test early. p may be null
// after a refused creation, since le_destroy accepts null.
struct Ctx {
  le_ctx* p;
  explicit Ctx(le_ctx* c) : p(c) {}
  ~Ctx() { le_destroy(p); }
};

// A file that cannot be opened reads as an empty string, not as an error.
std::string readText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The stream is a temporary, so it is flushed and closed before the function returns and the next
// le_create sees the full content.
void writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// 21 keypoints of 3 floats, rising by 0.001 so that neighbouring values differ and a shifted
// offset shows up. kp(0.1f) runs from 0.1 to about 0.162 and kp(-0.3f) from -0.3 to about -0.238,
// so swapped source and driving sets are told apart too.
std::vector<float> kp(float base) {
  std::vector<float> v(63);
  for (size_t k = 0; k < v.size(); ++k) v[k] = base + 0.001f * float(k);
  return v;
}

// Copies the text into a string, so the value compared no longer depends on what later calls do to
// the error.
std::string err() { return le_last_error(); }

// The probe graph echoes its inputs: channel 0 the pooled value (i+1)/8 of identity
// frame i, channel 2 the 63 source then the 63 driving keypoints.
void expectProbe(const float* crop, int identityFrame, const float* ks, const float* kd) {
  // ASSERT leaves only this helper; the calling test continues with its next render.
  ASSERT_NE(crop, nullptr) << err();
  // Exact comparison is fine because eighths and sixteenths have exact float forms. Identity frame
  // 2 gives 3/8 = 0.375 here and half of that, 0.1875, in channel 1.
  EXPECT_EQ(crop[0], float(identityFrame + 1) / 8.0f);
  EXPECT_EQ(crop[kPlane], float(identityFrame + 1) / 16.0f);
  EXPECT_EQ(std::vector<float>(crop + 2 * kPlane, crop + 2 * kPlane + 63), std::vector<float>(ks, ks + 63));
  EXPECT_EQ(std::vector<float>(crop + 2 * kPlane + 63, crop + 2 * kPlane + 126), std::vector<float>(kd, kd + 63));
}

TEST(CApi, CreateAccessorsAndRenders) {
  TempBundle b("probe", "--variant probe");
  EXPECT_EQ(le_host_kp_rows(), 21);
  // Zero threads and a null provider are the defaults under test: they must end up as 1 thread and
  // an empty ep string.
  Ctx ctx(le_create(b.dir.c_str(), "b1_fp32", 0, nullptr));
  ASSERT_NE(ctx.p, nullptr) << err();
  EXPECT_EQ(err(), "");
  EXPECT_EQ(ctx.p->threads, 1);
  EXPECT_EQ(ctx.p->ep, "");
  EXPECT_EQ(le_nt(ctx.p), kNT);
  EXPECT_EQ(le_width(ctx.p), kW);
  EXPECT_EQ(le_height(ctx.p), kH);
  EXPECT_EQ(le_crop(ctx.p), kCrop);
  EXPECT_EQ(le_drive_frames(ctx.p), kFrames);
  for (auto acc : {le_nt, le_width, le_height, le_crop, le_drive_frames}) EXPECT_EQ(acc(nullptr), 0);
  Ctx negative(le_create(b.dir.c_str(), "b1_fp32", -3, ""));  // below 1 counts as 1, as 0 does
  ASSERT_NE(negative.p, nullptr) << err();
  EXPECT_EQ(negative.p->threads, 1);

  const std::vector<float> ks = kp(0.1f), kd = kp(-0.3f);
  // Out of order on purpose of the check: a render that followed a running counter or kept the
  // previous frame would echo the wrong pooled value.
  for (int i : {2, 0, 1}) {
    SCOPED_TRACE(i);
    expectProbe(le_render_kp_crop(ctx.p, i, ks.data(), kd.data()), i, ks.data(), kd.data());
  }
  // Idle frame i renders identity frame si[i] with the idle track's keypoints.
  for (int i = 0; i < kFrames; ++i) {
    SCOPED_TRACE(i);
    // The idle track stores 63 floats per frame in xs and xd, so frame 2 starts at float 126. si
    // names the identity frame, which can differ from i.
    const int si = ctx.p->drive.si[size_t(i)];
    expectProbe(le_render_drive_crop(ctx.p, i), si, ctx.p->drive.xs.data() + 63 * i, ctx.p->drive.xd.data() + 63 * i);
  }
}

TEST(CApi, PasteRgbaAndTargets) {
  TempBundle b("warp", "");
  Ctx ctx(le_create(b.dir.c_str(), "b1_fp32", 2, ""));
  ASSERT_NE(ctx.p, nullptr) << err();

  // Target frames decode once, to what the JPEG holds.
  int w = 0, h = 0;
  // The reference has to be decoded before the file is removed below; the removal is what proves
  // that the second request is served from memory.
  const std::vector<uint8_t> jpeg1 = le::loadImageRGB(b.file("target_frames/frame_000001.jpg"), w, h);
  const uint8_t* t1 = le_target_frame(ctx.p, 1);
  ASSERT_NE(t1, nullptr) << err();
  EXPECT_EQ(std::vector<uint8_t>(t1, t1 + kRGB), jpeg1);
  std::filesystem::remove(b.file("target_frames/frame_000001.jpg"));
  EXPECT_EQ(le_target_frame(ctx.p, 1), t1);  // cached: the file is not read again

  // A white crop pasted into frame 0: the face centre turns white, pixels beyond the
  // crop's footprint keep the target frame, and le_paste_last gives the same frame.
  const std::vector<float> white(3 * kPlane, 1.0f);
  std::vector<uint8_t> pasted(kRGB);
  ASSERT_EQ(le_paste_crop(ctx.p, 0, white.data(), pasted.data(), pasted.size()), 1) << err();
  const uint8_t* t0 = le_target_frame(ctx.p, 0);
  // M is a 2x3 row-major matrix from crop to frame coordinates: x = M[0]*u + M[1]*v + M[2], and y
  // likewise from M[3] to M[5].
  const float* M = ctx.p->identity.M(0);
  // Centre of the pixel grid 0..63, thus 31.5 and not 32.
  const float c = 0.5f * (kCrop - 1);
  const int cx = int(std::lround(M[0] * c + M[1] * c + M[2])), cy = int(std::lround(M[3] * c + M[4] * c + M[5]));
  for (int ch = 0; ch < 3; ++ch) EXPECT_EQ(pasted[(size_t(cy) * kW + cx) * 3 + ch], 255);
  size_t outside = 0, changed = 0;
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      // Crop coordinates of this pixel (M is a scale and shift here).
      const float u = (x - M[2]) / M[0], v = (y - M[5]) / M[4];
      const size_t o = (size_t(y) * kW + x) * 3;
      const bool differs = std::memcmp(&pasted[o], &t0[o], 3) != 0;
      changed += differs;
      // Last crop index is 63, so both sides leave a margin of 5 crop pixels. Pixels in that band
      // are counted in changed but not judged, which keeps edge interpolation out of the check.
      if (u < -5 || v < -5 || u > kCrop + 4 || v > kCrop + 4) {
        ++outside;
        EXPECT_FALSE(differs) << x << "," << y;
      }
    }
  // Guards against an empty proof: without these two, a crop covering the whole frame or a paste
  // that did nothing outside the centre could pass the loop.
  EXPECT_GT(outside, 0u);
  EXPECT_GT(changed, 100u);

  // Render, then the RGBA frame is le_paste_last's RGB with alpha 255.
  const std::vector<float> ks(ctx.p->drive.xs.begin(), ctx.p->drive.xs.begin() + 63);
  std::vector<float> kd = ks;
  // Element 40, the second coordinate of keypoint 13, is the one value in which driving and source
  // differ.
  kd[13 * 3 + 1] += 0.1f;
  // Filled with 7 so that an alpha byte the call failed to write cannot pass for 255.
  std::vector<uint8_t> rgba(kRGBA, 7);
  ASSERT_EQ(le_render_kp_rgba(ctx.p, 2, ks.data(), kd.data(), rgba.data(), rgba.size()), 1) << err();
  const uint8_t* last = le_paste_last(ctx.p, 2);
  ASSERT_NE(last, nullptr) << err();
  std::vector<uint8_t> viaCrop(kRGB);
  // last_crop holds the crop of the latest render, so pasting it by hand must reproduce what
  // le_paste_last returned.
  ASSERT_EQ(le_paste_crop(ctx.p, 2, ctx.p->last_crop, viaCrop.data(), viaCrop.size()), 1);
  EXPECT_EQ(std::vector<uint8_t>(last, last + kRGB), viaCrop);
  // Gathered into one flag, so a mismatch reports once instead of once per pixel.
  bool rgbaMatches = true;
  for (size_t p = 0; p < size_t(kW) * kH; ++p)
    rgbaMatches &= rgba[4 * p] == last[3 * p] && rgba[4 * p + 1] == last[3 * p + 1] &&
                   rgba[4 * p + 2] == last[3 * p + 2] && rgba[4 * p + 3] == 255;
  EXPECT_TRUE(rgbaMatches);
  // The paste must have altered the target frame; otherwise the equalities above could hold for a
  // paste that ignores the crop.
  EXPECT_NE(std::memcmp(last, le_target_frame(ctx.p, 2), kRGB), 0);

  // Idle frame 3 renders from si[3] = 0 and is pasted into target frame 0.
  ASSERT_EQ(ctx.p->drive.si[3], 0);
  ASSERT_EQ(le_render_drive_rgba(ctx.p, 3, rgba.data(), rgba.size()), 1) << err();
  std::vector<uint8_t> expected(kRGB);
  ASSERT_EQ(le_paste_crop(ctx.p, 0, ctx.p->last_crop, expected.data(), expected.size()), 1);
  bool driveMatches = true;
  // Maps an RGB byte index to its RGBA place by skipping one alpha byte per pixel: p = 4 is pixel
  // 1, channel 1, found at rgba[5].
  for (size_t p = 0; p < size_t(kW) * kH * 3; ++p) driveMatches &= rgba[p / 3 * 4 + p % 3] == expected[p];
  EXPECT_TRUE(driveMatches);

  // An output one byte short: the render happened, le_paste_last pastes its crop.
  ASSERT_NE(le_render_kp_crop(ctx.p, 1, ks.data(), ks.data()), nullptr);
  // A copy is needed, because the next render replaces the crop behind last_crop.
  const std::vector<float> before(ctx.p->last_crop, ctx.p->last_crop + 3 * kPlane);
  EXPECT_EQ(le_render_kp_rgba(ctx.p, 0, ks.data(), kd.data(), rgba.data(), kRGBA - 1), 0);
  EXPECT_EQ(err(), "le_render_*_rgba: out buffer too small");
  // A changed crop shows that the size refusal came after the render, so a caller with a short
  // buffer can still fetch the frame through le_paste_last.
  EXPECT_NE(std::vector<float>(ctx.p->last_crop, ctx.p->last_crop + 3 * kPlane), before);
  EXPECT_NE(le_paste_last(ctx.p, 0), nullptr) << err();
}

TEST(CApi, BadTargetFramesGiveErrorsNotCrashes) {
  TempBundle b("targets", "");
  Ctx ctx(le_create(b.dir.c_str(), "b1_fp32", 1, nullptr));
  ASSERT_NE(ctx.p, nullptr) << err();
  const std::string f0 = b.file("target_frames/frame_000000.jpg");
  const std::string f1 = b.file("target_frames/frame_000001.jpg");
  const std::string f2 = b.file("target_frames/frame_000002.jpg");
  std::vector<uint8_t> taller(size_t(kW) * (kH + 1) * 3, 90);
  // PNG data under a .jpg name still decodes, so this file reaches the size check rather than the
  // decode error.
  le::writePNG(f0, taller.data(), kW, kH + 1);  // decodable, one row too many
  writeBytes(f1, "\xff\xd8\xff\xe0 not really a jpeg");
  std::filesystem::remove(f2);
  // text is the shared tail of the message. Each entry point puts its own prefix before it, which
  // is why the same file is checked through three calls.
  struct Case {
    int index;
    std::string text;
  } cases[] = {
      {0, "target size mismatch " + f0},
      {1, "decode failed: " + f1},
      {2, "decode failed: " + f2},
  };
  const std::vector<float> crop(3 * kPlane, 0.5f);
  std::vector<uint8_t> out(kRGB), rgba(kRGBA);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    for (int attempt = 0; attempt < 2; ++attempt) {  // a failed frame stays unloaded
      EXPECT_EQ(le_target_frame(ctx.p, c.index), nullptr);
      EXPECT_EQ(err(), "le_target_frame: " + c.text);
    }
    EXPECT_EQ(le_paste_crop(ctx.p, c.index, crop.data(), out.data(), out.size()), 0);
    EXPECT_EQ(err(), "le_paste_crop: " + c.text);
    // Here the index is an idle frame, and the expected path relies on idle frames 0 to 2 using
    // the identity frame of the same number. The render succeeds and the paste step fails, hence
    // the le_paste_last prefix.
    EXPECT_EQ(le_render_drive_rgba(ctx.p, c.index, rgba.data(), rgba.size()), 0);
    EXPECT_EQ(err(), "le_paste_last: " + c.text);
  }
  // Repaired, the frame loads on the next request.
  std::vector<uint8_t> right(kRGB, 40);
  le::writePNG(f0, right.data(), kW, kH);
  const uint8_t* t = le_target_frame(ctx.p, 0);
  ASSERT_NE(t, nullptr) << err();
  EXPECT_EQ(t[0], 40);
  EXPECT_EQ(le_paste_crop(ctx.p, 0, crop.data(), out.data(), out.size()), 1) << err();
}

TEST(CApi, CreateRefusals) {
  TempBundle good("create", "");
  // The intact contents are kept in memory, and each row starts from them.
  const std::string manifest = readText(good.file("manifest.json"));
  const std::string mask = readText(good.file("mask_512.u8"));
  struct Case {
    const char* name;
    std::string manifest;  // replaces manifest.json when not empty
    std::string mask;      // replaces mask_512.u8 when not empty
    const char* key;
    std::string expected;  // "" = loads
  };
  // Edits the manifest as text. The lengths 7 and 8 cover exactly "H": 96 and "W": 128, so a
  // change in the generator's spacing or default size makes find miss and replace throw.
  auto withCanvas = [&](const std::string& h, const std::string& w) {
    std::string m = manifest;
    m.replace(m.find("\"H\": 96"), 7, "\"H\": " + h);
    m.replace(m.find("\"W\": 128"), 8, "\"W\": " + w);
    return m;
  };
  // 100000000 squared, times 3 channels and 3 frames, is 9e16 bytes: it fits in 64 bits and fails
  // only at reservation. With 2147483647 the product is about 4.15e19, above the 64-bit limit of
  // about 1.84e19.
  const size_t side = 100000000;
  const Case cases[] = {
      {"mask one byte short", "", mask.substr(1), "b1_fp32", "le_create: mask read failed"},
      {"mask one byte long", "", mask + "x", "b1_fp32", ""},
      {"missing model", "", "", "b3_fp32",
       "le_create: Renderer: cannot open " + good.dir + "/model_b3_fp32.onnx"},
      // NT x H x W x 3 beyond 64 bits: refused, not wrapped around into a small buffer.
      {"cache overflows", withCanvas("2147483647", "2147483647"), "", "b1_fp32",
       "le_create: target-frame cache size overflows"},
      // One frame of that canvas cannot be had: refused with its size.
      {"cache too big", withCanvas("100000000", "100000000"), "", "b1_fp32",
       "le_create: target-frame cache of " + std::to_string(side * side * 3 * kNT) +
           " bytes cannot be reserved"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both files are rewritten for each row, so damage from one row does not leak into the next.
    writeBytes(good.file("manifest.json"), c.manifest.empty() ? manifest : c.manifest);
    writeBytes(good.file("mask_512.u8"), c.mask.empty() ? mask : c.mask);
    Ctx ctx(le_create(good.dir.c_str(), c.key, 1, ""));
    EXPECT_EQ(ctx.p == nullptr, !c.expected.empty());
    // The row that loads follows one that failed, so its empty text also shows that a successful
    // create clears the earlier error.
    EXPECT_EQ(err(), c.expected);
  }
  EXPECT_EQ(le_create(nullptr, "b1_fp32", 1, ""), nullptr);
  EXPECT_EQ(err(), "le_create: NULL bundle_dir/model_key");
  EXPECT_EQ(le_create(good.dir.c_str(), nullptr, 1, ""), nullptr);
  EXPECT_EQ(err(), "le_create: NULL bundle_dir/model_key");
  EXPECT_EQ(le_create((good.dir + "/nowhere").c_str(), "b1_fp32", 1, ""), nullptr);
  EXPECT_EQ(err(), "le_create: cannot open " + good.dir + "/nowhere/manifest.json");
  // manifest.json still has the oversized canvas of the last row. Getting the provider message
  // therefore shows that the renderer is set up before the cache is reserved.
  EXPECT_EQ(le_create(good.dir.c_str(), "b1_fp32", 1, "cpu"), nullptr);
  EXPECT_EQ(err(), "le_create: Renderer: unknown ep 'cpu'");
}

TEST(CApi, BadArgumentsOnEveryCall) {
  TempBundle b("args", "");
  Ctx ctx(le_create(b.dir.c_str(), "b1_fp32", 1, nullptr));
  ASSERT_NE(ctx.p, nullptr) << err();
  le_ctx* c = ctx.p;
  const std::vector<float> k = kp(0.0f), crop(3 * kPlane, 0.5f);
  // Sized for RGBA, which also covers the RGB calls; those pass kRGB as the capacity to put the
  // limit where they need it.
  std::vector<uint8_t> out(kRGBA);

  // Before any render there is no crop to paste.
  EXPECT_EQ(le_paste_last(c, 0), nullptr);
  EXPECT_EQ(err(), "le_paste_last: bad args / no prior render");

  // Reduces pointer and int results to one flag, so calls with different return types share a
  // table.
  struct Case {
    const char* name;
    bool failed;  // the call returned its failure value
    const char* text;
  };
  // Hides the kp() helper for the rest of this test, so keypoints have to be built before this
  // point.
  const char* kp = "le_render_kp_crop: bad args";
  const char* drive = "le_render_drive_crop: bad frame index";
  const char* paste = "le_paste_crop: bad args / out too small";
  const char* last = "le_paste_last: bad args / no prior render";
  const char* target = "le_target_frame: bad args";
  const char* small = "le_render_*_rgba: out buffer too small";
  // Each call runs right before its row is checked.
  std::vector<std::function<Case()>> calls = {
      [&] { return Case{"kp null ctx", !le_render_kp_crop(nullptr, 0, k.data(), k.data()), kp}; },
      [&] { return Case{"kp index -1", !le_render_kp_crop(c, -1, k.data(), k.data()), kp}; },
      [&] { return Case{"kp index NT", !le_render_kp_crop(c, kNT, k.data(), k.data()), kp}; },
      [&] { return Case{"kp null source", !le_render_kp_crop(c, 0, nullptr, k.data()), kp}; },
      [&] { return Case{"kp null driving", !le_render_kp_crop(c, 0, k.data(), nullptr), kp}; },
      [&] { return Case{"drive null ctx", !le_render_drive_crop(nullptr, 0), drive}; },
      [&] { return Case{"drive -1", !le_render_drive_crop(c, -1), drive}; },
      [&] { return Case{"drive frames", !le_render_drive_crop(c, kFrames), drive}; },
      [&] { return Case{"paste null ctx", !le_paste_crop(nullptr, 0, crop.data(), out.data(), kRGB), paste}; },
      [&] { return Case{"paste -1", !le_paste_crop(c, -1, crop.data(), out.data(), kRGB), paste}; },
      [&] { return Case{"paste NT", !le_paste_crop(c, kNT, crop.data(), out.data(), kRGB), paste}; },
      [&] { return Case{"paste null crop", !le_paste_crop(c, 0, nullptr, out.data(), kRGB), paste}; },
      [&] { return Case{"paste null out", !le_paste_crop(c, 0, crop.data(), nullptr, kRGB), paste}; },
      [&] { return Case{"paste out short", !le_paste_crop(c, 0, crop.data(), out.data(), kRGB - 1), paste}; },
      [&] { return Case{"last null ctx", !le_paste_last(nullptr, 0), last}; },
      [&] { return Case{"target null ctx", !le_target_frame(nullptr, 0), target}; },
      [&] { return Case{"target -1", !le_target_frame(c, -1), target}; },
      [&] { return Case{"target NT", !le_target_frame(c, kNT), target}; },
      [&] { return Case{"kp rgba index NT", !le_render_kp_rgba(c, kNT, k.data(), k.data(), out.data(), kRGBA), kp}; },
      [&] { return Case{"kp rgba null kp", !le_render_kp_rgba(c, 0, nullptr, k.data(), out.data(), kRGBA), kp}; },
      [&] { return Case{"kp rgba null out", !le_render_kp_rgba(c, 0, k.data(), k.data(), nullptr, kRGBA), small}; },
      [&] { return Case{"drive rgba -1", !le_render_drive_rgba(c, -1, out.data(), kRGBA), drive}; },
      [&] { return Case{"drive rgba short", !le_render_drive_rgba(c, 0, out.data(), kRGBA - 1), small}; },
      // After a render exists, le_paste_last still checks its index.
      [&] { return Case{"last -1", !le_paste_last(c, -1), last}; },
      [&] { return Case{"last NT", !le_paste_last(c, kNT), last}; },
  };
  // Row order matters. The two rows refused for their output buffer have rendered first, so the
  // le_paste_last rows after them fail on the index and not for want of a render. The final row
  // also leaves the text that the null-context checks below expect to find.
  for (auto& call : calls) {
    const Case r = call();
    SCOPED_TRACE(r.name);
    EXPECT_TRUE(r.failed);
    EXPECT_EQ(err(), r.text);
  }
  // The RGBA calls leave the last error alone for a NULL context.
  EXPECT_EQ(le_render_kp_rgba(nullptr, 0, k.data(), k.data(), out.data(), kRGBA), 0);
  EXPECT_EQ(err(), "le_paste_last: bad args / no prior render");
  EXPECT_EQ(le_render_drive_rgba(nullptr, 0, out.data(), kRGBA), 0);
  EXPECT_EQ(err(), "le_paste_last: bad args / no prior render");
  // A good call clears the text; the context still works after all the refusals.
  EXPECT_EQ(le_render_drive_rgba(c, 0, out.data(), kRGBA), 1);
  EXPECT_EQ(err(), "");
  le_destroy(nullptr);
}

TEST(CApi, ResolveMember) {
  TempBundle b("resolve", "--names canonical");
  // The bundle is written with canonical names while the rows ask for the legacy ones, so a
  // returned path proves the alias lookup.
  const std::string legacyP = b.dir + "/P.f16", canonicalP = b.dir + "/source_frames.f16";
  // ret is 1 when the file exists, 0 when it does not but its path was still written, and -1 when
  // no path could be delivered. A capacity too small for path plus NUL leaves an empty string, not
  // a cut-off path.
  struct Case {
    const char* name;
    std::string member;
    size_t cap;
    int ret;
    std::string out;
  } cases[] = {
      {"canonical file serves", "P.f16", 4096, 1, canonicalP},
      {"model alias", "model_b1_fp32.onnx", 4096, 1, b.dir + "/render_model.batch1.fp32.onnx"},
      {"missing member", "fs_red.f16", 4096, 0, b.dir + "/fs_red.f16"},
      {"exact fit", "P.f16", canonicalP.size() + 1, 1, canonicalP},
      {"no room for the NUL", "P.f16", canonicalP.size(), -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One byte more than the call is told about, and no NUL beforehand: the spare byte reveals an
    // overrun, and the call itself must terminate the string.
    std::vector<char> out(c.cap + 1, 'z');
    EXPECT_EQ(le_bundle_resolve_member(b.dir.c_str(), c.member.c_str(), out.data(), c.cap), c.ret);
    EXPECT_EQ(std::string(out.data()), c.out);
    EXPECT_EQ(out[c.cap], 'z');  // nothing beyond the capacity
  }
  le_create(nullptr, nullptr, 0, nullptr);  // sets a text that resolution must keep
  char buf[16] = "untouched";
  // Null arguments and zero capacity return -1 with the buffer untouched, unlike the short-buffer
  // row above, which empties it.
  EXPECT_EQ(le_bundle_resolve_member(b.dir.c_str(), nullptr, buf, sizeof buf), -1);
  EXPECT_EQ(le_bundle_resolve_member(nullptr, "P.f16", buf, sizeof buf), -1);
  EXPECT_EQ(le_bundle_resolve_member(b.dir.c_str(), "P.f16", nullptr, sizeof buf), -1);
  EXPECT_EQ(le_bundle_resolve_member(b.dir.c_str(), "P.f16", buf, 0), -1);
  EXPECT_STREQ(buf, "untouched");
  EXPECT_EQ(err(), "le_create: NULL bundle_dir/model_key");
}

TEST(CApi, LastErrorIsPerThread) {
  le_create(nullptr, nullptr, 0, nullptr);
  // A non-empty start value, so that the empty result must have come from the thread. join()
  // finishes the write before it is read.
  std::string other = "unset";
  std::thread([&] { other = le_last_error(); }).join();
  EXPECT_EQ(other, "");
  EXPECT_EQ(err(), "le_create: NULL bundle_dir/model_key");
}

TEST(TargetCache, ReservesWithoutCommitting) {
  // Mode 2 makes Linux count reservations against a commit limit, so the mapping below could be
  // refused for reasons outside the code. rfind with position 0 is a starts-with test; if the file
  // cannot be read, the text is empty and the test runs.
  if (readText("/proc/sys/vm/overcommit_memory").rfind("2", 0) == 0) GTEST_SKIP() << "strict overcommit";
  // Far more than this machine could commit: only touched pages cost memory.
  const size_t bytes = size_t(1) << 40;
  le::ZeroPages z(bytes);
  ASSERT_NE(z.data(), nullptr);
  // First and last byte are both read, which shows that the whole range is mapped and starts
  // zeroed.
  EXPECT_EQ(z.data()[0], 0);
  EXPECT_EQ(z.data()[bytes - 1], 0);
  // Writing in the middle checks that the pages are writable as well, at the cost of about one
  // page of memory.
  z.data()[bytes / 2] = 9;
  EXPECT_EQ(z.data()[bytes / 2], 9);
}

}  // namespace
