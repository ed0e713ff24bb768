/* The engine backend plug-in "quorvel2-light": one avatar session per handle, offered to a
 * host through two function tables over the same handle.
 *
 *   void* so = dlopen(".../libengine-backend-quorvel2-light.so", RTLD_NOW | RTLD_LOCAL);
 *   const vantorix_renderer* r = ((const vantorix_renderer* (*)(int))dlsym(so, "vantorix_renderer_entry"))(1);
 *   void* h = NULL;
 *   if (r->open(NULL, "/path/to/bundle_or.imx", NULL, "{\"threads\": 2}", &h) != 0) return 1;
 *   vantorix_renderer_info info; r->info(h, &info);
 *   r->push_audio(h, pcm, n);                      // 16-bit mono PCM, 16000 samples per second
 *   r->finish(h);                                  // end of the utterance
 *   vantorix_renderer_frame f;                     // once per 1/25 s:
 *   int rc = r->pull_frame(h, rgb, info.width * info.height * 3, &f);   // 0 frame, 1 none yet
 *   r->close(h);
 *
 * Records are little-endian with fixed byte offsets (the host ABI). Every call returns a
 * small status (0 = success) and never lets an exception out. The plug-in has no threads;
 * calls on one handle must not overlap. Opens may run on several threads at once.
 */
#ifndef BACKEND_QUORVEL2_LIGHT_H
#define BACKEND_QUORVEL2_LIGHT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VX_BACKEND_EXPORT __attribute__((visibility("default")))

/* Host to plug-in: what open should choose. All bytes not named are reserved (zero). */
typedef struct vx_engine_open_options {
  uint32_t reserved0;
  uint32_t prefer_gpu;   /* non-zero: provider "coreml:all" */
  uint64_t reserved8;
  const char* model_key; /* renderer model key; NULL or "" = choose */
  uint64_t reserved24;
  int32_t threads;       /* 0 = choose; otherwise passed on as given */
  uint32_t reserved36;
  uint64_t reserved40;
} vx_engine_open_options;

/* Plug-in to host: stream facts; every byte not named is written as zero. */
typedef struct vx_engine_info {
  char name[32];              /* "quorvel2-light", NUL-padded */
  uint32_t width;
  uint32_t height;
  uint32_t sample_rate;       /* 16000 */
  uint32_t samples_per_frame; /* 640 */
  uint32_t target_frames;     /* NT */
  uint32_t reserved52;
  uint32_t fps;               /* 25 */
  uint32_t reserved60[8];
} vx_engine_info;

/* Plug-in to host: one pulled frame; all zero when no frame was written. */
typedef struct vx_engine_frame_result {
  int32_t frame_index; /* target frame, or the idle-loop frame of an a2x idle frame */
  uint32_t bytes;      /* W x H x 3, or 0 */
  uint32_t speaking;   /* 0 idle, 1 speech, 2 ramp (the session's frame kind) */
  uint32_t reserved12[5];
} vx_engine_frame_result;

typedef void (*vantorix_log_fn)(void* user, int level, const char* message);

/* Host to plug-in, read only by the renderer-interface open. */
typedef struct vantorix_host_services {
  uint64_t reserved0;
  void* user;
  vantorix_log_fn log;
} vantorix_host_services;

typedef struct vantorix_renderer_info {
  uint32_t size;              /* 28 */
  uint32_t width;
  uint32_t height;
  uint32_t fps;               /* 25 */
  uint32_t sample_rate;       /* 16000 */
  uint32_t samples_per_frame; /* 640 */
  uint32_t one;               /* 1 */
} vantorix_renderer_info;

typedef struct vantorix_renderer_frame {
  uint32_t size;        /* 40 */
  uint32_t reserved4;
  uint64_t frame_index; /* target frame, zero-extended */
  uint32_t speaking;    /* as in vx_engine_frame_result */
  uint32_t one;         /* 1 */
  uint64_t timestamp;   /* 0: frames carry no time */
  uint64_t bytes;       /* W x H x 3 */
} vantorix_renderer_frame;

/* Engine-backend statuses. */
enum {
  VX_OK = 0,
  VX_BAD_ARGUMENT = 1,
  VX_UNPACK_FAILED = 3,
  VX_BUNDLE_REFUSED = 4,
  VX_NO_MEMORY = 5,
  VX_FRAME_BUFFER = 7,
  VX_CORE_FAILED = 8,
  VX_NO_PRODUCER = 10,
};

