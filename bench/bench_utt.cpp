// Real-time harness for the utterance session: a pusher thread sends 20 ms PCM chunks on
// steady-clock deadlines and a puller takes frames at 25 fps on deadlines, over a generated
// bundle whose renderer cost is dialled by the crop size and by extra Conv layers in the
// warp graph: --frame-ms picks the layer count at start so one b1 render costs about that.
//
//   bench_utt [--crop 64|128|256] [--frame-ms 10|30|60] [--utt-s 60] [--idle-s 10]
//             [--only idle,latency,fps,pacing]
//
// Figures: first-push-to-first-speech-frame latency split into producer readiness, render and
// composite, and queueing; sustained unpaced fps per batch size with and without the paste
// thread (beside the bare render rate of the same renderer); pull intervals and underruns
// over one long utterance; process CPU time while idle and while an utterance waits for audio.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "le.h"
#include "le_ctx.h"
#include "le_utt.h"
#include "le_utt_internal.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Sums user and system time over all threads of the process, so callers take the difference around
// the window they measure.
double cpuSeconds() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// A producer that has floor(S / 640) frames ready before the finish (minus `lag`), the rest
// after it, walking target frames from the reset index.
struct BenchProducer {
  // Modulus for target indices in pull, so it must be at least 1; each scenario sets it from the
  // manifest.
  int nt = 1;
  // Frames held back until the finish. With lag 2 the first frame needs 3 * 640 = 1920 samples,
  // which is six 320-sample chunks.
  int lag = 0;
  // Taken by each callback that touches the stream state below; nt and lag are set before the
  // session is built.
  std::mutex m;
  int64_t samples = 0;
  bool finished = false;
  // The reset index and the number of frames handed out since that reset.
  int start = 0, cursor = 0;
  // Stamped by the avail call that first sees a frame, so it includes any delay between the push
  // and that poll.
  Clock::time_point firstReady{};
  bool readySeen = false;

  static BenchProducer* of(void* p) { return static_cast<BenchProducer*>(p); }
  // The caller holds m. Dividing rounds down before the finish and up after it, so a partial tail
  // becomes a frame: with lag 0, 1000 samples give 1 frame, then 2 once finished.
  int readyLocked() const {
    return static_cast<int>(finished ? (samples + 639) / 640 : std::max<int64_t>(0, samples / 640 - lag));
  }
  // The lambdas capture nothing and reach this object through `user`, which create hands back as
  // the handle. The table therefore must not outlive this object, and destroy does nothing because
  // the scenario owns it.
  le::UttProducer table() {
    le::UttProducer t{};
    t.name = "bench";
    t.user = this;
    t.create = [](void* u, const char*, int, const char*) -> void* { return u; };
    t.destroy = [](void*) {};
    t.lastError = []() -> const char* { return ""; };
    t.reset = [](void* p, int s, int, int) {
      std::lock_guard<std::mutex> lk(of(p)->m);
      of(p)->start = s;
      of(p)->cursor = 0;
      of(p)->samples = 0;
      of(p)->finished = false;
      // Lets the next utterance stamp its own firstReady.
      of(p)->readySeen = false;
    };
    t.setEager = [](void*, int) {};
    t.push = [](void* p, const float*, int n) {
      std::lock_guard<std::mutex> lk(of(p)->m);
      of(p)->samples += n;
      return 1;
    };
    t.finish = [](void* p) {
      std::lock_guard<std::mutex> lk(of(p)->m);
      of(p)->finished = true;
    };
    t.avail = [](void* p) {
      std::lock_guard<std::mutex> lk(of(p)->m);
      const int n = std::max(0, of(p)->readyLocked() - of(p)->cursor);
      if (n > 0 && !of(p)->readySeen) {
        of(p)->readySeen = true;
        of(p)->firstReady = Clock::now();
      }
      return n;
    };
    // Writes up to max frames, each with one target index and 63 floats in both xs and xd, and
    // advances the cursor past them.
    t.pull = [](void* p, int* idx, float* xs, float* xd, int max) {
      BenchProducer* f = of(p);
      std::lock_guard<std::mutex> lk(f->m);
      int k = 0;
      for (; k < max && f->cursor < f->readyLocked(); ++k, ++f->cursor) {
        // Wraps around the targets: with nt 25, start 20 and cursor 7 give 27 % 25 = 2.
        idx[k] = (f->start + f->cursor) % f->nt;
        for (int j = 0; j < 63; ++j) {
          xs[k * 63 + j] = 0.1f * std::sin(static_cast<float>(j));
          // The offset depends on the cursor, so consecutive frames carry different motion.
          xd[k * 63 + j] = xs[k * 63 + j] + 0.02f * std::sin(0.2f * static_cast<float>(f->cursor + j));
        }
      }
      return k;
    };
    t.total = [](void* p) {
      std::lock_guard<std::mutex> lk(of(p)->m);
      // The length is unknown until the finish, which -1 reports.
      return of(p)->finished ? static_cast<int>((of(p)->samples + 639) / 640) : -1;
    };
    t.nt = [](void* p) { return of(p)->nt; };
    return t;
  }
};

