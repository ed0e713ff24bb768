// The plug-in as a host sees it: loaded with dlopen from an installed-style tree, driven
// through both function tables against a scripted core, with every record the plug-in
// writes pre-filled with a sentinel byte so that stray and missing writes show.
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backend_quorvel2_light.h"
#include "backend_stub_core.h"
#include "imx_builder.h"

namespace {

// Written into output buffers and records before a call. A correct write leaves 0 in reserved
// fields and cleared records, so a byte the plug-in skipped reads 0xCD there, and a write past an
// end replaces a 0xCD that should have stayed.
constexpr uint8_t kSentinel = 0xCD;

// Loaded once: the plug-in finds the scripted core through its own run path.
struct Plugin {
  // Stays open until the process ends, so the tables and the core pointer below remain valid from
  // one test to the next.
  void* so = nullptr;
  const vx_engine_backend* backend = nullptr;
  const vantorix_renderer* renderer = nullptr;
  // Points at state inside the scripted core itself. The tests read what the plug-in asked of the
  // core here and script the core's answers here, so it must be reset between tests.
  StubCore* core = nullptr;

  // The static is filled on the first call and handed out again afterwards. The null check on the
  // handle means that a load that failed is tried again by the next test instead of being
  // remembered.
  static Plugin& get() {
    static Plugin p;
    if (!p.so) {
      // RTLD_NOW resolves symbols during the load, so a missing function shows here with its
      // dlerror text and not in the middle of a later test. RTLD_LOCAL keeps the plug-in's symbols
      // out of the global scope.
      p.so = dlopen(BACKEND_PLUGIN, RTLD_NOW | RTLD_LOCAL);
      if (!p.so) ADD_FAILURE() << dlerror();
      auto be = reinterpret_cast<const vx_engine_backend* (*)()>(dlsym(p.so, "vx_engine_backend_entry"));
      auto re = reinterpret_cast<const vantorix_renderer* (*)(int)>(dlsym(p.so, "vantorix_renderer_entry"));
      p.backend = be();
      // The entry takes a number and hands out its table for 1; the table test checks that 0 and 2
      // give null.
      p.renderer = re(1);
      // RTLD_NOLOAD gives a handle only if the library is already in the process. A non-null
      // result therefore shows that the plug-in pulled the scripted core in itself, and that the
      // state fetched next belongs to the very copy the plug-in calls, not to a second one.
      void* stub = dlopen(BACKEND_STUB_CORE, RTLD_NOW | RTLD_NOLOAD);
      if (!stub) ADD_FAILURE() << "scripted core not loaded by the plug-in";
      p.core = reinterpret_cast<StubCore* (*)()>(dlsym(stub, "stub_core"))();
    }
    return p;
  }
};

// Returns only what the command printed to stdout. The exit status is dropped and a failed popen
// gives an empty string, so a broken command shows only through the text or the files that the
// caller checks afterwards.
std::string run(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// The path needs a slash, because the part before the last one is created as the parent directory.
// It is put in single quotes, as case names with spaces become directory names, and so it must not
// hold a single quote itself.
void writeFile(const std::string& path, const std::string& data) {
  const size_t slash = path.rfind('/');
  run("mkdir -p '" + path.substr(0, slash) + "'");
  // The stream is a temporary, destroyed at the end of this statement. That flushes and closes the
  // file, so an open that follows at once reads the complete content.
  std::ofstream(path, std::ios::binary) << data;
}

// A directory that cannot be opened gives the same empty list as one without entries. Names come
// in readdir order, which is not sorted, so callers test for emptiness or for a single entry.
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

bool exists(const std::string& p) {
  struct stat st;
  // lstat looks at the name itself and does not follow a link, so a dangling symbolic link counts
  // as existing.
  return lstat(p.c_str(), &st) == 0;
}

// Members of a small bundle; the scripted core reads only their presence and stub_dims.txt.
struct BundleSpec {
  bool source = true;         // P.f16
  bool synth = false;         // feature_synth.f16 (canonical name)
  bool frame0 = true;
  bool a2x = true;            // a2x_meta.json lets the scripted a2x producer load
  // Each key becomes a file model_<key>.onnx. An empty list gives a bundle that passes the file
  // checks of the plug-in but has no graph for the core to open.
  std::vector<std::string> models = {"b1_fp32"};
  // A default frame takes 8 * 4 * 3 = 96 bytes. The 5 target frames and the 7 idle frames differ
  // on purpose of the checks: an idle loop that wrapped at the wrong count would return to 0 after
  // 4 instead of after 6.
  std::string dims = "8 4 5 7";  // W H NT DRIVE
};

// Maps member path to content. The directory form and the packed form are both built from this
// map, so a test that opens both compares equal bundles, and the map's sorting gives the container
// a fixed entry order.
std::map<std::string, std::string> members(const BundleSpec& s) {
  std::map<std::string, std::string> m;
  m["manifest.json"] = "{\"format\": \"le-bundle-v0\"}";
  m["stub_dims.txt"] = s.dims;
  if (s.source) m["P.f16"] = std::string(16, '\1');
  if (s.synth) m["feature_synth.f16"] = std::string(16, '\2');
  if (s.frame0) m["target_frames/frame_000000.jpg"] = "jpeg";
  if (s.a2x) m["a2x_meta.json"] = "{\"h\": 256}";
  for (const auto& k : s.models) m["model_" + k + ".onnx"] = "onnx";
  return m;
}

// Variables that SetUp clears before each test. Opening a session exports some of them into the
// process environment, where they outlive the session, so a variable left out here could carry one
// test's result into the next. TMPDIR and HOME are absent because SetUp gives them values of their
// own.
const char* const kEnvNames[] = {
    "VANTORIX_QUORVEL2_THREADS", "VANTORIX_Q2L_THREADS", "VANTORIX_QUORVEL2_PRODUCER", "VANTORIX_Q2L_PRODUCER",
    "VANTORIX_QUORVEL2_AUDIO_ENCODER_WINDOW", "VANTORIX_QUORVEL2_GRIDSAMPLE_FAST",
    "VANTORIX_QUORVEL2_GRIDSAMPLE_REWRITE", "VANTORIX_W2V_ONNX", "VANTORIX_MODELS_DIR", "W2V_ONNX",
    "LE_A2X_W2V_WIN", "LE_A2X_W2V_WIN_ONNX", "LE_A2X_W2V_HEAD_ONNX", "LE_GS_FAST", "LE_GS_REWRITE", "XDG_DATA_HOME",
    "XDG_CACHE_HOME"};

// Gives each test its own directory tree, a cleaned environment and a reset core, while the
// plug-in itself is shared by the whole process. Sessions opened through open() are tracked and
// closed in TearDown, so a test may return early from an ASSERT without leaking a handle.
class Backend : public ::testing::Test {
 protected:
  Plugin& p = Plugin::get();
  StubCore& core = *p.core;
  std::string root, tmp, cwd;
  // Handles from open() that are not closed yet. Code that closes a handle must take it out of
  // here first, or TearDown closes it a second time.
  std::vector<void*> open_handles;

  void SetUp() override {
    ASSERT_NE(p.renderer, nullptr);
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root = std::string(LE_TEST_TMP) + "/backend_" + info->name();
    // Removes what an earlier run of the same test left, since the tests expect an empty tmp
    // directory at the start.
    run("rm -rf '" + root + "' && mkdir -p '" + root + "/tmp' '" + root + "/home'");
    tmp = root + "/tmp";
    for (const char* n : kEnvNames) unsetenv(n);
    setenv("TMPDIR", tmp.c_str(), 1);
    // The search for models in the user's home then sees only what a test writes under root/home,
    // not what is installed on the machine.
    setenv("HOME", (root + "/home").c_str(), 1);
    char buf[4096];
    ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
    // Kept because one test changes the working directory; TearDown goes back to it, so that later
    // tests resolve relative paths as before.
    cwd = buf;
    core.reset();
  }
  void TearDown() override {
    // Sessions are closed here, before the next SetUp resets the core, so their destroy events do
    // not land in the next test's event list.
    for (void* h : open_handles) p.backend->close(h);
    if (chdir(cwd.c_str()) != 0) ADD_FAILURE() << "chdir back";
  }

  // Writes the members one by one into root/name and returns that path. Files already there stay,
  // so a name used twice within a test gives the union of both sets; cases in a loop therefore
  // need names of their own.
  std::string bundleDir(const std::string& name, const BundleSpec& s = {}) {
    const std::string dir = root + "/" + name;
    for (const auto& [m, data] : members(s)) writeFile(dir + "/" + m, data);
    return dir;
  }
  // Packs the same members into root/name.imx and returns the path of that file. Nothing is
  // unpacked here; that happens when the plug-in opens it.
  std::string container(const std::string& name, const BundleSpec& s = {}) {
    imxtest::Container c;
    for (const auto& [m, data] : members(s)) c.entries.push_back(imxtest::own(m, data));
    const std::string path = root + "/" + name + ".imx";
    c.write(path);
    return path;
  }

  // Opens through the backend table and checks the status against expect. The handle starts as
  // null, so a refused open that writes nothing returns null, and a handle that was produced is
  // registered for TearDown even when the status is not the expected one.
  void* open(const std::string& path, const vx_engine_open_options* o = nullptr, int expect = VX_OK) {
    void* h = nullptr;
    EXPECT_EQ(p.backend->open(path.c_str(), nullptr, 0, o, &h), expect) << path;
    if (h) open_handles.push_back(h);
    return h;
  }
  // The handle must come from open() and still be registered: erasing the end iterator of a failed
  // find is undefined. It leaves the list before the close, so TearDown does not close it again.
  void close(void* h) {
    open_handles.erase(std::find(open_handles.begin(), open_handles.end(), h));
    p.backend->close(h);
  }
};

// A frame pulled into a buffer with a sentinel tail, and the result record as bytes.
struct Pulled {
  int status = -1;
  vx_engine_frame_result r;
  std::vector<uint8_t> buf;
};

// Tells the plug-in about size bytes while the buffer has 16 more. Those last 16 are out of bounds
// for the callee and must keep the sentinel. A drive of -1 asks for the session's next frame,
// while 0 or more names an idle frame directly.
Pulled pull(const vx_engine_backend* be, void* h, int drive, size_t size) {
  Pulled out;
  out.buf.assign(size + 16, kSentinel);
  // The record is filled too, so a field the plug-in forgot reads 0xCD bytes instead of a zero
  // that would look right by chance.
  std::memset(&out.r, kSentinel, sizeof out.r);
  out.status = be->pull_frame(h, drive, out.buf.data(), size, &out.r);
  return out;
}

// Checks a pulled W x H frame painted by the scripted core, and that nothing beyond it and
// no reserved byte of the record kept the sentinel.
void expectFrame(const Pulled& f, int w, int h, int index, bool speech) {
  // An ASSERT in a helper leaves only the helper, not the test. Checking the status first avoids
  // one failure for each pixel of a buffer that was never painted.
  ASSERT_EQ(f.status, VX_OK);
  const size_t size = static_cast<size_t>(w) * h * 3;
  EXPECT_EQ(f.r.frame_index, index);
  EXPECT_EQ(f.r.bytes, size);
  EXPECT_EQ(f.r.speaking, speech ? 1u : 0u);
  for (uint32_t v : f.r.reserved12) EXPECT_EQ(v, 0u);
  for (size_t p = 0; p < size / 3; ++p) {
    // Each pixel holds the frame index, a kind byte and its own position. Pixel 31 of idle frame 6
    // must read 06 D1 1F. The three differ in meaning, so swapped channels, a shifted row or a
    // frame of the wrong kind all show.
    ASSERT_EQ(f.buf[3 * p], static_cast<uint8_t>(index)) << p;
    ASSERT_EQ(f.buf[3 * p + 1], speech ? 0x51 : 0xD1) << p;
    ASSERT_EQ(f.buf[3 * p + 2], static_cast<uint8_t>(p % 251)) << p;
  }
  for (size_t i = size; i < f.buf.size(); ++i) ASSERT_EQ(f.buf[i], kSentinel) << "written past the frame at " << i;
}

// With VX_OK this is the answer for "nothing to show now", which a host can tell from a frame by
// its zero byte count. With another status it checks that a failure clears the record as well.
void expectNoFrame(const Pulled& f, int status = VX_OK) {
  EXPECT_EQ(f.status, status);
  // Compared byte by byte rather than by field, so padding and reserved words must have been
  // cleared too.
  const auto* b = reinterpret_cast<const uint8_t*>(&f.r);
  for (size_t i = 0; i < sizeof f.r; ++i) ASSERT_EQ(b[i], 0) << "result byte " << i;
}

// A ramp that starts again every 640 samples, the amount of one video frame. Each frame's audio
// thus begins with the value first, and a test can tell from the first motion value which
// utterance was used: -16384 gives -16384 / 32768 = -0.5. To stay within int16_t, first may be at
// most 32767 - 639 = 32128.
std::vector<int16_t> speech(size_t n, int16_t first) {
  std::vector<int16_t> s(n);
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<int16_t>(first + static_cast<int>(i % 640));
  return s;
}

TEST_F(Backend, LibraryExportsExactlyItsEntryPointsAndFindsTheCoreByRunPath) {
  // The third column of nm is the symbol name, and sorting makes the order independent of the link
  // order. A helper that becomes visible adds a line and fails the comparison, so a new export has
  // to be entered in the list on purpose.
  const std::string nm = run("nm -D --defined-only '" BACKEND_PLUGIN "' | awk '{print $3}' | sort");
  EXPECT_EQ(nm,
            "vantorix_renderer_entry\nvantorix_sha256\nvantorix_sha256_final\nvantorix_sha256_init\n"
            "vantorix_sha256_update\nvx_engine_backend_entry\nvx_engine_quorvel2_light_billing_type\n");
  const std::string dyn = run("readelf -d '" BACKEND_PLUGIN "'");
  EXPECT_NE(dyn.find("Shared library: [libfacecore.so]"), std::string::npos) << dyn;
  // $ORIGIN is the directory of the plug-in file, so the core is looked up relative to where the
  // tree is installed, without any library path in the environment.
  EXPECT_NE(dyn.find("[$ORIGIN/../../vantorix.libs]"), std::string::npos) << dyn;
  EXPECT_EQ(dyn.find("libonnxruntime"), std::string::npos) << "the plug-in needs only the core";
}

TEST_F(Backend, TablesHoldTheirFixedWordsAndEntries) {
  auto re = reinterpret_cast<const vantorix_renderer* (*)(int)>(dlsym(p.so, "vantorix_renderer_entry"));
  EXPECT_EQ(re(2), nullptr);
  EXPECT_EQ(re(0), nullptr);
  // Read as raw words, not through named fields, so that a change of the layout shows even if the
  // header changes with it. The first word, 88, agrees with two 4-byte words, two name pointers
  // and eight function pointers: 8 + 16 + 64 on a 64-bit platform.
  const auto* words = reinterpret_cast<const uint32_t*>(p.renderer);
  EXPECT_EQ(words[0], 88u);
  EXPECT_EQ(words[1], 1u);
  EXPECT_STREQ(p.renderer->name, "quorvel2-light");
  EXPECT_STREQ(p.renderer->runtime, "onnxruntime-cpu");
  const auto* bw = reinterpret_cast<const uint32_t*>(p.backend);
  EXPECT_EQ(bw[0], 1u);
  EXPECT_EQ(bw[1], 0u);
  EXPECT_STREQ(p.backend->name, "quorvel2-light");
  EXPECT_EQ(p.backend->runtime, nullptr);
  // Hosts read these slots as part of the table, so unused ones have to be null rather than left
  // over.
  for (void* slot : p.backend->reserved64) EXPECT_EQ(slot, nullptr);
  for (auto fn : {(void*)p.backend->open, (void*)p.backend->get_info, (void*)p.backend->pull_frame,
                  (void*)p.backend->close, (void*)p.backend->feed_audio, (void*)p.renderer->open,
                  (void*)p.renderer->info, (void*)p.renderer->push_audio, (void*)p.renderer->pull_frame,
                  (void*)p.renderer->finish, (void*)p.renderer->perform, (void*)p.renderer->interrupt,
                  (void*)p.renderer->close})
    EXPECT_NE(fn, nullptr);
  auto billing = reinterpret_cast<const char* (*)()>(dlsym(p.so, "vx_engine_quorvel2_light_billing_type"));
  EXPECT_STREQ(billing(), "self-hosted-quorvel-2-model");
  // The operation is answered with 10 whatever it is given. The next call passes 1 as a handle,
  // which would crash if the function looked inside it.
  EXPECT_EQ(p.renderer->perform(nullptr, nullptr, nullptr), 10);
  EXPECT_EQ(p.renderer->perform(reinterpret_cast<void*>(1), "speak", "{}"), 10);
}

TEST_F(Backend, NullHandlesAndArgumentsGiveTheirStatuses) {
  vx_engine_info info;
  vantorix_renderer_info rinfo;
  int16_t pcm[4] = {};
  // A marker and not a session: it only has to differ from null, so that an open which clears the
  // output in spite of a null path is noticed.
  void* h = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(p.backend->open(nullptr, nullptr, 0, nullptr, &h), VX_BAD_ARGUMENT);
  EXPECT_EQ(h, reinterpret_cast<void*>(0x1)) << "*out untouched for a NULL path";
  EXPECT_EQ(p.backend->open(root.c_str(), nullptr, 0, nullptr, nullptr), VX_BAD_ARGUMENT);
  EXPECT_EQ(p.renderer->open(nullptr, nullptr, nullptr, nullptr, &h), 2);
  EXPECT_EQ(p.backend->get_info(nullptr, &info), VX_BAD_ARGUMENT);
  EXPECT_EQ(p.backend->feed_audio(nullptr, pcm, 4), VX_BAD_ARGUMENT);
  // A null pointer with zero samples is the end-of-speech signal on this table, but without a
  // session it is still a bad argument.
  EXPECT_EQ(p.backend->feed_audio(nullptr, nullptr, 0), VX_BAD_ARGUMENT);
  vx_engine_frame_result r;
  std::memset(&r, kSentinel, sizeof r);
  EXPECT_EQ(p.backend->pull_frame(nullptr, -1, nullptr, 0, &r), VX_BAD_ARGUMENT);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(&r)[0], kSentinel) << "record untouched for a NULL handle";
  EXPECT_EQ(p.renderer->info(nullptr, &rinfo), 2);
  EXPECT_EQ(p.renderer->push_audio(nullptr, pcm, 4), 2);
  // Zero samples succeed even for a null handle, while the four samples above give 2: an empty
  // push is accepted before the handle is looked at.
  EXPECT_EQ(p.renderer->push_audio(nullptr, pcm, 0), 0);
  EXPECT_EQ(p.renderer->pull_frame(nullptr, nullptr, 0, nullptr), 2);
  EXPECT_EQ(p.renderer->finish(nullptr), 2);
  EXPECT_EQ(p.renderer->interrupt(nullptr), 2);
  // Both close functions must accept null and do nothing, so a host can close after a failed open
  // without a check.
  p.backend->close(nullptr);
  p.renderer->close(nullptr);

  // With a live session the handle is no longer the reason for a refusal, so the calls below test
  // the other arguments alone.
  void* real = open(bundleDir("b"));
  ASSERT_NE(real, nullptr);
  EXPECT_EQ(p.backend->get_info(real, nullptr), VX_BAD_ARGUMENT);
  EXPECT_EQ(p.renderer->info(real, nullptr), 2);
  EXPECT_EQ(p.backend->feed_audio(real, nullptr, 4), VX_BAD_ARGUMENT);
  EXPECT_EQ(p.renderer->push_audio(real, nullptr, 4), 2);
}

TEST_F(Backend, InfoRecordsAreWrittenWholeAndNoFurther) {
  void* h = open(bundleDir("b"));
  ASSERT_NE(h, nullptr);
  // Larger than either record: 92 bytes for the backend table and 28 for the renderer table. The
  // bytes behind them act as a guard.
  uint8_t raw[100];
  std::memset(raw, kSentinel, sizeof raw);
  ASSERT_EQ(p.backend->get_info(h, reinterpret_cast<vx_engine_info*>(raw)), VX_OK);
  std::vector<uint8_t> want(92, 0);
  // The name takes 14 of the 32 bytes in front of the first number. The rest of the field must be
  // zero, as the expected record starts zeroed.
  std::memcpy(want.data(), "quorvel2-light", 14);
  // Pairs of byte offset and value. 8, 4 and 5 come from stub_dims.txt, and 16000 / 640 = 25 ties
  // the last three audio and frame figures together. Offsets not listed, such as 52, must read
  // zero.
  const uint32_t words[][2] = {{32, 8}, {36, 4}, {40, 16000}, {44, 640}, {48, 5}, {56, 25}};
  for (const auto& w : words) std::memcpy(&want[w[0]], &w[1], 4);
  EXPECT_EQ(std::vector<uint8_t>(raw, raw + 92), want);
  for (size_t i = 92; i < sizeof raw; ++i) EXPECT_EQ(raw[i], kSentinel) << i;

  std::memset(raw, kSentinel, sizeof raw);
  ASSERT_EQ(p.renderer->info(h, reinterpret_cast<vantorix_renderer_info*>(raw)), 0);
  // Seven 4-byte words, and the first one, 28, is the size of the record itself.
  const uint32_t rwant[7] = {28, 8, 4, 25, 16000, 640, 1};
  EXPECT_EQ(std::memcmp(raw, rwant, 28), 0);
  for (size_t i = 28; i < sizeof raw; ++i) EXPECT_EQ(raw[i], kSentinel) << i;
}

TEST_F(Backend, OpenFailuresReportTheirStatusAndLeaveNothingBehind) {
  struct Case {
    const char* name;
    BundleSpec spec;
    bool packed;
    const char* tmpdir;  // nullptr: the private folder
    // Status of the backend table. The renderer table numbers the same failure differently, so
    // each case gives both: a refused bundle is VX_BUNDLE_REFUSED here and 14 there, lack of
    // memory VX_NO_MEMORY and 15.
    int status;
    int spi_status;
    const char* log_has;
  };
  BundleSpec noSource;
  noSource.source = false;
  BundleSpec noFrame;
  noFrame.frame0 = false;
  BundleSpec noModel;
  noModel.models = {};
  const Case cases[] = {
      {"no source tensors", noSource, false, nullptr, VX_BUNDLE_REFUSED, 14, "neither P.f16"},
      {"no source tensors, packed", noSource, true, nullptr, VX_BUNDLE_REFUSED, 14, "neither P.f16"},
      {"no first target frame", noFrame, true, nullptr, VX_BUNDLE_REFUSED, 14, "frame_000000.jpg missing"},
      {"no renderer graph", noModel, true, nullptr, VX_BUNDLE_REFUSED, 14, "le_create("},
      {"no unpack directory", BundleSpec{}, true, "/nonexistent-dir-for-backend-test", VX_NO_MEMORY, 15,
       "unwrap failed (status 5)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the event list, so the create and destroy counts below belong to this case alone.
    core.reset();
    setenv("TMPDIR", c.tmpdir ? c.tmpdir : tmp.c_str(), 1);
    const std::string path = c.packed ? container(c.name, c.spec) : bundleDir(c.name, c.spec);
    open(path, nullptr, c.status);
    EXPECT_TRUE(listDir(tmp).empty()) << "unpack directory left behind";
    // Only balance is required, not a fixed number. A bundle refused by the file checks may never
    // reach the core and gives 0 and 0, while a context made before a later refusal must have been
    // destroyed.
    int ctx_creates = 0, ctx_destroys = 0;
    for (const auto& e : core.events) ctx_creates += e == "ctx_create", ctx_destroys += e == "ctx_destroy";
    EXPECT_EQ(ctx_creates, ctx_destroys);

    std::string logged;
    vantorix_host_services host{};
    host.user = &logged;
    // A lambda without captures converts to the plain function pointer the host table needs, so
    // the target string travels through the user pointer. Assigning keeps the last message only.
    host.log = [](void* user, int, const char* msg) { *static_cast<std::string*>(user) = msg; };
    void* h = nullptr;
    EXPECT_EQ(p.renderer->open(&host, path.c_str(), nullptr, nullptr, &h), c.spi_status);
    EXPECT_EQ(h, nullptr);
    EXPECT_NE(logged.find(c.log_has), std::string::npos) << logged;
    EXPECT_TRUE(listDir(tmp).empty());
  }
}

TEST_F(Backend, CorruptContainerIsRefusedWithStatusThree) {
  imxtest::Container c;
  c.entries = {imxtest::own("manifest.json", "{}"), imxtest::atEnd("P.f16", 1u << 20)};
  const std::string path = root + "/broken.imx";
  c.write(path);
  open(path, nullptr, VX_UNPACK_FAILED);
  // Whatever had been unpacked before the refusal must be gone again, since no handle exists
  // through which a later close could remove it.
  EXPECT_TRUE(listDir(tmp).empty());
  void* h = nullptr;
  // The renderer table reports 4 for what the backend table calls VX_UNPACK_FAILED.
  EXPECT_EQ(p.renderer->open(nullptr, path.c_str(), nullptr, nullptr, &h), 4);
}

TEST_F(Backend, HostLogGetsTheReasonOfThisFailureNotAStaleOne) {
  BundleSpec noModel;
  noModel.models = {};
  BundleSpec noFrame;
  noFrame.frame0 = false;
  std::vector<std::string> logged;
  vantorix_host_services host{};
  host.user = &logged;
  // Appends instead of assigning, so the size check further down also shows that each failed open
  // logged exactly one message.
  host.log = [](void* user, int level, const char* msg) {
    EXPECT_EQ(level, 3);
    static_cast<std::vector<std::string>*>(user)->push_back(msg);
  };
  void* h = nullptr;
  // The first failure leaves the core's last error set; the second one is not the core's.
  EXPECT_EQ(p.renderer->open(&host, bundleDir("nomodel", noModel).c_str(), nullptr, nullptr, &h), 14);
  EXPECT_EQ(p.renderer->open(&host, bundleDir("noframe", noFrame).c_str(), nullptr, nullptr, &h), 14);
  ASSERT_EQ(logged.size(), 2u);
  // With no graph in the bundle the key falls back to b1_int8, so the core's reason names that
  // file although nobody asked for it.
  EXPECT_NE(logged[0].find("model_b1_int8.onnx"), std::string::npos) << logged[0];
  EXPECT_NE(logged[1].find("target_frames/frame_000000.jpg missing"), std::string::npos) << logged[1];
  EXPECT_EQ(logged[1].find("model_b1_int8"), std::string::npos) << "stale text: " << logged[1];
}

// What open writes to stderr, byte for byte: each refusal is one line naming what is missing.
TEST_F(Backend, OpenRefusalsPrintTheirLine) {
  // The UTF-8 bytes of the long dash, spelled as escapes so that the byte comparison does not
  // depend on the encoding of this source.
  const std::string dash = "\xe2\x80\x94";
  struct Case {
    const char* name;
    BundleSpec spec;
    bool packed;
    bool no_tmpdir;
    bool utt_fail;
    int status;
    std::string expected;  // "@" stands for the bundle path, "%" for the container path
  };
  BundleSpec noSource;
  noSource.source = false;
  BundleSpec noFrame;
  noFrame.frame0 = false;
  BundleSpec noModel;
  noModel.models = {};
  const Case cases[] = {
      {"no source tensors", noSource, false, false, false, VX_BUNDLE_REFUSED,
       "[quorvel2-light] open refused: neither P.f16/source_frames.f16 nor fs_red.f16/feature_synth.f16 in @ " + dash +
           " repack the .imx with source frames materialized\n"},
      {"no first target frame", noFrame, false, false, false, VX_BUNDLE_REFUSED,
       "[quorvel2-light] open refused: target_frames/frame_000000.jpg missing in @ " + dash +
           " repack the .imx with target_frames materialized\n"},
      {"no unpack directory", BundleSpec{}, true, true, false, VX_NO_MEMORY,
       "[quorvel2-light] open refused: packed-container unwrap failed (status 5) for %\n"},
      {"utterance session refused", BundleSpec{}, false, false, true, VX_BUNDLE_REFUSED,
       "[quorvel2-light] open refused: le_utt_create failed: le_utt_create: scripted refusal\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core.reset();
    core.utt_create_fail = c.utt_fail;
    setenv("TMPDIR", c.no_tmpdir ? "/nonexistent-dir-for-backend-test" : tmp.c_str(), 1);
    setenv("LE_A2X_W2V_WIN", "0", 1);  // no short-window search, so no warning
    if (c.utt_fail) setenv("VANTORIX_QUORVEL2_PRODUCER", "utterance", 1);
    const std::string path = c.packed ? container(c.name, c.spec) : bundleDir(c.name, c.spec);
    // For a directory the message carries the resolved path, for a container the path as it was
    // given, so both spellings are needed. realpath allocates its result, which is why it is
    // copied and then freed.
    char* real = realpath(path.c_str(), nullptr);
    ASSERT_NE(real, nullptr);
    const std::string bundle = real;
    std::free(real);
    std::string want;
    // Expands the placeholders one character at a time. The expected texts may therefore hold no
    // other @ or %, and a path that contains one is not expanded again.
    for (char ch : c.expected) want += ch == '@' ? bundle : ch == '%' ? path : std::string(1, ch);
    ::testing::internal::CaptureStderr();
    open(path, nullptr, c.status);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), want);
    // Only the last case sets this. It must be gone before the checks behind the loop, which open
    // with the default producer.
    unsetenv("VANTORIX_QUORVEL2_PRODUCER");
  }

  // A corrupt container and a refused core name their status, path, key and the core's reason.
  imxtest::Container broken;
  broken.entries = {imxtest::own("manifest.json", "{}"), imxtest::atEnd("P.f16", 1u << 20)};
  const std::string bad = root + "/broken.imx";
  broken.write(bad);
  ::testing::internal::CaptureStderr();
  open(bad, nullptr, VX_UNPACK_FAILED);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[quorvel2-light] open refused: packed-container unwrap failed (status 3) for " + bad + "\n");
  const std::string dir = bundleDir("nomodel", noModel);
  ::testing::internal::CaptureStderr();
  open(dir, nullptr, VX_BUNDLE_REFUSED);
  const std::string line = ::testing::internal::GetCapturedStderr();
  // Only the beginning is compared, because the rest of the line is the core's own wording.
  const std::string head = "[quorvel2-light] open refused: le_create(" + dir + ", b1_int8) failed: le_create: cannot open ";
  EXPECT_EQ(line.substr(0, head.size()), head);
  // find gives the first line break. If that is also the last character, the message is exactly
  // one line and properly ended.
  EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
}

// Notices for the old variable names and values, and the short-window audio-encoder pair:
// found beside W2V_ONNX or in the user's models, exported without replacing what is set;
// missing, one warning block; switched off, neither search nor warning.
TEST_F(Backend, OpenNoticesAndTheShortWindowPair) {
  const std::string dash = "\xe2\x80\x94";
  const std::string warning =
      "[quorvel2-light] VANTORIX_AUDIO_ENCODER_WINDOW_FALLBACK: the short-window streaming audio encoder is the V3 "
      "default but its trunk/head artifacts were not found (searched the shared-asset dirs + next to $W2V_ONNX for "
      "audio_encoder_fp16_window_{trunk,head}.onnx, legacy w2v_trunk32.onnx/w2v_head32.onnx). This session serves "
      "the LEGACY full-8s audio hop instead (reference quality, ~2.1-2.7x the audio hop latency). Ship the pair "
      "beside the shared audio encoder, or set VANTORIX_QUORVEL2_AUDIO_ENCODER_WINDOW=0 to acknowledge legacy "
      "mode.\n";
  // Pins the length of the text joined from the pieces above, so a space lost at one of the joins
  // is noticed here and not as a long mismatch in the cases.
  ASSERT_EQ(warning.size(), 537u);
  const std::string trunk = "audio_encoder_fp16_window_trunk.onnx", head = "audio_encoder_fp16_window_head.onnx";
  struct Case {
    const char* name;
    std::vector<std::string> files;                 // below the test root
    std::vector<std::pair<const char*, std::string>> env;  // "@" prefix: below the test root
    std::string err;
    const char* win;  // LE_A2X_W2V_WIN afterwards, nullptr: unset
    std::string trunk_after, head_after;  // "" : unset
  };
  // The pair counts only when both files exist. For the half-given pair, the empty trunk variable
  // is treated as unset and receives the file found in the user's models, while the head variable
  // keeps its value although that file is absent. For the trunk without a head nothing is found,
  // so the window variable stays unset and the warning appears.
  const Case cases[] = {
      {"no pair anywhere", {}, {}, warning, nullptr, "", ""},
      {"switched off by the product variable", {"/home/.vantorix/models/" + trunk, "/home/.vantorix/models/" + head},
       {{"VANTORIX_QUORVEL2_AUDIO_ENCODER_WINDOW", "0"}}, "", "0", "", ""},
      {"another window value", {}, {{"LE_A2X_W2V_WIN", "2"}}, "", "2", "", ""},
      {"pair in the user's models", {"/home/.vantorix/models/" + trunk, "/home/.vantorix/models/" + head},
       {{"LE_A2X_W2V_WIN", "1"}}, "", "1", "@/home/.vantorix/models/" + trunk, "@/home/.vantorix/models/" + head},
      {"legacy pair beside W2V_ONNX", {"/w/w2v_trunk32.onnx", "/w/w2v_head32.onnx"},
       {{"W2V_ONNX", "@/w/model.onnx"}}, "", "1", "@/w/w2v_trunk32.onnx", "@/w/w2v_head32.onnx"},
      {"given pair stays", {"/g/t.onnx", "/g/h.onnx", "/home/.vantorix/models/" + trunk, "/home/.vantorix/models/" + head},
       {{"LE_A2X_W2V_WIN_ONNX", "@/g/t.onnx"}, {"LE_A2X_W2V_HEAD_ONNX", "@/g/h.onnx"}}, "", "1", "@/g/t.onnx",
       "@/g/h.onnx"},
      {"half a given pair is searched for", {"/g/t.onnx", "/home/.vantorix/models/" + trunk,
                                              "/home/.vantorix/models/" + head},
       {{"LE_A2X_W2V_WIN_ONNX", ""}, {"LE_A2X_W2V_HEAD_ONNX", "@/g/gone.onnx"}}, "", "1",
       "@/home/.vantorix/models/" + trunk, "@/g/gone.onnx"},
      {"a given trunk without its head", {"/g/t.onnx"},
       {{"LE_A2X_W2V_WIN_ONNX", "@/g/t.onnx"}, {"LE_A2X_W2V_HEAD_ONNX", "@/g/gone.onnx"}}, warning, nullptr,
       "@/g/t.onnx", "@/g/gone.onnx"},
      {"old thread variable", {}, {{"LE_A2X_W2V_WIN", "0"}, {"VANTORIX_Q2L_THREADS", "3"}},
       "[quorvel-2] DEPRECATED env VANTORIX_Q2L_THREADS " + dash + " use VANTORIX_QUORVEL2_THREADS\n", "0", "", ""},
      {"old producer variable", {}, {{"LE_A2X_W2V_WIN", "0"}, {"VANTORIX_Q2L_PRODUCER", "a2x"}},
       "[quorvel-2] DEPRECATED env VANTORIX_Q2L_PRODUCER " + dash + " use VANTORIX_QUORVEL2_PRODUCER\n", "0", "", ""},
      {"old producer value", {}, {{"LE_A2X_W2V_WIN", "0"}, {"VANTORIX_QUORVEL2_PRODUCER", "utt"}},
       "[quorvel-2] DEPRECATED producer value \"utt\" " + dash + " use \"utterance\"\n", "0", "", ""},
      {"notices in open's order", {}, {{"VANTORIX_Q2L_THREADS", "2"}, {"VANTORIX_Q2L_PRODUCER", "x"}},
       "[quorvel-2] DEPRECATED env VANTORIX_Q2L_THREADS " + dash + " use VANTORIX_QUORVEL2_THREADS\n" + warning +
           "[quorvel-2] DEPRECATED env VANTORIX_Q2L_PRODUCER " + dash + " use VANTORIX_QUORVEL2_PRODUCER\n",
       nullptr, "", ""},
  };
  // Turns "@/w/model.onnx" into root + "/w/model.onnx" and leaves other text as it is. The table
  // is written without paths that depend on the machine, and an empty string passes through for
  // "unset".
  const auto at = [&](const std::string& v) { return !v.empty() && v[0] == '@' ? root + v.substr(1) : v; };
  const std::string dir = bundleDir("b");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the three places the cases put files in, so a pair found by one case cannot satisfy
    // the next. The bundle lies beside them and survives.
    run("rm -rf '" + root + "/home' '" + root + "/w' '" + root + "/g'");
    for (const std::string& f : c.files) writeFile(root + f, "onnx");
    // Open exports variables into this process, so the results of the previous case have to go
    // before this one sets its own.
    for (const char* n : kEnvNames) unsetenv(n);
    for (const auto& [name, value] : c.env) setenv(name, at(value).c_str(), 1);
    ::testing::internal::CaptureStderr();
    void* h = open(dir);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.err);
    ASSERT_NE(h, nullptr);
    // The variables are read after the session has gone: what open exported is expected to stay in
    // the environment.
    close(h);
    const char* win = getenv("LE_A2X_W2V_WIN");
    if (c.win) {
      ASSERT_NE(win, nullptr);
      EXPECT_STREQ(win, c.win);
    } else {
      EXPECT_EQ(win, nullptr) << win;
    }
    const char* t = getenv("LE_A2X_W2V_WIN_ONNX");
    const char* hd = getenv("LE_A2X_W2V_HEAD_ONNX");
    // Unset and set to empty compare equal here. Only the window variable above is checked for
    // being truly absent.
    EXPECT_EQ(t ? std::string(t) : "", at(c.trunk_after));
    EXPECT_EQ(hd ? std::string(hd) : "", at(c.head_after));
  }
}

