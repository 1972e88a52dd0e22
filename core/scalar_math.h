// Single-precision scalar functions of the math library: the C runtime's functions under engine names,
// angle wrapping, sign handling with an explicit choice between comparison and sign bit, NaN-stable
// max/min/clamp, and two camera helpers. Pure inline functions; nothing here logs.
// Only float overloads exist for the runtime functions: calling them with another type inside namespace qor
// is a compile error instead of a silent conversion (use std:: for double).
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

#include "core/math_types.h"

namespace qor {

inline constexpr float kPi = 3.1415927f;
inline constexpr float kHalfPi = 1.5707964f;
inline constexpr float kTwoPi = 6.2831855f;
// 2^-23, the tolerance of the rotation and transform code.
inline constexpr float kMathEpsilon = 1.1920929e-7f;

inline float sin(float x) { return std::sin(x); }
inline float cos(float x) { return std::cos(x); }
inline float tan(float x) { return std::tan(x); }
inline float asin(float x) { return std::asin(x); }
inline float acos(float x) { return std::acos(x); }
inline float atan(float x) { return std::atan(x); }
inline float atan2(float y, float x) { return std::atan2(y, x); }
inline float exp(float x) { return std::exp(x); }
inline float sqrt(float x) { return std::sqrt(x); }
inline float fmod(float a, float b) { return std::fmod(a, b); }
// Clears the sign bit (also of NaN and -0).
inline float abs(float x) { return std::bit_cast<float>(std::bit_cast<uint32_t>(x) & 0x7FFFFFFFu); }

template <typename T> T sin(T) = delete;
template <typename T> T cos(T) = delete;
template <typename T> T tan(T) = delete;
template <typename T> T asin(T) = delete;
template <typename T> T acos(T) = delete;
template <typename T> T atan(T) = delete;
template <typename T> T exp(T) = delete;
template <typename T> T sqrt(T) = delete;
template <typename T> T abs(T) = delete;

// Answers b only when b > a: ties and a NaN on either side keep a.
template <typename T>
constexpr T max(T a, T b) {
  return b > a ? b : a;
}
// Answers b only when a > b: ties and a NaN on either side keep a.
template <typename T>
constexpr T min(T a, T b) {
  return a > b ? b : a;
}
// min(max(x, lo), hi): a NaN x stays NaN.
template <typename T>
constexpr T clamp(T x, T lo, T hi) {
  return min(max(x, lo), hi);
}

// fmod moved into [0, b) for positive b: a negative remainder gets b added.
inline float fmod_positive(float a, float b) {
  const float r = std::fmod(a, b);
  return r < 0.0f ? r + b : r;
}
inline float wrap_angle_pi(float x) { return fmod_positive(x, kPi); }
inline float wrap_angle_two_pi(float x) { return fmod_positive(x, kTwoPi); }

// comparison: 1 when x >= 0 (so -0 gives 1, NaN gives -1). Otherwise by the sign bit alone.
inline float sign(float x, bool comparison) {
  if (comparison) return x >= 0.0f ? 1.0f : -1.0f;
  return std::signbit(x) ? -1.0f : 1.0f;
}

// comparison: abs(x) when s >= 0, else -abs(x). Otherwise abs(x) with the sign bit of s.
inline float copy_sign(float x, float s, bool comparison) {
  if (comparison) return s >= 0.0f ? abs(x) : -abs(x);
  return std::copysign(x, s);
}

inline float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// Angle one pixel of the given image height spans, widened by the aspect ratio (for texture level selection).
inline float pixel_spread_angle(float fovY, float aspect, uint32_t height) {
  return std::atan(2.0f * std::tan(fovY / 2.0f) / static_cast<float>(height)) * (0.5f / aspect + 0.5f);
}

// Constants that turn a depth-buffer value back into distance for planes a and b:
// (1 - b/a, b/a, 1/b - 1/a, 1/a).
inline float4 depth_buffer_params(float a, float b) {
  return {1.0f - b / a, b / a, 1.0f / b - 1.0f / a, 1.0f / a};
}

}  // namespace qor
