// Image files: decoding to 8-bit RGB and writing 8-bit RGB PNG.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace le {

// Width and height from the file's header without decoding it; false when the file is
// missing or not an image stb can read.
bool imageInfo(const std::string& path, int& w, int& h);

// Decodes any image stb reads to w x h x 3 RGB bytes; throws "decode failed: " + path.
std::vector<uint8_t> loadImageRGB(const std::string& path, int& w, int& h);

// Writes w x h x 3 RGB bytes (row stride w x 3) as PNG; throws "png write failed: " + path.
void writePNG(const std::string& path, const uint8_t* rgb, int w, int h);

}  // namespace le
