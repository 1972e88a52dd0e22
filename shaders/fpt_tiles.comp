// Fast path tracer, tile selection (MS: multisampled visibility): one work group per 8 x 8 tile; a tile with
// any geometry is appended to the first tile list (offset 0 of "_TileBufferRW", x | y << 16) and counted in
// the first dispatch command of "_IndirectDispatchArgsRW".
#version 460
#extension GL_GOOGLE_include_directive : require
layout(local_size_x = 8, local_size_y = 8) in;
#define RC_CAMERA
#include "render_common.glsl"
layout(push_constant) uniform Constants {
  uint msaaSamples;
  uint unused[15];
} pc;
#if MS
layout(set = 0, binding = 16) uniform utexture2DMS _VBufferTextureMS;
#else
layout(set = 0, binding = 16) uniform utexture2D _VBufferTexture;
#endif
layout(set = 0, binding = 17) buffer _IndirectDispatchArgsRW { uint args[]; };
layout(set = 0, binding = 18) buffer _TileBufferRW { uint tiles[]; };
shared uint anyGeometry;
void main() {
  if (gl_LocalInvocationIndex == 0u) anyGeometry = 0u;
  barrier();
  const ivec2 pixel = ivec2(gl_GlobalInvocationID.xy);
#if MS
  const ivec2 size = min(textureSize(_VBufferTextureMS), ivec2(camera_resolution()));
#else
  const ivec2 size = min(textureSize(_VBufferTexture, 0), ivec2(camera_resolution()));
#endif
  if (pixel.x < size.x && pixel.y < size.y) {
#if MS
    const int samples = clamp(int(pc.msaaSamples), 1, textureSamples(_VBufferTextureMS));
    for (int j = 0; j < samples; ++j)
      if (texelFetch(_VBufferTextureMS, pixel, j).r != 0xFFFFFFFFu) anyGeometry = 1u;
#else
    if (texelFetch(_VBufferTexture, pixel, 0).r != 0xFFFFFFFFu) anyGeometry = 1u;
#endif
  }
  barrier();
  if (gl_LocalInvocationIndex != 0u || anyGeometry == 0u || args.length() < 3) return;
  const uint listLength = uint(tiles.length()) / 2u;
  const uint slot = atomicAdd(args[0], 1u);
  if (slot < listLength) {
    tiles[slot] = gl_WorkGroupID.x | gl_WorkGroupID.y << 16u;
  } else {
    atomicAdd(args[0], 0xFFFFFFFFu);  // no room: the tile is not listed (cannot happen with a full-size list)
  }
}