// State shared by all scenarios; bytes is the size of one output frame and of every pull buffer.
struct Harness {
  std::string dir;
  le_ctx* ctx = nullptr;
  size_t bytes = 0;
};

// Builds a session and waits until ready() returns non-zero, which keeps start-up out of the
// figures because callers take their start times afterwards. The caller declares p and t before
// the session, so they are destroyed after it.
std::unique_ptr<le_utt> makeSession(Harness& h, BenchProducer& p, le::UttProducer& t, const char* steady, int eager,
                                    double silence, bool pipeline, bool refuse = false) {
  ::setenv("LE_UTT_PIPELINE_PASTE", pipeline ? "1" : "0", 1);
  t = p.table();
  // A null handle from create is how the refused-producer case is provoked.
  if (refuse) t.create = [](void*, const char*, int, const char*) -> void* { return nullptr; };
  le::UttHooks hooks;
  hooks.producer = &t;
  le_utt_opts o{};
  o.motion_dir = h.dir.c_str();
  o.steady_model = steady;
  o.eager = eager;
  o.silence_s = silence;
  auto u = std::make_unique<le_utt>(h.ctx, &o, &hooks);
  std::string err;
  while (u->ready(&err) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return u;
}

// A repeatable sine with a peak of 6000, well inside the int16 range. BenchProducer counts samples
// and ignores their values, so for it just the length matters.
std::vector<int16_t> pcm(size_t n) {
  std::vector<int16_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<int16_t>(6000 * std::sin(0.013 * static_cast<double>(i)));
  return v;
}

// Pulls at 25 fps on deadlines until `stop`; records the gaps between frames and the ticks
// that found nothing.
struct Puller {
  std::vector<double> intervals;
  int underruns = 0;
  int speech = 0;
  Clock::time_point firstSpeech{};
  // Runs on its own thread until the owner sets stop and joins. The flag is checked once per tick,
  // so leaving can take about 40 ms.
  void run(le_utt* u, size_t bytes, const std::atomic<bool>& stop, bool countUnderruns) {
    std::vector<uint8_t> buf(bytes);
    auto next = Clock::now();
    Clock::time_point last{};
    while (!stop.load()) {
      // Advances from the previous deadline and not from the current time, so one late pull does
      // not shift the schedule. An overdue deadline is served without sleeping, which shows up as
      // a short interval after a long one.
      next += std::chrono::milliseconds(40);
      std::this_thread::sleep_until(next);
      le_utt_frame_info fi;
      if (u->pull(buf.data(), buf.size(), &fi) == 1) {
        const auto now = Clock::now();
        // The default time point means no frame has arrived yet. An empty tick leaves `last`
        // alone, so a single miss is recorded as a gap of about 80 ms.
        if (last != Clock::time_point{}) intervals.push_back(ms(now - last));
        last = now;
        if (fi.kind == LE_UTT_FRAME_SPEECH && speech++ == 0) firstSpeech = now;
      } else if (countUnderruns) {
        ++underruns;
      }
    }
  }
};

// Nearest-rank percentile, sorting its own copy. For 10 values, q 0.5 gives 0.5 * 9 + 0.5 = 5, the
// sixth smallest, and q 0.95 gives index 9, the largest.
double pct(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5))];
}

