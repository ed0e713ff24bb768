// The utterance session: loader, motion worker, producer state machine, output ring and
// paste pipeline, and the le_utt_* C API.
#include "le_utt.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "le_a2x.h"
#include "le_bundle.h"
#include "le_ctx.h"
#include "le_renderer.h"
#include "le_utt_internal.h"
#include "le_env.h"

using le::FrameKind;
using le::SessionState;

namespace {

// Upper bound of each timed wait below. The waiting loops check stop, generation and ring room
// again after it, so a wake-up that was missed costs about 2 ms instead of a hang.
constexpr auto kWait = std::chrono::milliseconds(2);
// An empty job that brought nothing is not repeated before this pause.
constexpr double kDryPollMs = 20.0;
// Empty answers after the finish before an utterance counts as delivered in full.
constexpr int kEmptyAfterFinish = 2;
// Two thresholds keep the hybrid mode from flapping: it turns big at 24 frames ahead and falls
// back only below 12, so 15 frames ahead keeps whichever size is in use.
constexpr int kHybridSmall = 3;
constexpr int kHybridBig = 24;
constexpr int kHybridLow = 12;

// One text per calling thread, so a failure on one host thread can only be read back on that same
// thread.
thread_local std::string t_lastError;

// Steady clock, so a change of the wall clock cannot end an utterance early or distort a latency.
// Only differences between two values mean anything.
double nowMs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
             .count() /
         1e6;
}

// The session's environment switches, read once per construction.
struct UttEnv {
  // The two Set flags tell an unset variable from one set to "0" or to an empty text: only a set
  // variable replaces the default or the option.
  bool pipelineSet = false;
  bool pipeline = false;
  bool steadySet = false;
  std::string steady;
  bool hybrid = false;
};

// The pointer getenv returns may be invalidated by a change of the environment, so the lock is
// held until each value has been parsed or copied.
UttEnv readEnv() {
  UttEnv e;
  std::lock_guard<std::recursive_mutex> envLock(le::envMutex());
  if (const char* v = std::getenv("LE_UTT_PIPELINE_PASTE")) {
    e.pipelineSet = true;
    // Text without a leading number parses as 0 and turns pipelining off; any other number turns
    // it on.
    e.pipeline = std::strtol(v, nullptr, 10) != 0;
  }
  if (const char* v = std::getenv("LE_STEADY_MODEL")) {
    e.steadySet = true;
    e.steady = v;
  }
  // Compared as text, unlike the pipeline switch: only an unset, empty or exactly "0" value leaves
  // hybrid off.
  if (const char* v = std::getenv("LE_UTT_HYBRID")) e.hybrid = v[0] != '\0' && std::strcmp(v, "0") != 0;
  return e;
}

bool fileOpens(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return static_cast<bool>(f);
}

// Cuts to fit and always terminates when there is room for at least one byte: "paste" into len 4
// gives "pas" and the terminator.
void copyText(const std::string& s, char* dst, int len) {
  if (!dst || len <= 0) return;
  const size_t n = std::min(s.size(), static_cast<size_t>(len) - 1);
  std::memcpy(dst, s.data(), n);
  dst[n] = '\0';
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Construction and destruction

le_utt::le_utt(le_ctx* c, const le_utt_opts* opts, const le::UttHooks* hooks) : ctx(c) {
  if (opts->motion_dir) motion_dir = opts->motion_dir;
  if (motion_dir.empty()) throw std::runtime_error("opts.motion_dir required");
  NT = ctx->manifest.NT;
  W = ctx->manifest.W;
  H = ctx->manifest.H;
  crop = ctx->manifest.crop;
  // NT is a divisor in the cursor arithmetic, and the other three size the frame and crop buffers,
  // so values below 1 are refused before anything uses them.
  if (NT < 1 || W < 1 || H < 1 || crop < 1) throw std::runtime_error("context has no frames to show");
  frameBytes = static_cast<size_t>(W) * static_cast<size_t>(H) * 3;
  cropFloats = static_cast<size_t>(crop) * static_cast<size_t>(crop) * 3;

  threads = opts->threads >= 1 ? opts->threads : ctx->threads;
  ep = opts->ep ? opts->ep : "";
  // The presence of this one file decides two things: which built-in producer is used, and whether
  // pasting runs on its own thread by default.
  a2x_mode = fileOpens(le::resolveMember(motion_dir, "a2x_enc_stream.onnx"));

  const UttEnv env = readEnv();
  pipeline_paste = env.pipelineSet ? env.pipeline : a2x_mode;
  steady_model = (opts->steady_model && opts->steady_model[0]) ? opts->steady_model : "b24_fp32";
  // A set variable wins over the option even when it is empty.
  if (env.steadySet) steady_model = env.steady;

  // -2 asks for hybrid outright. Any other value below 1 leaves the choice to the environment,
  // with -1 as the value passed on when hybrid is off. From 1 up the value is fixed and the
  // environment is not consulted.
  if (opts->eager == -2) {
    hybrid = true;
    eager = -1;
  } else if (opts->eager < 1) {
    eager = -1;
    hybrid = env.hybrid;
  } else {
    eager = opts->eager;
  }
  // Zero means the default of 600 ms and a negative value switches the silence end off, leaving
  // only an explicit end request. 0.25 gives 250 ms.
  if (opts->silence_s == 0)
    silence_ms = 600;
  else if (opts->silence_s < 0)
    silence_ms = -1;
  else
    silence_ms = opts->silence_s * 1000.0;
  ramp_end_frames = opts->ramp_end_frames >= 1 ? opts->ramp_end_frames : 6;
  ramp_interrupt_frames = opts->ramp_interrupt_frames >= 1 ? opts->ramp_interrupt_frames : 4;
  // Matches what warm() gives the new producer, so the first job does not count as a change of
  // eagerness.
  last_eager = hybrid ? kHybridSmall : eager;

  xs_target = le::readFloats(le::resolveMember(motion_dir, "xs_target.bin"));
  // A table that does not hold exactly kKp floats for each target frame is dropped. An empty table
  // is the sign for "no ramps": speech then goes straight to idle frames.
  if (xs_target.size() != static_cast<size_t>(NT) * le::kKp) xs_target.clear();

  // Allocated once at full capacity. The motion ring does not grow later; collectJob moves its
  // contents to the front when the end is reached.
  ring_idx.assign(le::kUttMotionCap, 0);
  ring_xs.assign(static_cast<size_t>(le::kUttMotionCap) * le::kKp, 0.f);
  ring_xd.assign(static_cast<size_t>(le::kUttMotionCap) * le::kKp, 0.f);
  job.idx.assign(le::kUttMotionCap, 0);
  job.xs.assign(static_cast<size_t>(le::kUttMotionCap) * le::kKp, 0.f);
  job.xd.assign(static_cast<size_t>(le::kUttMotionCap) * le::kKp, 0.f);

  // May stay null when no built-in producer fits the directory. That is not an error here: warm()
  // reports it, and the session still shows idle frames.
  calls = (hooks && hooks->producer) ? hooks->producer : le::builtinProducer(a2x_mode);
  startThreads(hooks);
}

// The hook's failThreadStart names the thread, 0 to 3, whose start is made to fail; -1 matches
// none. It lets the clean-up path run without a real lack of resources.
void le_utt::startThreads(const le::UttHooks* hooks) {
  const int failAt = hooks ? hooks->failThreadStart : -1;
  auto start = [&](std::thread& t, int which, void (le_utt::*body)()) {
    if (which == failAt) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                                 "thread start failed");
    t = std::thread(body, this);
  };
  // A constructor that throws gets no destructor call, and destroying a std::thread that is still
  // joinable ends the process, so the joining has to happen here.
  try {
    start(run_thread, 0, &le_utt::run);
    start(warm_thread, 1, &le_utt::warm);
    start(dispatch_thread, 2, &le_utt::dispatchLoop);
    if (pipeline_paste) start(paste_thread, 3, &le_utt::pasteLoop);
  } catch (...) {
    shutdown();  // the threads already running must not outlive the refused object
    throw;
  }
}

