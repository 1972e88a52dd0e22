// Second pass of the environment CDF (layout in ibl_common.glsl): from the 64 cell totals of the first pass,
// the conditional CDF of each row of cells over its 8 cells and the marginal CDF over the 8 rows of cells.
#version 460
#extension GL_EXT_shader_16bit_storage : require
#extension GL_EXT_shader_explicit_arithmetic_types_int16 : require
#include "ibl_common.glsl"
layout(local_size_x = 8) in;
layout(set = 0, binding = 0) writeonly buffer _CDFBufferRW { uint16_t cdf[]; };
layout(set = 0, binding = 1) readonly buffer _CellTotalsBufferRW { float cellTotals[]; };

shared float rowTotals[8];

void main() {
  const uint cy = gl_LocalInvocationID.x;
  float total = 0.0;
  for (uint cx = 0u; cx < kIblCdfCells; ++cx) total += cellTotals[cy * kIblCdfCells + cx];
  rowTotals[cy] = total;
  const uint base = kIblCdfGridConditional + cy * kIblCdfCells;
  float running = 0.0;
  for (uint cx = 0u; cx < kIblCdfCells; ++cx) {
    running += cellTotals[cy * kIblCdfCells + cx];
    cdf[base + cx] = uint16_t(ibl_cdf_element(running, total, cx, kIblCdfCells));
  }
  barrier();
  if (cy == 0u) {
    float all = 0.0;
    for (uint r = 0u; r < kIblCdfCells; ++r) all += rowTotals[r];
    float runningRows = 0.0;
    for (uint r = 0u; r < kIblCdfCells; ++r) {
      runningRows += rowTotals[r];
      cdf[kIblCdfGridMarginal + r] = uint16_t(ibl_cdf_element(runningRows, all, r, kIblCdfCells));
    }
  }
}
