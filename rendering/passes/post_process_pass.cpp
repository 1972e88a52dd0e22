// PostProcessPass: the final full-screen pass that turns the frame's linear colour into the renderer's output
// image (exposure, tone mapping, look-up-table grading, lens distortion, vignette, chromatic aberration and
// the output encoding, all in shaders/final_pass.frag). A camera with FXAA gets the FXAA pass first, into a
// pooled texture; SMAA is not built yet, so an SMAA camera gets the final pass alone (reported once).
#include "rendering/passes/post_process_pass.h"

#include <cstring>

#include "core/log.h"
#include "core/singleton.h"
#include "gfx/graphics_api.h"
#include "gfx/pipeline_desc.h"
#include "gfx/shader_library.h"
#include "rendering/passes/pass_release.h"
#include "rendering/resources/renderer_resources.h"
#include "rendering/resources/texture_manager.h"
#include "rendering/resources/transient_pool.h"
#include "rendering/scene/gpu_camera.h"
#include "rendering/scene/rendering_scene.h"
#include "shaders/shader_ids.h"

namespace qor {
namespace {

constexpr const char* kTag = "PostProcessPass";

// Binding names of the final pass.
constexpr const char* kGlobalCB = "_GlobalCB";
constexpr const char* kCameraBuffer = "_CameraBuffer";
constexpr const char* kColorTexture = "_ColorTexture";
constexpr const char* kLinearSampler = "_LinearSampler";
constexpr const char* kBindless2D = "_BindlessTextures2D";
constexpr const char* kBindless3D = "_BindlessTextures3D";
constexpr const char* kBindlessSamplers = "_BindlessSamplers";

// The final pass's push constants: the reciprocals of the read texture's size, the output flags and the
// element counts of the bindless lists it bound (the shader uses a camera's slot only below them). The
// shader declares the first 24 bytes; the backend always pushes 64.
struct FinalPassConstants {
  float invWidth = 0.0f;
  float invHeight = 0.0f;
  uint32_t flags = 0;  // bit 0: the shader writes the sRGB curve
  uint32_t textures2DCount = 0;
  uint32_t textures3DCount = 0;
  uint32_t samplerCount = 0;
  uint32_t unused[10] = {};
};
static_assert(sizeof(FinalPassConstants) == 64, "the graphics API pushes one 64-byte block");
constexpr uint32_t kFinalPassConstantBytes = 24;  // the block final_pass.frag declares
constexpr uint32_t kEncodeSrgb = 1u;

constexpr const char* kFinalFragmentBindings[] = {kGlobalCB,   kCameraBuffer, kColorTexture,    kLinearSampler,
                                                  kBindless2D, kBindless3D,   kBindlessSamplers};
constexpr const char* kFxaaFragmentBindings[] = {kGlobalCB, kColorTexture, kLinearSampler};
const ShaderInterface kInterfaces[] = {
    {shaders::fxaa_vert, nullptr, 0, 0},
    {shaders::fxaa_frag, kFxaaFragmentBindings,
     uint32_t(sizeof(kFxaaFragmentBindings) / sizeof(kFxaaFragmentBindings[0])), 0},
    {shaders::final_pass_vert, nullptr, 0, 0},
    {shaders::final_pass_frag, kFinalFragmentBindings,
     uint32_t(sizeof(kFinalFragmentBindings) / sizeof(kFinalFragmentBindings[0])), kFinalPassConstantBytes},
};

GraphicsPipeline* create_fullscreen_pipeline(GraphicsDevice* device, uint32_t vertexId, uint32_t fragmentId,
                                             ETextureFormat colorFormat) {
  ShaderLibrary* library = Singleton<ShaderLibrary>::get();
  if (library == nullptr) {
    QOR_LOG_ERROR(kTag, "PostProcessPass: no shader library; the pipelines cannot be created.");
    return nullptr;
  }
  const ShaderEntry* vertex = library->get_shader(vertexId);
  const ShaderEntry* fragment = library->get_shader(fragmentId);
  if (vertex == nullptr || fragment == nullptr) return nullptr;  // reported by the library
  GraphicsPipelineDesc desc;
  desc.colorTargetCount = 1;
  desc.colorFormats[0] = colorFormat;
  desc.depthFormat = ETextureFormat::D32_Float_S8_UInt;
  desc.depthTest = false;
  desc.depthWrite = false;
  desc.stencilTest = false;
  desc.blendEnable = false;
  desc.cullMode = 2;
  desc.topology = 2;
  return create_graphics_pipeline(device, &desc, vertex, fragment);
}

Sampler* create_clamped_sampler(GraphicsDevice* device, ESamplerFilter filter) {
  SamplerDesc desc;
  desc.filter = filter;
  desc.addressU = desc.addressV = desc.addressW = ESamplerAddressMode::Clamp;
  desc.maxAnisotropy = 1;
  desc.minLod = 0;
  desc.maxLod = 0;
  desc.borderColor = {0.0f, 0.0f, 0.0f, 1.0f};
  return create_sampler(device, &desc);
}

// The number of leading elements of a bindless list that can be bound: the whole list when every element is
// an object, else none (the backend binds nothing of a list with a null element).
template <typename T>
uint32_t bindable_count(T* const* items, uint32_t count, const char* name) {
  if (items == nullptr) return 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (items[i] == nullptr) {
      QOR_LOG_ERROR(kTag, "PostProcessPass: element %u of %s has no object; the list is not used this frame.", i,
                    name);
      return 0;
    }
  }
  return count;
}

}  // namespace

