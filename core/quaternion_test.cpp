// Tests of the quaternion functions: product order, rotation against the matrix form, construction from
// axes, cosines and vector pairs (opposite vectors included), interpolation, and the Euler and pitch/yaw
// conversions with their round trips on random angles.
#include "core/quaternion.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>

#include "core/matrix.h"
#include "core/scalar_math.h"
#include "core/testing/math_test_helpers.h"
#include "core/vector_math.h"

namespace qor {
namespace {

using testing::bits;
using testing::near3;
using testing::near_quat;
using testing::same_rotation;

float norm(const quaternion& q) { return std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w); }
quaternion negated(const quaternion& q) { return {-q.x, -q.y, -q.z, -q.w}; }

TEST(Quaternion, ProductAppliesRightOperandFirst) {
  // (0, 1, 0) about x by +90 degrees becomes (0, 0, 1), which the z turn then keeps; the other order would
  // give (-1, 0, 0).
  const quaternion q = quaternion_mul(quaternion_from_axis_z(kHalfPi), quaternion_from_axis_x(kHalfPi));
  EXPECT_TRUE(near3(rotate({0, 1, 0}, q), {0, 0, 1}, 1e-6f));

  testing::MathRandom random(31);
  for (int i = 0; i < 300; ++i) {
    const quaternion a = random.rotation(), b = random.rotation();
    const float3 v = random.vector(-3, 3);
    ASSERT_TRUE(near3(rotate(v, quaternion_mul(a, b)), rotate(rotate(v, b), a), 1e-5f));
    ASSERT_TRUE(near_quat(quaternion_mul(a, quaternion_conjugate(a)), quaternion_identity(), 1e-6f));
  }
}

TEST(Quaternion, AxisRotationsTurnCounterClockwise) {
  const struct { quaternion q; float3 v, expected; } cases[] = {
      {quaternion_from_axis_z(kHalfPi), {1, 0, 0}, {0, 1, 0}},
      {quaternion_from_axis_x(kHalfPi), {0, 1, 0}, {0, 0, 1}},
      {quaternion_from_axis_y(kHalfPi), {0, 0, 1}, {1, 0, 0}},
      {quaternion_from_axis_angle({0, 0, 1}, kPi), {1, 0, 0}, {-1, 0, 0}},
      {quaternion_from_axis_angle(normalize({1, 1, 1}), 2.0943952f), {1, 0, 0}, {0, 1, 0}},
  };
  for (const auto& c : cases) EXPECT_TRUE(near3(rotate(c.v, c.q), c.expected, 1e-6f));
  EXPECT_EQ(quaternion_from_axis_angle({0, 1, 0}, 0.7f), quaternion_from_axis_y(0.7f));
  // The axis is used as given: a longer axis makes a longer quaternion.
  EXPECT_FLOAT_EQ(norm(quaternion_from_axis_angle({0, 2, 0}, kHalfPi)), std::sqrt(2.5f));
}

TEST(Quaternion, MatrixFormMatchesRotate) {
  testing::MathRandom random(32);
  for (int i = 0; i < 300; ++i) {
    const quaternion unit = random.rotation();
    const quaternion scaled{unit.x * 3, unit.y * 3, unit.z * 3, unit.w * 3};  // the matrix normalises
    const float3 v = random.vector(-2, 2);
    const float3x3 m = quaternion_to_float3x3(scaled);
    ASSERT_TRUE(near3(mul(v, m), rotate(v, unit), 1e-5f));
    ASSERT_TRUE(testing::near4(mul(float4(v, 1), float4x4_from_quaternion(scaled)), float4(rotate(v, unit), 1),
                               1e-5f));
    float3 c0, c1, c2;
    quaternion_columns(scaled, c0, c1, c2);
    ASSERT_EQ(c0, float3(m.rows[0].x, m.rows[1].x, m.rows[2].x));
    ASSERT_EQ(c2, float3(m.rows[0].z, m.rows[1].z, m.rows[2].z));
    ASSERT_TRUE(near3(c1, rotate({0, 1, 0}, quaternion_conjugate(unit)), 1e-5f));
    ASSERT_TRUE(near3(quaternion_column_z(unit), c2, 1e-6f));
  }
}

TEST(Quaternion, RotationMatricesTurnRowVectorsByTheNegativeAngle) {
  const struct { float4x4 (*matrix)(float); quaternion (*axis)(float); const char* name; } cases[] = {
      {float4x4_rotation_x, quaternion_from_axis_x, "x"},
      {float4x4_rotation_y, quaternion_from_axis_y, "y"},
      {float4x4_rotation_z, quaternion_from_axis_z, "z"},
  };
  testing::MathRandom random(33);
  for (const auto& c : cases)
    for (int i = 0; i < 50; ++i) {
      const float angle = random.uniform(-4, 4);
      const float3 v = random.vector(-2, 2);
      const float4 turned = mul(float4(v, 1), c.matrix(angle));
      ASSERT_TRUE(near3(turned.xyz(), rotate(v, c.axis(-angle)), 1e-5f)) << c.name << " " << angle;
      ASSERT_EQ(turned.w, 1.0f);
    }
}

TEST(Quaternion, ConjugateNormalizeAndNearEqual) {
  const quaternion c = quaternion_conjugate({0.0f, 1.0f, -2.0f, 3.0f});
  EXPECT_EQ(bits(c.x), bits(-0.0f));
  EXPECT_EQ(c, quaternion(-0.0f, -1.0f, 2.0f, 3.0f));

  EXPECT_EQ(normalize(quaternion{0, 0, 0, 2}), quaternion_identity());
  EXPECT_EQ(normalize(quaternion{0, 3, 0, 4}), quaternion(0, 0.6f, 0, 0.8f));
  EXPECT_EQ(normalize(quaternion{0, 0, 0, 0}), quaternion(0, 0, 0, 0));  // zero stays as it is

  EXPECT_TRUE(near_equal({0, 0, 0, 1}, {0.05f, 0, 0, 0.95f}, 0.1f));
  EXPECT_FALSE(near_equal({0, 0, 0, 1}, {0, 0, 0.1f, 1}, 0.1f));  // strictly less than epsilon
  EXPECT_FALSE(near_equal({0, 0, 0, 1}, {0, 0, 0, -1}, 0.5f));   // same rotation, different quaternion
}

// Components whose squares leave the float range still normalise to the unit quaternion of their direction.
TEST(Quaternion, NormalizeBeyondTheFloatRangeOfTheSquares) {
  const struct { quaternion q, expected; } cases[] = {
      {{0, 0, 0, 1e20f}, {0, 0, 0, 1}},             // the square overflows
      {{0, -2.4e38f, 0, 3.2e38f}, {0, -0.6f, 0, 0.8f}},  // near the largest float
      {{1e-25f, 0, 0, 0}, {1, 0, 0, 0}},            // the square underflows to 0
      {{0, 3e-30f, 0, -4e-30f}, {0, 0.6f, 0, -0.8f}},
      {{FLT_TRUE_MIN, 0, 0, 0}, {1, 0, 0, 0}},       // the smallest subnormal
  };
  for (const auto& c : cases) {
    const quaternion n = normalize(c.q);
    EXPECT_TRUE(near_equal(n, c.expected, 1e-6f)) << c.q.x << " " << c.q.y << " " << c.q.z << " " << c.q.w;
    EXPECT_NEAR(norm(n), 1.0f, 1e-6f);
  }
  EXPECT_EQ(normalize(quaternion{0, 0, 0, 1e20f}), quaternion_identity());  // exactly
  // Lengths the float range holds keep their exact quotients; infinite and NaN components stay as they are.
  EXPECT_EQ(normalize(quaternion{0, std::ldexp(3.0f, 60), 0, std::ldexp(4.0f, 60)}), quaternion(0, 0.6f, 0, 0.8f));
  const quaternion infinite{0, 0, 0, std::numeric_limits<float>::infinity()};
  EXPECT_EQ(normalize(infinite), infinite);
}

// Normalising is idempotent: a rotation read from a file, written and read again keeps every bit.
TEST(Quaternion, NormalizeTwiceChangesNothing) {
  const quaternion cases[] = {
      {2, 0, 0, 2}, {0, 0, 0, 1e20f}, {1, 2, 3, 4}, {1e-25f, 0, 0, 0}, {0.1f, -0.7f, 0.2f, 0.3f}};
  for (const quaternion& q : cases) {
    const quaternion n = normalize(q);
    EXPECT_EQ(normalize(n), n) << q.x << " " << q.y << " " << q.z << " " << q.w;
  }
  testing::MathRandom random(41);
  for (int i = 0; i < 20000; ++i) {
    const quaternion unit = random.rotation();
    const float scale = std::ldexp(1.0f, i % 40 - 20);
    const quaternion n = normalize(quaternion{unit.x * scale, unit.y * scale, unit.z * scale, unit.w * scale});
    ASSERT_EQ(normalize(n), n) << i;
    ASSERT_NEAR(norm(n), 1.0f, 4e-7f) << i;
  }
}

TEST(Quaternion, FromToOppositeVectors) {
  // The axis is a x (the coordinate axis of a's smallest component), so it is perpendicular to a.
  const struct { float3 a, axis; } cases[] = {
      {{1, 0, 0}, {0, -1, 0}},  // smallest component: z (y and z tie, y is not below z)
      {{0, 0, 1}, {-1, 0, 0}},  // crossed with y
      {{0, 1, 0}, {1, 0, 0}},   // crossed with z
      {{-1, 0, 0}, {0, 1, 0}},
      {normalize({1, 2, 3}), normalize(cross(normalize({1, 2, 3}), {1, 0, 0}))},
  };
  for (const auto& c : cases) {
    const quaternion q = quaternion_from_to(c.a, -c.a);
    EXPECT_TRUE(near3(q.xyz(), c.axis, 1e-6f)) << c.a.x << " " << c.a.y << " " << c.a.z;
    EXPECT_EQ(q.w, std::cos(kHalfPi));
    EXPECT_TRUE(near3(rotate(c.a, q), -c.a, 1e-6f));
  }
  EXPECT_EQ(quaternion_from_to({1, 0, 0}, {-1, 0, 0}), quaternion(0, -1, 0, std::cos(kHalfPi)));

  // Exact opposites of normalised vectors, whose dot product may round to just above -1.
  testing::MathRandom random(38);
  for (int i = 0; i < 500; ++i) {
    const float3 a = random.unit_vector();
    const quaternion q = quaternion_from_to(a, -a);
    ASSERT_NEAR(norm(q), 1.0f, 1e-5f) << i;
    ASSERT_TRUE(near3(rotate(a, q), -a, 1e-5f)) << i;
  }
  EXPECT_EQ(quaternion_from_to({0, 0, 0}, {1, 0, 0}), quaternion_identity());
}

TEST(Quaternion, FromToTakesAToB) {
  EXPECT_EQ(quaternion_from_to({0, 1, 0}, {0, 1, 0}), quaternion_identity());
  testing::MathRandom random(34);
  for (int i = 0; i < 500; ++i) {
    const float3 a = random.unit_vector(), b = random.unit_vector();
    const quaternion q = quaternion_from_to(a, b);
    ASSERT_NEAR(norm(q), 1.0f, 1e-5f);
    ASSERT_TRUE(near3(rotate(a, q), b, 2e-5f)) << i;
    ASSERT_GE(q.w, 0.0f);  // the shorter way round
  }
}

TEST(Quaternion, FromAxisCosStaysARotationForCosinesJustOutOfRange) {
  const float3 axis{0, 0, 1};
  const struct { float c, s; quaternion expected; } cases[] = {
      {1.0000001f, 1.0f, {0, 0, 0, 1}},
      {1.0000003f, -1.0f, {0, 0, 0, 1}},
      {1.0f, -1.0f, {0, 0, -0.0f, 1}},
      {-1.0000001f, 1.0f, {0, 0, 1, 0}},
      {-1.0f, -1.0f, {0, 0, -1, 0}},
      {0.0f, 1.0f, quaternion_from_axis_z(kHalfPi)},
      {0.0f, -1.0f, quaternion_from_axis_z(-kHalfPi)},
      {0.5f, 1.0f, quaternion_from_axis_z(std::acos(0.5f))},
      {0.5f, 0.8660254f, quaternion_from_axis_z(std::acos(0.5f))},  // the sine itself: only its sign counts
      {0.5f, -0.25f, quaternion_from_axis_z(-std::acos(0.5f))},
  };
  for (const auto& c : cases) {
    const quaternion q = quaternion_from_axis_cos(axis, c.c, c.s);
    EXPECT_TRUE(near_quat(q, c.expected, 1e-6f)) << c.c << " " << c.s;
    EXPECT_NEAR(norm(q), 1.0f, 1e-6f) << c.c << " " << c.s;
  }
}

TEST(Quaternion, Slerp) {
  testing::MathRandom random(35);
  for (int i = 0; i < 200; ++i) {
    const quaternion a = random.rotation(), b = random.rotation();
    ASSERT_EQ(slerp(a, b, 0.0f), a);
    ASSERT_EQ(slerp(a, b, 1.0f), b);
    const float t = random.uniform(0, 1);
    ASSERT_TRUE(near_quat(slerp(a, a, t), a, 1e-5f));
    if (a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w < 0.999f) {
      ASSERT_NEAR(norm(slerp(a, b, t)), 1.0f, 1e-4f) << i;
    }
  }
  const quaternion id = quaternion_identity();
  EXPECT_TRUE(near_quat(slerp(id, quaternion_from_axis_z(1.0f), 0.5f), quaternion_from_axis_z(0.5f), 1e-6f));
  EXPECT_TRUE(near_quat(slerp(id, quaternion_from_axis_z(1.0f), 0.25f), quaternion_from_axis_z(0.25f), 1e-6f));
  // No flip toward the shorter arc: -Q_z(2) is Q_z(2 - 2 pi), so the halfway point is the long way round,
  // Q_z(1 - pi), not Q_z(1).
  EXPECT_TRUE(near_quat(slerp(id, negated(quaternion_from_axis_z(2.0f)), 0.5f),
                        quaternion_from_axis_z(1.0f - kPi), 1e-6f));
  // Identical inputs (sine exactly 0) fall back to the linear weights without dividing by zero.
  EXPECT_EQ(slerp(id, id, 0.3f), id);
}

TEST(Quaternion, EulerConventions) {
  testing::MathRandom random(36);
  for (int i = 0; i < 500; ++i) {
    const float3 angles{random.uniform(-1.5f, 1.5f), random.uniform(-3.1f, 3.1f), random.uniform(-3.1f, 3.1f)};
    const quaternion yxz = quaternion_mul(
        quaternion_mul(quaternion_from_axis_y(angles.y), quaternion_from_axis_x(angles.x)),
        quaternion_from_axis_z(angles.z));
    ASSERT_TRUE(near_quat(quaternion_from_euler(angles), yxz, 1e-6f));
    const quaternion zyx = quaternion_from_euler_zyx(angles);
    const float3 v = random.vector(-1, 1);
    // z about angles.y applies last, x about angles.z first.
    const float3 expected =
        rotate(rotate(rotate(v, quaternion_from_axis_x(angles.z)), quaternion_from_axis_y(angles.x)),
               quaternion_from_axis_z(angles.y));
    ASSERT_TRUE(near3(rotate(v, zyx), expected, 1e-5f));
    ASSERT_TRUE(near3(quaternion_to_euler_zyx(zyx), angles, 2e-4f)) << i;
  }
  // The first angle's sine is clamped: a quaternion a rounding step past the pole gives pi/2, not NaN.
  const quaternion pole = quaternion_from_euler_zyx({kHalfPi, 0, 0});
  EXPECT_FALSE(std::isnan(quaternion_to_euler_zyx({pole.x, pole.y * 1.0001f, pole.z, pole.w * 1.0001f}).x));
}

TEST(Quaternion, PitchYawRoundTrip) {
  const float2 back = quaternion_to_pitch_yaw(quaternion_from_pitch_yaw({0.3f, 0.5f}));
  EXPECT_NEAR(back.x, 0.3f, 1e-6f);
  EXPECT_NEAR(back.y, 0.5f, 1e-6f);
  // Positive angles turn about x and y in the negative sense.
  EXPECT_TRUE(same_rotation(quaternion_from_pitch_yaw({0.3f, 0}), quaternion_from_axis_x(-0.3f), 1e-6f));
  EXPECT_TRUE(same_rotation(quaternion_from_pitch_yaw({0, 0.5f}), quaternion_from_axis_y(-0.5f), 1e-6f));
  // The pitch wraps modulo pi, the yaw modulo 2 pi.
  EXPECT_TRUE(near_quat(quaternion_from_pitch_yaw({0.3f + kPi, 0.5f - kTwoPi}),
                        quaternion_from_pitch_yaw({0.3f, 0.5f}), 1e-5f));

  testing::MathRandom random(37);
  for (int i = 0; i < 500; ++i) {
    const float2 pitchYaw{random.uniform(-1.55f, 1.55f), random.uniform(-3.1f, 3.1f)};
    const quaternion q = quaternion_from_pitch_yaw(pitchYaw);
    ASSERT_GE(q.w, 0.0f);
    ASSERT_NEAR(norm(q), 1.0f, 1e-6f);
    const float2 r = quaternion_to_pitch_yaw(q);
    ASSERT_NEAR(r.x, pitchYaw.x, 1e-5f) << i;
    ASSERT_NEAR(r.y, pitchYaw.y, 1e-5f) << i;
    ASSERT_TRUE(near_quat(quaternion_drop_roll(q), q, 1e-5f));
    const float3 pyr = quaternion_to_pitch_yaw_roll(negated(q));  // the sign of q does not matter
    ASSERT_TRUE(near3(pyr, {pitchYaw.x, pitchYaw.y, 0}, 1e-5f)) << i;
  }
}

TEST(Quaternion, RollIsWhatRemainsAfterPitchAndYaw) {
  for (float roll : {-3.0f, -1.0f, 0.25f, 2.0f}) {
    const float3 pyr = quaternion_to_pitch_yaw_roll(quaternion_from_axis_z(roll));
    EXPECT_TRUE(near3(pyr, {0, 0, roll}, 1e-6f)) << roll;
    // Dropping the roll leaves no roll behind.
    EXPECT_NEAR(quaternion_to_pitch_yaw_roll(quaternion_drop_roll(
                    quaternion_mul(quaternion_from_pitch_yaw({0.4f, -1.0f}), quaternion_from_axis_z(roll))))
                    .z,
                0.0f, 1e-5f)
        << roll;
  }
}

}  // namespace
}  // namespace qor
