// Background: the radiance of the frame's environment map (its square map, rotated, scaled by multiplier and
// tint) along the view ray of the pixel; black without an environment map.
#version 460
#extension GL_GOOGLE_include_directive : require
#define RC_CAMERA
#define RC_ENVMAP
#define RC_BINDLESS
#include "render_common.glsl"
#include "ibl_common.glsl"
layout(location = 0) in vec2 inNdc;
layout(location = 0) out vec4 outColor;
void main() {
  const EnvironmentMap e = read_environment_map();
  vec3 radiance = vec3(0.0);
  if (e.valid && has_slot(e.radianceSlot)) {
    const vec3 d = environment_direction(e, ndc_to_world_direction(inNdc));
    radiance = sample_2d_lod(e.radianceSlot, e.samplerSlot, ibl_direction_to_uv(d), 0.0).rgb * e.multiplier * e.tint;
  }
  outColor = vec4(max(radiance, vec3(0.0)), 1.0);
}
