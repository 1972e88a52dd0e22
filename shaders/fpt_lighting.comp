// Fast path tracer, indirect lighting (MS: multisampled visibility; LIGHTS: the scene has lights): one 8 x 8
// work group per tile listed at the read offset of "_TileBuffer". Each pixel's surface (from the visibility
// buffer) sends q paths of up to three segments into the scene; their mean is averaged into the colour target
// with the iterations before it (iteration i weighs 1 / (i + 1)). Pixels without geometry keep the background.
#version 460
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_ray_query : require
layout(local_size_x = 8, local_size_y = 8) in;
#define RC_SCENE
#define RC_ENVMAP
#define RC_BINDLESS
#define RC_BINDLESS_CUBE
#define SC_EXPLICIT_LOD
#if LIGHTS
#define SC_LIGHTS
#endif
#include "render_common.glsl"
#include "ibl_common.glsl"
#include "shading_common.glsl"
#include "gbuffer_common.glsl"
#include "fpt_common.glsl"
layout(set = 0, binding = 9) uniform accelerationStructureEXT _RTAS;
#if MS
layout(set = 0, binding = 16) uniform utexture2DMS _VBufferTextureMS;
layout(set = 0, binding = 17) uniform utexture2DMS _GBuffer0TextureMS;
layout(set = 0, binding = 18) uniform texture2D _CoverageTexture;
#else
layout(set = 0, binding = 16) uniform utexture2D _VBufferTexture;
layout(set = 0, binding = 17) uniform utexture2D _GBuffer0Texture;
#endif
layout(set = 0, binding = 19, r11f_g11f_b10f) uniform image2D _ColorTextureRW;
layout(set = 0, binding = 20) readonly buffer _TileBuffer { uint tiles[]; };
#include "fpt_trace.glsl"
#include "hit_common.glsl"
#include "path_common.glsl"

const uint kIndirectSegments = 3u;

// The indirect light of one visibility texel over q samples starting at `firstSample`.
vec3 indirect_light(uint texel, uvec2 g0, uvec2 pixel, uint firstSample, uint q) {
  const vec3 origin = camera_position();
  const vec3 direction = camera_ray_direction(vec2(pixel) + 0.5);
  const PathHit h = visible_hit(texel, origin, direction);
  if (!h.valid) return vec3(0.0);
  Surface s = hit_surface(h, direction);
  s.n = gbuffer0_normal(g0);
  const vec3 v = -direction;
  vec3 sum = vec3(0.0);
  for (uint k = 0u; k < q; ++k) {
    const uint sampleIndex = firstSample + k;
    const vec3 u = vec3(path_random(pixel, sampleIndex, 0u), path_random(pixel, sampleIndex, 1u),
                        path_random(pixel, sampleIndex, 2u));
    vec3 l, weight;
    if (!sample_direction(s, h.face, v, u, l, weight)) continue;
    sum += trace_path(offset_origin(h.position, h.face, l), l, weight, kIndirectSegments, pixel, sampleIndex, 3u);
  }
  return sum / float(max(q, 1u));
}

void main() {
  const uint listed = pc.readOffset + gl_WorkGroupID.x;
  if (listed >= uint(tiles.length())) return;
  const uint tile = tiles[listed];
  const uvec2 pixel = uvec2(tile & 0xFFFFu, tile >> 16u) * 8u + gl_LocalInvocationID.xy;
  const uvec2 size = min(camera_resolution(), uvec2(imageSize(_ColorTextureRW)));
  if (pixel.x >= size.x || pixel.y >= size.y) return;
  const uint q = max(pc.samplesPerIteration, 1u);
  const uint spp = camera_spp();
  const uint firstSample = camera_frame_index() * spp + pc.iteration * q;
#if MS
  const int samples = clamp(int(pc.msaaSamples), 1, textureSamples(_VBufferTextureMS));
  uint covered[8];
  uint coveredCount = 0u;
  for (int j = 0; j < min(samples, 8); ++j)
    if (texelFetch(_VBufferTextureMS, ivec2(pixel), j).r != 0xFFFFFFFFu) covered[coveredCount++] = uint(j);
  if (coveredCount == 0u) return;
  vec3 result = vec3(0.0);
  for (uint k = 0u; k < q; ++k) {
    const int j = int(covered[(pc.iteration * q + k) % coveredCount]);
    result += indirect_light(texelFetch(_VBufferTextureMS, ivec2(pixel), j).r,
                             texelFetch(_GBuffer0TextureMS, ivec2(pixel), j).rg, pixel, firstSample + k, 1u);
  }
  result /= float(q);
#else
  const uint texel = texelFetch(_VBufferTexture, ivec2(pixel), 0).r;
  if (texel == 0xFFFFFFFFu) return;
  const vec3 result = indirect_light(texel, texelFetch(_GBuffer0Texture, ivec2(pixel), 0).rg, pixel, firstSample, q);
#endif
  vec3 color = max(result, vec3(0.0));
  if (pc.iteration > 0u) {
    const float i = float(pc.iteration);
    color = (imageLoad(_ColorTextureRW, ivec2(pixel)).rgb * i + color) / (i + 1.0);
  }
  imageStore(_ColorTextureRW, ivec2(pixel), vec4(color, 1.0));
}
