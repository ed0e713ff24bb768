// Scripted core for the plug-in tests: the C API the plug-in calls, with small fake frames.
// Canvas, frame count and idle-loop length come from <bundle>/stub_dims.txt ("W H NT DRIVE").
#include "backend_stub_core.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>

#include "le.h"
#include "le_a2x.h"
#include "le_bundle.h"
#include "le_utt.h"

namespace {

// Fakes the core library's C API on top of one shared script-and-record object. Calls note their
// arguments, counts and lifetime events in it, and take scripted answers, failures and queued
// frames from it. Contexts, a2x producers and utterance sessions are small heap objects handed out
// as raw pointers and freed by their destroy calls. A session keeps a pointer to its context, so
// the context has to be destroyed last.
StubCore g_core;
// One text per API family and per thread, so a failure in one thread does not replace what another
// reads. The pointers returned by the last_error calls refer to these strings and hold only until
// the text changes.
thread_local std::string t_le_error, t_a2x_error, t_utt_error;
std::recursive_mutex g_env;
// The plug-in may call in from several threads (concurrent opens): the script is serialised.
std::recursive_mutex g_state;

// Only tests that the file can be opened; its content is not read, so an empty placeholder file is
// enough for a test bundle.
bool opens(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f) std::fclose(f);
  return f != nullptr;
}

}  // namespace

struct le_ctx {
  // Kept as a path, not as loaded data, because later renders look up files below it again.
  std::string dir;
  int W = 8, H = 4, NT = 5, drive = 3;
};

struct le_a2x {
  int nt = 1;
  // Samples since the last reset. Frame i begins at sample i * 640, and cursor counts the frames
  // already pulled.
  std::vector<float> audio;
  bool finished = false;
  int cursor = 0, start = 0, direction = 1;
};

struct le_utt {
  le_ctx* ctx = nullptr;
};

