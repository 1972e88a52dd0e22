// The raster passes: GPU classification of the drawn instances into four indirect draw batches, the forward
// pass (and its multisample resolve), the environment background and the debug views. Every pass counts the
// scene's drawn instances (one record of "Instances" per meshlet per entity), so a mesh used twice is drawn
// twice. Missing inputs (a null context member, a pipeline that was not created, an invalid transient
// handle, a scene buffer that does not exist) skip the pass with an ERROR under "RasterPasses"; nothing is
// bound from them.
#include "rendering/passes/raster_passes.h"

#include "core/log.h"
#include "core/singleton.h"
#include "gfx/graphics_api.h"
#include "gfx/pipeline_desc.h"
#include "gfx/shader_library.h"
#include "rendering/passes/pass_release.h"
#include "rendering/passes/pixel_dispatch.h"
#include "rendering/passes/raster_passes_shaders.h"
#include "rendering/passes/raster_scene_bindings.h"
#include "rendering/resources/renderer_resources.h"
#include "rendering/resources/transient_pool.h"
#include "rendering/scene/rendering_scene.h"
#include "shaders/shader_ids.h"

namespace qor {
namespace {

using namespace raster_binding;

// Every ERROR this file logs carries this tag, so a skipped pass can be told apart from other
// subsystems' messages in the log.
constexpr const char* kTag = "RasterPasses";
// Records per classification thread group. The count and write passes are each dispatched with one
// group per 32 instance records, rounded up.
constexpr uint32_t kClassificationGroup = 32;
// Size of one indirect draw command. The forward pass reads batch i's command at byte 16 * i, so
// batch 2's command starts at byte 32.
constexpr uint32_t kIndirectDrawBytes = 16;
// Triangles the debug pass draws per record. Together with the per-record instance count it sizes
// that non-indirect draw.
constexpr uint32_t kTrianglesPerMeshlet = 64;
// The forward pass's hand-on targets when it traces shadows per pixel: radiance, shadowed light, shadow ray.
constexpr uint32_t kDeferredTargets = 3;

// Looks up a compiled shader by id. It returns null, with an ERROR, when the ShaderLibrary
// singleton does not exist yet. Callers treat null as "not created" and leave the member null,
// which each execute later checks.
const ShaderEntry* library_shader(uint32_t id) {
  ShaderLibrary* library = Singleton<ShaderLibrary>::try_get();
  if (library == nullptr) {
    QOR_LOG_ERROR(kTag, "Raster passes: no shader library; shader %u was not created.", id);
    return nullptr;
  }
  return library->get_shader(id);  // a missing id is reported by the library
}

// A null entry yields a null shader, so one missing library id leaves just that shader slot empty
// rather than aborting the whole reload.
ComputeShader* make_compute_shader(GraphicsDevice* device, uint32_t id) {
  const ShaderEntry* entry = library_shader(id);
  return entry != nullptr ? create_compute_shader(device, entry) : nullptr;
}

// The pipeline of a vertex and a fragment shader (by default the fragment shader is the id after the vertex
// shader's) drawing into `colorCount` targets of format `color`.
GraphicsPipeline* make_pipeline(GraphicsDevice* device, uint32_t vertexId, ETextureFormat color, ETextureFormat depth,
                                bool depthWrite, uint32_t cullMode, uint32_t fragmentId = ~0u, uint32_t colorCount = 1) {
  const ShaderEntry* vertex = library_shader(vertexId);
  // With the default fragmentId the fragment shader is the next id. Vertex id 10 pairs with
  // fragment 11, while the forward pass's hand-on pipelines pass their own fragment ids.
  const ShaderEntry* fragment = library_shader(fragmentId == ~0u ? vertexId + 1 : fragmentId);
  // Both stages must exist before a pipeline description is built. Otherwise the pipeline stays
  // null and the pass that owns it reports itself skipped.
  if (vertex == nullptr || fragment == nullptr) return nullptr;
  GraphicsPipelineDesc desc;
  desc.colorTargetCount = colorCount;
  // Every colour target gets the same format, so the forward pass's three hand-on targets must all
  // be created as kForwardHandOnFormat.
  for (uint32_t i = 0; i < colorCount; ++i) desc.colorFormats[i] = color;
  desc.depthFormat = depth;
  desc.depthTest = true;
  // LessEqual lets a later draw at exactly the stored depth still pass, which matters when the
  // depth buffer has just been cleared to 1.0.
  desc.depthCompare = EDepthTest::LessEqual;
  desc.depthWrite = depthWrite;
  desc.cullMode = cullMode;
  desc.topology = kTopologyTriangleList;
  return create_graphics_pipeline(device, &desc, vertex, fragment);  // a failure is reported by the backend
}

// The scene's buffers every drawing pass binds; false (after an ERROR naming the pass) when one is missing.
bool scene_buffers_present(const RenderingScene& scene, const char* pass) {
  // Checks the camera, vertex, meshlet, instance, entity and material buffers; all six must exist
  // or the drawing pass is skipped.
  const bool present = scene.mCameraSet.camera_buffer() != nullptr && scene.mVertexBuffer != nullptr &&
                       scene.mMeshletBuffer != nullptr && scene.mInstanceBuffer != nullptr &&
                       scene.mEntityBuffer != nullptr && scene.mMaterialBuffer != nullptr;
  if (!present) QOR_LOG_ERROR(kTag, "%s: the scene's GPU buffers are missing; the pass was skipped.", pass);
  return present;
}

// The bindless-texture binding takes a non-const list; the cast only changes the pointer type so
// the texture manager's const list can be passed.
Texture** texture_list(Texture* const* list) { return const_cast<Texture**>(list); }

// The scene records the classification's view test reads (count and write passes): instances that give no
// fragment in the frame's view are left out of the draws, so the vertex stage never runs for them.
bool view_test_inputs_present(const RenderingScene& scene) {
  // Only the four records the view test reads are checked here. The classification pass checks the
  // instance buffer and global constants separately.
  return scene.mCameraSet.camera_buffer() != nullptr && scene.mVertexBuffer != nullptr &&
         scene.mMeshletBuffer != nullptr && scene.mEntityBuffer != nullptr;
}
void bind_view_test_inputs(CommandBuffer* cmd, ComputeShader* shader, RenderingScene& scene) {
  cmdb_set_compute_shader_buffer(cmd, shader, kCameras, scene.mCameraSet.camera_buffer());
  cmdb_set_compute_shader_buffer(cmd, shader, kVertices, scene.mVertexBuffer);
  cmdb_set_compute_shader_buffer(cmd, shader, kMeshlets, scene.mMeshletBuffer);
  cmdb_set_compute_shader_buffer(cmd, shader, kEntities, scene.mEntityBuffer);
}

}  // namespace

// ---- ClassificationPass ----

bool ClassificationPass::init(GraphicsDevice* device) {
  // init reports success even when shaders fail to build. Failures show up as null entries in
  // mShaders, which execute refuses before dispatching anything.
  mDevice = device;
  reload_shaders();
  return true;
}

void ClassificationPass::reload_shaders() {
  // Releasing first means a second reload replaces the previous set instead of keeping stale
  // shaders alongside the new ones.
  release_shaders();
  if (mDevice == nullptr) return;
  const uint32_t ids[4] = {shaders::classify_clear, shaders::classify_count, shaders::classify_offsets,
                           shaders::classify_write};
  // Slot order is fixed by use: 0 clear, 1 count, 2 offsets, 3 write. execute indexes mShaders by
  // these positions.
  for (uint32_t i = 0; i < 4; ++i) mShaders[i] = make_compute_shader(mDevice, ids[i]);
}

void ClassificationPass::release_shaders() {
  for (ComputeShader*& shader : mShaders) release_compute_shader(&shader);
}

bool ClassificationPass::empty_draws(CommandBuffer* cmd, GraphicsBuffer* indirectDraw) {
  // The clear step bound to the indirect-draw buffer zeroes its four commands.
  if (cmd == nullptr || indirectDraw == nullptr || mShaders[0] == nullptr) return false;
  // Reuses the clear shader on the indirect-draw buffer instead of the counters, so the draws are
  // emptied with the same one-group dispatch.
  cmdb_set_compute_shader_buffer(cmd, mShaders[0], kClassificationRW, indirectDraw);
  cmdb_dispatch(cmd, mShaders[0], 1, 1, 1, true);
  // The barrier makes the zeroed commands visible to the indirect draws recorded after this point.
  cmdb_buffer_barrier(cmd, indirectDraw);
  return true;
}

bool ClassificationPass::execute(const ClassificationContext& ctx) {
  if (ctx.scene == nullptr || ctx.resources == nullptr || ctx.pool == nullptr || ctx.cmd == nullptr) {
    QOR_LOG_ERROR(kTag, "Classification: the context lacks its scene, resources, pool or command buffer.");
    return false;
  }
  // Each record of "Instances" is one meshlet of one entity, so this count, not the entity count,
  // sizes every dispatch below.
  const uint32_t n = ctx.scene->instance_count();
  // An empty scene records nothing and counts as success; the forward and debug passes also return
  // early on zero records, so no draw reads the buffer.
  if (n == 0) return true;
  // Every early return below first empties the draws, so that the forward and visibility passes never draw
  // what an earlier frame (or nobody) left in the pooled buffer.
  CommandBuffer* cmd = ctx.cmd;
  if (ctx.indirectDrawBuffer == nullptr || ctx.batchIndirectionBuffer == nullptr || ctx.scene->mInstanceBuffer == nullptr ||
      ctx.resources->mGlobalConstants == nullptr || !view_test_inputs_present(*ctx.scene)) {
    empty_draws(cmd, ctx.indirectDrawBuffer);
    QOR_LOG_ERROR(kTag, "Classification: a buffer it binds is missing; the pass was skipped.");
    return false;
  }
  for (ComputeShader* shader : mShaders) {
    if (shader == nullptr) {
      empty_draws(cmd, ctx.indirectDrawBuffer);
      QOR_LOG_ERROR(kTag, "Classification: its shaders were not created; the pass was skipped.");
      return false;
    }
  }
  // Ceiling division done in 64 bits so n + 31 cannot wrap. For n = 100: groups = (100 + 31) / 32
  // = 4.
  const uint64_t groups = (uint64_t(n) + kClassificationGroup - 1) / kClassificationGroup;
  // The counter buffer holds 16 bytes per group plus one more 16-byte block. For n = 100 that is
  // 16 * 4 + 16 = 80 bytes.
  const uint64_t bytes = 16 * groups + 16;
  // The pool takes 32-bit sizes, so both the counter size and the 8-byte-per-record mask size must
  // fit. The draws are emptied before refusing.
  if (bytes > 0xFFFFFFFFull || 8ull * n > 0xFFFFFFFFull) {
    empty_draws(cmd, ctx.indirectDrawBuffer);
    QOR_LOG_ERROR(kTag, "Classification: %u instance records need more than 4 GiB of counters.", n);
    return false;
  }
  // The first argument is the byte size computed above. The handle is checked for both validity
  // and a non-null buffer before anything is bound.
  TransientHandle classification = ctx.pool->acquire_buffer(uint32_t(bytes), 4, 0, 0);
  if (!classification.is_valid() || classification.buffer() == nullptr) {
    QOR_LOG_ERROR(kTag, "Classification: no classification buffer from the pool; the pass was skipped and the draws emptied.");
    // The handle is handed back even when it failed, so the pool sees every acquire matched by a
    // release.
    ctx.pool->release(classification);
    empty_draws(cmd, ctx.indirectDrawBuffer);
    return false;
  }
  // Two words per record: the triangles of its meshlet the count pass kept, for the write pass.
  TransientHandle masks = ctx.pool->acquire_buffer(8u * n, 8, 0, 0);
  if (!masks.is_valid() || masks.buffer() == nullptr) {
    QOR_LOG_ERROR(kTag, "Classification: no triangle-mask buffer from the pool; the pass was skipped and the draws emptied.");
    ctx.pool->release(masks);
    ctx.pool->release(classification);
    empty_draws(cmd, ctx.indirectDrawBuffer);
    return false;
  }
  GraphicsBuffer* counters = classification.buffer();
  ConstantBuffer* globals = ctx.resources->mGlobalConstants;
  GraphicsBuffer* instances = ctx.scene->mInstanceBuffer;

  // The counters are zeroed first because the pool may return a buffer holding another frame's
  // counts. The barrier makes the zeros visible to the count pass.
  cmdb_set_compute_shader_buffer(cmd, mShaders[0], kClassificationRW, counters);
  cmdb_dispatch(cmd, mShaders[0], 1, 1, 1, true);
  cmdb_buffer_barrier(cmd, counters);

  // Only width, height and sample count are set; the rest of the constant block is
  // zero-initialised by the aggregate initialiser.
  uint32_t constants[kClassifyConstantBytes / 4] = {ctx.width, ctx.height, ctx.sampleCount};
  cmdb_set_compute_shader_constants(cmd, mShaders[1], constants);
  cmdb_set_compute_shader_cbuffer(cmd, mShaders[1], kGlobalConstants, globals);
  cmdb_set_compute_shader_buffer(cmd, mShaders[1], kInstances, instances);
  cmdb_set_compute_shader_buffer(cmd, mShaders[1], kClassificationRW, counters);
  cmdb_set_compute_shader_buffer(cmd, mShaders[1], kTriangleMaskRW, masks.buffer());
  bind_view_test_inputs(cmd, mShaders[1], *ctx.scene);
  // One group per 32 records; `groups` fits in 32 bits because the byte-size check bounded 16 *
  // groups.
  cmdb_dispatch(cmd, mShaders[1], uint32_t(groups), 1, 1, true);
  // Both barriers are needed: the offsets pass reads the counters next, and the write pass later
  // reads the kept-triangle masks.
  cmdb_buffer_barrier(cmd, counters);
  cmdb_buffer_barrier(cmd, masks.buffer());

  cmdb_set_compute_shader_buffer(cmd, mShaders[2], kClassificationRW, counters);
  cmdb_set_compute_shader_buffer(cmd, mShaders[2], kIndirectDrawRW, ctx.indirectDrawBuffer);
  cmdb_set_compute_shader_buffer(cmd, mShaders[2], kIndirectionRW, ctx.batchIndirectionBuffer);
  // A single group turns the counters into the four draw commands and the batch indirection
  // layout.
  cmdb_dispatch(cmd, mShaders[2], 1, 1, 1, true);
  // The offsets pass writes the draws and the counters; the write pass reads both.
  cmdb_buffer_barrier(cmd, ctx.indirectDrawBuffer);
  cmdb_buffer_barrier(cmd, counters);

  // The write pass reuses the instance records, counters and masks. It fills the batch indirection
  // buffer that the forward pass binds as kBatchIndirection.
  cmdb_set_compute_shader_cbuffer(cmd, mShaders[3], kGlobalConstants, globals);
  cmdb_set_compute_shader_buffer(cmd, mShaders[3], kInstances, instances);
  cmdb_set_compute_shader_buffer(cmd, mShaders[3], kClassificationRW, counters);
  cmdb_set_compute_shader_buffer(cmd, mShaders[3], kIndirectionRW, ctx.batchIndirectionBuffer);
  cmdb_set_compute_shader_buffer(cmd, mShaders[3], kIndirectDrawRW, ctx.indirectDrawBuffer);
  cmdb_set_compute_shader_buffer(cmd, mShaders[3], kTriangleMaskRW, masks.buffer());
  cmdb_dispatch(cmd, mShaders[3], uint32_t(groups), 1, 1, true);
  // The forward pass reads the indirection buffer in its vertex stage, so this barrier must follow
  // the last write to it.
  cmdb_buffer_barrier(cmd, ctx.batchIndirectionBuffer);

  // Masks and counters are returned in reverse order of acquisition, once every dispatch that uses
  // them has been recorded.
  ctx.pool->release(masks);
  ctx.pool->release(classification);
  return true;
}

// ---- BackgroundPass ----

bool BackgroundPass::init(GraphicsDevice* device, ETextureFormat colorFormat, ETextureFormat depthFormat) {
  mDevice = device;
  mColorFormat = colorFormat;
  mDepthFormat = depthFormat;
  reload_shaders();
  return true;
}

void BackgroundPass::reload_shaders() {
  release_shaders();
  if (mDevice == nullptr) return;
  // No depth write and back-face culling. The background is tested against the existing depth but
  // never changes it.
  mPipeline = make_pipeline(mDevice, shaders::background_vert, mColorFormat, mDepthFormat, false, kCullModeBack);
}

void BackgroundPass::release_shaders() { release_graphics_pipeline(&mPipeline); }

bool BackgroundPass::execute(const BackgroundContext& ctx) {
  if (ctx.scene == nullptr || ctx.resources == nullptr || ctx.cmd == nullptr || ctx.colorTarget == nullptr ||
      ctx.depthTarget == nullptr || mPipeline == nullptr) {
    QOR_LOG_ERROR(kTag, "Background: a context member or the pipeline is missing; the pass was skipped.");
    return false;
  }
  RenderingScene& scene = *ctx.scene;
  // Camera and environment-map buffers come from scene subsystems that may not exist yet, so they
  // are checked after the context members.
  GraphicsBuffer* cameras = scene.mCameraSet.camera_buffer();
  GraphicsBuffer* environmentMaps = scene.mSceneLights.environment_map_buffer();
  if (cameras == nullptr || environmentMaps == nullptr || ctx.resources->mGlobalConstants == nullptr) {
    QOR_LOG_ERROR(kTag, "Background: the camera or environment-map buffer is missing; the pass was skipped.");
    return false;
  }
  CommandBuffer* cmd = ctx.cmd;
  cmdb_set_viewport(cmd, 0, 0, ctx.width, ctx.height);
  cmdb_set_render_targets_2(cmd, ctx.colorTarget, ctx.depthTarget);
  cmdb_set_graphics_pipeline_cbuffer(cmd, mPipeline, kGlobalConstants, ctx.resources->mGlobalConstants);
  cmdb_set_graphics_pipeline_buffer(cmd, mPipeline, kCameras, cameras);
  cmdb_set_graphics_pipeline_buffer(cmd, mPipeline, kEnvironmentMaps, environmentMaps);
  bind_raster_bindless_2d(cmd, mPipeline, scene.mTextureManager);
  // Draws one triangle with one instance, reading the arguments as the debug pass's call does. The
  // barrier then hands the colour target on to whatever reads it next.
  cmdb_draw(cmd, mPipeline, 1, 1, EDrawTopology::Triangles, false);
  cmdb_render_texture_barrier(cmd, ctx.colorTarget);
  return true;
}

// ---- ForwardPass ----

bool ForwardPass::init(GraphicsDevice* device) {
  mDevice = device;
  reload_shaders();
  return true;
}

void ForwardPass::reload_shaders() {
  release_shaders();
  if (mDevice == nullptr) return;
  // Index i selects batch i in all three tables. The vertex shader is shared, and only the
  // fragment stage differs between the plain and hand-on pipelines.
  const uint32_t vertexIds[4] = {shaders::forward_batch0_vert, shaders::forward_batch1_vert,
                                 shaders::forward_batch2_vert, shaders::forward_batch3_vert};
  const uint32_t deferredIds[4] = {shaders::forward_deferred_batch0_frag, shaders::forward_deferred_batch1_frag,
                                   shaders::forward_deferred_batch2_frag, shaders::forward_deferred_batch3_frag};
  const uint32_t deferredOneIds[4] = {shaders::forward_deferred_one_batch0_frag, shaders::forward_deferred_one_batch1_frag,
                                      shaders::forward_deferred_one_batch2_frag, shaders::forward_deferred_one_batch3_frag};
  for (uint32_t i = 0; i < 4; ++i) {
    // Batches 0 and 2 cull back faces; 1 and 3 are two-sided.
    const uint32_t cull = i % 2 == 0 ? kCullModeBack : kCullModeNone;
    // Each batch gets three pipelines: plain forward into R11G11B10, and two hand-on variants with
    // three targets. All write D32 depth with the same culling.
    mPipelines[i] = make_pipeline(mDevice, vertexIds[i], ETextureFormat::R11G11B10_Float, ETextureFormat::D32_Float,
                                  true, cull);
    mDeferredPipelines[i] = make_pipeline(mDevice, vertexIds[i], kForwardHandOnFormat, ETextureFormat::D32_Float, true, cull,
                                          deferredIds[i], kDeferredTargets);
    mDeferredOnePipelines[i] = make_pipeline(mDevice, vertexIds[i], kForwardHandOnFormat, ETextureFormat::D32_Float, true,
                                             cull, deferredOneIds[i], kDeferredTargets);
  }
  // The resolve and shadow compute shaders are built after the graphics pipelines; either may be
  // null independently.
  mResolveShader = make_compute_shader(mDevice, shaders::forward_resolve);
  mShadowShader = make_compute_shader(mDevice, shaders::forward_shadow);
}

void ForwardPass::release_shaders() {
  for (GraphicsPipeline*& pipeline : mPipelines) release_graphics_pipeline(&pipeline);
  for (GraphicsPipeline*& pipeline : mDeferredPipelines) release_graphics_pipeline(&pipeline);
  for (GraphicsPipeline*& pipeline : mDeferredOnePipelines) release_graphics_pipeline(&pipeline);
  release_compute_shader(&mResolveShader);
  release_compute_shader(&mShadowShader);
}

// All three hand-on targets or none: a partial set is refused rather than drawn with per-fragment shadows, so
// a caller's mistake never passes unseen.
bool ForwardPass::deferred_targets_valid(const ForwardContext& ctx) const {
  // Counts the given targets. For example, radiance and shadowed light without a shadow-ray target
  // gives present = 2 and refuses the pass.
  RenderTexture* const targets[3] = {ctx.radianceTarget, ctx.shadowedLightTarget, ctx.shadowRayTarget};
  uint32_t present = 0;
  for (RenderTexture* target : targets) present += target != nullptr ? 1u : 0u;
  if (present == 0) return true;
  if (present != 3) {
    QOR_LOG_ERROR(kTag, "Forward: %u of its three shadow-ray targets were given; the pass was skipped.", present);
    return false;
  }
  for (uint32_t i = 0; i < 4; ++i) {
    // mShadowShader is checked together with the hand-on pipelines because trace_shadows
    // dispatches it whenever these targets are given.
    if (mDeferredPipelines[i] == nullptr || mDeferredOnePipelines[i] == nullptr || mShadowShader == nullptr) {
      QOR_LOG_ERROR(kTag, "Forward: its per-pixel shadow pipelines were not created; the pass was skipped.");
      return false;
    }
  }
  return true;
}

void ForwardPass::trace_shadows(const ForwardContext& ctx) {
  // Only the frame size is set; the zero-filled tail pads the block to the size the static_assert
  // checks.
  const FrameSizeConstants constants = {ctx.width, ctx.height, {}};
  static_assert(sizeof(constants) == kResolveConstantBytes, "the shadow pass fills its 64-byte block");
  CommandBuffer* cmd = ctx.cmd;
  // These barriers turn the draw outputs and the depth target into inputs for the compute dispatch
  // that reads them.
  cmdb_render_texture_barrier(cmd, ctx.radianceTarget);
  cmdb_render_texture_barrier(cmd, ctx.shadowedLightTarget);
  cmdb_render_texture_barrier(cmd, ctx.shadowRayTarget);
  cmdb_render_texture_barrier(cmd, ctx.depthTarget);
  cmdb_set_compute_shader_constants(cmd, mShadowShader, &constants);
  // The shadow dispatch queries the scene's TLAS, which execute has already required to be
  // non-null before calling here.
  cmdb_set_compute_shader_rtas(cmd, mShadowShader, kSceneRtas, ctx.scene->tlas());
  cmdb_set_compute_shader_render_texture(cmd, mShadowShader, kForwardRadiance, ctx.radianceTarget);
  cmdb_set_compute_shader_render_texture(cmd, mShadowShader, kForwardShadowedLight, ctx.shadowedLightTarget);
  cmdb_set_compute_shader_render_texture(cmd, mShadowShader, kForwardShadowRay, ctx.shadowRayTarget);
  cmdb_set_compute_shader_render_texture(cmd, mShadowShader, kDepthTexture, ctx.depthTarget);
  // The colour target is bound for writing. In hand-on mode this dispatch is what fills it, since
  // the draws wrote the three hand-on targets instead.
  cmdb_set_compute_shader_render_texture(cmd, mShadowShader, kColorRW, ctx.colorTarget);
  // Covers the full width by height of the frame in pixel tiles.
  dispatch_pixel_tiles(cmd, mShadowShader, ctx.width, ctx.height);
}

bool ForwardPass::execute(const ForwardContext& ctx) {
  if (ctx.scene == nullptr || ctx.resources == nullptr || ctx.cmd == nullptr || ctx.colorTarget == nullptr ||
      ctx.depthTarget == nullptr) {
    QOR_LOG_ERROR(kTag, "Forward: the context lacks its scene, resources, command buffer or targets.");
    return false;
  }
  CommandBuffer* cmd = ctx.cmd;
  // Depth is cleared before any early return, so an empty or skipped frame still leaves a depth
  // target at 1.0 for later passes.
  cmdb_clear_depth(cmd, ctx.depthTarget, 1.0f);
  RenderingScene& scene = *ctx.scene;
  if (scene.instance_count() == 0) return true;  // nothing to draw
  // Every drawn record needs the acceleration structure its shadow rays query; never bind a missing one.
  if (!QOR_ASSERT_MSG(scene.tlas() != nullptr, "Assertion failed: i < mSize")) return false;
  // Only the plain pipelines are required here; the hand-on pipelines are checked in
  // deferred_targets_valid, and only when the hand-on targets are given.
  for (GraphicsPipeline* pipeline : mPipelines) {
    if (pipeline == nullptr) {
      QOR_LOG_ERROR(kTag, "Forward: its pipelines were not created; the pass was skipped.");
      return false;
    }
  }
  if (!deferred_targets_valid(ctx)) return false;
  // deferred_targets_valid has passed, so one non-null hand-on target means all three are present.
  const bool deferred = ctx.radianceTarget != nullptr;
  // With at most one shadow-casting light every shadow ray is handed on: the pipelines without a ray query.
  GraphicsPipeline* const* deferredPipelines =
      scene.mSceneLights.shadow_light_count() <= 1 ? mDeferredOnePipelines : mDeferredPipelines;
  RendererResources& resources = *ctx.resources;
  GraphicsBuffer* lights = scene.mSceneLights.light_buffer();
  GraphicsBuffer* environmentMaps = scene.mSceneLights.environment_map_buffer();
  // Any missing binding stops the pass before render targets are set, leaving only the depth clear
  // recorded.
  if (ctx.indirectDrawBuffer == nullptr || ctx.batchIndirectionBuffer == nullptr || lights == nullptr ||
      environmentMaps == nullptr || resources.mGlobalConstants == nullptr || resources.mFgdTexture == nullptr ||
      resources.mFgdSampler == nullptr || !scene_buffers_present(scene, "Forward")) {
    QOR_LOG_ERROR(kTag, "Forward: a buffer or texture it binds is missing; only the depth was cleared.");
    return false;
  }
  const TextureManager& textures = scene.mTextureManager;
  cmdb_set_viewport(cmd, 0, 0, ctx.width, ctx.height);
  // Hand-on mode renders into three colour targets plus depth; otherwise radiance goes straight
  // into the colour target.
  if (deferred)
    cmdb_set_render_targets_4(cmd, ctx.radianceTarget, ctx.shadowedLightTarget, ctx.shadowRayTarget, ctx.depthTarget);
  else
    cmdb_set_render_targets_2(cmd, ctx.colorTarget, ctx.depthTarget);
  for (uint32_t i = 0; i < 4; ++i) {
    // Each batch binds its full set of records again because every batch has its own pipeline.
    GraphicsPipeline* pipeline = deferred ? deferredPipelines[i] : mPipelines[i];
    bind_raster_scene_records(cmd, pipeline, scene, resources);
    cmdb_set_graphics_pipeline_buffer(cmd, pipeline, kLights, lights);
    cmdb_set_graphics_pipeline_buffer(cmd, pipeline, kEnvironmentMaps, environmentMaps);
    cmdb_set_graphics_pipeline_rtas(cmd, pipeline, kSceneRtas, scene.tlas());
    bind_raster_bindless_2d(cmd, pipeline, textures);
    cmdb_set_graphics_pipeline_bindless_textures(cmd, pipeline, kTexturesCube, texture_list(textures.textures_cube()),
                                                 textures.texture_cube_count());
    cmdb_set_graphics_pipeline_texture(cmd, pipeline, kFgdTexture, resources.mFgdTexture);
    cmdb_set_graphics_pipeline_sampler(cmd, pipeline, kFgdSampler, resources.mFgdSampler);
    cmdb_set_graphics_pipeline_buffer(cmd, pipeline, kBatchIndirection, ctx.batchIndirectionBuffer);
    // Batch i's draw command starts at byte 16 * i of the buffer the classification pass filled,
    // so batch 3 reads bytes 48 to 63.
    cmdb_draw_indirect(cmd, pipeline, ctx.indirectDrawBuffer, uint64_t(kIndirectDrawBytes) * i, EDrawTopology::Triangles,
                       false);
  }
  if (deferred) trace_shadows(ctx);
  // Reached in both modes: after drawing directly, or after trace_shadows has written the colour
  // target.
  cmdb_render_texture_barrier(cmd, ctx.colorTarget);
  return true;
}

bool ForwardPass::resolve(const ResolveContext& ctx) {
  if (ctx.cmd == nullptr || ctx.colorMS == nullptr || ctx.depthMS == nullptr || ctx.resolvedColor == nullptr ||
      ctx.coverage == nullptr || mResolveShader == nullptr) {
    QOR_LOG_ERROR(kTag, "Forward resolve: a target or the shader is missing; nothing was resolved.");
    return false;
  }
  // The resolve records with the colour inputs on kColorMS and the output on kColorRW. Every
  // target and the shader were checked non-null first.
  record_raster_resolve(mResolveShader, ctx, kColorMS, kColorRW);
  return true;
}

// ---- DebugPass ----

bool DebugPass::init(GraphicsDevice* device, ETextureFormat colorFormat, ETextureFormat depthFormat) {
  mDevice = device;
  mColorFormat = colorFormat;
  mDepthFormat = depthFormat;
  reload_shaders();
  return true;
}

void DebugPass::reload_shaders() {
  release_shaders();
  if (mDevice == nullptr) return;
  // Depth is written and neither face is culled, so two-sided meshlets appear in the debug view.
  mPipeline = make_pipeline(mDevice, shaders::debug_vert, mColorFormat, mDepthFormat, true, kCullModeNone);
}

void DebugPass::release_shaders() { release_graphics_pipeline(&mPipeline); }

bool DebugPass::execute(const DebugContext& ctx) {
  if (ctx.scene == nullptr || ctx.resources == nullptr || ctx.cmd == nullptr || ctx.colorTarget == nullptr ||
      ctx.depthTarget == nullptr) {
    QOR_LOG_ERROR(kTag, "Debug: the context lacks its scene, resources, command buffer or targets.");
    return false;
  }
  CommandBuffer* cmd = ctx.cmd;
  const float4 black = {0.0f, 0.0f, 0.0f, 1.0f};
  // Colour is cleared to opaque black and depth to 1.0 before any early return, so an empty scene
  // shows a black frame.
  cmdb_clear_render_texture(cmd, ctx.colorTarget, &black);
  cmdb_clear_depth(cmd, ctx.depthTarget, 1.0f);
  RenderingScene& scene = *ctx.scene;
  const uint32_t n = scene.instance_count();
  if (n == 0) return true;  // nothing to draw
  // The pipeline is checked only after the clears, so even a missing pipeline leaves cleared
  // targets behind.
  if (mPipeline == nullptr || ctx.resources->mGlobalConstants == nullptr || !scene_buffers_present(scene, "Debug")) {
    QOR_LOG_ERROR(kTag, "Debug: the pipeline or a buffer it binds is missing; only the clears were recorded.");
    return false;
  }
  cmdb_set_viewport(cmd, 0, 0, ctx.width, ctx.height);
  cmdb_set_render_targets_2(cmd, ctx.colorTarget, ctx.depthTarget);
  bind_raster_scene_records(cmd, mPipeline, scene, *ctx.resources);
  bind_raster_bindless_2d(cmd, mPipeline, scene.mTextureManager);
  // One instance per drawn record, 64 triangles each (a meshlet holds at most 64; padding is degenerate).
  cmdb_draw(cmd, mPipeline, kTrianglesPerMeshlet, n, EDrawTopology::Triangles, false);
  // The colour target is barriered after drawing so the next reader sees the debug image.
  cmdb_render_texture_barrier(cmd, ctx.colorTarget);
  return true;
}

}  // namespace qor