// The order matters. The run thread may be blocked on a job, so it is released and joined while
// the dispatch thread still lives; the dispatch thread goes last, and the producer it calls is
// freed after that. The joinable() checks allow for threads that never started.
void le_utt::shutdown() {
  {
    std::lock_guard<std::mutex> lk(session_mutex);
    // Set under the mutex: otherwise a thread that has just tested the flag but is not yet asleep
    // would miss the notification.
    stop = true;
  }
  session_cv.notify_all();
  {
    // A producer thread waiting for its job's result gives up on it.
    std::lock_guard<std::mutex> lk(job_mutex);
    job.abandon = true;
  }
  job_cv.notify_all();
  {
    std::lock_guard<std::mutex> lk(session_mutex);
    paste_stop = true;
  }
  paste_cv.notify_all();
  if (paste_thread.joinable()) paste_thread.join();
  if (run_thread.joinable()) run_thread.join();
  if (warm_thread.joinable()) warm_thread.join();
  {
    std::lock_guard<std::mutex> lk(job_mutex);
    // dispatchLoop tests stop before it takes a job, so one that is posted but not yet taken is
    // dropped.
    job.stop = true;
  }
  job_cv.notify_all();
  if (dispatch_thread.joinable()) dispatch_thread.join();
  if (producer && calls) calls->destroy(producer);
  producer = nullptr;
}

le_utt::~le_utt() { shutdown(); }

// Takes session_mutex, so it must be called without it. With frames 0 only the text changes: the
// failure is recorded but no frame is counted as lost.
void le_utt::noteFailure(const std::string& what, uint64_t frames) {
  std::lock_guard<std::mutex> lk(session_mutex);
  failed_frames += static_cast<int64_t>(frames);
  last_failure = what;
}

// The second modulo brings a negative remainder back into range: with NT 100, -1 gives 99 and 100
// gives 0.
int le_utt::modNT(int64_t i) const {
  if (NT <= 0) return 0;
  return static_cast<int>(((i % NT) + NT) % NT);
}

// ---------------------------------------------------------------------------------------
// Loader

void le_utt::warm() {
  // Loading runs without any lock, so the host can poll and pull idle frames meanwhile. The
  // results are handed over in one step at the end.
  void* p = nullptr;
  std::string error;
  try {
    if (!calls) {
      error = "le_utt: the le_motion producer is not part of this build (" + motion_dir +
              " holds no a2x_enc_stream.onnx, so le_motion would be needed)";
    } else {
      p = calls->create(calls->user, motion_dir.c_str(), threads, ep.c_str());
      if (!p) {
        const char* e = calls->lastError ? calls->lastError() : nullptr;
        error = (e && e[0]) ? e : std::string(calls->name) + ": creation failed";
      } else if (calls->nt && calls->nt(p) != NT) {
        // The producer's frame indexes address the bundle's target frames and keypoint table
        // directly, so a different frame count would pair motion with the wrong images.
        error = std::string(calls->name) + " in " + motion_dir + " walks " + std::to_string(calls->nt(p)) +
                " target frames but the bundle has " + std::to_string(NT) +
                "; the motion files belong to another bundle";
        calls->destroy(p);
        p = nullptr;
      } else {
        calls->setEager(p, hybrid ? kHybridSmall : eager);
      }
    }
  } catch (const std::exception& e) {
    error = std::string("le_utt: producer creation failed: ") + e.what();
    p = nullptr;  // a table whose create threw hands back nothing to free
  }
  // Final for this session: ready() answers -1 from now on, while the run thread goes on with idle
  // frames and discards pushed audio.
  if (!p) {
    std::lock_guard<std::mutex> lk(session_mutex);
    load_failed = true;
    load_error = error;
    return;
  }

  std::unique_ptr<le::Renderer> st;
  // "-" asks for no steady model. A model that fails to load ends in the same state: steady stays
  // null and speech is rendered one frame at a time.
  if (steady_model != "-") {
    try {
      st = std::make_unique<le::Renderer>(ctx->manifest, ctx->identity, steady_model, ctx->threads, ctx->ep);
    } catch (const std::exception&) {
      st.reset();
    }
  }
  // The first drive frame serves as a harmless input, its keypoints used as both source and
  // driving. The index is range-checked because the renderer leaves that to its callers.
  if (ctx->drive.frames >= 1 && !ctx->drive.si.empty() && ctx->drive.xs.size() >= static_cast<size_t>(le::kKp) &&
      ctx->drive.si[0] >= 0 && ctx->drive.si[0] < NT) {
    const int idx = ctx->drive.si[0];
    const float* kp = ctx->drive.xs.data();
    try {
      ctx->renderer->render(&idx, kp, kp, 1);
      if (st) st->render(&idx, kp, kp, 1);
    } catch (const std::exception&) {
      // a failed warm-up only costs the first real frame its warm caches
    }
  }
  {
    // Both are set under one lock, so whoever sees the producer also sees the final steady
    // renderer. Publishing comes after the warm-up because a renderer takes one caller at a time:
    // without a producer the run thread makes only idle frames, which need no rendering.
    std::lock_guard<std::mutex> lk(session_mutex);
    steady = std::move(st);
    producer = p;
  }
  session_cv.notify_all();
}

