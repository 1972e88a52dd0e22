// LightFieldCompositePass: blends the overlay target (premultiplied colour and opacity) over the frame's
// colour target; on multisampled frames it first fills each pixel's uncovered share with the separately drawn
// background (colour x coverage + background x (1 - coverage)), so it always runs there.
//
// Rules of use: main thread. init after the shader library is loaded; execute records into a command buffer
// the caller opened; release_shaders before the device goes.
#pragma once

#include <cstdint>

#include "core/allocator.h"
#include "gfx/graphics_types.h"
#include "rendering/passes/overlay_pass_common.h"

namespace qor {

class LightFieldCompositePass {
 public:
  explicit LightFieldCompositePass(Allocator* allocator) : mAllocator(allocator) {}
  LightFieldCompositePass(const LightFieldCompositePass&) = delete;
  LightFieldCompositePass& operator=(const LightFieldCompositePass&) = delete;

  bool init(GraphicsDevice* device);
  void reload_shaders();
  void release_shaders();
  // With a coverage target: the coverage composite (it needs the background target too). Without one: the
  // plain composite when something was drawn into the overlay, else nothing. True when the composite was
  // recorded or had nothing to do; false after the ERROR of a missing input.
  bool execute(const CompositeContext& ctx);

  Allocator* mAllocator = nullptr;
  GraphicsDevice* mDevice = nullptr;
  ComputeShader* mShader = nullptr;          // plain composite
  ComputeShader* mCoverageShader = nullptr;  // with coverage and background
};

}  // namespace qor
