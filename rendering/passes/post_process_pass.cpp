// PostProcessPass: the final full-screen pass that turns the frame's linear colour into the renderer's output
// image (exposure, tone mapping, look-up-table grading, lens distortion, vignette, chromatic aberration and
// the output encoding, all in shaders/final_pass.frag). A camera with FXAA gets the FXAA pass first, one with
// SMAA the three SMAA passes (edges marking the stencil, blending weights on marked pixels only, neighbourhood
// blending), into a pooled texture. SMAA without its look-up textures shows the frame without anti-aliasing.
// FXAA and SMAA read the camera's resolution from the camera buffer and read no colour past the camera's frame
// (the top-left part of the renderer-size textures).
#include "rendering/passes/post_process_pass.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "assets/asset_db.h"
#include "assets/texture_asset.h"
#include "core/log.h"
#include "core/singleton.h"
#include "gfx/gpu_submit.h"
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

// Log category for every message of this pass.
constexpr const char* kTag = "PostProcessPass";

// Binding names of the final pass.
constexpr const char* kGlobalCB = "_GlobalCB";
constexpr const char* kCameraBuffer = "_CameraBuffer";
constexpr const char* kColorTexture = "_ColorTexture";
constexpr const char* kLinearSampler = "_LinearSampler";
constexpr const char* kBindless2D = "_BindlessTextures2D";
constexpr const char* kBindless3D = "_BindlessTextures3D";
constexpr const char* kBindlessSamplers = "_BindlessSamplers";
constexpr const char* kPointSampler = "_PointSampler";
// SMAA's intermediate and look-up inputs: edges from the first pass, the area and search look-up
// textures, and blending weights from the second pass.
constexpr const char* kEdgeTexture = "_EdgeTexture";
constexpr const char* kAreaTexture = "_AreaTexture";
constexpr const char* kSearchTexture = "_SearchTexture";
constexpr const char* kBlendTexture = "_BlendTexture";
constexpr uint32_t kTextureLoadNoMips = 2;  // texture load flag: no mip chain

// The final pass's push constants: the reciprocals of the read texture's size, the output flags and the
// element counts of the bindless lists it bound (the shader uses a camera's slot only below them). The
// shader declares the first 24 bytes; the backend always pushes 64.
struct FinalPassConstants {
  // 1 / width of the colour texture the final pass reads, taken from that texture's own size, not
  // from the camera's frame.
  float invWidth = 0.0f;
  float invHeight = 0.0f;
  uint32_t flags = 0;  // bit 0: the shader writes the sRGB curve
  // Counts after bindable_count and the clamp to kMaxSlots; 0 when the list was not bound.
  uint32_t textures2DCount = 0;
  uint32_t textures3DCount = 0;
  uint32_t samplerCount = 0;
  // Pads the block to the 64 bytes the backend pushes; zero-initialised, so every pushed byte is
  // defined.
  uint32_t unused[10] = {};
};
static_assert(sizeof(FinalPassConstants) == 64, "the graphics API pushes one 64-byte block");
// Only these leading six words are declared to the shader contract in kInterfaces; the remaining
// 40 bytes are pushed but not read.
constexpr uint32_t kFinalPassConstantBytes = 24;  // the block final_pass.frag declares
constexpr uint32_t kEncodeSrgb = 1u;

// Binding names each fragment shader reads; kInterfaces lists them for the shader contract, and
// the bind calls below use the same names.
constexpr const char* kFinalFragmentBindings[] = {kGlobalCB,   kCameraBuffer, kColorTexture,    kLinearSampler,
                                                  kBindless2D, kBindless3D,   kBindlessSamplers};
constexpr const char* kFxaaFragmentBindings[] = {kGlobalCB, kCameraBuffer, kColorTexture, kLinearSampler};
constexpr const char* kSmaaEdgeBindings[] = {kGlobalCB, kCameraBuffer, kColorTexture, kPointSampler};
constexpr const char* kSmaaWeightBindings[] = {kGlobalCB,    kCameraBuffer,  kEdgeTexture,
                                               kAreaTexture, kSearchTexture, kLinearSampler};
constexpr const char* kSmaaBlendBindings[] = {kGlobalCB, kCameraBuffer, kColorTexture, kBlendTexture, kLinearSampler};