// ---------------------------------------------------------------------------------------
// Motion worker

void le_utt::dispatchLoop() {
  // Serves a single job slot. The result arrays in job are written without the lock, which works
  // because the run thread reads them only after done is set and posts nothing new before it has
  // collected.
  for (;;) {
    std::vector<float> audio;
    bool reset, finish;
    int32_t start, dir, eagerV, capacity;
    void* p;
    {
      std::unique_lock<std::mutex> lk(job_mutex);
      job_cv.wait(lk, [&] { return job.posted || job.stop; });
      if (job.stop) return;
      // The swap leaves job.audio empty, so the same samples cannot be pushed again by the next
      // job.
      audio.swap(job.audio);
      reset = job.reset;
      finish = job.finish;
      start = job.start;
      dir = job.dir;
      eagerV = job.eager;
      capacity = job.capacity;
      p = job.producer;
      job.posted = job.reset = job.finish = false;
    }
    int n = 0, pulled = 0, total = -1;
    std::string error;
    try {
      // The order is part of the contract: reset clears the previous utterance before new audio
      // goes in, finish follows the last sample, and only then are frames counted and pulled. An
      // eagerness of 0 means unchanged.
      if (reset) calls->reset(p, start, dir, 1);
      if (eagerV != 0) calls->setEager(p, eagerV);
      constexpr size_t kChunk = size_t{1} << 24;  // keeps every push within an int count
      // 40,000,000 samples go in as two pushes of 16,777,216 and one of 6,445,568.
      for (size_t off = 0; off < audio.size(); off += kChunk)
        calls->push(p, audio.data() + off, static_cast<int>(std::min(kChunk, audio.size() - off)));
      if (finish) calls->finish(p);
      n = std::max(0, calls->avail(p));
      // capacity was the free room of the motion ring at posting. Only collectJob fills that ring,
      // so the room cannot have shrunk by the time the result is collected. The clamp keeps an odd
      // return value from the producer within the arrays.
      const int want = std::min(n, std::min(capacity, le::kUttMotionCap));
      if (want > 0) pulled = std::clamp(calls->pull(p, job.idx.data(), job.xs.data(), job.xd.data(), want), 0, want);
      total = calls->total(p);
    } catch (const std::exception& e) {
      error = std::string("producer: ") + e.what();
    }
    // A job that threw is still marked done below, or the run thread would wait for it without
    // end. The note is made before job_mutex is taken, so the two mutexes are not nested.
    if (!error.empty()) noteFailure(error, 0);
    {
      std::lock_guard<std::mutex> lk(job_mutex);
      job.done = true;
      job.pulled = pulled;
      job.remaining = std::max(0, n - pulled);
      job.total = total;
    }
    session_cv.notify_all();
    job_cv.notify_all();  // two conditions share it: the producer thread's done and the next post
  }
}

// Runs on the run thread only. Returns true when a finished job was taken, even if its frames were
// discarded, and false when there was none to take.
bool le_utt::collectJob() {
  std::string badIndex;
  uint64_t dropped = 0;
  {
    std::lock_guard<std::mutex> lk(job_mutex);
    if (!(job_in_flight && job.done)) return false;
    // Cleared before the generation test, so a stale result also frees the slot for the next job.
    job_in_flight = false;
    job.done = false;
    if (job_generation != seen_generation) return true;  // posted before an interrupt
    const int n = job.pulled;
    if (n > 0) {
      // Frames are stored contiguously because batches are rendered straight from the ring. When
      // the new ones would run past the end, the unread part moves to the front: read 10 and write
      // 14 become read 0 and write 4. The target lies before the source, so the forward copy may
      // overlap.
      if (ring_write + n > le::kUttMotionCap && ring_read > 0) {
        const int pending = ring_write - ring_read;
        std::copy_n(ring_idx.begin() + ring_read, pending, ring_idx.begin());
        std::copy_n(ring_xs.begin() + static_cast<ptrdiff_t>(ring_read) * le::kKp, pending * le::kKp, ring_xs.begin());
        std::copy_n(ring_xd.begin() + static_cast<ptrdiff_t>(ring_read) * le::kKp, pending * le::kKp, ring_xd.begin());
        ring_write = pending;
        ring_read = 0;
      }
      for (int i = 0; i < n && ring_write < le::kUttMotionCap; ++i) {
        const int32_t idx = job.idx[i];
        if (idx < 0 || idx >= NT) {
          // never hand a foreign index to the renderer, the target cache or the transforms
          ++dropped;
          badIndex = "producer frame index " + std::to_string(idx) + " outside 0.." + std::to_string(NT - 1);
          continue;
        }
        ring_idx[ring_write] = idx;
        std::copy_n(job.xs.begin() + static_cast<ptrdiff_t>(i) * le::kKp, le::kKp,
                    ring_xs.begin() + static_cast<ptrdiff_t>(ring_write) * le::kKp);
        std::copy_n(job.xd.begin() + static_cast<ptrdiff_t>(i) * le::kKp, le::kKp,
                    ring_xd.begin() + static_cast<ptrdiff_t>(ring_write) * le::kKp);
        ++ring_write;
      }
      // Counts the dropped frames too, since it is compared with the producer's own total: if 2 of
      // 50 frames had bad indexes, 48 would never reach 50 and the utterance would only end
      // through the empty answers.
      collected_frames += n;
    }
    model_remaining = job.remaining;
    model_total = job.total;
    // An empty answer pauses polling only if the job carried nothing. After a job with audio or a
    // finish, the next poll may follow at once.
    const bool empty = n == 0 && job.remaining == 0;
    producer_dry = empty && !job_payload;
    if (producer_dry) dry_since_ms = nowMs();
    // Counts consecutive empty answers. finish_sent is already set when the finishing job is
    // posted, so an empty reply to that job is the first of them; any frame sets the count back to
    // 0.
    empty_after_finish = (finish_sent && empty) ? empty_after_finish + 1 : 0;
  }
  if (dropped) noteFailure(badIndex, dropped);
  return true;
}

// ---------------------------------------------------------------------------------------
// Producer state machine

void le_utt::run() {
  try {
    runLoop();
  } catch (const std::exception& e) {
    // Nothing may leave the thread; the session stays alive with its last frames.
    noteFailure(std::string("run: ") + e.what(), 0);
  }
}

