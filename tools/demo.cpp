// Renders the idle loop of a bundle through the C API and writes each frame as PNG.
//   facecore_demo <bundle-dir> <out-dir> [frames] [model-key]
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "le.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wunused-function"
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#include <stb_image_write.h>
#pragma GCC diagnostic pop

namespace {

// Owns the handle from le_create, so the error returns in main after creation, as well as the
// normal end, go through le_destroy without a call of their own. Copying a Context would destroy
// the same handle twice.
struct Context {
  le_ctx* p;
  ~Context() { le_destroy(p); }
};

double msSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 5) {
    std::fprintf(stderr, "usage: %s <bundle-dir> <out-dir> [frames] [model-key]\n", argv[0]);
    return 2;
  }
  const std::string outDir = argv[2];
  // Text that is not a number gives 0, in which case the loop below writes nothing and the program
  // still returns 0.
  const int want = argc > 3 ? std::atoi(argv[3]) : 25;
  const char* key = argc > 4 ? argv[4] : "b1_fp32";
  // An existing path is accepted so that reruns can overwrite their frames. Only the last path
  // component is created; a missing parent ends here.
  if (mkdir(outDir.c_str(), 0755) != 0 && errno != EEXIST) {
    std::perror(outDir.c_str());
    return 1;
  }
  auto t0 = std::chrono::steady_clock::now();
  Context ctx{le_create(argv[1], key, 4, nullptr)};
  if (!ctx.p) {
    std::fprintf(stderr, "demo: %s\n", le_last_error());
    return 1;
  }
  const int w = le_width(ctx.p), h = le_height(ctx.p), idle = le_drive_frames(ctx.p);
  std::printf("context: %d frames of %dx%d, crop %d, %d idle frames, model %s (%.0f ms)\n", le_nt(ctx.p), w, h,
              le_crop(ctx.p), idle, key, msSince(t0));
  // Besides reporting an empty loop, this keeps the modulo below from dividing by zero.
  if (idle < 1) {
    std::fprintf(stderr, "demo: the bundle has no idle loop\n");
    return 1;
  }
  // Four bytes per pixel, widened before multiplying so the product is not computed in int. The
  // one buffer is reused for every frame.
  std::vector<uint8_t> rgba(size_t(w) * size_t(h) * 4);
  for (int i = 0; i < want; ++i) {
    t0 = std::chrono::steady_clock::now();
    // Wraps around when more frames are wanted than the loop has: with 10 idle frames, output 12
    // shows idle frame 2.
    const int f = i % idle;
    if (!le_render_drive_rgba(ctx.p, f, rgba.data(), rgba.size())) {
      std::fprintf(stderr, "demo: %s\n", le_last_error());
      return 1;
    }
    // Taken before the PNG is written, so encoding and disk time stay out of the figure.
    const double ms = msSince(t0);
    char name[32];
    std::snprintf(name, sizeof name, "/frame_%04d.png", i);
    const std::string path = outDir + name;
    if (!stbi_write_png(path.c_str(), w, h, 4, rgba.data(), w * 4)) {
      std::fprintf(stderr, "demo: cannot write %s\n", path.c_str());
      return 1;
    }
    std::printf("frame %d: idle frame %d rendered and pasted in %.1f ms -> %s\n", i, f, ms, path.c_str());
  }
  return 0;
}
