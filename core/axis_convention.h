// Conversions between the axis conventions of imported data (Z-up, Y-up) and the engine's Y-up variant A.
// Each is a component shuffle (one also flips a sign): no rounding, so negative zeros and NaNs pass through
// bit for bit. All of them are proper rotations of the axes, so they keep cross products. A quaternion's
// imaginary part is shuffled like a vector; w stays in place.
#pragma once

#include "core/math_types.h"

namespace qor {

// (x, y, z) -> (z, x, y); inverse of float3_z_up_to_y_up_a.
constexpr float3 float3_y_up_a_to_z_up(const float3& v) { return {v.z, v.x, v.y}; }
// (x, y, z, w) -> (z, x, y, w); inverse of quaternion_z_up_to_y_up_a.
constexpr quaternion quaternion_y_up_a_to_z_up(const quaternion& q) { return {q.z, q.x, q.y, q.w}; }
// (x, y, z) -> (y, z, x).
constexpr float3 float3_z_up_to_y_up_a(const float3& v) { return {v.y, v.z, v.x}; }
// (x, y, z, w) -> (y, z, x, w).
constexpr quaternion quaternion_z_up_to_y_up_a(const quaternion& q) { return {q.y, q.z, q.x, q.w}; }
// (x, y, z) -> (-z, y, x): a quarter turn about y.
constexpr float3 float3_y_up_to_y_up_a(const float3& v) { return {-v.z, v.y, v.x}; }
// An imported vector in Y-up variant A: from Z-up when `zUp` is set (the importers' axis conversion), from
// Y-up otherwise.
constexpr float3 float3_to_y_up_a(const float3& v, bool zUp) {
  return zUp ? float3_z_up_to_y_up_a(v) : float3_y_up_to_y_up_a(v);
}
// (x, y, z) -> (x, z, -y): a quarter turn about x.
constexpr float3 float3_z_up_to_y_up(const float3& v) { return {v.x, v.z, -v.y}; }

}  // namespace qor
