// FPTPass: the fast path tracer's two compute operations over the visibility pass's targets.
// FPTIndirectPass traces indirect light in 8 x 8 tiles over up to four iterations: a tile selection lists the
// tiles with geometry and writes the first dispatch command, each iteration's lighting dispatch runs from
// GPU-written arguments, and between iterations a convergence signal keeps only the tiles that are still
// noisy. FPTDirectPass adds the direct light of the scene's lights and the emission.
//
// Rules of use: main thread. init once after the shader library is loaded; the operations record into a
// command buffer the caller opened and take their argument and tile buffers from the pool, returning them
// before they return; release_shaders before the device goes. Context pointers are borrowed for the call.
#pragma once

#include <cstdint>

#include "core/allocator.h"
#include "gfx/graphics_types.h"

namespace qor {

class RenderingScene;
class RendererResources;
class TransientPool;

struct FPTContext {
  TransientPool* pool = nullptr;
  RenderingScene* scene = nullptr;
  RendererResources* resources = nullptr;
  CommandBuffer* cmd = nullptr;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t samplesPerPixel = 0;   // the camera's count
  uint8_t sampleCountCode = 0;    // 0 single-sampled; 1, 2, 3 for 2, 4, 8 samples
  RenderTexture* visibilityBuffer = nullptr;
  RenderTexture* gbuffer0 = nullptr;
  RenderTexture* gbuffer1 = nullptr;
  RenderTexture* depthTarget = nullptr;  // single-sampled
  RenderTexture* coverage = nullptr;     // multisampled frames only
  RenderTexture* colorTarget = nullptr;
};

// How the indirect lighting splits s samples per pixel: `iterations` (1 to 4) of `samplesPerIteration` each.
struct FPTIterationSplit {
  uint32_t iterations;
  uint32_t samplesPerIteration;
};
FPTIterationSplit fpt_iteration_split(uint32_t samplesPerPixel);

class FPTPass {
 public:
  static constexpr uint32_t kShaderCount = 10;  // ids 46 to 55

  explicit FPTPass(Allocator* allocator) : mAllocator(allocator) {}
  bool init(GraphicsDevice* device);
  void reload_shaders();
  void release_shaders();
  // Each is true when its lighting was recorded; false (after an ERROR) when the operation was skipped.
  bool FPTIndirectPass(const FPTContext& ctx);
  bool FPTDirectPass(const FPTContext& ctx);

 private:
  Allocator* mAllocator = nullptr;
  GraphicsDevice* mDevice = nullptr;
  ComputeShader* mShaders[kShaderCount] = {};  // mShaders[k] is shader 46 + k
};

}  // namespace qor
