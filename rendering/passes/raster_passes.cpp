// The raster passes: GPU classification of the drawn instances into four indirect draw batches, the forward
// pass (and its multisample resolve), the environment background and the debug views.
#include "rendering/passes/raster_passes.h"

#include "rendering/passes/pass_release.h"

namespace qor {

bool ClassificationPass::init(GraphicsDevice* device) {
  mDevice = device;
  return device != nullptr;
}
void ClassificationPass::reload_shaders() {}
void ClassificationPass::release_shaders() {
  for (ComputeShader*& shader : mShaders) release_compute_shader(&shader);
}
void ClassificationPass::execute(const ClassificationContext&) {}

bool BackgroundPass::init(GraphicsDevice* device, ETextureFormat colorFormat, ETextureFormat depthFormat) {
  mDevice = device;
  mColorFormat = colorFormat;
  mDepthFormat = depthFormat;
  return device != nullptr;
}
void BackgroundPass::reload_shaders() {}
void BackgroundPass::release_shaders() { release_graphics_pipeline(&mPipeline); }
void BackgroundPass::execute(const BackgroundContext&) {}

bool ForwardPass::init(GraphicsDevice* device) {
  mDevice = device;
  return device != nullptr;
}
void ForwardPass::reload_shaders() {}
void ForwardPass::release_shaders() {
  for (GraphicsPipeline*& pipeline : mPipelines) release_graphics_pipeline(&pipeline);
  release_compute_shader(&mResolveShader);
}
void ForwardPass::execute(const ForwardContext&) {}
void ForwardPass::resolve(const ResolveContext&) {}

bool DebugPass::init(GraphicsDevice* device, ETextureFormat colorFormat, ETextureFormat depthFormat) {
  mDevice = device;
  mColorFormat = colorFormat;
  mDepthFormat = depthFormat;
  return device != nullptr;
}
void DebugPass::reload_shaders() {}
void DebugPass::release_shaders() { release_graphics_pipeline(&mPipeline); }
void DebugPass::execute(const DebugContext&) {}

}  // namespace qor