TEST_F(Backend, FeatureSynthAloneIsEnoughToOpen) {
  BundleSpec s;
  s.source = false;
  s.synth = true;
  EXPECT_NE(open(bundleDir("fs", s)), nullptr);
  EXPECT_NE(open(container("fs", s)), nullptr);
}

TEST_F(Backend, ModelKeyIsTheHostsWhenPresentAndSafeElseThePreferenceOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> present;
    const char* requested;
    const char* expected;
  };
  // A requested key is used if its graph exists and its text is acceptable; "b1.x" is turned down
  // for the dot even though model_b1.x.onnx is present. Otherwise a fixed order decides, in which
  // b1_fp32 comes before b24_int8 and b24_int8 before b24_fp32, whatever order the bundle lists
  // them in.
  const Case cases[] = {
      {"requested present", {"b1_fp32", "b24_int8"}, "b24_int8", "b24_int8"},
      {"requested absent", {"b24_fp32", "b24_int8"}, "b1_int8", "b24_int8"},
      {"preference order", {"b24_fp32", "b1_fp32", "b24_int8"}, nullptr, "b1_fp32"},
      {"empty request chooses", {"b24_fp32"}, "", "b24_fp32"},
      {"only the last", {"b24_fp32"}, nullptr, "b24_fp32"},
      {"unlisted key on request", {"b1_fp32", "custom_7"}, "custom_7", "custom_7"},
      {"path in the key", {"b1_fp32"}, "../evil", "b1_fp32"},
      {"dot in the key", {"b1_fp32", "b1.x"}, "b1.x", "b1_fp32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BundleSpec s;
    s.models = c.present;
    // The position in the table, k0, k1 and so on, keeps the directories apart, so the graphs of
    // one case are not visible to the next.
    const std::string dir = bundleDir(std::string("k") + std::to_string(&c - cases), s);
    // A file the unsafe key would reach if it were pasted into the member name.
    writeFile(dir + "/model_../evil.onnx", "onnx");
    vx_engine_open_options o;
    // Zero means "not given" for the options, so a test clears the whole record and then sets just
    // the field it is about.
    std::memset(&o, 0, sizeof o);
    o.model_key = c.requested;
    void* h = open(dir, &o);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(core.create_key, c.expected);
    close(h);
  }
  BundleSpec none;
  none.models = {};
  open(bundleDir("none", none), nullptr, VX_BUNDLE_REFUSED);
  // When no graph is present at all, b1_int8 is still handed to the core, and the refusal comes
  // from there.
  EXPECT_EQ(core.create_key, "b1_int8");
}

