// GaussianSplatPass: draws the scene's gaussian splats into the overlay target. On the GPU it culls the splats
// against the view, sorts the visible ones nearest first with GPURadixSort, prepares each one's screen
// footprint and colour, and draws one quad per visible splat with "under" blending (colour = source x (1 -
// destination alpha) + destination), so the nearest splat ends up in front. The CPU records the same fixed
// sequence whatever the splat count; how many splats are drawn is written by the shaders.
//
// Rules of use: main thread. init after the shader library is loaded; execute records into a command buffer the
// caller opened and submits nothing; release_shaders before the device goes. Every transient buffer it takes
// goes back to the pool before execute returns; a pool that cannot serve it skips the draw with an ERROR, and
// execute answers Failed.
#pragma once

#include <cstdint>

#include "core/allocator.h"
#include "gfx/graphics_types.h"
#include "rendering/passes/gpu_radix_sort.h"
#include "rendering/passes/overlay_pass_common.h"

namespace qor {

class GaussianSplatPass {
 public:
  // The most splats one frame draws: the prepare step's indirect dispatch has 256 splats per group and at
  // most 65535 groups.
  static constexpr uint32_t kMaxSplats = 65535u * 256u;
  static constexpr uint32_t kViewDataBytes = 32;  // per splat

  explicit GaussianSplatPass(Allocator* allocator) : mAllocator(allocator), mSort(allocator) {}
  GaussianSplatPass(const GaussianSplatPass&) = delete;
  GaussianSplatPass& operator=(const GaussianSplatPass&) = delete;

  // Stores the formats of the overlay and depth targets, creates the shaders and the sort's; returns true.
  bool init(GraphicsDevice* device, ETextureFormat colorFormat, ETextureFormat depthFormat);
  void reload_shaders();
  void release_shaders();
  // Records the splat draw: Drawn when it was recorded; NothingToDraw, with nothing recorded, when the scene has
  // no splats; Failed after an ERROR when an input is missing, a transient buffer cannot be had or the sort
  // cannot run.
  EOverlayResult execute(const OverlayContext& ctx);

  Allocator* mAllocator = nullptr;
  GraphicsDevice* mDevice = nullptr;
  ETextureFormat mColorFormat = ETextureFormat::None;
  ETextureFormat mDepthFormat = ETextureFormat::None;
  GPURadixSort mSort;
  ComputeShader* mResetShader = nullptr;         // draw record reset
  ComputeShader* mCullShader = nullptr;          // cull, sort keys and count
  ComputeShader* mDispatchArgsShader = nullptr;  // prepare step's group counts
  ComputeShader* mPrepareShader = nullptr;       // per-splat view data
  GraphicsPipeline* mPipeline = nullptr;
};

}  // namespace qor
