// Visibility pass, fragment stage of batch BATCH (2 and 3 test the alpha cut-off): writes the visibility
// texel (instance record << 6 | triangle), G-buffer 0 (octahedral shading normal as two snorm16, albedo as
// RGBA8) and G-buffer 1 (roughness, metalness, occlusion as unorm8, then 1).
#version 460
#extension GL_GOOGLE_include_directive : require
#define RC_SCENE
#define RC_BINDLESS
#include "render_common.glsl"
#include "shading_common.glsl"
#include "gbuffer_common.glsl"
layout(location = 0) in vec3 inWorld;
layout(location = 1) in vec3 inNormal;
layout(location = 2) in vec2 inUv;
layout(location = 3) in vec3 inTangent;
layout(location = 4) flat in uint inMaterial;
layout(location = 5) in vec4 inColor;
layout(location = 6) flat in uint inTexel;
layout(location = 0) out uint outVisibility;
layout(location = 1) out uvec2 outGBuffer0;
layout(location = 2) out uint outGBuffer1;
void main() {
  const Material m = read_material(inMaterial);
  const Surface s = material_surface(m, inUv, inNormal, inTangent, gl_FrontFacing);
#if BATCH >= 2
  if (s.albedo.a < m.cutOff) discard;
#endif
  outVisibility = inTexel;
  outGBuffer0 = gbuffer0_pack(s.n, s.albedo);
  outGBuffer1 = packUnorm4x8(vec4(s.roughness, s.metalness, s.ao, 1.0));
}
