/* le_a2x: streaming audio-to-keypoint producer.
 *
 * Mono float audio at 16000 samples per second becomes, per 25 fps video frame (640 samples),
 * a target-frame index, that frame's source keypoints and driving keypoints (source plus a
 * predicted motion delta), 63 floats each. Decoding is lazy: avail and pull decode on demand.
 * The shared audio encoder is named by the environment variable W2V_ONNX.
 *
 *   le_a2x* a = le_a2x_create("/path/to/bundle", 4, NULL);   // NULL: see le_a2x_last_error()
 *   le_a2x_reset(a, 0, 1, 1);                                 // start 0, forwards, wrapping
 *   le_a2x_push(a, samples, n);                               // as audio arrives
 *   le_a2x_finish(a);                                         // end of the utterance
 *   int idx[8]; float src[8 * 63], drv[8 * 63];
 *   for (int got = 0; got < le_a2x_total(a);) {
 *     int k = le_a2x_pull(a, idx, src, drv, 8);                // ... render the k frames
 *     if (k == 0) break;  // after finish, 0 short of the total: decode failed, see last error
 *     got += k;
 *   }
 *   le_a2x_destroy(a);
 *
 * A producer has no lock: call it from one thread at a time. Error texts are per thread.
 */
#ifndef LE_A2X_H
#define LE_A2X_H

#include <stdint.h>

#define LE_A2X_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

typedef struct le_a2x le_a2x;

/* Opens the producer on the bundle directory `dir` (a2x_meta.json, a2x_pos.f32, a2x_norm.f32,
 * xs_target.bin, a2x_enc_stream.onnx, a2x_dec.onnx). `threads` < 1 or above the library's
 * thread count means the library's count; `ep` is accepted and not read. Returns a new producer
 * owned by the caller (free it with le_a2x_destroy), or NULL with le_a2x_last_error() set. */
LE_A2X_API le_a2x* le_a2x_create(const char* dir, int threads, const char* ep);

/* Frees the producer and everything it owns; NULL is accepted. The shared audio encoder stays. */
LE_A2X_API void le_a2x_destroy(le_a2x* a);

/* This thread's last le_a2x error ("" when none). Only failures write it; nothing clears it.
 * The text is owned by the library and valid until this thread's next failing le_a2x call. */
LE_A2X_API const char* le_a2x_last_error(void);

/* Starts a new utterance: drops pushed audio and decoded frames. Frame c since the reset gets the
 * target index start + c * direction (direction < 0 means -1, else +1), wrapping modulo NT when
 * `wrap` is non-zero, else bouncing at both ends. */
LE_A2X_API void le_a2x_reset(le_a2x* a, int start, int direction, int wrap);

/* Accepted for callers that tune eagerness; it has no effect on decoding. */
LE_A2X_API void le_a2x_set_eager(le_a2x* a, int value);

/* Appends n samples (copied; the caller keeps `samples`). Returns 1; n < 1 appends nothing and
 * returns 1. Returns -1 with the last error set only for a NULL producer or samples, or when
 * the audio cannot be stored. */
LE_A2X_API int le_a2x_push(le_a2x* a, const float* samples, int n);

/* Marks the end of the utterance: the remaining frames no longer wait for look-ahead audio. */
LE_A2X_API void le_a2x_finish(le_a2x* a);

/* -1 until finished; then the number of frames the utterance hands out: ceil(samples / 640),
 * at most the rows of the positional table (frames beyond it are never decoded). */
LE_A2X_API int le_a2x_total(le_a2x* a);

/* Decodes at most one step and returns the decoded frames not yet pulled (>= 0). A failed decode
 * sets the last error ("le_a2x extend: " and the reason) and counts only the frames decoded
 * before it; the step is retried on the next call. -1 for a NULL producer. */
LE_A2X_API int le_a2x_avail(le_a2x* a);

/* Hands out up to `max` frames into caller arrays: idx gets one index per frame, src and drv 63
 * floats per frame. Returns the count (0 when none is ready or max < 1). A failed decode sets
 * the last error ("le_a2x extend: " and the reason) and hands out only frames decoded before
 * it, so after finish a pull that returns 0 short of le_a2x_total reports a failure. -1 with the
 * last error set for a NULL producer or NULL arrays. */
LE_A2X_API int le_a2x_pull(le_a2x* a, int* idx, float* src, float* drv, int max);

/* As le_a2x_pull, and wn gets one value per frame (0 when the encoder has no wn output). */
LE_A2X_API int le_a2x_pull_wn(le_a2x* a, int* idx, float* src, float* drv, float* wn, int max);

/* Target frames NT; 0 for NULL. */
LE_A2X_API int le_a2x_nt(le_a2x* a);

/* 1 when the encoder has a second (wn) output, else 0. */
LE_A2X_API int le_a2x_width(le_a2x* a);

/* Loads the shared audio encoder ahead of time from `path`, or from W2V_ONNX when `path` is NULL
 * or empty. Returns 1 when it is loaded afterwards, else 0 with the last error set. */
LE_A2X_API int le_a2x_preload_w2v(const char* path);

/* Offline motion deltas of a whole buffer: F = ceil(n / 640) rows of 63 floats into `out`.
 * Returns F; 0 when n < 1; -2 when max_frames < F (nothing computed); -1 with the last error
 * set on failure (also when F exceeds the positional table). Streaming state is untouched. */
LE_A2X_API int le_a2x_deltas(le_a2x* a, const float* samples, int n, float* out, int max_frames);

/* As le_a2x_deltas, and `wn` gets F per-frame wn values. Returns -3 with the last error set when
 * the encoder has no wn output. */
LE_A2X_API int le_a2x_deltas_wn(le_a2x* a, const float* samples, int n, float* out, float* wn,
                                int max_frames);

#ifdef __cplusplus
}
#endif

#endif /* LE_A2X_H */
