// Vector arithmetic of the math library: component-wise operators, dot and cross products, length and
// normalisation (also of vectors whose square overflows or underflows), and the screen-uv to
// normalised-device-coordinate mapping. Single precision, inline, no fused multiply-add (the build forbids
// contraction), so every product is rounded on its own.
#pragma once

#include "core/math_types.h"
#include "core/scalar_math.h"

namespace qor {

constexpr float3 operator+(const float3& a, const float3& b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
constexpr float3 operator-(const float3& a, const float3& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
// Component-wise product.
constexpr float3 operator*(const float3& a, const float3& b) { return {a.x * b.x, a.y * b.y, a.z * b.z}; }
constexpr float3 operator*(const float3& a, float s) { return {a.x * s, a.y * s, a.z * s}; }
constexpr float3 operator*(float s, const float3& a) { return {a.x * s, a.y * s, a.z * s}; }
constexpr float3 operator/(const float3& a, float s) { return {a.x / s, a.y / s, a.z / s}; }
constexpr float3 operator-(const float3& a) { return {-a.x, -a.y, -a.z}; }
// Flips every sign bit, zeros and NaNs included.
constexpr float4 operator-(const float4& a) { return {-a.x, -a.y, -a.z, -a.w}; }

constexpr float2 operator*(const float2& a, float s) { return {a.x * s, a.y * s}; }
// Subtracts the scalar from both components.
constexpr float2 operator-(const float2& a, float s) { return {a.x - s, a.y - s}; }

constexpr float dot(const float3& a, const float3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

constexpr float3 cross(const float3& a, const float3& b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

inline float length(const float3& v) { return std::sqrt(dot(v, v)); }

// True when no component is an infinity or NaN.
inline bool is_finite(const float3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// v divided by its length; the zero vector when the length is 0 (or NaN).
inline float3 normalize(const float3& v) {
  const float len = length(v);
  return len > 0.0f ? v / len : float3{};
}

// v divided by its length, and that length in `length`, for every finite v: v is first divided by its largest
// component's magnitude, so no square overflows (3e38) or underflows (1e-30, subnormals). `length` is infinite
// when v's length is past the float range. The zero vector (or one holding a NaN) gives zero and length 0.
inline float3 normalize_scaled(const float3& v, float& length) {
  const float largest = std::fmax(std::fabs(v.x), std::fmax(std::fabs(v.y), std::fabs(v.z)));
  if (!(largest > 0.0f) || !is_finite(v)) {
    length = 0.0f;
    return float3{};
  }
  const float3 scaled = v / largest;  // the largest component is +-1: its length is in [1, sqrt(3)]
  const float scaledLength = std::sqrt(dot(scaled, scaled));
  length = largest * scaledLength;
  return scaled / scaledLength;
}

// Screen uv (origin top left, v down) and a depth to the point (2u - 1, -(2v - 1), depth, 1).
constexpr float4 uv_to_ndc(const float2& uv, float depth) {
  return {2.0f * uv.x - 1.0f, -(2.0f * uv.y - 1.0f), depth, 1.0f};
}

}  // namespace qor