void idleCpu(Harness& h, double seconds) {
  std::printf("\n# process CPU while nothing can progress (%.0f s each, host pulling at 25 fps)\n", seconds);
  struct Case {
    const char* name;
    int eager;
    bool refuse;
    bool openUtterance;
  } cases[] = {
      {"idle, fixed eagerness", 0, false, false},
      {"idle, hybrid", -2, false, false},
      {"idle, producer refused", 0, true, false},
      {"utterance open, no audio, fixed", 0, false, true},
      {"utterance open, no audio, hybrid", -2, false, true},
  };
  for (const Case& c : cases) {
    BenchProducer p;
    p.nt = h.ctx->manifest.NT;
    p.lag = 1 << 20;  // an open utterance that never gets a frame
    le::UttProducer t;
    auto u = makeSession(h, p, t, "-", c.eager, -1, false, c.refuse);
    if (c.openUtterance) {
      // One frame's worth of audio opens the utterance, and with no endUtterance the lag stays in
      // force: 1 - 1048576 is clamped to 0 ready frames.
      auto a = pcm(640);
      u->pushAudio(a.data(), static_cast<int>(a.size()));
    }
    std::atomic<bool> stop{false};
    Puller pl;
    // Read after the session is ready, and again after the join, so start-up is left out but the
    // puller's own wake-ups count. For example, 0.15 s of CPU over 10 s is 1.5% of one core.
    const double c0 = cpuSeconds();
    const auto t0 = Clock::now();
    std::thread th([&] { pl.run(u.get(), h.bytes, stop, false); });
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    th.join();
    const double wall = ms(Clock::now() - t0) / 1000.0;
    const double cpu = cpuSeconds() - c0;
    std::printf("%-36s cpu %.3f s over %.1f s wall = %5.2f%% of one core\n", c.name, cpu, wall, 100.0 * cpu / wall);
  }
}

void latency(Harness& h) {
  std::printf("\n# first push to first speech frame (real-time pusher and puller)\n");
  for (bool pipeline : {false, true}) {
    BenchProducer p;
    p.nt = h.ctx->manifest.NT;
    p.lag = 2;  // a producer that needs a little look-ahead
    le::UttProducer t;
    auto u = makeSession(h, p, t, "b24_fp32", 0, 0.6, pipeline);
    std::atomic<bool> stop{false};
    Puller pl;
    std::thread puller([&] { pl.run(u.get(), h.bytes, stop, false); });
    // Lets the puller settle into its 40 ms rhythm before the first push, as in a host that is
    // already showing frames.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto chunk = pcm(320);
    const auto t0 = Clock::now();
    auto next = t0;
    while (pl.speech == 0 && ms(Clock::now() - t0) < 5000) {
      u->pushAudio(chunk.data(), static_cast<int>(chunk.size()));
      next += std::chrono::milliseconds(20);
      std::this_thread::sleep_until(next);
    }
    stop = true;
    puller.join();
    le_utt_stats st;
    u->getStats(&st);
    const double total = ms(pl.firstSpeech - t0);
    // With lag 2 the sixth chunk completes the first frame. It is pushed about 100 ms after t0, so
    // readiness cannot be much below that.
    const double ready = ms(p.firstReady - t0);
    // A moving average and not the time of this one frame. Queueing is what remains after it, so
    // it also absorbs the wait for the puller's next tick: 180 total, 105 ready and 30 render
    // leave 45.
    const double render = st.render_ms_ema;
    std::printf("pipeline %-3s total %7.1f ms = producer readiness %7.1f + render/composite %6.1f + queueing %6.1f"
                " (publish latency %.1f)\n",
                pipeline ? "on" : "off", total, ready, render, total - ready - render, st.first_frame_latency_ms);
  }
}