// The anti-aliased colour is written one texel past the frame's right and bottom edges where the target has room
// (the frame's border again: the shaders clamp their reads to the frame). The final pass's filtered reads at the
// frame's edge give that texel a weight of 0, so it must hold a finite value, not what the pooled texture held.
void set_viewport_past_the_frame(CommandBuffer* cmd, RenderTexture* target, uint2 frame) {
  // The target's size bounds the viewport. Frame 1280 x 720 in a 1920 x 1080 target gives 1281 x
  // 721; in a 1280 x 720 target it stays 1280 x 720, because there is no texel past the edge.
  uint32_t width = 0, height = 0, depth = 0;
  get_render_texture_info(target, &width, &height, &depth);
  cmdb_set_viewport(cmd, 0, 0, std::min(frame.x + 1, width), std::min(frame.y + 1, height));
}

// Shader contract table: the vertex shaders bind nothing, and only the final fragment shader
// declares push constants.
const ShaderInterface kInterfaces[] = {
    {shaders::smaa_edges_vert, nullptr, 0, 0},
    {shaders::smaa_edges_frag, kSmaaEdgeBindings, binding_count(kSmaaEdgeBindings), 0},
    {shaders::smaa_weights_vert, nullptr, 0, 0},
    {shaders::smaa_weights_frag, kSmaaWeightBindings, binding_count(kSmaaWeightBindings), 0},
    {shaders::smaa_blend_vert, nullptr, 0, 0},
    {shaders::smaa_blend_frag, kSmaaBlendBindings, binding_count(kSmaaBlendBindings), 0},
    {shaders::fxaa_vert, nullptr, 0, 0},
    {shaders::fxaa_frag, kFxaaFragmentBindings, binding_count(kFxaaFragmentBindings), 0},
    {shaders::final_pass_vert, nullptr, 0, 0},
    {shaders::final_pass_frag, kFinalFragmentBindings, binding_count(kFinalFragmentBindings), kFinalPassConstantBytes},
};

// Stencil use of a full-screen pipeline: none, mark (always pass, write 1) or test (pass where 1 is stored).
enum class EStencilUse { Off, Mark, Test };

// Builds a pipeline with one colour target for a full-screen draw. It has no depth test, no depth
// write and no blending, so each draw overwrites its target. The depth-stencil format is always
// D32_Float_S8_UInt, the format of the stencil texture SMAA acquires. Returns null without a
// shader library or when either shader is missing.
GraphicsPipeline* create_fullscreen_pipeline(GraphicsDevice* device, uint32_t vertexId, uint32_t fragmentId,
                                             ETextureFormat colorFormat, EStencilUse stencil = EStencilUse::Off) {
  ShaderLibrary* library = Singleton<ShaderLibrary>::try_get();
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
  desc.stencilTest = stencil != EStencilUse::Off;
  desc.stencilCompare = stencil == EStencilUse::Test ? EStencilTest::Equal : EStencilTest::Always;
  // With Mark the always-passing test replaces the stencil with reference 1, marking the pixel.
  // With Test only pixels already holding 1 pass, so the replace leaves them unchanged. Masks of 1
  // confine both to the lowest bit.
  desc.stencilPassOp = EStencilOp::Replace;
  desc.stencilReference = 1;
  desc.stencilCompareMask = 1;
  desc.stencilWriteMask = 1;
  desc.blendEnable = false;
  desc.cullMode = kCullModeBack;
  desc.topology = kTopologyTriangleList;
  return create_graphics_pipeline(device, &desc, vertex, fragment);
}

// A clamped sampler that reads mip 0 only (both LOD limits are 0) with no anisotropy; reads past
// the edge repeat the edge texel.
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
  // A null list binds nothing. Example: with 3 elements and element 1 null, the call logs element
  // 1 and returns 0, so the whole list stays unbound. execute calls this every frame, so the
  // message repeats for as long as the null element remains.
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

// Only the two 8-bit unorm formats get the flag, and the shader then applies the sRGB curve itself
// before storing; any other output format receives linear values.
bool final_pass_encodes_srgb(ETextureFormat outputFormat) {
  return outputFormat == ETextureFormat::RGBA8_UNorm || outputFormat == ETextureFormat::BGRA8_UNorm;
}

ShaderInterfaceList post_process_shader_interfaces() {
  return {kInterfaces, uint32_t(sizeof(kInterfaces) / sizeof(kInterfaces[0]))};
}

