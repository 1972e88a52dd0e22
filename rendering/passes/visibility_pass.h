// VisibilityPass: the first step of the fast path tracer. It rasterises the four draw batches of the
// classification into a visibility buffer (instance record and triangle per pixel) and two G-buffers, with
// depth, optionally multisampled, and resolves a multisampled G-buffer 0 into single-sampled form with a
// coverage mask.
//
// Rules of use: main thread. init once after the shader library is loaded; execute and resolve record into a
// command buffer the caller opened; release_shaders before the device goes. Context pointers are borrowed.
#pragma once

#include <cstdint>

#include "core/allocator.h"
#include "gfx/graphics_types.h"
#include "rendering/passes/raster_passes.h"

namespace qor {

class RenderingScene;
class RendererResources;

struct VisibilityContext {
  RenderingScene* scene = nullptr;
  RendererResources* resources = nullptr;
  uint32_t width = 0;
  uint32_t height = 0;
  CommandBuffer* cmd = nullptr;
  GraphicsBuffer* indirectDrawBuffer = nullptr;      // from ClassificationPass
  GraphicsBuffer* batchIndirectionBuffer = nullptr;  // from ClassificationPass
  RenderTexture* visibilityBuffer = nullptr;         // format 36
  RenderTexture* gbuffer0 = nullptr;                 // format 39
  RenderTexture* gbuffer1 = nullptr;                 // format 36
  RenderTexture* depthTarget = nullptr;              // format 49
};

class VisibilityPass {
 public:
  explicit VisibilityPass(Allocator* allocator) : mAllocator(allocator) {}
  bool init(GraphicsDevice* device);
  void reload_shaders();
  void release_shaders();
  // True when the batches were drawn (or the scene draws nothing); false (after an ERROR) when only the clears,
  // or nothing, were recorded.
  bool execute(const VisibilityContext& ctx);
  // Multisampled frames: G-buffer 0 of the first covered sample and the coverage (ResolveContext: colorMS is
  // the multisampled G-buffer 0, resolvedColor the single-sampled one).
  // True when the resolve was recorded; false after an ERROR.
  bool resolve(const ResolveContext& ctx);

 private:
  Allocator* mAllocator = nullptr;
  GraphicsDevice* mDevice = nullptr;
  GraphicsPipeline* mPipelines[4] = {};
  ComputeShader* mResolveShader = nullptr;
};

}  // namespace qor