// Full batches rendered back to back for about `seconds`, after one warm-up render.
double bareRenderFps(const le_ctx* ctx, const char* key, double seconds = 1.0) {
  // A renderer that cannot be built or run prints its reason and yields 0, which callers treat as
  // no figure.
  try {
    le::Renderer r(ctx->manifest, ctx->identity, key, ctx->threads, ctx->ep);
    const int n = r.batch();
    // Zeroed inputs suffice because the output is discarded; one keypoint buffer serves as both
    // arguments.
    std::vector<int> idx(n, 0);
    std::vector<float> kp(static_cast<size_t>(n) * 63, 0.f);
    r.render(idx.data(), kp.data(), kp.data(), n);
    const auto t0 = Clock::now();
    int frames = 0;
    // Time is checked between batches, so at least one is measured and the last may overrun: 24
    // frames at 60 ms take 1.44 s. The rate divides by the real elapsed time for that reason.
    while (frames == 0 || ms(Clock::now() - t0) < seconds * 1000) {
      r.render(idx.data(), kp.data(), kp.data(), n);
      frames += n;
    }
    return frames / (ms(Clock::now() - t0) / 1000.0);
  } catch (const std::exception& e) {
    std::printf("  (%s: %s)\n", key, e.what());
    return 0;
  }
}

double bareRenderFps(Harness& h, const char* key) { return bareRenderFps(h.ctx, key); }

void sustained(Harness& h) {
  std::printf("\n# sustained fps, unpaced (300 frames), beside the bare render rate of the same renderer\n");
  struct Case {
    const char* steady;
    const char* label;
  } cases[] = {{"-", "batch 1"}, {"b4_fp32", "batch 4"}, {"b24_fp32", "batch 24"}};
  for (const Case& c : cases) {
    // Measured once, before either session exists, so the two do not compete for the CPU. The
    // \"-\" case is compared with the b1 renderer.
    const double bare = bareRenderFps(h, std::string(c.steady) == "-" ? "b1_fp32" : c.steady);
    for (bool pipeline : {false, true}) {
      BenchProducer p;
      p.nt = h.ctx->manifest.NT;
      le::UttProducer t;
      auto u = makeSession(h, p, t, c.steady, 0, 0.6, pipeline);
      // Exactly 300 frames of audio, pushed in one call, so the producer never makes the session
      // wait for input.
      const auto a = pcm(300 * 640);
      std::vector<uint8_t> buf(h.bytes);
      const auto t0 = Clock::now();
      u->pushAudio(a.data(), static_cast<int>(a.size()));
      u->endUtterance();
      int speech = 0;
      Clock::time_point first{};
      while (speech < 300 && ms(Clock::now() - t0) < 120000) {
        le_utt_frame_info fi;
        if (u->pull(buf.data(), buf.size(), &fi) == 1) {
          if (fi.kind == LE_UTT_FRAME_SPEECH && speech++ == 0) first = Clock::now();
        } else {
          // Yields without a timed sleep, so polling adds little to the measured rate.
          std::this_thread::yield();
        }
      }
      // Counting from the first speech frame leaves out the start-up latency, hence one frame
      // fewer: 300 frames with 5 s between first and last give 299 / 5 = 59.8 fps.
      const double fps = (speech - 1) / (ms(Clock::now() - first) / 1000.0);
      std::printf("%-9s pipeline %-3s %7.1f fps   bare render %7.1f fps   ratio %.2f   steady batches %llu\n", c.label,
                  pipeline ? "on" : "off", fps, bare, bare > 0 ? fps / bare : 0.0,
                  static_cast<unsigned long long>(u->steadyBatches()));
    }
  }
}