TEST_F(Backend, ThreadCountFromOptionsOrEnvironmentOrHardware) {
  const unsigned hc = std::thread::hardware_concurrency();
  // Half the processors, held between 2 and 4: 4 give 2, 6 give 3, and 8 or more give 4.
  // hardware_concurrency may return 0 when the count is unknown, which the first branch turns into
  // 2.
  const int hw = hc <= 3 ? 2 : static_cast<int>(std::min(hc / 2, 4u));
  struct Case {
    const char* name;
    int option;
    const char* env;
    const char* deprecated_env;
    int expected;
  };
  // The first source that is present decides, even when its value is useless. An option other than
  // 0 is passed on unchanged. A variable holding "-4" leads to the hardware value and not to the
  // old variable's 9, while an empty variable counts as absent and lets the old name's 6 through.
  // A number too large for int ends at INT_MAX.
  const Case cases[] = {
      {"option", 3, "7", nullptr, 3},
      {"option negative goes on as given", -3, nullptr, nullptr, -3},
      {"option large goes on as given", 1000, nullptr, nullptr, 1000},
      {"variable", 0, "5", nullptr, 5},
      {"variable not a number", 0, "abc", nullptr, hw},
      {"variable zero", 0, "0", nullptr, hw},
      {"variable negative", 0, "-4", "9", hw},
      {"variable empty falls to the old name", 0, "", "6", 6},
      {"old name", 0, nullptr, "2", 2},
      {"variable overflowing", 0, "99999999999999999999999", nullptr, INT_MAX},
      {"nothing", 0, nullptr, nullptr, hw},
  };
  const std::string dir = bundleDir("b");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unsetenv("VANTORIX_QUORVEL2_THREADS");
    unsetenv("VANTORIX_Q2L_THREADS");
    if (c.env) setenv("VANTORIX_QUORVEL2_THREADS", c.env, 1);
    if (c.deprecated_env) setenv("VANTORIX_Q2L_THREADS", c.deprecated_env, 1);
    vx_engine_open_options o;
    std::memset(&o, 0, sizeof o);
    o.threads = c.option;
    void* h = open(dir, &o);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(core.create_threads, c.expected);
    // The renderer and the speech producer are separate objects in the core, and both must receive
    // the same count.
    EXPECT_EQ(core.a2x_threads, c.expected);
    close(h);
  }
}

