/* Render context: load an avatar bundle, render face crops from keypoints and paste them
 * into the bundle's target frames.
 *
 *   le_ctx* ctx = le_create("/path/to/bundle", "b1_fp32", 4, NULL);
 *   if (!ctx) { fprintf(stderr, "%s\n", le_last_error()); return 1; }
 *   size_t size = (size_t)le_width(ctx) * le_height(ctx) * 4;
 *   uint8_t* rgba = malloc(size);
 *   for (int i = 0; i < le_drive_frames(ctx); ++i)
 *     if (!le_render_drive_rgba(ctx, i, rgba, size)) fprintf(stderr, "%s\n", le_last_error());
 *   free(rgba);
 *   le_destroy(ctx);
 *
 * Keypoints are 21 rows of 3 floats (63 floats) per frame. A crop is 3 x crop x crop
 * floats, planar R, G, B, nominally 0..1. A frame is width x height x 3 bytes of RGB
 * (x 4 with alpha 255 for the _rgba calls), row-major without padding.
 * Failures set a per-thread text, "function: reason", read with le_last_error().
 * A context serves one rendering thread and one compositing thread at a time.
 */
#ifndef LE_H
#define LE_H

#include <stddef.h>
#include <stdint.h>

#ifndef LE_EXPORT
#define LE_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct le_ctx le_ctx;

/* Loads the bundle at bundle_dir and builds a renderer for model_key (graph
 * model_<key>.onnx) with `threads` inference threads (below 1 means 1) and the provider
 * string ep (NULL or "" = CPU, "xnnpack[:N]", "coreml[:cpu|gpu|ane|all]", "neon").
 * Returns a new context owned by the caller (free it with le_destroy), or NULL. */
LE_EXPORT le_ctx* le_create(const char* bundle_dir, const char* model_key, int threads, const char* ep);

/* Frees the context and everything it owns; NULL does nothing. */
LE_EXPORT void le_destroy(le_ctx* ctx);

/* This thread's last error text, "" if none; owned by the library, valid until the next
 * le_* call on this thread. */
LE_EXPORT const char* le_last_error(void);

/* Keypoint rows per frame: 21. */
LE_EXPORT int le_host_kp_rows(void);

/* Bundle figures: frame count NT, canvas width and height, crop side, idle-loop frame
 * count. 0 for a NULL context. */
LE_EXPORT int le_nt(const le_ctx* ctx);
LE_EXPORT int le_width(const le_ctx* ctx);
LE_EXPORT int le_height(const le_ctx* ctx);
LE_EXPORT int le_crop(const le_ctx* ctx);
LE_EXPORT int le_drive_frames(const le_ctx* ctx);

/* Writes the path that serves member `name` of the bundle (legacy or canonical file name)
 * into out (cap bytes, NUL-terminated). Returns 1 when that file opens, 0 when it does
 * not, -1 for a NULL argument or cap 0 (out untouched) or a path that does not fit (out
 * set to ""). Does not touch the last error. */
LE_EXPORT int le_bundle_resolve_member(const char* bundle_dir, const char* name, char* out, size_t cap);

/* Renders identity frame `index` (0..NT-1) from 63 source and 63 driving keypoint floats.
 * Returns the crop, owned by the context and valid until its next render, or NULL. */
LE_EXPORT const float* le_render_kp_crop(le_ctx* ctx, int index, const float* kp_source, const float* kp_driving);

/* Renders idle-loop frame i (0..le_drive_frames-1) from the bundle's idle track.
 * Returns the crop (as le_render_kp_crop), or NULL. */
LE_EXPORT const float* le_render_drive_crop(le_ctx* ctx, int i);

/* Pastes a crop (3 x crop x crop floats) into a copy of target frame `index`, written to
 * the caller's out (at least width x height x 3 bytes). Returns 1, or 0. */
LE_EXPORT int le_paste_crop(le_ctx* ctx, int index, const float* crop, uint8_t* out, size_t out_size);

/* Pastes the crop of the last successful render into a copy of target frame `index`.
 * Returns the RGB frame, owned by the context and valid until its next paste, or NULL. */
LE_EXPORT const uint8_t* le_paste_last(le_ctx* ctx, int index);

/* Renders as le_render_kp_crop and pastes into target frame `index`, written as RGBA to
 * the caller's out (at least width x height x 4 bytes). Returns 1, or 0 (also when only
 * the output is too small: the render has then happened and le_paste_last can use it). */
LE_EXPORT int le_render_kp_rgba(le_ctx* ctx, int index, const float* kp_source, const float* kp_driving,
                                uint8_t* out, size_t out_size);

/* Renders idle-loop frame i and pastes it into the target frame it was rendered from,
 * written as RGBA to out (at least width x height x 4 bytes). Returns 1, or 0. */
LE_EXPORT int le_render_drive_rgba(le_ctx* ctx, int i, uint8_t* out, size_t out_size);

/* Target frame `index` (0..NT-1) as RGB, decoded on first use. Owned by the context and
 * valid for its life; NULL on failure. */
LE_EXPORT const uint8_t* le_target_frame(le_ctx* ctx, int index);

/* The process-wide environment lock, recursive: code that sets environment variables the
 * core reads (the engine plug-in's open does) holds it around its reads and writes. Every
 * le_env_lock must be matched by le_env_unlock on the same thread. */
LE_EXPORT void le_env_lock(void);
LE_EXPORT void le_env_unlock(void);

#ifdef __cplusplus
}  /* extern "C" */

namespace le {
// Keypoint rows per frame that every renderer graph is fed.
constexpr int kHostKpRows = 21;
// Keypoint floats per frame: kHostKpRows rows of x, y, z.
constexpr int kKp = kHostKpRows * 3;
}  // namespace le
#endif

#endif /* LE_H */
