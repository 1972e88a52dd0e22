// Tests of the vector operations: normalisation of zero and NaN and of vectors of any finite magnitude, the
// cross product's orientation and perpendicularity, sign flips of -float4, the uv to NDC mapping and the
// finiteness of a float3.
#include "core/vector_math.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "core/testing/math_test_helpers.h"

namespace qor {
namespace {

using testing::bits;
using testing::near3;

TEST(VectorMath, NormalizeGivesUnitOrZero) {
  const struct { float3 v, expected; } cases[] = {
      {{3, 4, 0}, {0.6f, 0.8f, 0}},
      {{0, 0, -2}, {0, 0, -1}},
      {{0, 0, 0}, {0, 0, 0}},
      {{1e-30f, 0, 0}, {0, 0, 0}},  // the squared length underflows to 0
      {{std::numeric_limits<float>::quiet_NaN(), 1, 0}, {0, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_TRUE(near3(normalize(c.v), c.expected, 1e-7f)) << c.v.x << " " << c.v.y;
  EXPECT_FLOAT_EQ(length(float3(2, 3, 6)), 7.0f);
}

// A finite vector of any magnitude, huge or subnormal, gives a unit vector of its direction and its length;
// zero, infinite and NaN vectors give zero. Checked against double precision on a table and on random vectors
// over the whole exponent range.
TEST(VectorMath, NormalizeScaledGivesUnitAndLengthForEveryFiniteVector) {
  // The infinity, NaN and largest float build the edge cases below; kMax also marks the lengths
  // that must come out infinite.
  constexpr float kInf = std::numeric_limits<float>::infinity();
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kMax = std::numeric_limits<float>::max();
  // length starts at -1, so a call that never writes it fails the length check; every result is
  // compared with a reference computed in double precision.
  const auto check = [&](const float3& v) {
    float length = -1.0f;
    const float3 u = normalize_scaled(v, length);
    // Squares of floats, from 1e-90 up to about 1e77, stay inside the double range, so this
    // reference length neither overflows nor underflows where the float computation would.
    const double exact = std::sqrt(double(v.x) * v.x + double(v.y) * v.y + double(v.z) * v.z);
    EXPECT_NEAR(double(u.x) * u.x + double(u.y) * u.y + double(u.z) * u.z, 1.0, 1e-6);
    // For {kMax, kMax, kMax} the true length is kMax times sqrt(3), past the float range, so
    // largest * scaledLength rounds to infinity.
    if (exact > kMax)
      EXPECT_EQ(length, kInf);
    else  // a subnormal length holds fewer bits: within one step of the smallest subnormal
      EXPECT_NEAR(length, exact, std::max(exact * 1e-6, 1.5e-45));
    // The reference direction, rounded to float, that u must match component by component.
    const float3 d = {float(v.x / exact), float(v.y / exact), float(v.z / exact)};
    EXPECT_TRUE(near3(u, d, 1e-6f)) << u.x << " " << u.y << " " << u.z;
  };
  // Worked case: {3e38, -3e38, 3e38} has largest 3e38 and scaled (1, -1, 1), whose length is
  // sqrt(3); the unit vector is about (0.577, -0.577, 0.577) and the length is infinite.
  const float3 finite[] = {{3, 4, 0},        {0, 0, -3e38f},     {3e38f, -3e38f, 3e38f}, {kMax, kMax, kMax},
                           {0, 1e-30f, 0},   {1e-40f, 0, -1e-45f}, {1e-45f, 1e-45f, 0},  {-2e-38f, 3e38f, 1e-45f}};
  for (const float3& v : finite) {
    SCOPED_TRACE(std::to_string(v.x) + " " + std::to_string(v.y) + " " + std::to_string(v.z));
    check(v);
  }
  float length = -1.0f;
  // The zero vector fails largest > 0, so both the result and the length are zero.
  EXPECT_EQ(normalize_scaled(float3{0, 0, 0}, length), float3(0, 0, 0));
  EXPECT_EQ(length, 0.0f);
  // std::fmax skips a NaN argument, so {kNaN, 1, 0} gets largest 1; it is the is_finite check that
  // turns these vectors into zero.
  const float3 unusable[] = {{kInf, 0, 0}, {kNaN, 1, 0}, {0, -kInf, kNaN}};
  for (const float3& v : unusable) {
    length = -1.0f;
    EXPECT_EQ(normalize_scaled(v, length), float3(0, 0, 0)) << v.x << " " << v.y;
    EXPECT_EQ(length, 0.0f);
  }
  // A fixed seed makes every run draw the same 2000 vectors, so a failure can be reproduced.
  std::mt19937 random(7);
  std::uniform_real_distribution<float> mantissa(-1.0f, 1.0f);
  // Exponents from -149 to 128 reach from the subnormals up to the top of the float range.
  std::uniform_int_distribution<int> exponent(-149, 128);
  for (int i = 0; i < 2000; ++i) {
    const float3 v = {std::ldexp(mantissa(random), exponent(random)), std::ldexp(mantissa(random), exponent(random)),
                      std::ldexp(mantissa(random), exponent(random))};
    // A zero vector is skipped because the reference would divide by an exact length of 0.
    if (!is_finite(v) || (v.x == 0 && v.y == 0 && v.z == 0)) continue;
    SCOPED_TRACE(i);
    check(v);
  }
}

TEST(VectorMath, IsFiniteRefusesAnInfinityOrNaNInAnyComponent) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kMax = std::numeric_limits<float>::max();
  // The largest float and the subnormal 1e-45 both count as finite.
  const struct { float3 v; bool finite; } cases[] = {
      {{0, 0, 0}, true},     {{kMax, -kMax, 1e-45f}, true}, {{kInf, 0, 0}, false},
      {{0, -kInf, 0}, false}, {{0, 0, kNaN}, false},         {{kNaN, kInf, -kInf}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_finite(c.v), c.finite) << c.v.x << " " << c.v.y << " " << c.v.z;
}

TEST(VectorMath, CrossIsRightHandedAndPerpendicular) {
  // Worked case: (1,2,3) x (4,5,6) = (2*6 - 3*5, 3*1*4/4*... ) is avoided; the components are 12 -
  // 15 = -3, 12 - 6 = 6 and 5 - 8 = -3. Parallel inputs give the zero vector.
  const struct { float3 a, b, expected; } cases[] = {
      {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
      {{0, 1, 0}, {0, 0, 1}, {1, 0, 0}},
      {{0, 0, 1}, {1, 0, 0}, {0, 1, 0}},
      {{0, 1, 0}, {1, 0, 0}, {0, 0, -1}},
      {{1, 2, 3}, {2, 4, 6}, {0, 0, 0}},
      {{1, 2, 3}, {4, 5, 6}, {-3, 6, -3}},
  };
  for (const auto& c : cases) EXPECT_EQ(cross(c.a, c.b), c.expected);

  testing::MathRandom random(3);
  for (int i = 0; i < 500; ++i) {
    const float3 a = random.unit_vector(), b = random.unit_vector();
    const float3 c = cross(a, b);
    ASSERT_NEAR(dot(c, a), 0.0f, 1e-6f);
    ASSERT_NEAR(dot(c, b), 0.0f, 1e-6f);
    // A zero tolerance holds because products commute exactly and x - y is exactly -(y - x) in
    // IEEE rounding; with no contraction, no fused rounding differs between the two orders.
    ASSERT_TRUE(near3(cross(b, a), -c, 0.0f));
  }
}

TEST(VectorMath, ComponentWiseOperators) {
  const float3 a{1, -2, 3}, b{4, 5, -6};
  EXPECT_EQ(a + b, float3(5, 3, -3));
  EXPECT_EQ(a - b, float3(-3, -7, 9));
  EXPECT_EQ(a * b, float3(4, -10, -18));
  EXPECT_EQ(a * 2.0f, float3(2, -4, 6));
  EXPECT_EQ(a / 2.0f, float3(0.5f, -1, 1.5f));
  EXPECT_EQ(float3(7.0f), float3(7, 7, 7));
  EXPECT_EQ(float2(1, 2) * 3.0f, float2(3, 6));
  EXPECT_EQ(float2(1, 2) - 0.5f, float2(0.5f, 1.5f));
  // All the terms are small integers, so the dot product is exactly -24.
  EXPECT_EQ(dot(a, b), 4.0f - 10.0f - 18.0f);
  EXPECT_EQ(float4(float2(1, 2), 3, 4), float4(1, 2, 3, 4));
  EXPECT_EQ(float4(float3(1, 2, 3), 4), float4(1, 2, 3, 4));
}

TEST(VectorMath, NegatingFloat4FlipsEverySignBit) {
  // The signs are compared by bits because 0.0 == -0.0 compares true and a NaN equals nothing.
  const float4 n = -float4(0.0f, -0.0f, 1.5f, std::numeric_limits<float>::quiet_NaN());
  EXPECT_EQ(bits(n.x), bits(-0.0f));
  EXPECT_EQ(bits(n.y), bits(0.0f));
  EXPECT_EQ(n.z, -1.5f);
  EXPECT_TRUE(std::signbit(n.w));
}

TEST(VectorMath, UvToNdc) {
  // Worked case: uv (0.75, 0.25) gives 2 * 0.75 - 1 = 0.5 and -(2 * 0.25 - 1) = 0.5.
  const struct { float2 uv; float depth; float4 expected; } cases[] = {
      {{0, 0}, 0.25f, {-1, 1, 0.25f, 1}},  // top left
      {{1, 1}, 1.0f, {1, -1, 1, 1}},       // bottom right
      {{0.5f, 0.5f}, 0.0f, {0, 0, 0, 1}},
      {{0.75f, 0.25f}, 0.5f, {0.5f, 0.5f, 0.5f, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(uv_to_ndc(c.uv, c.depth), c.expected) << c.uv.x << ", " << c.uv.y;
}

}  // namespace
}  // namespace qor
