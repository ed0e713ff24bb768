// The le_a2x C API: creation, readiness, the frame walk and the pulls.
#include "le_a2x.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "le_a2x_encoder.h"
#include "le_a2x_record.h"
#include "le_a2x_stream.h"
#include "le_bundle.h"
#include "le_env.h"
#include "le_pool.h"

using namespace le::a2x;

namespace {

// One text per thread, so a failure on one thread never overwrites the reason another is about to
// read. No call clears it on success, so it is meaningful only after a call that reported failure.
thread_local std::string t_lastError;

void setError(const std::string& s) { t_lastError = s; }

// Meta values beyond these describe no real model and would overflow the frame arithmetic.
constexpr long kMaxH = 1 << 16;
constexpr long kMaxLen = 1 << 20;
constexpr long kMaxLayers = 1024;
constexpr long kMaxSpan = 1 << 16;
// Unlike the limits above, which make creation fail, this one only caps the value taken from the
// environment.
constexpr long kMaxLookahead = 1 << 20;

// Environment switches of the producer, read at creation.
struct ProducerEnv {
  bool w2vSet = false;  // values are copied under the environment lock
  std::string w2v;
  bool shortWindow = false;
  // Tells an absent variable from a given one: right is applied only when this is set, otherwise
  // the producer keeps its own lookahead.
  bool rightSet = false;
  long right = 12;
  bool primeSet = false;
  long prime = 0;
};

// The lock is held across every getenv and the copy of the path, because a pointer from getenv can
// go stale once another thread changes the environment.
ProducerEnv readEnv() {
  ProducerEnv e;
  std::lock_guard<std::recursive_mutex> lock(le::envMutex());
  if (const char* w = std::getenv("W2V_ONNX")) {
    e.w2vSet = true;
    e.w2v = w;
  }
  const char* win = std::getenv("LE_A2X_W2V_WIN");
  e.shortWindow = win && std::strcmp(win, "1") == 0;
  if (const char* r = std::getenv("LE_A2X_W2V_RIGHT")) {
    e.rightSet = true;
    // Text without a leading number reads as 0, so a malformed setting asks for no lookahead
    // rather than the default.
    e.right = std::strtol(r, nullptr, 10);
  }
  if (const char* p = std::getenv("LE_A2X_SILENCE_PRIME")) {
    e.primeSet = true;
    e.prime = std::strtol(p, nullptr, 10);
  }
  return e;
}

// An unreadable file and an empty one both give an empty string; creation treats either as missing
// metadata.
std::string readText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return {};
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Position just after `"key"` and its colon, or npos.
size_t keyValue(const std::string& text, const char* key) {
  // A plain text search, not a JSON parser: the first quoted match wins at any nesting depth. The
  // result is the index of the colon itself, which is why callers step one past it.
  const size_t k = text.find(std::string("\"") + key + "\"");
  if (k == std::string::npos) return k;
  return text.find(':', k);
}

// The default covers only an absent key. A value that is not a number reads as 0, which for h,
// maxlen or layers then fails the range check in create.
long jsonInt(const std::string& text, const char* key, long dflt) {
  const size_t c = keyValue(text, key);
  if (c == std::string::npos) return dflt;
  return std::strtol(text.c_str() + c + 1, nullptr, 10);
}

// Accepts true, false or a number and gives exactly 0 or 1, so the result can be compared directly
// with a converted bool. An absent key counts as 0.
int jsonFlag(const std::string& text, const char* key) {
  size_t c = keyValue(text, key);
  if (c == std::string::npos) return 0;
  ++c;
  while (c < text.size() && (text[c] == ' ' || text[c] == '\t')) ++c;
  if (text.compare(c, 4, "true") == 0) return 1;
  if (text.compare(c, 5, "false") == 0) return 0;
  return std::strtol(text.c_str() + c, nullptr, 10) != 0;
}

// Rewinds the producer to an empty stream while keeping its sessions, tables, lookahead and primed
// state, so one producer can serve many utterances.
void resetState(le_a2x& a, int start, int direction, int wrap) {
  a.audio.clear();
  a.features.clear();
  a.enc_out.clear();
  a.wn.clear();
  a.deltas.clear();
  a.finished = false;
  // These positions refer to the buffers emptied above, so both must be reset together; a stale
  // cursor would index past the new data.
  a.cursor = a.win_start = a.feat_done = a.enc_done = a.produced = 0;
  a.direction = direction < 0 ? -1 : 1;
  a.start = start;
  a.wrap = wrap;
  // Primed state is used only when both halves exist, since the previous frame and the hidden
  // state belong to the same decoding step. Otherwise decoding starts from zeros.
  if (!a.primed_prev.empty() && !a.primed_h.empty()) {
    std::copy(a.primed_prev.begin(), a.primed_prev.end(), a.ar_prev.begin());
    a.ar_h = a.primed_h;
  } else {
    a.ar_prev.fill(0.0f);
    a.ar_h.assign(size_t(a.h), 0.0f);
  }
}

// Creation; throws runtime_error with the full last-error text.
std::unique_ptr<le_a2x> create(const char* dirArg, int threads) {
  if (!dirArg) throw std::runtime_error("le_a2x_create: no bundle directory");
  const std::string dir = dirArg;
  const ProducerEnv env = readEnv();
  auto a = std::make_unique<le_a2x>();
  a->env = Ort::Env(ORT_LOGGING_LEVEL_WARNING, "le_a2x");
  a->mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  const int poolN = le::pool::threads();
  // A request can only lower the thread count: with a pool of 8, asking for 4 gives 4, while 0 or
  // 12 gives 8.
  const int n = (threads > 0 && threads < poolN) ? threads : poolN;
  a->enc_opts = sessionOptions(n, "enc/dec");

  const std::string meta = readText(dir + "/a2x_meta.json");
  if (meta.empty()) throw std::runtime_error("le_a2x_create: a2x_meta.json missing in " + dir);
  // window and left default to -1 so that their absence is caught just below, whereas h, maxlen
  // and layers have usable defaults.
  const long h = jsonInt(meta, "h", 256), window = jsonInt(meta, "window", -1), left = jsonInt(meta, "left", -1);
  const long maxlen = jsonInt(meta, "maxlen", 1200), layers = jsonInt(meta, "layers", 6);
  if (window < 0 || left < 0)
    throw std::runtime_error("le_a2x_create: meta lacks causal window/left (not a streaming a2x)");
  // Must come before the narrowing to int32 and the products with layers, which rely on these
  // bounds.
  if (h < 1 || h > kMaxH || maxlen < 1 || maxlen > kMaxLen || layers < 1 || layers > kMaxLayers ||
      window > kMaxSpan || left > kMaxSpan)
    throw std::runtime_error("le_a2x_create: a2x_meta.json values out of range (h=" + std::to_string(h) +
                             ", maxlen=" + std::to_string(maxlen) + ", layers=" + std::to_string(layers) +
                             ", window=" + std::to_string(window) + ", left=" + std::to_string(left) +
                             "; expected 1 <= h <= 65536, 1 <= maxlen <= 1048576, 1 <= layers <= 1024, "
                             "window and left <= 65536)");
  a->h = int32_t(h);
  a->window = int32_t(window);
  a->left = int32_t(left);
  a->maxlen = int32_t(maxlen);
  a->ctx_left = int32_t(left * layers);  // bounded above: at most 2^26
  a->ctx_right = int32_t(window * layers);
  if (env.rightSet) a->lookahead = int32_t(std::min(std::max(env.right, 0L), kMaxLookahead));
  a->base_lookahead = a->lookahead;

  a->pos_table = le::readFloats(dir + "/a2x_pos.f32");
  const std::vector<float> norm = le::readFloats(dir + "/a2x_norm.f32");
  a->xs_target = le::readFloats(le::resolveMember(dir, "xs_target.bin"));
  // Integer division drops an incomplete last row: 640 floats at 63 per row give 10 frames, and
  // the later resize discards the remaining 10 floats.
  const size_t nt = a->xs_target.size() / size_t(le::kKp);
  if (a->pos_table.size() < size_t(maxlen) * size_t(h) || norm.size() < 2 * size_t(le::kKp) || nt < 1 ||
      nt > size_t(INT32_MAX))
    throw std::runtime_error("le_a2x_create: pos/norm/xs_target read failed");
  a->pos_table.resize(size_t(a->posRows()) * size_t(h));  // whole rows only
  // The file holds 63 means followed by 63 deviations, hence the minimum of 126 floats checked
  // above.
  std::copy(norm.begin(), norm.begin() + le::kKp, a->norm_mean.begin());
  std::copy(norm.begin() + le::kKp, norm.begin() + 2 * le::kKp, a->norm_std.begin());
  a->xs_target.resize(nt * size_t(le::kKp));
  a->nt = int32_t(nt);

  if (!env.w2vSet) throw std::runtime_error("le_a2x_create: $W2V_ONNX not set");
  try {
    a->w2v = &sharedW2v(env.w2v, n);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("le_a2x_create: shared w2v load failed: ") + e.what());
  }
  // The short window needs both the switch and a successful sharedW2vWin; otherwise the producer
  // carries on with the full window. base_lookahead keeps the value from before the extra step is
  // added.
  if (env.shortWindow && sharedW2vWin(n)) {
    a->short_window = true;
    a->base_lookahead = a->lookahead;
    a->lookahead += int32_t(kShortStep);
  }

