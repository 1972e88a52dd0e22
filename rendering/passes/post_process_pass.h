// PostProcessPass: turns the frame's linear colour target into the renderer's output image. It applies the
// camera's screen-space anti-aliasing (FXAA, or SMAA 1x with its area and search look-up textures) and then
// the final full-screen pass (exposure, tone mapping, colour grading with the scene's look-up textures, lens
// distortion, vignette, chromatic aberration and the output encoding) into the renderer's colour target.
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
  // False (after an ERROR) when loaded look-up textures did not reach the GPU; true when there were none to upload.
  bool upload_textures(CommandQueue* queue, CommandBuffer* cmd);
  // True when the camera's anti-aliasing and the final pass were recorded. False after an ERROR when the pass
  // was skipped, or when the anti-aliasing could not run (the final pass then reads the input as it is). SMAA
  // without its look-up textures is not a failure: that is reported once, as a WARNING.
  bool execute(const PostProcessContext& ctx);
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
  uint64_t mAreaAsset = 0;    // asset identifiers held from the asset database (0: none)
  uint64_t mSearchAsset = 0;
  Texture* mAreaTexture = nullptr;    // null when its asset did not load
  Texture* mSearchTexture = nullptr;
  GraphicsPipeline* mSmaaEdgePipeline = nullptr;
  GraphicsPipeline* mSmaaWeightPipeline = nullptr;
  GraphicsPipeline* mSmaaBlendPipeline = nullptr;
  bool mSmaaReported = false;  // SMAA without its look-up textures was reported once

  // The colour the final pass reads: for FXAA and SMAA a pooled texture the anti-aliasing passes fill (handed
  // back through `acquired`, which the caller releases), otherwise the input itself. `applied` is false (after
  // an ERROR) when the camera's anti-aliasing could not run and the input is returned instead.
  RenderTexture* anti_aliased_color(const PostProcessContext& ctx, uint2 frame, TransientHandle& acquired,
                                    bool& applied);
  // Records the three SMAA passes from the input colour into `target`; false when they could not run.
  bool run_smaa(const PostProcessContext& ctx, RenderTexture* target);
  void create_pipelines();
  // Requests one look-up texture from the asset database and creates its (empty) GPU texture; the asset
  // identifier is kept for release even when it did not load.
  Texture* request_smaa_texture(const char* resourcesPath, const char* file, uint64_t& asset);
};

// The SMAA look-up textures, read from the resources folder.
inline constexpr const char* kSmaaAreaTextureFile = "/textures/smaa/area_tex.tga";
inline constexpr const char* kSmaaSearchTextureFile = "/textures/smaa/search_tex.tga";

// Whether the final pass writes the sRGB curve itself for this output format: true for the 8-bit UNORM
// colour formats (they store what the shader writes); sRGB formats encode in hardware, float formats keep
// linear values.
bool final_pass_encodes_srgb(ETextureFormat outputFormat);

// What the post-processing pass binds for each of its shaders (checked against the shaders' reflection).
ShaderInterfaceList post_process_shader_interfaces();

}  // namespace qor
