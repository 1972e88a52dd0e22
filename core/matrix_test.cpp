// Tests of the matrix operations: product order and the two vector conventions, determinants, inverses
// (exact, random and singular), the camera projection with its depth range, look-at and unprojection.
#include "core/matrix.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "core/quaternion.h"
#include "core/scalar_math.h"
#include "core/testing/math_test_helpers.h"
#include "core/testing/test_logger.h"
#include "core/transform.h"
#include "core/vector_math.h"

namespace qor {
namespace {

using testing::near3;
using testing::near3x3;
using testing::near4;
using testing::near4x4;

float4x4 translation(float x, float y, float z) { return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, x, y, z, 1}; }
float4x4 scaling(float x, float y, float z) { return {x, 0, 0, 0, 0, y, 0, 0, 0, 0, z, 0, 0, 0, 0, 1}; }

float4x4 random_matrix(testing::MathRandom& random) {
  float4x4 m;
  for (float4& r : m.rows) r = {random.uniform(-2, 2), random.uniform(-2, 2), random.uniform(-2, 2),
                                random.uniform(-2, 2)};
  return m;
}

TEST(Matrix, ProductAppliesLeftOperandFirstToRowVectors) {
  const float4 origin{0, 0, 0, 1};
  // Translate by x, then double: the origin ends at (2, 0, 0). The other order leaves it at (1, 0, 0).
  EXPECT_EQ(mul(origin, mul(translation(1, 0, 0), scaling(2, 2, 2))), float4(2, 0, 0, 1));
  EXPECT_EQ(mul(origin, mul(scaling(2, 2, 2), translation(1, 0, 0))), float4(1, 0, 0, 1));

  testing::MathRandom random(21);
  for (int i = 0; i < 200; ++i) {
    const float4x4 a = random_matrix(random), b = random_matrix(random);
    const float4 v{random.uniform(-1, 1), random.uniform(-1, 1), random.uniform(-1, 1), 1};
    ASSERT_TRUE(near4(mul(v, mul(a, b)), mul(mul(v, a), b), 1e-4f));
    // The column-vector product of the transpose is the same sum in the same order: bit-identical.
    ASSERT_EQ(mul(transpose(a), v), mul(v, a));
  }
}

TEST(Matrix, IdentityAndTranspose) {
  const float4 v{1, -2, 3, 0.5f};
  EXPECT_EQ(mul(v, float4x4_identity()), v);
  EXPECT_EQ(mul(float4x4_identity(), v), v);
  const float4x4 m{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  EXPECT_EQ(transpose(m), float4x4(1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15, 4, 8, 12, 16));
  EXPECT_EQ(mul(m, float4x4_identity()), m);

  const float3x3 n{1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_EQ(transpose(n), float3x3(1, 4, 7, 2, 5, 8, 3, 6, 9));
  EXPECT_EQ(mul(float3(1, 0, 0), n), float3(1, 2, 3));  // row vector picks a row
  EXPECT_EQ(mul(n, float3(1, 0, 0)), float3(1, 4, 7));  // column vector picks a column
  EXPECT_EQ(mul(n, float3x3_identity()), n);
  EXPECT_EQ(mul(float3x3{2, 0, 0, 0, 3, 0, 0, 0, 4}, n), float3x3(2, 4, 6, 12, 15, 18, 28, 32, 36));
}

TEST(Matrix, Determinants) {
  const struct { float4x4 m; float expected; } cases4[] = {
      {float4x4_identity(), 1},
      {scaling(2, 3, 4), 24},
      {{0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, -1},  // two rows swapped
      {{2, 1, 0, 0, 1, 3, 1, 0, 0, 1, 4, 1, 0, 0, 1, 5}, 85},
      {{1, 2, 3, 4, 5, 6, 7, 8, 2, 6, 4, 8, 3, 1, 1, 2}, 72},
  };
  for (const auto& c : cases4) EXPECT_EQ(determinant(c.m), c.expected) << c.expected;

  const struct { float3x3 m; float expected; } cases3[] = {
      {float3x3_identity(), 1}, {{2, 0, 0, 0, 3, 0, 0, 0, 4}, 24}, {{1, 2, 3, 4, 5, 6, 7, 8, 10}, -3},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9}, 0}};
  for (const auto& c : cases3) EXPECT_EQ(determinant(c.m), c.expected) << c.expected;
}

TEST(Matrix, InverseOfUnimodularMatrixIsExact) {
  // Integer matrices of determinant 1 have integer inverses, so every step is exact.
  const float4x4 m{1, 2, 0, 0, 0, 1, 3, 0, 0, 0, 1, 4, 0, 0, 0, 1};
  EXPECT_EQ(inverse(m), float4x4(1, -2, 6, -24, 0, 1, -3, 12, 0, 0, 1, -4, 0, 0, 0, 1));
  EXPECT_EQ(mul(m, inverse(m)), float4x4_identity());
  const float3x3 n{2, 3, 1, 1, 2, 1, 1, 1, 1};  // determinant 1
  EXPECT_EQ(mul(n, inverse(n)), float3x3_identity());
}

TEST(Matrix, InverseOfRandomTransformsIsAnInverse) {
  testing::MathRandom random(22);
  for (int i = 0; i < 300; ++i) {
    const float4x4 m = float4x4_from_trs(random.vector(-10, 10), random.rotation(), random.vector(0.2f, 5));
    ASSERT_TRUE(near4x4(mul(m, inverse(m)), float4x4_identity(), 1e-4f)) << i;
    ASSERT_TRUE(near4x4(mul(inverse(m), m), float4x4_identity(), 1e-4f)) << i;
    const float3x3 r = quaternion_to_float3x3(random.rotation());
    const float3x3 s = mul(r, float3x3{random.uniform(0.2f, 5), 0, 0, 0, random.uniform(0.2f, 5), 0, 0, 0, 1});
    ASSERT_TRUE(near3x3(mul(s, inverse(s)), float3x3_identity(), 1e-5f)) << i;
  }
}

TEST(Matrix, SingularFloat4x4InvertsToZero) {
  const float4x4 cases[] = {
      float4x4{},
      scaling(1, 0, 1),                                       // a zero row
      {1, 2, 3, 4, 1, 2, 3, 4, 0, 0, 1, 0, 0, 0, 0, 1},       // two equal rows
      {1, 2, 3, 4, 5, 6, 7, 8, 6, 8, 10, 12, 0, 0, 0, 1},     // row 2 = row 0 + row 1
      {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
  };
  for (const float4x4& m : cases) {
    EXPECT_EQ(determinant(m), 0.0f);
    EXPECT_EQ(inverse(m), float4x4{});
  }
  // Only an exact zero counts: a tiny but non-zero determinant still inverts.
  const float4x4 tiny = scaling(1e-10f, 1e-10f, 1e-10f);
  EXPECT_TRUE(near4x4(inverse(tiny), scaling(1e10f, 1e10f, 1e10f), 1e4f));
}

// The cofactor expansion as written by its definition, one column at a time: the reference the unrolled
// inverse must match bit for bit (same operations in the same order).
float4x4 reference_inverse(const float4x4& m) {
  const float a[4] = {m.rows[0].x, m.rows[0].y, m.rows[0].z, m.rows[0].w};
  const float b[4] = {m.rows[1].x, m.rows[1].y, m.rows[1].z, m.rows[1].w};
  const float c[4] = {m.rows[2].x, m.rows[2].y, m.rows[2].z, m.rows[2].w};
  const float d[4] = {m.rows[3].x, m.rows[3].y, m.rows[3].z, m.rows[3].w};
  float s[4][4] = {}, t[4][4] = {};
  for (int k = 0; k < 4; ++k)
    for (int l = k + 1; l < 4; ++l) {
      s[k][l] = c[k] * d[l] - c[l] * d[k];
      t[k][l] = a[k] * b[l] - a[l] * b[k];
    }
  float cof[4][4];
  for (int j = 0; j < 4; ++j) {
    const int p = j == 0 ? 1 : 0, q = j <= 1 ? 2 : 1, r = j <= 2 ? 3 : 2;
    const float minor0 = b[p] * s[q][r] - b[q] * s[p][r] + b[r] * s[p][q];
    const float minor1 = a[p] * s[q][r] - a[q] * s[p][r] + a[r] * s[p][q];
    const float minor2 = d[p] * t[q][r] - d[q] * t[p][r] + d[r] * t[p][q];
    const float minor3 = c[p] * t[q][r] - c[q] * t[p][r] + c[r] * t[p][q];
    const bool even = (j & 1) == 0;
    cof[0][j] = even ? minor0 : -minor0;
    cof[1][j] = even ? -minor1 : minor1;
    cof[2][j] = even ? minor2 : -minor2;
    cof[3][j] = even ? -minor3 : minor3;
  }
  const float det = a[0] * cof[0][0] + a[1] * cof[0][1] + a[2] * cof[0][2] + a[3] * cof[0][3];
  if (det == 0.0f) return {};
  float4x4 out;
  for (int i = 0; i < 4; ++i) out.rows[i] = {cof[0][i] / det, cof[1][i] / det, cof[2][i] / det, cof[3][i] / det};
  return out;
}

// The inverse gives the definition's bits for rotations, scales (negative, tiny, zero), translations, signed
// zeros and infinities, and for general matrices; NaN stays NaN.
TEST(Matrix, Float4x4InverseMatchesTheCofactorDefinitionBitForBit) {
  const float specials[] = {0.0f, -0.0f, 1.0f, -1.0f, 1e-20f, 3e38f, INFINITY, -INFINITY, NAN, 0.5f};
  uint32_t state = 12345u;
  auto next = [&]() {
    state = state * 1664525u + 1013904223u;
    return float(int32_t(state >> 8) - (1 << 23)) / float(1 << 20);
  };
  // Bit for bit, except that a NaN may come out with either sign (the sign of a NaN result is unspecified).
  auto check = [](const float4x4& m) {
    const float4x4 want = reference_inverse(m), got = inverse(m);
    const float* w = &want.rows[0].x;
    const float* g = &got.rows[0].x;
    for (int j = 0; j < 16; ++j)
      ASSERT_TRUE(std::memcmp(w + j, g + j, sizeof(float)) == 0 || (std::isnan(w[j]) && std::isnan(g[j])))
          << j << ": " << w[j] << " vs " << g[j];
  };
  for (int i = 0; i < 20000; ++i) {
    const quaternion q = normalize(quaternion{next(), next(), next(), next()});
    float3 scale{next(), next(), next()};
    if (i % 7 == 0) scale.y = specials[(i / 7) % 10];
    float3 position{next(), next(), next()};
    if (i % 5 == 0) position.x = specials[(i / 5) % 10];
    check(float4x4_from_trs(position, i % 3 == 0 ? quaternion{} : q, scale));
    float4x4 general;
    for (float4& r : general.rows) r = {next(), next(), next(), next()};
    if (i % 11 == 0) general.rows[i % 4].x = specials[(i / 11) % 10];
    check(general);
  }
  check(float4x4{});
}

TEST(Matrix, Float3x3InverseHasADeterminantThreshold) {
  const struct { float3x3 m; bool zero; } cases[] = {
      {{1e-8f, 0, 0, 0, 1, 0, 0, 0, 1}, true},
      {{0x1p-25f, 0, 0, 0, 1, 0, 0, 0, 1}, true},
      {{0x1p-24f, 0, 0, 0, 1, 0, 0, 0, 1}, false},  // exactly 2^-24 is not below it
      {{1e-7f, 0, 0, 0, 1, 0, 0, 0, 1}, false},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9}, true},
      {{-1e-8f, 0, 0, 0, 1, 0, 0, 0, 1}, true},
  };
  for (const auto& c : cases) {
    const float3x3 inv = inverse(c.m);
    if (c.zero) {
      EXPECT_EQ(inv, float3x3{}) << c.m.rows[0].x;
    } else {
      EXPECT_FLOAT_EQ(inv.rows[0].x, 1.0f / c.m.rows[0].x);
      EXPECT_EQ(inv.rows[1].y, 1.0f);
    }
  }
}

TEST(Matrix, PerspectiveExample) {
  testing::CapturingLogger logger;
  const float4x4 p = perspective(kHalfPi, 0.1f, 100.0f, 2.0f);
  EXPECT_FLOAT_EQ(p.rows[0].x, 0.5f);
  EXPECT_FLOAT_EQ(p.rows[1].y, 1.0f);
  EXPECT_EQ(p.rows[2].z, 100.0f / (0.1f - 100.0f));
  EXPECT_EQ(p.rows[2].w, -1.0f);
  EXPECT_EQ(p.rows[3].z, 0.1f * 100.0f / (0.1f - 100.0f));
  float4x4 others = p;
  others.rows[0].x = others.rows[1].y = others.rows[2].z = others.rows[2].w = others.rows[3].z = 0;
  EXPECT_EQ(others, float4x4{});

  auto depth = [&](float distance) {
    const float4 clip = mul(float4(0, 0, -distance, 1), p);
    EXPECT_EQ(clip.w, distance);
    return clip.z / clip.w;
  };
  EXPECT_NEAR(depth(0.1f), 0.0f, 1e-6f);
  EXPECT_NEAR(depth(100.0f), 1.0f, 1e-6f);
  float previous = depth(0.1f);
  for (float d = 0.2f; d < 100.0f; d *= 1.5f) {  // not reversed: depth grows with distance
    const float next = depth(d);
    EXPECT_GT(next, previous) << d;
    previous = next;
  }
  EXPECT_TRUE(logger.messages.empty());
}

TEST(Matrix, LookAtPutsEyeAtOriginAndTargetOnPositiveZ) {
  testing::MathRandom random(23);
  for (int i = 0; i < 200; ++i) {
    const float3 eye = random.vector(-10, 10), target = random.vector(-10, 10);
    const float3 up{0, 1, 0};
    const float3 dir = target - eye;
    if (length(dir) < 0.5f || abs(dot(normalize(dir), up)) > 0.95f) continue;
    const float4x4 v = look_at(eye, target, up);
    ASSERT_TRUE(near4(mul(float4(eye, 1), v), {0, 0, 0, 1}, 1e-5f));
    ASSERT_TRUE(near4(mul(float4(target, 1), v), {0, 0, length(dir), 1}, 1e-4f));
    // The upper 3x3 is a rotation and the view's up axis leans toward the given up.
    const float3x3 r{v.rows[0].xyz(), v.rows[1].xyz(), v.rows[2].xyz()};
    ASSERT_TRUE(near3x3(mul(r, transpose(r)), float3x3_identity(), 1e-5f));
    ASSERT_NEAR(determinant(r), 1.0f, 1e-5f);
    ASSERT_GT(mul(float4(up, 0), v).y, 0.0f);
  }
  // Eye on the target: no direction, so the basis collapses to zero instead of NaN.
  const float4x4 degenerate = look_at({1, 2, 3}, {1, 2, 3}, {0, 1, 0});
  EXPECT_EQ(degenerate, float4x4(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -0.0f, -0.0f, -0.0f, 1));
}

TEST(Matrix, ScreenToWorldUndoesTheProjection) {
  testing::MathRandom random(24);
  for (int i = 0; i < 200; ++i) {
    const float3 cameraPosition = random.vector(-5, 5);
    const quaternion cameraRotation = random.rotation();
    const float4x4 view = inverse(float4x4_from_trs(cameraPosition, cameraRotation, float3(1.0f)));
    const float4x4 viewProjection = mul(view, perspective(1.0f, 0.1f, 100.0f, 1.5f));
    // A point in front of the camera (view space looks down -z), inside the frustum.
    const float3 local{random.uniform(-0.3f, 0.3f), random.uniform(-0.3f, 0.3f), -random.uniform(1, 20)};
    const float3 world = cameraPosition + rotate(local, cameraRotation);

    const float4 clip = mul(float4(world, 1), viewProjection);
    const float3 ndc = clip.xyz() / clip.w;
    const float2 uv{(ndc.x + 1) / 2, (1 - ndc.y) / 2};
    const float3 back = screen_to_world(uv, ndc.z, inverse(viewProjection));
    ASSERT_TRUE(near3(back, world, 2e-3f * length(local))) << i;
  }
}

TEST(Matrix, ScreenRayDirectionPointsThroughThePixel) {
  // Camera at the origin: the unprojected point's direction is the ray direction.
  const float4x4 projection = perspective(1.2f, 0.1f, 100.0f, 1.0f);
  EXPECT_TRUE(near3(screen_ray_direction({0.5f, 0.5f}, inverse(projection)), {0, 0, -1}, 1e-6f));
  // Top-left uv looks up and to the left.
  const float3 corner = screen_ray_direction({0, 0}, inverse(projection));
  EXPECT_LT(corner.x, 0.0f);
  EXPECT_GT(corner.y, 0.0f);

  testing::MathRandom random(25);
  for (int i = 0; i < 200; ++i) {
    const quaternion rotation = random.rotation();
    const float4x4 viewProjection = mul(float4x4_from_quaternion(quaternion_conjugate(rotation)), projection);
    const float3 local{random.uniform(-0.5f, 0.5f), random.uniform(-0.5f, 0.5f), -random.uniform(1, 50)};
    const float4 clip = mul(float4(rotate(local, rotation), 1), viewProjection);
    const float2 uv{(clip.x / clip.w + 1) / 2, (1 - clip.y / clip.w) / 2};
    const float3 direction = screen_ray_direction(uv, inverse(viewProjection));
    ASSERT_NEAR(length(direction), 1.0f, 1e-5f);
    ASSERT_TRUE(near3(direction, normalize(rotate(local, rotation)), 1e-4f)) << i;
  }
}

}  // namespace
}  // namespace qor
