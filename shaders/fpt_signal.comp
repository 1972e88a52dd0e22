// Fast path tracer, convergence signal between iterations: one work group per tile listed at the read offset.
// A tile stays in the next iteration's list (written at the write offset, counted in dispatch command i + 1
// of "_IndirectDispatchArgsRW") while its geometry pixels still differ from their neighbours by more than 2%
// of their mean luminance (noise the next samples can reduce); smooth tiles and tiles without geometry stop.
#version 460
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_samplerless_texture_functions : require
layout(local_size_x = 8, local_size_y = 8) in;
#define RC_CAMERA
#include "render_common.glsl"
#include "fpt_common.glsl"
layout(set = 0, binding = 16, r11f_g11f_b10f) uniform readonly image2D _SignalBuffer;
layout(set = 0, binding = 17) uniform texture2D _DepthTexture;
layout(set = 0, binding = 18) buffer _TileBufferRW { uint tiles[]; };
layout(set = 0, binding = 19) buffer _IndirectDispatchArgsRW { uint args[]; };
const float kNoiseShare = 0.02;
shared float lum[64];
void main() {
  const uint listed = pc.readOffset + gl_WorkGroupID.x;
  const uint tile = listed < uint(tiles.length()) ? tiles[listed] : 0xFFFFFFFFu;
  const ivec2 pixel = ivec2(uvec2(tile & 0xFFFFu, tile >> 16u) * 8u + gl_LocalInvocationID.xy);
  const ivec2 size = min(min(imageSize(_SignalBuffer), textureSize(_DepthTexture, 0)), ivec2(camera_resolution()));
  float l = -1.0;
  if (tile != 0xFFFFFFFFu && pixel.x < size.x && pixel.y < size.y && texelFetch(_DepthTexture, pixel, 0).r < 1.0)
    l = dot(imageLoad(_SignalBuffer, pixel).rgb, vec3(0.2126, 0.7152, 0.0722));
  lum[gl_LocalInvocationIndex] = l;
  barrier();
  if (gl_LocalInvocationIndex != 0u || tile == 0xFFFFFFFFu) return;
  float sum = 0.0, difference = 0.0;
  uint count = 0u, pairs = 0u;
  for (uint y = 0u; y < 8u; ++y) {
    for (uint x = 0u; x < 8u; ++x) {
      const float a = lum[y * 8u + x];
      if (a < 0.0) continue;
      sum += a;
      ++count;
      if (x < 7u && lum[y * 8u + x + 1u] >= 0.0) difference += abs(a - lum[y * 8u + x + 1u]), ++pairs;
      if (y < 7u && lum[y * 8u + x + 8u] >= 0.0) difference += abs(a - lum[y * 8u + x + 8u]), ++pairs;
    }
  }
  if (count == 0u || pairs == 0u) return;
  const float mean = sum / float(count);
  if (!(difference / float(pairs) > kNoiseShare * max(mean, 1e-3))) return;
  const uint next = pc.iteration + 1u;
  if (next >= 4u || next * 3u >= uint(args.length())) return;
  const uint slot = atomicAdd(args[next * 3u], 1u);
  if (pc.writeOffset + slot < uint(tiles.length())) {
    tiles[pc.writeOffset + slot] = tile;
  } else {
    atomicAdd(args[next * 3u], 0xFFFFFFFFu);
  }
}
