// VisibilityPass: the batch pipelines (three colour targets of formats 36, 39, 36 and depth 49; batches 0
// and 2 cull back faces) draw the classification's batches; the resolve shader turns a multisampled G-buffer 0
// into a single-sampled one with coverage. Missing inputs skip the step with an ERROR under "VisibilityPass".
#include "rendering/passes/visibility_pass.h"

#include <cstring>

#include "core/log.h"
#include "gfx/graphics_api.h"
#include "gfx/pipeline_desc.h"
#include "rendering/passes/pass_release.h"
#include "rendering/passes/path_tracing_shaders.h"
#include "rendering/passes/raster_scene_bindings.h"
#include "rendering/resources/renderer_resources.h"
#include "rendering/scene/rendering_scene.h"
#include "shaders/shader_ids.h"

namespace qor {
namespace {

using namespace raster_binding;

// Tag passed to every ERROR and to each shader-library lookup made by this pass.
constexpr const char* kTag = "VisibilityPass";
// Byte stride between the batches' records in indirectDrawBuffer: batch i's record starts at 16 *
// i, so batch 3 reads from byte 48.
constexpr uint32_t kIndirectDrawBytes = 16;

}  // namespace

// Always returns true, even with a null device or a shader the library lacks; a missing pipeline
// is reported later, by execute.
bool VisibilityPass::init(GraphicsDevice* device) {
  mDevice = device;
  reload_shaders();
  return true;
}

// Releasing first keeps a reload from leaking the old objects; with a null device every pipeline
// slot and the resolve shader stay empty.
void VisibilityPass::reload_shaders() {
  release_shaders();
  if (mDevice == nullptr) return;
  const uint32_t vertexIds[4] = {shaders::visibility_batch0_vert, shaders::visibility_batch1_vert,
                                 shaders::visibility_batch2_vert, shaders::visibility_batch3_vert};
  for (uint32_t i = 0; i < 4; ++i) {
    const ShaderEntry* vertex = library_shader_entry(vertexIds[i], kTag);
    // Each batch's fragment shader id is its vertex shader id plus one; when either is missing,
    // that slot stays null and execute refuses to draw.
    const ShaderEntry* fragment = library_shader_entry(vertexIds[i] + 1, kTag);
    if (vertex == nullptr || fragment == nullptr) continue;
    GraphicsPipelineDesc desc;
    // The three colour formats follow the target order bound in execute: visibility buffer,
    // G-buffer 0, G-buffer 1. The textures passed in must match them.
    desc.colorTargetCount = 3;
    desc.colorFormats[0] = ETextureFormat::R32_UInt;
    desc.colorFormats[1] = ETextureFormat::RG32_UInt;
    desc.colorFormats[2] = ETextureFormat::R32_UInt;
    desc.depthFormat = ETextureFormat::D32_Float;
    desc.depthTest = true;
    // LessEqual against the depth that execute clears to 1.0, so any fragment inside the far plane
    // passes the first test.
    desc.depthCompare = EDepthTest::LessEqual;
    desc.depthWrite = true;
    desc.blendEnable = false;
    desc.cullMode = i % 2 == 0 ? kCullModeBack : kCullModeNone;  // batches 1 and 3 are two-sided
    desc.topology = kTopologyTriangleList;
    mPipelines[i] = create_graphics_pipeline(mDevice, &desc, vertex, fragment);
  }
  // Made apart from the pipelines: a missing resolve shader fails only resolve, not execute.
  mResolveShader = make_library_compute_shader(mDevice, shaders::visibility_resolve, kTag);
}

void VisibilityPass::release_shaders() {
  for (GraphicsPipeline*& pipeline : mPipelines) release_graphics_pipeline(&pipeline);
  release_compute_shader(&mResolveShader);
}

// Steps run in a fixed order: core inputs, then the clears, then the empty-scene return, then the
// pipeline and buffer checks. A failure after the clears still leaves the clears recorded.
bool VisibilityPass::execute(const VisibilityContext& ctx) {
  if (ctx.scene == nullptr || ctx.resources == nullptr || ctx.cmd == nullptr || ctx.visibilityBuffer == nullptr ||
      ctx.gbuffer0 == nullptr || ctx.gbuffer1 == nullptr || ctx.depthTarget == nullptr) {
    QOR_LOG_ERROR(kTag, "Visibility: the context lacks its scene, resources, command buffer or targets.");
    return false;
  }
  CommandBuffer* cmd = ctx.cmd;
  // The clear value's bits are what an unsigned-integer target receives: every bit set.
  const uint32_t ones = 0xFFFFFFFFu;
  float onesBits;
  // memcpy, not a cast: converting 4294967295 to float rounds it to 4294967296.0f and loses the
  // bit pattern, while memcpy keeps all 32 bits.
  std::memcpy(&onesBits, &ones, sizeof(onesBits));
  const float4 allBits = {onesBits, onesBits, onesBits, onesBits};
  // Only the visibility buffer and the depth are cleared here; the G-buffers are not.
  cmdb_clear_render_texture(cmd, ctx.visibilityBuffer, &allBits);
  cmdb_clear_depth(cmd, ctx.depthTarget, 1.0f);
  RenderingScene& scene = *ctx.scene;
  // Returns before the pipeline check, so an empty scene succeeds even when no pipeline was
  // created.
  if (scene.instance_count() == 0) return true;  // nothing to draw
  // All four pipelines must exist; a single missing one cancels every draw.
  for (GraphicsPipeline* pipeline : mPipelines) {
    if (pipeline == nullptr) {
      QOR_LOG_ERROR(kTag, "Visibility: its pipelines were not created; only the clears were recorded.");
      return false;
    }
  }
  RendererResources& resources = *ctx.resources;
  if (ctx.indirectDrawBuffer == nullptr || ctx.batchIndirectionBuffer == nullptr || resources.mGlobalConstants == nullptr ||
      scene.mCameraSet.camera_buffer() == nullptr || scene.mVertexBuffer == nullptr || scene.mMeshletBuffer == nullptr ||
      scene.mInstanceBuffer == nullptr || scene.mEntityBuffer == nullptr || scene.mMaterialBuffer == nullptr) {
    QOR_LOG_ERROR(kTag, "Visibility: a buffer it binds is missing; only the clears were recorded.");
    return false;
  }
  const TextureManager& textures = scene.mTextureManager;
  cmdb_set_viewport(cmd, 0, 0, ctx.width, ctx.height);
  // The targets are bound once and shared by all four batches.
  cmdb_set_render_targets_4(cmd, ctx.visibilityBuffer, ctx.gbuffer0, ctx.gbuffer1, ctx.depthTarget);
  for (uint32_t i = 0; i < 4; ++i) {
    GraphicsPipeline* pipeline = mPipelines[i];
    // Each pipeline is a separate object, so the scene records, textures and indirection buffer
    // are bound again for each batch.
    bind_raster_scene_records(cmd, pipeline, scene, resources);
    bind_raster_bindless_2d(cmd, pipeline, textures);
    cmdb_set_graphics_pipeline_buffer(cmd, pipeline, kBatchIndirection, ctx.batchIndirectionBuffer);
    cmdb_draw_indirect(cmd, pipeline, ctx.indirectDrawBuffer, uint64_t(kIndirectDrawBytes) * i, EDrawTopology::Triangles,
                       false);
  }
  // One barrier after all four batches, so later passes can read the visibility buffer. The
  // G-buffers and depth get no barrier here.
  cmdb_render_texture_barrier(cmd, ctx.visibilityBuffer);
  return true;
}

bool VisibilityPass::resolve(const ResolveContext& ctx) {
  if (ctx.cmd == nullptr || ctx.colorMS == nullptr || ctx.depthMS == nullptr || ctx.resolvedColor == nullptr ||
      ctx.coverage == nullptr || mResolveShader == nullptr) {
    QOR_LOG_ERROR(kTag, "Visibility resolve: a target or the shader is missing; nothing was resolved.");
    return false;
  }
  // The multisampled and resolved G-buffer 0 are bound under the path tracer's binding names.
  record_raster_resolve(mResolveShader, ctx, path_binding::kGBuffer0MS, path_binding::kGBuffer0RW);
  return true;
}

}  // namespace qor
