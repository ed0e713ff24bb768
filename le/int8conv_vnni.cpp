// Stand-in until the operator lands: int8 graphs need the real kernel.
#include "int8conv_vnni.h"

namespace le {

void registerInt8ConvVNNI(Ort::SessionOptions&) {}

}  // namespace le
