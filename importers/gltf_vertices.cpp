// The vertices of a welded primitive: their sources staged in blocks (stage_vertices), then baked for one
// placement (bake_staged_vertices): four vertices at a time, each lane computing exactly what the
// written-out single-precision products and sums give, since the square roots and divisions of the normals
// are what a vertex costs most. Without SSE2 the same expressions run one vertex at a time.
#include <cmath>
#include <cstdint>
#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "core/axis_convention.h"
#include "importers/gltf_primitive.h"

namespace qor::gltf {

bool stage_vertices(PrimitiveArrays& a) {
  StagedVertices& staged = a.staged;
  const uint32_t count = a.fresh.size();
  const uint32_t stride = (count + 3) & ~3u;
  staged.values.clear();
  staged.hasNormal.clear();
  staged.count = staged.stride = 0;
  if (uint64_t(stride) * 8 > 0xFFFFFFFFull || !staged.values.resize(8 * stride) || !staged.hasNormal.resize(stride))
    return false;
  staged.count = count;
  staged.stride = stride;
  float* px = staged.values.data();
  float *py = px + stride, *pz = py + stride, *nx = pz + stride, *ny = nx + stride, *nz = ny + stride;
  float *u = nz + stride, *v = u + stride;
  const uint32_t normalCount = a.hasNormals ? a.normals.size() / 3 : 0u, uvCount = a.hasUvs ? a.uvs.size() / 2 : 0u;
  const float* positions = a.positions.data();
  const float* normals = a.normals.data();
  const float* uvs = a.uvs.data();
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t s = a.fresh.data()[i];
    px[i] = positions[3 * s];
    py[i] = positions[3 * s + 1];
    pz[i] = positions[3 * s + 2];
    if (s < normalCount) {
      nx[i] = normals[3 * s];
      ny[i] = normals[3 * s + 1];
      nz[i] = normals[3 * s + 2];
      staged.hasNormal.data()[i] = 0xFFFFFFFFu;
    }
    if (s < uvCount) {
      u[i] = uvs[2 * s];
      v[i] = uvs[2 * s + 1];
    }
  }
  return true;
}

