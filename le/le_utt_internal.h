// The utterance session behind the le_utt_* calls: its threads, mailbox, rings and the
// table of producer calls it drives.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <atomic>

#include "le_utt.h"

namespace le {

class Renderer;

enum class FrameKind : int32_t { Idle = 0, Speech = 1, Ramp = 2 };
enum class SessionState : int32_t { Idle = 0, Starting = 1, Speaking = 2, Ramp = 3 };

// One motion producer as the session drives it. `create` gets `user` back so a table can
// carry its own state; every other call gets the handle `create` returned.
struct UttProducer {
  const char* name;
  void* (*create)(void* user, const char* dir, int threads, const char* ep);
  void (*destroy)(void* p);
  const char* (*lastError)();
  void (*reset)(void* p, int start, int direction, int wrap);
  void (*setEager)(void* p, int value);
  int (*push)(void* p, const float* samples, int n);
  void (*finish)(void* p);
  int (*avail)(void* p);
  int (*pull)(void* p, int* idx, float* xs, float* xd, int max);
  int (*total)(void* p);
  int (*nt)(void* p);
  void* user;
};

// The table for the producer a motion directory selects, or null when this build lacks it.
const UttProducer* builtinProducer(bool a2x);

// Seams for tests: a producer in place of the built-in one, a thread that fails to start.
struct UttHooks {
  const UttProducer* producer = nullptr;
  int failThreadStart = -1;  // 0 run, 1 warm, 2 dispatch, 3 paste
};

constexpr int kUttRingSlots = 8;
constexpr int kUttMotionCap = 32;
constexpr int kUttPasteQueue = 8;

}  // namespace le

struct le_utt {
  le_utt(le_ctx* ctx, const le_utt_opts* opts, const le::UttHooks* hooks = nullptr);
  le_utt(const le_utt&) = delete;
  le_utt& operator=(const le_utt&) = delete;
  ~le_utt();

  // Host side; each takes session_mutex for its whole effect.
  int ready(std::string* error);
  void pushAudio(const int16_t* samples, int n);
  void endUtterance();
  void interrupt();
  int framesAvailable();
  // 1 pulled, 0 none, -1 capacity too small.
  int pull(uint8_t* rgb, size_t capacity, le_utt_frame_info* info);
  void getStats(le_utt_stats* out);
  int64_t failures(std::string* last);

  // Configuration, fixed by the constructor.
  bool pipelinePaste() const { return pipeline_paste; }
  bool a2xMode() const { return a2x_mode; }
  bool hybridMode() const { return hybrid; }
  int eagerness() const { return eager; }
  double silenceMs() const { return silence_ms; }
  int rampEndFrames() const { return ramp_end_frames; }
  int rampInterruptFrames() const { return ramp_interrupt_frames; }
  const std::string& steadyModel() const { return steady_model; }
  bool hasTargetKeypoints() const { return !xs_target.empty(); }
  int producerThreads() const { return threads; }
  // Steady-renderer batch calls made so far, and whether one is installed.
  uint64_t steadyBatches() const { return steady_batches.load(); }
  bool hasSteady();

 private:
  enum class Publish { Done, GaveUp, Failed };

  struct Slot {
    std::vector<uint8_t> rgb;
    uint64_t seq = 0;
    uint32_t kind = 0;
    uint32_t frame_index = 0;
    int32_t speech_seq = -1;
    std::array<float, le::kKp> kp{};
  };

  struct PasteJob {
    std::vector<float> crop;
    bool has_crop = false;
    int32_t kind = 0;
    int32_t frame_index = 0;
    int32_t speech_seq = -1;
    std::array<float, le::kKp> kp{};
    uint64_t generation = 0;
    double utterance_start_ms = 0;  // carried so the paste thread reads no producer field
  };

  struct Mailbox {
    bool posted = false, done = false, stop = false, abandon = false;
    void* producer = nullptr;
    std::vector<float> audio;
    bool reset = false, finish = false;
    int32_t start = 0, dir = 1, eager = 0, capacity = 0;
    int32_t pulled = 0, remaining = 0, total = -1;
    std::vector<int32_t> idx;
    std::vector<float> xs, xd;
  };

