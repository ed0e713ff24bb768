/* Stand-in declarations of the a2x producer's C API, for building the plug-in and its
 * stub core until the core's own header is in the tree (le/ comes first on the path). */
#ifndef LE_A2X_H
#define LE_A2X_H

#include <stddef.h>

#ifndef LE_EXPORT
#define LE_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct le_a2x le_a2x;

LE_EXPORT le_a2x* le_a2x_create(const char* dir, int threads, const char* ep);
LE_EXPORT void le_a2x_destroy(le_a2x* a);
LE_EXPORT const char* le_a2x_last_error(void);
LE_EXPORT void le_a2x_reset(le_a2x* a, int start, int direction, int wrap);
LE_EXPORT int le_a2x_push(le_a2x* a, const float* samples, int n);
LE_EXPORT void le_a2x_finish(le_a2x* a);
LE_EXPORT int le_a2x_total(le_a2x* a);
LE_EXPORT int le_a2x_pull(le_a2x* a, int* index, float* source, float* driving, int max);

#ifdef __cplusplus
}
#endif

#endif /* LE_A2X_H */
