// The render context behind the le_* C API, reached directly by the utterance session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "le.h"
#include "le_bundle.h"
#include "le_paste.h"
#include "le_renderer.h"

namespace le {

// Zero-filled anonymous memory that commits pages only when they are written, so a
// cache of every target frame costs what is decoded, not NT x H x W x 3 up front.
class ZeroPages {
 public:
  // Throws when `bytes` cannot be reserved.
  explicit ZeroPages(size_t bytes);
  ZeroPages(const ZeroPages&) = delete;
  ZeroPages& operator=(const ZeroPages&) = delete;
  ~ZeroPages();
  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace le

struct le_ctx {
  le::Manifest manifest;
  le::Identity identity;
  le::Drive drive;
  std::unique_ptr<le::Renderer> renderer;
  std::unique_ptr<le::Paste> paste;
  int32_t threads;
  std::string ep;
  size_t frameBytes;  // H x W x 3
  le::ZeroPages targets;
  std::vector<uint8_t> target_loaded;
  std::vector<uint8_t> paste_buf;
  const float* last_crop = nullptr;

  // threads >= 1; throws std::runtime_error with the failing step's text.
  le_ctx(const std::string& bundleDir, const std::string& modelKey, int threads, const std::string& ep);

  // Target frame i (0 <= i < NT) as RGB, decoded on first use; throws for an index out
  // of range, a file that does not decode or one of another size than W x H.
  const uint8_t* target(int i);
};