void pacing(Harness& h, double seconds) {
  std::printf("\n# pull intervals over a %.0f s utterance (25 fps puller, 20 ms pusher)\n", seconds);
  for (bool pipeline : {false, true}) {
    BenchProducer p;
    p.nt = h.ctx->manifest.NT;
    p.lag = 2;
    le::UttProducer t;
    auto u = makeSession(h, p, t, "b24_fp32", 0, 0.6, pipeline);
    std::atomic<bool> stop{false};
    Puller pl;
    std::thread puller;
    const auto chunk = pcm(320);
    const auto t0 = Clock::now();
    auto next = t0;
    bool started = false;
    while (ms(Clock::now() - t0) < seconds * 1000) {
      u->pushAudio(chunk.data(), static_cast<int>(chunk.size()));
      if (!started) {
        // the host starts showing frames once the first speech frame is due
        started = true;
        puller = std::thread([&] { pl.run(u.get(), h.bytes, stop, true); });
      }
      // Deadline based like the puller, so the audio keeps real-time speed even when a push takes
      // long.
      next += std::chrono::milliseconds(20);
      std::this_thread::sleep_until(next);
    }
    u->endUtterance();
    // Stopping right after the end keeps the draining of the remaining frames out of the
    // intervals.
    stop = true;
    puller.join();
    std::printf("pipeline %-3s frames %zu  p50 %.1f  p95 %.1f  p99 %.1f  max %.1f ms  underruns %d\n",
                pipeline ? "on" : "off", pl.intervals.size() + 1, pct(pl.intervals, 0.5), pct(pl.intervals, 0.95),
                pct(pl.intervals, 0.99), pl.intervals.empty() ? 0.0 : *std::max_element(pl.intervals.begin(), pl.intervals.end()),
                pl.underruns);
  }
}

// Used for calibration and for the measured context alike, so the chosen layer count fits the
// later runs.
constexpr int kThreads = 4;

// Success is the exit status of the generator. Its standard output is dropped, while its error
// output stays visible. dir is placed in single quotes and must not contain one itself.
bool makeBundle(const std::string& dir, int crop, int costLayers, const char* batches) {
  const std::string cmd = std::string("/usr/bin/python3 ") + LE_TOOLS_DIR + "/make_bundle.py --out '" + dir +
                          "' --nt 25 --h 270 --w 480 --frames 4 --batches " + batches + " --crop " +
                          std::to_string(crop) + " --cost-layers " + std::to_string(costLayers) + " > /dev/null";
  if (std::system(cmd.c_str()) == 0) return true;
  std::fprintf(stderr, "bundle generation failed: %s\n", cmd.c_str());
  return false;
}

// ms per frame of the b1 renderer of the bundle in `dir`, or a negative value on failure.
double b1FrameMs(const std::string& dir, double seconds) {
  le_ctx* ctx = le_create(dir.c_str(), "b1_fp32", kThreads, nullptr);
  if (!ctx) {
    std::fprintf(stderr, "%s\n", le_last_error());
    return -1;
  }
  const double fps = bareRenderFps(ctx, "b1_fp32", seconds);
  // Released before returning, so the caller may regenerate or delete the bundle directory.
  le_destroy(ctx);
  return fps > 0 ? 1000.0 / fps : -1;
}

// Layer count that brings one b1 render near `targetMs`: the cost is close to linear in the
// layers, so two small bundles give the base cost and the cost per layer, and one check on the
// full bundle corrects the slope. Returns -1 on failure.
int calibrateLayers(const std::string& dir, int crop, double targetMs) {
  constexpr int kProbe = 8;
  // A separate directory with a single-batch bundle, so calibration never touches the one the
  // benchmark runs on.
  const std::string probe = dir + "_cal";
  double base = -1, probed = -1;
  if (makeBundle(probe, crop, 0, "1")) base = b1FrameMs(probe, 0.5);
  if (base > 0 && makeBundle(probe, crop, kProbe, "1")) probed = b1FrameMs(probe, 0.5);
  std::system(("rm -rf '" + probe + "'").c_str());
  if (base <= 0 || probed <= 0) return -1;
  // The floor keeps timing noise from producing a zero or negative slope. With base 6 ms and 10 ms
  // at 8 layers the slope is 0.5, so a 30 ms target asks for 48 layers.
  double perLayer = std::max(1e-3, (probed - base) / kProbe);
  std::printf("calibration: base %.2f ms per frame, %.3f ms per cost layer\n", base, perLayer);
  int layers = std::max(0, static_cast<int>(std::lround((targetMs - base) / perLayer)));
  for (int pass = 0; pass < 2; ++pass) {
    if (!makeBundle(probe, crop, layers, "1")) return -1;
    const double got = b1FrameMs(probe, 0.5);
    std::system(("rm -rf '" + probe + "'").c_str());
    if (got <= 0) return -1;
    std::printf("calibration: %d layers -> %.2f ms per frame\n", layers, got);
    // Accepts a result within 10% of the target, so above 27 and below 33 ms for 30. Leaving at 0
    // layers also protects the division below.
    if (layers == 0 || std::fabs(got - targetMs) < 0.1 * targetMs) break;
    // Takes the slope again from the larger bundle: 34 ms at 48 layers gives 28 / 48 = 0.583, and
    // the next count is 24 / 0.583, about 41.
    perLayer = std::max(1e-3, (got - base) / layers);
    layers = std::max(0, static_cast<int>(std::lround((targetMs - base) / perLayer)));
  }
  if (targetMs < base) std::printf("calibration: the plain graph already costs more than %.1f ms\n", targetMs);
  return layers;
}

}  // namespace

