// Test shader: evaluates the shared image-based lighting helpers (shaders/ibl_common.glsl) for a 64 x 64
// grid of uniform numbers u = ((i % 64 + 0.5) / 64, (i / 64 + 0.5) / 64). Per probe, two vec4 in _ProbeBufferRW:
// (square-map uv of the direction ibl_cdf_sample draws, its pdf, ibl_cdf_pdf of that direction) and
// (ibl_direction_to_uv of ibl_uv_to_direction(u), the length of that direction, 0).
#version 460
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_shader_16bit_storage : require
#extension GL_EXT_shader_explicit_arithmetic_types_int16 : require
layout(local_size_x = 64) in;
layout(set = 0, binding = 0) readonly buffer _CDFBuffer { uint16_t cdf[]; };
layout(set = 0, binding = 1) writeonly buffer _ProbeBufferRW { vec4 probes[]; };
#define IBL_CDF_LOAD(i) uint(cdf[i])
#include "../../../shaders/ibl_common.glsl"

void main() {
  const uint i = gl_GlobalInvocationID.x;
  if (i >= 4096u) return;
  const vec2 u = (vec2(i % 64u, i / 64u) + 0.5) / 64.0;
  float pdf;
  const vec3 d = ibl_cdf_sample(u, pdf);
  probes[i * 2u] = vec4(ibl_direction_to_uv(d), pdf, ibl_cdf_pdf(d));
  const vec3 back = ibl_uv_to_direction(u);
  probes[i * 2u + 1u] = vec4(ibl_direction_to_uv(back), length(back), 0.0);
}