TEST_F(Backend, RendererOpenReadsItsOptionsText) {
  struct Case {
    const char* name;
    const char* options;
    const char* ep;
    const char* key;
    int threads;
  };
  const unsigned hc = std::thread::hardware_concurrency();
  const int hw = hc <= 3 ? 2 : static_cast<int>(std::min(hc / 2, 4u));
  // The text is matched strictly by type: a quoted "true" is no boolean and an unquoted key is no
  // string. Such an entry is ignored without failing the open, and its default applies as if it
  // were absent.
  const Case cases[] = {
      {"all three", "{\"prefer_gpu\": true, \"model_key\": \"b24_int8\", \"threads\": 3}", "coreml:all", "b24_int8",
       3},
      {"quoted true is no gpu", "{\"prefer_gpu\":\"true\"}", "", "b1_fp32", hw},
      {"false", "{\"prefer_gpu\":false,\"threads\":2}", "", "b1_fp32", 2},
      {"unquoted key ignored", "{\"model_key\": b24_int8}", "", "b1_fp32", hw},
      {"empty key", "{\"model_key\": \"\"}", "", "b1_fp32", hw},
      {"empty text", "", "", "b1_fp32", hw},
  };
  BundleSpec s;
  s.models = {"b1_fp32", "b24_int8"};
  const std::string dir = bundleDir("b", s);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    void* h = nullptr;
    ASSERT_EQ(p.renderer->open(nullptr, dir.c_str(), "ignored", c.options, &h), 0);
    EXPECT_EQ(core.create_ep, c.ep);
    EXPECT_EQ(core.create_key, c.key);
    EXPECT_EQ(core.create_threads, c.threads);
    // This handle did not pass through the fixture's open(), so TearDown does not know it and the
    // loop closes it through the table it came from.
    p.renderer->close(h);
  }
}

