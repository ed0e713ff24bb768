// The engine backend plug-in: opening a bundle directory or packed container onto the
// core, and the two host function tables over the resulting LightHandle.
#include "backend_quorvel2_light.h"

#include <dirent.h>
#include <dlfcn.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#if defined(__aarch64__)
#include <arm_neon.h>
#elif defined(__x86_64__)
#include <immintrin.h>
#endif

#include "dependency_resolver.h"
#include "imx_manifest_reader.h"

namespace vantorix::engine {

// Two C function tables share one set of internals. light_open and spi_open lead to open_impl,
// which turns a directory or unpacked container into a core context plus one of two audio
// producers, utterance or a2x, chosen from the environment. Audio then goes through push_audio and
// frames come out of pull_frame, which falls back to looping drive frames when the a2x path has no
// speech. PCM that a producer can't take yet waits in the handle, so pushes, pulls,
// end-of-utterance and interrupt all depend on the same flags and buffers. The spi_ functions wrap
// the light_ ones and remap their status codes, and exceptions are turned into statuses before
// they reach a table's caller.
int choose_threads(int requested, const char* env_text, unsigned hardware) {
  // The core turns a count below 1 into 1, so a host's value goes on unchanged.
  if (requested != 0) return requested;
  if (env_text && *env_text) {
    const long v = std::strtol(env_text, nullptr, 10);
    // Text that isn't a positive number falls through to the hardware rule, and a larger long is
    // capped to fit the int.
    if (v > 0) return static_cast<int>(std::min<long>(v, INT_MAX));
  }
  // A hardware count of 0, which the standard library gives when it doesn't know, also lands here
  // and yields 2. Above that it is half the cores up to 4: 6 cores give 3, 8 give 4 and 64 still
  // give 4.
  if (hardware <= 3) return 2;
  return static_cast<int>(std::min(hardware / 2, 4u));
}

// Letters, digits and underscore pass, so "b1_int8" is accepted, while "../x" fails on its first
// dot. Null and empty keys are refused too.
bool model_key_allowed(const char* key) {
  if (!key || !*key) return false;
  for (const char* p = key; *p; ++p) {
    const char c = *p;
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// A text search, not a JSON parser: it finds the first quoted occurrence of the key and steps over
// blanks and colons. For {"threads": 4} and the key threads it returns a pointer to "4}", leaving
// the caller to read the value. The result points into text, so it lives only as long as text
// does.
const char* spi_json_value(const char* text, const char* key) {
  if (!text || !key) return nullptr;
  const std::string pattern = std::string("\"") + key + "\"";
  const char* at = std::strstr(text, pattern.c_str());
  if (!at) return nullptr;
  at += pattern.size();
  while (*at == '\t' || *at == ' ' || *at == ':') ++at;
  return at;
}

void rmrf(const std::string& dir) {
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      const std::string child = dir + "/" + e->d_name;
      struct stat st;
      // lstat doesn't follow links, so a symlink to a directory is unlinked as an entry and the
      // tree it points to is left alone.
      if (lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        rmrf(child);
      } else {
        unlink(child.c_str());
      }
    }
    closedir(d);
  }
  // A directory must be empty before rmdir can remove it, so this comes after the children are
  // gone.
  rmdir(dir.c_str());
}

namespace {

// Works upwards one pixel at a time. Because the write position 3i never passes the read position
// 4i, it also works when dst and src are the same buffer.
void rgba_to_rgb_scalar(const uint8_t* src, uint8_t* dst, size_t pixels) {
  for (size_t i = 0; i < pixels; ++i) {
    dst[3 * i] = src[4 * i];
    dst[3 * i + 1] = src[4 * i + 1];
    dst[3 * i + 2] = src[4 * i + 2];
  }
}

#if defined(__x86_64__)
// Four pixels per shuffle; each 16-byte store runs 4 bytes past its 12, which later stores
// overwrite, so a block runs only while at least two pixels (6 bytes) follow it.
__attribute__((target("ssse3"))) size_t rgba_to_rgb_ssse3(const uint8_t* src, uint8_t* dst, size_t pixels) {
  // Picks the R, G and B bytes of four pixels and packs them into the low 12 bytes; an index of -1
  // makes the shuffle write zero there.
  const __m128i pick = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  size_t i = 0;
  // With 18 pixels the last store of the block starts at byte 36 and ends at 52, inside the
  // 54-byte output. With 17 pixels this loop is skipped, the next one converts 8, and the scalar
  // code is left with 9.
  for (; i + 18 <= pixels; i += 16) {
    for (size_t q = 0; q < 4; ++q) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 4 * (i + 4 * q)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 3 * (i + 4 * q)), _mm_shuffle_epi8(v, pick));
    }
  }
  for (; i + 10 <= pixels; i += 8) {
    for (size_t q = 0; q < 2; ++q) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 4 * (i + 4 * q)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 3 * (i + 4 * q)), _mm_shuffle_epi8(v, pick));
    }
  }
  return i;
}
#endif

