// Fast path tracer, direct lighting (MS: multisampled visibility): adds, per pixel with geometry, the
// emission and the light of the scene's lights (shadows by ray query) to the colour target. The surface comes
// from the visibility texel and the G-buffers (normal and albedo from G-buffer 0, roughness, metalness and
// occlusion from G-buffer 1); multisampled pixels average their covered samples.
#version 460
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_ray_query : require
layout(local_size_x = 8, local_size_y = 8) in;
#define RC_SCENE
#define SC_LIGHTS
#include "render_common.glsl"
#include "shading_common.glsl"
#include "gbuffer_common.glsl"
layout(push_constant) uniform Constants {
  uint msaaSamples;
  uint unused[15];
} pc;
layout(set = 0, binding = 9) uniform accelerationStructureEXT _RTAS;
#if MS
layout(set = 0, binding = 16) uniform utexture2DMS _VBufferTextureMS;
layout(set = 0, binding = 17) uniform utexture2DMS _GBuffer0TextureMS;
layout(set = 0, binding = 18) uniform utexture2DMS _GBuffer1TextureMS;
layout(set = 0, binding = 21) uniform texture2D _CoverageTexture;
#else
layout(set = 0, binding = 16) uniform utexture2D _VBufferTexture;
layout(set = 0, binding = 17) uniform utexture2D _GBuffer0Texture;
layout(set = 0, binding = 18) uniform utexture2D _GBuffer1Texture;
#endif
layout(set = 0, binding = 19, r11f_g11f_b10f) uniform image2D _ColorTextureRW;
bool trace_visible(vec3 origin, vec3 direction, float distance) {
  rayQueryEXT query;
  rayQueryInitializeEXT(query, _RTAS, gl_RayFlagsOpaqueEXT | gl_RayFlagsTerminateOnFirstHitEXT, 0xFF, origin, 0.0,
                        direction, distance);
  while (rayQueryProceedEXT(query)) {
  }
  return rayQueryGetIntersectionTypeEXT(query, true) == gl_RayQueryCommittedIntersectionNoneEXT;
}
#include "hit_common.glsl"

vec3 direct(uint texel, uvec2 g0, uint g1, uvec2 pixel) {
  const vec3 origin = camera_position();
  const vec3 direction = camera_ray_direction(vec2(pixel) + 0.5);
  const PathHit h = visible_hit(texel, origin, direction);
  if (!h.valid) return vec3(0.0);
  const Material m = h.m;
  Surface s;
  s.albedo = gbuffer0_albedo(g0);
  s.n = gbuffer0_normal(g0);
  const vec4 rma = unpackUnorm4x8(g1);
  s.roughness = clamp(rma.x, 0.03, 1.0);
  s.metalness = rma.y;
  s.ao = rma.z;
  s.emission = m.emission;
  s.geometric = dot(h.face, direction) < 0.0 ? h.face : -h.face;
  return s.emission + direct_light(s, h.position, h.face, -direction);
}

void main() {
  const uvec2 pixel = gl_GlobalInvocationID.xy;
  const uvec2 size = min(camera_resolution(), uvec2(imageSize(_ColorTextureRW)));
  if (pixel.x >= size.x || pixel.y >= size.y) return;
#if MS
  const int samples = clamp(int(pc.msaaSamples), 1, textureSamples(_VBufferTextureMS));
  vec3 sum = vec3(0.0);
  uint covered = 0u;
  for (int j = 0; j < samples; ++j) {
    const uint texel = texelFetch(_VBufferTextureMS, ivec2(pixel), j).r;
    if (texel == 0xFFFFFFFFu) continue;
    sum += direct(texel, texelFetch(_GBuffer0TextureMS, ivec2(pixel), j).rg,
                  texelFetch(_GBuffer1TextureMS, ivec2(pixel), j).r, pixel);
    ++covered;
  }
  if (covered == 0u) return;
  const vec3 light = sum / float(covered);
#else
  const uint texel = texelFetch(_VBufferTexture, ivec2(pixel), 0).r;
  if (texel == 0xFFFFFFFFu) return;
  const vec3 light = direct(texel, texelFetch(_GBuffer0Texture, ivec2(pixel), 0).rg,
                            texelFetch(_GBuffer1Texture, ivec2(pixel), 0).r, pixel);
#endif
  const vec3 color = imageLoad(_ColorTextureRW, ivec2(pixel)).rgb + max(light, vec3(0.0));
  imageStore(_ColorTextureRW, ivec2(pixel), vec4(color, 1.0));
}
