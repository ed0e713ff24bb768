/*
 * Wraps stb's image reader and writer, whose function bodies are compiled here through the two
 * IMPLEMENTATION macros; defining them in a second source file would duplicate the symbols.
 */
#include "le_image.h"

#include <cstdint>
#include <memory>
#include <stdexcept>

// Third-party implementation: its own warnings are not ours to fix.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#define STB_IMAGE_IMPLEMENTATION
#include <stb_image.h>
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>
#pragma GCC diagnostic pop

namespace le {

bool imageInfo(const std::string& path, int& w, int& h) {
  int comp = 0;
  return stbi_info(path.c_str(), &w, &h, &comp) != 0;
}

std::vector<uint8_t> loadImageRGB(const std::string& path, int& w, int& h) {
  int comp = 0;
  // Asking for 3 channels makes stb convert grey or RGBA files to RGB. The deleter frees stb's
  // buffer even when the copy below throws.
  std::unique_ptr<stbi_uc, void (*)(void*)> pixels(stbi_load(path.c_str(), &w, &h, &comp, 3), stbi_image_free);
  if (!pixels || w < 1 || h < 1) throw std::runtime_error("decode failed: " + path);
  const size_t n = size_t(w) * size_t(h) * 3;  // stb refuses images whose byte count overflows int
  return std::vector<uint8_t>(pixels.get(), pixels.get() + n);
}

void writePNG(const std::string& path, const uint8_t* rgb, int w, int h) {
  // The width limit keeps the int row stride w x 3 from overflowing: 715,827,882 is the largest
  // width accepted.
  if (!rgb || w < 1 || h < 1 || w > INT32_MAX / 3 ||
      !stbi_write_png(path.c_str(), w, h, 3, rgb, w * 3))
    throw std::runtime_error("png write failed: " + path);
}

}  // namespace le
