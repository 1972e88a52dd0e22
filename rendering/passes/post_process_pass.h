// PostProcessPass: turns the frame's linear colour target into the renderer's output image. It applies the
// camera's screen-space anti-aliasing and then the final full-screen pass (exposure, tone mapping, colour
// grading with the scene's look-up textures, lens distortion, vignette, chromatic aberration and the output
// encoding) into the renderer's colour target.
//
// Rules of use: main thread. init and upload_textures once at renderer start-up; execute records into an open
// command buffer each frame (transient textures are held only during the call); release at shutdown.
#pragma once

#include <cstdint>

#include "core/allocator.h"
#include "core/math_types.h"
#include "gfx/graphics_types.h"
#include "gfx/shader_interface.h"

namespace qor {

class RenderingScene;
class RendererResources;
class TransientPool;
struct GPUCamera;
struct TransientHandle;

struct PostProcessContext {
  TransientPool* pool = nullptr;
  RendererResources* resources = nullptr;
  RenderingScene* scene = nullptr;
  const GPUCamera* camera = nullptr;
  CommandBuffer* cmd = nullptr;
  RenderTexture* inputColor = nullptr;    // format 60, linear
  RenderTexture* outputTarget = nullptr;  // the renderer's colour target
  GraphicsBuffer* cameraBuffer = nullptr;
};

class PostProcessPass {
 public:
  explicit PostProcessPass(Allocator* allocator) : mAllocator(allocator) {}
  bool init(GraphicsDevice* device, const char* resourcesPath, ETextureFormat outputFormat);
  void upload_textures(CommandQueue* queue, CommandBuffer* cmd);
  void execute(const PostProcessContext& ctx);
  void reload_shaders();
  void release_shaders();
  void release();

 private:
  Allocator* mAllocator = nullptr;
  GraphicsDevice* mDevice = nullptr;
  ETextureFormat mOutputFormat = ETextureFormat::None;
  Sampler* mLinearSampler = nullptr;
  Sampler* mPointSampler = nullptr;
  GraphicsPipeline* mFxaaPipeline = nullptr;
  GraphicsPipeline* mFinalPipeline = nullptr;
  // The SMAA look-up textures and pipelines join here with screen-space anti-aliasing.
  bool mSmaaReported = false;  // the missing SMAA passes were reported once

  // The colour the final pass reads: for FXAA a pooled texture the FXAA pass fills (handed back through
  // `acquired`, which the caller releases), otherwise the input itself.
  RenderTexture* anti_aliased_color(const PostProcessContext& ctx, uint2 frame, TransientHandle& acquired);
  void create_pipelines();
};

// Whether the final pass writes the sRGB curve itself for this output format: true for the 8-bit UNORM
// colour formats (they store what the shader writes); sRGB formats encode in hardware, float formats keep
// linear values.
bool final_pass_encodes_srgb(ETextureFormat outputFormat);

// What the post-processing pass binds for each of its shaders (checked against the shaders' reflection).
ShaderInterfaceList post_process_shader_interfaces();

}  // namespace qor
