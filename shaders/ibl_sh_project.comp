// The nine diffuse spherical-harmonic coefficients of the radiance (order and convention in
// ibl_common.glsl): one group of 256 threads sums the radiance over a 64 x 64 grid of the square map, read at
// the mip whose side is 64 (equal-area texels, each 4 pi / 4096 of the sphere), and writes nine RGB half3.
#version 460
#extension GL_EXT_shader_16bit_storage : require
#extension GL_EXT_shader_explicit_arithmetic_types_int16 : require
#define IBL_CDF_LOAD(i) uint(envMapCdf[i])
layout(set = 0, binding = 1) readonly buffer _EnvMapCDFBuffer { uint16_t envMapCdf[]; };
#include "ibl_common.glsl"
layout(local_size_x = 256) in;
layout(set = 0, binding = 0) uniform texture2D _InputTexture;
layout(set = 0, binding = 2) uniform sampler _LinearSampler;
layout(set = 0, binding = 3) writeonly buffer _OutputH3BufferRW { uint16_t shHalves[]; };

const uint kGrid = 64u;
shared vec3 partial[256];

void main() {
  const uint t = gl_LocalInvocationID.x;
  const float baseSide = float(textureSize(sampler2D(_InputTexture, _LinearSampler), 0).x);
  const float maxLod = float(textureQueryLevels(sampler2D(_InputTexture, _LinearSampler)) - 1);
  const float lod = clamp(log2(baseSide / float(kGrid)), 0.0, maxLod);
  vec3 c[9];
  for (uint k = 0u; k < 9u; ++k) c[k] = vec3(0.0);
  for (uint i = t; i < kGrid * kGrid; i += 256u) {
    const vec2 uv = (vec2(i % kGrid, i / kGrid) + 0.5) / float(kGrid);
    const vec3 radiance = textureLod(sampler2D(_InputTexture, _LinearSampler), uv, lod).rgb;
    float y[9];
    ibl_sh_basis(ibl_uv_to_direction(uv), y);
    for (uint k = 0u; k < 9u; ++k) c[k] += radiance * y[k];
  }
  const float texelSolidAngle = ibl_texel_solid_angle(float(kGrid));
  for (uint k = 0u; k < 9u; ++k) {
    partial[t] = c[k];
    barrier();
    for (uint stride = 128u; stride > 0u; stride >>= 1u) {
      if (t < stride) partial[t] += partial[t + stride];
      barrier();
    }
    if (t == 0u) {
      const vec3 v = clamp(partial[0] * texelSolidAngle, vec3(-kIblHalfMax), vec3(kIblHalfMax));
      shHalves[k * 3u + 0u] = uint16_t(packHalf2x16(vec2(v.r, 0.0)) & 0xFFFFu);
      shHalves[k * 3u + 1u] = uint16_t(packHalf2x16(vec2(v.g, 0.0)) & 0xFFFFu);
      shHalves[k * 3u + 2u] = uint16_t(packHalf2x16(vec2(v.b, 0.0)) & 0xFFFFu);
    }
    barrier();
  }
}
