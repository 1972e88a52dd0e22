// Levels 1 to 6 of the square radiance map from its level 0, in the same buffer (levels one after another,
// rows of each level tightly packed). Each group of 32 x 32 threads reduces one 64 x 64 tile of level 0 to
// its 32 x 32 ... 1 x 1 texels, each texel the mean of the (up to) 2 x 2 texels below it, level by level in
// shared memory. A level's side is max(1, S >> level); odd sides clamp the last source row and column.
#version 460
#include "ibl_common.glsl"
layout(local_size_x = 32, local_size_y = 32) in;
layout(push_constant) uniform Constants {
  uint side;
  float invSide;
} pc;
layout(set = 0, binding = 0) buffer _OutputBufferRW { uvec2 texels[]; };

shared vec4 tile[32][32];

uint level_side(uint level) { return max(1u, pc.side >> level); }

void main() {
  const uvec2 local = gl_LocalInvocationID.xy;
  const uvec2 group = gl_WorkGroupID.xy;
  // Level 1 straight from level 0.
  uint sourceOffset = 0u;
  uint sourceSide = pc.side;
  uint offset = pc.side * pc.side;
  uint side = level_side(1u);
  {
    const uvec2 p = group * 32u + local;
    vec4 mean = vec4(0.0);
    if (p.x < side && p.y < side) {
      const uvec2 s0 = min(p * 2u, uvec2(sourceSide - 1u));
      const uvec2 s1 = min(p * 2u + 1u, uvec2(sourceSide - 1u));
      mean = 0.25 * (ibl_unpack_half4(texels[sourceOffset + s0.y * sourceSide + s0.x]) +
                     ibl_unpack_half4(texels[sourceOffset + s0.y * sourceSide + s1.x]) +
                     ibl_unpack_half4(texels[sourceOffset + s1.y * sourceSide + s0.x]) +
                     ibl_unpack_half4(texels[sourceOffset + s1.y * sourceSide + s1.x]));
      texels[offset + p.y * side + p.x] = ibl_pack_half4(mean);
    }
    tile[local.y][local.x] = mean;
  }
  barrier();
  // Levels 2 to 6 from the previous level's texels of this tile, held in `tile` at tile-local positions.
  for (uint level = 2u; level < kIblLevels; ++level) {
    sourceOffset = offset;
    sourceSide = side;
    offset += side * side;
    side = level_side(level);
    const uint span = 32u >> (level - 1u);      // this level's texels per tile side
    const uvec2 sourceOrigin = group * (span * 2u);
    const uvec2 p = group * span + local;
    const bool inside = local.x < span && local.y < span && p.x < side && p.y < side;
    vec4 mean = vec4(0.0);
    if (inside) {
      // Clamping only lowers a source position, so it stays inside this tile.
      const uvec2 s0 = min(p * 2u, uvec2(sourceSide - 1u)) - sourceOrigin;
      const uvec2 s1 = min(p * 2u + 1u, uvec2(sourceSide - 1u)) - sourceOrigin;
      mean = 0.25 * (tile[s0.y][s0.x] + tile[s0.y][s1.x] + tile[s1.y][s0.x] + tile[s1.y][s1.x]);
    }
    barrier();
    if (inside) {
      tile[local.y][local.x] = mean;
      texels[offset + p.y * side + p.x] = ibl_pack_half4(mean);
    }
    barrier();
  }
}