// Starts from an empty motion ring and leaves the producer reset to the next posted job, which
// takes the cursor as its start frame. firstPushMs becomes the base of the first-frame latency.
void le_utt::openUtterance(double firstPushMs) {
  in_utterance = true;
  ended = false;
  reset_pending = true;
  finish_sent = false;
  speech_rendered = false;
  speech_counter = 0;
  ring_read = ring_write = 0;
  utterance_start_ms = firstPushMs;
  collected_frames = 0;
  model_remaining = 0;
  model_total = -1;
  hybrid_big = 0;
  producer_dry = false;
  empty_after_finish = 0;
  if (state.load() == static_cast<int32_t>(SessionState::Idle)) state = static_cast<int32_t>(SessionState::Starting);
}

// Brings the run thread up to the new generation and resumes from the frame the host last pulled,
// not the last one rendered: the frames in between were thrown away unseen, and going on from them
// would show a jump.
void le_utt::interruptBranch() {
  bool valid;
  int32_t kind, index;
  std::array<float, le::kKp> kp;
  {
    std::lock_guard<std::mutex> lk(session_mutex);
    seen_generation = generation;
    valid = last_pulled_valid;
    kind = last_pulled_kind;
    index = last_pulled_index;
    kp = last_pulled_kp;
    first_push_set = false;
  }
  in_utterance = ended = reset_pending = finish_sent = speech_rendered = false;
  speech_counter = 0;
  ring_read = ring_write = 0;
  accumulator.clear();
  collected_frames = 0;
  model_remaining = 0;
  model_total = -1;
  hybrid_big = 0;
  producer_dry = false;
  empty_after_finish = 0;
  // In these two kinds the keypoints may lie away from the target's, so the picture needs a ramp.
  // An idle frame shows the bare target: after frame 41 the cursor simply goes to 42.
  const bool moving = kind == static_cast<int32_t>(FrameKind::Speech) || kind == static_cast<int32_t>(FrameKind::Ramp);
  if (valid && moving) {
    if (!xs_target.empty()) {
      startRamp(index, kp, ramp_interrupt_frames);
    } else {
      state = static_cast<int32_t>(SessionState::Idle);
    }
  } else {
    state = static_cast<int32_t>(SessionState::Idle);
    if (valid && kind == static_cast<int32_t>(FrameKind::Idle)) cursor = modNT(static_cast<int64_t>(index) + 1);
  }
}

