// Mean colours of read-back RGBA8 frames in the renderer tests: over a rectangle of pixels, or over a square
// around a pixel.
#pragma once

#include <cstdint>
#include <vector>

#include "core/math_types.h"

namespace qor::testing {

// Mean RGB of the pixels x0 <= x < x1, y0 <= y < y1 of an RGBA8 image `width` pixels wide.
inline float3 mean_rgb(const std::vector<uint8_t>& rgba, uint32_t width, uint32_t x0, uint32_t y0, uint32_t x1,
                       uint32_t y1) {
  float3 sum{0.0f, 0.0f, 0.0f};
  uint32_t n = 0;
  for (uint32_t y = y0; y < y1; ++y)
    for (uint32_t x = x0; x < x1; ++x, ++n) {
      const uint8_t* p = &rgba[(uint64_t(y) * width + x) * 4];
      sum = float3{sum.x + p[0], sum.y + p[1], sum.z + p[2]};
    }
  return n > 0 ? float3{sum.x / n, sum.y / n, sum.z / n} : sum;
}

// Mean RGB of the square of pixels within `radius` of (x, y).
inline float3 mean_rgb(const std::vector<uint8_t>& rgba, uint32_t width, uint32_t x, uint32_t y, uint32_t radius) {
  return mean_rgb(rgba, width, x - radius, y - radius, x + radius + 1, y + radius + 1);
}

}  // namespace qor::testing
