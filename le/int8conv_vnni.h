// The custom operator com.vantorix.int8::Int8ConvVNNI: int8 convolution with per-call
// quantisation of its input and exact int32 accumulation.
#pragma once

#include <onnxruntime_cxx_api.h>

namespace le {

// Makes Int8ConvVNNI available to sessions built from `options`; throws Ort::Exception.
void registerInt8ConvVNNI(Ort::SessionOptions& options);

}  // namespace le
