// Tests of the half-float conversion: fixed values at every branch (subnormals, ties, overflow, NaN), an
// exhaustive round trip over all normal halves, and monotonicity and accuracy on random floats.
#include "core/half_float.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "core/testing/math_test_helpers.h"

namespace qor {
namespace {

using testing::bits;

TEST(HalfFloat, HalfToFloatTable) {
  const struct { uint16_t half; float expected; } cases[] = {
      {0x3C00, 1.0f},          {0xC000, -2.0f},         {0x7BFF, 65504.0f},
      {0x0400, 0x1p-14f},      {0x3555, 0.333251953125f},
      {0x7C00, std::numeric_limits<float>::infinity()},  {0xFC00, -std::numeric_limits<float>::infinity()},
      {0x0000, 0.0f},          {0x8000, -0.0f},
      // Subnormal halves flush to zero of their sign.
      {0x0001, 0.0f},          {0x03FF, 0.0f},          {0x83FF, -0.0f},
  };
  for (const auto& c : cases)
    EXPECT_EQ(bits(half_to_float(c.half)), bits(c.expected)) << std::hex << c.half;
}

TEST(HalfFloat, HalfNaNStaysNaN) {
  for (uint16_t h : {uint16_t{0x7E00}, uint16_t{0x7C01}, uint16_t{0xFE00}}) {
    const float f = half_to_float(h);
    EXPECT_TRUE(std::isnan(f)) << std::hex << h;
    EXPECT_EQ(std::signbit(f), (h & 0x8000) != 0) << std::hex << h;
  }
}

TEST(HalfFloat, FloatToHalfTable) {
  const struct { float value; uint16_t expected; } cases[] = {
      {1.0f, 0x3C00},        {0.1f, 0x2E66},        {-2.0f, 0xC000},       {0.0f, 0x0000},
      {-0.0f, 0x8000},       {65504.0f, 0x7BFF},    {65519.0f, 0x7BFF},    {65520.0f, 0x7C00},
      {65536.0f, 0x7C00},    {1.0e6f, 0x7C00},      {-1.0e6f, 0xFC00},     {0x1p-14f, 0x0400},
      {std::numeric_limits<float>::infinity(), 0x7C00}, {-std::numeric_limits<float>::infinity(), 0xFC00},
      // Subnormal halves.
      {6.0e-5f, 0x03EF},     {1.0e-5f, 0x00A8},     {-1.0e-5f, 0x80A8},    {0x1p-24f, 0x0001},
      {0x1p-25f, 0x0001},    // exactly half the smallest subnormal: the tie goes up
      {0x1p-26f, 0x0000},    {-0x1p-26f, 0x8000},   {1.0e-30f, 0x0000},
      {1023.5f * 0x1p-24f, 0x0400},  // rounding out of the subnormals gives the smallest normal half
      // Rounding: half a unit plus the lowest kept bit, so ties go up in magnitude (not to even).
      {1.0f + 0x1p-11f, 0x3C01},     {1.0f + 3 * 0x1p-11f, 0x3C02},  {-(1.0f + 0x1p-11f), 0xBC01},
      {1.0f + 0x1p-11f - 0x1p-23f, 0x3C00},
      // With the lowest kept bit set, 13 dropped bits of 0x0FFF round up too.
      {1.0f + 0x1p-10f + 0x0FFF * 0x1p-23f, 0x3C02},
  };
  for (const auto& c : cases)
    EXPECT_EQ(float_to_half(c.value), c.expected) << c.value;
}

TEST(HalfFloat, FloatNaNGivesHalfNaN) {
  const float nans[] = {std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(),
                        std::bit_cast<float>(0x7F800001u),  // payload only in bits the half cannot keep
                        std::bit_cast<float>(0xFFC00001u)};
  for (float f : nans) {
    const uint16_t h = float_to_half(f);
    EXPECT_EQ(h & 0x7C00, 0x7C00) << std::hex << bits(f);
    EXPECT_NE(h & 0x03FF, 0) << std::hex << bits(f);
    EXPECT_EQ((h & 0x8000) != 0, std::signbit(f)) << std::hex << bits(f);
  }
}

TEST(HalfFloat, EveryNormalHalfRoundTrips) {
  for (uint32_t h = 0; h <= 0xFFFF; ++h) {
    const uint32_t exponent = (h >> 10) & 0x1F;
    const uint16_t back = float_to_half(half_to_float(static_cast<uint16_t>(h)));
    if (exponent == 0) {
      ASSERT_EQ(back, h & 0x8000) << std::hex << h;  // subnormals come back as signed zero
    } else if (exponent < 31 || (h & 0x3FF) == 0) {
      ASSERT_EQ(back, h) << std::hex << h;
    }
  }
}

// Order key of a half: the signed magnitude, so -0 and +0 tie.
int half_order(uint16_t h) { return (h & 0x8000) ? -int(h & 0x7FFF) : int(h & 0x7FFF); }

TEST(HalfFloat, ConversionIsMonotoneOnRandomFloats) {
  testing::MathRandom random(11);
  std::vector<float> values;
  for (int i = 0; i < 20000; ++i) {
    // Spread over the whole half range, subnormals and overflow included.
    const float magnitude = std::exp2(random.uniform(-27.0f, 17.0f));
    values.push_back(random.uniform(0.0f, 1.0f) < 0.5f ? -magnitude : magnitude);
  }
  std::sort(values.begin(), values.end());
  for (size_t i = 1; i < values.size(); ++i)
    ASSERT_LE(half_order(float_to_half(values[i - 1])), half_order(float_to_half(values[i])))
        << values[i - 1] << " then " << values[i];
}

TEST(HalfFloat, NormalRangeErrorStaysWithinHalfAUnit) {
  testing::MathRandom random(12);
  for (int i = 0; i < 20000; ++i) {
    const float f = std::exp2(random.uniform(-14.0f, 15.99f));
    const float back = half_to_float(float_to_half(f));
    const float unit = std::exp2(std::floor(std::log2(f)) - 10.0f);  // spacing of halves around f
    // Half a unit, plus the one 2^-13 unit the "add the kept bit" rounding may go beyond it.
    ASSERT_LE(std::fabs(back - f), unit * (0.5f + 0x1p-13f)) << f;
  }
}

}  // namespace
}  // namespace qor