// Each pipeline's colour format matches the texture it draws into. Edges are RG8 and weights
// RGBA8, as run_smaa acquires them. SMAA blend and FXAA use R11G11B10, like the texture
// anti_aliased_color acquires. The final pass uses the output format. A pipeline that fails stays
// null: init checks only FXAA and the final pipeline, and run_smaa checks the SMAA ones.
void PostProcessPass::create_pipelines() {
  mSmaaEdgePipeline = create_fullscreen_pipeline(mDevice, shaders::smaa_edges_vert, shaders::smaa_edges_frag,
                                                 ETextureFormat::RG8_UNorm, EStencilUse::Mark);
  mSmaaWeightPipeline = create_fullscreen_pipeline(mDevice, shaders::smaa_weights_vert, shaders::smaa_weights_frag,
                                                   ETextureFormat::RGBA8_UNorm, EStencilUse::Test);
  mSmaaBlendPipeline = create_fullscreen_pipeline(mDevice, shaders::smaa_blend_vert, shaders::smaa_blend_frag,
                                                  ETextureFormat::R11G11B10_Float);
  mFxaaPipeline = create_fullscreen_pipeline(mDevice, shaders::fxaa_vert, shaders::fxaa_frag,
                                             ETextureFormat::R11G11B10_Float);
  mFinalPipeline = create_fullscreen_pipeline(mDevice, shaders::final_pass_vert, shaders::final_pass_frag, mOutputFormat);
}

// Loads one SMAA look-up texture from resourcesPath followed by file, and creates a device texture
// of its size and format. Its pixels are copied later by upload_textures, which finds them through
// the asset id left in asset. Returns null when there is no asset database, the path does not fit
// 4096 bytes, the asset is not Ready, or it holds fewer pixel bytes than its size needs.
Texture* PostProcessPass::request_smaa_texture(const char* resourcesPath, const char* file, uint64_t& asset) {
  AssetDB* db = Singleton<AssetDB>::try_get();
  if (asset != 0 && db != nullptr) db->release_asset(asset, true);  // an earlier init's failed request
  asset = 0;
  char path[4096];
  const int length = std::snprintf(path, sizeof(path), "%s%s", resourcesPath != nullptr ? resourcesPath : "", file);
  const TextureAsset* texture = nullptr;
  // snprintf returns the untruncated length, so a length of 4096 or more means the path was cut,
  // and nothing is requested.
  if (db != nullptr && length > 0 && size_t(length) < sizeof(path)) {
    asset = db->request_asset(path, EAssetType::Texture, -1, kEmptyAssetPayload, kTextureLoadNoMips, true);
    const AssetInfo* info = asset != 0 ? db->get_asset_info(asset) : nullptr;
    if (info != nullptr && info->status == EAssetStatus::Ready)
      texture = db->payload_as<TextureAsset>(asset, EAssetType::Texture);
  }
  // A texture that did not load is neither created nor uploaded; SMAA then shows the frame without it.
  if (texture == nullptr || texture->width == 0 || texture->height == 0 ||
      texture_pixel_bytes(texture->format, texture->dimension, texture->width, texture->height, texture->depth,
                          texture->mips) > uint64_t(texture->pixels.size())) {
    QOR_LOG_ERROR("QOR][ASSERT_FAILURE", "PostProcessPass: Failed to texture.");
    return nullptr;
  }
  const float4 clear = {0.0f, 0.0f, 0.0f, 1.0f};
  return create_texture(mDevice, ETextureDimension::Tex2D, texture->width, texture->height, texture->depth,
                        texture->mips, 0, texture->format, &clear, "");
}

// Needs a device and an output format. It returns true only when FXAA, the final pipeline and both
// samplers exist. The SMAA textures are optional; their absence shows up only at the first SMAA
// frame. Samplers and textures left by an earlier init are kept, while pipelines are created on
// every call.
bool PostProcessPass::init(GraphicsDevice* device, const char* resourcesPath, ETextureFormat outputFormat) {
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
  if (mAreaTexture == nullptr) mAreaTexture = request_smaa_texture(resourcesPath, kSmaaAreaTextureFile, mAreaAsset);
  if (mSearchTexture == nullptr)
    mSearchTexture = request_smaa_texture(resourcesPath, kSmaaSearchTextureFile, mSearchAsset);
  return true;
}

