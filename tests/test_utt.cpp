/*
 * Drives a speech session that turns pushed audio into a stream of video frames: idle frames, then
 * speech, then a short ramp back to idle. A scripted FakeProducer stands in for the motion model
 * in most tests, so frame counts and keypoints are known in advance and faults can be planted. The
 * Utt fixture connects a cached bundle, the fake and the session; tests push audio, pull frames
 * until a condition holds, and then check the kinds, numbering and pixels. The session works on
 * its own threads, so tests wait on conditions with deadlines, and state shared with the fake is
 * read under its mutex.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "le.h"
#include "le_utt.h"
#include "le_utt_internal.h"

namespace {

using Clock = std::chrono::steady_clock;

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Opening at the end makes tellg the file size. A missing file gives an empty vector, and spare
// bytes that do not fill a float are dropped.
std::vector<float> readFloats(const std::string& path) {
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  std::vector<float> v(f ? static_cast<size_t>(f.tellg()) / 4 : 0);
  f.seekg(0);
  f.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * 4));
  return v;
}

// Raw floats in the machine's byte order, the layout readFloats expects. The stream closes on
// return, so a session made next sees the full file.
void writeFloats(const std::string& path, const std::vector<float>& v) {
  std::ofstream o(path, std::ios::binary | std::ios::trunc);
  o.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * 4));
}

// Empties the directory when it already exists. Tests that call it with one name for each case of
// a loop rely on this to start without the last case's files.
std::string tmpDir(const std::string& name) {
  const std::string dir = std::string(LE_TEST_TMP) + "/utt_" + name + "_" + std::to_string(::getpid());
  std::system(("rm -rf '" + dir + "' && mkdir -p '" + dir + "'").c_str());
  return dir;
}

// Generates a small bundle with nt target frames and models for batch sizes 1 and 24, which the
// tests load as b1_fp32 and b24_fp32. A failing generator is recorded as a test failure but the
// path is still returned, so the following le_create reports its own error too.
std::string makeBundle(const std::string& name, int nt) {
  const std::string dir = tmpDir(name);
  const std::string cmd = std::string(LE_PYTHON) + " " + LE_TOOLS_DIR + "/make_bundle.py --out " + dir +
                          " --nt " + std::to_string(nt) + " --h 96 --w 128 --crop 64 --frames 4 --batches 1,24";
  if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
  return dir;
}

// Sets an environment variable for one scope (nullptr: unset) and restores it after.
struct EnvVar {
  // Unset and set-but-empty are different states to the session, so had is kept apart from the old
  // text.
  std::string name;
  bool had;
  std::string old;
  EnvVar(const char* n, const char* value) : name(n) {
    const char* o = std::getenv(n);
    // The old value is copied before setenv, which may invalidate the pointer getenv returned.
    had = o != nullptr;
    if (had) old = o;
    if (value)
      ::setenv(n, value, 1);
    else
      ::unsetenv(n);
  }
  // Sessions are created while the guard is in scope. In these tests the guard is declared before
  // the session, so the session is destroyed first and the variable is restored after it.
  ~EnvVar() {
    if (had)
      ::setenv(name.c_str(), old.c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
};

// A scripted motion producer. Before the finish it has floor(S / 640) - lag frames ready,
// after it ceil(S / 640), never more than deliverCap; it walks target frames as the real
// producers do (start, +1, wrapping) and announces totalExtra frames more than it has.
struct FakeProducer {
  // Must match the number of target frames in the bundle, or the session refuses the producer
  // after creating it.
  int nt = 1;
  int lag = 0;
  int deliverCap = INT_MAX;
  int totalExtra = 0;
  // Counts frames handed out since the reset, not target frames. At that position pull reports nt
  // + 5, an index the bundle does not have; -1 matches no position.
  int badIndexAt = -1;
  // Slept before the lock is taken, so other calls into the fake go on while a pull is slow.
  int pullDelayMs = 0;
  int createDelayMs = 0;
  bool refuse = false;
  // Atomic because the test clears it while create is waiting on another thread. The script values
  // above are set before the session starts and need no lock.
  std::atomic<bool> holdCreate{false};
  std::vector<float> xs;  // nt x 63

  // Guards the fields below, which the session's threads change and tests read. A test that reads
  // them while a session lives has to hold it.
  std::mutex m;
  int64_t samples = 0;
  bool finished = false;
  // start is the target frame the utterance begins on; cursor counts the frames handed out since
  // then.
  int start = 0, cursor = 0;
  int created = 0, destroyed = 0, finishes = 0;
  // Unlike samples, this survives a reset, so it can show that no audio at all has reached the
  // producer.
  int64_t pushedTotal = 0;
  // Each eagerness value received, in order, so tests can check for repeats as well as values.
  std::vector<int> eagers;

  static FakeProducer* of(void* p) { return static_cast<FakeProducer*>(p); }

  // The caller holds m. With 1500 samples and no lag, 2 frames are ready before the finish (1500 /
  // 640) and 3 after it ((1500 + 639) / 640), because the finish releases the part-filled last
  // frame.
  int readyLocked() const {
    int64_t r = finished ? (samples + 639) / 640 : std::max<int64_t>(0, samples / 640 - lag);
    return static_cast<int>(std::min<int64_t>(r, deliverCap));
  }

  // Builds the call table from lambdas without captures, which convert to plain function pointers;
  // the object is reached through user and the returned handle. The table holds a pointer to this
  // object, so the fake must outlive the session, while script values changed before the session
  // starts still take effect.
  le::UttProducer table() {
    le::UttProducer t{};
    t.name = "fake";
    t.user = this;
    t.create = [](void* user, const char*, int, const char*) -> void* {
      FakeProducer* f = of(user);
      while (f->holdCreate.load()) sleepMs(1);
      if (f->createDelayMs) sleepMs(f->createDelayMs);
      // A refusal returns before created is counted, so created and destroyed also agree when
      // nothing was made.
      if (f->refuse) return nullptr;
      std::lock_guard<std::mutex> lk(f->m);
      ++f->created;
      // The handle is the fake itself, and destroy just counts. The object stays readable after
      // the session has gone.
      return f;
    };
    t.destroy = [](void* p) {
      std::lock_guard<std::mutex> lk(of(p)->m);
      ++of(p)->destroyed;
    };
    t.lastError = []() -> const char* { return "fake: no models in this directory"; };
    // Starts a new utterance at the given target frame. The running totals are left alone so that
    // they cover the whole session.
    t.reset = [](void* p, int start, int, int) {
      std::lock_guard<std::mutex> lk(of(p)->m);
      of(p)->start = start;
      of(p)->cursor = 0;
      of(p)->samples = 0;
      of(p)->finished = false;
    };
    t.setEager = [](void* p, int v) {
      std::lock_guard<std::mutex> lk(of(p)->m);
      of(p)->eagers.push_back(v);
    };
    // The samples are counted and their content ignored, so frame counts depend on length alone.
    t.push = [](void* p, const float*, int n) {
      std::lock_guard<std::mutex> lk(of(p)->m);
      of(p)->samples += n;
      of(p)->pushedTotal += n;
      return 1;
    };
    t.finish = [](void* p) {
      std::lock_guard<std::mutex> lk(of(p)->m);
      of(p)->finished = true;
      ++of(p)->finishes;
    };
    // Ready frames not yet pulled, held at zero or above.
    t.avail = [](void* p) {
      std::lock_guard<std::mutex> lk(of(p)->m);
      return std::max(0, of(p)->readyLocked() - of(p)->cursor);
    };
    // Fills at most max frames of 63 floats each and returns how many it wrote, which may be zero.
    t.pull = [](void* p, int* idx, float* src, float* drv, int max) {
      FakeProducer* f = of(p);
      if (f->pullDelayMs) sleepMs(f->pullDelayMs);
      std::lock_guard<std::mutex> lk(f->m);
      int k = 0;
      for (; k < max && f->cursor < f->readyLocked(); ++k, ++f->cursor) {
        // With nt = 10, start = 8 and cursor = 3 this is target frame 1.
        const int i = (f->start + f->cursor) % f->nt;
        idx[k] = f->cursor == f->badIndexAt ? f->nt + 5 : i;
        for (int j = 0; j < 63; ++j) {
          src[k * 63 + j] = f->xs.empty() ? 0.f : f->xs[static_cast<size_t>(i) * 63 + j];
          // The offset from the target keypoints depends on the cursor and j alone. The interrupt
          // test repeats this formula to predict the pixels of a ramp frame.
          drv[k * 63 + j] = src[k * 63 + j] + 0.05f * std::sin(0.3f * static_cast<float>(f->cursor + j));
        }
      }
      return k;
    };
    // Unknown, as -1, until the finish. Nine frames of audio with totalExtra = 7 are announced as
    // 16, of which 9 arrive.
    t.total = [](void* p) {
      std::lock_guard<std::mutex> lk(of(p)->m);
      return of(p)->finished ? static_cast<int>((of(p)->samples + 639) / 640) + of(p)->totalExtra : -1;
    };
    t.nt = [](void* p) { return of(p)->nt; };
    return t;
  }
};

// Holds its own copy of the pixels, because the pull buffer is reused for the next frame.
struct Pulled {
  le_utt_frame_info fi;
  std::vector<uint8_t> rgb;
};

// ctx is a bare pointer. Bundles cached by the fixture stay open for the whole run; a test that
// creates its own context destroys it after the session.
struct Bundle {
  std::string dir;
  le_ctx* ctx = nullptr;
  int nt = 0;
  std::vector<float> xs;
};

// Sessions are local to the test bodies, so they end before the members here that they point to:
// the fake, its call table and the hooks.
class Utt : public ::testing::Test {
 public:
  // Generating a bundle runs a Python tool, so there is one for each nt, shared by all tests in
  // the process. References into a std::map stay valid when others are added, which lets the
  // fixture keep a pointer. A context that failed to open is tried again on the next call.
  static Bundle& bundle(int nt) {
    static std::map<int, Bundle> bundles;
    Bundle& b = bundles[nt];
    if (!b.ctx) {
      b.dir = makeBundle("b" + std::to_string(nt), nt);
      // One thread: ONNX Runtime then runs inline, and its pool (built without ThreadSanitizer)
      // stays out of the sanitizer runs.
      b.ctx = le_create(b.dir.c_str(), "b1_fp32", 1, nullptr);
      EXPECT_NE(b.ctx, nullptr) << le_last_error();
      b.nt = nt;
      b.xs = readFloats(b.dir + "/xs_target.bin");
    }
    return b;
  }

  void SetUp() override {
    b = &bundle(10);
    fake.nt = b->nt;
    fake.xs = b->xs;
    // The table points at fake and the hooks point at the table. Tests adjust fake's fields
    // afterwards and then call session().
    calls = fake.table();
    hooks.producer = &calls;
  }

  // Call it before session(): the fake has to walk as many target frames as the new bundle has and
  // use its keypoints.
  void use(Bundle& other) {
    b = &other;
    fake.nt = b->nt;
    fake.xs = b->xs;
  }

  // Constructs the session directly instead of through the C call, because that is how the hooks
  // get in. The options are a local copy that ends with this function; the bundle's directory
  // string lives on.
  std::unique_ptr<le_utt> session(le_utt_opts o = {}) {
    if (!o.motion_dir) o.motion_dir = b->dir.c_str();
    return std::make_unique<le_utt>(b->ctx, &o, &hooks);
  }

  // Three bytes per pixel, so 36864 for a 128 by 96 frame.
  size_t frameBytes() const { return static_cast<size_t>(le_width(b->ctx)) * le_height(b->ctx) * 3; }

  // Returns 1 when the producer is loaded, -1 when loading failed and 0 when a minute passed
  // without either, so comparing with the expected value also catches a hang.
  static int waitReady(le_utt* u) {
    const auto end = Clock::now() + std::chrono::seconds(60);
    std::string err;
    int r = 0;
    while ((r = u->ready(&err)) == 0 && Clock::now() < end) sleepMs(1);
    return r;
  }

  // Pulls frames until `done` holds; the deadline only stops a hung session from hanging the test.
  std::vector<Pulled> pullUntil(le_utt* u, const std::function<bool(const std::vector<Pulled>&)>& done,
                                std::vector<Pulled> got = {}) {
    const auto end = Clock::now() + std::chrono::seconds(60);
    std::vector<uint8_t> buf(frameBytes());
    // The condition looks at the complete list, including frames passed in from an earlier call.
    // That is why tests hand got back in: shapes and numbering are then checked across the whole
    // session.
    while (!done(got) && Clock::now() < end) {
      Pulled p{};
      if (u->pull(buf.data(), buf.size(), &p.fi) == 1) {
        p.rgb = buf;
        got.push_back(std::move(p));
      } else {
        // An empty pull returns at once, so a short sleep keeps this loop from taking the
        // processor away from the session.
        sleepMs(1);
      }
    }
    EXPECT_TRUE(done(got)) << "the session stopped producing after " << got.size() << " frames";
    return got;
  }

  // Counts all frames in the list, earlier ones included: count(12) with two frames already pulled
  // fetches ten more.
  static std::function<bool(const std::vector<Pulled>&)> count(size_t n) {
    return [n](const std::vector<Pulled>& v) { return v.size() >= n; };
  }

  // Enough frames for an utterance and its ramp, then `idles` idle frames after them.
  static std::function<bool(const std::vector<Pulled>&)> backToIdle(int idles) {
    // Idle frames before the first speech do not count, and a frame of another kind resets the
    // counter. With idles = 2, "IISSRI" is not finished but "IISSRII" is.
    return [idles](const std::vector<Pulled>& v) {
      bool spoke = false;
      int after = 0;
      for (const Pulled& p : v) {
        if (p.fi.kind != LE_UTT_FRAME_IDLE) {
          spoke = true;
          after = 0;
        } else if (spoke) {
          ++after;
        }
      }
      return spoke && after >= idles;
    };
  }

  // A frame is 640 samples, so the fake yields as many speech frames as are asked for here. The
  // tone matters just to the real producer; the fake ignores it.
  static void pushFrames(le_utt* u, int frames) {
    std::vector<int16_t> pcm(static_cast<size_t>(frames) * 640);
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(8000 * std::sin(0.01 * static_cast<double>(i)));
    u->pushAudio(pcm.data(), static_cast<int>(pcm.size()));
  }

  static std::string kinds(const std::vector<Pulled>& v) {
    std::string s;
    // Kinds 0, 1 and 2 become I, S and R. Anything larger is clamped to the question mark, so an
    // unexpected kind shows up in the text instead of reading past it.
    for (const Pulled& p : v) s += "ISR?"[std::min<uint32_t>(p.fi.kind, 3)];
    return s;
  }

  // Collapses runs: "IIISSSRRI" -> "ISRI".
  static std::string shape(const std::string& k) {
    // Timing decides how many idle frames appear, so tests compare the order of the phases and
    // count the exact frames separately.
    std::string s;
    for (char c : k)
      if (s.empty() || s.back() != c) s += c;
    return s;
  }

  // Every frame follows its predecessor: seq + 1 and the next target frame.
  void expectContiguous(const std::vector<Pulled>& v, int nt) {
    // Idle, speech and ramp share one walk over the target frames, so changing phase must neither
    // skip nor repeat one. With ten frames, index 9 is followed by 0.
    for (size_t i = 1; i < v.size(); ++i) {
      EXPECT_EQ(v[i].fi.seq, v[i - 1].fi.seq + 1) << "at " << i << " " << kinds(v);
      EXPECT_EQ(v[i].fi.frame_index, (v[i - 1].fi.frame_index + 1) % static_cast<uint32_t>(nt))
          << "at " << i << " " << kinds(v);
    }
  }

  Bundle* b = nullptr;
  FakeProducer fake;
  le::UttProducer calls{};
  le::UttHooks hooks;
};

// ---------------------------------------------------------------------------------------
// C API

TEST_F(Utt, CallsRefuseBadArguments) {
  // Goes through the C calls: errors are a return value plus a text from le_utt_last_error. Most
  // checks need no working session, and the last part uses one whose producer cannot load.
  le_utt_opts o{};
  EXPECT_EQ(le_utt_create(nullptr, &o), nullptr);
  EXPECT_STREQ(le_utt_last_error(), "le_utt_create: NULL ctx/opts");
  EXPECT_EQ(le_utt_create(b->ctx, nullptr), nullptr);
  EXPECT_STREQ(le_utt_last_error(), "le_utt_create: NULL ctx/opts");
  // le_utt_open reports under le_utt_create's name, and an empty directory is treated like a
  // missing one.
  EXPECT_EQ(le_utt_open(b->ctx, ""), nullptr);
  EXPECT_STREQ(le_utt_last_error(), "le_utt_create: opts.motion_dir required");
  EXPECT_EQ(le_utt_open(b->ctx, nullptr), nullptr);
  EXPECT_STREQ(le_utt_last_error(), "le_utt_create: opts.motion_dir required");

  const int16_t pcm[4] = {1, 2, 3, 4};
  uint8_t px[4];
  le_utt_frame_info fi;
  // With a null handle the queries return fixed values and the void calls do nothing. Push and
  // pull return 0 and set an error text.
  EXPECT_EQ(le_utt_ready(nullptr), -1);
  EXPECT_EQ(le_utt_frames_available(nullptr), 0);
  EXPECT_EQ(le_utt_failures(nullptr, nullptr, 0), -1);
  le_utt_end_utterance(nullptr);
  le_utt_interrupt(nullptr);
  le_utt_get_stats(nullptr, nullptr);
  le_utt_destroy(nullptr);
  EXPECT_EQ(le_utt_push_audio(nullptr, pcm, 4), 0);
  EXPECT_STREQ(le_utt_last_error(), "le_utt_push_audio: bad args");
  EXPECT_EQ(le_utt_pull_frame(nullptr, px, 4, &fi), 0);
  EXPECT_STREQ(le_utt_last_error(), "le_utt_pull_frame: bad args");

  // A session behind the C calls: the no-a2x directory selects le_motion, absent here.
  le_utt* u = le_utt_open(b->ctx, b->dir.c_str());
  ASSERT_NE(u, nullptr) << le_utt_last_error();
  // Zero samples are fine with a valid pointer, while a null pointer is refused even for zero
  // samples.
  EXPECT_EQ(le_utt_push_audio(u, pcm, 0), 1);
  EXPECT_EQ(le_utt_push_audio(u, nullptr, 0), 0);
  EXPECT_STREQ(le_utt_last_error(), "le_utt_push_audio: bad args");
  EXPECT_EQ(le_utt_push_audio(u, pcm, -1), 0);
  EXPECT_EQ(le_utt_pull_frame(u, nullptr, 4, &fi), 0);
  EXPECT_STREQ(le_utt_last_error(), "le_utt_pull_frame: bad args");
  int r = 0;
  for (int i = 0; i < 60000 && (r = le_utt_ready(u)) == 0; ++i) sleepMs(1);
  EXPECT_EQ(r, -1);
  EXPECT_NE(std::string(le_utt_last_error()).find("le_motion"), std::string::npos) << le_utt_last_error();
  // The error text is kept per thread: a new thread sees an empty one although this thread has
  // just had an error.
  std::thread([] { EXPECT_STREQ(le_utt_last_error(), ""); }).join();

  // Frames flow without a producer: a pull one byte short keeps the frame for the next pull.
  const size_t bytes = frameBytes();
  std::vector<uint8_t> buf(bytes);
  while (le_utt_frames_available(u) == 0) sleepMs(1);
  // One byte too few is refused and the frame stays queued, so the pull after it still gets
  // sequence number 0.
  EXPECT_EQ(le_utt_pull_frame(u, buf.data(), bytes - 1, &fi), 0);
  EXPECT_STREQ(le_utt_last_error(), "le_utt_pull_frame: buffer too small");
  EXPECT_EQ(le_utt_frames_available(u), 1);
  ASSERT_EQ(le_utt_pull_frame(u, buf.data(), bytes, &fi), 1);
  EXPECT_EQ(fi.seq, 0u);
  EXPECT_EQ(fi.kind, static_cast<uint32_t>(LE_UTT_FRAME_IDLE));
  EXPECT_EQ(fi.speech_seq, -1);
  EXPECT_EQ(0, std::memcmp(buf.data(), le_target_frame(b->ctx, static_cast<int>(fi.frame_index)), bytes))
      << "an idle frame is the target frame unchanged";
  le_utt_stats st;
  le_utt_get_stats(u, &st);
  // The refused pull is not counted.
  EXPECT_EQ(st.frames_pulled, 1u);
  EXPECT_EQ(st.state, LE_UTT_STATE_IDLE);
  le_utt_destroy(u);
}

// ---------------------------------------------------------------------------------------
// Options and environment

TEST_F(Utt, OptionsTakeTheirDefaultsAndSwitches) {
  // What a session reports when the options are all zero. Each case changes just the fields it
  // affects. Silence is given in seconds and reported in milliseconds, and a hybrid session still
  // reports -1 as its fixed eagerness.
  struct Expect {
    bool pipeline = false, hybrid = false;
    int eager = -1;
    double silence = 600;
    int rampEnd = 6, rampInt = 4;
    std::string steady = "b24_fp32";
    bool a2x = false, xs = true;
    int threads = 1;  // the context's
  };
  struct Case {
    const char* name;
    std::function<void(le_utt_opts&)> opts;
    std::vector<std::pair<const char*, const char*>> env;
    // A2x adds the file that selects the a2x producer, LongXs makes the keypoint file one float
    // too long, and NoXs leaves it out.
    enum { Plain, A2x, LongXs, NoXs } dir;
    std::function<void(Expect&)> expect;
  };
  // For the two switches, unset means the default, an empty value or "0" means off, and other text
  // means on, so "false" and "00" enable hybrid mode. A fixed eagerness in the options beats the
  // hybrid variable, while the steady model variable beats the option.
  const Case cases[] = {
      {"defaults", [](le_utt_opts&) {}, {}, Case::Plain, [](Expect&) {}},
      {"hybrid by option", [](le_utt_opts& o) { o.eager = -2; }, {}, Case::Plain, [](Expect& e) { e.hybrid = true; }},
      {"hybrid env 0", [](le_utt_opts&) {}, {{"LE_UTT_HYBRID", "0"}}, Case::Plain, [](Expect&) {}},
      {"hybrid env empty", [](le_utt_opts&) {}, {{"LE_UTT_HYBRID", ""}}, Case::Plain, [](Expect&) {}},
      {"hybrid env false", [](le_utt_opts&) {}, {{"LE_UTT_HYBRID", "false"}}, Case::Plain,
       [](Expect& e) { e.hybrid = true; }},
      {"hybrid env 00", [](le_utt_opts&) {}, {{"LE_UTT_HYBRID", "00"}}, Case::Plain, [](Expect& e) { e.hybrid = true; }},
      {"fixed eagerness wins", [](le_utt_opts& o) { o.eager = 7; }, {{"LE_UTT_HYBRID", "1"}}, Case::Plain,
       [](Expect& e) { e.eager = 7; }},
      {"timing options",
       [](le_utt_opts& o) {
         // 0.25 seconds is expected back as 250 milliseconds. A negative value such as -0.1 turns
         // the timeout off and is reported as -1.
         o.silence_s = 0.25;
         o.ramp_end_frames = 3;
         o.ramp_interrupt_frames = 2;
       },
       {}, Case::Plain,
       [](Expect& e) {
         e.silence = 250;
         e.rampEnd = 3;
         e.rampInt = 2;
       }},
      {"producer threads", [](le_utt_opts& o) { o.threads = 3; }, {}, Case::Plain, [](Expect& e) { e.threads = 3; }},
      {"no silence timeout", [](le_utt_opts& o) { o.silence_s = -0.1; }, {}, Case::Plain,
       [](Expect& e) { e.silence = -1; }},
      {"pipeline env 2", [](le_utt_opts&) {}, {{"LE_UTT_PIPELINE_PASTE", "2"}}, Case::Plain,
       [](Expect& e) { e.pipeline = true; }},
      {"a2x directory", [](le_utt_opts&) {}, {}, Case::A2x,
       [](Expect& e) {
         e.a2x = true;
         e.pipeline = true;
       }},
      {"a2x with pipeline env 0", [](le_utt_opts&) {}, {{"LE_UTT_PIPELINE_PASTE", "0"}}, Case::A2x,
       [](Expect& e) { e.a2x = true; }},
      {"a2x with pipeline env empty", [](le_utt_opts&) {}, {{"LE_UTT_PIPELINE_PASTE", ""}}, Case::A2x,
       [](Expect& e) { e.a2x = true; }},
      {"steady option", [](le_utt_opts& o) { o.steady_model = "b1_fp32"; }, {}, Case::Plain,
       [](Expect& e) { e.steady = "b1_fp32"; }},
      {"steady env wins", [](le_utt_opts& o) { o.steady_model = "b1_fp32"; }, {{"LE_STEADY_MODEL", "-"}},
       Case::Plain, [](Expect& e) { e.steady = "-"; }},
      {"target keypoints one float long", [](le_utt_opts&) {}, {}, Case::LongXs, [](Expect& e) { e.xs = false; }},
      {"no target keypoints", [](le_utt_opts&) {}, {}, Case::NoXs, [](Expect& e) { e.xs = false; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<EnvVar>> env;
    for (const char* n : {"LE_UTT_HYBRID", "LE_UTT_PIPELINE_PASTE", "LE_STEADY_MODEL"})
      env.push_back(std::make_unique<EnvVar>(n, nullptr));
    // Applied after the three variables have been cleared, so a case sees its own settings and
    // none from the shell.
    for (const auto& kv : c.env) env.push_back(std::make_unique<EnvVar>(kv.first, kv.second));
    const std::string dir = tmpDir("opts");
    // The content is no model. The file's presence is what switches the mode, and loading still
    // goes to the fake.
    if (c.dir == Case::A2x) std::ofstream(dir + "/a2x_enc_stream.onnx") << "x";
    std::vector<float> xs = b->xs;
    if (c.dir == Case::LongXs) xs.push_back(0.f);
    // A file of the wrong size must count as no keypoints at all, so the LongXs case expects the
    // same as NoXs.
    if (c.dir != Case::NoXs) writeFloats(dir + "/xs_target.bin", xs);
    le_utt_opts o{};
    o.motion_dir = dir.c_str();
    c.opts(o);
    Expect e;
    c.expect(e);
    auto u = session(o);
    EXPECT_EQ(u->pipelinePaste(), e.pipeline);
    EXPECT_EQ(u->hybridMode(), e.hybrid);
    EXPECT_EQ(u->eagerness(), e.eager);
    EXPECT_DOUBLE_EQ(u->silenceMs(), e.silence);
    EXPECT_EQ(u->rampEndFrames(), e.rampEnd);
    EXPECT_EQ(u->rampInterruptFrames(), e.rampInt);
    EXPECT_EQ(u->steadyModel(), e.steady);
    EXPECT_EQ(u->a2xMode(), e.a2x);
    EXPECT_EQ(u->hasTargetKeypoints(), e.xs);
    EXPECT_EQ(u->producerThreads(), e.threads);
    // The steady model is available once loading is over, so hasSteady is asked after the wait.
    // The "-" name means no steady model.
    ASSERT_EQ(waitReady(u.get()), 1);
    EXPECT_EQ(u->hasSteady(), e.steady == "b24_fp32" || e.steady == "b1_fp32");
  }
}

// ---------------------------------------------------------------------------------------
// Streams

TEST_F(Utt, IdleLoopShowsTargetFramesInTurn) {
  // The same stream is expected whether frames are composited in place or on the paste thread.
  for (const char* pipeline : {"0", "1"}) {
    SCOPED_TRACE(pipeline);
    EnvVar env("LE_UTT_PIPELINE_PASTE", pipeline);
    auto u = session();
    ASSERT_EQ(waitReady(u.get()), 1);
    // 25 frames go round the ten target frames twice and into a third lap, so the wrap is covered.
    auto got = pullUntil(u.get(), count(25));
    EXPECT_EQ(got[0].fi.seq, 0u);
    EXPECT_EQ(got[0].fi.frame_index, 0u);
    for (const Pulled& p : got) {
      EXPECT_EQ(p.fi.kind, static_cast<uint32_t>(LE_UTT_FRAME_IDLE));
      EXPECT_EQ(p.fi.speech_seq, -1);
      EXPECT_LE(u->framesAvailable(), le::kUttRingSlots);
    }
    expectContiguous(got, b->nt);
    // The fourteenth frame shows target frame 3 (13 mod 10), byte for byte.
    EXPECT_EQ(0, std::memcmp(got[13].rgb.data(), le_target_frame(b->ctx, 3), frameBytes()));
  }
}

// One session setup: pipeline is the value of the environment variable, "-" as steady means no
// batch model, eager goes into the options and frames is the length of the utterance.
struct StreamCase {
  const char* name;
  const char* pipeline;
  const char* steady;
  int eager;
  int frames;
};

// Adds the parameter to the Utt fixture, so each setup runs as a test of its own.
class UttStream : public Utt, public ::testing::WithParamInterface<StreamCase> {};

// One utterance from push to ramp to idle: kinds in order, every frame the next target frame,
// speech numbered from 0, statistics counted.
TEST_P(UttStream, OneUtteranceEndsInARampBackToIdle) {
  const StreamCase& c = GetParam();
  EnvVar env("LE_UTT_PIPELINE_PASTE", c.pipeline);
  le_utt_opts o{};
  o.steady_model = c.steady;
  o.eager = c.eager;
  auto u = session(o);
  ASSERT_EQ(waitReady(u.get()), 1);
  // Three idle frames come first, so the shape is known to start with I.
  auto got = pullUntil(u.get(), count(3));
  pushFrames(u.get(), c.frames);
  u->endUtterance();
  got = pullUntil(u.get(), backToIdle(3), got);

  const std::string k = kinds(got);
  EXPECT_EQ(shape(k), "ISRI") << k;
  // The audio is a whole number of 640-sample frames, so speech frames match it exactly. The six
  // ramp frames are the default length for a normal end.
  EXPECT_EQ(std::count(k.begin(), k.end(), 'S'), c.frames) << k;
  EXPECT_EQ(std::count(k.begin(), k.end(), 'R'), 6) << k;
  expectContiguous(got, b->nt);
  int next = 0;
  for (const Pulled& p : got)
    if (p.fi.kind == LE_UTT_FRAME_SPEECH) EXPECT_EQ(p.fi.speech_seq, next++);
    else EXPECT_EQ(p.fi.speech_seq, -1);

  le_utt_stats st;
  u->getStats(&st);
  EXPECT_EQ(st.utterances, 1u);
  EXPECT_EQ(st.speech_frames_pulled, static_cast<uint64_t>(c.frames));
  // Counts the frames the host took, not those that were rendered.
  EXPECT_EQ(st.frames_pulled, got.size());
  EXPECT_GT(st.first_frame_latency_ms, 0.0);
  EXPECT_GT(st.render_ms_ema, 0.0);
  EXPECT_EQ(st.state, LE_UTT_STATE_IDLE);
  // The cases with a steady model push 40 or 60 frames, enough to fill a batch of 24 after the
  // first frame.
  if (std::string(c.steady) == "-")
    EXPECT_EQ(u->steadyBatches(), 0u);
  else
    EXPECT_GE(u->steadyBatches(), 1u) << "a full batch was pending after the first speech frame";
  std::string why;
  EXPECT_EQ(u->failures(&why), 0) << why;
}

// Covers pipeline and steady model in their four combinations, then hybrid and fixed eagerness.
const StreamCase kStreams[] = {
    {"single", "0", "-", 0, 30},
    {"steady_batches", "0", "b24_fp32", 0, 60},
    {"pipeline", "1", "-", 0, 30},
    {"pipeline_steady", "1", "b24_fp32", 0, 60},
    {"hybrid", "0", "b24_fp32", -2, 60},
    {"hybrid_pipeline", "1", "b24_fp32", -2, 40},
    {"fixed_eager", "0", "-", 4, 20},
};
INSTANTIATE_TEST_SUITE_P(Modes, UttStream, ::testing::ValuesIn(kStreams),
                         [](const ::testing::TestParamInfo<StreamCase>& i) { return std::string(i.param.name); });

// With one target frame every index is 0, so the frames of two runs line up one to one:
// compositing on the paste thread gives the same pixels as compositing in place.
TEST_F(Utt, PipelinePasteGivesTheSamePixels) {
  use(bundle(1));
  std::vector<std::vector<Pulled>> runs;
  for (const char* pipeline : {"0", "1"}) {
    // Must be in place before the session is made, and it is restored before the second run.
    EnvVar env("LE_UTT_PIPELINE_PASTE", pipeline);
    le_utt_opts o{};
    o.steady_model = "-";
    auto u = session(o);
    ASSERT_EQ(u->pipelinePaste(), pipeline[0] == '1');
    ASSERT_EQ(waitReady(u.get()), 1);
    pushFrames(u.get(), 12);
    u->endUtterance();
    auto got = pullUntil(u.get(), backToIdle(2));
    // The number of idle frames depends on timing, so just the speech and ramp frames of the two
    // runs are compared: 12 + 6 = 18.
    std::vector<Pulled> moving;
    for (Pulled& p : got) {
      EXPECT_EQ(p.fi.frame_index, 0u);
      if (p.fi.kind != LE_UTT_FRAME_IDLE) moving.push_back(std::move(p));
    }
    runs.push_back(std::move(moving));
  }
  ASSERT_EQ(runs[0].size(), 18u);
  ASSERT_EQ(runs[1].size(), runs[0].size());
  bool differs = false;
  for (size_t i = 0; i < runs[0].size(); ++i) {
    EXPECT_EQ(runs[0][i].fi.kind, runs[1][i].fi.kind);
    EXPECT_EQ(runs[0][i].fi.speech_seq, runs[1][i].fi.speech_seq);
    EXPECT_TRUE(runs[0][i].rgb == runs[1][i].rgb) << "frame " << i;
    // Guards against a pass where each frame is the same still picture and equal pixels would
    // prove nothing.
    differs = differs || runs[0][i].rgb != runs[0][0].rgb;
  }
  EXPECT_TRUE(differs) << "the keypoints move, so the rendered frames must differ";
}

// An utterance can end by request or by a pause in the pushes. The ramp is computed from the
// target keypoints, so without them the stream goes straight from speech to idle.
TEST_F(Utt, UtteranceEndsOnRequestOrSilence) {
  struct Case {
    const char* name;
    double silence;
    bool request;
    bool xs;  // target keypoints present: a ramp follows
    const char* shape;
  };
  const Case cases[] = {
      {"silence timeout", 0.05, false, true, "ISRI"},
      {"request without timeout", -1, true, true, "ISRI"},
      {"no target keypoints, no ramp", 0.05, false, false, "ISI"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = tmpDir("end");
    // The directory holds the keypoint file or nothing, and that alone decides whether a ramp is
    // possible.
    if (c.xs) writeFloats(dir + "/xs_target.bin", b->xs);
    le_utt_opts o{};
    o.motion_dir = dir.c_str();
    o.silence_s = c.silence;
    o.steady_model = "-";
    auto u = session(o);
    ASSERT_EQ(waitReady(u.get()), 1);
    auto got = pullUntil(u.get(), count(1));  // an idle frame before the audio
    if (c.request) {
      // An end request with no utterance open is consumed and ends nothing later.
      u->endUtterance();
      // Gives the session time to take the early request before audio arrives; otherwise it could
      // be read as the end of the utterance below.
      sleepMs(20);
    }
    pushFrames(u.get(), 10);
    // Waits for all ten speech frames, so the queue has run dry when the open utterance is
    // examined.
    got = pullUntil(u.get(), [](const std::vector<Pulled>& v) {
      return std::count_if(v.begin(), v.end(), [](const Pulled& p) { return p.fi.kind == LE_UTT_FRAME_SPEECH; }) >= 10;
    }, got);
    if (c.request) {
      // Without a timeout the utterance stays open however long the pushes pause.
      sleepMs(200);
      le_utt_stats st;
      u->getStats(&st);
      // Still speaking after 200 ms without audio, and with no frame waiting: the session does not
      // fill the gap with idle frames while the utterance is open.
      EXPECT_EQ(st.state, LE_UTT_STATE_SPEAKING);
      EXPECT_EQ(u->framesAvailable(), 0);
      u->endUtterance();
    }
    got = pullUntil(u.get(), backToIdle(2), got);
    EXPECT_EQ(shape(kinds(got)), c.shape) << kinds(got);
    expectContiguous(got, b->nt);
  }
}

TEST_F(Utt, AudioPushedBeforeReadyIsDropped) {
  // Holds the loader inside create, so the session stays in its loading state for as long as the
  // test needs.
  fake.holdCreate = true;
  auto u = session();
  pushFrames(u.get(), 20);
  u->endUtterance();
  // Two idle frames: the second was made after an intake that took the audio.
  auto got = pullUntil(u.get(), count(2));
  std::string err;
  // Idle frames are already flowing although the producer is still loading.
  EXPECT_EQ(u->ready(&err), 0);
  fake.holdCreate = false;
  ASSERT_EQ(waitReady(u.get()), 1);
  // Ten more frames after loading, all idle, show that the early audio was not merely delayed.
  got = pullUntil(u.get(), count(12), got);
  EXPECT_EQ(shape(kinds(got)), "I");
  {
    // The session's threads are still running, so the counter is read under the fake's lock.
    std::lock_guard<std::mutex> lk(fake.m);
    EXPECT_EQ(fake.pushedTotal, 0);
  }
  // Audio pushed after loading works as usual, so the early end request has not been left pending.
  pushFrames(u.get(), 5);
  u->endUtterance();
  got = pullUntil(u.get(), backToIdle(1), got);
  EXPECT_EQ(shape(kinds(got)), "ISRI");
}

TEST_F(Utt, InterruptRampsBackFromTheLastPulledFrame) {
  struct Case {
    const char* name;
    const char* pipeline;
    uint32_t stopAt;  // interrupt after pulling this many frames of this kind
    uint32_t kind;
    // The four R are the default interrupt ramp. An interrupt during a ramp starts a new full one,
    // and from idle there is nothing to ramp.
    const char* after;  // kinds that follow
  };
  const Case cases[] = {
      {"during speech", "0", 3, LE_UTT_FRAME_SPEECH, "RRRRI"},
      {"during speech, pipeline", "1", 3, LE_UTT_FRAME_SPEECH, "RRRRI"},
      {"during ramp", "0", 2, LE_UTT_FRAME_RAMP, "RRRRI"},
      {"after idle", "1", 4, LE_UTT_FRAME_IDLE, "II"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnvVar env("LE_UTT_PIPELINE_PASTE", c.pipeline);
    le_utt_opts o{};
    o.steady_model = "-";
    auto u = session(o);
    ASSERT_EQ(waitReady(u.get()), 1);
    if (c.kind != LE_UTT_FRAME_IDLE) {
      pushFrames(u.get(), 40);
      u->endUtterance();
    }
    // Stops right at the chosen frame, so got.back() is the last frame the host has shown.
    auto got = pullUntil(u.get(), [&](const std::vector<Pulled>& v) {
      return std::count_if(v.begin(), v.end(), [&](const Pulled& p) { return p.fi.kind == c.kind; }) >=
             static_cast<long>(c.stopAt);
    });
    const Pulled last = got.back();
    if (c.kind == LE_UTT_FRAME_SPEECH) {
      // let the session run ahead so the interrupt has frames to drop
      const auto end = Clock::now() + std::chrono::seconds(30);
      while (u->framesAvailable() < le::kUttRingSlots && Clock::now() < end) sleepMs(1);
    }
    // Read before the interrupt, as a lower bound for the number of frames it drops.
    const int ahead = u->framesAvailable();
    u->interrupt();
    const size_t before = got.size();
    got = pullUntil(u.get(), count(before + std::strlen(c.after)), got);
    std::vector<Pulled> post(got.begin() + static_cast<long>(before), got.end());
    EXPECT_EQ(kinds(post).substr(0, std::strlen(c.after)), c.after) << kinds(got);
    // The walk resumes after the frame the host pulled, not after the furthest one rendered.
    EXPECT_EQ(post[0].fi.frame_index, (last.fi.frame_index + 1) % static_cast<uint32_t>(b->nt));
    // Dropped frames keep their numbers. If frame 5 was the last pulled and three were waiting,
    // the next one is numbered 9 or higher.
    EXPECT_GT(post[0].fi.seq, last.fi.seq + static_cast<uint64_t>(ahead)) << "dropped frames leave a gap";
    expectContiguous(post, b->nt);
    if (c.kind == LE_UTT_FRAME_SPEECH) {
      // The first ramp frame blends 3/4 of the pulled frame's offset from its target
      // keypoints, whatever the session had rendered beyond it.
      u.reset();  // the context's renderer is the session's until then
      const size_t li = last.fi.frame_index, ci = post[0].fi.frame_index;
      // The first of four ramp steps leaves 3/4 of the offset, the second would leave 1/2.
      const float alpha = 1.0f - 1.0f / 4.0f;
      float drv[63];
      for (int j = 0; j < 63; ++j) {
        const float t = b->xs[li * 63 + j];
        // speech_seq equals the fake's cursor for that frame, so this is the same offset that pull
        // wrote.
        const float pulled = t + 0.05f * std::sin(0.3f * static_cast<float>(last.fi.speech_seq + j));
        drv[j] = b->xs[ci * 63 + j] + alpha * (pulled - t);
      }
      std::vector<uint8_t> rgba(frameBytes() / 3 * 4);
      ASSERT_EQ(le_render_kp_rgba(b->ctx, static_cast<int>(ci), &b->xs[ci * 63], drv, rgba.data(), rgba.size()), 1)
          << le_last_error();
      std::vector<uint8_t> rgb(frameBytes());
      // The direct renderer returns four bytes per pixel and the session three, so alpha is
      // dropped before comparing.
      for (size_t q = 0; q < rgb.size() / 3; ++q)
        for (size_t ch = 0; ch < 3; ++ch) rgb[3 * q + ch] = rgba[4 * q + ch];
      EXPECT_TRUE(post[0].rgb == rgb) << "the ramp starts from the frame the host showed";
    }
  }
}

// An interrupt before the host pulled anything keeps the idle cursor where it was: the
// dropped idle frame 0 is followed by idle frame 1.
TEST_F(Utt, InterruptBeforeAnyPullKeepsTheCursor) {
  // In-place compositing, where an idle session is expected to hold exactly one waiting frame.
  EnvVar env("LE_UTT_PIPELINE_PASTE", "0");
  auto u = session();
  ASSERT_EQ(waitReady(u.get()), 1);
  const auto end = Clock::now() + std::chrono::seconds(30);
  while (u->framesAvailable() < 1 && Clock::now() < end) sleepMs(1);
  ASSERT_EQ(u->framesAvailable(), 1) << "idle frames wait for the host one at a time";
  u->interrupt();
  auto got = pullUntil(u.get(), count(2));
  EXPECT_EQ(got[0].fi.kind, static_cast<uint32_t>(LE_UTT_FRAME_IDLE));
  EXPECT_EQ(got[0].fi.frame_index, 1u);
  EXPECT_EQ(got[0].fi.seq, 1u) << "the dropped frame keeps its number";
  expectContiguous(got, b->nt);
  le_utt_stats st;
  // An interrupt while idle must not leave the session in another state.
  u->getStats(&st);
  EXPECT_EQ(st.state, LE_UTT_STATE_IDLE);
}

// ---------------------------------------------------------------------------------------
// Producer faults

TEST_F(Utt, ProducerThatCannotLoadLeavesAnIdleSession) {
  // Two ways to fail: create returns null, or the producer is created but walks a different number
  // of target frames. In both, the session goes on showing idle frames and ignores audio.
  struct Case {
    const char* name;
    bool refuse;
    int ntDelta;
    const char* error;
  };
  const Case cases[] = {
      {"refused", true, 0, "fake: no models in this directory"},
      {"other bundle", false, 1, "walks 11 target frames but the bundle has 10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProducer f;
    f.refuse = c.refuse;
    f.nt = b->nt + c.ntDelta;
    le::UttProducer t = f.table();
    le::UttHooks h;
    h.producer = &t;
    le_utt_opts o{};
    o.motion_dir = b->dir.c_str();
    auto u = std::make_unique<le_utt>(b->ctx, &o, &h);
    ASSERT_EQ(waitReady(u.get()), -1);
    std::string err;
    // waitReady keeps the error text to itself, so the state is asked for once more.
    u->ready(&err);
    EXPECT_NE(err.find(c.error), std::string::npos) << err;
    pushFrames(u.get(), 10);
    u->endUtterance();
    auto got = pullUntil(u.get(), count(15));
    EXPECT_EQ(shape(kinds(got)), "I");
    le_utt_stats st;
    u->getStats(&st);
    EXPECT_EQ(st.state, LE_UTT_STATE_IDLE);
    // Destroy first, then compare. A refused producer gives 0 and 0; one rejected for its frame
    // count was created and has to be destroyed, giving 1 and 1.
    u.reset();
    EXPECT_EQ(f.created, f.destroyed);
  }
}

TEST_F(Utt, ForeignFrameIndexNeverReachesTheRenderer) {
  // The fifth frame of the utterance carries index 15 where the bundle has 0 to 9.
  fake.badIndexAt = 4;
  le_utt_opts o{};
  o.steady_model = "-";
  auto u = session(o);
  ASSERT_EQ(waitReady(u.get()), 1);
  auto got = pullUntil(u.get(), count(1));
  pushFrames(u.get(), 12);
  u->endUtterance();
  got = pullUntil(u.get(), backToIdle(2), got);
  const std::string k = kinds(got);
  EXPECT_EQ(shape(k), "ISRI") << k;
  // Twelve frames were pushed and one was dropped. The utterance still ends with a ramp, and the
  // drop is counted as one failure with its reason.
  EXPECT_EQ(std::count(k.begin(), k.end(), 'S'), 11);
  for (const Pulled& p : got) EXPECT_LT(p.fi.frame_index, static_cast<uint32_t>(b->nt));
  std::string why;
  EXPECT_EQ(u->failures(&why), 1);
  EXPECT_NE(why.find("producer frame index 15 outside 0..9"), std::string::npos) << why;
}

TEST_F(Utt, ProducerAnnouncingMoreThanItDeliversStillEnds) {
  // After the finish the fake announces 16 frames and delivers 9. A session waiting for the
  // announced total would never come back to idle.
  fake.totalExtra = 7;
  auto u = session();
  ASSERT_EQ(waitReady(u.get()), 1);
  auto got = pullUntil(u.get(), count(1));
  pushFrames(u.get(), 9);
  u->endUtterance();
  got = pullUntil(u.get(), backToIdle(2), got);
  EXPECT_EQ(shape(kinds(got)), "ISRI") << kinds(got);
}

// Hybrid mode asks for small steps of 3 while few frames are ahead, and for 24 once enough are
// waiting.
TEST_F(Utt, HybridEagernessFollowsTheFramesAhead) {
  le_utt_opts o{};
  o.eager = -2;
  o.steady_model = "-";
  auto u = session(o);
  ASSERT_EQ(waitReady(u.get()), 1);
  for (int utterance = 0; utterance < 2; ++utterance) {
    pushFrames(u.get(), 60);
    u->endUtterance();
    // Not pulling lets the frames ahead pile up past 24.
    const auto end = Clock::now() + std::chrono::seconds(30);
    while (u->framesAvailable() < le::kUttRingSlots && Clock::now() < end) sleepMs(1);
    sleepMs(50);
    // Pulls to the end of the utterance before the next push, so the second round is a new
    // utterance and not more of the first.
    auto got = pullUntil(u.get(), backToIdle(1));
    const std::string sh = shape(kinds(got));
    ASSERT_NE(sh.find('S'), std::string::npos) << kinds(got);
    // Idle frames may come before the speech depending on timing, so the comparison begins at the
    // first S.
    EXPECT_EQ(sh.substr(sh.find('S')), "SRI") << kinds(got);
  }
  std::vector<int> e;
  {
    // The list is copied under the lock because the session is still alive.
    std::lock_guard<std::mutex> lk(fake.m);
    e = fake.eagers;
  }
  // At least 3, 24, 3, 24: each of the two utterances starts small and then switches.
  ASSERT_GE(e.size(), 4u);
  EXPECT_EQ(e[0], 3) << "the loader starts hybrid sessions small";
  for (size_t i = 1; i < e.size(); ++i) {
    EXPECT_NE(e[i], e[i - 1]) << "an unchanged eagerness is not sent again";
    EXPECT_TRUE(e[i] == 3 || e[i] == 24) << e[i];
  }
  EXPECT_EQ(e[1], 24);
  EXPECT_EQ(e[2], 3) << "a new utterance starts small again";
}

// A fixed value is sent once and is not repeated for the utterance, so the recorded list has a
// single entry.
TEST_F(Utt, FixedEagernessIsSetOnceByTheLoader) {
  le_utt_opts o{};
  o.eager = 5;
  auto u = session(o);
  ASSERT_EQ(waitReady(u.get()), 1);
  pushFrames(u.get(), 10);
  u->endUtterance();
  pullUntil(u.get(), backToIdle(1));
  std::lock_guard<std::mutex> lk(fake.m);
  EXPECT_EQ(fake.eagers, std::vector<int>{5});
}

// The real a2x producer on generated models, through the C calls only.
TEST_F(Utt, A2xProducerSpeaksEndToEnd) {
  Bundle a;
  a.dir = makeBundle("a2x", 10);
  const std::string gen = std::string(LE_PYTHON) + " " + LE_TOOLS_DIR + "/gen_a2x.py ";
  // Adds the a2x models to the same bundle directory, which is what makes the session choose that
  // producer.
  ASSERT_EQ(std::system((gen + "bundle " + a.dir + " --nt 10 > /dev/null").c_str()), 0);
  ASSERT_EQ(std::system((gen + "w2v " + a.dir + "/w2v.onnx > /dev/null").c_str()), 0);
  // Tells the producer where the generated audio encoder is. Both guards end with the test.
  EnvVar w2v("W2V_ONNX", (a.dir + "/w2v.onnx").c_str());
  EnvVar pipeline("LE_UTT_PIPELINE_PASTE", nullptr);
  a.ctx = le_create(a.dir.c_str(), "b1_fp32", 1, nullptr);
  ASSERT_NE(a.ctx, nullptr) << le_last_error();
  a.nt = 10;
  // The pull helpers take the frame size from the current bundle. The session below is opened
  // without hooks, so the fake takes no part.
  use(a);
  le_utt* u = le_utt_open(a.ctx, a.dir.c_str());
  ASSERT_NE(u, nullptr) << le_utt_last_error();
  EXPECT_TRUE(u->a2xMode());
  EXPECT_TRUE(u->pipelinePaste()) << "the a2x producer composites on the paste thread";
  int r = 0;
  for (int i = 0; i < 60000 && (r = le_utt_ready(u)) == 0; ++i) sleepMs(1);
  ASSERT_EQ(r, 1) << le_utt_last_error();
  auto got = pullUntil(u, count(1));
  pushFrames(u, 25);
  le_utt_end_utterance(u);
  got = pullUntil(u, backToIdle(2), got);
  const std::string k = kinds(got);
  EXPECT_EQ(shape(k), "ISRI") << k;
  EXPECT_EQ(std::count(k.begin(), k.end(), 'S'), 25) << "one frame per 640 samples";
  expectContiguous(got, a.nt);
  le_utt_stats st;
  le_utt_get_stats(u, &st);
  EXPECT_EQ(st.utterances, 1u);
  EXPECT_EQ(le_utt_failures(u, nullptr, 0), 0);
  // The session uses the context, so it goes first.
  le_utt_destroy(u);
  le_destroy(a.ctx);
}

// ---------------------------------------------------------------------------------------
// Rendering-side faults

TEST_F(Utt, UndecodableTargetFrameIsDroppedAndCounted) {
  // A copy of the shared bundle in which target frame 2 is replaced by text. Working on a copy
  // keeps the damage away from other tests.
  Bundle broken;
  broken.dir = tmpDir("broken");
  std::system(("cp -r '" + bundle(10).dir + "/.' '" + broken.dir + "'").c_str());
  std::ofstream(broken.dir + "/target_frames/frame_000002.jpg", std::ios::trunc) << "not a jpeg";
  broken.ctx = le_create(broken.dir.c_str(), "b1_fp32", 1, nullptr);
  ASSERT_NE(broken.ctx, nullptr) << le_last_error();
  broken.nt = 10;
  broken.xs = bundle(10).xs;
  use(broken);
  for (const char* pipeline : {"0", "1"}) {
    SCOPED_TRACE(pipeline);
    EnvVar env("LE_UTT_PIPELINE_PASTE", pipeline);
    auto u = session();
    ASSERT_EQ(waitReady(u.get()), 1);
    // Each lap yields nine frames (0, 1, 3 to 9), so 14 frames pass the bad one twice.
    auto got = pullUntil(u.get(), count(14));
    for (const Pulled& p : got) EXPECT_NE(p.fi.frame_index, 2u);
    std::string why;
    EXPECT_GE(u->failures(&why), 1);
    EXPECT_NE(why.find("frame 2: decode failed"), std::string::npos) << why;
    // The C call: at most len - 1 bytes and a NUL; nothing without a buffer.
    char small[8];
    // Filled with a known letter to show that a length of zero writes nothing, not even the
    // terminator.
    std::memset(small, 'x', sizeof small);
    EXPECT_GE(le_utt_failures(u.get(), small, 0), 1);
    EXPECT_EQ(small[0], 'x');
    EXPECT_GE(le_utt_failures(u.get(), small, 8), 1);
    // Eight bytes hold seven characters and the NUL.
    EXPECT_STREQ(small, why.substr(0, 7).c_str());
    // A frame that fails to decode uses up no sequence number, unlike frames dropped by an
    // interrupt. The target index jumps, so expectContiguous is not used here.
    for (size_t i = 1; i < got.size(); ++i) EXPECT_EQ(got[i].fi.seq, got[i - 1].fi.seq + 1);
  }
  le_destroy(broken.ctx);
}

// ---------------------------------------------------------------------------------------
// Lifetime

TEST_F(Utt, ThreadThatFailsToStartStopsTheOthers) {
  // With pipelining on, each of the values 0 to 3 makes one thread start fail, and the constructor
  // has to throw. Threads already running must be stopped first, since destroying a joinable
  // std::thread would end the program.
  for (int which = 0; which < 4; ++which) {
    SCOPED_TRACE(which);
    EnvVar env("LE_UTT_PIPELINE_PASTE", "1");
    FakeProducer f;
    f.nt = b->nt;
    // Slows loading so that a later start can fail while the loader is still inside create.
    f.createDelayMs = 20;
    le::UttProducer t = f.table();
    le::UttHooks h;
    h.producer = &t;
    h.failThreadStart = which;
    le_utt_opts o{};
    o.motion_dir = b->dir.c_str();
    EXPECT_THROW(le_utt(b->ctx, &o, &h), std::system_error);
    // Both counts may be 0 or 1 depending on how far the loader got; they just have to agree.
    EXPECT_EQ(f.created, f.destroyed) << "a producer the loader made is freed";
  }
}

TEST_F(Utt, DestroyInEveryStateReturns) {
  // script prepares the fake before the session is made, and drive then brings the running session
  // into the state it is to be destroyed in.
  struct Case {
    const char* name;
    const char* pipeline;
    std::function<void(FakeProducer&)> script;
    std::function<void(Utt&, le_utt*)> drive;
  };
  // "While loading" waits 20 ms of a 300 ms create. created is counted after that delay, so the
  // check for 1 below shows that destruction waits for the loader to finish.
  const Case cases[] = {
      {"while loading", "0", [](FakeProducer& f) { f.createDelayMs = 300; }, [](Utt&, le_utt*) { sleepMs(20); }},
      {"idle with frames unpulled", "1", [](FakeProducer&) {},
       [](Utt&, le_utt* u) {
         waitReady(u);
         sleepMs(50);
       }},
      {"speaking while the host pulls nothing", "0", [](FakeProducer&) {},
       [](Utt&, le_utt* u) {
         waitReady(u);
         pushFrames(u, 50);
         u->endUtterance();
         sleepMs(100);
       }},
      {"paste queue full", "1", [](FakeProducer&) {},
       [](Utt&, le_utt* u) {
         waitReady(u);
         pushFrames(u, 50);
         sleepMs(100);
       }},
      {"job in flight on a slow producer", "0", [](FakeProducer& f) { f.pullDelayMs = 150; },
       [](Utt&, le_utt* u) {
         waitReady(u);
         pushFrames(u, 20);
         sleepMs(30);
       }},
      {"during a ramp", "0", [](FakeProducer&) {},
       [](Utt& t, le_utt* u) {
         waitReady(u);
         pushFrames(u, 4);
         u->endUtterance();
         // Stops at the first ramp frame, so the remaining ramp is still to come when the session
         // is destroyed.
         t.pullUntil(u, [](const std::vector<Pulled>& v) { return !v.empty() && v.back().fi.kind == LE_UTT_FRAME_RAMP; });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnvVar env("LE_UTT_PIPELINE_PASTE", c.pipeline);
    FakeProducer f;
    f.nt = b->nt;
    f.xs = b->xs;
    c.script(f);
    le::UttProducer t = f.table();
    le::UttHooks h;
    h.producer = &t;
    le_utt_opts o{};
    o.motion_dir = b->dir.c_str();
    // The word "slow" in a case's name selects hybrid eagerness, so renaming that case changes
    // what it tests.
    o.eager = std::string(c.name).find("slow") != std::string::npos ? -2 : 0;
    auto u = std::make_unique<le_utt>(b->ctx, &o, &h);
    c.drive(*this, u.get());
    u.reset();  // must return; ctest's time limit catches a hang
    // Exactly one producer was made and freed, whichever state the session was in.
    EXPECT_EQ(f.created, 1);
    EXPECT_EQ(f.destroyed, 1);
  }
}

}  // namespace
