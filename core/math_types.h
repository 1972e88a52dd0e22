// The engine's small value types: unsigned and float vectors, quaternions and row-major matrices.
// They are plain values with exactly the listed 32-bit components in order and nothing else, so records,
// GPU structures and the Python bindings can share them byte for byte. Vectors are rows: a point v is
// transformed as v x M, and the translation of a float4x4 lives in its fourth row.
#pragma once

#include <cstdint>
#include <type_traits>

namespace qor {

struct uint2 {
  uint32_t x = 0, y = 0;
  friend constexpr bool operator==(const uint2&, const uint2&) = default;
};

struct uint3 {
  uint32_t x = 0, y = 0, z = 0;
  friend constexpr bool operator==(const uint3&, const uint3&) = default;
};

struct uint4 {
  uint32_t x = 0, y = 0, z = 0, w = 0;
  friend constexpr bool operator==(const uint4&, const uint4&) = default;
};

// Comparisons of the float types are per component with float rules (-0 == 0, NaN differs from itself).
struct float2 {
  float x = 0.0f, y = 0.0f;

  constexpr float2() = default;
  constexpr float2(float x_, float y_) : x(x_), y(y_) {}
  friend constexpr bool operator==(const float2&, const float2&) = default;
};

struct float3 {
  float x = 0.0f, y = 0.0f, z = 0.0f;

  constexpr float3() = default;
  constexpr float3(float x_, float y_, float z_) : x(x_), y(y_), z(z_) {}
  // All three components set to one value.
  constexpr explicit float3(float v) : x(v), y(v), z(v) {}
  friend constexpr bool operator==(const float3&, const float3&) = default;
};

struct float4 {
  float x = 0.0f, y = 0.0f, z = 0.0f, w = 0.0f;

  constexpr float4() = default;
  constexpr float4(float x_, float y_, float z_, float w_) : x(x_), y(y_), z(z_), w(w_) {}
  constexpr float4(const float2& xy, float z_, float w_) : x(xy.x), y(xy.y), z(z_), w(w_) {}
  constexpr float4(const float3& xyz, float w_) : x(xyz.x), y(xyz.y), z(xyz.z), w(w_) {}
  constexpr float3 xyz() const { return {x, y, z}; }
  friend constexpr bool operator==(const float4&, const float4&) = default;
};

// (x, y, z) is the imaginary part, w the scalar part. A default quaternion is the identity.
struct quaternion {
  float x = 0.0f, y = 0.0f, z = 0.0f, w = 1.0f;

  constexpr quaternion() = default;
  constexpr quaternion(float x_, float y_, float z_, float w_) : x(x_), y(y_), z(z_), w(w_) {}
  constexpr float3 xyz() const { return {x, y, z}; }
  friend constexpr bool operator==(const quaternion&, const quaternion&) = default;
};

// Three rows; element m_ij is rows[i] component j. A default matrix is all zeros.
struct float3x3 {
  float3 rows[3];

  constexpr float3x3() = default;
  constexpr float3x3(const float3& r0, const float3& r1, const float3& r2) : rows{r0, r1, r2} {}
  constexpr float3x3(float m00, float m01, float m02, float m10, float m11, float m12, float m20, float m21,
                     float m22)
      : rows{{m00, m01, m02}, {m10, m11, m12}, {m20, m21, m22}} {}
  constexpr float3& operator[](uint32_t row) { return rows[row]; }
  constexpr const float3& operator[](uint32_t row) const { return rows[row]; }
  friend constexpr bool operator==(const float3x3&, const float3x3&) = default;
};

// Four rows; element m_ij is rows[i] component j. A default matrix is all zeros.
struct float4x4 {
  float4 rows[4];

  constexpr float4x4() = default;
  constexpr float4x4(const float4& r0, const float4& r1, const float4& r2, const float4& r3)
      : rows{r0, r1, r2, r3} {}
  constexpr float4x4(float m00, float m01, float m02, float m03, float m10, float m11, float m12, float m13,
                     float m20, float m21, float m22, float m23, float m30, float m31, float m32, float m33)
      : rows{{m00, m01, m02, m03}, {m10, m11, m12, m13}, {m20, m21, m22, m23}, {m30, m31, m32, m33}} {}
  constexpr float4& operator[](uint32_t row) { return rows[row]; }
  constexpr const float4& operator[](uint32_t row) const { return rows[row]; }
  friend constexpr bool operator==(const float4x4&, const float4x4&) = default;
};

constexpr quaternion quaternion_identity() { return {0.0f, 0.0f, 0.0f, 1.0f}; }
constexpr float3x3 float3x3_identity() { return {1, 0, 0, 0, 1, 0, 0, 0, 1}; }
constexpr float4x4 float4x4_identity() { return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}; }

// The layouts are shared with GPU records and the bindings: no padding, no hidden members.
#define QOR_CHECK_MATH_LAYOUT(T, count, Component)                                           \
  static_assert(sizeof(T) == (count) * sizeof(Component) && alignof(T) == alignof(Component), \
                #T " must be exactly its components");                                       \
  static_assert(std::is_trivially_copyable_v<T> && std::is_standard_layout_v<T>, #T " must be a plain value")
QOR_CHECK_MATH_LAYOUT(uint2, 2, uint32_t);
QOR_CHECK_MATH_LAYOUT(uint3, 3, uint32_t);
QOR_CHECK_MATH_LAYOUT(uint4, 4, uint32_t);
QOR_CHECK_MATH_LAYOUT(float2, 2, float);
QOR_CHECK_MATH_LAYOUT(float3, 3, float);
QOR_CHECK_MATH_LAYOUT(float4, 4, float);
QOR_CHECK_MATH_LAYOUT(quaternion, 4, float);
QOR_CHECK_MATH_LAYOUT(float3x3, 9, float);
QOR_CHECK_MATH_LAYOUT(float4x4, 16, float);
#undef QOR_CHECK_MATH_LAYOUT

}  // namespace qor
