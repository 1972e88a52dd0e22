// Tests of the axis-convention shuffles: the documented mappings, bit-exact inverses (negative zeros and
// NaN payloads included), that each vector shuffle is a proper rotation, and that the quaternion shuffles
// relabel rotations the same way the vector shuffles relabel points.
#include "core/axis_convention.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/quaternion.h"
#include "core/testing/math_test_helpers.h"
#include "core/vector_math.h"

namespace qor {
namespace {

using testing::near3;

bool same_bits(const float3& a, const float3& b) { return std::memcmp(&a, &b, sizeof(float3)) == 0; }
bool same_bits(const quaternion& a, const quaternion& b) { return std::memcmp(&a, &b, sizeof(quaternion)) == 0; }

TEST(AxisConvention, Mappings) {
  const float3 v{1, 2, 3};
  EXPECT_EQ(float3_z_up_to_y_up_a(v), float3(2, 3, 1));
  EXPECT_EQ(float3_y_up_a_to_z_up(v), float3(3, 1, 2));
  EXPECT_EQ(float3_y_up_to_y_up_a(v), float3(-3, 2, 1));
  EXPECT_EQ(float3_z_up_to_y_up(v), float3(1, 3, -2));
  EXPECT_EQ(float3_to_y_up_a(v, true), float3_z_up_to_y_up_a(v));
  EXPECT_EQ(float3_to_y_up_a(v, false), float3_y_up_to_y_up_a(v));
  EXPECT_EQ(quaternion_z_up_to_y_up_a({1, 2, 3, 4}), quaternion(2, 3, 1, 4));
  EXPECT_EQ(quaternion_y_up_a_to_z_up({1, 2, 3, 4}), quaternion(3, 1, 2, 4));
}

TEST(AxisConvention, ShufflesInvertBitForBit) {
  const float nan = std::bit_cast<float>(0xFFC0ABCDu);
  const float3 vectors[] = {{1, 2, 3}, {-0.0f, nan, 1e-40f}, {nan, -0.0f, -7}};
  for (const float3& v : vectors) {
    EXPECT_TRUE(same_bits(float3_y_up_a_to_z_up(float3_z_up_to_y_up_a(v)), v));
    EXPECT_TRUE(same_bits(float3_z_up_to_y_up_a(float3_y_up_a_to_z_up(v)), v));
    const quaternion q{v.x, v.y, v.z, -0.0f};
    EXPECT_TRUE(same_bits(quaternion_y_up_a_to_z_up(quaternion_z_up_to_y_up_a(q)), q));
    EXPECT_TRUE(same_bits(quaternion_z_up_to_y_up_a(quaternion_y_up_a_to_z_up(q)), q));
    // The two quarter turns come back after four steps.
    float3 a = v, b = v;
    for (int i = 0; i < 4; ++i) {
      a = float3_y_up_to_y_up_a(a);
      b = float3_z_up_to_y_up(b);
    }
    EXPECT_TRUE(same_bits(a, v));
    EXPECT_TRUE(same_bits(b, v));
  }
}

TEST(AxisConvention, VectorShufflesAreProperRotations) {
  const struct { float3 (*f)(const float3&); const char* name; } cases[] = {
      {float3_y_up_a_to_z_up, "y_up_a_to_z_up"},
      {float3_z_up_to_y_up_a, "z_up_to_y_up_a"},
      {float3_y_up_to_y_up_a, "y_up_to_y_up_a"},
      {float3_z_up_to_y_up, "z_up_to_y_up"},
  };
  testing::MathRandom random(51);
  for (const auto& c : cases)
    for (int i = 0; i < 50; ++i) {
      const float3 a = random.vector(-4, 4), b = random.vector(-4, 4);
      // Handedness is kept: the image of a cross product is the cross product of the images.
      ASSERT_EQ(c.f(cross(a, b)), cross(c.f(a), c.f(b))) << c.name;
      ASSERT_NEAR(dot(c.f(a), c.f(b)), dot(a, b), 1e-5f) << c.name;  // summed in another order
    }
}

TEST(AxisConvention, QuaternionShufflesFollowTheVectorShuffles) {
  testing::MathRandom random(52);
  for (int i = 0; i < 200; ++i) {
    const quaternion q = random.rotation();
    const float3 v = random.vector(-2, 2);
    ASSERT_TRUE(near3(rotate(float3_z_up_to_y_up_a(v), quaternion_z_up_to_y_up_a(q)),
                      float3_z_up_to_y_up_a(rotate(v, q)), 1e-5f));
    ASSERT_TRUE(near3(rotate(float3_y_up_a_to_z_up(v), quaternion_y_up_a_to_z_up(q)),
                      float3_y_up_a_to_z_up(rotate(v, q)), 1e-5f));
  }
}

}  // namespace
}  // namespace qor