// Pixels converted by the vector steps; the caller finishes the rest byte-wise.
size_t rgba_to_rgb_vector(const uint8_t* src, uint8_t* dst, size_t pixels) {
#if defined(__aarch64__)
  size_t i = 0;
  // The three-way interleaved store writes exactly 48 bytes for 16 pixels, so unlike the x86 path
  // this loop needs no spare pixels after the block.
  for (; i + 16 <= pixels; i += 16) {
    const uint8x16x4_t v = vld4q_u8(src + 4 * i);
    vst3q_u8(dst + 3 * i, uint8x16x3_t{{v.val[0], v.val[1], v.val[2]}});
  }
  for (; i + 8 <= pixels; i += 8) {
    const uint8x8x4_t v = vld4_u8(src + 4 * i);
    vst3_u8(dst + 3 * i, uint8x8x3_t{{v.val[0], v.val[1], v.val[2]}});
  }
  return i;
#elif defined(__x86_64__)
  // The SSSE3 function is compiled for that instruction set regardless of the build's baseline, so
  // it may run only after this check. The answer is kept in a static and the CPU is asked once.
  static const bool ssse3 = __builtin_cpu_supports("ssse3");
  return ssse3 ? rgba_to_rgb_ssse3(src, dst, pixels) : 0;
#else
  (void)src;
  (void)dst;
  (void)pixels;
  return 0;
#endif
}

}  // namespace

void rgba_to_rgb(const uint8_t* rgba, uint8_t* rgb, size_t pixels) {
  const uintptr_t s = reinterpret_cast<uintptr_t>(rgba), d = reinterpret_cast<uintptr_t>(rgb);
  // The vector steps read and write whole blocks, so they are used only when the 4-byte-per-pixel
  // input and the 3-byte-per-pixel output don't overlap. Overlapping buffers go entirely through
  // the scalar loop.
  const bool apart = d + 3 * pixels <= s || s + 4 * pixels <= d;
  size_t done = 0;
  if (pixels > 8 && apart) done = rgba_to_rgb_vector(rgba, rgb, pixels);
  rgba_to_rgb_scalar(rgba + 4 * done, rgb + 3 * done, pixels - done);
}

}  // namespace vantorix::engine

using namespace vantorix::engine;
namespace container = vantorix::engine::container;

LightHandle::~LightHandle() {
  // The session borrows the context, so it goes first; the unpacked tree goes last.
  if (utt) le_utt_destroy(utt);
  // The pointers are tested because open_impl can drop a partly filled handle, for example when
  // le_utt_create fails after the context has moved in.
  if (a2x) le_a2x_destroy(a2x);
  if (ctx) le_destroy(ctx);
  try {
    if (!temp_dir.empty()) rmrf(temp_dir);
  } catch (...) {
    // Out of memory while forming paths: the tree stays, the handle still goes.
  }
}

