// ReferencePTPass: the offline reference path tracer. One ray-tracing dispatch traces every pixel (jittered
// camera paths of up to eight segments averaged into the colour target, G-buffer 0, coverage and the depth of
// the surface at the pixel centre into a transient float texture); a full-screen triangle then copies that
// depth into the depth target, so later passes depth-test against the traced surfaces.
//
// Rules of use: main thread. init once after the shader library is loaded; execute records into a command
// buffer the caller opened and returns its transient texture to the pool before it returns; release_shaders
// before the device goes. Context pointers are borrowed for the call.
#pragma once

#include <cstdint>

#include "core/allocator.h"
#include "core/math_types.h"
#include "gfx/graphics_types.h"

namespace qor {

class RenderingScene;
class RendererResources;
class TransientPool;

struct ReferencePTContext {
  RenderingScene* scene = nullptr;
  RendererResources* resources = nullptr;
  TransientPool* pool = nullptr;
  const uint2* size = nullptr;  // the frame's width and height
  uint32_t samplesPerPixel = 0;
  CommandBuffer* cmd = nullptr;
  RenderTexture* colorTarget = nullptr;  // format 60, storage
  RenderTexture* gbuffer0 = nullptr;     // format 39, storage
  RenderTexture* depthTarget = nullptr;  // format 49
  RenderTexture* coverage = nullptr;     // format 5, storage
};

class ReferencePTPass {
 public:
  explicit ReferencePTPass(Allocator* allocator) : mAllocator(allocator) {}
  bool init(GraphicsDevice* device);
  void reload_shaders();
  void release_shaders();
  // True when the trace and the depth copy were recorded; false (after an ERROR) when the pass was skipped.
  bool execute(const ReferencePTContext& ctx);

 private:
  Allocator* mAllocator = nullptr;
  GraphicsDevice* mDevice = nullptr;
  RTPipeline* mPipeline = nullptr;
  GraphicsPipeline* mDepthCopyPipeline = nullptr;
};

}  // namespace qor
