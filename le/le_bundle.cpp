#include "le_bundle.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace le {

void halfToFloat(const uint16_t* src, float* dst, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const uint32_t h = src[i];
    const uint32_t sign = (h & 0x8000u) << 16;
    const uint32_t exp = (h >> 10) & 0x1fu;
    uint32_t mant = h & 0x3ffu;
    uint32_t bits;
    if (exp == 0x1fu) {
      bits = sign | 0x7f800000u | (mant << 13);
    } else if (exp != 0) {
      bits = sign | ((exp + 112u) << 23) | (mant << 13);
    } else if (mant == 0) {
      bits = sign;
    } else {
      // Subnormal half: normalise into a binary32 exponent.
      uint32_t e = 113;
      while (!(mant & 0x400u)) {
        mant <<= 1;
        --e;
      }
      bits = sign | (e << 23) | ((mant & 0x3ffu) << 13);
    }
    std::memcpy(&dst[i], &bits, sizeof bits);
  }
}

}  // namespace le