void bake_staged_vertices(const StagedVertices& in, const GltfNodeInstance& instance, bool force, MeshVertex* out) {
  const float* px = in.values.data();
  const float* py = px + in.stride;
  const float* pz = py + in.stride;
  const float* nx = pz + in.stride;
  const float* ny = nx + in.stride;
  const float* nz = ny + in.stride;
  const float* u = nz + in.stride;
  const float* v = u + in.stride;
  const uint32_t* hasNormal = in.hasNormal.data();
  const float4* w = instance.world.rows;
  const float3* m = instance.normalMatrix.rows;
#if defined(__SSE2__)
  auto row = [](__m128 a, __m128 b, __m128 c, float m0, float m1, float m2) {
    return _mm_add_ps(_mm_add_ps(_mm_mul_ps(a, _mm_set1_ps(m0)), _mm_mul_ps(b, _mm_set1_ps(m1))),
                      _mm_mul_ps(c, _mm_set1_ps(m2)));
  };
  const __m128 sign = _mm_set1_ps(-0.0f);
  for (uint32_t i = 0; i < in.count; i += 4) {
    const __m128 qx = _mm_loadu_ps(px + i), qy = _mm_loadu_ps(py + i), qz = _mm_loadu_ps(pz + i);
    const __m128 wx = _mm_add_ps(row(qx, qy, qz, w[0].x, w[1].x, w[2].x), _mm_set1_ps(w[3].x));
    const __m128 wy = _mm_add_ps(row(qx, qy, qz, w[0].y, w[1].y, w[2].y), _mm_set1_ps(w[3].y));
    const __m128 wz = _mm_add_ps(row(qx, qy, qz, w[0].z, w[1].z, w[2].z), _mm_set1_ps(w[3].z));
    const __m128 a = _mm_loadu_ps(nx + i), b = _mm_loadu_ps(ny + i), c = _mm_loadu_ps(nz + i);
    const __m128 vx = row(a, b, c, m[0].x, m[1].x, m[2].x), vy = row(a, b, c, m[0].y, m[1].y, m[2].y),
                 vz = row(a, b, c, m[0].z, m[1].z, m[2].z);
    const __m128 length =
        _mm_sqrt_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(vx, vx), _mm_mul_ps(vy, vy)), _mm_mul_ps(vz, vz)));
    const __m128 keep = _mm_cmpgt_ps(length, _mm_setzero_ps());
    // A vertex without normal keeps (+0, +0, +0), so its mask also clears the sign the axis mapping sets.
    const __m128 normal = _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(hasNormal + i)));
    const __m128 ex = _mm_and_ps(keep, _mm_div_ps(vx, length));
    const __m128 ey = _mm_and_ps(keep, _mm_div_ps(vy, length));
    const __m128 ez = _mm_and_ps(keep, _mm_div_ps(vz, length));
    // Axes: forced (y, z, x); otherwise (-z, y, x).
    __m128 r0 = force ? wy : _mm_xor_ps(wz, sign), r1 = force ? wz : wy, r2 = wx;
    __m128 r3 = _mm_and_ps(normal, force ? ey : _mm_xor_ps(ez, sign));
    __m128 s0 = _mm_and_ps(normal, force ? ez : ey), s1 = _mm_and_ps(normal, ex);
    __m128 s2 = _mm_loadu_ps(u + i), s3 = _mm_loadu_ps(v + i);
    _MM_TRANSPOSE4_PS(r0, r1, r2, r3);  // lane l: position x, y, z, normal x of vertex l
    _MM_TRANSPOSE4_PS(s0, s1, s2, s3);  // lane l: normal y, z, u, v of vertex l
    const __m128 first[4] = {r0, r1, r2, r3}, second[4] = {s0, s1, s2, s3};
    const uint32_t lanes = in.count - i < 4 ? in.count - i : 4;
    for (uint32_t l = 0; l < lanes; ++l) {
      float* vertex = reinterpret_cast<float*>(out + i + l);
      _mm_storeu_ps(vertex, first[l]);
      _mm_storeu_ps(vertex + 4, second[l]);
      _mm_storeu_ps(vertex + 8, _mm_setzero_ps());
    }
  }
#else
  for (uint32_t i = 0; i < in.count; ++i) {
    MeshVertex& vertex = out[i];
    const float3 p{px[i] * w[0].x + py[i] * w[1].x + pz[i] * w[2].x + w[3].x,
                   px[i] * w[0].y + py[i] * w[1].y + pz[i] * w[2].y + w[3].y,
                   px[i] * w[0].z + py[i] * w[1].z + pz[i] * w[2].z + w[3].z};
    vertex.mPosition = float3_to_y_up_a(p, force);
    vertex.mNormal = {0.0f, 0.0f, 0.0f};
    if (hasNormal[i] != 0) {
      const float3 n{nx[i] * m[0].x + ny[i] * m[1].x + nz[i] * m[2].x, nx[i] * m[0].y + ny[i] * m[1].y + nz[i] * m[2].y,
                     nx[i] * m[0].z + ny[i] * m[1].z + nz[i] * m[2].z};
      const float length = std::sqrt(n.x * n.x + n.y * n.y + n.z * n.z);
      const bool keep = length > 0.0f;
      vertex.mNormal = float3_to_y_up_a(float3{keep ? n.x / length : 0.0f, keep ? n.y / length : 0.0f,
                                               keep ? n.z / length : 0.0f}, force);
    }
    vertex.mUv = {u[i], v[i]};
    vertex.mTangent = {0.0f, 0.0f, 0.0f};
    vertex.mColor = 0;
  }
#endif
}

}  // namespace qor::gltf
