/*
 * Writes small bundles to a scratch directory and checks how the loader reads them: the text scan
 * for manifest keys, the limits on values, the older and newer member names, the tensor files, the
 * rescaling of paste transforms and the half-float conversion. A typical test builds a TinyBundle,
 * changes something on disk, loads the manifest and passes it to Identity and loadDrive, which
 * open the remaining files. Failures arrive as exceptions whose full text is compared, so
 * rewording a loader message breaks tests here. The opt-in environment variable is shared by the
 * whole process and is cleared after use.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "le_bundle.h"

namespace {

// Turns a thrown std::exception into its text and a normal return into a marker, so one string
// comparison covers success and refusal.
std::string errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

void writeFile(const std::string& path, const void* data, size_t n) {
  std::ofstream o(path, std::ios::binary | std::ios::trunc);
  o.write(static_cast<const char*>(data), static_cast<std::streamsize>(n));
}

void writeText(const std::string& path, const std::string& s) { writeFile(path, s.data(), s.size()); }

size_t fileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
}

// Deletes what an earlier call with the same name left, so a loop can reuse one name and each pass
// starts empty. The process id separates runs that go on side by side.
std::string freshDir(const std::string& name) {
  const std::string dir = std::string(LE_TEST_TMP) + "/bundle_" + name + "_" + std::to_string(::getpid());
  std::system(("rm -rf '" + dir + "' && mkdir -p '" + dir + "/drive'").c_str());
  return dir;
}

// A tiny bundle whose members hold frame-revealing values: NT 2, canvas 10 x 8, crop 4.
struct TinyBundle {
  std::string dir;
  // With these values a frame has 3 x 4 x 4 = 48 elements in P.f16, and each drive keypoint file
  // holds 3 x 63 = 189 floats.
  int nt = 2, h = 8, w = 10, crop = 4, frames = 3;
  std::string extra;  // more manifest keys, written before the stamp
  std::string stamp = "\"M_src_w\": 10, \"M_src_h\": 8";

  explicit TinyBundle(const std::string& name) : dir(freshDir(name)) {}

  // extra and stamp are pasted in as raw text, so a test can add aliases or leave the stamp out.
  // Empty parts add no comma, which keeps the text valid JSON.
  std::string manifest() const {
    std::string s = "{\"format\": \"le-bundle-v0\", \"agent\": \"tiny\", \"NT\": " + std::to_string(nt) +
                    ", \"H\": " + std::to_string(h) + ", \"W\": " + std::to_string(w) +
                    ", \"crop\": " + std::to_string(crop) +
                    ", \"amount\": 1.5, \"sigma\": 2.5, \"ksize\": 7, \"frames\": " + std::to_string(frames);
    if (!extra.empty()) s += ", " + extra;
    if (!stamp.empty()) s += ", " + stamp;
    return s + "}";
  }

  // Writes the members under their older names, with sizes that follow from nt, crop and frames. A
  // second call replaces the files, including any that a test had overwritten.
  void write() const {
    writeText(dir + "/manifest.json", manifest());
    std::vector<uint16_t> pooled(static_cast<size_t>(nt) * 65536), p(static_cast<size_t>(nt) * 3 * crop * crop),
        fs(static_cast<size_t>(nt) * 262144);
    // Only the first element of a frame is nonzero. Frame i starts with 0x3c00 + i, 0x4000 + i or
    // 0x4400 + i, so a wrong offset inside a frame reads 0 and a mixed-up tensor shows another
    // base.
    for (int i = 0; i < nt; ++i) {
      pooled[static_cast<size_t>(i) * 65536] = static_cast<uint16_t>(0x3c00 + i);
      p[static_cast<size_t>(i) * 3 * crop * crop] = static_cast<uint16_t>(0x4000 + i);
      fs[static_cast<size_t>(i) * 262144] = static_cast<uint16_t>(0x4400 + i);
    }
    writeFile(dir + "/pooled64.f16", pooled.data(), pooled.size() * 2);
    writeFile(dir + "/P.f16", p.data(), p.size() * 2);
    writeFile(dir + "/fs_red.f16", fs.data(), fs.size() * 2);
    std::vector<float> m;
    for (int i = 0; i < nt; ++i) m.insert(m.end(), {1.0f, 0.0f, 2.0f + i, 0.0f, 1.0f, 3.0f});
    writeFile(dir + "/M.f32", m.data(), m.size() * 4);
    std::vector<uint8_t> mask(static_cast<size_t>(crop) * crop, 255);
    writeFile(dir + "/mask_512.u8", mask.data(), mask.size());
    std::vector<float> xs(static_cast<size_t>(frames) * 63), xd(xs.size());
    // Division by 64 is exact in float, so loaded values can be tested for equality; element 188
    // is 2.9375. xd is the negative of xs, which exposes swapped files.
    for (size_t k = 0; k < xs.size(); ++k) {
      xs[k] = static_cast<float>(k) / 64.0f;
      xd[k] = -static_cast<float>(k) / 64.0f;
    }
    writeFile(dir + "/drive/xs.f32", xs.data(), xs.size() * 4);
    writeFile(dir + "/drive/xd.f32", xd.data(), xd.size() * 4);
    std::vector<int32_t> si;
    for (int k = 0; k < frames; ++k) si.push_back(k % nt);
    writeFile(dir + "/drive/si.i32", si.data(), si.size() * 4);
  }
};

// The load error with the bundle directory written as "$".
std::string manifestError(const std::string& name, const std::string& text) {
  const std::string dir = freshDir(name);
  writeText(dir + "/manifest.json", text);
  std::string e = errorOf([&] { le::loadManifest(dir); });
  // The directory name contains the process id, so it is replaced to let the tables hold fixed
  // texts. The loop ends because the replacement does not contain the path.
  for (size_t at; (at = e.find(dir)) != std::string::npos;) e.replace(at, dir.size(), "$");
  return e;
}

// The expected text for exactly two occurrences; list gives the byte offsets of their values. The
// three escaped bytes are a dash in UTF-8.
std::string ambiguous(const std::string& key, const std::string& list) {
  return "manifest: key \"" + key + "\" is AMBIGUOUS \xe2\x80\x94 2 scalar occurrences (" + list +
         "). A loader that picks one silently installs a number nobody checks. Rename the colliding key "
         "(a nested block must not reuse a name the bundle loader reads: NT/frame_count, H, W, "
         "crop/crop_size, amount, sigma, ksize, frames, M_src_w/paste_source_width, "
         "M_src_h/paste_source_height), or produce the bundle with the legacy manifest layout.";
}

// Pieces of a manifest that a case joins around its own fields. kHead opens the object, kTail
// closes it, and kBody ends with a comma and leaves NT out, so that each case supplies its own.
const std::string kHead = "{\"format\": \"le-bundle-v0\", \"agent\": \"a\", ";
const std::string kTail = "\"M_src_w\": 10, \"M_src_h\": 8}";
const std::string kBody = "\"H\": 8, \"W\": 10, \"crop\": 4, \"amount\": 1, \"sigma\": 2, \"ksize\": 3, \"frames\": 0, ";

// scalarValuePos prefers a scalar at the top level, falls back to a nested one when the top level
// has none, and skips keys whose value is an object or an array.
TEST(KeyScanner, Cases) {
  struct Case {
    const char* name;
    std::string text;
    size_t expected;  // offset of the value, npos when absent
  };
  const std::string s1 = "{\"NT\": 5, \"x\": {\"NT\": 7}}";
  const std::string s2 = "{\"x\": {\"NT\": 7}}";
  const std::string s3 = "{\"v\": \"a\\\"NT\\\": 1\", \"NT\": 3}";
  const std::string s4 = "{\"NT\": {\"a\": 1}}";
  const std::string s5 = "{\"NT\": [1, 2]}";
  const std::string s6 = "{\"NT\"   :   \n 9}";
  const std::string s7 = "{\"s\":\"[{\",\"NT\":1,\"x\":{\"NT\":2}}";
  // The string value ends with an escaped backslash. Taking its last backslash as an escape for
  // the quote would run the string on over NT.
  const std::string s8 = "{\"x\": \"a\\\\\", \"NT\": 6}";
  // The extra brace takes the depth to -1, so the first NT sits at depth 0 and the second, inside
  // two more objects, at depth 1. Depth 1 is the top level, which is why the 4 wins.
  const std::string s9 = "{\"a\": 1}}, {\"NT\": 5}, \"x\": {\"y\": {\"NT\": 4}}}";
  const Case cases[] = {
      {"top level wins over nested", s1, s1.find('5')},
      {"only nested occurrence is used", s2, s2.find('7')},
      {"key inside a string with escaped quotes", s3, s3.rfind('3')},
      {"object value is absent", s4, le::manifest_key::npos},
      {"array value is absent", s5, le::manifest_key::npos},
      {"blanks around the colon", s6, s6.find('9')},
      {"text ends inside a string", "{\"NT\": 1, \"abc", 7},
      {"text ends after the colon", "{\"NT\":  ", le::manifest_key::npos},
      {"backslash as the last byte", "{\"NT\": 4, \"\\", 7},
      {"quote as the last byte", "{\"NT\"", le::manifest_key::npos},
      {"brackets inside a string do not nest", s7, s7.find('1')},
      {"escaped backslash before a closing quote", s8, s8.rfind('6')},
      {"a longer key is another key", "{\"NTX\": 1}", le::manifest_key::npos},
      {"an unbalanced brace lowers the depth", s9, s9.find('4')},
  };
  for (const Case& c : cases) EXPECT_EQ(le::manifest_key::scalarValuePos(c.text, "NT"), c.expected) << c.name;

  struct HitCase {
    std::string text;
    std::vector<le::manifest_key::KeyHit> hits;
  };
  // keyHits also reports occurrences whose value is an object, an array or missing. In the first
  // text the offset 8 equals the text's length. In the second an array raises the depth just as an
  // object does, so the last key, inside an object in an array, is at depth 3.
  const HitCase hitCases[] = {
      {"{\"NT\":  ", {{8, 1, false}}},
      {"{\"NT\": {\"NT\": [1]}, \"a\": [{\"NT\": 2}]}", {{7, 1, false}, {14, 2, false}, {33, 3, true}}},
  };
  for (const HitCase& c : hitCases) {
    const auto hits = le::manifest_key::keyHits(c.text, "NT");
    ASSERT_EQ(hits.size(), c.hits.size()) << c.text;
    for (size_t i = 0; i < hits.size(); ++i) {
      EXPECT_EQ(hits[i].pos, c.hits[i].pos) << c.text << " #" << i;
      EXPECT_EQ(hits[i].depth, c.hits[i].depth) << c.text << " #" << i;
      EXPECT_EQ(hits[i].scalar, c.hits[i].scalar) << c.text << " #" << i;
    }
  }
}

// Two candidates at the deciding level are an error, not a choice. In the first text the nested
// value at byte 22 is not listed, because the top-level occurrences decide alone.
TEST(KeyScanner, Ambiguity) {
  struct Case {
    const char* name;
    std::string text;
    std::string list;
  };
  const Case cases[] = {
      {"twice at the top level", "{\"NT\": 1, \"x\": {\"NT\": 3}, \"NT\": 2}", "byte 7, byte 32"},
      {"twice nested only", "{\"a\": {\"NT\": 1}, \"b\": {\"NT\": 2}}", "byte 13, byte 29"},
  };
  for (const Case& c : cases) {
    const std::string e = errorOf([&] { le::manifest_key::scalarValuePos(c.text, "NT"); });
    EXPECT_EQ(e, ambiguous("NT", c.list))
        << c.name;
  }
}

TEST(Manifest, LoadsEveryField) {
  TinyBundle b("fields");
  b.extra = "\"paste_source_width\": 99";  // alias of a key that is present: the primary wins
  b.write();
  const le::Manifest m = le::loadManifest(b.dir);
  EXPECT_EQ(m.dir, b.dir);
  EXPECT_EQ(m.agent, "tiny");
  EXPECT_EQ(m.NT, 2);
  EXPECT_EQ(m.H, 8);
  EXPECT_EQ(m.W, 10);
  EXPECT_EQ(m.crop, 4);
  EXPECT_EQ(m.unsharp.amount, 1.5f);
  EXPECT_EQ(m.unsharp.sigma, 2.5f);
  EXPECT_EQ(m.unsharp.ksize, 7);
  EXPECT_EQ(m.frames, 3);
  EXPECT_EQ(m.M_src_w, 10);
  EXPECT_EQ(m.M_src_h, 8);
  EXPECT_EQ(m.modelPath("b24_fp32"), b.dir + "/model_b24_fp32.onnx");
}

// A fraction is cut off without failing the range check, so 2147483647.9 still loads as
// 2147483647. A value of -1e300 counts as absent and lets the alias supply the number.
TEST(Manifest, ValueRules) {
  struct Case {
    const char* name;
    std::string numbers;  // NT and crop keys
    int nt, crop;
  };
  const Case cases[] = {
      {"fraction truncates", "\"NT\": 25.9, \"crop_size\": 4", 25, 4},
      {"-1e300 falls through to the alias", "\"NT\": -1e300, \"frame_count\": 6, \"crop\": 4", 6, 4},
      {"alias alone", "\"frame_count\": 3, \"crop_size\": 8", 3, 8},
      {"crop wins over crop_size", "\"NT\": 1, \"crop\": 16, \"crop_size\": 8", 1, 16},
      {"just below the int32 edge", "\"NT\": 2147483647.9, \"crop\": 4", 2147483647, 4},
  };
  for (const Case& c : cases) {
    const std::string dir = freshDir("values");
    writeText(dir + "/manifest.json",
              kHead + c.numbers + ", \"H\": 8, \"W\": 10, \"amount\": 1, \"sigma\": 2, \"ksize\": 3, \"frames\": 0, " + kTail);
    const le::Manifest m = le::loadManifest(dir);
    EXPECT_EQ(m.NT, c.nt) << c.name;
    EXPECT_EQ(m.crop, c.crop) << c.name;
  }
}

// A row expects the first complaint the loader comes to, so the rows also fix the order of its
// checks: the text without H lacks amount and sigma too, yet H is reported.
TEST(Manifest, Refusals) {
  // The offsets in the expected text are searched for, not counted by hand. H has the value 8 as
  // well, so the search for the first height value must run from the end.
  const std::string amb = kHead + "\"NT\": 1, " + kBody + "\"M_src_h\": 8, \"M_src_h\": 9}";
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"wrong format", "{\"format\": \"le-bundle-v1\"}", "not an le-bundle-v0: $"},
      {"manifest is a directory", "", "cannot open $/manifest.json"},
      {"missing format", "{\"agent\": \"a\"}", "manifest: missing key format"},
      {"format not a string", "{\"format\": 5}", "manifest: bad string format"},
      {"missing NT", kHead + kBody + kTail, "manifest: missing key NT/frame_count"},
      {"missing H", kHead + "\"NT\": 1, \"W\": 10, \"crop\": 4, " + kTail, "manifest: missing key H"},
      {"NT as a string", kHead + "\"NT\": \"25\", " + kBody + kTail, "manifest: bad dims"},
      {"zero crop", kHead + "\"NT\": 1, \"H\": 8, \"W\": 10, \"crop\": 0, \"amount\": 1, \"sigma\": 2, \"ksize\": 3, \"frames\": 0, " + kTail,
       "manifest: bad dims"},
      {"NT beyond int32", kHead + "\"NT\": 3e9, " + kBody + kTail,
       "manifest: NT is not a finite number in the 32-bit integer range"},
      {"NT infinite", kHead + "\"NT\": 1e999, " + kBody + kTail,
       "manifest: NT is not a finite number in the 32-bit integer range"},
      {"W not a number", kHead + "\"NT\": 1, \"H\": 8, \"W\": nan, \"crop\": 4, \"amount\": 1, \"sigma\": 2, \"ksize\": 3, \"frames\": 0, " + kTail,
       "manifest: W is not a finite number in the 32-bit integer range"},
      {"amount infinite", kHead + "\"NT\": 1, \"H\": 8, \"W\": 10, \"crop\": 4, \"amount\": -inf, \"sigma\": 2, \"ksize\": 3, \"frames\": 0, " + kTail,
       "manifest: amount is not a finite number"},
      {"sigma beyond float", kHead + "\"NT\": 1, \"H\": 8, \"W\": 10, \"crop\": 4, \"amount\": 1, \"sigma\": 1e300, \"ksize\": 3, \"frames\": 0, " + kTail,
       "manifest: sigma is not a finite number"},
      {"zero stamp", kHead + "\"NT\": 1, " + kBody + "\"M_src_w\": 0, \"M_src_h\": 0}",
       "manifest: bad paste-space stamp (M_src_w/M_src_h must be > 0)"},
      {"ambiguous height key throws before the absent width",
       amb, ambiguous("M_src_h", "byte " + std::to_string(amb.rfind(": 8,") + 2) + ", byte " +
                                     std::to_string(amb.find(": 9}") + 2))},
      {"int32 upper edge", kHead + "\"NT\": 2147483648, " + kBody + kTail,
       "manifest: NT is not a finite number in the 32-bit integer range"},
      {"int32 lower edge", kHead + "\"NT\": -2147483649, " + kBody + kTail,
       "manifest: NT is not a finite number in the 32-bit integer range"},
      {"just above the lower edge truncates, then fails the range", kHead + "\"NT\": -2147483648.9, " + kBody + kTail,
       "manifest: bad dims"},
  };
  for (const Case& c : cases) {
    // An empty text marks the row in which manifest.json is a directory. It is built here because
    // manifestError would write a regular file at that path.
    if (c.text.empty()) {
      const std::string dir = freshDir("refusal");
      ::mkdir((dir + "/manifest.json").c_str(), 0755);
      std::string e = errorOf([&] { le::loadManifest(dir); });
      EXPECT_EQ(e, "cannot open " + dir + "/manifest.json") << c.name;
      continue;
    }
    EXPECT_EQ(manifestError("refusal", c.text), c.expected) << c.name;
  }
  EXPECT_EQ(errorOf([] { le::loadManifest("/nonexistent-bundle"); }), "cannot open /nonexistent-bundle/manifest.json");
}

// The opt-in counts when the variable is exactly 1, and other spellings are refused. Without it
// both a width and a height are needed, under either name, and -1e300 again counts as absent.
TEST(Manifest, MissingStamp) {
  struct Case {
    const char* name;
    std::string stamp;
    const char* env;  // nullptr: unset
    bool loads;
  };
  const Case cases[] = {
      {"absent, no opt-in", "", nullptr, false},
      {"absent, opt-in 1", "", "1", true},
      {"opt-in true", "", "true", false},
      {"opt-in 01", "", "01", false},
      {"opt-in with a blank", "", "1 ", false},
      {"width without any height", "\"M_src_w\": 10", nullptr, false},
      {"aliases only", "\"paste_source_width\": 20, \"paste_source_height\": 16", nullptr, true},
      {"-1e300 width falls through to the alias", "\"M_src_w\": -1e300, \"paste_source_width\": 20, \"M_src_h\": 8",
       nullptr, true},
      {"-1e300 width without an alias", "\"M_src_w\": -1e300, \"M_src_h\": 8", nullptr, false},
  };
  for (const Case& c : cases) {
    TinyBundle b("stamp");
    b.stamp = c.stamp;
    b.write();
    // The variable is set for this load alone and removed after it, since a leftover value would
    // let later cases load that must fail.
    if (c.env) ::setenv("QUORVEL2_MSRC_MISSING_OK", c.env, 1);
    else ::unsetenv("QUORVEL2_MSRC_MISSING_OK");
    const std::string e = errorOf([&] { le::loadManifest(b.dir); });
    ::unsetenv("QUORVEL2_MSRC_MISSING_OK");
    if (c.loads) {
      EXPECT_EQ(e, "<no error>") << c.name;
    } else {
      EXPECT_EQ(e, b.dir + "/manifest.json declares no paste-space stamp (M_src_w/M_src_h, aka "
                           "paste_source_width/height) \xe2\x80\x94 the canvas is 10x8, so M cannot be placed: "
                           "absence is not evidence that M was authored at that size. Re-stamp the bundle "
                           "(models/quorvel-2/inference/backfill_msrc), or set QUORVEL2_MSRC_MISSING_OK=1 to "
                           "restore the legacy assumption.")
          << c.name;
    }
  }
  // The opt-in is not silent: the load prints a warning and takes the canvas size, 10 x 8, as the
  // stamp. Capturing must therefore begin before the load.
  TinyBundle b("stamp_optin");
  b.stamp = "";
  b.write();
  ::setenv("QUORVEL2_MSRC_MISSING_OK", "1", 1);
  testing::internal::CaptureStderr();
  const le::Manifest m = le::loadManifest(b.dir);
  const std::string warning = testing::internal::GetCapturedStderr();
  ::unsetenv("QUORVEL2_MSRC_MISSING_OK");
  EXPECT_EQ(warning, "[le] WARNING QUORVEL2_MSRC_MISSING_OK=1: " + b.dir +
                         "/manifest.json carries no paste-space stamp; ASSUMING M was authored on this 10x8 canvas. "
                         "If it was not, the face pastes off-target (zk#144) and nothing will say so.\n");
  EXPECT_EQ(m.M_src_w, 10);
  EXPECT_EQ(m.M_src_h, 8);
}

// For models, digits must follow the b, and the underscore right after them turns into a dot while
// later ones stay: model_b1_a_b becomes render_model.batch1.a_b. Under drive the folder changes
// even for unknown names, and known ones are mapped with or without an extension. Other names come
// back as they are, and case matters.
TEST(MemberNames, Canonical) {
  struct Case {
    const char* legacy;
    const char* canonical;
  };
  const Case cases[] = {
      {"P.f16", "source_frames.f16"},
      {"P_hevc.mov", "source_frames.hevc"},
      {"a2x_enc_stream.onnx", "audio_motion_encoder.onnx"},
      {"a2x_dec.onnx", "audio_motion_decoder.onnx"},
      {"M.f32", "paste_transform.f32"},
      {"mask_512.u8", "paste_mask.u8"},
      {"pooled64.f16", "pooled_features.f16"},
      {"fs_red.f16", "feature_synth.f16"},
      {"xs_target.bin", "target_keypoints.bin"},
      {"model_b24_fp32.onnx", "render_model.batch24.fp32.onnx"},
      {"model_b1_int8.onnx", "render_model.batch1.int8.onnx"},
      {"model_b2.onnx", "render_model.batch2.onnx"},
      {"model_b1_a_b.onnx", "render_model.batch1.a_b.onnx"},
      {"model_b.onnx", "model_b.onnx"},
      {"render_model.batch1.onnx", "render_model.batch1.onnx"},
      {"drive/xs.f32", "idle_loop/source_keypoints.f32"},
      {"drive/xd.f32", "idle_loop/driven_keypoints.f32"},
      {"drive/si.i32", "idle_loop/source_index.i32"},
      {"drive/foo", "idle_loop/foo"},
      {"drive/xs", "idle_loop/source_keypoints"},
      {"target_frames/frame_000000.jpg", "target_frames/frame_000000.jpg"},
      {"p.f16", "p.f16"},
  };
  for (const Case& c : cases) EXPECT_EQ(le::canonicalMember(c.legacy), c.canonical) << c.legacy;
}

// The files are added step by step, and the answers depend on that order: the older name if it
// exists, else the newer one if that exists, else the older path again, so that a later open error
// names the older file.
TEST(MemberNames, Resolve) {
  const std::string dir = freshDir("resolve");
  EXPECT_EQ(le::resolveMember(dir, "P.f16"), dir + "/P.f16");  // neither exists
  writeText(dir + "/source_frames.f16", "x");
  EXPECT_EQ(le::resolveMember(dir, "P.f16"), dir + "/source_frames.f16");
  writeText(dir + "/P.f16", "x");
  EXPECT_EQ(le::resolveMember(dir, "P.f16"), dir + "/P.f16");  // legacy wins
  EXPECT_EQ(le::resolveMember(dir, "drive/foo"), dir + "/drive/foo");
  EXPECT_EQ(le::resolveMember(dir, "model_b.onnx"), dir + "/model_b.onnx");
  ::mkdir((dir + "/idle_loop").c_str(), 0755);
  writeText(dir + "/idle_loop/source_index.i32", "");
  EXPECT_EQ(le::resolveMember(dir, "drive/si.i32"), dir + "/idle_loop/source_index.i32");
}

TEST(Identity, LoadsAndMapsFrames) {
  TinyBundle b("identity");
  b.write();
  const le::Manifest m = le::loadManifest(b.dir);
  const le::Identity id(m);
  EXPECT_EQ(id.frameCount(), 2);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(id.pooled64(i)[0], 0x3c00 + i);
    EXPECT_EQ(id.P(i)[0], 0x4000 + i);
    EXPECT_EQ(id.fsRed(i)[0], 0x4400 + i);
    EXPECT_EQ(id.M(i)[2], 2.0f + i);  // stamp equals the canvas: untouched
  }
  const le::Drive d = le::loadDrive(m);
  EXPECT_EQ(d.frames, 3);
  ASSERT_EQ(d.xs.size(), 189u);
  EXPECT_EQ(d.xs[188], 188.0f / 64);
  EXPECT_EQ(d.xd[5], -5.0f / 64);
  EXPECT_EQ(d.si, (std::vector<int32_t>{0, 1, 0}));
}

// P.f16 and fs_red.f16 may be missing; their accessors then return null, which callers must
// expect. pooled64.f16 and M.f32 have no such allowance, as the refusals below show.
TEST(Identity, OptionalTensorsAndCanonicalNames) {
  TinyBundle b("canonical");
  b.write();
  ::unlink((b.dir + "/P.f16").c_str());
  ::unlink((b.dir + "/fs_red.f16").c_str());
  ::rename((b.dir + "/pooled64.f16").c_str(), (b.dir + "/pooled_features.f16").c_str());
  ::rename((b.dir + "/M.f32").c_str(), (b.dir + "/paste_transform.f32").c_str());
  ::rename((b.dir + "/drive").c_str(), (b.dir + "/idle_loop").c_str());
  ::rename((b.dir + "/idle_loop/xs.f32").c_str(), (b.dir + "/idle_loop/source_keypoints.f32").c_str());
  ::rename((b.dir + "/idle_loop/xd.f32").c_str(), (b.dir + "/idle_loop/driven_keypoints.f32").c_str());
  ::rename((b.dir + "/idle_loop/si.i32").c_str(), (b.dir + "/idle_loop/source_index.i32").c_str());
  const le::Manifest m = le::loadManifest(b.dir);
  const le::Identity id(m);
  EXPECT_EQ(id.P(0), nullptr);
  EXPECT_EQ(id.P(1), nullptr);
  EXPECT_EQ(id.fsRed(0), nullptr);
  EXPECT_EQ(id.pooled64(1)[0], 0x3c01);
  EXPECT_EQ(le::loadDrive(m).si.size(), 3u);
}

// Every member one byte short and one byte long is refused, naming the file.
TEST(Identity, MemberSizeMismatch) {
  const char* members[] = {"pooled64.f16", "P.f16", "fs_red.f16", "M.f32", "drive/xs.f32", "drive/xd.f32", "drive/si.i32"};
  for (const char* member : members) {
    for (int delta : {-1, 1}) {
      TinyBundle b("size");
      b.write();
      const std::string path = b.dir + "/" + member;
      const size_t n = fileSize(path);
      if (delta < 0) {
        ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(n - 1)), 0);
      } else {
        std::ofstream(path, std::ios::binary | std::ios::app).put('\0');
      }
      const le::Manifest m = le::loadManifest(b.dir);
      // Both loads run in one call because the list mixes members: Identity checks the tensors and
      // loadDrive the drive files.
      const std::string e = errorOf([&] {
        le::Identity id(m);
        le::loadDrive(m);
      });
      EXPECT_EQ(e, "size mismatch " + path) << member << " " << delta;
    }
  }
}

TEST(Identity, Refusals) {
  struct Case {
    const char* name;
    // Runs after write() and before the manifest is loaded, so it may change the manifest as well
    // as the tensors.
    std::function<void(TinyBundle&)> spoil;
    std::string expected;  // "$" stands for the bundle directory
  };
  const float nan = std::nanf(""), inf = INFINITY;
  const Case cases[] = {
      {"missing pooled", [](TinyBundle& b) { ::unlink((b.dir + "/pooled64.f16").c_str()); },
       "cannot open $/pooled64.f16"},
      {"missing M", [](TinyBundle& b) { ::unlink((b.dir + "/M.f32").c_str()); }, "cannot open $/M.f32"},
      {"missing si", [](TinyBundle& b) { ::unlink((b.dir + "/drive/si.i32").c_str()); },
       "cannot open $/drive/si.i32"},
      {"si holds NT",
       [](TinyBundle& b) {
         // With two frames the valid indices are 0 and 1, so 2 is the first value past the end.
         const int32_t si[3] = {0, 2, 1};
         writeFile(b.dir + "/drive/si.i32", si, sizeof si);
       },
       "drive: si out of range"},
      {"si holds -1",
       [](TinyBundle& b) {
         const int32_t si[3] = {0, 1, -1};
         writeFile(b.dir + "/drive/si.i32", si, sizeof si);
       },
       "drive: si out of range"},
      {"M holds NaN",
       [nan](TinyBundle& b) {
         // Element 10 is the fifth value of frame 1, since 10 / 6 = 1, and the message must name
         // that frame.
         const float m[12] = {1, 0, 0, 0, 1, 0, 1, 0, 0, 0, nan, 0};
         writeFile(b.dir + "/M.f32", m, sizeof m);
       },
       "paste transform of frame 1 is not finite in $/M.f32"},
      {"M holds infinity",
       [inf](TinyBundle& b) {
         const float m[12] = {1, 0, inf, 0, 1, 0, 1, 0, 0, 0, 1, 0};
         writeFile(b.dir + "/M.f32", m, sizeof m);
       },
       "paste transform of frame 0 is not finite in $/M.f32"},
      {"last element NaN",
       [nan](TinyBundle& b) {
         const float m[12] = {1, 0, 0, 0, 1, 0, 1, 0, 0, 0, 1, nan};
         writeFile(b.dir + "/M.f32", m, sizeof m);
       },
       "paste transform of frame 1 is not finite in $/M.f32"},
      {"finite until rescaled",
       [](TinyBundle& b) {
         // 3e38 fits a float, whose largest value is about 3.4e38, but twice that does not. The
         // finiteness check must therefore cover the transform after rescaling.
         b.stamp = "\"M_src_w\": 5, \"M_src_h\": 8";  // x doubles
         writeText(b.dir + "/manifest.json", b.manifest());
         const float m[12] = {1, 0, 3e38f, 0, 1, 0, 1, 0, 0, 0, 1, 0};
         writeFile(b.dir + "/M.f32", m, sizeof m);
       },
       "paste transform of frame 0 is not finite in $/M.f32"},
  };
  for (const Case& c : cases) {
    TinyBundle b("identity_refusal");
    b.write();
    c.spoil(b);
    const le::Manifest m = le::loadManifest(b.dir);
    std::string expected = c.expected;
    if (expected.find("$") != std::string::npos) expected.replace(expected.find("$"), 1, b.dir);
    EXPECT_EQ(errorOf([&] {
                le::Identity id(m);
                le::loadDrive(m);
              }),
              expected)
        << c.name;
  }
}

TEST(Identity, SizeProductsThatOverflowAreRefused) {
  // A crop so large that NT x crop x crop x 6 wraps a 64-bit size.
  TinyBundle b("overflow");
  b.write();
  le::Manifest m = le::loadManifest(b.dir);
  // Two frames of 3 channels and 2 bytes make 12 bytes per crop pixel. Times about 4.6e18 pixels
  // that is 5.5e19, past the 64-bit limit of about 1.8e19; a wrapped product would be compared
  // with the file size as if it were real.
  m.crop = 2147483647;
  EXPECT_EQ(errorOf([&] { le::Identity id(m); }), "bundle: size of " + b.dir + "/P.f16 overflows");
  m = le::loadManifest(b.dir);
  m.frames = -1;
  EXPECT_EQ(errorOf([&] { le::loadDrive(m); }), "drive: negative frame count -1");
  m.frames = 2000000000;  // the file size refuses it before anything is allocated
  EXPECT_EQ(errorOf([&] { le::loadDrive(m); }), "size mismatch " + b.dir + "/drive/xs.f32");
}

TEST(Identity, StampRescale) {
  TinyBundle b("rescale");
  b.h = 1080;
  b.w = 1920;
  b.stamp = "\"M_src_w\": 1280, \"M_src_h\": 720";
  b.write();
  const float m0[12] = {0.75f, 0.1f, 100.3f, -0.2f, 0.8f, 50.7f, 1, 2, 3, 4, 5, 6};
  writeFile(b.dir + "/M.f32", m0, sizeof m0);
  le::Manifest m = le::loadManifest(b.dir);
  const le::Identity id(m);
  for (int k = 0; k < 12; ++k) EXPECT_EQ(id.M(k / 6)[k % 6], m0[k] * 1.5f) << k;  // 1.5 is exact

  // Scales that float cannot hold: x by 1920/1366 and y by 1080/719, each product in double.
  b.stamp = "\"M_src_w\": 1366, \"M_src_h\": 719";
  b.write();
  // write() has put its own M.f32 back, so the test's transform must be written again after it.
  writeFile(b.dir + "/M.f32", m0, sizeof m0);
  const le::Identity odd(le::loadManifest(b.dir));
  for (int k = 0; k < 12; ++k) {
    // The first three values of a transform scale with the width ratio and the last three with the
    // height ratio. The expected result rounds once to float, from the product in double.
    const long double scale = (k % 6) < 3 ? 1920.0L / 1366.0L : 1080.0L / 719.0L;
    EXPECT_EQ(odd.M(k / 6)[k % 6], static_cast<float>(static_cast<double>(m0[k]) * static_cast<double>(scale))) << k;
  }
  bool floatMathDiffers = false;  // the fixture can tell double products from float ones
  for (int k = 0; k < 12; ++k) {
    const float scale = static_cast<float>((k % 6) < 3 ? 1920.0 / 1366.0 : 1080.0 / 719.0);
    floatMathDiffers |= odd.M(k / 6)[k % 6] != m0[k] * scale;
  }
  // Guards the loop above: if float products gave the same twelve results, a loader that computes
  // in float would pass unnoticed.
  EXPECT_TRUE(floatMathDiffers);

  // Stamp equal to the canvas leaves every bit alone, NaN payloads aside.
  b.stamp = "\"M_src_w\": 1920, \"M_src_h\": 1080";
  b.write();
  const float raw[12] = {0.1f, 1e-30f, -3.3e7f, 7.0f / 3, 1, 2, 3, 4, 5, 6, 7, 8};
  writeFile(b.dir + "/M.f32", raw, sizeof raw);
  const le::Identity same(le::loadManifest(b.dir));
  EXPECT_EQ(std::memcmp(same.M(0), raw, sizeof raw), 0);

  // loadManifest does not let a zero stamp through, so it is set by hand to reach rescaleM's own
  // check. The copy is not const because rescaleM works on the object itself.
  m.M_src_w = 0;
  le::Identity copy(le::loadManifest(b.dir));
  EXPECT_EQ(errorOf([&] { copy.rescaleM(m); }),
            "le::Identity: manifest carries no paste-space stamp (M_src_w/M_src_h) \xe2\x80\x94 refusing to paste M "
            "without knowing the space it was authored in");
}

// The table walks the edges of the format. 0x3555 has exponent field 13 and fraction 341, so (1 +
// 341/1024) x 2^-2 = 0.333251953125. 0x0400 is the smallest normal value, and 0x0001 to 0x03ff are
// subnormals in steps of 2^-24.
TEST(HalfToFloat, Values) {
  struct Case {
    uint16_t half;
    float expected;
  };
  const Case cases[] = {
      {0x3c00, 1.0f},
      {0xbc00, -1.0f},
      {0x0000, 0.0f},
      {0x3555, 0.333251953125f},
      {0x7bff, 65504.0f},
      {0x0400, std::ldexp(1.0f, -14)},
      {0x0001, std::ldexp(1.0f, -24)},
      {0x03ff, std::ldexp(1023.0f, -24)},
      {0x8200, -std::ldexp(512.0f, -24)},
      {0x7c00, INFINITY},
      {0xfc00, -INFINITY},
  };
  for (const Case& c : cases) {
    float f = 0;
    le::halfToFloat(&c.half, &f, 1);
    EXPECT_EQ(f, c.expected) << std::hex << c.half;
  }
  // Equality cannot check these two: -0 equals 0 and NaN equals nothing, so the sign bit and the
  // raw bits are read. For 0x7e01 the fraction 0x201 moves up 13 bits to 0x402000, which with the
  // exponent bits 0x7f800000 gives 0x7fc02000.
  const uint16_t negZero = 0x8000, nan = 0x7e01;
  float z = 0, n = 0;
  le::halfToFloat(&negZero, &z, 1);
  le::halfToFloat(&nan, &n, 1);
  EXPECT_TRUE(std::signbit(z));
  uint32_t bits;
  std::memcpy(&bits, &n, 4);
  EXPECT_EQ(bits, 0x7fc02000u);  // quiet NaN, payload kept
  le::halfToFloat(nullptr, nullptr, 0);

  // A batch converts each element in place of its own, NaN payloads and signs included.
  const uint16_t batch[5] = {0x7c01, 0xfe00, 0x3c00, 0x0001, 0xc000};
  // 0x7c01 is a signalling NaN whose quiet bit must stay clear, hence 0x7f802000. The subnormal
  // 0x0001 is 2^-24, a normal float with exponent field 103, hence 0x33800000.
  const uint32_t expectBits[5] = {0x7f802000u, 0xffc00000u, 0x3f800000u, 0x33800000u, 0xc0000000u};
  float out[6] = {0, 0, 0, 0, 0, 42.0f};
  le::halfToFloat(batch, out, 5);
  for (int k = 0; k < 5; ++k) {
    uint32_t b;
    std::memcpy(&b, &out[k], 4);
    EXPECT_EQ(b, expectBits[k]) << k;
  }
  EXPECT_EQ(out[5], 42.0f);  // nothing written past n

  // Every finite half survives the round trip through float (binary16 -> binary32 is exact).
  for (uint32_t h = 0; h < 0x10000; ++h) {
    if ((h & 0x7c00) == 0x7c00) continue;
    const uint16_t hv = static_cast<uint16_t>(h);
    float f;
    le::halfToFloat(&hv, &f, 1);
    const int exp = (h >> 10) & 0x1f;
    // Recomputes the value by arithmetic instead of moving bits. Exponent field 0 means fraction x
    // 2^-24 without a leading 1, otherwise (1 + fraction / 1024) x 2^(exp - 15): 0xc000 has field
    // 16 and gives -2. Double holds these values exactly, so equality is the right test.
    const double mag = exp == 0 ? std::ldexp(static_cast<double>(h & 0x3ff), -24)
                                : std::ldexp(1.0 + (h & 0x3ff) / 1024.0, exp - 15);
    ASSERT_EQ(static_cast<double>(f), (h & 0x8000) ? -mag : mag) << h;
  }
}

}  // namespace