TEST_F(Backend, EnvironmentExportsNeverReplaceAValueAndRunUnderTheCoresLock) {
  const std::string models = root + "/models";
  writeFile(models + "/w2v.onnx", "x");
  writeFile(models + "/trunk.onnx", "x");
  writeFile(models + "/head.onnx", "x");
  setenv("VANTORIX_W2V_ONNX", (models + "/w2v.onnx").c_str(), 1);
  setenv("W2V_ONNX", "", 1);  // empty counts as absent
  // The two names are not ones the search would look for. The window variable below can become 1
  // only because both variables name files that exist.
  setenv("LE_A2X_W2V_WIN_ONNX", (models + "/trunk.onnx").c_str(), 1);
  setenv("LE_A2X_W2V_HEAD_ONNX", (models + "/head.onnx").c_str(), 1);
  setenv("VANTORIX_QUORVEL2_GRIDSAMPLE_FAST", "1", 1);
  setenv("VANTORIX_QUORVEL2_GRIDSAMPLE_REWRITE", "0", 1);
  setenv("LE_GS_REWRITE", "1", 1);  // already set: stays
  void* h = open(bundleDir("b"));
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(getenv("W2V_ONNX"), (models + "/w2v.onnx").c_str());
  EXPECT_STREQ(getenv("LE_GS_FAST"), "1");
  EXPECT_STREQ(getenv("LE_GS_REWRITE"), "1");
  EXPECT_STREQ(getenv("LE_A2X_W2V_WIN"), "1");
  EXPECT_STREQ(getenv("LE_A2X_W2V_WIN_ONNX"), (models + "/trunk.onnx").c_str());
  // Changing the environment while another thread reads it is not thread-safe in the C library, so
  // the plug-in takes the core's lock for its exports. A count above 0 shows that the lock was
  // used, and equal counts show that it was released each time.
  EXPECT_GT(core.env_locks, 0);
  EXPECT_EQ(core.env_locks, core.env_unlocks);

  // VANTORIX_W2V_ONNX still names an existing file, yet a value that is not empty wins over it.
  setenv("W2V_ONNX", "/kept/by/the/host.onnx", 1);
  h = open(bundleDir("b2"));
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(getenv("W2V_ONNX"), "/kept/by/the/host.onnx");
}

TEST_F(Backend, ConcurrentOpensSeeConsistentExports) {
  const std::string dir = bundleDir("b");
  const std::string models = root + "/models";
  writeFile(models + "/w2v.onnx", "x");
  setenv("VANTORIX_W2V_ONNX", (models + "/w2v.onnx").c_str(), 1);
  setenv("VANTORIX_QUORVEL2_GRIDSAMPLE_FAST", "1", 1);
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread writes only its own element and no reallocation
  // moves the elements under another one.
  std::vector<void*> handles(6, nullptr);
  std::vector<int> status(handles.size(), -1);
  for (size_t i = 0; i < handles.size(); ++i)
    threads.emplace_back([&, i] { status[i] = p.backend->open(dir.c_str(), nullptr, 0, nullptr, &handles[i]); });
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < handles.size(); ++i) {
    EXPECT_EQ(status[i], VX_OK);
    // The threads call the table directly and the handles are registered here, after the joins,
    // because the fixture's list has no lock.
    if (handles[i]) open_handles.push_back(handles[i]);
  }
  EXPECT_STREQ(getenv("W2V_ONNX"), (models + "/w2v.onnx").c_str());
  EXPECT_STREQ(getenv("LE_GS_FAST"), "1");
  EXPECT_EQ(core.env_locks, core.env_unlocks);
}