namespace {

constexpr const char* kName = "quorvel2-light";
constexpr const char* kLog = "[quorvel2-light] ";
// Order of preference when the host names no usable model. The first entry is also the answer when
// none of the four files is present, in which case le_create gets to report the failure.
constexpr const char* kPref[] = {"b1_int8", "b1_fp32", "b24_int8", "b24_fp32"};
// Indexed by the internal VX_ status. Its length of 14 is repeated in the range check of
// spi_status, so the two must change together.
constexpr int kSpiStatusMap[14] = {0, 2, 3, 4, 14, 15, 2, 2, 14, 16, 10, 8, 8, 12};
constexpr size_t kResolveCap = 2048;
// Samples converted per piece, which caps the float buffer at 64 KiB however much PCM a caller
// pushes.
constexpr size_t kConvertChunk = 16384;

constexpr char kWindowFallback[] =
    "[quorvel2-light] VANTORIX_AUDIO_ENCODER_WINDOW_FALLBACK: the short-window streaming audio encoder is the V3 "
    "default but its trunk/head artifacts were not found (searched the shared-asset dirs + next to $W2V_ONNX for "
    "audio_encoder_fp16_window_{trunk,head}.onnx, legacy w2v_trunk32.onnx/w2v_head32.onnx). This session serves "
    "the LEGACY full-8s audio hop instead (reference quality, ~2.1-2.7x the audio hop latency). Ship the pair "
    "beside the shared audio encoder, or set VANTORIX_QUORVEL2_AUDIO_ENCODER_WINDOW=0 to acknowledge legacy "
    "mode.\n";

// Statuses outside the table, negative ones included, become 14.
int spi_status(int engine) { return engine >= 0 && engine < 14 ? kSpiStatusMap[engine] : 14; }

// The reason of this thread's latest failed open, handed to the host's log.
thread_local std::string t_open_error;

// Holds the core's process-wide environment lock, so that concurrent opens (and whatever
// else takes it) see each other's reads and writes of the environment whole.
class EnvLock {
 public:
  EnvLock() { le_env_lock(); }
  ~EnvLock() { le_env_unlock(); }
  EnvLock(const EnvLock&) = delete;
  EnvLock& operator=(const EnvLock&) = delete;
};

// Copy of a variable's value; "" when unset. Callers hold EnvLock.
std::string env_text(const char* name) {
  // The text is copied because a later setenv may invalidate the pointer that getenv returns.
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Sets name unless it already holds a non-empty value. Callers hold EnvLock.
void export_env(const char* name, const std::string& value) {
  const char* cur = std::getenv(name);
  if (cur && *cur) return;
  // The overwrite flag must be 1: a variable that exists but is empty counts as unset here, and
  // with 0 setenv would leave it empty.
  setenv(name, value.c_str(), 1);
}

// The product variable, else its deprecated name with a notice; "" when neither is set.
std::string product_env(const char* name, const char* deprecated) {
  std::string v = env_text(name);
  if (!v.empty()) return v;
  v = env_text(deprecated);
  if (!v.empty()) std::fprintf(stderr, "[quorvel-2] DEPRECATED env %s \u2014 use %s\n", deprecated, name);
  return v;
}

// realpath resolves links but needs the path to exist. A path that doesn't resolve is kept if
// absolute, or else joined to the current directory; if even that can't be read, the input comes
// back unchanged.
std::string absolute_path(const std::string& p) {
  if (char* real = realpath(p.c_str(), nullptr)) {
    std::string out(real);
    std::free(real);
    return out;
  }
  if (!p.empty() && p[0] == '/') return p;
  std::vector<char> cwd(PATH_MAX);
  if (!getcwd(cwd.data(), cwd.size())) return p;
  return std::string(cwd.data()) + "/" + p;
}

std::string self_so_dir() {
  Dl_info info;
  // Looks up which loaded object holds this plug-in's own entry function, which gives the
  // library's file wherever the host loaded it from. The result is empty when the lookup fails or
  // the name has no slash.
  if (dladdr(reinterpret_cast<void*>(&vx_engine_backend_entry), &info) == 0 || !info.dli_fname) return "";
  const std::string file(info.dli_fname);
  const size_t slash = file.rfind('/');
  return slash == std::string::npos ? std::string() : file.substr(0, slash);
}

// Only the answer matters here; the resolved path in buf is discarded.
bool member_present(const std::string& bundle, const std::string& name) {
  char buf[kResolveCap];
  return le_bundle_resolve_member(bundle.c_str(), name.c_str(), buf, sizeof buf) == 1;
}

// The host's key wins only if its characters are allowed and its model file is in the bundle.
// Otherwise the choice falls to kPref without an error, so a misspelt key opens a different model
// instead of failing.
std::string pick_model_key(const std::string& bundle, const vx_engine_open_options* o) {
  // The key becomes part of a file name: only plain key characters may reach it.
  if (o && model_key_allowed(o->model_key) && member_present(bundle, std::string("model_") + o->model_key + ".onnx"))
    return o->model_key;
  for (const char* k : kPref)
    if (member_present(bundle, std::string("model_") + k + ".onnx")) return k;
  return kPref[0];
}

bool file_opens(const std::string& path) {
  if (path.empty()) return false;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  std::fclose(f);
  return true;
}

// Removes the unpack directory when open fails after creating it.
struct TempDirGuard {
  std::string dir;
  ~TempDirGuard() {
    if (!dir.empty()) rmrf(dir);
  }
};

// Lets a unique_ptr own the context until the handle takes it over, so early returns in open_impl
// destroy it.
struct CtxDeleter {
  void operator()(le_ctx* c) const { le_destroy(c); }
};

// Prints the reason, keeps it for spi_open to pass to the host's log, and hands the status back so
// a caller can refuse in one return statement.
int refuse(int status, const std::string& reason) {
  std::fprintf(stderr, "%s%s\n", kLog, reason.c_str());
  t_open_error = reason;
  return status;
}

// Exports the shared audio-encoder files and product switches, then reads the producer
// choice. Runs under EnvLock so that concurrent opens see each other's exports whole.
bool export_environment_and_choose_producer() {
  // Held to the end of the function. The helpers called below read and set variables without
  // locking, so they rely on this.
  EnvLock lock;
  const std::string so_dir = self_so_dir();
  if (env_text("W2V_ONNX").empty()) {
    const std::string w2v = container::resolve_shared_audio_encoder(so_dir);
    if (!w2v.empty()) export_env("W2V_ONNX", w2v);
  }
  static const char* const kSwitches[][2] = {
      {"VANTORIX_QUORVEL2_AUDIO_ENCODER_WINDOW", "LE_A2X_W2V_WIN"},
      {"VANTORIX_QUORVEL2_GRIDSAMPLE_FAST", "LE_GS_FAST"},
      {"VANTORIX_QUORVEL2_GRIDSAMPLE_REWRITE", "LE_GS_REWRITE"},
  };
  // Must run before LE_A2X_W2V_WIN is read below: a product switch of "0" reaches that test only
  // once it has been copied to the core's variable.
  for (const auto& s : kSwitches) {
    const std::string v = env_text(s[0]);
    if (!v.empty()) export_env(s[1], v);
  }
  const std::string win = env_text("LE_A2X_W2V_WIN");
  // Unset counts as wanted. Any other value, such as "0", skips both the search and the fallback
  // notice.
  if (win.empty() || win == "1") {
    std::string trunk = env_text("LE_A2X_W2V_WIN_ONNX"), head = env_text("LE_A2X_W2V_HEAD_ONNX");
    bool found = file_opens(trunk) && file_opens(head);
    if (!found) found = container::resolve_audio_encoder_window_pair(trunk, head, so_dir);
    if (found) {
      export_env("LE_A2X_W2V_WIN_ONNX", trunk);
      export_env("LE_A2X_W2V_HEAD_ONNX", head);
      export_env("LE_A2X_W2V_WIN", "1");
    } else {
      std::fputs(kWindowFallback, stderr);
    }
  }
  const std::string producer = product_env("VANTORIX_QUORVEL2_PRODUCER", "VANTORIX_Q2L_PRODUCER");
  if (producer == "utt") {
    std::fprintf(stderr, "[quorvel-2] DEPRECATED producer value \"utt\" \u2014 use \"utterance\"\n");
    return true;
  }
  // Every other value, including none, selects the a2x producer.
  return producer == "utterance";
}

int open_impl(const char* path, const vx_engine_open_options* o, void** out) {
  *out = nullptr;
  // Declared before the context and the handle, so on an early return it is destroyed after them
  // and the tree is removed only once the core has let go of it.
  TempDirGuard temp;
  std::string bundle;
  if (container::imx_is_container(path)) {
    std::string base;
    {
      EnvLock lock;
      base = env_text("TMPDIR");
    }
    if (base.empty()) base = "/tmp";
    while (!base.empty() && base.back() == '/') base.pop_back();
    // Absolute, so that a later chdir by the host cannot redirect cleanup.
    if (!base.empty() && base[0] != '/') base = absolute_path(base);
    // The trailing slashes are gone by now, so "/var/tmp//" gives "/var/tmp/libengine-q2l-XXXXXX".
    // A base of "/" has become empty and still gives a path under the root.
    std::string tmpl = base + "/libengine-q2l-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable, zero-terminated copy.
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int status = VX_OK;
    if (!mkdtemp(name.data())) {
      status = VX_NO_MEMORY;
    } else {
      // Recorded before extraction starts, so that a failed unpack also has its partial tree
      // removed.
      temp.dir = name.data();
      if (container::imx_extract_all(path, temp.dir.c_str()) != container::kImxOk) status = VX_UNPACK_FAILED;
    }
    if (status != VX_OK) {
      char msg[64];
      std::snprintf(msg, sizeof msg, "(status %d) for ", status);
      return refuse(status, std::string("open refused: packed-container unwrap failed ") + msg + path);
    }
    bundle = temp.dir;
  } else {
    bundle = absolute_path(path);
  }

  // Either member is enough. These checks run before le_create, so an incomplete bundle is refused
  // with a message naming what it lacks.
  const bool source = member_present(bundle, "P.f16");
  const bool synth = member_present(bundle, "fs_red.f16");
  if (!source && !synth)
    return refuse(VX_BUNDLE_REFUSED, "open refused: neither P.f16/source_frames.f16 nor fs_red.f16/feature_synth.f16 in " +
                                         bundle + " \u2014 repack the .imx with source frames materialized");
  if (!file_opens(bundle + "/target_frames/frame_000000.jpg"))
    return refuse(VX_BUNDLE_REFUSED, "open refused: target_frames/frame_000000.jpg missing in " + bundle +
                                         " \u2014 repack the .imx with target_frames materialized");

  const std::string key = pick_model_key(bundle, o);
  int threads = 0;
  if (o && o->threads != 0) {
    // A nonzero count from the host is final and the environment isn't read at all, which also
    // means no deprecation notice is printed.
    threads = choose_threads(o->threads, nullptr, 0);
  } else {
    std::string text;
    {
      EnvLock lock;
      text = product_env("VANTORIX_QUORVEL2_THREADS", "VANTORIX_Q2L_THREADS");
    }
    threads = choose_threads(0, text.c_str(), std::thread::hardware_concurrency());
  }
  const char* provider = (o && o->prefer_gpu) ? "coreml:all" : "";

  std::unique_ptr<le_ctx, CtxDeleter> ctx(le_create(bundle.c_str(), key.c_str(), threads, provider));
  if (!ctx) {
    const std::string why = le_last_error();
    std::fprintf(stderr, "%sopen refused: le_create(%s, %s) failed: %s\n", kLog, bundle.c_str(), key.c_str(),
                 why.c_str());
    t_open_error = "le_create(" + bundle + ", " + key + ") failed: " + why;
    return VX_BUNDLE_REFUSED;
  }
  // The non-throwing form lets this failure be reported with its own message; the context is still
  // owned by ctx and is destroyed on return.
  std::unique_ptr<LightHandle> h(new (std::nothrow) LightHandle);
  if (!h) {
    t_open_error = "open refused: no memory for the session handle";
    return VX_NO_MEMORY;
  }
  h->width = static_cast<uint32_t>(le_width(ctx.get()));
  h->height = static_cast<uint32_t>(le_height(ctx.get()));
  h->target_frames = static_cast<uint32_t>(le_nt(ctx.get()));
  h->drive_frames = le_drive_frames(ctx.get());
  // From here on the handle owns the context, and its destructor cleans up if a later step fails.
  h->ctx = ctx.release();
  h->temp_dir = temp.dir;
  // Exactly one owner may delete the tree. Without this line the guard would remove the files of a
  // successfully opened session when this function returns.
  temp.dir.clear();

  // Comes before either producer is created, so the exported variables are already in place when
  // the creation calls run.
  h->use_utterance = export_environment_and_choose_producer();
  if (h->use_utterance) {
    le_utt_opts opts{};
    opts.motion_dir = bundle.c_str();
    opts.threads = threads;
    opts.ep = provider;
    opts.steady_model = "b24_fp32";
    opts.eager = -2;
    opts.silence_s = 0.6;
    opts.ramp_end_frames = 0;
    opts.ramp_interrupt_frames = 0;
    h->utt = le_utt_create(h->ctx, &opts);
    if (!h->utt) {
      const std::string why = le_utt_last_error();
      std::fprintf(stderr, "%sopen refused: le_utt_create failed: %s\n", kLog, why.c_str());
      t_open_error = "le_utt_create failed: " + why;
      return VX_BUNDLE_REFUSED;  // the handle's destructor removes context and tree
    }
  } else {
    // Unlike the utterance producer, a failure here doesn't refuse the open. The session then
    // renders drive frames only, and push_audio answers VX_NO_PRODUCER.
    h->a2x = le_a2x_create(bundle.c_str(), threads, provider);
    if (h->a2x) le_a2x_reset(h->a2x, 0, 1, 1);
  }
  *out = h.release();
  return VX_OK;
}

int light_open(const char* path, const unsigned char* bytes, size_t len, const vx_engine_open_options* options,
               void** out) {
  (void)bytes;
  (void)len;
  // Cleared first, so that a reason left by an earlier open on this thread isn't reported for this
  // one.
  t_open_error.clear();
  if (!path || !out) {
    t_open_error = "open refused: NULL path or out";
    return VX_BAD_ARGUMENT;
  }
  // The caller reaches this through a C function table, so exceptions from string or vector
  // allocation must end here as a status and a reason.
  try {
    return open_impl(path, options, out);
  } catch (const std::bad_alloc&) {
    t_open_error = "open refused: out of memory";
    return VX_NO_MEMORY;
  } catch (const std::exception& e) {
    t_open_error = std::string("open refused: ") + e.what();
    return VX_BUNDLE_REFUSED;
  } catch (...) {
    t_open_error = "open refused: unknown failure";
    return VX_BUNDLE_REFUSED;
  }
}

LightHandle* handle_of(void* h) { return static_cast<LightHandle*>(h); }

// Pushes PCM into the session in pieces the int count can carry. False when a piece fails.
bool utt_push(LightHandle& h, const int16_t* pcm, size_t n) {
  while (n > 0) {
    // For example, 3,000,000,000 samples go in as 2,147,483,647 and then 852,516,353.
    const int piece = static_cast<int>(std::min<size_t>(n, INT_MAX));
    if (le_utt_push_audio(h.utt, pcm, piece) != 1) return false;
    pcm += piece;
    n -= static_cast<size_t>(piece);
  }
  return true;
}

// Pushes held PCM once the session has loaded. A failed session can never take it: the
// held audio is dropped and the failure reported.
bool utt_flush(LightHandle& h, int ready) {
  // A session still loading keeps its held PCM and this counts as success; a later call tries
  // again.
  if (h.utt_pending.empty() || ready == 0) return true;
  if (ready < 0) {
    h.utt_pending.clear();
    return false;
  }
  const bool ok = utt_push(h, h.utt_pending.data(), h.utt_pending.size());
  // Cleared whether or not the push worked, so no sample is ever sent twice.
  h.utt_pending.clear();
  return ok;
}

// PCM / 32768 into the a2x producer. False when the producer refuses a piece.
bool a2x_push_pcm(le_a2x* a2x, const int16_t* pcm, size_t n) {
  // Sized to the smaller of the input and one chunk: 40,000 samples go through in pieces of
  // 16,384, 16,384 and 7,232, all using the same buffer.
  std::vector<float> buf(std::min(n, kConvertChunk));
  while (n > 0) {
    const size_t piece = std::min(n, kConvertChunk);
    // Maps -32768 to -1.0 and 32767 to just under 1.0.
    for (size_t i = 0; i < piece; ++i) buf[i] = static_cast<float>(pcm[i]) * (1.0f / 32768.0f);
    if (le_a2x_push(a2x, buf.data(), static_cast<int>(piece)) < 0) return false;
    pcm += piece;
    n -= piece;
  }
  return true;
}

int push_audio(LightHandle& h, const int16_t* pcm, size_t n) {
  if (h.use_utterance) {
    if (!h.utt) return VX_NO_PRODUCER;
    const int ready = le_utt_ready(h.utt);
    if (ready == 0) {
      // The session is still loading, so the PCM is kept and accepted. A later push, pull or end
      // of utterance sends it once the session is ready.
      h.utt_pending.insert(h.utt_pending.end(), pcm, pcm + n);
      return VX_OK;
    }
    if (ready < 0) {
      h.utt_pending.clear();
      return VX_CORE_FAILED;
    }
    // Held PCM is older than this piece and has to go in first to keep the audio in order.
    if (!utt_flush(h, ready)) return VX_CORE_FAILED;
    return utt_push(h, pcm, n) ? VX_OK : VX_CORE_FAILED;
  }
  if (!h.a2x) return VX_NO_PRODUCER;
  if (h.a2x_finished) {
    // The previous utterance has been finished but its frames are still being pulled. New PCM
    // belongs to the next one, so it waits until pull_frame restarts the producer.
    h.a2x_pending.insert(h.a2x_pending.end(), pcm, pcm + n);
    return VX_OK;
  }
  if (!a2x_push_pcm(h.a2x, pcm, n)) return VX_CORE_FAILED;
  // Tells pull_frame to take frames from the producer instead of the drive loop.
  h.a2x_fed = true;
  return VX_OK;
}

int guarded_push(void* hv, const int16_t* pcm, size_t n) {
  try {
    return push_audio(*handle_of(hv), pcm, n);
  } catch (...) {
    return VX_CORE_FAILED;
  }
}

void end_utterance(LightHandle& h) {
  if (h.use_utterance) {
    if (!h.utt) return;
    utt_flush(h, le_utt_ready(h.utt));
    le_utt_end_utterance(h.utt);
    return;
  }
  // Does nothing when no audio was fed or the utterance is already finished, so repeated end calls
  // finish it once.
  if (h.a2x && h.a2x_fed && !h.a2x_finished) {
    le_a2x_finish(h.a2x);
    h.a2x_finished = true;
  }
}

// Leaves a2x_fed and a2x_pending to the caller: pull_frame may go straight on with held PCM, while
// spi_interrupt drops it.
void a2x_restart(LightHandle& h) {
  le_a2x_reset(h.a2x, 0, 1, 1);
  h.a2x_finished = false;
  h.a2x_pulled = 0;
}

int render_into(LightHandle& h, bool speech, int index, const float* src, const float* drv, uint8_t* frame,
                size_t size, vx_engine_frame_result* res) {
  // size counts RGB bytes: a 512 by 512 frame has 786,432 of them and needs 1,048,576 as RGBA. The
  // scratch buffer stays in the handle, so frames of the same size reuse its memory.
  const size_t rgba_size = size / 3 * 4;
  h.rgba.resize(rgba_size);
  const int ok = speech ? le_render_kp_rgba(h.ctx, index, src, drv, h.rgba.data(), rgba_size)
                        : le_render_drive_rgba(h.ctx, index, h.rgba.data(), rgba_size);
  if (!ok) return VX_CORE_FAILED;
  rgba_to_rgb(h.rgba.data(), frame, size / 3);
  if (res) {
    res->frame_index = index;
    res->bytes = static_cast<uint32_t>(size);
    res->speaking = speech ? 1 : 0;
  }
  return VX_OK;
}

int pull_frame(LightHandle& h, int drive_index, uint8_t* frame, size_t cap, vx_engine_frame_result* res) {
  // A zero byte count is how a successful call says that no frame was ready; spi_pull_frame relies
  // on it.
  if (res) std::memset(res, 0, sizeof *res);
  const int64_t pixels = static_cast<int64_t>(h.width) * static_cast<int64_t>(h.height);
  const uint64_t size = static_cast<uint64_t>(pixels) * 3;
  // Checked before any producer is asked, so a buffer that is too small doesn't use up a frame.
  if (!frame || cap < size) return VX_FRAME_BUFFER;
  if (size > UINT32_MAX) return VX_CORE_FAILED;  // the result record counts bytes in 32 bits

  if (h.use_utterance) {
    if (!h.utt) return VX_NO_PRODUCER;
    utt_flush(h, le_utt_ready(h.utt));
    le_utt_frame_info info;
    std::memset(&info, 0, sizeof info);
    if (le_utt_pull_frame(h.utt, frame, cap, &info) == 1 && res) {
      res->frame_index = static_cast<int32_t>(info.frame_index);
      res->bytes = static_cast<uint32_t>(size);
      res->speaking = info.kind;
    }
    // Success is returned even when no frame came out; the zeroed record tells the caller so.
    return VX_OK;
  }

  if (h.a2x && h.a2x_fed) {
    int index = 0;
    float src[le::kKp], drv[le::kKp];
    const int got = le_a2x_pull(h.a2x, &index, src, drv, 1);
    if (got < 0) return VX_CORE_FAILED;
    if (got > 0) {
      ++h.a2x_pulled;
      return render_into(h, true, index, src, drv, frame, size, res);
    }
    if (h.a2x_finished) {
      const int total = le_a2x_total(h.a2x);
      // Nothing more comes out although the producer announced more, for example 48 frames pulled
      // of 50, so the shortfall is reported as a failure. A negative total skips the check.
      if (total >= 0 && h.a2x_pulled < total) return VX_CORE_FAILED;
      // The utterance is fully drained. Held PCM becomes the start of the next one and keeps
      // a2x_fed set; without any, the flag drops and this same call goes on to render a drive
      // frame.
      a2x_restart(h);
      if (!h.a2x_pending.empty()) {
        a2x_push_pcm(h.a2x, h.a2x_pending.data(), h.a2x_pending.size());
        h.a2x_pending.clear();
      } else {
        h.a2x_fed = false;
      }
    }
    // Speech is under way but its next frame isn't ready, so the call returns success with no
    // frame and doesn't slip a drive frame into the middle of it.
    if (h.a2x_fed) return VX_OK;
  }

  int index = drive_index;
  // A negative index asks for the handle's own loop: with three drive frames, successive calls
  // render 0, 1, 2 and then 0 again. A non-negative index is passed on as given and leaves the
  // counter alone.
  if (index < 0) {
    index = h.drive_frames > 0 ? h.drive_counter % h.drive_frames : 0;
    // Kept within the loop, so the counter cannot overflow in a long session.
    h.drive_counter = h.drive_frames > 0 ? index + 1 : 0;
  }
  return render_into(h, false, index, nullptr, nullptr, frame, size, res);
}

int light_get_info(void* hv, vx_engine_info* info) {
  if (!hv || !info) return VX_BAD_ARGUMENT;
  const LightHandle& h = *handle_of(hv);
  std::memset(info, 0, sizeof *info);
  // The record was zeroed and the copy stops one byte short, so the name stays terminated even if
  // it had to be cut.
  std::strncpy(info->name, kName, sizeof info->name - 1);
  info->width = h.width;
  info->height = h.height;
  info->sample_rate = 16000;
  // One frame's worth of audio: 16,000 samples per second at 25 frames per second is 640.
  info->samples_per_frame = 640;
  info->target_frames = h.target_frames;
  info->fps = 25;
  return VX_OK;
}

int light_pull_frame(void* hv, int drive_index, uint8_t* frame, size_t cap, vx_engine_frame_result* res) {
  if (!hv) return VX_BAD_ARGUMENT;
  try {
    return pull_frame(*handle_of(hv), drive_index, frame, cap, res);
  } catch (...) {
    if (res) std::memset(res, 0, sizeof *res);
    return VX_CORE_FAILED;
  }
}

// A null handle is accepted, since an empty unique_ptr deletes nothing.
void light_close(void* hv) {
  // Destruction of the handle calls only the core's C functions, which do not throw.
  std::unique_ptr<LightHandle> h(handle_of(hv));
}

int light_feed_audio(void* hv, const int16_t* pcm, size_t n) {
  if (!hv) return VX_BAD_ARGUMENT;
  // In this table a length of zero means end of utterance. It is tested before pcm, which may
  // therefore be null in that case.
  if (n == 0) {
    try {
      end_utterance(*handle_of(hv));
    } catch (...) {
      return VX_CORE_FAILED;
    }
    return VX_OK;
  }
  if (!pcm) return VX_BAD_ARGUMENT;
  return guarded_push(hv, pcm, n);
}

int spi_open(const vantorix_host_services* host, const char* path, const char* text, const char* options,
             void** out) {
  int status = VX_BUNDLE_REFUSED;
  try {
    vx_engine_open_options o;
    std::memset(&o, 0, sizeof o);
    // Declared outside the option parsing because o.model_key points into it and must stay valid
    // until light_open returns.
    std::string key;
    if (options && *options) {
      const char* v = spi_json_value(options, "prefer_gpu");
      o.prefer_gpu = (v && std::strncmp(v, "true", 4) == 0) ? 1 : 0;
      v = spi_json_value(options, "model_key");
      if (v && *v == '"') {
        // Takes everything up to the next quote and doesn't interpret escapes. Without a closing
        // quote the key stays empty and the model is chosen from the preference list.
        if (const char* end = std::strchr(v + 1, '"')) key.assign(v + 1, end);
      }
      if (!key.empty()) o.model_key = key.c_str();
      v = spi_json_value(options, "threads");
      // Values beyond 32 bits are clamped instead of wrapping. Text without digits reads as 0,
      // which leaves the count to the environment or the hardware.
      if (v) o.threads = static_cast<int32_t>(std::clamp<long>(std::strtol(v, nullptr, 10), INT32_MIN, INT32_MAX));
    }
    const bool has_text = text && *text;
    status = light_open(path, has_text ? reinterpret_cast<const unsigned char*>(text) : nullptr,
                        has_text ? std::strlen(text) : 0, &o, out);
  } catch (const std::bad_alloc&) {
    status = VX_NO_MEMORY;
    t_open_error = "open refused: out of memory";
  } catch (...) {
    status = VX_BUNDLE_REFUSED;
    t_open_error = "open refused: unknown failure";
  }
  // light_open ran on this same thread, so the thread-local reason belongs to this attempt.
  if (status != VX_OK && host && host->log) host->log(host->user, 3, t_open_error.c_str());
  return spi_status(status);
}

int spi_info(void* hv, vantorix_renderer_info* info) {
  if (!hv || !info) return VANTORIX_BAD_ARGUMENT;
  const LightHandle& h = *handle_of(hv);
  info->size = sizeof *info;
  info->width = h.width;
  info->height = h.height;
  info->fps = 25;
  info->sample_rate = 16000;
  info->samples_per_frame = 640;
  info->one = 1;
  return VANTORIX_OK;
}

int spi_push_audio(void* hv, const int16_t* pcm, size_t n) {
  // An empty push must stop here, because passing a zero length to light_feed_audio would end the
  // utterance. This table has spi_finish for that.
  if (n == 0) return VANTORIX_OK;
  if (!hv || !pcm) return VANTORIX_BAD_ARGUMENT;
  return spi_status(guarded_push(hv, pcm, n));
}

int spi_pull_frame(void* hv, uint8_t* frame, size_t cap, vantorix_renderer_frame* out) {
  vx_engine_frame_result r;
  std::memset(&r, 0, sizeof r);
  // The -1 selects the handle's own drive loop, since this interface has no way to name a drive
  // frame. light_pull_frame also does the check for a null handle.
  const int status = light_pull_frame(hv, -1, frame, cap, &r);
  if (status != VX_OK) return spi_status(status);
  if (r.bytes == 0) return VANTORIX_NO_FRAME;
  if (out) {
    out->size = sizeof *out;
    out->reserved4 = 0;
    out->frame_index = static_cast<uint32_t>(r.frame_index);
    out->speaking = r.speaking;
    out->one = 1;
    out->timestamp = 0;
    out->bytes = r.bytes;
  }
  return VANTORIX_OK;
}

int spi_finish(void* hv) {
  if (!hv) return VANTORIX_BAD_ARGUMENT;
  // Reuses the zero-length convention, so both tables end an utterance through the same code.
  return spi_status(light_feed_audio(hv, nullptr, 0));
}

int spi_perform(void*, const char*, const char*) { return VANTORIX_NOT_OFFERED; }

int spi_interrupt(void* hv) {
  if (!hv) return VANTORIX_BAD_ARGUMENT;
  LightHandle& h = *handle_of(hv);
  if (h.use_utterance) {
    if (h.utt) le_utt_interrupt(h.utt);
  } else if (h.a2x) {
    // Resets the producer and forgets both fed and held audio, so the next pull returns to drive
    // frames at once. The handle stays open and can take new PCM straight away.
    a2x_restart(h);
    h.a2x_fed = false;
    h.a2x_pending.clear();
  }
  h.utt_pending.clear();
  return VANTORIX_OK;
}

void spi_close(void* hv) { light_close(hv); }

// The initialisers are positional, so their order has to follow the struct's fields. The table is
// constant and lives as long as the library stays loaded.
const vx_engine_backend kLightBackend = {
    1, 0, kName, nullptr, light_open, light_get_info, light_pull_frame, light_close, light_feed_audio,
    {nullptr, nullptr, nullptr},
};

const vantorix_renderer kQuorvel2Renderer = {
    sizeof(vantorix_renderer), 1,           kName,         "onnxruntime-cpu", spi_open,  spi_info,
    spi_push_audio,            spi_pull_frame, spi_finish, spi_perform,       spi_interrupt, spi_close,
};

// The host reads these structs by their compiled layout, so a moved or resized field must stop the
// build here. The numbers assume 8-byte pointers: in the backend table, open at 24 is followed by
// three more functions and then feed_audio at 56.
static_assert(sizeof(vx_engine_backend) == 88 && sizeof(vantorix_renderer) == 88, "table layout");
static_assert(sizeof(vx_engine_open_options) == 48 && offsetof(vx_engine_open_options, prefer_gpu) == 4 &&
                  offsetof(vx_engine_open_options, model_key) == 16 && offsetof(vx_engine_open_options, threads) == 32,
              "open options layout");
static_assert(sizeof(vx_engine_info) == 92 && offsetof(vx_engine_info, width) == 32 &&
                  offsetof(vx_engine_info, target_frames) == 48 && offsetof(vx_engine_info, fps) == 56,
              "info layout");
static_assert(sizeof(vx_engine_frame_result) == 32 && offsetof(vx_engine_frame_result, speaking) == 8,
              "frame result layout");
static_assert(offsetof(vantorix_host_services, user) == 8 && offsetof(vantorix_host_services, log) == 16,
              "host services layout");
static_assert(sizeof(vantorix_renderer_info) == 28, "renderer info layout");
static_assert(sizeof(vantorix_renderer_frame) == 40 && offsetof(vantorix_renderer_frame, frame_index) == 8 &&
                  offsetof(vantorix_renderer_frame, speaking) == 16 && offsetof(vantorix_renderer_frame, bytes) == 32,
              "renderer frame layout");
static_assert(offsetof(vx_engine_backend, open) == 24 && offsetof(vx_engine_backend, feed_audio) == 56,
              "backend table layout");
static_assert(offsetof(vantorix_renderer, open) == 24 && offsetof(vantorix_renderer, close) == 80,
              "renderer table layout");

}  // namespace

extern "C" {

// self_so_dir also uses this function's address to locate the library, so it has to stay defined
// in this plug-in.
VX_BACKEND_EXPORT const vx_engine_backend* vx_engine_backend_entry(void) { return &kLightBackend; }

VX_BACKEND_EXPORT const vantorix_renderer* vantorix_renderer_entry(int abi) {
  // Any interface number other than 1 gets null, and the caller must test for that before using
  // the table.
  return abi == 1 ? &kQuorvel2Renderer : nullptr;
}

VX_BACKEND_EXPORT const char* vx_engine_quorvel2_light_billing_type(void) { return "self-hosted-quorvel-2-model"; }

}  // extern "C"