/* Renderer-interface statuses returned directly (others come through the status map). */
enum {
  VANTORIX_OK = 0,
  VANTORIX_NO_FRAME = 1,
  VANTORIX_BAD_ARGUMENT = 2,
  VANTORIX_NOT_OFFERED = 10,
};

/* Engine-backend table (88 bytes). open: path is a bundle directory or .imx file; bytes and
 * len are ignored; options may be NULL. pull_frame: drive_index < 0 cycles the idle loop. */
typedef struct vx_engine_backend {
  uint32_t version;   /* 1 */
  uint32_t reserved4; /* 0 */
  const char* name;   /* "quorvel2-light" */
  const char* runtime;
  int (*open)(const char* path, const unsigned char* bytes, size_t len, const vx_engine_open_options* options,
              void** out);
  int (*get_info)(void* h, vx_engine_info* info);
  int (*pull_frame)(void* h, int drive_index, uint8_t* frame, size_t capacity, vx_engine_frame_result* result);
  void (*close)(void* h);
  int (*feed_audio)(void* h, const int16_t* samples, size_t n); /* n = 0 ends the utterance */
  void* reserved64[3];
} vx_engine_backend;

/* Renderer-interface table (88 bytes). The options text is a small JSON object with
 * "prefer_gpu", "model_key" and "threads". */
typedef struct vantorix_renderer {
  uint32_t size;    /* 88 */
  uint32_t version; /* 1 */
  const char* name;    /* "quorvel2-light" */
  const char* runtime; /* "onnxruntime-cpu" */
  int (*open)(const vantorix_host_services* host, const char* path, const char* text, const char* options,
              void** out);
  int (*info)(void* h, vantorix_renderer_info* info);
  int (*push_audio)(void* h, const int16_t* samples, size_t n); /* n = 0 does nothing */
  int (*pull_frame)(void* h, uint8_t* frame, size_t capacity, vantorix_renderer_frame* out);
  int (*finish)(void* h);
  int (*perform)(void* h, const char* action, const char* args); /* not offered: 10 */
  int (*interrupt)(void* h);
  void (*close)(void* h);
} vantorix_renderer;

/* The engine-backend table; never NULL. */
VX_BACKEND_EXPORT const vx_engine_backend* vx_engine_backend_entry(void);
/* The renderer-interface table for abi 1, else NULL. */
VX_BACKEND_EXPORT const vantorix_renderer* vantorix_renderer_entry(int abi);
/* "self-hosted-quorvel-2-model". */
VX_BACKEND_EXPORT const char* vx_engine_quorvel2_light_billing_type(void);

#ifdef __cplusplus
}  /* extern "C" */

#include <cstddef>
#include <string>
#include <vector>

#include "le.h"
#include "le_a2x.h"
#include "le_utt.h"

// The session behind both tables. Paths are absolute, so a host's chdir changes nothing.
struct LightHandle {
  LightHandle() = default;
  LightHandle(const LightHandle&) = delete;
  LightHandle& operator=(const LightHandle&) = delete;
  ~LightHandle();  // session, producer, context, then the unpack directory

  le_ctx* ctx = nullptr;
  le_a2x* a2x = nullptr;
  le_utt* utt = nullptr;
  bool use_utterance = false;
  std::vector<int16_t> utt_pending;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t target_frames = 0;
  int32_t drive_frames = 0;
  int32_t drive_counter = 0;
  bool a2x_fed = false;
  bool a2x_finished = false;
  int32_t a2x_pulled = 0;
  std::vector<int16_t> a2x_pending;
  std::vector<uint8_t> rgba;
  std::string temp_dir;
};

namespace vantorix::engine {

// Open's thread count: the requested one when non-zero, as given; else the parsed variable
// text when it is above 0 (at most INT_MAX); else 2 for up to 3 hardware threads, otherwise
// half of them, at most 4.
int choose_threads(int requested, const char* env_text, unsigned hardware);

// True when key is non-empty and only [A-Za-z0-9_].
bool model_key_allowed(const char* key);

// Pointer just behind "key": and its blanks in text, or NULL.
const char* spi_json_value(const char* text, const char* key);

// Removes a directory tree without following symbolic links; errors are ignored.
void rmrf(const std::string& dir);

// Pixel i's R, G, B of rgba go to 3i .. 3i+2 of rgb.
void rgba_to_rgb(const uint8_t* rgba, uint8_t* rgb, size_t pixels);

}  // namespace vantorix::engine
#endif

#endif /* BACKEND_QUORVEL2_LIGHT_H */
