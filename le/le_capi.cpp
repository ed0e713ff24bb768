// The render context and its C API. Nothing throws across this boundary: every export
// turns a failure into its return value and this thread's last-error text.
#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>

#include "le.h"
#include "le_checked.h"
#include "le_ctx.h"
#include "le_env.h"
#include "le_image.h"

namespace le {

// Zero bytes makes no mapping and leaves data_ null, because mmap refuses a length of 0.
ZeroPages::ZeroPages(size_t bytes) : size_(bytes) {
  if (bytes == 0) return;
  // MAP_NORESERVE asks the kernel not to set swap aside for the whole range, so slots never
  // written cost address space only.
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED)
    throw std::runtime_error("target-frame cache of " + std::to_string(bytes) + " bytes cannot be reserved");
  data_ = static_cast<uint8_t*>(p);
}

ZeroPages::~ZeroPages() {
  if (data_) munmap(data_, size_);
}

}  // namespace le

namespace {

// One text per thread, so a failure on one thread can't overwrite the message another is about to
// read.
thread_local std::string g_lastError;


void clearErr() { g_lastError.clear(); }
void setText(const char* text) { g_lastError = text; }
void setErr(const char* fn, const char* what) { g_lastError = std::string(fn) + ": " + what; }

// Bytes of one RGB frame with both products checked: H 1080 and W 1920 give 6,220,800.
size_t frameBytesOf(const le::Manifest& m) {
  const char* overflow = "frame size overflows";
  return le::checkedMul(le::checkedMul(size_t(m.H), size_t(m.W), overflow), 3, overflow);
}

// Reads exactly crop x crop mask bytes, whatever the 512 in the name suggests: a shorter file is
// refused and extra bytes are ignored. The file is closed before the throw, so a failed read leaks
// no handle.
std::unique_ptr<le::Paste> makePaste(const le::Manifest& m) {
  const size_t n = le::checkedMul(size_t(m.crop), size_t(m.crop), "mask size overflows");
  std::vector<uint8_t> mask(n);
  std::FILE* f = std::fopen(le::resolveMember(m.dir, "mask_512.u8").c_str(), "rb");
  const bool ok = f && std::fread(mask.data(), 1, n, f) == n;
  if (f) std::fclose(f);
  if (!ok) throw std::runtime_error("mask read failed");
  return std::make_unique<le::Paste>(std::move(mask), m.crop, m.unsharp);
}

// Zero-pads the index to six digits: 42 gives frame_000042.jpg, while 1234567 keeps its seven
// digits.
std::string targetPath(const std::string& dir, int i) {
  std::string digits = std::to_string(i);
  if (digits.size() < 6) digits.insert(0, 6 - digits.size(), '0');
  return dir + "/target_frames/frame_" + digits + ".jpg";
}

bool inRange(int i, int32_t n) { return i >= 0 && i < n; }

// Runs `body`; an exception becomes "fn: what()" and the failure value.
template <typename R, typename F>
R guarded(const char* fn, R failure, F&& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    setErr(fn, e.what());
  } catch (...) {
    setErr(fn, "unknown failure");
  }
  // Reached only after a catch, when the error text is already set.
  return failure;
}

// Copies the whole target frame into `out`, then blends the crop over it, so `out` must hold
// frameBytes. The factor 255 brings crop values from 0..1 to byte range: 0.5 becomes 127.5. If
// target() throws, `out` is still untouched.
void composite(le_ctx* ctx, int index, const float* crop, uint8_t* out) {
  std::memcpy(out, ctx->target(index), ctx->frameBytes);
  ctx->paste->composite(crop, 255.0f, ctx->identity.M(index), out, ctx->manifest.W, ctx->manifest.H);
}

int pasteToRGBA(le_ctx* ctx, int frame, uint8_t* out, size_t outSize) {
  const size_t pixels = size_t(ctx->manifest.W) * size_t(ctx->manifest.H);
  // Dividing outSize avoids overflowing pixels x 4. A 2 x 2 frame needs 16 bytes: 15 / 4 is 3,
  // below 4 pixels, and is refused.
  if (!out || outSize / 4 < pixels) {
    setText("le_render_*_rgba: out buffer too small");
    return 0;
  }
  // Pastes into paste_buf first, since the compositor writes three bytes per pixel; the loop then
  // widens them to four with opaque alpha.
  const uint8_t* rgb = le_paste_last(ctx, frame);
  if (!rgb) return 0;
  for (size_t p = 0; p < pixels; ++p) {
    out[4 * p] = rgb[3 * p];
    out[4 * p + 1] = rgb[3 * p + 1];
    out[4 * p + 2] = rgb[3 * p + 2];
    out[4 * p + 3] = 255;
  }
  return 1;
}

}  // namespace