bool final_pass_encodes_srgb(ETextureFormat outputFormat) {
  return outputFormat == ETextureFormat::RGBA8_UNorm || outputFormat == ETextureFormat::BGRA8_UNorm;
}

ShaderInterfaceList post_process_shader_interfaces() {
  return {kInterfaces, uint32_t(sizeof(kInterfaces) / sizeof(kInterfaces[0]))};
}

void PostProcessPass::create_pipelines() {
  // The SMAA pipelines join here once their shaders exist.
  mFxaaPipeline = create_fullscreen_pipeline(mDevice, shaders::fxaa_vert, shaders::fxaa_frag,
                                             ETextureFormat::R11G11B10_Float);
  mFinalPipeline = create_fullscreen_pipeline(mDevice, shaders::final_pass_vert, shaders::final_pass_frag, mOutputFormat);
}

bool PostProcessPass::init(GraphicsDevice* device, const char* resourcesPath, ETextureFormat outputFormat) {
  (void)resourcesPath;  // the SMAA look-up textures are read from it once SMAA exists
  if (device == nullptr) {
    QOR_LOG_ERROR(kTag, "PostProcessPass: init needs a device.");
    return false;
  }
  if (outputFormat == ETextureFormat::None) {
    QOR_LOG_ERROR(kTag, "PostProcessPass: init needs an output format.");
    return false;
  }
  mDevice = device;
  mOutputFormat = outputFormat;
  create_pipelines();
  if (mLinearSampler == nullptr) mLinearSampler = create_clamped_sampler(device, ESamplerFilter::Linear);
  if (mPointSampler == nullptr) mPointSampler = create_clamped_sampler(device, ESamplerFilter::Point);
  if (mFxaaPipeline == nullptr || mFinalPipeline == nullptr || mLinearSampler == nullptr || mPointSampler == nullptr) {
    QOR_LOG_ERROR(kTag, "PostProcessPass: a pipeline or a sampler could not be created.");
    return false;
  }
  return true;
}

void PostProcessPass::upload_textures(CommandQueue* queue, CommandBuffer* cmd) {
  // Nothing to upload yet: the SMAA look-up textures arrive with SMAA.
  (void)queue;
  (void)cmd;
}

