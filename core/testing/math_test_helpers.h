// Test helpers for the math library: tolerance comparisons that name the failing component, bit-exact
// float comparison, and a seeded source of random vectors, rotations and transforms.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>

#include "core/math_types.h"

namespace qor::testing {

// Compares floats by bit pattern, so 0.0f and -0.0f differ and a NaN matches only an identical
// NaN.
inline uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

inline ::testing::AssertionResult near3(const float3& actual, const float3& expected, float tolerance) {
  const float d[3] = {actual.x - expected.x, actual.y - expected.y, actual.z - expected.z};
  // The negated <= test makes a NaN difference fail, where fabs(v) > tolerance would let it pass.
  for (float v : d)
    if (!(std::fabs(v) <= tolerance))
      return ::testing::AssertionFailure() << "(" << actual.x << ", " << actual.y << ", " << actual.z
                                           << ") vs (" << expected.x << ", " << expected.y << ", " << expected.z
                                           << "), tolerance " << tolerance;
  return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult near4(const float4& actual, const float4& expected, float tolerance) {
  const float d[4] = {actual.x - expected.x, actual.y - expected.y, actual.z - expected.z,
                      actual.w - expected.w};
  for (float v : d)
    if (!(std::fabs(v) <= tolerance))
      return ::testing::AssertionFailure() << "(" << actual.x << ", " << actual.y << ", " << actual.z << ", "
                                           << actual.w << ") vs (" << expected.x << ", " << expected.y << ", "
                                           << expected.z << ", " << expected.w << "), tolerance " << tolerance;
  return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult near_quat(const quaternion& a, const quaternion& b, float tolerance) {
  return near4({a.x, a.y, a.z, a.w}, {b.x, b.y, b.z, b.w}, tolerance);
}

// Same rotation: q or -q.
inline ::testing::AssertionResult same_rotation(const quaternion& a, const quaternion& b, float tolerance) {
  if (near_quat(a, b, tolerance)) return ::testing::AssertionSuccess();
  // q and -q give the same rotation, so the second try negates every component of b.
  return near_quat(a, {-b.x, -b.y, -b.z, -b.w}, tolerance);
}

inline ::testing::AssertionResult near4x4(const float4x4& a, const float4x4& b, float tolerance) {
  for (int i = 0; i < 4; ++i) {
    ::testing::AssertionResult row = near4(a.rows[i], b.rows[i], tolerance);
    // The row's failure text gets the row index appended, naming which row missed.
    if (!row) return row << " in row " << i;
  }
  return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult near3x3(const float3x3& a, const float3x3& b, float tolerance) {
  for (int i = 0; i < 3; ++i) {
    ::testing::AssertionResult row = near3(a.rows[i], b.rows[i], tolerance);
    if (!row) return row << " in row " << i;
  }
  return ::testing::AssertionSuccess();
}

// Deterministic random inputs for property tests.
class MathRandom {
 public:
  explicit MathRandom(uint32_t seed) : mEngine(seed) {}

  // A fresh distribution per call draws from [lo, hi) with the shared engine, so the sequence
  // depends only on the seed and the order of calls.
  float uniform(float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(mEngine); }
  float3 vector(float lo, float hi) { return {uniform(lo, hi), uniform(lo, hi), uniform(lo, hi)}; }
  float3 unit_vector() {
    for (;;) {
      const float3 v = vector(-1.0f, 1.0f);
      const float len2 = v.x * v.x + v.y * v.y + v.z * v.z;
      // Rejection sampling: points outside the unit sphere are discarded so directions are not
      // biased toward the cube's corners, and lengths of 0.1 or less are discarded to keep the
      // division away from near-zero values.
      if (len2 > 0.01f && len2 <= 1.0f) {
        const float len = std::sqrt(len2);
        return {v.x / len, v.y / len, v.z / len};
      }
    }
  }
  // Uniformly distributed unit quaternion (Shoemake).
  quaternion rotation() {
    const float u1 = uniform(0.0f, 1.0f), u2 = uniform(0.0f, 6.2831853f), u3 = uniform(0.0f, 6.2831853f);
    // With a = sqrt(1 - u1) and b = sqrt(u1), the squared components sum to a squared plus b
    // squared, which is 1, so every draw is unit length; u2 and u3 are angles in [0, 2π).
    const float a = std::sqrt(1.0f - u1), b = std::sqrt(u1);
    return {a * std::sin(u2), a * std::cos(u2), b * std::sin(u3), b * std::cos(u3)};
  }

 private:
  // The only state; each draw advances it.
  std::mt19937 mEngine;
};

}  // namespace qor::testing
