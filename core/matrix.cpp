// Matrix operations in straight-line single precision. The 4x4 inverse and determinant share one cofactor
// routine, so "determinant is exactly 0" and "inverse is the zero matrix" always agree.
#include "core/matrix.h"

#include <cmath>

#include "core/log.h"
#include "core/scalar_math.h"
#include "core/vector_math.h"

namespace qor {

float4 mul(const float4& v, const float4x4& m) {
  const float4* r = m.rows;
  return {v.x * r[0].x + v.y * r[1].x + v.z * r[2].x + v.w * r[3].x,
          v.x * r[0].y + v.y * r[1].y + v.z * r[2].y + v.w * r[3].y,
          v.x * r[0].z + v.y * r[1].z + v.z * r[2].z + v.w * r[3].z,
          v.x * r[0].w + v.y * r[1].w + v.z * r[2].w + v.w * r[3].w};
}

float4 mul(const float4x4& m, const float4& v) {
  const float4* r = m.rows;
  return {r[0].x * v.x + r[0].y * v.y + r[0].z * v.z + r[0].w * v.w,
          r[1].x * v.x + r[1].y * v.y + r[1].z * v.z + r[1].w * v.w,
          r[2].x * v.x + r[2].y * v.y + r[2].z * v.z + r[2].w * v.w,
          r[3].x * v.x + r[3].y * v.y + r[3].z * v.z + r[3].w * v.w};
}

float4x4 mul(const float4x4& a, const float4x4& b) {
  // Row i of the product is row i of a, taken as a row vector, times b.
  return {mul(a.rows[0], b), mul(a.rows[1], b), mul(a.rows[2], b), mul(a.rows[3], b)};
}

float3 mul(const float3& v, const float3x3& m) {
  const float3* r = m.rows;
  return {v.x * r[0].x + v.y * r[1].x + v.z * r[2].x,
          v.x * r[0].y + v.y * r[1].y + v.z * r[2].y,
          v.x * r[0].z + v.y * r[1].z + v.z * r[2].z};
}

float3 mul(const float3x3& m, const float3& v) {
  return {dot(m.rows[0], v), dot(m.rows[1], v), dot(m.rows[2], v)};
}

float3x3 mul(const float3x3& a, const float3x3& b) {
  return {mul(a.rows[0], b), mul(a.rows[1], b), mul(a.rows[2], b)};
}

float4x4 transpose(const float4x4& m) {
  const float4* r = m.rows;
  return {r[0].x, r[1].x, r[2].x, r[3].x, r[0].y, r[1].y, r[2].y, r[3].y,
          r[0].z, r[1].z, r[2].z, r[3].z, r[0].w, r[1].w, r[2].w, r[3].w};
}

float3x3 transpose(const float3x3& m) {
  const float3* r = m.rows;
  return {r[0].x, r[1].x, r[2].x, r[0].y, r[1].y, r[2].y, r[0].z, r[1].z, r[2].z};
}

namespace {

// All sixteen cofactors c[i][j] = (-1)^(i+j) x minor(i, j), and the determinant expanded along row 0.
// Minors of rows 0 and 1 are expanded along their first row against 2x2 determinants of rows 2 and 3;
// minors of rows 2 and 3 along their last row against 2x2 determinants of rows 0 and 1.
struct Cofactors4 {
  float c[4][4];
  float det;
};

// One minor of the expansion: columns p < q < r of row x against the 2x2 determinants s of the other pair.
template <int p, int q, int r>
inline float minor_of(const float (&x)[4], const float (&s)[4][4]) {
  return x[p] * s[q][r] - x[q] * s[p][r] + x[r] * s[p][q];
}

// Unrolled column by column (the other columns of j = 0..3 are 123, 023, 013, 012; odd j flips the sign) so
// the whole expansion stays in registers when inlined.
inline Cofactors4 cofactors(const float4x4& m) {
  const float a[4] = {m.rows[0].x, m.rows[0].y, m.rows[0].z, m.rows[0].w};
  const float b[4] = {m.rows[1].x, m.rows[1].y, m.rows[1].z, m.rows[1].w};
  const float c[4] = {m.rows[2].x, m.rows[2].y, m.rows[2].z, m.rows[2].w};
  const float d[4] = {m.rows[3].x, m.rows[3].y, m.rows[3].z, m.rows[3].w};

  // s[k][l]: 2x2 determinant of rows 2, 3 in columns k < l; t[k][l] the same for rows 0, 1.
  float s[4][4] = {}, t[4][4] = {};
  for (int k = 0; k < 4; ++k)
    for (int l = k + 1; l < 4; ++l) {
      s[k][l] = c[k] * d[l] - c[l] * d[k];
      t[k][l] = a[k] * b[l] - a[l] * b[k];
    }

  Cofactors4 out;
  out.c[0][0] = minor_of<1, 2, 3>(b, s), out.c[0][1] = -minor_of<0, 2, 3>(b, s);
  out.c[0][2] = minor_of<0, 1, 3>(b, s), out.c[0][3] = -minor_of<0, 1, 2>(b, s);
  out.c[1][0] = -minor_of<1, 2, 3>(a, s), out.c[1][1] = minor_of<0, 2, 3>(a, s);
  out.c[1][2] = -minor_of<0, 1, 3>(a, s), out.c[1][3] = minor_of<0, 1, 2>(a, s);
  out.c[2][0] = minor_of<1, 2, 3>(d, t), out.c[2][1] = -minor_of<0, 2, 3>(d, t);
  out.c[2][2] = minor_of<0, 1, 3>(d, t), out.c[2][3] = -minor_of<0, 1, 2>(d, t);
  out.c[3][0] = -minor_of<1, 2, 3>(c, t), out.c[3][1] = minor_of<0, 2, 3>(c, t);
  out.c[3][2] = -minor_of<0, 1, 3>(c, t), out.c[3][3] = minor_of<0, 1, 2>(c, t);
  out.det = a[0] * out.c[0][0] + a[1] * out.c[0][1] + a[2] * out.c[0][2] + a[3] * out.c[0][3];
  return out;
}

struct Cofactors3 {
  float3x3 c;  // c[i] component j is the cofactor of m_ij
  float det;
};

Cofactors3 cofactors(const float3x3& m) {
  const float3& r0 = m.rows[0];
  const float3& r1 = m.rows[1];
  const float3& r2 = m.rows[2];
  Cofactors3 out;
  // Each row of cofactors is the cross product of the other two rows, in cyclic order.
  out.c = {cross(r1, r2), cross(r2, r0), cross(r0, r1)};
  out.det = r0.x * out.c.rows[0].x + r0.y * out.c.rows[0].y + r0.z * out.c.rows[0].z;
  return out;
}

}  // namespace

float determinant(const float4x4& m) { return cofactors(m).det; }

float determinant(const float3x3& m) { return cofactors(m).det; }

float4x4 inverse(const float4x4& m) {
  const Cofactors4 k = cofactors(m);
  if (k.det == 0.0f) return {};
  float4x4 out;
  // inverse_ij = cofactor_ji / det
  for (int i = 0; i < 4; ++i)
    out.rows[i] = {k.c[0][i] / k.det, k.c[1][i] / k.det, k.c[2][i] / k.det, k.c[3][i] / k.det};
  return out;
}

float3x3 inverse(const float3x3& m) {
  const Cofactors3 k = cofactors(m);
  if (std::fabs(k.det) < 5.9604645e-8f) return {};
  const float3x3 adjugate = transpose(k.c);
  return {adjugate.rows[0] / k.det, adjugate.rows[1] / k.det, adjugate.rows[2] / k.det};
}

float4x4 perspective(float fovY, float nearPlane, float farPlane, float aspect) {
  const float t = std::tan(fovY / 2.0f);
  float4x4 out;
  out.rows[0].x = 1.0f / t / aspect;
  out.rows[1].y = 1.0f / t;
  out.rows[2].z = farPlane / (nearPlane - farPlane);
  out.rows[2].w = -1.0f;
  out.rows[3].z = nearPlane * farPlane / (nearPlane - farPlane);
  return out;
}

float4x4 look_at(const float3& eye, const float3& target, const float3& up) {
  const float3 f = normalize(target - eye);
  const float3 r = normalize(cross(up, f));
  const float3 u = cross(f, r);
  return {r.x, u.x, f.x, 0.0f,  //
          r.y, u.y, f.y, 0.0f,  //
          r.z, u.z, f.z, 0.0f,  //
          -dot(r, eye), -dot(u, eye), -dot(f, eye), 1.0f};
}

float3 screen_ray_direction(const float2& uv, const float4x4& inverseViewProjection) {
  const float4 p = mul(float4(2.0f * uv.x - 1.0f, -(2.0f * uv.y - 1.0f), 0.5f, 1.0f), inverseViewProjection);
  const float3 q = p.xyz() / p.w;
  return q / max(length(q), kMathEpsilon);
}

float3 screen_to_world(const float2& uv, float depth, const float4x4& inverseViewProjection) {
  const float4 p = mul(uv_to_ndc(uv, depth), inverseViewProjection);
  return p.xyz() / p.w;
}

}  // namespace qor