  try {
    a->enc = Ort::Session(a->env, le::resolveMember(dir, "a2x_enc_stream.onnx").c_str(), a->enc_opts);
    Ort::AllocatorWithDefaultOptions alloc;
    const size_t outs = a->enc.GetOutputCount();
    if (outs < 1) throw std::runtime_error("a2x_enc_stream.onnx declares no output");
    a->enc_out_name = a->enc.GetOutputNameAllocated(0, alloc).get();
    if (outs > 1) {
      a->wn_out_name = a->enc.GetOutputNameAllocated(1, alloc).get();
      a->has_wn = true;
    }
    const int metaWidth = jsonFlag(meta, "width");
    // A mismatch only warns, because has_wn, taken from the graph's output count, decides what is
    // served.
    if (metaWidth != int(a->has_wn))
      std::fprintf(stderr,
                   "[le_a2x] WARNING: a2x_meta width=%d but the encoder declares %zu output(s) — serving the GRAPH "
                   "(width=%d). Repackage this bundle.\n",
                   metaWidth, outs, int(a->has_wn));
    a->dec = Ort::Session(a->env, le::resolveMember(dir, "a2x_dec.onnx").c_str(), a->enc_opts);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("le_a2x_create: ") + e.what());
  }

  // The environment wins even when it says 0, which turns off priming requested by the metadata.
  const long prime = env.primeSet ? env.prime : jsonInt(meta, "silence_prime", 0);
  if (prime > 0) {
    try {
      primeSilence(*a, prime);
    } catch (const std::exception& e) {
      // Clearing both halves discards a partly written result, so the reset below falls back to
      // zeros and creation still succeeds.
      a->primed_prev.clear();
      a->primed_h.clear();
      std::fprintf(stderr, "[le_a2x] silence-prime failed (%s) -- legacy zero state\n", e.what());
    }
  }
  // Runs after priming so that the first stream starts from the primed state, with empty buffers
  // and counters at zero.
  resetState(*a, 0, 1, 1);
  return a;
}