RenderTexture* PostProcessPass::anti_aliased_color(const PostProcessContext& ctx, uint2 frame,
                                                   TransientHandle& acquired) {
  const EAntiAliasing mode = ctx.camera->anti_aliasing();
  if (mode == EAntiAliasing::SMAA) {
    if (!mSmaaReported) QOR_LOG_WARNING(kTag, "PostProcessPass: SMAA is not available yet; the frame is shown without it.");
    mSmaaReported = true;
    return ctx.inputColor;
  }
  if (mode != EAntiAliasing::FXAA) return ctx.inputColor;
  if (mFxaaPipeline == nullptr || ctx.pool == nullptr) {
    QOR_LOG_ERROR(kTag, "PostProcessPass: FXAA needs its pipeline and the transient pool; the frame is shown without it.");
    return ctx.inputColor;
  }
  acquired = ctx.pool->acquire_render_texture(uint16_t(ETextureDimension::Tex2D), uint8_t(ESampleCount::Count1), 0,
                                              uint32_t(ETextureFormat::R11G11B10_Float), 1);
  RenderTexture* target = acquired.is_valid() ? acquired.render_texture() : nullptr;
  uint32_t width = 0, height = 0, depth = 0;
  if (target != nullptr) get_render_texture_info(target, &width, &height, &depth);
  if (target == nullptr || frame.x > width || frame.y > height) {
    QOR_LOG_ERROR(kTag, "PostProcessPass: no transient texture of the frame's size for FXAA; the frame is shown "
                        "without it.");
    ctx.pool->release(acquired);
    return ctx.inputColor;
  }
  CommandBuffer* cmd = ctx.cmd;
  cmdb_set_graphics_pipeline_cbuffer(cmd, mFxaaPipeline, kGlobalCB, ctx.resources->mGlobalConstants);
  cmdb_set_graphics_pipeline_render_texture(cmd, mFxaaPipeline, kColorTexture, ctx.inputColor);
  cmdb_set_graphics_pipeline_sampler(cmd, mFxaaPipeline, kLinearSampler, mLinearSampler);
  cmdb_set_render_target(cmd, target);
  cmdb_draw(cmd, mFxaaPipeline, 1, 1, EDrawTopology::Triangles, false);
  cmdb_render_texture_barrier(cmd, target);
  return target;
}