// Copies the loaded look-up pixels into the textures init created, through one upload buffer: area
// at offset 0, search after it. Example: 100 area bytes and 20 search bytes make a 120-byte
// buffer, and the search copy reads from offset 100. It begins and ends cmd itself, so cmd must
// not be recording. It waits for the queue, so the upload buffer can be destroyed right after.
// Returns true when there is nothing to upload.
bool PostProcessPass::upload_textures(CommandQueue* queue, CommandBuffer* cmd) {
  AssetDB* db = Singleton<AssetDB>::try_get();
  if (db == nullptr || queue == nullptr || cmd == nullptr) return true;  // nothing loaded: SMAA reports it
  const TextureAsset* area =
      mAreaTexture != nullptr ? db->payload_as<TextureAsset>(mAreaAsset, EAssetType::Texture) : nullptr;
  const TextureAsset* search =
      mSearchTexture != nullptr ? db->payload_as<TextureAsset>(mSearchAsset, EAssetType::Texture) : nullptr;
  const uint64_t areaBytes = area != nullptr ? uint64_t(area->pixels.size()) : 0;
  const uint64_t searchBytes = search != nullptr ? uint64_t(search->pixels.size()) : 0;
  if (areaBytes + searchBytes == 0) return true;  // nothing loaded: nothing to upload
  GraphicsBuffer* upload = create_buffer(mDevice, areaBytes + searchBytes, 4, EBufferType::Upload, 0, "Upload Buffer");
  if (upload == nullptr) {
    QOR_LOG_ERROR(kTag, "PostProcessPass: no upload buffer for the SMAA textures.");
    return false;
  }
  if (areaBytes != 0) set_buffer_data(upload, area->pixels.data(), areaBytes, 0);
  if (searchBytes != 0) set_buffer_data(upload, search->pixels.data(), searchBytes, areaBytes);
  begin_command_buffer(cmd);
  if (areaBytes != 0) cmdb_copy_buffer_to_texture(cmd, upload, 0, mAreaTexture, 0, 0);
  if (searchBytes != 0) cmdb_copy_buffer_to_texture(cmd, upload, areaBytes, mSearchTexture, 0, 0);
  end_command_buffer(cmd);
  const bool ran = submit_and_wait(queue, cmd);
  if (!ran) QOR_LOG_ERROR(kTag, "PostProcessPass: the SMAA texture upload did not run.");
  destroy_buffer(upload);
  return ran;
}