// Each pass takes the input, posts at most one job and makes one production decision. Everything
// the passes keep between them, such as ring positions and cursor, belongs to this thread; what it
// shares is copied out under the lock first.
void le_utt::runLoop() {
  for (;;) {
    // 1. Intake.
    std::vector<float> taken;
    bool endReq = false;
    uint64_t published, gen;
    double lastPush, firstPush;
    void* prod;
    le::Renderer* st;
    {
      std::lock_guard<std::mutex> lk(session_mutex);
      if (stop) return;
      // During a ramp, audio and an end request stay where they are, so the ramp plays out before
      // the next utterance opens.
      if (state.load() != static_cast<int32_t>(SessionState::Ramp)) {
        taken.swap(pending_audio);
        endReq = end_request;
        end_request = false;
      }
      // A snapshot, used throughout the pass. With pipelined pasting, frames still in the paste
      // queue are not included.
      published = tail - head;
      lastPush = last_push_ms;
      firstPush = first_push_ms;
      gen = generation;
      prod = producer;
      st = steady.get();
    }
    // 2. Interrupt.
    if (gen != seen_generation) {
      interruptBranch();
      continue;
    }
    // 3.
    const bool collected = collectJob();
    // 4. Audio.
    if (!taken.empty()) {
      // Audio that arrives before the producer exists is discarded. Clearing the flag makes the
      // next push the start of the latency measurement.
      if (!prod) {
        std::lock_guard<std::mutex> lk(session_mutex);
        first_push_set = false;
      } else {
        if (!in_utterance) openUtterance(firstPush);
        accumulator.insert(accumulator.end(), taken.begin(), taken.end());
      }
    }
    // 5. End, exhaustion, eagerness, batch.
    int ring = ring_write - ring_read;
    const double now = nowMs();
    // An utterance ends by request or by silence, measured from the last push. With the default,
    // 600 ms without a push is enough. An end request outside an utterance has no effect.
    if (in_utterance && !ended) {
      if (endReq)
        ended = true;
      else if (silence_ms >= 0 && now - lastPush >= silence_ms)
        ended = true;
    }
    // Nothing more can come only after the finish was both sent and answered. Then either the
    // announced total has been collected or the producer has come up empty often enough. Kept as a
    // lambda because a job awaited in step 6 changes the answer.
    auto isExhausted = [&] {
      if (!finish_sent || job_in_flight) return false;
      if (empty_after_finish >= kEmptyAfterFinish) return true;  // announced more than it delivers
      return model_total >= 0 && model_total <= collected_frames;
    };
    bool exhausted = isExhausted();
    int E;
    if (hybrid && in_utterance) {
      // Counts all frames not yet shown: ring 10, producer 12 and published 2 make 24 and switch
      // to the big size, which then holds until the sum drops below 12.
      const int64_t ahead = static_cast<int64_t>(ring) + model_remaining + static_cast<int64_t>(published);
      if (hybrid_big == 0) {
        if (ahead >= kHybridBig) {
          hybrid_big = 1;
          E = kHybridBig;
        } else {
          E = kHybridSmall;
        }
      } else if (ahead < kHybridLow) {
        hybrid_big = 0;
        E = kHybridSmall;
      } else {
        E = kHybridBig;
      }
    } else if (hybrid) {
      E = hybrid_big ? kHybridBig : kHybridSmall;
    } else {
      E = eager;
    }
    // B stays 0 until a speech frame has been published, so the first frame is rendered alone
    // instead of waiting for a batch to fill.
    int B = 0;
    bool batchWanted = false;
    if (speech_rendered && st) {
      B = st->batch();
      // True when the ring is short of a batch but the producer holds the rest: with B 8, 5 in the
      // ring and 4 remaining, 9 is enough and a job is worth posting.
      batchWanted = std::max(ring, 0) < B && ring + model_remaining >= B;
    }
    // 6. Posting.
    if (prod && in_utterance && !job_in_flight) {
      // Reasons that need a job at once, whatever the dry pause says: new audio, a finish to send,
      // a pending reset or a new eagerness. A plain poll merely asks for more frames.
      const bool payload = !accumulator.empty() || (ended && !finish_sent) || reset_pending || E != last_eager;
      const bool poll = batchWanted || (ring < 8 && !exhausted);
      // A producer that just answered an empty job with nothing waits before the next one.
      const bool pollAllowed = !producer_dry || now - dry_since_ms >= kDryPollMs;
      if (payload || (poll && pollAllowed)) {
        {
          std::lock_guard<std::mutex> lk(job_mutex);
          job.producer = prod;
          job.audio.swap(accumulator);
          job.reset = reset_pending;
          // Used by the producer only on a reset: speech motion then starts at the identity frame
          // the idle loop would have shown next.
          job.start = cursor;
          job.dir = direction;
          job.finish = ended && !finish_sent;
          job.eager = E == last_eager ? 0 : E;
          // With a full ring this is 0: the job pulls nothing but still feeds audio and refreshes
          // the remaining count.
          job.capacity = le::kUttMotionCap - ring;
          job.posted = true;
          job.done = false;
        }
        accumulator.clear();
        job_payload = payload;
        if (ended) finish_sent = true;
        job_in_flight = true;
        reset_pending = false;
        // Lets collectJob recognise a result whose utterance was interrupted while the job was
        // running.
        job_generation = seen_generation;
        last_eager = E;
        job_cv.notify_all();
        // Without hybrid the pass waits for the answer, so the frames can be rendered right away.
        // In hybrid the job runs alongside rendering and is collected by a later pass.
        if (!hybrid) {
          bool abandoned;
          {
            std::unique_lock<std::mutex> lk(job_mutex);
            job_cv.wait(lk, [&] { return job.done || job.abandon; });
            abandoned = !job.done;
          }
          // Only shutdown abandons a job, so the thread ends here.
          if (abandoned) return;
          collectJob();
          ring = ring_write - ring_read;
          exhausted = isExhausted();
        }
      }
    }
    // 7. Decision.
    bool again = false;     // start the next iteration at once
    bool mustWait = false;  // a publish failed: go through the wait first
    const int32_t s = state.load();
    if (s == static_cast<int32_t>(SessionState::Ramp)) {
      // At most 8 frames are kept ahead of the host, which bounds the work an interrupt throws
      // away.
      if (ramp_left >= 1 && published < 8) {
        const int before = ramp_left;
        produceRamp();
        // An unchanged count means the frame could not be published because of a stop or an
        // interrupt; retrying without a wait would gain nothing.
        if (ramp_left == before) mustWait = true;
        // The ramp may have just ended. If the snapshot showed nothing waiting for the host, an
        // idle frame follows at once.
        if (state.load() == static_cast<int32_t>(SessionState::Idle) && published < 1 && !publishIdle()) mustWait = true;
        again = !mustWait;
      }
    } else if (in_utterance) {
      if (ring >= 1 && published < 8) {
        state = static_cast<int32_t>(SessionState::Speaking);
        int n = 0;
        // Short of a batch, a single frame is rendered unless the missing ones are already on
        // their way. With B 8, ring 5 and 4 remaining, a job in flight means waiting; without one,
        // n is 1.
        if (ring < B) {
          if (!(ring + model_remaining >= B && job_in_flight)) n = 1;
        } else {
          n = B < 1 ? 1 : B;
        }
        if (n > 0) {
          const int before = ring_read;
          renderSpeech(n);
          if (ring_read == before) mustWait = true;
          again = !mustWait;
        }
      } else if (ring == 0 && exhausted) {
        {
          std::lock_guard<std::mutex> lk(session_mutex);
          first_push_set = false;
        }
        in_utterance = false;
        // Eases out from the last speech frame. If no speech frame got through, or there are no
        // target keypoints, there is nothing to ease and idle frames resume.
        if (speech_rendered && !xs_target.empty()) {
          startRamp(last_index, last_kp, ramp_end_frames);
        } else {
          state = static_cast<int32_t>(SessionState::Idle);
          if (published < 1 && !publishIdle()) mustWait = true;
        }
        again = !mustWait;
      }
    } else if (published < 1) {
      // Idle frames are made only when none is waiting, so speech does not have to queue behind a
      // stock of them.
      again = publishIdle();
      mustWait = !again;
    }
    if (again) continue;
    // 8. Wait.
    if (collected && !mustWait) continue;
    std::unique_lock<std::mutex> lk(session_mutex);
    const bool inRamp = state.load() == static_cast<int32_t>(SessionState::Ramp);
    // Tested again under the lock, so input that came in since step 1 is handled without sleeping.
    // In a ramp pending audio is ignored here: step 1 does not take it then, and skipping the wait
    // would make the loop spin.
    if (!stop && generation == seen_generation && (inRamp || (pending_audio.empty() && !end_request)))
      session_cv.wait_for(lk, kWait);
  }
}

// True only if a frame was published. When it was given up the cursor stays, so the same frame is
// tried again.
bool le_utt::publishIdle() {
  const Publish r = enqueue(nullptr, FrameKind::Idle, cursor, -1, nullptr, nullptr);
  if (r == Publish::GaveUp) return false;
  cursor = modNT(static_cast<int64_t>(cursor) + 1);  // a frame that failed to decode is skipped
  return r == Publish::Done;
}