// Members are initialised in the order le_ctx declares them, not in the order of this list. The
// manifest must come first because the later steps read it, and frameBytes must precede targets
// and paste_buf, which are sized from it. A throw in any step destroys the members already built.
le_ctx::le_ctx(const std::string& bundleDir, const std::string& modelKey, int threadCount, const std::string& epText)
    : manifest(le::loadManifest(bundleDir)),
      identity(manifest),
      drive(le::loadDrive(manifest)),
      renderer(std::make_unique<le::Renderer>(manifest, identity, modelKey, threadCount, epText)),
      paste(makePaste(manifest)),
      threads(threadCount),
      ep(epText),
      frameBytes(frameBytesOf(manifest)),
      targets(le::checkedMul(size_t(manifest.NT), frameBytes, "target-frame cache size overflows")),
      target_loaded(size_t(manifest.NT), 0),
      paste_buf(frameBytes) {}

// Each frame has a fixed slot at i x frameBytes, so a returned pointer stays valid until the
// context is destroyed. No lock is taken, so calls on one context must not overlap.
const uint8_t* le_ctx::target(int i) {
  if (!inRange(i, manifest.NT))
    throw std::runtime_error("target frame " + std::to_string(i) + " outside 0.." + std::to_string(manifest.NT - 1));
  uint8_t* slot = targets.data() + size_t(i) * frameBytes;
  if (target_loaded[size_t(i)]) return slot;
  const std::string path = targetPath(manifest.dir, i);
  // The header first: a frame of the wrong size is refused before it is decoded.
  int w = 0, h = 0;
  if (!le::imageInfo(path, w, h)) throw std::runtime_error("decode failed: " + path);
  if (w != manifest.W || h != manifest.H) throw std::runtime_error("target size mismatch " + path);
  const std::vector<uint8_t> rgb = le::loadImageRGB(path, w, h);
  // Checked again because the decoder sets w and h anew; the copy below reads frameBytes bytes and
  // would overrun a smaller image.
  if (w != manifest.W || h != manifest.H) throw std::runtime_error("target size mismatch " + path);
  std::memcpy(slot, rgb.data(), frameBytes);
  // Set only after the copy, so a frame that failed to decode is tried again on the next call.
  target_loaded[size_t(i)] = 1;
  return slot;
}

