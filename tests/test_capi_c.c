/* The public headers compile as C and the shared library links from C: the documented
 * calls answer bad arguments without a bundle. */
#include <stdio.h>
#include <string.h>

#include "le.h"

/* Calls C entry points with null or too-small arguments and checks the return value, and for some
   also the error text. A failed check prints its label to stderr and adds to this counter instead
   of stopping, so one run reports every mismatch; main turns a non-zero count into exit status 1. */
static int failures = 0;

static void check(int ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "FAIL: %s\n", what);
    ++failures;
  }
}

int main(void) {
  char buf[8] = "keep";
  check(le_host_kp_rows() == 21, "le_host_kp_rows");
  /* Must stay ahead of the failing calls below, which set the text. */
  check(strcmp(le_last_error(), "") == 0, "fresh last error");
  check(le_create(NULL, "b1_fp32", 1, NULL) == NULL, "le_create NULL dir");
  check(strcmp(le_last_error(), "le_create: NULL bundle_dir/model_key") == 0, "le_create text");
  check(le_nt(NULL) == 0 && le_width(NULL) == 0 && le_height(NULL) == 0 && le_crop(NULL) == 0 &&
            le_drive_frames(NULL) == 0,
        "accessors on NULL");
  check(le_render_kp_crop(NULL, 0, NULL, NULL) == NULL, "le_render_kp_crop NULL");
  check(strcmp(le_last_error(), "le_render_kp_crop: bad args") == 0, "le_render_kp_crop text");
  check(le_render_drive_crop(NULL, 0) == NULL, "le_render_drive_crop NULL");
  check(le_paste_crop(NULL, 0, NULL, NULL, 0) == 0, "le_paste_crop NULL");
  check(le_paste_last(NULL, 0) == NULL, "le_paste_last NULL");
  check(le_render_kp_rgba(NULL, 0, NULL, NULL, NULL, 0) == 0, "le_render_kp_rgba NULL");
  check(le_render_drive_rgba(NULL, 0, NULL, 0) == 0, "le_render_drive_rgba NULL");
  check(le_target_frame(NULL, 0) == NULL, "le_target_frame NULL");
  check(strcmp(le_last_error(), "le_target_frame: bad args") == 0, "le_target_frame text");
  /* buf starts as "keep", so an empty first byte shows the call cleared it; && makes the call run
     before buf is read. */
  check(le_bundle_resolve_member("/nonexistent", "P.f16", buf, 2) == -1 && buf[0] == '\0', "resolve too small");
  check(le_bundle_resolve_member("/", "P.f16", NULL, 4) == -1, "resolve NULL out");
  le_destroy(NULL);
  return failures ? 1 : 0;
}
