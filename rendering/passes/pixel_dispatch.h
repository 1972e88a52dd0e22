// What the per-pixel compute passes (resolves, the forward shadow pass, the fast path tracer's direct light,
// the voxel light field and its composite) record alike: one group of 8 x 8 invocations per tile of the frame,
// and the push-constant block of those that need only the frame's size.
#pragma once

#include <cstdint>

#include "gfx/graphics_api.h"

namespace qor {

// The 64-byte push-constant block {width, height, 14 zero words}.
struct FrameSizeConstants {
  uint32_t width, height;
  uint32_t zero[14];
};
static_assert(sizeof(FrameSizeConstants) == 64, "a frame-size block is 64 bytes");

// Records `shader` over a width x height frame: one 8 x 8 group per tile, partial tiles included.
inline void dispatch_pixel_tiles(CommandBuffer* cmd, ComputeShader* shader, uint32_t width, uint32_t height) {
  const uint32_t groupsX = uint32_t((uint64_t(width) + 7) / 8), groupsY = uint32_t((uint64_t(height) + 7) / 8);
  cmdb_dispatch(cmd, shader, groupsX, groupsY, 1, true);
}

}  // namespace qor