  void startThreads(const le::UttHooks* hooks);
  void shutdown();
  void noteFailure(const std::string& what, uint64_t frames);

  void warm();
  void dispatchLoop();
  bool collectJob();
  void run();
  void runLoop();
  void openUtterance(double firstPushMs);
  void interruptBranch();
  void renderSpeech(int n);
  void startRamp(int index, const std::array<float, le::kKp>& kp, int frames);
  void produceRamp();
  bool publishIdle();

  Publish enqueue(const float* crop, le::FrameKind kind, int frameIndex, int speechSeq, const float* kp,
                  double* time);
  Publish enqueueRaw(const float* crop, le::FrameKind kind, int frameIndex, int speechSeq, const float* kp,
                     double* time);
  Publish enqueuePipe(const float* crop, le::FrameKind kind, int frameIndex, int speechSeq, const float* kp,
                      double* time);
  void pasteLoop();
  void pasteJob(PasteJob& job);
  void fillSlot(Slot& s, const float* crop, int32_t kind, int frameIndex, int speechSeq, const float* kp);
  void publishLocked(Slot& s, int32_t kind, int speechSeq, double utteranceStartMs);
  int modNT(int64_t i) const;

  // Configuration.
  le_ctx* ctx;
  int32_t NT = 0, W = 0, H = 0, crop = 0;
  size_t frameBytes = 0, cropFloats = 0;
  std::string motion_dir, ep, steady_model;
  int32_t threads = 1, eager = -1, ramp_end_frames = 6, ramp_interrupt_frames = 4;
  bool hybrid = false, a2x_mode = false, pipeline_paste = false;
  double silence_ms = 600;
  std::vector<float> xs_target;
  const le::UttProducer* calls = nullptr;

  // Guarded by session_mutex.
  std::mutex session_mutex;
  std::condition_variable session_cv;
  std::condition_variable paste_cv;
  std::vector<float> pending_audio;
  bool end_request = false;
  uint64_t generation = 0;
  bool stop = false, paste_stop = false;
  double last_push_ms = 0, first_push_ms = 0;
  bool first_push_set = false;
  void* producer = nullptr;
  bool load_failed = false;
  std::string load_error;
  std::array<Slot, le::kUttRingSlots> slots;
  uint64_t head = 0, tail = 0, next_seq = 0;
  bool last_pulled_valid = false;
  int32_t last_pulled_kind = 0, last_pulled_index = 0;
  std::array<float, le::kKp> last_pulled_kp{};
  le_utt_stats stats{};
  std::unique_ptr<le::Renderer> steady;
  std::deque<PasteJob> paste_queue;
  int64_t failed_frames = 0;
  std::string last_failure;

  // Guarded by job_mutex (never held together with session_mutex).
  std::mutex job_mutex;
  std::condition_variable job_cv;
  Mailbox job;

  // Producer thread only (state is also read by getStats, hence atomic).
  std::atomic<int32_t> state{0};
  std::atomic<uint64_t> steady_batches{0};
  int32_t cursor = 0, direction = 1;
  bool in_utterance = false, ended = false, speech_rendered = false;
  int32_t speech_counter = 0;
  double utterance_start_ms = 0;
  bool reset_pending = false, finish_sent = false;
  int32_t hybrid_big = 0;
  std::vector<float> accumulator;
  int32_t ramp_left = 0, ramp_len = 0;
  std::array<float, le::kKp> ramp_delta{}, last_kp{};
  int32_t last_index = 0;
  int32_t ring_read = 0, ring_write = 0;
  std::vector<int32_t> ring_idx;
  std::vector<float> ring_xs, ring_xd;
  int32_t collected_frames = 0, model_remaining = 0, model_total = -1;
  bool job_in_flight = false;
  uint64_t job_generation = 0, seen_generation = 0;
  int32_t last_eager = -1;
  // A producer that answers an empty job with nothing is polled again only after a pause,
  // and one that keeps answering nothing after the finish is taken as exhausted.
  bool job_payload = false;
  bool producer_dry = false;
  double dry_since_ms = 0;
  int32_t empty_after_finish = 0;

  std::thread run_thread, warm_thread, dispatch_thread, paste_thread;
};
