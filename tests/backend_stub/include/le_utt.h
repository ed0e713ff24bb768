/* Stand-in declarations of the utterance session's C API, for building the plug-in and its
 * stub core until the core's own header is in the tree (le/ comes first on the path). */
#ifndef LE_UTT_H
#define LE_UTT_H

#include <stddef.h>
#include <stdint.h>

#include "le.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct le_utt le_utt;

typedef struct le_utt_opts {
  const char* motion_dir;
  int32_t threads;
  const char* ep;
  const char* steady_model;
  int32_t eager;
  double silence_s;
  int32_t ramp_end_frames;
  int32_t ramp_interrupt_frames;
} le_utt_opts;

typedef struct le_utt_frame_info {
  uint64_t seq;
  uint32_t kind;
  uint32_t frame_index;
  int32_t speech_seq;
} le_utt_frame_info;

LE_EXPORT le_utt* le_utt_create(le_ctx* ctx, const le_utt_opts* opts);
LE_EXPORT void le_utt_destroy(le_utt* u);
LE_EXPORT const char* le_utt_last_error(void);
LE_EXPORT int le_utt_ready(le_utt* u);
LE_EXPORT int le_utt_push_audio(le_utt* u, const int16_t* samples, int n);
LE_EXPORT void le_utt_end_utterance(le_utt* u);
LE_EXPORT void le_utt_interrupt(le_utt* u);
LE_EXPORT int le_utt_pull_frame(le_utt* u, uint8_t* rgb, size_t capacity, le_utt_frame_info* info);

#ifdef __cplusplus
}
#endif

#endif /* LE_UTT_H */
