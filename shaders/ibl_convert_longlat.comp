// Level 0 of the square radiance map from a long-lat panorama: texel (x, y) of the S x S map takes the
// panorama's bilinear value in the direction of its centre. The panorama's u runs with atan2(z, x) from -pi,
// its v with asin(y) from -pi / 2 (row 0 looks down), as the CPU texture code reads long-lat maps.
#version 460
#include "ibl_common.glsl"
layout(local_size_x = 8, local_size_y = 8) in;
layout(push_constant) uniform Constants {
  uint side;
  float invSide;
} pc;
layout(set = 0, binding = 0) uniform texture2D _InputTex2D;
layout(set = 0, binding = 1) uniform sampler _LinearWrapSampler;
layout(set = 0, binding = 2) writeonly buffer _OutputBufferRW { uvec2 outputTexels[]; };

void main() {
  const uvec2 p = gl_GlobalInvocationID.xy;
  if (p.x >= pc.side || p.y >= pc.side) return;
  const vec3 d = ibl_uv_to_direction((vec2(p) + 0.5) * pc.invSide);
  const vec2 uv = vec2((atan(d.z, d.x) + kIblPi) / (2.0 * kIblPi), (asin(clamp(d.y, -1.0, 1.0)) + kIblPi * 0.5) / kIblPi);
  const vec4 radiance = textureLod(sampler2D(_InputTex2D, _LinearWrapSampler), uv, 0.0);
  outputTexels[p.y * pc.side + p.x] = ibl_pack_half4(vec4(clamp(radiance.rgb, vec3(0.0), vec3(kIblHalfMax)), 1.0));
}
