// Tests of the scalar functions: sign handling of -0 and NaN in both modes, the tie and NaN rules of
// max/min/clamp, angle wrapping and the two camera helpers.
#include "core/scalar_math.h"

#include <gtest/gtest.h>

#include <limits>

#include "core/testing/math_test_helpers.h"

namespace qor {
namespace {

using testing::bits;
// Negating it as -kNaN flips only the sign bit, which the sign-bit modes below then read as
// negative.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(ScalarMath, SignByComparisonOrBySignBit) {
  // The comparison mode counts -0 as non-negative (since -0 >= 0) and a NaN as negative (every
  // comparison fails); the sign-bit mode reports -0 as -1 and reads a NaN by its sign bit.
  const struct { float x; bool comparison; float expected; } cases[] = {
      {2.0f, true, 1.0f},   {2.0f, false, 1.0f},   {-3.0f, true, -1.0f}, {-3.0f, false, -1.0f},
      {0.0f, true, 1.0f},   {0.0f, false, 1.0f},   {-0.0f, true, 1.0f},  {-0.0f, false, -1.0f},
      {kNaN, true, -1.0f},  {kNaN, false, 1.0f},   {-kNaN, false, -1.0f},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sign(c.x, c.comparison), c.expected) << std::hex << bits(c.x) << " comparison " << c.comparison;
}

TEST(ScalarMath, CopySignByComparisonOrBySignBit) {
  // With comparison, s = -0 passes s >= 0 and gives 3, while a NaN s fails it and gives -abs(-3) =
  // -3; the sign-bit mode takes -0 as negative and kNaN as positive.
  const struct { float x, s; bool comparison; float expected; } cases[] = {
      {3.0f, 1.0f, true, 3.0f},   {-3.0f, 1.0f, false, 3.0f},  {3.0f, -1.0f, true, -3.0f},
      {3.0f, -1.0f, false, -3.0f}, {3.0f, -0.0f, true, 3.0f},  {3.0f, -0.0f, false, -3.0f},
      {-3.0f, kNaN, true, -3.0f},  {-3.0f, kNaN, false, 3.0f},
  };
  for (const auto& c : cases)
    EXPECT_EQ(copy_sign(c.x, c.s, c.comparison), c.expected)
        << c.x << " sign of " << c.s << " comparison " << c.comparison;
}

TEST(ScalarMath, AbsClearsOnlyTheSignBit) {
  EXPECT_EQ(bits(abs(-0.0f)), 0u);
  EXPECT_EQ(abs(-2.5f), 2.5f);
  EXPECT_EQ(bits(abs(std::bit_cast<float>(0xFFC01234u))), 0x7FC01234u);  // NaN payload kept
}

TEST(ScalarMath, MaxMinKeepFirstArgumentOnTiesAndNaN) {
  EXPECT_EQ(max(1.0f, 2.0f), 2.0f);
  EXPECT_EQ(min(1.0f, 2.0f), 1.0f);
  // 0 > -0 is false, so max keeps its first argument; only the bit patterns tell -0 from 0.
  EXPECT_EQ(bits(max(-0.0f, 0.0f)), bits(-0.0f));
  EXPECT_EQ(bits(min(0.0f, -0.0f)), bits(0.0f));
  // Any comparison with NaN is false, so the NaN survives only as the first argument.
  EXPECT_TRUE(std::isnan(max(kNaN, 1.0f)));
  EXPECT_EQ(max(1.0f, kNaN), 1.0f);
  EXPECT_TRUE(std::isnan(min(kNaN, 1.0f)));
  EXPECT_EQ(min(1.0f, kNaN), 1.0f);
  EXPECT_EQ(max(3u, 7u), 7u);
}

TEST(ScalarMath, Clamp) {
  const struct { float x, lo, hi, expected; } cases[] = {
      {0.5f, 0.0f, 1.0f, 0.5f}, {-2.0f, 0.0f, 1.0f, 0.0f}, {7.0f, 0.0f, 1.0f, 1.0f}, {1.0f, 1.0f, 1.0f, 1.0f}};
  for (const auto& c : cases) EXPECT_EQ(clamp(c.x, c.lo, c.hi), c.expected) << c.x;
  // max(NaN, -1) keeps the NaN and min then keeps it again.
  EXPECT_TRUE(std::isnan(clamp(kNaN, -1.0f, 1.0f)));
}

TEST(ScalarMath, FmodPositiveAndAngleWrapping) {
  const struct { float a, b, expected; } cases[] = {
      {5.0f, 3.0f, 2.0f}, {-1.0f, 3.0f, 2.0f}, {-3.0f, 3.0f, 0.0f}, {-7.5f, 2.0f, 0.5f}, {0.25f, 1.0f, 0.25f}};
  for (const auto& c : cases) EXPECT_EQ(fmod_positive(c.a, c.b), c.expected) << c.a << " mod " << c.b;

  EXPECT_NEAR(wrap_angle_two_pi(-kHalfPi), 3.0f * kHalfPi, 1e-6f);
  EXPECT_NEAR(wrap_angle_two_pi(kTwoPi + 0.5f), 0.5f, 1e-6f);
  EXPECT_NEAR(wrap_angle_pi(kPi + 0.5f), 0.5f, 1e-6f);
  EXPECT_NEAR(wrap_angle_pi(-0.5f), kPi - 0.5f, 1e-6f);
}

TEST(ScalarMath, PixelSpreadAngle) {
  // tan(pi/4) = 1, so atan(2 * 1 / 2) = pi/4, times the factor 0.5 / 1 + 0.5 = 1.
  EXPECT_NEAR(pixel_spread_angle(kHalfPi, 1.0f, 2), kPi / 4.0f, 1e-6f);
  // A wider image narrows the factor from 1 toward 0.5.
  EXPECT_NEAR(pixel_spread_angle(kHalfPi, 2.0f, 2), kPi / 4.0f * 0.75f, 1e-6f);
  EXPECT_NEAR(pixel_spread_angle(kHalfPi, 1.0f, 1000), std::atan(2.0f / 1000.0f), 1e-9f);
}

TEST(ScalarMath, DepthBufferParamsAndSigmoid) {
  const float4 p = depth_buffer_params(2.0f, 8.0f);
  // For a = 2, b = 8: 1 - 4 = -3, 8/2 = 4, 1/8 - 1/2 = -0.375, 1/2 = 0.5, all exact in binary.
  EXPECT_EQ(p, float4(-3.0f, 4.0f, -0.375f, 0.5f));
  EXPECT_EQ(sigmoid(0.0f), 0.5f);
  // exp(-1000) underflows to 0, so the quotient is exactly 1 / 1.
  EXPECT_EQ(sigmoid(1000.0f), 1.0f);
  EXPECT_EQ(sigmoid(-1000.0f), 0.0f);  // exp overflows to infinity; the result is 0, not NaN
}

}  // namespace
}  // namespace qor