// Records SMAA from ctx.inputColor into target in three draws, each followed by a barrier so the
// next draw reads its result. Returns false without drawing when the look-up textures, the
// pipelines, the point sampler or any transient texture is missing. The missing-textures warning
// is logged once until release. The three transients go back to the pool on every path.
bool PostProcessPass::run_smaa(const PostProcessContext& ctx, RenderTexture* target) {
  if (mAreaTexture == nullptr || mSearchTexture == nullptr) {
    if (!mSmaaReported)
      QOR_LOG_WARNING(kTag, "PostProcessPass: the SMAA look-up textures are missing; the frame is shown without "
                            "anti-aliasing.");
    mSmaaReported = true;
    return false;
  }
  if (mSmaaEdgePipeline == nullptr || mSmaaWeightPipeline == nullptr || mSmaaBlendPipeline == nullptr ||
      mPointSampler == nullptr) {
    QOR_LOG_ERROR(kTag, "PostProcessPass: the SMAA pipelines are missing; the frame is shown without them.");
    return false;
  }
  const uint16_t dimension = uint16_t(ETextureDimension::Tex2D);
  const uint8_t single = uint8_t(ESampleCount::Count1);
  TransientHandle edges = ctx.pool->acquire_render_texture(dimension, single, 0, uint32_t(ETextureFormat::RG8_UNorm), 1);
  TransientHandle weights =
      ctx.pool->acquire_render_texture(dimension, single, 0, uint32_t(ETextureFormat::RGBA8_UNorm), 1);
  TransientHandle stencil =
      ctx.pool->acquire_render_texture(dimension, single, 0, uint32_t(ETextureFormat::D32_Float_S8_UInt), 1);
  const bool ok = edges.render_texture() != nullptr && weights.render_texture() != nullptr &&
                  stencil.render_texture() != nullptr;  // the clears below need all three
  if (ok) {
    CommandBuffer* cmd = ctx.cmd;
    RenderTexture* edgeTexture = edges.render_texture();
    RenderTexture* weightTexture = weights.render_texture();
    RenderTexture* depthStencil = stencil.render_texture();
    const float4 clearEdges = {0.0f, 0.0f, 0.0f, 1.0f};
    cmdb_clear_render_texture(cmd, edgeTexture, &clearEdges);
    // The stencil is cleared to 0 so the weight pass shades only pixels the edge pass marks; the
    // depth value is unused, since no pipeline tests depth.
    cmdb_clear_depth_stencil(cmd, depthStencil, 1.0f, 0);

    cmdb_set_graphics_pipeline_cbuffer(cmd, mSmaaEdgePipeline, kGlobalCB, ctx.resources->mGlobalConstants);
    cmdb_set_graphics_pipeline_buffer(cmd, mSmaaEdgePipeline, kCameraBuffer, ctx.cameraBuffer);
    cmdb_set_graphics_pipeline_render_texture(cmd, mSmaaEdgePipeline, kColorTexture, ctx.inputColor);
    cmdb_set_graphics_pipeline_sampler(cmd, mSmaaEdgePipeline, kPointSampler, mPointSampler);
    cmdb_set_render_targets_2(cmd, edgeTexture, depthStencil);
    cmdb_draw(cmd, mSmaaEdgePipeline, 1, 1, EDrawTopology::Triangles, false);
    cmdb_render_texture_barrier(cmd, edgeTexture);

    // The weights of unmarked pixels stay zero: the target is cleared, and only marked pixels are shaded.
    const float4 clearWeights = {0.0f, 0.0f, 0.0f, 0.0f};
    cmdb_clear_render_texture(cmd, weightTexture, &clearWeights);
    cmdb_set_graphics_pipeline_cbuffer(cmd, mSmaaWeightPipeline, kGlobalCB, ctx.resources->mGlobalConstants);
    cmdb_set_graphics_pipeline_buffer(cmd, mSmaaWeightPipeline, kCameraBuffer, ctx.cameraBuffer);
    cmdb_set_graphics_pipeline_render_texture(cmd, mSmaaWeightPipeline, kEdgeTexture, edgeTexture);
    cmdb_set_graphics_pipeline_texture(cmd, mSmaaWeightPipeline, kAreaTexture, mAreaTexture);
    cmdb_set_graphics_pipeline_texture(cmd, mSmaaWeightPipeline, kSearchTexture, mSearchTexture);
    cmdb_set_graphics_pipeline_sampler(cmd, mSmaaWeightPipeline, kLinearSampler, mLinearSampler);
    cmdb_set_render_targets_2(cmd, weightTexture, depthStencil);
    cmdb_draw(cmd, mSmaaWeightPipeline, 1, 1, EDrawTopology::Triangles, false);
    cmdb_render_texture_barrier(cmd, weightTexture);

    cmdb_set_graphics_pipeline_cbuffer(cmd, mSmaaBlendPipeline, kGlobalCB, ctx.resources->mGlobalConstants);
    cmdb_set_graphics_pipeline_buffer(cmd, mSmaaBlendPipeline, kCameraBuffer, ctx.cameraBuffer);
    cmdb_set_graphics_pipeline_render_texture(cmd, mSmaaBlendPipeline, kColorTexture, ctx.inputColor);
    cmdb_set_graphics_pipeline_render_texture(cmd, mSmaaBlendPipeline, kBlendTexture, weightTexture);
    cmdb_set_graphics_pipeline_sampler(cmd, mSmaaBlendPipeline, kLinearSampler, mLinearSampler);
    cmdb_set_render_target(cmd, target);
    set_viewport_past_the_frame(cmd, target, ctx.camera->resolution_size());
    cmdb_draw(cmd, mSmaaBlendPipeline, 1, 1, EDrawTopology::Triangles, false);
    // Restores the camera-frame viewport that execute set before anti-aliasing, ready for the
    // final pass.
    cmdb_set_viewport(cmd, 0, 0, ctx.camera->resolution_size().x, ctx.camera->resolution_size().y);
    cmdb_render_texture_barrier(cmd, target);
  } else {
    QOR_LOG_ERROR(kTag, "PostProcessPass: no transient textures for SMAA; the frame is shown without it.");
  }
  ctx.pool->release(stencil);
  ctx.pool->release(weights);
  ctx.pool->release(edges);
  return ok;
}

