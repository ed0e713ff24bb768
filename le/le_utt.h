/* le_utt: the real-time utterance session on a render context.
 *
 * The host pushes 16-bit PCM at its own pace, marks or interrupts utterances and pulls
 * finished RGB frames one at a time. Between utterances the session publishes the bundle's
 * target frames unchanged; during speech it renders frames from its motion producer; after
 * speech it renders a short ramp back to rest. The session never runs ahead of the host by
 * more than 8 published frames and has no frame clock: the host paces output.
 *
 *   le_utt* u = le_utt_open(ctx, "/path/to/bundle");        // NULL: see le_utt_last_error()
 *   while (le_utt_ready(u) == 0) wait_a_little();            // -1: no producer (idle only)
 *   le_utt_push_audio(u, pcm, n);                            // as audio arrives
 *   le_utt_end_utterance(u);                                 // or let the silence timeout end it
 *   le_utt_frame_info fi;
 *   if (le_utt_pull_frame(u, rgb, w * h * 3, &fi)) show(rgb, fi.kind);   // at 25 fps
 *   le_utt_destroy(u);                                       // before le_destroy(ctx)
 *
 * Every call may come from any host thread, except that le_utt_destroy must not overlap
 * another call on the same session. Error texts are per calling thread.
 */
#ifndef LE_UTT_H
#define LE_UTT_H

#include <stddef.h>
#include <stdint.h>

#define LE_UTT_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

struct le_ctx;
typedef struct le_utt le_utt;

/* Frame kinds (le_utt_frame_info.kind). */
enum {
  LE_UTT_FRAME_IDLE = 0,   /* a target frame published unchanged */
  LE_UTT_FRAME_SPEECH = 1, /* rendered from the producer's motion */
  LE_UTT_FRAME_RAMP = 2    /* rendered on the way back to the target keypoints */
};

/* Session states (le_utt_stats.state). */
enum {
  LE_UTT_STATE_IDLE = 0,
  LE_UTT_STATE_STARTING = 1, /* an utterance is open, no speech frame rendered yet */
  LE_UTT_STATE_SPEAKING = 2,
  LE_UTT_STATE_RAMP = 3
};

/* Options; zero or NULL fields take their defaults. */
typedef struct le_utt_opts {
  const char* motion_dir;   /* producer files and xs_target.bin; required */
  int32_t threads;          /* producer threads; < 1: the context's count */
  const char* ep;           /* provider text for the producer; NULL: "" */
  const char* steady_model; /* batched renderer key; NULL/"": "b24_fp32"; "-": none */
  int32_t eager;            /* -2: hybrid; < 1: default; >= 1: fixed eagerness */
  double silence_s;         /* end-of-speech timeout; 0: 0.6 s; < 0: none */
  int32_t ramp_end_frames;       /* ramp after an utterance; < 1: 6 */
  int32_t ramp_interrupt_frames; /* ramp after an interrupt; < 1: 4 */
} le_utt_opts;

/* What le_utt_pull_frame reports with each frame. */
typedef struct le_utt_frame_info {
  uint64_t seq;         /* publish order; frames dropped by an interrupt leave gaps */
  uint32_t kind;        /* LE_UTT_FRAME_* */
  uint32_t frame_index; /* the target frame the frame was pasted into */
  int32_t speech_seq;   /* 0, 1, 2 ... within an utterance's speech; -1 otherwise */
} le_utt_frame_info;

typedef struct le_utt_stats {
  uint64_t frames_pulled;
  uint64_t speech_frames_pulled;
  uint64_t utterances;           /* utterances whose first speech frame was published */
  double first_frame_latency_ms; /* latest such utterance: first push to that publish */
  double render_ms_ema;          /* moving average of speech render + composite time */
  int32_t state;                 /* LE_UTT_STATE_* at the call */
} le_utt_stats;

/* Starts a session on `ctx`, which the session borrows and which must outlive it. Returns
 * at once with the producer still loading (see le_utt_ready). Returns a new session owned by
 * the caller (free it with le_utt_destroy), or NULL with le_utt_last_error() set. */
LE_UTT_API le_utt* le_utt_create(struct le_ctx* ctx, const le_utt_opts* opts);

/* le_utt_create with every option at its default and the given motion directory. */
LE_UTT_API le_utt* le_utt_open(struct le_ctx* ctx, const char* motion_dir);

/* 1 once the producer is loaded, 0 while loading, -1 when loading failed (the reason then
 * becomes this thread's last error) or for NULL. Audio pushed before 1 is dropped. */
LE_UTT_API int le_utt_ready(le_utt* u);

/* Appends n samples (copied) and refreshes the silence timer; n = 0 only refreshes it.
 * Returns 1, or 0 with the last error set for a NULL session or samples, or n < 0. */
LE_UTT_API int le_utt_push_audio(le_utt* u, const int16_t* samples, int n);

/* Ends the open utterance (or the one the next audio opens in the same step). NULL: ignored. */
LE_UTT_API void le_utt_end_utterance(le_utt* u);

/* Abandons the utterance: drops pending audio and every unpulled frame, then ramps back from
 * the frame the host pulled last. NULL: ignored. */
LE_UTT_API void le_utt_interrupt(le_utt* u);

/* Published frames not yet pulled (0..8); 0 for NULL. */
LE_UTT_API int le_utt_frames_available(le_utt* u);

/* Copies the oldest published frame (W x H x 3 bytes, RGB, row-major) into `rgb` and fills
 * `info` when it is non-NULL. Returns 1; 0 when no frame is ready (no error recorded), and 0
 * with the last error set for a NULL session or buffer or a capacity below the frame's size
 * (the frame then stays). */
LE_UTT_API int le_utt_pull_frame(le_utt* u, uint8_t* rgb, size_t capacity, le_utt_frame_info* info);

/* Copies the statistics into `out`; nothing when either pointer is NULL. */
LE_UTT_API void le_utt_get_stats(le_utt* u, le_utt_stats* out);

/* Frames the session lost to a failure (a render, a composite, a target frame that does not
 * decode, a producer frame index outside the bundle); -1 for NULL. When err is non-NULL and
 * err_len > 0, writes the latest failure text ("" when none) as at most err_len - 1 bytes
 * and a NUL. */
LE_UTT_API int64_t le_utt_failures(le_utt* u, char* err, int err_len);

/* Stops and joins the session's threads (waiting for a model load in progress) and frees the
 * session with everything it owns; the context stays. NULL: ignored. */
LE_UTT_API void le_utt_destroy(le_utt* u);

/* This thread's last le_utt error ("" when none); valid until this thread's next le_utt call. */
LE_UTT_API const char* le_utt_last_error(void);

#ifdef __cplusplus
}
#endif

#endif /* LE_UTT_H */
