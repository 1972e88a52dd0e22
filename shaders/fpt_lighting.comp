// Fast path tracer, indirect lighting (MS: multisampled visibility; LIGHTS: the scene has lights): one 8 x 8
// work group per tile listed at the read offset of "_TileBuffer". Each pixel's surface (from the visibility
// buffer) sends q paths of up to three segments into the scene; their mean is averaged into the colour target
// with the iterations before it (iteration i weighs 1 / (i + 1)). Pixels without geometry keep the background.
#version 460
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_ray_query : require
#extension GL_EXT_control_flow_attributes : require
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

// The indirect light of one visibility texel over q samples starting at `firstSample`: each sample's path
// leaves the texel's surface (segment 0, whose own light the direct pass adds) and gathers emission, the
// lights and the environment over up to kIndirectSegments traced segments. The path is one loop in which each
// round sends one ray, a shadow ray towards a light or the ray of the next segment, so that the surface, the
// lights and the ray query each appear once in the shader: a device that inlines every call compiles one copy
// of each.
vec3 indirect_light(uint texel, uvec2 g0, uvec2 pixel, uint firstSample, uint q) {
  const vec3 camera = camera_position();
  const vec3 view = camera_ray_direction(vec2(pixel) + 0.5);
  PathHit seen;
  Surface seenSurface;
  bool seenKnown = false;
  vec3 sum = vec3(0.0);
  for (uint k = 0u; k < q; ++k) {
    const uint sampleIndex = firstSample + k;
    vec3 origin = camera, direction = view, throughput = vec3(1.0), radiance = vec3(0.0);
    uint entity = 0u, primitive = 0u;
    vec2 bary = vec2(0.0);
    float t = 0.0;
    for (uint j = 0u; j <= kIndirectSegments; ++j) {
      // The surface of segment j: the texel's for j = 0 (built once per pixel), else the last ray's hit.
      PathHit h;
      Surface s;
      if (j == 0u && seenKnown) {
        h = seen;
        s = seenSurface;
      } else {
        uint record = texel >> 6u, triangle = texel & 63u;
        const bool known = j == 0u || traced_record(entity, primitive, record, triangle);
        h.valid = false;
        if (known) h = record_hit(record, triangle, j == 0u, entity, bary, origin, direction, t);
        if (!h.valid) {
          if (j == 0u) return vec3(0.0);
          break;
        }
        s = hit_surface(h, direction);
        if (j == 0u) {
          s.n = gbuffer0_normal(g0);
          seen = h;
          seenSurface = s;
          seenKnown = true;
        }
      }
      const vec3 v = -direction;
#ifdef SC_LIGHTS
      const uint lights = j == 0u ? 0u : light_total();
#else
      const uint lights = 0u;
#endif
      // Rounds i < lights: light i (a shadow ray when it casts shadows); round `lights`: the next segment.
      vec3 direct = vec3(0.0);
      bool next = false;
      for (uint i = 0u; i <= lights; ++i) {
        const bool shadow = i < lights;
        vec3 rayOrigin, rayDirection, pending = vec3(0.0);
        float tMax = 1e30;
        if (shadow) {
#ifdef SC_LIGHTS
          vec3 l, intensity;
          float distance;
          bool shadows;
          if (!light_incidence(i, h.position, l, distance, intensity, shadows)) continue;
          const vec3 reflectance = surface_reflectance(s, v, l);
          if (reflectance == vec3(0.0)) continue;
          pending = reflectance * intensity;
          if (!shadows) {
            direct += pending;
            continue;
          }
          rayOrigin = offset_origin(h.position, h.face, l);
          rayDirection = l;
          tMax = distance;
#endif
        } else {
          if (j > 0u) radiance += throughput * (s.emission + direct);
          if (j == kIndirectSegments) break;
          const uint d = j == 0u ? 0u : 3u + 4u * (j - 1u);
          vec3 u;
          [[dont_unroll]] for (uint c = 0u; c < 3u; ++c) u[c] = path_random(pixel, sampleIndex, d + c);
          vec3 l, weight;
          if (!sample_direction(s, h.face, v, u, l, weight)) break;
          throughput *= weight;
          if (j > 0u) {
            if (kIndirectSegments > kRouletteAfter && j >= kRouletteAfter) {
              const float survive = clamp(max(throughput.x, max(throughput.y, throughput.z)), 0.05, 1.0);
              if (path_random(pixel, sampleIndex, d + 3u) >= survive) break;
              throughput /= survive;
            }
            if (!(path_luminance(throughput) > 1e-5)) break;
          }
          rayOrigin = offset_origin(h.position, h.face, l);
          rayDirection = l;
        }
        uint hitEntity, hitPrimitive;
        vec2 hitBary;
        float hitT;
        const bool hit = trace_ray(rayOrigin, rayDirection, tMax, shadow, hitEntity, hitPrimitive, hitBary, hitT);
        if (shadow) {
          if (!hit) direct += pending;
          continue;
        }
        origin = rayOrigin;
        direction = rayDirection;
        if (!hit) {
          radiance += throughput * environment_radiance(direction);
          break;
        }
        entity = hitEntity;
        primitive = hitPrimitive;
        bary = hitBary;
        t = hitT;
        next = true;
        break;
      }
      if (!next) break;
    }
    sum += radiance;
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