void le_utt::renderSpeech(int n) {
  const int k = std::min(n, ring_write - ring_read);
  if (k < 1) return;
  le::Renderer* st;
  {
    std::lock_guard<std::mutex> lk(session_mutex);
    st = steady.get();
  }
  // The steady renderer is used only for two or more frames that fit its batch; a single frame
  // goes to the context's renderer.
  const bool batched = k >= 2 && st && st->batch() >= k;
  // Pointers into the ring stay valid during rendering because only collectJob moves its contents,
  // and that runs on this same thread.
  const int* idx = ring_idx.data() + ring_read;
  const float* xs = ring_xs.data() + static_cast<size_t>(ring_read) * le::kKp;
  const float* xd = ring_xd.data() + static_cast<size_t>(ring_read) * le::kKp;
  const float* batch = nullptr;
  double batchMs = 0;
  if (batched) {
    const double t0 = nowMs();
    try {
      batch = st->render(idx, xs, xd, k);
      steady_batches.fetch_add(1);
    } catch (const std::exception& e) {
      batch = nullptr;
      noteFailure(std::string("render: ") + e.what(), static_cast<uint64_t>(k));
    }
    // Time per frame: a batch of 8 that took 80 ms counts as 10 ms each.
    batchMs = (nowMs() - t0) / k;
    if (!batch) {
      // the whole batch is lost: move past it so the stream goes on
      cursor = modNT(static_cast<int64_t>(ring_idx[ring_read + k - 1]) + 1);
      // Lost frames keep their sequence numbers: if 8 frames from number 16 on are lost, the next
      // one is 24.
      speech_counter += k;
      ring_read += k;
      return;
    }
  }
  for (int i = 0; i < k; ++i) {
    const int e = ring_read;
    const int index = ring_idx[e];
    const float* src = ring_xs.data() + static_cast<size_t>(e) * le::kKp;
    const float* drv = ring_xd.data() + static_cast<size_t>(e) * le::kKp;
    double time = batchMs;
    const float* cropPtr = nullptr;
    if (batched) {
      cropPtr = batch + static_cast<size_t>(i) * cropFloats;
    } else {
      const double t0 = nowMs();
      try {
        cropPtr = ctx->renderer->render(&index, src, drv, 1);
      } catch (const std::exception& ex) {
        noteFailure(std::string("render: ") + ex.what(), 1);
      }
      time = nowMs() - t0;
    }
    cursor = last_index = index;
    std::copy_n(drv, le::kKp, last_kp.begin());
    Publish r = Publish::Failed;
    if (cropPtr) r = enqueue(cropPtr, FrameKind::Speech, index, speech_counter, drv, &time);
    // ring_read has not moved yet, which is how runLoop notices the failure. Frames already
    // published from the same batch are not repeated.
    if (r == Publish::GaveUp) break;  // stays pending, made again later
    if (r == Publish::Done) speech_rendered = true;
    speech_counter += 1;
    ring_read += 1;
    if (r == Publish::Done) {
      std::lock_guard<std::mutex> lk(session_mutex);
      // Moving average with weight 0.1 for the new value, seeded by the first: 10 ms followed by
      // 20 ms gives 11. In direct mode the time includes compositing, in pipelined mode only the
      // hand-over to the queue.
      stats.render_ms_ema = stats.render_ms_ema == 0 ? time : 0.9 * stats.render_ms_ema + 0.1 * time;
    }
  }
  // The loop leaves the cursor on the last frame it tried; the next frame to show is the one after
  // it, wrapping at NT.
  cursor = modNT(static_cast<int64_t>(cursor) + 1);
}

// The ramp eases from kp, shown at identity frame index, back onto the target keypoints of the
// frames after it, over the given number of frames.
void le_utt::startRamp(int index, const std::array<float, le::kKp>& kp, int frames) {
  // Callers must make sure xs_target is not empty and the index is in range, since the table is
  // read directly.
  cursor = modNT(static_cast<int64_t>(index) + 1);
  const float* t = xs_target.data() + static_cast<size_t>(index) * le::kKp;
  for (int k = 0; k < le::kKp; ++k) ramp_delta[k] = kp[k] - t[k];
  state = static_cast<int32_t>(SessionState::Ramp);
  ramp_left = ramp_len = frames;
}

void le_utt::produceRamp() {
  const int c = cursor;
  const int j = ramp_len - ramp_left + 1;
  // The share of the offset that is left falls in equal steps to exactly 0: a ramp of 4 gives
  // 0.75, 0.5, 0.25 and 0, so its last frame matches the idle frame that follows.
  const float alpha = 1.0f - static_cast<float>(j) / static_cast<float>(ramp_len);
  const float* src = xs_target.data() + static_cast<size_t>(c) * le::kKp;
  std::array<float, le::kKp> drv;
  for (int k = 0; k < le::kKp; ++k) drv[k] = src[k] + alpha * ramp_delta[k];
  Publish r = Publish::Failed;
  try {
    const float* cropPtr = ctx->renderer->render(&c, src, drv.data(), 1);
    last_kp = drv;
    last_index = c;
    r = enqueue(cropPtr, FrameKind::Ramp, c, -1, drv.data(), nullptr);
  } catch (const std::exception& e) {
    noteFailure(std::string("render: ") + e.what(), 1);
  }
  // Cursor and count stay as they are, so the caller sees no progress and the same step can be
  // made again.
  if (r == Publish::GaveUp) return;
  // a failed frame is skipped rather than retried forever
  cursor = modNT(static_cast<int64_t>(c) + 1);
  ramp_left -= 1;
  if (ramp_left <= 0) state = static_cast<int32_t>(SessionState::Idle);
}

// ---------------------------------------------------------------------------------------
// Compositing and publishing

le_utt::Publish le_utt::enqueue(const float* cropPtr, FrameKind kind, int frameIndex, int speechSeq,
                                const float* kp, double* time) {
  return enqueueRaw(cropPtr, kind, frameIndex, speechSeq, kp, time);
}

// Called without the lock. The slot at tail is invisible to the host until publishLocked moves
// tail on, so its pixels can be written while the host pulls others.
void le_utt::fillSlot(Slot& s, const float* cropPtr, int32_t kind, int frameIndex, int speechSeq,
                      const float* kp) {
  if (frameIndex < 0 || frameIndex >= NT) throw std::runtime_error("frame index " + std::to_string(frameIndex) + " out of range");
  s.rgb.resize(frameBytes);
  const uint8_t* t = ctx->target(frameIndex);
  std::memcpy(s.rgb.data(), t, frameBytes);
  // Pastes onto the copied target image. Without a crop the bare target remains, which is what an
  // idle frame is.
  if (cropPtr) ctx->paste->composite(cropPtr, 255.0f, ctx->identity.M(frameIndex), s.rgb.data(), W, H);
  s.kind = static_cast<uint32_t>(kind);
  s.frame_index = static_cast<uint32_t>(frameIndex);
  s.speech_seq = speechSeq;
  // Slots are reused, so a frame without keypoints must clear those of the frame that was there
  // before.
  if (kp)
    std::copy_n(kp, le::kKp, s.kp.begin());
  else
    s.kp.fill(0.f);
}

// The caller holds session_mutex. Moving tail is what makes the slot visible to the host, so it
// must be filled completely by then.
void le_utt::publishLocked(Slot& s, int32_t kind, int speechSeq, double utteranceStartMs) {
  s.seq = next_seq++;
  ++tail;
  // Frame 0 of the speech counts the utterance and fixes its latency, from the first push to the
  // moment the frame can be pulled.
  if (kind == static_cast<int32_t>(FrameKind::Speech) && speechSeq == 0) {
    stats.utterances += 1;
    stats.first_frame_latency_ms = nowMs() - utteranceStartMs;
  }
}

