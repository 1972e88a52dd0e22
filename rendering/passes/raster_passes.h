// The raster passes: ClassificationPass sorts the scene's drawn instances into four draw batches on the GPU
// and writes one indirect draw per batch; ForwardPass draws the batches with forward shading (and resolves a
// multisampled frame into a single-sampled colour target and a coverage mask; a single-sampled frame may trace
// its shadow rays once per pixel after the draws rather than once per fragment); BackgroundPass draws the
// environment behind everything with one full-screen triangle; DebugPass draws every instance with the debug
// shaders of the debug render mode.
//
// Rules of use: main thread. init once after the shader library is loaded; execute records into a command
// buffer the caller opened (no pass submits); release_shaders before the device goes. Context records are
// filled per run and their pointers are borrowed for the call.
#pragma once

#include <cstdint>

#include "core/allocator.h"
#include "gfx/graphics_types.h"

namespace qor {

class RenderingScene;
class RendererResources;
class TransientPool;

struct ClassificationContext {
  RenderingScene* scene = nullptr;
  RendererResources* resources = nullptr;
  TransientPool* pool = nullptr;
  CommandBuffer* cmd = nullptr;
  GraphicsBuffer* indirectDrawBuffer = nullptr;       // 4 commands of 16 bytes, "_IndDrawBuffRW"
  GraphicsBuffer* batchIndirectionBuffer = nullptr;   // the triangle list, classification_list_bytes
  // The frame the batches are drawn into: triangles that cover none of its sample positions are left out.
  // 0 x 0 when unknown (no triangle is left out for that).
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t sampleCount = 1;
};

// Bytes of the triangle list the classification writes for `instanceCount` instance records (one word per
// triangle of each record's meshlet, and 16 bytes so that it is never empty), in 64 bits: the caller checks that it fits
// its buffer sizes.
inline uint64_t classification_list_bytes(uint32_t instanceCount) { return 4ull * 64ull * instanceCount + 16ull; }

// Format of the forward pass's three hand-on targets when it traces shadows per pixel.
inline constexpr ETextureFormat kForwardHandOnFormat = ETextureFormat::RGBA32_Float;

struct ForwardContext {
  RenderingScene* scene = nullptr;
  RendererResources* resources = nullptr;
  uint32_t width = 0;
  uint32_t height = 0;
  CommandBuffer* cmd = nullptr;
  GraphicsBuffer* indirectDrawBuffer = nullptr;
  GraphicsBuffer* batchIndirectionBuffer = nullptr;
  RenderTexture* colorTarget = nullptr;  // format 60
  RenderTexture* depthTarget = nullptr;  // format 49, same sample count as the colour target
  // Single-sampled frames may hand the shadow rays on to a per-pixel pass: with all three set (kForwardHandOnFormat,
  // single-sampled, the colour target's size) the batches draw into them, and the shadow pass traces one ray
  // per covered pixel and writes the colour target (which must then be a storage target).
  RenderTexture* radianceTarget = nullptr;
  RenderTexture* shadowedLightTarget = nullptr;
  RenderTexture* shadowRayTarget = nullptr;
};

struct ResolveContext {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t sampleCount = 0;  // 2, 4 or 8
  CommandBuffer* cmd = nullptr;
  RenderTexture* colorMS = nullptr;
  RenderTexture* depthMS = nullptr;
  RenderTexture* resolvedColor = nullptr;  // single-sampled, storage
  RenderTexture* coverage = nullptr;       // format 5, single-sampled, storage
};

struct BackgroundContext {
  RenderingScene* scene = nullptr;
  RendererResources* resources = nullptr;
  uint32_t width = 0;
  uint32_t height = 0;
  CommandBuffer* cmd = nullptr;
  RenderTexture* colorTarget = nullptr;
  RenderTexture* depthTarget = nullptr;
};

struct DebugContext {
  RenderingScene* scene = nullptr;
  RendererResources* resources = nullptr;
  CommandBuffer* cmd = nullptr;
  uint32_t width = 0;
  uint32_t height = 0;
  RenderTexture* colorTarget = nullptr;  // the renderer's colour target
  RenderTexture* depthTarget = nullptr;  // format 49
};

class ClassificationPass {
 public:
  explicit ClassificationPass(Allocator* allocator) : mAllocator(allocator) {}
  bool init(GraphicsDevice* device);
  void reload_shaders();
  void release_shaders();
  // True when the draws were classified (or there is nothing to draw). False (after an ERROR) when the pass
  // was skipped: the indirect draws are then emptied first, whenever the buffer and the clear shader exist.
  bool execute(const ClassificationContext& ctx);
  // Records the zeroing of the four indirect draws; false when the buffer or the clear shader is missing.
  bool empty_draws(CommandBuffer* cmd, GraphicsBuffer* indirectDraw);

  // Clear, count, offsets, write (exposed for tests).
  ComputeShader* mShaders[4] = {};

 private:
  Allocator* mAllocator = nullptr;
  GraphicsDevice* mDevice = nullptr;
};

class BackgroundPass {
 public:
  bool init(GraphicsDevice* device, ETextureFormat colorFormat, ETextureFormat depthFormat);
  void reload_shaders();
  void release_shaders();
  // True when the background was drawn; false (after an ERROR) when the pass was skipped.
  bool execute(const BackgroundContext& ctx);

 private:
  GraphicsDevice* mDevice = nullptr;
  ETextureFormat mColorFormat = ETextureFormat::None;
  ETextureFormat mDepthFormat = ETextureFormat::None;
  GraphicsPipeline* mPipeline = nullptr;
};

class ForwardPass {
 public:
  explicit ForwardPass(Allocator* allocator) : mAllocator(allocator) {}
  bool init(GraphicsDevice* device);
  void reload_shaders();
  void release_shaders();
  // True when the batches were drawn (or the scene draws nothing); false (after an ERROR) when the pass was
  // skipped or recorded only some of its work.
  bool execute(const ForwardContext& ctx);
  // True when the resolve was recorded; false after an ERROR.
  bool resolve(const ResolveContext& ctx);

 private:
  Allocator* mAllocator = nullptr;
  GraphicsDevice* mDevice = nullptr;
  GraphicsPipeline* mPipelines[4] = {};
  GraphicsPipeline* mDeferredPipelines[4] = {};
  // The same for scenes where at most one light casts shadows: no ray query left in the fragment stage.
  GraphicsPipeline* mDeferredOnePipelines[4] = {};
  ComputeShader* mResolveShader = nullptr;
  ComputeShader* mShadowShader = nullptr;

  bool deferred_targets_valid(const ForwardContext& ctx) const;
  void trace_shadows(const ForwardContext& ctx);
};

class DebugPass {
 public:
  explicit DebugPass(Allocator* allocator) : mAllocator(allocator) {}
  bool init(GraphicsDevice* device, ETextureFormat colorFormat, ETextureFormat depthFormat);
  void reload_shaders();
  void release_shaders();
  // True when every drawn instance was drawn (or there is none); false (after an ERROR) when only the clears,
  // or nothing, were recorded.
  bool execute(const DebugContext& ctx);

 private:
  Allocator* mAllocator = nullptr;
  GraphicsDevice* mDevice = nullptr;
  ETextureFormat mColorFormat = ETextureFormat::None;
  ETextureFormat mDepthFormat = ETextureFormat::None;
  GraphicsPipeline* mPipeline = nullptr;
};

}  // namespace qor