TEST_F(Backend, ProducerIsChosenByTheProductVariable) {
  struct Case {
    const char* name;
    const char* value;
    const char* deprecated;
    bool utterance;
  };
  // The match is exact, so capitals select the default producer. The old variable counts only
  // while the new one is absent: "a2x" in the new one beats "utterance" in the old.
  const Case cases[] = {
      {"unset", nullptr, nullptr, false},
      {"utterance", "utterance", nullptr, true},
      {"capitals", "UTTERANCE", nullptr, false},
      {"old value", "utt", nullptr, true},
      {"old variable", nullptr, "utterance", true},
      {"other", "a2x", "utterance", false},
  };
  const std::string dir = bundleDir("b");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unsetenv("VANTORIX_QUORVEL2_PRODUCER");
    unsetenv("VANTORIX_Q2L_PRODUCER");
    if (c.value) setenv("VANTORIX_QUORVEL2_PRODUCER", c.value, 1);
    if (c.deprecated) setenv("VANTORIX_Q2L_PRODUCER", c.deprecated, 1);
    core.reset();
    void* h = open(dir);
    ASSERT_NE(h, nullptr);
    // Both events are looked up, since a session must create one producer and leave the other
    // alone.
    const bool utt = std::find(core.events.begin(), core.events.end(), "utt_create") != core.events.end();
    const bool a2x = std::find(core.events.begin(), core.events.end(), "a2x_create") != core.events.end();
    EXPECT_EQ(utt, c.utterance);
    EXPECT_EQ(a2x, !c.utterance);
    close(h);
  }
}

TEST_F(Backend, UtteranceSessionGetsFixedOptionsAndAFailedCreateCleansUp) {
  setenv("VANTORIX_QUORVEL2_PRODUCER", "utterance", 1);
  vx_engine_open_options o;
  std::memset(&o, 0, sizeof o);
  o.prefer_gpu = 1;
  o.threads = 3;
  const std::string path = container("b");
  void* h = open(path, &o);
  ASSERT_NE(h, nullptr);
  // The session reads its motion data from the same unpacked directory as the renderer, so that
  // directory has to live as long as the session does.
  EXPECT_EQ(core.utt_motion_dir, core.create_dir);
  // rfind with position 0 tests only the start of the string, which makes this a prefix check. The
  // rest of the name varies from one open to the next.
  EXPECT_EQ(core.utt_motion_dir.rfind(tmp + "/libengine-q2l-", 0), 0u) << core.utt_motion_dir;
  EXPECT_EQ(core.utt_threads, 3);
  EXPECT_EQ(core.utt_ep, "coreml:all");
  // This value and those below do not follow from the options given to open: the bundle holds only
  // b1_fp32, and still b24_fp32 is passed as the steady key.
  EXPECT_EQ(core.utt_steady, "b24_fp32");
  EXPECT_EQ(core.utt_eager, -2);
  EXPECT_DOUBLE_EQ(core.utt_silence, 0.6);
  EXPECT_EQ(core.utt_ramp_end, 0);
  EXPECT_EQ(core.utt_ramp_interrupt, 0);
  close(h);
  // The order matters: the utterance session is created on top of the context, so it has to be
  // destroyed before it.
  EXPECT_EQ(core.events, (std::vector<std::string>{"ctx_create", "utt_create", "utt_destroy", "ctx_destroy"}));
  EXPECT_TRUE(listDir(tmp).empty());

  core.reset();
  core.utt_create_fail = true;
  std::string logged;
  vantorix_host_services host{};
  host.user = &logged;
  host.log = [](void* user, int, const char* msg) { *static_cast<std::string*>(user) = msg; };
  void* failed = nullptr;
  EXPECT_EQ(p.renderer->open(&host, path.c_str(), nullptr, nullptr, &failed), 14);
  EXPECT_NE(logged.find("scripted refusal"), std::string::npos) << logged;
  // No session came into being, so there is no utt_destroy, but the context that was already
  // created must be released.
  EXPECT_EQ(core.events, (std::vector<std::string>{"ctx_create", "ctx_destroy"}));
  EXPECT_TRUE(listDir(tmp).empty());
}

TEST_F(Backend, A2xIdleLoopCyclesAndAGivenDriveIndexLeavesTheCounter) {
  void* h = open(bundleDir("b"));  // 8 x 4, 5 target frames, 7 idle frames
  ASSERT_NE(h, nullptr);
  const size_t size = 8 * 4 * 3;
  // The loop runs over the 7 idle frames and not the 5 target frames, so 5 and 6 appear before it
  // returns to 0.
  const int expected[] = {0, 1, 2, 3, 4, 5, 6, 0, 1};
  for (int want : expected) expectFrame(pull(p.backend, h, -1, size), 8, 4, want, false);
  // The nine pulls above left the counter at 2. Asking for frame 5 by number must not move it, so
  // the next pull with -1 shows frame 2.
  expectFrame(pull(p.backend, h, 5, size), 8, 4, 5, false);
  expectFrame(pull(p.backend, h, -1, size), 8, 4, 2, false);
  // A drive index past the loop is a core failure, not a crash.
  expectNoFrame(pull(p.backend, h, 7, size), VX_CORE_FAILED);
}

TEST_F(Backend, FrameBufferTooSmallIsRefusedWithAZeroedRecord) {
  void* h = open(bundleDir("b"));
  ASSERT_NE(h, nullptr);
  // One byte short of the 96 a frame needs, the closest size that still has to be refused.
  expectNoFrame(pull(p.backend, h, -1, 8 * 4 * 3 - 1), VX_FRAME_BUFFER);
  vx_engine_frame_result r;
  std::memset(&r, kSentinel, sizeof r);
  EXPECT_EQ(p.backend->pull_frame(h, -1, nullptr, 1 << 20, &r), VX_FRAME_BUFFER);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(&r)[0], 0);
  std::vector<uint8_t> buf(8 * 4 * 3 - 1);
  // 40 bytes is the size the renderer's frame record reports for itself. In contrast to the
  // backend table, which clears its record on refusal, this table leaves the record as it was.
  uint8_t rec[40];
  std::memset(rec, kSentinel, sizeof rec);
  EXPECT_EQ(p.renderer->pull_frame(h, buf.data(), buf.size(), reinterpret_cast<vantorix_renderer_frame*>(rec)), 2);
  for (uint8_t b : rec) EXPECT_EQ(b, kSentinel);
  // The result record may be absent.
  buf.resize(8 * 4 * 3);
  EXPECT_EQ(p.backend->pull_frame(h, -1, buf.data(), buf.size(), nullptr), VX_OK);
  // The second byte of the first pixel is the kind byte, so 0xD1 shows that an idle frame was
  // really painted without a record to describe it.
  EXPECT_EQ(buf[1], 0xD1);
}

TEST_F(Backend, A2xSpeechIsPulledFrameByFrameAndReturnsToTheIdleLoop) {
  void* h = open(bundleDir("b"));
  ASSERT_NE(h, nullptr);
  const size_t size = 8 * 4 * 3;
  expectFrame(pull(p.backend, h, -1, size), 8, 4, 0, false);
  p.backend->feed_audio(h, nullptr, 0);  // an end before any audio does nothing
  EXPECT_EQ(core.a2x_finishes, 0);

  const auto pcm = speech(640 * 3 + 100, -16384);  // 4 frames once finished
  ASSERT_EQ(p.backend->feed_audio(h, pcm.data(), pcm.size()), VX_OK);
  ASSERT_EQ(core.a2x_audio.size(), pcm.size());
  // Dividing an int16_t by 32768 is exact in float, so the samples can be compared for equality.
  for (size_t i = 0; i < pcm.size(); ++i) ASSERT_EQ(core.a2x_audio[i], pcm[i] / 32768.0f) << i;

  expectFrame(pull(p.backend, h, -1, size), 8, 4, 0, true);  // one decodable before the end
  // The first sample of the ramp, -16384 / 32768, has travelled through the producer into the
  // keypoints given to the renderer.
  EXPECT_FLOAT_EQ(core.last_kp_drv0, -0.5f);
  expectNoFrame(pull(p.backend, h, -1, size));  // speech fed, nothing ready: no idle frame
  uint8_t rec[40];
  std::memset(rec, kSentinel, sizeof rec);
  std::vector<uint8_t> buf(size);
  EXPECT_EQ(p.renderer->pull_frame(h, buf.data(), size, reinterpret_cast<vantorix_renderer_frame*>(rec)), 1);
  for (uint8_t b : rec) EXPECT_EQ(b, kSentinel) << "record untouched without a frame";

  ASSERT_EQ(p.backend->feed_audio(h, nullptr, 0), VX_OK);
  // The end may arrive through either table and more than once. Passing it on again would finish
  // the producer a second time, which the count below rules out.
  ASSERT_EQ(p.renderer->finish(h), 0);  // a second end finishes once
  EXPECT_EQ(core.a2x_finishes, 1);
  // 2020 samples make 4 frames, the last one only partly filled with audio. Frame 0 was pulled
  // before the end, which leaves these three.
  for (int want : {1, 2, 3}) {
    std::memset(rec, kSentinel, sizeof rec);
    ASSERT_EQ(p.renderer->pull_frame(h, buf.data(), size, reinterpret_cast<vantorix_renderer_frame*>(rec)), 0);
    const vantorix_renderer_frame& f = *reinterpret_cast<vantorix_renderer_frame*>(rec);
    EXPECT_EQ(f.size, 40u);
    EXPECT_EQ(f.reserved4, 0u);
    EXPECT_EQ(f.frame_index, static_cast<uint64_t>(want));
    EXPECT_EQ(f.speaking, 1u);
    EXPECT_EQ(f.one, 1u);
    EXPECT_EQ(f.timestamp, 0u);
    EXPECT_EQ(f.bytes, size);
    EXPECT_EQ(buf[0], want);
  }
  const int resets = core.a2x_resets;
  expectFrame(pull(p.backend, h, -1, size), 8, 4, 1, false);  // drained: back to the idle loop
  // The pull that finds the utterance drained resets the producer once and shows an idle frame in
  // the same call. The idle loop goes on at 1, because only frame 0 was shown before the speech
  // and speech frames do not advance it.
  EXPECT_EQ(core.a2x_resets, resets + 1);
}

