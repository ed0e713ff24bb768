#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "le_bundle.h"

namespace {

float widen(uint16_t h) {
  float f;
  le::halfToFloat(&h, &f, 1);
  return f;
}

TEST(HalfToFloat, SpecialValues) {
  EXPECT_EQ(widen(0x3c00), 1.0f);
  EXPECT_EQ(widen(0xfc00), -INFINITY);
  EXPECT_EQ(widen(0x0001), std::ldexp(1.0f, -24));
}

}  // namespace
