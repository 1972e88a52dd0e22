// Tests of transforms: the matrix of (position, rotation, scale), decompose with its refusals, mirror rule
// and shear handling, composition against the matrix product, and the orthonormal basis of a normal.
#include "core/transform.h"

#include <gtest/gtest.h>

#include <limits>

#include "core/matrix.h"
#include "core/quaternion.h"
#include "core/scalar_math.h"
#include "core/testing/math_test_helpers.h"
#include "core/vector_math.h"

namespace qor {
namespace {

using testing::near3;
using testing::near3x3;
using testing::near4x4;
using testing::same_rotation;

// The quaternion passed in is q with every component doubled; float4x4_from_trs normalises its
// rotation, so the matrix must still turn v by q itself. A row vector times the matrix scales
// first, then rotates, then adds p.
TEST(Transform, MatrixScalesThenRotatesThenTranslates) {
  testing::MathRandom random(41);
  for (int i = 0; i < 300; ++i) {
    const float3 p = random.vector(-10, 10), s = random.vector(-3, 3), v = random.vector(-2, 2);
    const quaternion q = random.rotation();
    const float4x4 m = float4x4_from_trs(p, {q.x * 2, q.y * 2, q.z * 2, q.w * 2}, s);  // rotation normalised
    const float4 out = mul(float4(v, 1), m);
    ASSERT_TRUE(near3(out.xyz(), rotate(v * s, q) + p, 1e-4f)) << i;
    // w stays exactly 1 because the fourth column is always (0, 0, 0, 1).
    ASSERT_EQ(out.w, 1.0f);
  }
  // With the identity rotation, rows 0 to 2 hold only the scale on the diagonal, and row 3 is
  // (position, 1).
  EXPECT_EQ(float4x4_from_trs({1, 2, 3}, quaternion_identity(), {4, 5, 6}),
            float4x4(4, 0, 0, 0, 0, 5, 0, 0, 0, 0, 6, 0, 1, 2, 3, 1));
}

TEST(Transform, DecomposeRecoversTheTransform) {
  const float3 p{1, -2, 3};
  const quaternion q = normalize(quaternion{0.2f, -0.4f, 0.1f, 0.9f});
  float3 position, scale;
  quaternion rotation;
  ASSERT_TRUE(decompose(float4x4_from_trs(p, q, {2, 3, 4}), position, rotation, scale));
  // Exact equality holds because decompose copies row 3 unchanged.
  EXPECT_EQ(position, p);
  EXPECT_TRUE(near3(scale, {2, 3, 4}, 1e-5f));
  EXPECT_TRUE(same_rotation(rotation, q, 1e-5f));

  testing::MathRandom random(42);
  for (int i = 0; i < 1000; ++i) {
    // The scales are all positive, so no case takes the mirror branch.
    const float3 pi = random.vector(-100, 100), si = random.vector(0.05f, 20);
    const quaternion qi = random.rotation();
    ASSERT_TRUE(decompose(float4x4_from_trs(pi, qi, si), position, rotation, scale)) << i;
    ASSERT_EQ(position, pi);
    // The tolerance grows with the largest scale, 20, because the row lengths carry error in
    // proportion to it.
    ASSERT_TRUE(near3(scale, si, 2e-5f * 20)) << i;
    ASSERT_TRUE(same_rotation(rotation, qi, 2e-5f)) << i;
  }
}

TEST(Transform, DecomposeRefusesWhatIsNotATransform) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float4x4 trs = float4x4_from_trs({1, 2, 3}, quaternion_from_axis_y(0.5f), {2, 3, 4});
  // The first three cases fail the fourth-column check, so position becomes 0 and scale 1. The
  // others pass it and fail later with position and scale already read. For example, rows (2,0,0)
  // and (4,0,0) normalise to the same vector, which gives determinant 0.
  const struct { float4x4 m; bool readsPositionAndScale; const char* what; } cases[] = {
      {{2, 0, 0, 1, 0, 3, 0, 0, 0, 0, 4, 0, 1, 2, 3, 1}, false, "m03 = 1"},
      {{2, 0, 0, 0, 0, 3, 0, 0, 0, 0, 4, 0, 1, 2, 3, 2}, false, "m33 = 2"},
      {{2, 0, 0, 0, 0, 3, 0, 0, 0, 0, 4, 0, 1, 2, 3, nan}, false, "m33 NaN"},
      {{2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 1, 2, 3, 1}, true, "zero row"},
      {{2, 0, 0, 0, 0, 1e-8f, 0, 0, 0, 0, 4, 0, 1, 2, 3, 1}, true, "row below epsilon"},
      {{2, 0, 0, 0, 0, 3, 0, 0, 4, 0, 0, 0, 1, 2, 3, 1}, true, "rows 0 and 2 parallel"},
      {{2, 0, 0, 0, 0, nan, 0, 0, 0, 0, 4, 0, 1, 2, 3, 1}, true, "NaN in a row"},
  };
  for (const auto& c : cases) {
    // The outputs start as junk so that every case shows which outputs decompose overwrites.
    float3 position{9, 9, 9}, scale{9, 9, 9};
    quaternion rotation{0.5f, 0.5f, 0.5f, 0.5f};
    EXPECT_FALSE(decompose(c.m, position, rotation, scale)) << c.what;
    EXPECT_EQ(rotation, quaternion_identity()) << c.what;
    if (c.readsPositionAndScale) {
      EXPECT_EQ(position, float3(1, 2, 3)) << c.what;
    } else {
      EXPECT_EQ(position, float3(0, 0, 0)) << c.what;
      EXPECT_EQ(scale, float3(1, 1, 1)) << c.what;
    }
  }
  float3 position, scale;
  quaternion rotation;
  // The same shape of matrix, built properly, is accepted.
  EXPECT_TRUE(decompose(trs, position, rotation, scale));
}

// Negating any one row flips the determinant's sign. decompose always negates the largest scale
// component, whichever row was mirrored. For {2,3,4}, z is the largest, so the result is (2,3,-4)
// for all three rows.
TEST(Transform, DecomposeGivesAMirrorToTheLargestScale) {
  const quaternion q = normalize(quaternion{0.3f, 0.1f, -0.5f, 0.8f});
  const struct { float3 scale; int mirroredRow; float3 expected; } cases[] = {
      {{2, 3, 4}, 0, {2, 3, -4}},  {{2, 3, 4}, 1, {2, 3, -4}}, {{2, 3, 4}, 2, {2, 3, -4}},
      {{5, 3, 4}, 2, {-5, 3, 4}},  {{1, 6, 2}, 0, {1, -6, 2}},
      {{2, 2, 2}, 1, {-2, 2, 2}},  // ties prefer x
      {{1, 3, 3}, 0, {1, -3, 3}},  // then y
  };
  for (const auto& c : cases) {
    float4x4 m = float4x4_from_trs({4, 5, 6}, q, c.scale);
    m.rows[c.mirroredRow] = -m.rows[c.mirroredRow];
    float3 position, scale;
    quaternion rotation;
    ASSERT_TRUE(decompose(m, position, rotation, scale)) << c.mirroredRow;
    EXPECT_TRUE(near3(scale, c.expected, 1e-5f)) << c.scale.x << c.scale.y << c.scale.z << " row " << c.mirroredRow;
    // The parts rebuild the mirrored matrix.
    EXPECT_TRUE(near4x4(float4x4_from_trs(position, rotation, scale), m, 1e-5f)) << c.mirroredRow;
  }
}

TEST(Transform, DecomposeStraightensShearLeaningEitherWay) {
  for (float lean : {0.2f, -0.2f}) {
    // Row 1 is (lean,1,0). Removing its part along row 0 = (1,0,0) and normalising leaves (0,1,0),
    // so the rotation is the identity for either sign of lean.
    const float4x4 m{1, 0, 0, 0, lean, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    float3 position, scale;
    quaternion rotation;
    ASSERT_TRUE(decompose(m, position, rotation, scale)) << lean;
    EXPECT_TRUE(same_rotation(rotation, quaternion_identity(), 1e-6f)) << lean;
  }
  // A sheared rotated matrix still yields a unit quaternion whose x axis is row 0's.
  const quaternion q = normalize(quaternion{0.1f, 0.7f, -0.2f, 0.6f});
  float4x4 m = float4x4_from_trs({}, q, {1, 2, 3});
  // Row 2 now leans toward row 0. Projecting row 0 back out restores q's third row, while rows 0
  // and 1 are untouched.
  m.rows[2] = float4(m.rows[2].xyz() - m.rows[0].xyz() * 0.5f, 0);
  float3 position, scale;
  quaternion rotation;
  ASSERT_TRUE(decompose(m, position, rotation, scale));
  EXPECT_TRUE(near3(rotate({1, 0, 0}, rotation), rotate({1, 0, 0}, q), 1e-5f));
  EXPECT_TRUE(same_rotation(rotation, q, 1e-5f));
}

TEST(Transform, ComposeMatchesTheMatrixProduct) {
  float3 position, scale;
  quaternion rotation;
  compose_transforms({1, 0, 0}, quaternion_identity(), {1, 1, 1}, {10, 0, 0}, quaternion_identity(), {1, 1, 1},
                     position, rotation, scale);
  // 10 + 1 along x, with no rotation or scale to change the offset.
  EXPECT_EQ(position, float3(11, 0, 0));

  testing::MathRandom random(43);
  for (int i = 0; i < 300; ++i) {
    // Uniform parent scale keeps the composition a transform of this form.
    const float3 cp = random.vector(-5, 5), cs = random.vector(0.2f, 3), pp = random.vector(-5, 5);
    // A per-axis parent scale under a rotated child would shear, and a position, rotation and
    // scale could not express that.
    const float3 ps(random.uniform(0.2f, 3));
    const quaternion cq = random.rotation(), pq = random.rotation();
    compose_transforms(cp, cq, cs, pp, pq, ps, position, rotation, scale);
    // For row vectors, child matrix times parent matrix applies the child first.
    ASSERT_TRUE(near4x4(float4x4_from_trs(position, rotation, scale),
                        mul(float4x4_from_trs(cp, cq, cs), float4x4_from_trs(pp, pq, ps)), 1e-4f))
        << i;
    // Writing over the child's own values gives the same result.
    float3 p2 = cp, s2 = cs;
    quaternion q2 = cq;
    // The outputs alias the child inputs. The function computes every result before writing any of
    // them.
    compose_transforms(p2, q2, s2, pp, pq, ps, p2, q2, s2);
    ASSERT_EQ(p2, position);
    ASSERT_EQ(q2, rotation);
    ASSERT_EQ(s2, scale);
  }
  // Non-uniform parent scale scales the child's offset per axis before turning it.
  compose_transforms({1, 1, 0}, quaternion_identity(), {1, 1, 1}, {0, 0, 0}, quaternion_from_axis_z(kHalfPi),
                     {2, 3, 1}, position, rotation, scale);
  // (1,1,0) scaled by (2,3,1) is (2,3,0), and turning it a quarter about z gives (-3,2,0).
  EXPECT_TRUE(near3(position, {-3, 2, 0}, 1e-6f));
  EXPECT_EQ(scale, float3(2, 3, 1));
}

TEST(Transform, OrthonormalBasisAtThePoles) {
  // For n.z = 1: s = 1 and c = 1/2, so the first two diagonal entries are -1. For n.z = -1: s = -1
  // and c = -1/2, which gives -1 and +1.
  EXPECT_EQ(orthonormal_basis({0, 0, 1}), float3x3(-1, 0, 0, 0, -1, 0, 0, 0, 1));
  EXPECT_EQ(orthonormal_basis({0, 0, -1}), float3x3(-1, 0, 0, 0, 1, 0, 0, 0, -1));
  // -0 >= 0 holds, so s is 1 in both calls.
  EXPECT_EQ(orthonormal_basis({0, 1, -0.0f}), orthonormal_basis({0, 1, 0}));  // -0 counts as positive
}

TEST(Transform, OrthonormalBasisIsARightHandedFrameAroundTheNormal) {
  testing::MathRandom random(44);
  for (int i = 0; i < 1000; ++i) {
    float3 n = random.unit_vector();
    // Every tenth normal lies near -z, which exercises the s = -1 branch.
    if (i % 10 == 0) n = normalize({random.uniform(-1e-3f, 1e-3f), random.uniform(-1e-3f, 1e-3f), -1});
    const float3x3 b = orthonormal_basis(n);
    // The third column is n exactly, not merely near it.
    ASSERT_EQ(float3(b.rows[0].z, b.rows[1].z, b.rows[2].z), n);
    // Columns orthonormal: the transpose times the matrix is the identity.
    ASSERT_TRUE(near3x3(mul(transpose(b), b), float3x3_identity(), 1e-5f)) << i;
    // A determinant of 1 rather than -1 shows the frame is right-handed.
    ASSERT_NEAR(determinant(b), 1.0f, 1e-5f) << i;
  }
}

}  // namespace
}  // namespace qor