int main(int argc, char** argv) {
  int crop = 128;
  double uttS = 60, idleS = 10, frameMs = 0;
  std::string only = "idle,latency,fps,pacing";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--crop") crop = std::atoi(argv[i + 1]);
    else if (a == "--frame-ms") frameMs = std::atof(argv[i + 1]);
    else if (a == "--utt-s") uttS = std::atof(argv[i + 1]);
    else if (a == "--idle-s") idleS = std::atof(argv[i + 1]);
    else if (a == "--only") only = argv[i + 1];
    else {
      std::fprintf(stderr, "unknown flag %s\n", a.c_str());
      return 2;
    }
  }
  // The negated comparison also rejects NaN, which atof can return.
  if (!(frameMs >= 0) || frameMs > 10000) {
    std::fprintf(stderr, "--frame-ms wants a cost in ms between 0 (no extra layers) and 10000\n");
    return 2;
  }
  Harness h;
  // The process id keeps simultaneous runs in separate directories.
  h.dir = "/tmp/bench_utt_" + std::to_string(::getpid());
  int layers = 0;
  if (frameMs > 0 && (layers = calibrateLayers(h.dir, crop, frameMs)) < 0) return 1;
  // These batch sizes must cover the b1, b4 and b24 model keys used by the scenarios.
  if (!makeBundle(h.dir, crop, layers, "1,4,24")) return 1;
  h.ctx = le_create(h.dir.c_str(), "b1_fp32", kThreads, nullptr);
  if (!h.ctx) {
    std::fprintf(stderr, "%s\n", le_last_error());
    return 1;
  }
  // Three bytes per pixel; a 480x270 canvas needs 388800.
  h.bytes = static_cast<size_t>(le_width(h.ctx)) * le_height(h.ctx) * 3;
  for (int i = 0; i < le_nt(h.ctx); ++i) le_target_frame(h.ctx, i);  // decode ahead, as a host would
  const double b1 = bareRenderFps(h, "b1_fp32"), b24 = bareRenderFps(h, "b24_fp32");
  std::printf("bundle crop %d, canvas 480x270, %d cost layers", crop, layers);
  if (frameMs > 0) std::printf(" (target %.1f ms per frame)", frameMs);
  std::printf("\nmeasured render cost: b1 %.2f ms per frame (%.1f fps), b24 %.2f ms per frame (%.1f fps)\n",
              1000.0 / std::max(1e-9, b1), b1, 1000.0 / std::max(1e-9, b24), b24);
  // Scenarios are picked by substring, so the separator in the list does not matter.
  if (only.find("idle") != std::string::npos) idleCpu(h, idleS);
  if (only.find("latency") != std::string::npos) latency(h);
  if (only.find("fps") != std::string::npos) sustained(h);
  if (only.find("pacing") != std::string::npos) pacing(h, uttS);
  // The sessions are already gone, as each scenario destroys its own; the context goes next, and
  // then its files.
  le_destroy(h.ctx);
  std::system(("rm -rf '" + h.dir + "'").c_str());
  return 0;
}
