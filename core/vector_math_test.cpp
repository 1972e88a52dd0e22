// Tests of the vector operations: normalisation of zero and NaN, the cross product's orientation and
// perpendicularity, sign flips of -float4, the uv to NDC mapping and the finiteness of a float3.
#include "core/vector_math.h"

#include <gtest/gtest.h>

#include <limits>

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

TEST(VectorMath, IsFiniteRefusesAnInfinityOrNaNInAnyComponent) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kMax = std::numeric_limits<float>::max();
  const struct { float3 v; bool finite; } cases[] = {
      {{0, 0, 0}, true},     {{kMax, -kMax, 1e-45f}, true}, {{kInf, 0, 0}, false},
      {{0, -kInf, 0}, false}, {{0, 0, kNaN}, false},         {{kNaN, kInf, -kInf}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_finite(c.v), c.finite) << c.v.x << " " << c.v.y << " " << c.v.z;
}

TEST(VectorMath, CrossIsRightHandedAndPerpendicular) {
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
  EXPECT_EQ(dot(a, b), 4.0f - 10.0f - 18.0f);
  EXPECT_EQ(float4(float2(1, 2), 3, 4), float4(1, 2, 3, 4));
  EXPECT_EQ(float4(float3(1, 2, 3), 4), float4(1, 2, 3, 4));
}

TEST(VectorMath, NegatingFloat4FlipsEverySignBit) {
  const float4 n = -float4(0.0f, -0.0f, 1.5f, std::numeric_limits<float>::quiet_NaN());
  EXPECT_EQ(bits(n.x), bits(-0.0f));
  EXPECT_EQ(bits(n.y), bits(0.0f));
  EXPECT_EQ(n.z, -1.5f);
  EXPECT_TRUE(std::signbit(n.w));
}

TEST(VectorMath, UvToNdc) {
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