// Exceptions end here as error text. Callers learn how far decoding got from produced, not from a
// return value.
void tryExtend(le_a2x& a, int64_t want) {
  try {
    extend(a, want);
  } catch (const std::exception& e) {
    setError(std::string("le_a2x extend: ") + e.what());
  } catch (...) {
    setError("le_a2x extend: unknown failure");
  }
}

int clampInt(int64_t v) { return v > INT_MAX ? INT_MAX : int(v); }

// Shared body of both pulls. A null wn means the caller does not want those values, and max below
// 1 returns 0 without needing any arrays.
int pullCore(le_a2x* a, int* idx, float* src, float* drv, float* wn, int max, const char* fn) {
  if (!a) {
    setError(std::string(fn) + ": NULL producer");
    return -1;
  }
  if (max >= 1 && (!idx || !src || !drv)) {
    setError(std::string(fn) + ": NULL output array");
    return -1;
  }
  // A failed decode leaves its reason in the last error; the frames decoded before it still go out.
  if (a->cursor >= a->produced && max >= 1) tryExtend(*a, std::min(a->cursor + max, a->ready()));
  // Decoding is attempted only once all decoded frames are pulled, so a call may return fewer than
  // max. With cursor 5, produced 8, ready 20 and max 10, this call returns 3 frames; the next one
  // aims for min(8 + 10, 20) = 18.
  const int64_t limit = std::min(a->ready(), a->produced);
  if (max < 1 || limit <= a->cursor) return 0;
  int k = 0;
  for (; a->cursor < limit && k < max; ++k, ++a->cursor) {
    const int32_t i = walkIndex(a->cursor, a->start, a->direction, a->wrap, a->nt);
    idx[k] = i;
    const float* row = a->xs_target.data() + size_t(i) * le::kKp;
    const float* d = a->deltas.data() + size_t(a->cursor) * le::kKp;
    for (int c = 0; c < le::kKp; ++c) {
      src[k * le::kKp + c] = row[c];
      // The decoder yields offsets, so the driving keypoints are the bundle frame's own keypoints
      // plus the delta. Output frame k fills floats 63k to 63k + 62.
      drv[k * le::kKp + c] = row[c] + d[c];
    }
    if (wn) wn[k] = (a->has_wn && size_t(a->cursor) < a->wn.size()) ? a->wn[size_t(a->cursor)] : 0.0f;
  }
  return k;
}

}  // namespace