extern "C" {

le_ctx* le_create(const char* bundle_dir, const char* model_key, int threads, const char* ep) {
  clearErr();
  if (!bundle_dir || !model_key) {
    setText("le_create: NULL bundle_dir/model_key");
    return nullptr;
  }
  return guarded("le_create", static_cast<le_ctx*>(nullptr), [&] {
    // The unique_ptr is released only once construction has succeeded; from then on the caller
    // owns the context and ends it with le_destroy. A thread count below 1 becomes 1, and a null
    // ep becomes an empty string.
    return std::make_unique<le_ctx>(bundle_dir, model_key, threads < 1 ? 1 : threads, ep ? ep : "").release();
  });
}

void le_destroy(le_ctx* ctx) { std::unique_ptr<le_ctx> owned(ctx); }

// The pointer refers to this thread's string, so its text lasts only until the thread's next call
// that clears or sets it.
const char* le_last_error(void) { return g_lastError.c_str(); }

int le_host_kp_rows(void) { return le::kHostKpRows; }

int le_nt(const le_ctx* ctx) { return ctx ? ctx->manifest.NT : 0; }
int le_width(const le_ctx* ctx) { return ctx ? ctx->manifest.W : 0; }
int le_height(const le_ctx* ctx) { return ctx ? ctx->manifest.H : 0; }
int le_crop(const le_ctx* ctx) { return ctx ? ctx->manifest.crop : 0; }
int le_drive_frames(const le_ctx* ctx) { return ctx ? ctx->drive.frames : 0; }

// Returns 1 when the member opens, 0 when its path was written but can't be opened, and -1 for bad
// arguments or a path that doesn't fit. `cap` counts the terminator: a 10-character path needs 11.
// The last-error text is left alone.
int le_bundle_resolve_member(const char* bundle_dir, const char* name, char* out, size_t cap) {
  if (!bundle_dir || !name || !out || cap == 0) return -1;
  try {
    const std::string path = le::resolveMember(bundle_dir, name);
    if (path.size() + 1 > cap) {
      out[0] = '\0';
      return -1;
    }
    std::memcpy(out, path.c_str(), path.size() + 1);
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return 0;
    std::fclose(f);
    return 1;
  } catch (...) {
    out[0] = '\0';
    return -1;
  }
}

const float* le_render_kp_crop(le_ctx* ctx, int index, const float* kp_source, const float* kp_driving) {
  clearErr();
  if (!ctx || !kp_source || !kp_driving || !inRange(index, ctx->manifest.NT)) {
    setText("le_render_kp_crop: bad args");
    return nullptr;
  }
  return guarded("le_render_kp_crop", static_cast<const float*>(nullptr), [&] {
    const int idx[1] = {index};
    const float* crop = ctx->renderer->render(idx, kp_source, kp_driving, 1);
    // Keeps the pointer, not a copy of the floats, for le_paste_last. A failed render throws
    // before this line and leaves the earlier pointer in place.
    ctx->last_crop = crop;
    return crop;
  });
}

const float* le_render_drive_crop(le_ctx* ctx, int i) {
  clearErr();
  if (!ctx || !inRange(i, ctx->drive.frames)) {
    setText("le_render_drive_crop: bad frame index");
    return nullptr;
  }
  const size_t k = size_t(i);
  // Frame k's keypoints start kKp x k floats into xs and xd. The target index from si is
  // range-checked by the callee, so a bad one is reported under le_render_kp_crop.
  return le_render_kp_crop(ctx, ctx->drive.si[k], ctx->drive.xs.data() + le::kKp * k, ctx->drive.xd.data() + le::kKp * k);
}

int le_paste_crop(le_ctx* ctx, int index, const float* crop, uint8_t* out, size_t out_size) {
  clearErr();
  if (!ctx || !crop || !out || !inRange(index, ctx->manifest.NT) || out_size < ctx->frameBytes) {
    setText("le_paste_crop: bad args / out too small");
    return 0;
  }
  return guarded("le_paste_crop", 0, [&] {
    composite(ctx, index, crop, out);
    return 1;
  });
}

// The index selects the target frame and transform and isn't compared with the one last rendered.
// The result lives in paste_buf, which the next le_paste_last or RGBA render overwrites.
const uint8_t* le_paste_last(le_ctx* ctx, int index) {
  clearErr();
  if (!ctx || !ctx->last_crop || !inRange(index, ctx->manifest.NT)) {
    setText("le_paste_last: bad args / no prior render");
    return nullptr;
  }
  return guarded("le_paste_last", static_cast<const uint8_t*>(nullptr), [&] {
    composite(ctx, index, ctx->last_crop, ctx->paste_buf.data());
    return static_cast<const uint8_t*>(ctx->paste_buf.data());
  });
}

int le_render_kp_rgba(le_ctx* ctx, int index, const float* kp_source, const float* kp_driving, uint8_t* out,
                      size_t out_size) {
  if (!ctx) return 0;
  if (!le_render_kp_crop(ctx, index, kp_source, kp_driving)) return 0;
  return pasteToRGBA(ctx, index, out, out_size);
}

int le_render_drive_rgba(le_ctx* ctx, int i, uint8_t* out, size_t out_size) {
  if (!ctx) return 0;
  if (!le_render_drive_crop(ctx, i)) return 0;
  // Reading si here needs no test of its own, since le_render_drive_crop has already refused an i
  // out of range.
  return pasteToRGBA(ctx, ctx->drive.si[size_t(i)], out, out_size);
}

const uint8_t* le_target_frame(le_ctx* ctx, int index) {
  clearErr();
  if (!ctx || !inRange(index, ctx->manifest.NT)) {
    setText("le_target_frame: bad args");
    return nullptr;
  }
  return guarded("le_target_frame", static_cast<const uint8_t*>(nullptr),
                 [&] { return static_cast<const uint8_t*>(ctx->target(index)); });
}

// The mutex is recursive, so a host may hold it while calling le_create, whose compositor setup
// locks it again on the same thread. Each lock needs one unlock from that thread.
void le_env_lock(void) { le::envMutex().lock(); }

void le_env_unlock(void) { le::envMutex().unlock(); }

}  // extern "C"
