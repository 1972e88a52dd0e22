// 3x3 and 4x4 matrix operations: products in both vector conventions, transpose, determinant, inverse,
// the camera projection, a look-at matrix and screen-to-world unprojection.
// Matrices are row-major and vectors are rows (v x M), so in mul(A, B) the transform A applies first.
// A singular matrix inverts to the zero matrix; nothing here fails otherwise.
#pragma once

#include "core/math_types.h"

namespace qor {

// Row vector times matrix: out_j = sum_i v_i m_ij.
float4 mul(const float4& v, const float4x4& m);
// Matrix times column vector: out_i = sum_j m_ij v_j.
float4 mul(const float4x4& m, const float4& v);
// out_ij = sum_k a_ik b_kj: a row vector goes through a, then b.
float4x4 mul(const float4x4& a, const float4x4& b);
float3 mul(const float3& v, const float3x3& m);
float3 mul(const float3x3& m, const float3& v);
float3x3 mul(const float3x3& a, const float3x3& b);

float4x4 transpose(const float4x4& m);
float3x3 transpose(const float3x3& m);

// Cofactor expansion along the first row.
float determinant(const float4x4& m);
float determinant(const float3x3& m);

// Adjugate over determinant; the zero matrix when determinant(m) is exactly 0.
float4x4 inverse(const float4x4& m);
// Adjugate over determinant; the zero matrix when abs(determinant(m)) < 2^-24.
float3x3 inverse(const float3x3& m);

// Right-handed projection for row vectors with a 0-to-1 depth range: a view-space point at distance d in
// front of the camera (z = -d) gets depth 0 at d = near and 1 at d = far; clip w = -z. fovY is the vertical
// field of view in radians, aspect is width / height. Inputs that give no usable projection (fovY outside
// (0, pi), aspect not positive, near == far) are reported through the assertion path; the matrix is still
// built from the formula.
float4x4 perspective(float fovY, float nearPlane, float farPlane, float aspect);

// View matrix whose z axis points from eye toward target (left-handed): rows 0..2 hold the basis vectors
// r, u, f as columns, row 3 is (-r.eye, -u.eye, -f.eye, 1). A zero-length direction gives zero axes.
float4x4 look_at(const float3& eye, const float3& target, const float3& up);

// Unit vector toward the point at uv and NDC depth 0.5 unprojected by the given inverse view-projection,
// measured from the world origin: a ray direction when that view carries no translation.
float3 screen_ray_direction(const float2& uv, const float4x4& inverseViewProjection);

// The world point at uv and NDC depth, unprojected by the inverse view-projection (divided by w).
float3 screen_to_world(const float2& uv, float depth, const float4x4& inverseViewProjection);

}  // namespace qor
