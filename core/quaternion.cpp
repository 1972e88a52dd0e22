// Quaternion arithmetic and conversions in single precision. Construction from vectors and rotation of
// vectors use products and square roots only; angles go through the runtime's trigonometric functions.
#include "core/quaternion.h"

#include <cfloat>
#include <cmath>

#include "core/scalar_math.h"
#include "core/vector_math.h"

namespace qor {

quaternion quaternion_mul(const quaternion& a, const quaternion& b) {
  return {a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y,  //
          a.w * b.y + a.y * b.w + a.z * b.x - a.x * b.z,  //
          a.w * b.z + a.z * b.w + a.x * b.y - a.y * b.x,  //
          a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z};
}

quaternion quaternion_conjugate(const quaternion& q) { return {-q.x, -q.y, -q.z, q.w}; }

quaternion normalize(const quaternion& q) {
  const float squared = q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w;
  // Already a unit quaternion up to rounding (the results of this function lie within 3 ulp of 1): kept as it
  // is, so normalising again, as each reading of a written rotation does, changes no bit.
  if (std::fabs(squared - 1.0f) <= 8.0f * FLT_EPSILON) return q;
  if (squared >= FLT_MIN && squared <= FLT_MAX) {  // the common case, computed directly
    const float len = std::sqrt(squared);
    return {q.x / len, q.y / len, q.z / len, q.w / len};
  }
  // The squared length overflowed (a component beyond about 1.8e19) or underflowed: scale by a power of two
  // that brings the largest component to [1, 2) first (exact), then normalise that.
  const float largest =
      std::fmax(std::fmax(std::fabs(q.x), std::fabs(q.y)), std::fmax(std::fabs(q.z), std::fabs(q.w)));
  if (!(largest > 0.0f) || !std::isfinite(largest)) return q;  // zero, NaN or infinite: unchanged
  const int exponent = std::ilogb(largest);
  const quaternion s{std::scalbn(q.x, -exponent), std::scalbn(q.y, -exponent), std::scalbn(q.z, -exponent),
                     std::scalbn(q.w, -exponent)};
  const float len = std::sqrt(s.x * s.x + s.y * s.y + s.z * s.z + s.w * s.w);
  return {s.x / len, s.y / len, s.z / len, s.w / len};
}

bool near_equal(const quaternion& a, const quaternion& b, float epsilon) {
  return abs(a.x - b.x) < epsilon && abs(a.y - b.y) < epsilon && abs(a.z - b.z) < epsilon &&
         abs(a.w - b.w) < epsilon;
}

float3 rotate(const float3& v, const quaternion& q) {
  const float3 u = q.xyz();
  const float3 t = cross(u, v) * 2.0f;
  return v + t * q.w + cross(u, t);
}

quaternion slerp(const quaternion& a, const quaternion& b, float t) {
  const float c = clamp(a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w, -1.0f, 1.0f);
  const float theta = std::acos(c);
  const float s = std::sin(theta);
  float wa = 1.0f - t;
  float wb = t;
  if (s != 0.0f) {  // also taken for NaN, which then propagates
    wa = std::sin((1.0f - t) * theta) / s;
    wb = std::sin(t * theta) / s;
  }
  return {a.x * wa + b.x * wb, a.y * wa + b.y * wb, a.z * wa + b.z * wb, a.w * wa + b.w * wb};
}

quaternion quaternion_from_axis_angle(const float3& axis, float angle) {
  const float s = std::sin(angle / 2.0f);
  return {axis.x * s, axis.y * s, axis.z * s, std::cos(angle / 2.0f)};
}

quaternion quaternion_from_axis_cos(const float3& axis, float c, float s) {
  // A cosine computed from unit vectors can land a rounding step outside [-1, 1]; clamp it so the square
  // roots below stay real.
  const float cc = clamp(c, -1.0f, 1.0f);
  const float w = std::sqrt((cc + 1.0f) / 2.0f);
  const float k = copy_sign(std::sqrt(max(1.0f - w * w, 0.0f)), s, false);
  return {axis.x * k, axis.y * k, axis.z * k, w};
}

quaternion quaternion_from_axis_x(float angle) {
  return {std::sin(angle / 2.0f), 0.0f, 0.0f, std::cos(angle / 2.0f)};
}
quaternion quaternion_from_axis_y(float angle) {
  return {0.0f, std::sin(angle / 2.0f), 0.0f, std::cos(angle / 2.0f)};
}
quaternion quaternion_from_axis_z(float angle) {
  return {0.0f, 0.0f, std::sin(angle / 2.0f), std::cos(angle / 2.0f)};
}

namespace {
// A half turn about an axis perpendicular to a: a crossed with the coordinate axis of a's smallest
// component, which keeps the cross product well away from zero.
quaternion half_turn_perpendicular_to(const float3& a) {
  const float ax = abs(a.x), ay = abs(a.y), az = abs(a.z);
  float3 e{0.0f, 0.0f, 1.0f};
  if (ay > ax && ax < az)
    e = {1.0f, 0.0f, 0.0f};
  else if (ay <= ax && ay < az)
    e = {0.0f, 1.0f, 0.0f};
  const float3 axis = normalize(cross(a, e));
  const float s = std::sin(kHalfPi);
  return {axis.x * s, axis.y * s, axis.z * s, std::cos(kHalfPi)};
}
}  // namespace

quaternion quaternion_from_to(const float3& a, const float3& b) {
  const float d = dot(a, b);
  if (d > 0.9999999f) return quaternion_identity();
  if (d < -0.9999999f) return half_turn_perpendicular_to(a);
  const float3 axis = normalize(cross(a, b));
  // Exactly opposite unit vectors can have a dot product of -0.99999988 (their squared length rounds below
  // 1), and then no axis: take the half turn. A zero input has no rotation at all.
  if (axis.x == 0.0f && axis.y == 0.0f && axis.z == 0.0f)
    return d < 0.0f ? half_turn_perpendicular_to(a) : quaternion_identity();
  const float w = std::sqrt((d + 1.0f) / 2.0f);
  const float k = std::sqrt(1.0f - w * w);
  return {axis.x * k, axis.y * k, axis.z * k, w};
}

quaternion quaternion_from_euler(const float3& angles) {
  const float cx = std::cos(angles.x / 2.0f), sx = std::sin(angles.x / 2.0f);
  const float cy = std::cos(angles.y / 2.0f), sy = std::sin(angles.y / 2.0f);
  const float cz = std::cos(angles.z / 2.0f), sz = std::sin(angles.z / 2.0f);
  // Q_y Q_x Q_z multiplied out.
  return {cx * sy * sz + sx * cy * cz,  //
          cx * sy * cz - sx * cy * sz,  //
          cx * cy * sz - sx * sy * cz,  //
          cx * cy * cz + sx * sy * sz};
}

quaternion quaternion_from_euler_zyx(const float3& angles) {
  return quaternion_mul(quaternion_mul(quaternion_from_axis_z(angles.y), quaternion_from_axis_y(angles.x)),
                        quaternion_from_axis_x(angles.z));
}

float3 quaternion_to_euler_zyx(const quaternion& q) {
  const float x = q.x, y = q.y, z = q.z, w = q.w;
  return {std::asin(clamp(2.0f * (w * y - x * z), -1.0f, 1.0f)),
          std::atan2(2.0f * (x * y + w * z), 1.0f - 2.0f * (y * y + z * z)),
          std::atan2(2.0f * (x * w + y * z), 1.0f - 2.0f * (x * x + y * y))};
}

quaternion quaternion_from_pitch_yaw(const float2& pitchYaw) {
  // The negated angles, wrapped to [-pi/2, pi/2) and [-pi, pi).
  const float p = fmod_positive(kHalfPi - pitchYaw.x, kPi) - kHalfPi;
  const float y = fmod_positive(kPi - pitchYaw.y, kTwoPi) - kPi;
  const float sp = std::sin(p / 2.0f), cp = std::cos(p / 2.0f);
  const float sy = std::sin(y / 2.0f), cy = std::cos(y / 2.0f);
  const quaternion q{cy * sp, sy * cp, sy * sp, cy * cp};  // Q_x(p) Q_y(y)
  return q.w < 0.0f ? quaternion{-q.x, -q.y, -q.z, -q.w} : q;
}

float2 quaternion_to_pitch_yaw(const quaternion& q) {
  return {fmod_positive(-2.0f * std::atan2(q.x, q.w) + kHalfPi, kPi) - kHalfPi,
          fmod_positive(-2.0f * std::atan2(q.y, q.w) + kPi, kTwoPi) - kPi};
}

quaternion quaternion_drop_roll(const quaternion& q) {
  return quaternion_from_pitch_yaw(quaternion_to_pitch_yaw(q));
}

float3 quaternion_to_pitch_yaw_roll(const quaternion& q) {
  quaternion n = normalize(q);
  if (n.w < 0.0f) n = {-n.x, -n.y, -n.z, -n.w};
  const float2 pitchYaw = quaternion_to_pitch_yaw(n);
  quaternion r = quaternion_mul(quaternion_conjugate(quaternion_from_pitch_yaw(pitchYaw)), n);
  if (r.w < 0.0f) r = {-r.x, -r.y, -r.z, -r.w};
  const float roll = fmod_positive(2.0f * std::atan2(r.z, r.w) + kPi, kTwoPi) - kPi;
  return {fmod_positive(pitchYaw.x + kHalfPi, kPi) - kHalfPi, fmod_positive(pitchYaw.y + kPi, kTwoPi) - kPi,
          roll};
}

float3x3 quaternion_to_float3x3(const quaternion& q) {
  const quaternion n = normalize(q);
  const float x = n.x, y = n.y, z = n.z, w = n.w;
  return {1.0f - 2.0f * (y * y + z * z), 2.0f * (x * y + w * z), 2.0f * (x * z - w * y),  //
          2.0f * (x * y - w * z), 1.0f - 2.0f * (x * x + z * z), 2.0f * (y * z + w * x),  //
          2.0f * (x * z + w * y), 2.0f * (y * z - w * x), 1.0f - 2.0f * (x * x + y * y)};
}

float4x4 float4x4_from_quaternion(const quaternion& q) {
  const float3x3 r = quaternion_to_float3x3(q);
  return {float4(r.rows[0], 0.0f), float4(r.rows[1], 0.0f), float4(r.rows[2], 0.0f), {0.0f, 0.0f, 0.0f, 1.0f}};
}

void quaternion_columns(const quaternion& q, float3& column0, float3& column1, float3& column2) {
  const float3x3 r = quaternion_to_float3x3(q);
  column0 = {r.rows[0].x, r.rows[1].x, r.rows[2].x};
  column1 = {r.rows[0].y, r.rows[1].y, r.rows[2].y};
  column2 = {r.rows[0].z, r.rows[1].z, r.rows[2].z};
}

float3 quaternion_column_z(const quaternion& q) {
  return {2.0f * (q.x * q.z - q.w * q.y), 2.0f * (q.y * q.z + q.w * q.x), 1.0f - 2.0f * (q.x * q.x + q.y * q.y)};
}

float4x4 float4x4_rotation_x(float angle) {
  const float c = std::cos(angle), s = std::sin(angle);
  return {1, 0, 0, 0, 0, c, -s, 0, 0, s, c, 0, 0, 0, 0, 1};
}

float4x4 float4x4_rotation_y(float angle) {
  const float c = std::cos(angle), s = std::sin(angle);
  return {c, 0, s, 0, 0, 1, 0, 0, -s, 0, c, 0, 0, 0, 0, 1};
}

float4x4 float4x4_rotation_z(float angle) {
  const float c = std::cos(angle), s = std::sin(angle);
  return {c, -s, 0, 0, s, c, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
}

}  // namespace qor