// Returns the colour the final pass reads: either the input itself, or a pooled R11G11B10 texture
// holding the FXAA or SMAA result. That texture is handed back in acquired so execute can release
// it after the final draw reads it. applied turns false only when FXAA or SMAA was asked for and
// the frame goes without it. It stays true for a camera with neither mode, and also for SMAA whose
// look-up textures are missing.
RenderTexture* PostProcessPass::anti_aliased_color(const PostProcessContext& ctx, uint2 frame,
                                                   TransientHandle& acquired, bool& applied) {
  applied = true;
  const EAntiAliasing mode = ctx.camera->anti_aliasing();
  if (mode == EAntiAliasing::SMAA) {
    if (mAreaTexture == nullptr || mSearchTexture == nullptr) {
      // With the textures missing, run_smaa returns before touching the null target and only logs
      // its warning.
      run_smaa(ctx, nullptr);  // reports the missing textures once
      return ctx.inputColor;
    }
    if (ctx.pool == nullptr) {
      QOR_LOG_ERROR(kTag, "PostProcessPass: SMAA needs the transient pool; the frame is shown without it.");
      applied = false;
      return ctx.inputColor;
    }
  } else if (mode != EAntiAliasing::FXAA) {
    return ctx.inputColor;
  } else if (mFxaaPipeline == nullptr || ctx.pool == nullptr) {
    QOR_LOG_ERROR(kTag, "PostProcessPass: FXAA needs its pipeline and the transient pool; the frame is shown without it.");
    applied = false;
    return ctx.inputColor;
  }
  acquired = ctx.pool->acquire_render_texture(uint16_t(ETextureDimension::Tex2D), uint8_t(ESampleCount::Count1), 0,
                                              uint32_t(ETextureFormat::R11G11B10_Float), 1);
  RenderTexture* target = acquired.is_valid() ? acquired.render_texture() : nullptr;
  uint32_t width = 0, height = 0, depth = 0;
  if (target != nullptr) get_render_texture_info(target, &width, &height, &depth);
  // The pooled texture has renderer size; a frame larger than that could not be anti-aliased in
  // full, so the input is shown instead.
  if (target == nullptr || frame.x > width || frame.y > height) {
    QOR_LOG_ERROR(kTag, "PostProcessPass: no transient texture of the frame's size for %s; the frame is shown "
                        "without it.", mode == EAntiAliasing::SMAA ? "SMAA" : "FXAA");
    ctx.pool->release(acquired);
    applied = false;
    return ctx.inputColor;
  }
  if (mode == EAntiAliasing::SMAA) {
    if (run_smaa(ctx, target)) return target;
    ctx.pool->release(acquired);
    applied = false;  // run_smaa reported why
    return ctx.inputColor;
  }
  CommandBuffer* cmd = ctx.cmd;
  cmdb_set_graphics_pipeline_cbuffer(cmd, mFxaaPipeline, kGlobalCB, ctx.resources->mGlobalConstants);
  cmdb_set_graphics_pipeline_buffer(cmd, mFxaaPipeline, kCameraBuffer, ctx.cameraBuffer);
  cmdb_set_graphics_pipeline_render_texture(cmd, mFxaaPipeline, kColorTexture, ctx.inputColor);
  cmdb_set_graphics_pipeline_sampler(cmd, mFxaaPipeline, kLinearSampler, mLinearSampler);
  cmdb_set_render_target(cmd, target);
  set_viewport_past_the_frame(cmd, target, frame);
  cmdb_draw(cmd, mFxaaPipeline, 1, 1, EDrawTopology::Triangles, false);
  cmdb_set_viewport(cmd, 0, 0, frame.x, frame.y);
  cmdb_render_texture_barrier(cmd, target);
  return target;
}

