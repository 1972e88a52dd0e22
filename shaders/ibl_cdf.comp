// First pass of the environment CDF (layout in ibl_common.glsl): one group per 16 x 16 cell of the 128 x 128
// luminance grid. Writes each row's conditional CDF and the cell's row marginal, and the cell's total into
// the cell-totals scratch buffer for the second pass. The grid reads the radiance level `level` (the one of
// side 128 for sides that are powers of two from 128 up), clamped to the texture's levels; a level of another
// side is read at the grid's normalised coordinates, each grid texel the mean of the texels it covers.
#version 460
#extension GL_EXT_samplerless_texture_functions : require
#extension GL_EXT_shader_16bit_storage : require
#extension GL_EXT_shader_explicit_arithmetic_types_int16 : require
#include "ibl_common.glsl"
layout(local_size_x = 16, local_size_y = 16) in;
layout(push_constant) uniform Constants {
  int level;
} pc;
layout(set = 0, binding = 0) uniform texture2D _InputTexture;
layout(set = 0, binding = 1) writeonly buffer _CDFBufferRW { uint16_t cdf[]; };
layout(set = 0, binding = 2) writeonly buffer _CellTotalsBufferRW { float cellTotals[]; };

shared float weights[16][16];
shared float rowTotals[16];

float luminance(vec3 c) {
  const float y = dot(c, vec3(0.2126, 0.7152, 0.0722));
  return (y > 0.0 && y <= kIblHalfMax * 4.0) ? y : 0.0;  // negative, NaN and infinite weigh nothing
}

void main() {
  const uint cell = gl_WorkGroupID.x;
  const uvec2 local = gl_LocalInvocationID.xy;
  const uvec2 grid = uvec2(cell % kIblCdfCells, cell / kIblCdfCells) * kIblCdfCellSize + local;

  const int level = clamp(pc.level, 0, textureQueryLevels(_InputTexture) - 1);
  const uvec2 size = uvec2(textureSize(_InputTexture, level));
  const uvec2 first = grid * size / kIblCdfGrid;
  const uvec2 last = max(first + 1u, (grid + 1u) * size / kIblCdfGrid);
  float sum = 0.0;
  uint count = 0u;
  for (uint y = first.y; y < last.y && y < first.y + 4u; ++y) {
    for (uint x = first.x; x < last.x && x < first.x + 4u; ++x) {
      sum += luminance(texelFetch(_InputTexture, ivec2(min(uvec2(x, y), size - 1u)), level).rgb);
      ++count;
    }
  }
  weights[local.y][local.x] = sum / float(max(count, 1u));
  barrier();

  // One thread per row: its conditional CDF and its total.
  if (local.x == 0u) {
    const uint r = local.y;
    float total = 0.0;
    for (uint j = 0u; j < kIblCdfCellSize; ++j) total += weights[r][j];
    rowTotals[r] = total;
    const uint base = kIblCdfCellConditional + cell * 256u + r * kIblCdfCellSize;
    float running = 0.0;
    for (uint j = 0u; j < kIblCdfCellSize; ++j) {
      running += weights[r][j];
      cdf[base + j] = uint16_t(ibl_cdf_element(running, total, j, kIblCdfCellSize));
    }
  }
  barrier();

  // One thread: the cell's row marginal and total.
  if (local.x == 0u && local.y == 0u) {
    float total = 0.0;
    for (uint r = 0u; r < kIblCdfCellSize; ++r) total += rowTotals[r];
    const uint base = kIblCdfCellMarginal + cell * kIblCdfCellSize;
    float running = 0.0;
    for (uint r = 0u; r < kIblCdfCellSize; ++r) {
      running += rowTotals[r];
      cdf[base + r] = uint16_t(ibl_cdf_element(running, total, r, kIblCdfCellSize));
    }
    cellTotals[cell] = total;
  }
}