void PostProcessPass::execute(const PostProcessContext& ctx) {
  if (ctx.cmd == nullptr || ctx.camera == nullptr || ctx.inputColor == nullptr || ctx.outputTarget == nullptr ||
      ctx.cameraBuffer == nullptr || ctx.resources == nullptr || ctx.resources->mGlobalConstants == nullptr) {
    QOR_LOG_ERROR(kTag, "PostProcessPass: execute needs a command buffer, a camera, the input and output "
                        "textures, the camera buffer and the global constants; the pass is skipped.");
    return;
  }
  if (mFinalPipeline == nullptr || mLinearSampler == nullptr) {
    QOR_LOG_ERROR(kTag, "PostProcessPass: the final pipeline is missing; the pass is skipped.");
    return;
  }
  const uint2 frame = ctx.camera->resolution_size();
  uint32_t outWidth = 0, outHeight = 0, outDepth = 0;
  get_render_texture_info(ctx.outputTarget, &outWidth, &outHeight, &outDepth);
  if (frame.x == 0 || frame.y == 0 || frame.x > outWidth || frame.y > outHeight) {
    QOR_LOG_ERROR(kTag, "PostProcessPass: the camera's %u x %u frame does not fit the %u x %u output target; the "
                        "pass is skipped.", frame.x, frame.y, outWidth, outHeight);
    return;
  }

  CommandBuffer* cmd = ctx.cmd;
  cmdb_set_viewport(cmd, 0, 0, frame.x, frame.y);
  TransientHandle acquired;
  RenderTexture* color = anti_aliased_color(ctx, frame, acquired);
  uint32_t width = 0, height = 0, depth = 0;
  get_render_texture_info(color, &width, &height, &depth);
  if (width == 0 || height == 0) {
    QOR_LOG_ERROR(kTag, "PostProcessPass: the colour to read has no size; the pass is skipped.");
    if (ctx.pool != nullptr) ctx.pool->release(acquired);
    return;
  }

  FinalPassConstants constants;
  constants.invWidth = 1.0f / float(width);
  constants.invHeight = 1.0f / float(height);
  constants.flags = final_pass_encodes_srgb(mOutputFormat) ? kEncodeSrgb : 0u;
  Texture* const* textures2D = nullptr;
  Texture* const* textures3D = nullptr;
  Sampler* const* samplers = nullptr;
  if (ctx.scene != nullptr) {
    const TextureManager& textures = ctx.scene->mTextureManager;
    textures2D = textures.textures_2d();
    textures3D = textures.textures_3d();
    samplers = textures.samplers();
    constants.textures2DCount = bindable_count(textures2D, textures.texture_2d_count(), kBindless2D);
    constants.textures3DCount = bindable_count(textures3D, textures.texture_3d_count(), kBindless3D);
    constants.samplerCount = bindable_count(samplers, textures.sampler_count(), kBindlessSamplers);
  }
  // The shader arrays hold kMaxSlots elements; the backend binds no more than that.
  if (constants.textures2DCount > TextureManager::kMaxSlots) constants.textures2DCount = TextureManager::kMaxSlots;
  if (constants.textures3DCount > TextureManager::kMaxSlots) constants.textures3DCount = TextureManager::kMaxSlots;
  if (constants.samplerCount > TextureManager::kMaxSlots) constants.samplerCount = TextureManager::kMaxSlots;

  GraphicsPipeline* pipeline = mFinalPipeline;
  cmdb_set_graphics_pipeline_constants(cmd, pipeline, &constants);
  cmdb_set_graphics_pipeline_cbuffer(cmd, pipeline, kGlobalCB, ctx.resources->mGlobalConstants);
  cmdb_set_graphics_pipeline_buffer(cmd, pipeline, kCameraBuffer, ctx.cameraBuffer);
  cmdb_set_graphics_pipeline_render_texture(cmd, pipeline, kColorTexture, color);
  cmdb_set_graphics_pipeline_sampler(cmd, pipeline, kLinearSampler, mLinearSampler);
  if (constants.textures2DCount > 0)
    cmdb_set_graphics_pipeline_bindless_textures(cmd, pipeline, kBindless2D, const_cast<Texture**>(textures2D),
                                                 constants.textures2DCount);
  if (constants.textures3DCount > 0)
    cmdb_set_graphics_pipeline_bindless_textures(cmd, pipeline, kBindless3D, const_cast<Texture**>(textures3D),
                                                 constants.textures3DCount);
  if (constants.samplerCount > 0)
    cmdb_set_graphics_pipeline_bindless_samplers(cmd, pipeline, kBindlessSamplers, const_cast<Sampler**>(samplers),
                                                 constants.samplerCount);
  cmdb_set_render_target(cmd, ctx.outputTarget);
  cmdb_draw(cmd, pipeline, 1, 1, EDrawTopology::Triangles, false);
  cmdb_render_texture_barrier(cmd, ctx.outputTarget);
  if (ctx.pool != nullptr) ctx.pool->release(acquired);
}

void PostProcessPass::reload_shaders() {
  release_shaders();
  if (mDevice != nullptr) create_pipelines();
}

void PostProcessPass::release_shaders() {
  release_graphics_pipeline(&mFxaaPipeline);
  release_graphics_pipeline(&mFinalPipeline);
}

void PostProcessPass::release() {
  release_shaders();
  if (mLinearSampler != nullptr) destroy_sampler(mLinearSampler);
  if (mPointSampler != nullptr) destroy_sampler(mPointSampler);
  mLinearSampler = nullptr;
  mPointSampler = nullptr;
}

}  // namespace qor