// Draws the final pass into outputTarget over the camera's frame, reading the anti-aliased colour
// when there is one. Returns false when an input, the final pipeline or the linear sampler is
// missing, when the frame is empty or larger than the output (1920 x 1080 into 1280 x 720 is
// skipped), or when the colour has no size. Otherwise it returns whether the requested
// anti-aliasing ran.
bool PostProcessPass::execute(const PostProcessContext& ctx) {
  if (ctx.cmd == nullptr || ctx.camera == nullptr || ctx.inputColor == nullptr || ctx.outputTarget == nullptr ||
      ctx.cameraBuffer == nullptr || ctx.resources == nullptr || ctx.resources->mGlobalConstants == nullptr) {
    QOR_LOG_ERROR(kTag, "PostProcessPass: execute needs a command buffer, a camera, the input and output "
                        "textures, the camera buffer and the global constants; the pass is skipped.");
    return false;
  }
  if (mFinalPipeline == nullptr || mLinearSampler == nullptr) {
    QOR_LOG_ERROR(kTag, "PostProcessPass: the final pipeline is missing; the pass is skipped.");
    return false;
  }
  const uint2 frame = ctx.camera->resolution_size();
  uint32_t outWidth = 0, outHeight = 0, outDepth = 0;
  get_render_texture_info(ctx.outputTarget, &outWidth, &outHeight, &outDepth);
  if (frame.x == 0 || frame.y == 0 || frame.x > outWidth || frame.y > outHeight) {
    QOR_LOG_ERROR(kTag, "PostProcessPass: the camera's %u x %u frame does not fit the %u x %u output target; the "
                        "pass is skipped.", frame.x, frame.y, outWidth, outHeight);
    return false;
  }

  CommandBuffer* cmd = ctx.cmd;
  // Set before the anti-aliasing passes, which widen the viewport for their own draws and then set
  // this frame size back.
  cmdb_set_viewport(cmd, 0, 0, frame.x, frame.y);
  TransientHandle acquired;
  bool antiAliased = true;
  RenderTexture* color = anti_aliased_color(ctx, frame, acquired, antiAliased);
  uint32_t width = 0, height = 0, depth = 0;
  get_render_texture_info(color, &width, &height, &depth);
  if (width == 0 || height == 0) {
    QOR_LOG_ERROR(kTag, "PostProcessPass: the colour to read has no size; the pass is skipped.");
    if (ctx.pool != nullptr) ctx.pool->release(acquired);
    return false;
  }

  FinalPassConstants constants;
  // Reciprocals of the read texture's full size, not of the frame: for a 2048-wide texture
  // invWidth is 1/2048.
  constants.invWidth = 1.0f / float(width);
  constants.invHeight = 1.0f / float(height);
  constants.flags = final_pass_encodes_srgb(mOutputFormat) ? kEncodeSrgb : 0u;
  Texture* const* textures2D = nullptr;
  Texture* const* textures3D = nullptr;
  Sampler* const* samplers = nullptr;
  // Without a scene, all three counts stay 0 and no bindless list is bound.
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
  // The const_cast only adapts the list pointers to the bind call's parameter type; a count of 0
  // leaves the list unbound.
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
  // The pooled texture goes back only after the final draw that reads it has been recorded,
  // whichever path anti_aliased_color took.
  if (ctx.pool != nullptr) ctx.pool->release(acquired);
  // Without its anti-aliasing the frame is still shown, but it is not the frame the camera asked for.
  return antiAliased;
}

// Rebuilds only the pipelines; samplers and SMAA textures are kept. Without a device, because init
// never ran, the pipelines stay null.
void PostProcessPass::reload_shaders() {
  release_shaders();
  if (mDevice != nullptr) create_pipelines();
}

void PostProcessPass::release_shaders() {
  release_graphics_pipeline(&mSmaaEdgePipeline);
  release_graphics_pipeline(&mSmaaWeightPipeline);
  release_graphics_pipeline(&mSmaaBlendPipeline);
  release_graphics_pipeline(&mFxaaPipeline);
  release_graphics_pipeline(&mFinalPipeline);
}

// Frees everything init made: pipelines, samplers, SMAA assets and textures. Each member is left
// null or 0 so a later init starts over, and the once-only SMAA warning is re-armed.
void PostProcessPass::release() {
  release_shaders();
  if (mLinearSampler != nullptr) destroy_sampler(mLinearSampler);
  if (mPointSampler != nullptr) destroy_sampler(mPointSampler);
  mLinearSampler = nullptr;
  mPointSampler = nullptr;
  AssetDB* db = Singleton<AssetDB>::try_get();
  for (uint64_t* asset : {&mAreaAsset, &mSearchAsset}) {
    if (*asset != 0 && db != nullptr) db->release_asset(*asset, true);
    *asset = 0;
  }
  if (mAreaTexture != nullptr) destroy_texture(mAreaTexture);
  if (mSearchTexture != nullptr) destroy_texture(mSearchTexture);
  mAreaTexture = nullptr;
  mSearchTexture = nullptr;
  mSmaaReported = false;
}

}  // namespace qor
