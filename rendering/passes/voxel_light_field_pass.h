// VoxelLightFieldPass: traces the scene's voxel light field (a sparse octree of density and radiance) into
// the overlay target, one compute invocation per pixel, stopping each ray at the depth target's surface. The
// field's 176-byte property block is copied into the pass's own constant buffer each frame.
//
// Rules of use: main thread. init after the shader library is loaded (it also creates the constant buffer);
// execute records into a command buffer the caller opened; release_shaders (shader and constant buffer)
// before the device goes.
#pragma once

#include <cstdint>

#include "core/allocator.h"
#include "gfx/graphics_types.h"
#include "rendering/passes/overlay_pass_common.h"

namespace qor {

class VoxelLightFieldPass {
 public:
  explicit VoxelLightFieldPass(Allocator* allocator) : mAllocator(allocator) {}
  VoxelLightFieldPass(const VoxelLightFieldPass&) = delete;
  VoxelLightFieldPass& operator=(const VoxelLightFieldPass&) = delete;

  bool init(GraphicsDevice* device);
  void reload_shaders();  // the shader only
  void release_shaders();  // the shader and the constant buffer
  // Records the trace: Drawn when it was recorded; NothingToDraw, with nothing recorded, when the scene has no
  // voxel light field; Failed after an ERROR when an input is missing.
  EOverlayResult execute(const OverlayContext& ctx);

  Allocator* mAllocator = nullptr;
  GraphicsDevice* mDevice = nullptr;
  ComputeShader* mShader = nullptr;
  ConstantBuffer* mProperties = nullptr;  // "_VoxelLightFieldPropertiesCB"
};

}  // namespace qor
