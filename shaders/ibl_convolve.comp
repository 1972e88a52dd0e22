// One level (1 to 6) of the prefiltered map: texel (x, y) of the level of side w is the radiance around the
// direction of its centre filtered with the GGX lobe of that level's roughness (ibl_common.glsl), for
// n = v = r. 256 GGX half-vectors per texel from the LDBN tables (256 samples per pixel, dimensions 0 and 1);
// each light direction is read from the radiance's mip whose texel matches the sample's share of the lobe,
// and weighted by n.l. The weights are normalised, so a constant environment gives that constant.
#version 460
#extension GL_EXT_shader_16bit_storage : require
#extension GL_EXT_shader_explicit_arithmetic_types_int16 : require
#define LDBN_BINDING 10
#include "ldbn.glsl"
#define IBL_CDF_LOAD(i) uint(envMapCdf[i])
layout(set = 0, binding = 1) readonly buffer _EnvMapCDFBuffer { uint16_t envMapCdf[]; };
#include "ibl_common.glsl"
layout(local_size_x = 8, local_size_y = 8) in;
layout(push_constant) uniform Constants {
  uint side;         // w, the level's side
  uint level;        // i
  uint texelOffset;  // t, where the level starts in the output buffer, in texels
} pc;
layout(set = 0, binding = 0) uniform texture2D _InputTexture;
layout(set = 0, binding = 2) uniform sampler _LinearSampler;
layout(set = 0, binding = 3) writeonly buffer _OutputH4BufferRW { uvec2 outputTexels[]; };

const uint kSamples = 256u;

void main() {
  const uvec2 p = gl_GlobalInvocationID.xy;
  if (p.x >= pc.side || p.y >= pc.side) return;
  const vec3 n = ibl_uv_to_direction((vec2(p) + 0.5) / float(pc.side));
  const float roughness = ibl_level_roughness(pc.level);
  const float alpha = max(roughness * roughness, 1e-4);
  const float alpha2 = alpha * alpha;
  const vec3 helper = abs(n.y) < 0.999 ? vec3(0.0, 1.0, 0.0) : vec3(1.0, 0.0, 0.0);
  const vec3 tangent = normalize(cross(helper, n));
  const vec3 bitangent = cross(n, tangent);
  const float baseSide = float(textureSize(sampler2D(_InputTexture, _LinearSampler), 0).x);
  const float maxLod = float(textureQueryLevels(sampler2D(_InputTexture, _LinearSampler)) - 1);
  const float texelSolidAngle = ibl_texel_solid_angle(baseSide);

  vec3 sum = vec3(0.0);
  float weight = 0.0;
  for (uint k = 0u; k < kSamples; ++k) {
    const float u1 = ldbn_sample(p, k, 0u);
    const float u2 = ldbn_sample(p, k, 1u);
    const float cosTheta = sqrt((1.0 - u1) / (1.0 + (alpha2 - 1.0) * u1));
    const float sinTheta = sqrt(max(0.0, 1.0 - cosTheta * cosTheta));
    const float phi = 2.0 * kIblPi * u2;
    const vec3 h = normalize(tangent * (sinTheta * cos(phi)) + bitangent * (sinTheta * sin(phi)) + n * cosTheta);
    const float nDotH = max(dot(n, h), 0.0);
    const vec3 l = 2.0 * nDotH * h - n;
    const float nDotL = dot(n, l);
    if (nDotL <= 0.0) continue;
    // Density of l: D(h) (n.h) / (4 v.h) with v = n.
    const float q = nDotH * nDotH * (alpha2 - 1.0) + 1.0;
    const float pdf = alpha2 / (kIblPi * q * q) * 0.25;
    const float sampleSolidAngle = 1.0 / (float(kSamples) * max(pdf, 1e-8));
    const float lod = clamp(0.5 * log2(sampleSolidAngle / texelSolidAngle) + 1.0, 0.0, maxLod);
    const vec3 radiance = textureLod(sampler2D(_InputTexture, _LinearSampler), ibl_direction_to_uv(l), lod).rgb;
    sum += radiance * nDotL;
    weight += nDotL;
  }
  const vec3 result = weight > 0.0 ? sum / weight : vec3(0.0);
  outputTexels[pc.texelOffset + p.y * pc.side + p.x] =
      ibl_pack_half4(vec4(clamp(result, vec3(0.0), vec3(kIblHalfMax)), 1.0));
}