TEST_F(Backend, A2xAudioAfterTheEndIsHeldAndBecomesTheNextUtterance) {
  void* h = open(bundleDir("b"));
  ASSERT_NE(h, nullptr);
  const size_t size = 8 * 4 * 3;
  // The two utterances start with different values, so the first motion value tells which one a
  // frame was made from.
  const auto first = speech(640 * 2, 100);
  const auto second = speech(640 * 3, 2000);
  ASSERT_EQ(p.backend->feed_audio(h, first.data(), first.size()), VX_OK);
  ASSERT_EQ(p.backend->feed_audio(h, nullptr, 0), VX_OK);
  ASSERT_EQ(p.renderer->push_audio(h, second.data(), second.size()), 0);
  EXPECT_EQ(core.a2x_audio.size(), first.size()) << "held while the finished utterance drains";
  expectFrame(pull(p.backend, h, -1, size), 8, 4, 0, true);
  expectFrame(pull(p.backend, h, -1, size), 8, 4, 1, true);
  expectNoFrame(pull(p.backend, h, -1, size));  // drained: the held audio starts, no frame yet
  EXPECT_EQ(core.a2x_audio.size(), first.size() + second.size());
  // Sample 1280 is the first one behind the first utterance. It must be the start of the held
  // audio, with nothing lost or doubled at the border.
  EXPECT_FLOAT_EQ(core.a2x_audio[first.size()], 2000 / 32768.0f);
  expectFrame(pull(p.backend, h, -1, size), 8, 4, 0, true);  // restarts at target frame 0
  EXPECT_FLOAT_EQ(core.last_kp_drv0, 2000 / 32768.0f);
}

TEST_F(Backend, A2xShortUtteranceIsAFailureUntilInterrupted) {
  void* h = open(bundleDir("b"));
  ASSERT_NE(h, nullptr);
  const size_t size = 8 * 4 * 3;
  // Makes the producer deliver one frame less than the audio calls for, so 3 frames' worth of
  // samples give 2 and the third pull finds nothing although more was due.
  core.a2x_short = 1;
  const auto pcm = speech(640 * 3, 0);
  ASSERT_EQ(p.backend->feed_audio(h, pcm.data(), pcm.size()), VX_OK);
  ASSERT_EQ(p.backend->feed_audio(h, nullptr, 0), VX_OK);
  expectFrame(pull(p.backend, h, -1, size), 8, 4, 0, true);
  expectFrame(pull(p.backend, h, -1, size), 8, 4, 1, true);
  expectNoFrame(pull(p.backend, h, -1, size), VX_CORE_FAILED);
  // Asked twice because the failure has to last. A session that slipped back to the idle loop by
  // itself would hide the lost frame from the host.
  expectNoFrame(pull(p.backend, h, -1, size), VX_CORE_FAILED);
  std::vector<uint8_t> buf(size);
  EXPECT_EQ(p.renderer->pull_frame(h, buf.data(), size, nullptr), 14);
  // Interrupting is the way out of the failed state. The idle loop then starts at 0, since no idle
  // frame had been shown yet.
  ASSERT_EQ(p.renderer->interrupt(h), 0);
  expectFrame(pull(p.backend, h, -1, size), 8, 4, 0, false);
}

TEST_F(Backend, A2xInterruptDropsHeldAudioAndShowsTheIdleLoop) {
  void* h = open(bundleDir("b"));
  ASSERT_NE(h, nullptr);
  const size_t size = 8 * 4 * 3;
  const auto pcm = speech(640 * 4, 0);
  ASSERT_EQ(p.backend->feed_audio(h, pcm.data(), pcm.size()), VX_OK);
  ASSERT_EQ(p.backend->feed_audio(h, nullptr, 0), VX_OK);
  ASSERT_EQ(p.backend->feed_audio(h, pcm.data(), pcm.size()), VX_OK);  // held
  expectFrame(pull(p.backend, h, -1, size), 8, 4, 0, true);
  // Must drop two things: the three frames of the running utterance that were not pulled yet, and
  // the audio held back for the one after it.
  ASSERT_EQ(p.renderer->interrupt(h), 0);
  expectFrame(pull(p.backend, h, -1, size), 8, 4, 0, false);
  expectFrame(pull(p.backend, h, -1, size), 8, 4, 1, false);
  EXPECT_EQ(core.a2x_audio.size(), pcm.size()) << "the held audio was dropped";

  // The next utterance, drained to its end, carries only its own audio.
  const auto next = speech(640, 5000);
  ASSERT_EQ(p.backend->feed_audio(h, next.data(), next.size()), VX_OK);
  ASSERT_EQ(p.backend->feed_audio(h, nullptr, 0), VX_OK);
  expectFrame(pull(p.backend, h, -1, size), 8, 4, 0, true);
  EXPECT_FLOAT_EQ(core.last_kp_drv0, 5000 / 32768.0f);
  // One frame covers the 640 samples, so the utterance is over and the idle loop goes on where it
  // stopped: 0 and 1 were shown after the interrupt, then come 2 and 3.
  expectFrame(pull(p.backend, h, -1, size), 8, 4, 2, false);
  expectFrame(pull(p.backend, h, -1, size), 8, 4, 3, false);
  // 2560 samples from the first push and 640 from this one, 3200 in all. The dropped 2560 would
  // make it 5760.
  EXPECT_EQ(core.a2x_audio.size(), pcm.size() + next.size()) << "dropped audio came back";
}

TEST_F(Backend, A2xPushFailureAndMissingProducerReportTheirStatus) {
  void* h = open(bundleDir("b"));
  ASSERT_NE(h, nullptr);
  const auto pcm = speech(640, 0);
  core.a2x_push_fail = true;
  EXPECT_EQ(p.backend->feed_audio(h, pcm.data(), pcm.size()), VX_CORE_FAILED);
  EXPECT_EQ(p.renderer->push_audio(h, pcm.data(), pcm.size()), 14);
  core.a2x_push_fail = false;
  // If the failed push had marked the session as speaking, this pull would report that nothing is
  // ready instead of showing an idle frame.
  expectFrame(pull(p.backend, h, -1, 8 * 4 * 3), 8, 4, 0, false) ;  // a failed push fed nothing

  BundleSpec noA2x;
  noA2x.a2x = false;
  void* bare = open(bundleDir("noa2x", noA2x));
  ASSERT_NE(bare, nullptr) << "a missing a2x producer is no open failure";
  EXPECT_EQ(p.backend->feed_audio(bare, pcm.data(), pcm.size()), VX_NO_PRODUCER);
  EXPECT_EQ(p.renderer->push_audio(bare, pcm.data(), pcm.size()), 10);
  // Without a producer there is nothing to finish or interrupt, and both count as done. Only
  // pushing audio reports the missing producer.
  EXPECT_EQ(p.renderer->finish(bare), 0);
  EXPECT_EQ(p.renderer->interrupt(bare), 0);
  expectFrame(pull(p.backend, bare, -1, 8 * 4 * 3), 8, 4, 0, false);
}

TEST_F(Backend, UtterancePcmIsHeldUntilTheSessionIsReady) {
  setenv("VANTORIX_QUORVEL2_PRODUCER", "utterance", 1);
  void* h = open(bundleDir("b"));
  ASSERT_NE(h, nullptr);
  const size_t size = 8 * 4 * 3;
  // The scripted session's state: 0 while it is loading, 1 when it takes audio, and -1 in the test
  // for a failed session.
  core.utt_ready = 0;
  const auto a = speech(1000, 7), b = speech(500, 300);
  ASSERT_EQ(p.backend->feed_audio(h, a.data(), a.size()), VX_OK);
  ASSERT_EQ(p.renderer->push_audio(h, b.data(), b.size()), 0);
  // The two tables differ here. On this one an empty push does nothing and finish ends the
  // utterance, while on the backend table a null pointer with zero samples is the end.
  ASSERT_EQ(p.renderer->push_audio(h, b.data(), 0), 0);  // does not end the utterance
  EXPECT_EQ(core.utt_ends, 0);
  expectNoFrame(pull(p.backend, h, -1, size));
  ASSERT_EQ(p.backend->feed_audio(h, nullptr, 0), VX_OK);  // end while loading: still held
  EXPECT_EQ(core.utt_ends, 1);
  EXPECT_TRUE(core.utt_audio.empty());
  // Counts pushes that reached the session before it was ready; none may, which is why the plug-in
  // has to keep the samples itself.
  EXPECT_EQ(core.utt_pushes_unready, 0);

  core.utt_ready = 1;
  expectNoFrame(pull(p.backend, h, -1, size));  // the first call after ready flushes
  std::vector<int16_t> both(a);
  both.insert(both.end(), b.begin(), b.end());
  // All 1500 samples in the order they came, although one part was given through the backend table
  // and the other through the renderer table.
  EXPECT_EQ(core.utt_audio, both);
  ASSERT_EQ(p.backend->feed_audio(h, a.data(), 10), VX_OK);
  // Once the held samples are out, new ones go straight through without waiting for another pull.
  EXPECT_EQ(core.utt_audio.size(), both.size() + 10);
}

