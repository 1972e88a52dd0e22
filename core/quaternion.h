// Rotations as quaternions: Hamilton products, rotation of vectors, spherical interpolation, construction
// from axes, vector pairs, Euler angles and the camera's pitch/yaw, and conversion to rotation matrices.
// A unit quaternion q turns v into q v q*; in quaternion_mul(a, b) the rotation b applies first. Matrices
// follow the row-vector convention: mul(v, quaternion_to_float3x3(q)) equals rotate(v, q).
// Functions marked "unit" trust their caller to pass unit quaternions or vectors and do not check.
#pragma once

#include "core/math_types.h"

namespace qor {

// Hamilton product a b: the rotation b, then a.
quaternion quaternion_mul(const quaternion& a, const quaternion& b);
// (-x, -y, -z, w), flipping the sign bits.
quaternion quaternion_conjugate(const quaternion& q);
// q divided by its length, also when the squared length is beyond the float range (huge or tiny
// components); q unchanged when the length is 0, or a component is NaN or infinite, and when q is already a
// unit quaternion up to rounding (so normalize(normalize(q)) == normalize(q)).
quaternion normalize(const quaternion& q);
// True when every component differs by less than epsilon.
bool near_equal(const quaternion& a, const quaternion& b, float epsilon);
// q v q* for a unit q, without trigonometry.
float3 rotate(const float3& v, const quaternion& q);
// Spherical interpolation on the four-component angle between a and b. It neither flips b toward the
// shorter arc nor renormalises; where that angle's sine is 0 the weights are the linear (1 - t, t).
quaternion slerp(const quaternion& a, const quaternion& b, float t);

// (axis sin(angle/2), cos(angle/2)); the axis is used as given, not normalised.
quaternion quaternion_from_axis_angle(const float3& axis, float angle);
// Rotation about a unit axis by the angle whose cosine is c; only the sign of s (the sine's sign) is used.
// c is clamped to [-1, 1], so a cosine computed slightly out of range still gives a rotation.
quaternion quaternion_from_axis_cos(const float3& axis, float c, float s);
quaternion quaternion_from_axis_x(float angle);
quaternion quaternion_from_axis_y(float angle);
quaternion quaternion_from_axis_z(float angle);
// Shortest rotation taking the unit vector a to the unit vector b. For opposite vectors it turns by pi
// about an axis perpendicular to a (the cross product of a with the coordinate axis of its smallest
// component), also when rounding has put their dot product a step above -1. A zero vector gives the identity.
quaternion quaternion_from_to(const float3& a, const float3& b);
// Q_y(angles.y) Q_x(angles.x) Q_z(angles.z): the z turn applies first.
quaternion quaternion_from_euler(const float3& angles);
// Q_z(angles.y) Q_y(angles.x) Q_x(angles.z).
quaternion quaternion_from_euler_zyx(const float3& angles);
// Inverse of quaternion_from_euler_zyx while angles.x lies in (-pi/2, pi/2).
float3 quaternion_to_euler_zyx(const quaternion& q);
// Camera orientation from (pitch, yaw): positive angles turn about x and y in the negative sense; the
// pitch wraps into [-pi/2, pi/2), the yaw into [-pi, pi); w of the result is never negative.
quaternion quaternion_from_pitch_yaw(const float2& pitchYaw);
// Inverse of quaternion_from_pitch_yaw for pitch in (-pi/2, pi/2) and yaw in (-pi, pi).
float2 quaternion_to_pitch_yaw(const quaternion& q);
// The orientation with its roll removed: quaternion_from_pitch_yaw(quaternion_to_pitch_yaw(q)).
quaternion quaternion_drop_roll(const quaternion& q);
// (pitch, yaw, roll): the roll is what remains after the pitch/yaw orientation; all wrapped into
// [-pi/2, pi/2), [-pi, pi), [-pi, pi).
float3 quaternion_to_pitch_yaw_roll(const quaternion& q);

// Rotation matrix of normalize(q), row-vector form.
float3x3 quaternion_to_float3x3(const quaternion& q);
// The same 3x3 in the upper left, (0, 0, 0, 1) as fourth row and column.
float4x4 float4x4_from_quaternion(const quaternion& q);
// Columns 0, 1, 2 of quaternion_to_float3x3(q): the images of the x, y and z axes under the inverse turn.
void quaternion_columns(const quaternion& q, float3& column0, float3& column1, float3& column2);
// Column 2 of the rotation matrix, from the components as given (unit q).
float3 quaternion_column_z(const quaternion& q);

// Rotation matrices in the column-vector layout (m12 = -sin for x, m02 = sin for y, m01 = -sin for z):
// applied to row vectors they turn by the negative angle.
float4x4 float4x4_rotation_x(float angle);
float4x4 float4x4_rotation_y(float angle);
float4x4 float4x4_rotation_z(float angle);

}  // namespace qor
