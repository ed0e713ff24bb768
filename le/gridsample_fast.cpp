// Stand-in until the operator lands: nothing is registered and nothing rewritten, so
// graphs run ONNX Runtime's own GridSample.
#include "gridsample_fast.h"

#include <stdexcept>

namespace le {

void registerGridSampleFast(Ort::SessionOptions&) {}

bool graphHasBakedGridSampleFast(const std::vector<uint8_t>&) { return false; }

size_t rewriteGridSampleToFast(std::vector<uint8_t>&) { return 0; }

void gridsample_fast_band(const float*, const float*, float*, int, int, int, int, int) {
  throw std::runtime_error("gridsample_fast: not built");
}

void gridsample_fast(const float*, const float*, float*, int, int, int) {
  throw std::runtime_error("gridsample_fast: not built");
}

}  // namespace le