TEST_F(Backend, UtteranceFramesCarryTheSessionsIndexAndKind) {
  setenv("VANTORIX_QUORVEL2_PRODUCER", "utterance", 1);
  void* h = open(bundleDir("b"));
  ASSERT_NE(h, nullptr);
  const size_t size = 8 * 4 * 3;
  // Each entry is kind, then index. The kind must arrive unchanged in the speaking field: 0, 1 or,
  // for a ramp, 2. The loop takes the first two entries through the backend table and leaves the
  // third for the renderer table.
  core.utt_frames = {{0, 4}, {1, 2}, {2, 3}};
  for (auto [kind, index] : std::vector<std::pair<uint32_t, int>>{{0, 4}, {1, 2}}) {
    Pulled f = pull(p.backend, h, -1, size);
    ASSERT_EQ(f.status, VX_OK);
    EXPECT_EQ(f.r.frame_index, index);
    EXPECT_EQ(f.r.bytes, size);
    EXPECT_EQ(f.r.speaking, kind);
    for (uint32_t v : f.r.reserved12) EXPECT_EQ(v, 0u);
    // Frames of this producer are checked at their last byte, which shows that the copy reached
    // the end of the frame; the sentinel right behind it shows that it went no further.
    EXPECT_EQ(f.buf[size - 1], index);
    EXPECT_EQ(f.buf[size], kSentinel);
  }
  uint8_t rec[40];
  std::memset(rec, kSentinel, sizeof rec);
  std::vector<uint8_t> buf(size);
  ASSERT_EQ(p.renderer->pull_frame(h, buf.data(), size, reinterpret_cast<vantorix_renderer_frame*>(rec)), 0);
  EXPECT_EQ(reinterpret_cast<vantorix_renderer_frame*>(rec)->speaking, 2u) << "ramp frames carry 2";
  EXPECT_EQ(reinterpret_cast<vantorix_renderer_frame*>(rec)->frame_index, 3u);
  // The three scripted frames are used up, so this table answers 1, its value for "no frame now",
  // and not a failure.
  EXPECT_EQ(p.renderer->pull_frame(h, buf.data(), size, nullptr), 1) << "no published frame";
  ASSERT_EQ(p.renderer->interrupt(h), 0);
  EXPECT_EQ(core.utt_interrupts, 1);
  ASSERT_EQ(p.renderer->finish(h), 0);
  EXPECT_EQ(core.utt_ends, 1);
}

TEST_F(Backend, FailedUtteranceSessionReportsPushesAsFailures) {
  setenv("VANTORIX_QUORVEL2_PRODUCER", "utterance", 1);
  void* h = open(bundleDir("b"));
  ASSERT_NE(h, nullptr);
  core.utt_ready = 0;
  const auto pcm = speech(800, 1);
  ASSERT_EQ(p.backend->feed_audio(h, pcm.data(), pcm.size()), VX_OK);  // held while loading
  // The session fails while 800 samples are still held. From here on a push must be reported as a
  // failure and not added to what is waiting.
  core.utt_ready = -1;
  EXPECT_EQ(p.backend->feed_audio(h, pcm.data(), pcm.size()), VX_CORE_FAILED);
  EXPECT_EQ(p.renderer->push_audio(h, pcm.data(), pcm.size()), 14);
  EXPECT_TRUE(core.utt_audio.empty()) << "nothing handed to a session that cannot take it";
  // Pulling does not depend on the failed loading: the session still publishes an idle frame, and
  // the pull has to deliver it.
  core.utt_frames = {{0, 1}};
  Pulled f = pull(p.backend, h, -1, 8 * 4 * 3);
  EXPECT_EQ(f.status, VX_OK) << "idle frames still flow";
  EXPECT_EQ(f.r.bytes, 8u * 4 * 3);
}

TEST_F(Backend, ContainerIsUnpackedPrivatelyAndRemovedOnClose) {
  setenv("TMPDIR", (tmp + "//").c_str(), 1);  // trailing slashes are dropped
  void* h = open(container("b"));
  ASSERT_NE(h, nullptr);
  const auto made = listDir(tmp);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].rfind("libengine-q2l-", 0), 0u);
  // The exact comparison also shows that the two trailing slashes of TMPDIR are not carried into
  // the path.
  EXPECT_EQ(core.create_dir, tmp + "/" + made[0]);
  struct stat st;
  ASSERT_EQ(stat(core.create_dir.c_str(), &st), 0);
  // The mask keeps the permission bits alone, and 0700 means that only the owner can enter the
  // unpacked directory.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(exists(core.create_dir + "/target_frames/frame_000000.jpg"));
  expectFrame(pull(p.backend, h, -1, 8 * 4 * 3), 8, 4, 0, false);
  close(h);
  EXPECT_TRUE(listDir(tmp).empty());
}

TEST_F(Backend, RelativePathsSurviveAHostChdir) {
  // A relative TMPDIR and a relative bundle path: after the host changes directory, frames
  // still load and close removes the unpacked tree, not a same-named one in the new place.
  ASSERT_EQ(chdir(root.c_str()), 0);
  // Relative to root, which is the working directory now, so this names the same directory as the
  // absolute tmp that listDir reads.
  setenv("TMPDIR", "tmp", 1);
  container("b");
  bundleDir("dirb");
  void* packed = open("b.imx");
  void* plain = open("dirb");
  ASSERT_NE(packed, nullptr);
  ASSERT_NE(plain, nullptr);
  const auto made = listDir(tmp);
  ASSERT_EQ(made.size(), 1u);
  const std::string elsewhere = root + "/elsewhere";
  // Puts a directory with the same relative name into the place the host moves to. A close that
  // kept the relative path would delete this one and leave the real tree behind.
  run("mkdir -p '" + elsewhere + "/tmp/" + made[0] + "'");
  writeFile(elsewhere + "/tmp/" + made[0] + "/keep", "decoy");
  ASSERT_EQ(chdir(elsewhere.c_str()), 0);
  // The pulls come after the change of directory, so a bundle path that had stayed relative would
  // now point at nothing.
  expectFrame(pull(p.backend, packed, -1, 8 * 4 * 3), 8, 4, 0, false);
  expectFrame(pull(p.backend, plain, -1, 8 * 4 * 3), 8, 4, 0, false);
  close(packed);
  close(plain);
  EXPECT_TRUE(listDir(tmp).empty());
  EXPECT_TRUE(exists(elsewhere + "/tmp/" + made[0] + "/keep"));
}

TEST_F(Backend, CloseDoesNotFollowSymbolicLinksOutOfTheUnpackTree) {
  void* h = open(container("b"));
  ASSERT_NE(h, nullptr);
  const std::string outside = root + "/outside";
  writeFile(outside + "/precious", "x");
  // The link sits inside the tree that close deletes. The removal has to unlink the link itself;
  // walking through it would delete the file outside.
  ASSERT_EQ(symlink(outside.c_str(), (core.create_dir + "/link").c_str()), 0);
  close(h);
  EXPECT_TRUE(listDir(tmp).empty());
  EXPECT_TRUE(exists(outside + "/precious"));
}

TEST_F(Backend, OutOfMemoryInsideAPullIsReportedAsAStatus) {
  // qemu's user mode reserves the guest's address space up front: a limit cannot be emulated.
  if (std::getenv("LE_UNDER_EMULATION")) GTEST_SKIP() << "address-space limits do not apply under emulation";
  // A canvas whose RGBA scratch cannot be allocated under a small address-space limit.
  BundleSpec s;
  // The RGBA scratch takes 40000 * 30000 * 4 = 4.8 billion bytes, more than the limit of 2^31 =
  // 2147483648 bytes set below.
  s.dims = "40000 30000 5 7";
  void* h = open(bundleDir("huge", s));
  ASSERT_NE(h, nullptr);
  // Meant for a child process only: it lowers the address-space limit and ends the process,
  // handing back the verdict as the exit code.
  const auto pullUnderLimit = [&] {
    rlimit lim;
    lim.rlim_cur = lim.rlim_max = 1ull << 31;
    setrlimit(RLIMIT_AS, &lim);
    uint8_t one = 0;
    vx_engine_frame_result r;
    // SIZE_MAX gets the call past the check for a buffer that is too small, so the allocation is
    // what fails. The real buffer is a single byte, so the pull has to fail before it writes any
    // pixel.
    const int st = p.backend->pull_frame(h, -1, &one, SIZE_MAX, &r);
    // _Exit skips destructors and exit handlers, which could need memory under the limit or touch
    // what was inherited from the parent. Code 0 requires both the status and a cleared byte
    // count.
    std::_Exit(st == VX_CORE_FAILED && r.bytes == 0 ? 0 : 1);
  };
  // EXPECT_EXIT runs the statement in a child process. The lowered hard limit cannot be raised
  // again without privileges, so setting it in the test process itself would starve the tests that
  // follow.
  EXPECT_EXIT(pullUnderLimit(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