extern "C" {

LE_EXPORT StubCore* stub_core(void) { return &g_core; }

LE_EXPORT void le_env_lock(void) {
  g_env.lock();
  ++g_core.env_locks;
}
LE_EXPORT void le_env_unlock(void) {
  // Counted while the mutex is still held, as the lock count is, so both counters change only
  // under g_env.
  ++g_core.env_unlocks;
  g_env.unlock();
}

LE_EXPORT le_ctx* le_create(const char* dir, const char* key, int threads, const char* ep) {
  std::lock_guard<std::recursive_mutex> serial(g_state);
  t_le_error.clear();
  // Recorded before the arguments are checked, so refused calls are counted as well.
  ++g_core.creates;
  g_core.create_dir = dir ? dir : "";
  g_core.create_key = key ? key : "";
  g_core.create_threads = threads;
  g_core.create_ep = ep ? ep : "";
  if (!dir || !key) {
    t_le_error = "le_create: NULL bundle_dir/model_key";
    return nullptr;
  }
  const std::string model = le::resolveMember(dir, std::string("model_") + key + ".onnx");
  if (!opens(model)) {
    t_le_error = "le_create: cannot open " + model;
    return nullptr;
  }
  auto c = std::make_unique<le_ctx>();
  c->dir = dir;
  std::ifstream dims(c->dir + "/stub_dims.txt");
  // Without the file the defaults stay: an 8 x 4 canvas, 5 frames and an idle loop of 3.
  if (dims) dims >> c->W >> c->H >> c->NT >> c->drive;
  // Logged only once creation has succeeded, so each ctx_create entry stands for a context that
  // was handed out.
  g_core.events.push_back("ctx_create");
  return c.release();
}

LE_EXPORT void le_destroy(le_ctx* c) {
  std::lock_guard<std::recursive_mutex> serial(g_state);
  if (!c) return;
  g_core.events.push_back("ctx_destroy");
  std::unique_ptr<le_ctx> gone(c);
}

LE_EXPORT const char* le_last_error(void) { return t_le_error.c_str(); }
LE_EXPORT int le_host_kp_rows(void) { return 21; }
LE_EXPORT int le_nt(const le_ctx* c) { return c ? c->NT : 0; }
LE_EXPORT int le_width(const le_ctx* c) { return c ? c->W : 0; }
LE_EXPORT int le_height(const le_ctx* c) { return c ? c->H : 0; }
LE_EXPORT int le_crop(const le_ctx* c) { return c ? 512 : 0; }
LE_EXPORT int le_drive_frames(const le_ctx* c) { return c ? c->drive : 0; }

LE_EXPORT int le_bundle_resolve_member(const char* dir, const char* name, char* out, size_t cap) {
  std::lock_guard<std::recursive_mutex> serial(g_state);
  if (!dir || !name || !out || cap == 0) return -1;
  const std::string path = le::resolveMember(dir, name);
  // The terminator needs room too: a 10-character path takes cap 11. A path that does not fit
  // leaves an empty string, not a cut one.
  if (path.size() + 1 > cap) {
    out[0] = '\0';
    return -1;
  }
  std::memcpy(out, path.c_str(), path.size() + 1);
  // 0 still delivers the path, it just cannot be opened; -1 means bad arguments or too small a
  // buffer.
  return opens(path) ? 1 : 0;
}

// Pixel p of a frame: R = frame index, G = 0x51 for speech or 0xD1 for idle, B = p mod 251,
// alpha 0xAA. Like the real cache, each render reads the target frame through ctx->dir.
static int stub_paint(le_ctx* c, int index, bool speech, uint8_t* out, size_t size) {
  const size_t pixels = static_cast<size_t>(c->W) * static_cast<size_t>(c->H);
  // Four bytes per pixel: the default 8 x 4 canvas needs 128. A larger buffer is accepted and its
  // rest left untouched.
  if (!out || size < pixels * 4) {
    t_le_error = "le_render_*_rgba: out buffer too small";
    return 0;
  }
  // Looked up anew for each render, so deleting the bundle's files after le_create makes later
  // renders fail.
  if (!opens(c->dir + "/target_frames/frame_000000.jpg")) {
    t_le_error = "le_paste_last: decode failed: " + c->dir + "/target_frames/frame_000000.jpg";
    return 0;
  }
  for (size_t p = 0; p < pixels; ++p) {
    out[4 * p] = static_cast<uint8_t>(index);
    out[4 * p + 1] = speech ? 0x51 : 0xD1;
    out[4 * p + 2] = static_cast<uint8_t>(p % 251);
    out[4 * p + 3] = 0xAA;
  }
  return 1;
}

LE_EXPORT int le_render_kp_rgba(le_ctx* c, int index, const float* src, const float* drv, uint8_t* out,
                                size_t size) {
  if (!c) return 0;
  if (!src || !drv || index < 0 || index >= c->NT) {
    t_le_error = "le_render_kp_crop: bad args";
    return 0;
  }
  // The first value of each array is enough for a test to see which pulled frame reached the
  // renderer.
  g_core.last_kp_src0 = src[0];
  g_core.last_kp_drv0 = drv[0];
  return stub_paint(c, index, true, out, size);
}

LE_EXPORT int le_render_drive_rgba(le_ctx* c, int i, uint8_t* out, size_t size) {
  std::lock_guard<std::recursive_mutex> serial(g_state);
  if (!c) return 0;
  if (i < 0 || i >= c->drive) {
    t_le_error = "le_render_drive_crop: bad frame index";
    return 0;
  }
  return stub_paint(c, i, false, out, size);
}

// a2x: a frame per 640 samples, the last lookahead frames held back until finished.
LE_EXPORT le_a2x* le_a2x_create(const char* dir, int threads, const char* ep) {
  std::lock_guard<std::recursive_mutex> serial(g_state);
  g_core.a2x_dir = dir ? dir : "";
  g_core.a2x_threads = threads;
  g_core.a2x_ep = ep ? ep : "";
  if (!dir || !opens(std::string(dir) + "/a2x_meta.json")) {
    t_a2x_error = "le_a2x_create: a2x_meta.json missing";
    return nullptr;
  }
  auto a = std::make_unique<le_a2x>();
  // Width and height are read only to get to the third number, the frame count, which matches
  // le_nt for the same bundle.
  if (std::ifstream dims{std::string(dir) + "/stub_dims.txt"}) {
    int w, h;
    dims >> w >> h >> a->nt;
  } else {
    a->nt = 5;
  }
  g_core.events.push_back("a2x_create");
  return a.release();
}
LE_EXPORT void le_a2x_destroy(le_a2x* a) {
  std::lock_guard<std::recursive_mutex> serial(g_state);
  if (!a) return;
  g_core.events.push_back("a2x_destroy");
  std::unique_ptr<le_a2x> gone(a);
}
LE_EXPORT const char* le_a2x_last_error(void) { return t_a2x_error.c_str(); }
LE_EXPORT void le_a2x_reset(le_a2x* a, int start, int direction, int) {
  std::lock_guard<std::recursive_mutex> serial(g_state);
  // Only the producer's own audio is dropped; g_core.a2x_audio keeps collecting across resets.
  ++g_core.a2x_resets;
  a->audio.clear();
  a->finished = false;
  a->cursor = 0;
  a->start = start;
  a->direction = direction;
}
LE_EXPORT int le_a2x_push(le_a2x* a, const float* s, int n) {
  std::lock_guard<std::recursive_mutex> serial(g_state);
  // Comes before any recording, so refused samples end up in neither buffer.
  if (g_core.a2x_push_fail) return -1;
  if (n < 1) return 1;
  a->audio.insert(a->audio.end(), s, s + n);
  g_core.a2x_audio.insert(g_core.a2x_audio.end(), s, s + n);
  return 1;
}
LE_EXPORT void le_a2x_finish(le_a2x* a) {
  std::lock_guard<std::recursive_mutex> serial(g_state);
  ++g_core.a2x_finishes;
  a->finished = true;
}
LE_EXPORT int le_a2x_total(le_a2x* a) {
  std::lock_guard<std::recursive_mutex> serial(g_state);
  // Rounds up, so a partial last frame counts: 641 samples give 2. Until finish the total is -1.
  return a->finished ? static_cast<int>((a->audio.size() + 639) / 640) : -1;
}
LE_EXPORT int le_a2x_pull(le_a2x* a, int* index, float* src, float* drv, int max) {
  std::lock_guard<std::recursive_mutex> serial(g_state);
  // Pull calls le_a2x_total with g_state already held, which is why that mutex is recursive. While
  // streaming, 3200 samples are 5 frames, of which the default lookahead of 2 leaves 3.
  int avail = a->finished ? le_a2x_total(a) - g_core.a2x_short
                          : static_cast<int>(a->audio.size() / 640) - g_core.a2x_lookahead;
  if (max < 1 || a->cursor >= avail) return 0;
  // Hands out one frame per call, however large max is. The double modulo below keeps the index in
  // range when walking backwards: start 0, direction -1 and nt 5 give -1 for frame 1, which
  // becomes 4.
  const int i = a->cursor++;
  *index = ((a->start + a->direction * i) % a->nt + a->nt) % a->nt;
  // src carries the frame index and drv the frame's first sample, so a test can trace a frame back
  // to its audio.
  for (int k = 0; k < 63; ++k) {
    src[k] = static_cast<float>(*index);
    drv[k] = a->audio[static_cast<size_t>(i) * 640];
  }
  return 1;
}

// Utterance session: readiness and frames as scripted, audio recorded.
LE_EXPORT le_utt* le_utt_create(le_ctx* ctx, const le_utt_opts* o) {
  std::lock_guard<std::recursive_mutex> serial(g_state);
  t_utt_error.clear();
  if (!ctx || !o) {
    t_utt_error = "le_utt_create: NULL ctx/opts";
    return nullptr;
  }
  // Options are recorded before the scripted refusal, so a test can inspect them even when
  // creation fails.
  g_core.utt_motion_dir = o->motion_dir ? o->motion_dir : "";
  g_core.utt_threads = o->threads;
  g_core.utt_ep = o->ep ? o->ep : "";
  g_core.utt_steady = o->steady_model ? o->steady_model : "";
  g_core.utt_eager = o->eager;
  g_core.utt_silence = o->silence_s;
  g_core.utt_ramp_end = o->ramp_end_frames;
  g_core.utt_ramp_interrupt = o->ramp_interrupt_frames;
  if (g_core.utt_create_fail) {
    t_utt_error = "le_utt_create: scripted refusal";
    return nullptr;
  }
  auto u = std::make_unique<le_utt>();
  // Borrowed, not owned: le_utt_pull_frame reads the canvas size through this pointer.
  u->ctx = ctx;
  g_core.events.push_back("utt_create");
  return u.release();
}
LE_EXPORT void le_utt_destroy(le_utt* u) {
  std::lock_guard<std::recursive_mutex> serial(g_state);
  if (!u) return;
  g_core.events.push_back("utt_destroy");
  std::unique_ptr<le_utt> gone(u);
}
LE_EXPORT const char* le_utt_last_error(void) { return t_utt_error.c_str(); }
LE_EXPORT int le_utt_ready(le_utt* u) {
  std::lock_guard<std::recursive_mutex> serial(g_state);
  if (!u) return -1;
  if (g_core.utt_ready < 0) t_utt_error = "le_a2x_create: scripted load failure";
  return g_core.utt_ready;
}
LE_EXPORT int le_utt_push_audio(le_utt* u, const int16_t* s, int n) {
  std::lock_guard<std::recursive_mutex> serial(g_state);
  if (!u || !s || n < 0) {
    t_utt_error = "le_utt_push_audio: bad args";
    return 0;
  }
  // Audio pushed before readiness is still accepted and stored; the counter only reveals that it
  // happened.
  if (g_core.utt_ready != 1) ++g_core.utt_pushes_unready;
  g_core.utt_audio.insert(g_core.utt_audio.end(), s, s + n);
  return 1;
}
LE_EXPORT void le_utt_end_utterance(le_utt* u) {
  std::lock_guard<std::recursive_mutex> serial(g_state);
  if (u) ++g_core.utt_ends;
}
LE_EXPORT void le_utt_interrupt(le_utt* u) {
  std::lock_guard<std::recursive_mutex> serial(g_state);
  if (u) ++g_core.utt_interrupts;
}
LE_EXPORT int le_utt_pull_frame(le_utt* u, uint8_t* rgb, size_t cap, le_utt_frame_info* info) {
  std::lock_guard<std::recursive_mutex> serial(g_state);
  if (!u || !rgb) {
    t_utt_error = "le_utt_pull_frame: bad args";
    return 0;
  }
  // Also 0, like a failure, but the error text is left alone.
  if (g_core.utt_frames.empty()) return 0;
  const size_t size = static_cast<size_t>(u->ctx->W) * static_cast<size_t>(u->ctx->H) * 3;
  // Checked before the frame leaves the queue, so a retry with a larger buffer still gets it.
  if (cap < size) {
    t_utt_error = "le_utt_pull_frame: buffer too small";
    return 0;
  }
  const StubUttFrame f = g_core.utt_frames.front();
  g_core.utt_frames.pop_front();
  // Each byte of the picture is the low byte of the frame index, so any one of them identifies the
  // frame.
  std::memset(rgb, static_cast<int>(f.index), size);
  if (info) {
    info->seq = 0;
    info->kind = f.kind;
    info->frame_index = f.index;
    info->speech_seq = f.kind == 1 ? 0 : -1;
  }
  return 1;
}

}  // extern "C"