le_utt::Publish le_utt::enqueueRaw(const float* cropPtr, FrameKind kind, int frameIndex, int speechSeq,
                                   const float* kp, double* time) {
  if (pipeline_paste) return enqueuePipe(cropPtr, kind, frameIndex, speechSeq, kp, time);
  std::unique_lock<std::mutex> lk(session_mutex);
  while (!stop) {
    if (generation != seen_generation) return Publish::GaveUp;
    if (tail - head < static_cast<uint64_t>(le::kUttRingSlots)) {
      Slot& s = slots[tail % le::kUttRingSlots];
      // Compositing runs unlocked, so the host can pull and push meanwhile.
      lk.unlock();
      const double t0 = nowMs();
      try {
        fillSlot(s, cropPtr, static_cast<int32_t>(kind), frameIndex, speechSeq, kp);
      } catch (const std::exception& e) {
        // Works because the lock was released above: noteFailure takes the same mutex.
        noteFailure(std::string("frame ") + std::to_string(frameIndex) + ": " + e.what(), 1);
        return Publish::Failed;
      }
      if (time) *time += nowMs() - t0;
      lk.lock();
      // An interrupt or stop may have come during compositing. The finished frame is then left
      // unpublished, and its slot is simply overwritten later.
      if (stop || generation != seen_generation) return Publish::GaveUp;
      publishLocked(s, static_cast<int32_t>(kind), speechSeq, utterance_start_ms);
      return Publish::Done;
    }
    session_cv.wait_for(lk, kWait);
  }
  return Publish::GaveUp;
}

// Done means queued here, not yet visible to the host. A later compositing failure is recorded by
// the paste thread and does not come back to the caller.
le_utt::Publish le_utt::enqueuePipe(const float* cropPtr, FrameKind kind, int frameIndex, int speechSeq,
                                    const float* kp, double* time) {
  const double t0 = nowMs();
  PasteJob pj;
  if (cropPtr) {
    // Copied because the renderer's output lasts only until its next render, which may begin
    // before the paste thread gets to this frame.
    pj.crop.assign(cropPtr, cropPtr + cropFloats);
    pj.has_crop = true;
  }
  pj.kind = static_cast<int32_t>(kind);
  pj.frame_index = frameIndex;
  pj.speech_seq = speechSeq;
  if (kp) std::copy_n(kp, le::kKp, pj.kp.begin());
  // The paste thread runs later, so the job carries its own generation and utterance start instead
  // of reading the run thread's current ones.
  pj.generation = seen_generation;
  pj.utterance_start_ms = utterance_start_ms;
  std::unique_lock<std::mutex> lk(session_mutex);
  while (!stop) {
    if (generation != seen_generation) return Publish::GaveUp;
    if (paste_queue.size() < static_cast<size_t>(le::kUttPasteQueue)) {
      paste_queue.push_back(std::move(pj));
      lk.unlock();
      paste_cv.notify_one();
      if (time) *time += nowMs() - t0;
      return Publish::Done;
    }
    session_cv.wait_for(lk, kWait);
  }
  return Publish::GaveUp;
}

void le_utt::pasteLoop() {
  try {
    for (;;) {
      PasteJob pj;
      bool current;
      {
        std::unique_lock<std::mutex> lk(session_mutex);
        paste_cv.wait(lk, [&] { return !paste_queue.empty() || paste_stop || stop; });
        // On a stop, queued frames are dropped rather than composited.
        if (paste_stop || stop) return;
        pj = std::move(paste_queue.front());
        paste_queue.pop_front();
        current = pj.generation == generation;
      }
      if (current) pasteJob(pj);
      // Room in the queue may be what the run thread is waiting for in enqueuePipe.
      session_cv.notify_all();
    }
  } catch (const std::exception& e) {
    noteFailure(std::string("paste: ") + e.what(), 0);
  }
}

void le_utt::pasteJob(PasteJob& pj) {
  std::unique_lock<std::mutex> lk(session_mutex);
  while (!stop) {
    if (pj.generation != generation) return;
    // In pipelined mode only this thread moves tail, so the chosen slot stays the right one while
    // the lock is released for compositing.
    if (tail - head < static_cast<uint64_t>(le::kUttRingSlots)) {
      Slot& s = slots[tail % le::kUttRingSlots];
      lk.unlock();
      try {
        fillSlot(s, pj.has_crop ? pj.crop.data() : nullptr, pj.kind, pj.frame_index, pj.speech_seq, pj.kp.data());
      } catch (const std::exception& e) {
        noteFailure(std::string("frame ") + std::to_string(pj.frame_index) + ": " + e.what(), 1);
        return;
      }
      lk.lock();
      if (stop || pj.generation != generation) return;
      publishLocked(s, pj.kind, pj.speech_seq, pj.utterance_start_ms);
      return;
    }
    session_cv.wait_for(lk, kWait);
  }
}

// ---------------------------------------------------------------------------------------
// Host side

int le_utt::ready(std::string* error) {
  // Three answers: -1 when loading failed, with the reason in error, 0 while it is still running
  // and 1 once the producer is in place.
  std::lock_guard<std::mutex> lk(session_mutex);
  if (load_failed) {
    *error = load_error;
    return -1;
  }
  return producer ? 1 : 0;
}

bool le_utt::hasSteady() {
  std::lock_guard<std::mutex> lk(session_mutex);
  return steady != nullptr;
}

void le_utt::pushAudio(const int16_t* samples, int n) {
  {
    std::lock_guard<std::mutex> lk(session_mutex);
    const size_t at = pending_audio.size();
    pending_audio.resize(at + static_cast<size_t>(n));
    // Scales to -1.0 up to just under 1.0: -32768 becomes exactly -1 and 16384 becomes 0.5.
    for (int i = 0; i < n; ++i) pending_audio[at + static_cast<size_t>(i)] = samples[i] * (1.0f / 32768.0f);
    // Restarts the silence period even for a push of 0 samples.
    last_push_ms = nowMs();
    if (!first_push_set) {
      first_push_ms = last_push_ms;
      first_push_set = true;
    }
  }
  session_cv.notify_all();
  paste_cv.notify_all();
}

void le_utt::endUtterance() {
  {
    std::lock_guard<std::mutex> lk(session_mutex);
    end_request = true;
  }
  session_cv.notify_all();
}

// Takes effect for the host at once: setting head to tail drops the published frames. Raising the
// generation makes frames still in work be given up by the run and paste threads, and sends the
// run thread to interruptBranch.
void le_utt::interrupt() {
  {
    std::lock_guard<std::mutex> lk(session_mutex);
    pending_audio.clear();
    end_request = false;
    head = tail;
    paste_queue.clear();
    ++generation;
  }
  session_cv.notify_all();
}

int le_utt::framesAvailable() {
  std::lock_guard<std::mutex> lk(session_mutex);
  return static_cast<int>(tail - head);
}

