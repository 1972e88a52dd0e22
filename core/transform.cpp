// Transform matrices and their decomposition. decompose checks the matrix it is given and answers false
// with an identity rotation for anything it cannot split; the rest trusts its inputs.
#include "core/transform.h"

#include "core/quaternion.h"
#include "core/scalar_math.h"
#include "core/vector_math.h"

namespace qor {

float4x4 float4x4_from_trs(const float3& position, const quaternion& rotation, const float3& scale) {
  const float3x3 r = quaternion_to_float3x3(rotation);
  return {float4(r.rows[0] * scale.x, 0.0f), float4(r.rows[1] * scale.y, 0.0f),
          float4(r.rows[2] * scale.z, 0.0f), float4(position, 1.0f)};
}

namespace {

// Unit quaternion of an orthonormal, right-handed matrix given by its rows, from the largest of the four
// diagonal combinations so that the division stays well away from zero.
quaternion rotation_from_rows(const float3 (&r)[3]) {
  const float m00 = r[0].x, m01 = r[0].y, m02 = r[0].z;
  const float m10 = r[1].x, m11 = r[1].y, m12 = r[1].z;
  const float m20 = r[2].x, m21 = r[2].y, m22 = r[2].z;
  const float trace = m00 + m11 + m22;
  quaternion q;
  if (trace > 0.0f)
    q = {m12 - m21, m20 - m02, m01 - m10, trace + 1.0f};
  else if (m00 > m11 && m00 > m22)
    q = {1.0f + m00 - m11 - m22, m01 + m10, m02 + m20, m12 - m21};
  else if (m11 > m22)
    q = {m01 + m10, 1.0f + m11 - m00 - m22, m12 + m21, m20 - m02};
  else
    q = {m02 + m20, m12 + m21, 1.0f + m22 - m00 - m11, m01 - m10};
  return normalize(q);
}

// "Not a usable length": below the epsilon, or NaN.
bool too_short(float len) { return !(len >= kMathEpsilon); }

}  // namespace

bool decompose(const float4x4& m, float3& position, quaternion& rotation, float3& scale) {
  rotation = quaternion_identity();
  if (!(m.rows[0].w == 0.0f && m.rows[1].w == 0.0f && m.rows[2].w == 0.0f && m.rows[3].w == 1.0f)) {
    position = {};
    scale = float3(1.0f);
    return false;
  }
  position = m.rows[3].xyz();
  float3 r[3] = {m.rows[0].xyz(), m.rows[1].xyz(), m.rows[2].xyz()};
  float s[3] = {length(r[0]), length(r[1]), length(r[2])};
  scale = {s[0], s[1], s[2]};
  if (too_short(s[0]) || too_short(s[1]) || too_short(s[2])) return false;

  for (float3& row : r) row = normalize(row);
  const float det = dot(cross(r[0], r[1]), r[2]);
  if (too_short(abs(det))) return false;

  if (det < 0.0f) {
    // A mirror: give it to the largest scale component so the rows that remain form a rotation.
    int k = 0;
    if (abs(s[1]) > abs(s[k])) k = 1;
    if (abs(s[2]) > abs(s[k])) k = 2;
    s[k] = -s[k];
    r[k] = -r[k];
    scale = {s[0], s[1], s[2]};
  }

  // Sheared rows, leaning either way, are made perpendicular (Gram-Schmidt from row 0).
  const float d01 = dot(r[0], r[1]), d02 = dot(r[0], r[2]), d12 = dot(r[1], r[2]);
  if (abs(d01) > kMathEpsilon || abs(d02) > kMathEpsilon || abs(d12) > kMathEpsilon) {
    r[1] = r[1] - r[0] * d01;
    if (too_short(length(r[1]))) return false;
    r[1] = normalize(r[1]);
    r[2] = r[2] - (r[0] * dot(r[0], r[2]) + r[1] * dot(r[2], r[1]));
    if (too_short(length(r[2]))) return false;
    r[2] = normalize(r[2]);
  }

  rotation = rotation_from_rows(r);
  return true;
}

void compose_transforms(const float3& childPosition, const quaternion& childRotation, const float3& childScale,
                        const float3& parentPosition, const quaternion& parentRotation,
                        const float3& parentScale, float3& position, quaternion& rotation, float3& scale) {
  const float3 p = parentPosition + rotate(parentScale * childPosition, parentRotation);
  const quaternion q = quaternion_mul(parentRotation, childRotation);
  const float3 s = parentScale * childScale;
  position = p;
  rotation = q;
  scale = s;
}

float3x3 orthonormal_basis(const float3& n) {
  const float s = n.z >= 0.0f ? 1.0f : -1.0f;
  const float c = 1.0f / (s + n.z);
  return {s * n.x * n.x * c - 1.0f, n.x * n.y * c, n.x,  //
          s * n.x * n.y * c, n.y * n.y * c - s, n.y,     //
          s * n.x, n.y, n.z};
}

}  // namespace qor
