// Forward shadow pass of single-sampled frames: per pixel that holds geometry (depth below 1), the shadow ray
// the forward fragment handed on (origin, octahedral direction, length; length 0 when it has none) is traced
// against "_RTAS" with the fragment shader's own flags and offsets, and the colour becomes the fragment's
// radiance plus the light's share when nothing lies in between. Pixels without geometry are left alone for
// the background.
#version 460
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_ray_query : require
#extension GL_EXT_samplerless_texture_functions : require
#include "gbuffer_common.glsl"
layout(local_size_x = 8, local_size_y = 8) in;
layout(push_constant) uniform Constants {
  uint width;
  uint height;
  uint unused[14];
} pc;
layout(set = 0, binding = 0) uniform accelerationStructureEXT _RTAS;
layout(set = 0, binding = 1) uniform texture2D _ForwardRadiance;
layout(set = 0, binding = 2) uniform texture2D _ForwardShadowedLight;
layout(set = 0, binding = 3) uniform texture2D _ForwardShadowRay;
layout(set = 0, binding = 4) uniform texture2D _DepthTexture;
layout(set = 0, binding = 5, r11f_g11f_b10f) uniform writeonly image2D _ColorTextureRW;

bool unoccluded(vec3 origin, vec3 direction, float distance) {
  rayQueryEXT query;
  rayQueryInitializeEXT(query, _RTAS, gl_RayFlagsOpaqueEXT | gl_RayFlagsTerminateOnFirstHitEXT, 0xFF, origin, 1e-3,
                        direction, distance);
  while (rayQueryProceedEXT(query)) {
  }
  return rayQueryGetIntersectionTypeEXT(query, true) == gl_RayQueryCommittedIntersectionNoneEXT;
}

void main() {
  const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  const ivec2 size = min(ivec2(pc.width, pc.height), imageSize(_ColorTextureRW));
  if (p.x >= size.x || p.y >= size.y) return;
  if (!(texelFetch(_DepthTexture, p, 0).r < 1.0)) return;
  const vec4 radiance = texelFetch(_ForwardRadiance, p, 0);
  const vec4 light = texelFetch(_ForwardShadowedLight, p, 0);
  const vec4 ray = texelFetch(_ForwardShadowRay, p, 0);
  vec3 color = radiance.rgb;
  if (light.a > 0.0 && unoccluded(ray.xyz, octahedral_decode(vec2(radiance.a, ray.a)), light.a)) color += light.rgb;
  imageStore(_ColorTextureRW, p, vec4(max(color, vec3(0.0)), 1.0));
}