extern "C" {

le_a2x* le_a2x_create(const char* dir, int threads, const char* /*ep*/) {
  try {
    return create(dir, threads).release();
  } catch (const std::exception& e) {
    const std::string what = e.what();
    // Messages thrown by create already carry the prefix, while those from the libraries do not;
    // the test avoids doubling it.
    setError(what.rfind("le_a2x_create: ", 0) == 0 ? what : "le_a2x_create: " + what);
  } catch (...) {
    setError("le_a2x_create: unknown failure");
  }
  return nullptr;
}

void le_a2x_destroy(le_a2x* a) { std::unique_ptr<le_a2x> owned(a); }

const char* le_a2x_last_error(void) { return t_lastError.c_str(); }

void le_a2x_reset(le_a2x* a, int start, int direction, int wrap) {
  if (a) resetState(*a, start, direction, wrap);
}

void le_a2x_set_eager(le_a2x* /*a*/, int /*value*/) {}

int le_a2x_push(le_a2x* a, const float* samples, int n) {
  // Tested before the pointers, so an empty push succeeds even with null arguments.
  if (n < 1) return 1;
  if (!a || !samples) {
    setError("le_a2x_push: NULL producer or samples");
    return -1;
  }
  try {
    a->audio.insert(a->audio.end(), samples, samples + n);
    return 1;
  } catch (const std::exception& e) {
    setError(std::string("le_a2x_push: ") + e.what());
    return -1;
  }
}

void le_a2x_finish(le_a2x* a) {
  if (a) a->finished = true;
}

int le_a2x_total(le_a2x* a) {
  if (!a || !a->finished) return -1;
  // Frames beyond the positional table are never decoded, so they are not promised either.
  return clampInt(std::min(a->ready(), a->posRows()));
}

// Polling drives the work: each call decodes at most one step before counting the frames not yet
// pulled. With produced 64 and ready 100 in the normal window, the target is min(128, 100) = 100.
int le_a2x_avail(le_a2x* a) {
  if (!a) {
    setError("le_a2x_avail: NULL producer");
    return -1;
  }
  const int64_t step = a->short_window ? kShortStep : 64;
  const int64_t ready = a->ready();
  if (a->produced < ready) tryExtend(*a, std::min(a->produced + step, ready));
  return clampInt(std::max<int64_t>(a->produced - a->cursor, 0));
}

int le_a2x_pull(le_a2x* a, int* idx, float* src, float* drv, int max) {
  return pullCore(a, idx, src, drv, nullptr, max, "le_a2x_pull");
}

int le_a2x_pull_wn(le_a2x* a, int* idx, float* src, float* drv, float* wn, int max) {
  // Checked here because pullCore would take a null wn as not wanted and silently skip the values.
  if (max >= 1 && !wn) {
    setError("le_a2x_pull_wn: NULL output array");
    return -1;
  }
  return pullCore(a, idx, src, drv, wn, max, "le_a2x_pull_wn");
}

int le_a2x_nt(le_a2x* a) { return a ? a->nt : 0; }

int le_a2x_width(le_a2x* a) { return a && a->has_wn ? 1 : 0; }

int le_a2x_preload_w2v(const char* path) {
  try {
    std::string p = path ? path : "";
    if (p.empty()) {
      const ProducerEnv env = readEnv();
      if (!env.w2vSet) {
        setError("le_a2x_preload_w2v: no path and $W2V_ONNX unset");
        return 0;
      }
      p = env.w2v;
    }
    sharedW2v(p, le::pool::threads());
  } catch (const std::exception& e) {
    setError(std::string("le_a2x_preload_w2v: ") + e.what());
  }
  // Reports whether a shared model is loaded, not whether this call loaded it, so a failed load is
  // seen here only if none is present.
  return sharedW2vLoaded() ? 1 : 0;
}

int le_a2x_deltas(le_a2x* a, const float* samples, int n, float* out, int max_frames) {
  if (n < 1) return 0;
  // Rounds up, so a partial last frame still counts: kFrameSamples + 1 samples make 2 frames. The
  // 64-bit sum cannot overflow for n near INT_MAX.
  const int64_t frames = (int64_t(n) + kFrameSamples - 1) / kFrameSamples;
  // Too little room returns -2 without setting an error text, and before the pointers are looked
  // at.
  if (max_frames < frames) return -2;
  if (!a || !samples || !out) {
    setError("le_a2x_deltas: NULL producer, samples or output");
    return -1;
  }
  try {
    offlineDeltas(*a, samples, n, out);
    return int(frames);
  } catch (const std::exception& e) {
    setError(std::string("le_a2x_deltas: ") + e.what());
  } catch (...) {
    setError("le_a2x_deltas: unknown failure");
  }
  return -1;
}

int le_a2x_deltas_wn(le_a2x* a, const float* samples, int n, float* out, float* wn, int max_frames) {
  if (!a || !a->has_wn) {
    setError("le_a2x_deltas_wn: encoder declares no wn output");
    return -3;
  }
  if (n >= 1 && !wn) {
    setError("le_a2x_deltas_wn: NULL wn array");
    return -1;
  }
  const int r = le_a2x_deltas(a, samples, n, out, max_frames);
  // Runs only for a positive frame count, so error codes and 0 pass through with wn untouched.
  // Frames without a value get 0.
  for (int i = 0; i < r; ++i) wn[i] = size_t(i) < a->offline_wn.size() ? a->offline_wn[size_t(i)] : 0.0f;
  return r;
}

}  // extern "C"