int le_utt::pull(uint8_t* rgb, size_t capacity, le_utt_frame_info* info) {
  {
    std::lock_guard<std::mutex> lk(session_mutex);
    if (tail == head) return 0;
    Slot& s = slots[head % le::kUttRingSlots];
    // The frame stays queued, so the host can come back with a larger buffer.
    if (capacity < s.rgb.size()) return -1;
    std::memcpy(rgb, s.rgb.data(), s.rgb.size());
    if (info) {
      info->seq = s.seq;
      info->kind = s.kind;
      info->frame_index = s.frame_index;
      info->speech_seq = s.speech_seq;
    }
    // Records what was actually shown; interruptBranch picks up from here.
    last_pulled_valid = true;
    last_pulled_kind = static_cast<int32_t>(s.kind);
    last_pulled_index = static_cast<int32_t>(s.frame_index);
    last_pulled_kp = s.kp;
    ++head;
    stats.frames_pulled += 1;
    if (s.kind == static_cast<uint32_t>(FrameKind::Speech)) stats.speech_frames_pulled += 1;
  }
  // A slot has become free, which a thread with a finished frame may be waiting for.
  session_cv.notify_all();
  return 1;
}

void le_utt::getStats(le_utt_stats* out) {
  std::lock_guard<std::mutex> lk(session_mutex);
  *out = stats;
  // The state is held outside the stats, so it is filled in after the copy.
  out->state = state.load();
}

int64_t le_utt::failures(std::string* last) {
  std::lock_guard<std::mutex> lk(session_mutex);
  *last = last_failure;
  return failed_frames;
}

// ---------------------------------------------------------------------------------------
// Built-in producers

namespace le {

namespace {

le_a2x* a2x(void* p) { return static_cast<le_a2x*>(p); }

// Entries are matched by position, so their order must follow the declaration of UttProducer. The
// lambdas capture nothing, which lets them convert to plain function pointers.
const UttProducer kA2x = {
    "le_a2x",
    [](void*, const char* dir, int threads, const char* ep) -> void* { return le_a2x_create(dir, threads, ep); },
    [](void* p) { le_a2x_destroy(a2x(p)); },
    [] { return le_a2x_last_error(); },
    [](void* p, int start, int direction, int wrap) { le_a2x_reset(a2x(p), start, direction, wrap); },
    [](void* p, int v) { le_a2x_set_eager(a2x(p), v); },
    [](void* p, const float* s, int n) { return le_a2x_push(a2x(p), s, n); },
    [](void* p) { le_a2x_finish(a2x(p)); },
    [](void* p) { return le_a2x_avail(a2x(p)); },
    [](void* p, int* idx, float* xs, float* xd, int max) { return le_a2x_pull(a2x(p), idx, xs, xd, max); },
    [](void* p) { return le_a2x_total(a2x(p)); },
    [](void* p) { return le_a2x_nt(a2x(p)); },
    nullptr,
};

}  // namespace

// le_motion is not part of this build yet: a directory that needs it fails the loader.
const UttProducer* builtinProducer(bool useA2x) { return useA2x ? &kA2x : nullptr; }

}  // namespace le

// ---------------------------------------------------------------------------------------
// C API

extern "C" {

// No exception may cross the C boundary: each one turns into a null return and a text for
// le_utt_last_error.
LE_UTT_API le_utt* le_utt_create(le_ctx* ctx, const le_utt_opts* opts) {
  t_lastError.clear();
  if (!ctx || !opts) {
    t_lastError = "le_utt_create: NULL ctx/opts";
    return nullptr;
  }
  try {
    return new le_utt(ctx, opts);
  } catch (const std::exception& e) {
    t_lastError = std::string("le_utt_create: ") + e.what();
  } catch (...) {
    t_lastError = "le_utt_create: unknown failure";
  }
  return nullptr;
}

// Zeroed options select the defaults: the context's thread count, a silence end of 600 ms, ramps
// of 6 and 4 frames, and hybrid as the environment says.
LE_UTT_API le_utt* le_utt_open(le_ctx* ctx, const char* motion_dir) {
  le_utt_opts o{};
  o.motion_dir = motion_dir;
  return le_utt_create(ctx, &o);
}

LE_UTT_API int le_utt_ready(le_utt* u) {
  // A null session gives the same -1 as a failed load but leaves the error text unchanged.
  if (!u) return -1;
  std::string err;
  const int r = u->ready(&err);
  if (r < 0) t_lastError = err;
  return r;
}

LE_UTT_API int le_utt_push_audio(le_utt* u, const int16_t* samples, int n) {
  if (!u || !samples || n < 0) {
    t_lastError = "le_utt_push_audio: bad args";
    return 0;
  }
  try {
    u->pushAudio(samples, n);
  } catch (const std::exception& e) {
    t_lastError = std::string("le_utt_push_audio: ") + e.what();
    return 0;
  }
  return 1;
}

LE_UTT_API void le_utt_end_utterance(le_utt* u) {
  if (u) u->endUtterance();
}

LE_UTT_API void le_utt_interrupt(le_utt* u) {
  if (u) u->interrupt();
}

LE_UTT_API int le_utt_frames_available(le_utt* u) { return u ? u->framesAvailable() : 0; }

// 0 stands for both "no frame yet" and an error. The error text is not cleared by a call that
// finds no frame, so it may stem from an earlier failure.
LE_UTT_API int le_utt_pull_frame(le_utt* u, uint8_t* rgb, size_t capacity, le_utt_frame_info* info) {
  if (!u || !rgb) {
    t_lastError = "le_utt_pull_frame: bad args";
    return 0;
  }
  const int r = u->pull(rgb, capacity, info);
  if (r < 0) {
    t_lastError = "le_utt_pull_frame: buffer too small";
    return 0;
  }
  return r;
}

LE_UTT_API void le_utt_get_stats(le_utt* u, le_utt_stats* out) {
  if (u && out) u->getStats(out);
}

// Returns the number of lost frames and copies the latest failure text, cut to err_len. The text
// can be set while the count is 0, since some failures cost no frame.
LE_UTT_API int64_t le_utt_failures(le_utt* u, char* err, int err_len) {
  if (!u) return -1;
  std::string last;
  try {
    const int64_t n = u->failures(&last);
    copyText(last, err, err_len);
    return n;
  } catch (...) {
    copyText("", err, err_len);
    return -1;
  }
}

// Null is allowed. Otherwise it blocks until all threads have joined, which includes a render or
// producer call still running.
LE_UTT_API void le_utt_destroy(le_utt* u) { delete u; }

// The pointer refers to the calling thread's own text and holds only until that text next changes.
LE_UTT_API const char* le_utt_last_error(void) { return t_lastError.c_str(); }

}  // extern "C"
