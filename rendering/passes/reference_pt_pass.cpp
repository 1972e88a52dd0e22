// ReferencePTPass: binds the scene, the LDBN sampler, the FGD table and the four outputs on the ray-tracing
// pipeline (shaders 56 to 58), traces width x height rays, then draws the depth copy (shaders 100 and 102:
// no colour target, depth test always passing with writes, back faces culled; the full-screen triangle is
// counter-clockwise on screen so the culling keeps it). Missing inputs and pool exhaustion skip the pass
// with an ERROR under "ReferencePTPass", and execute answers false so that the frame fails.
#include "rendering/passes/reference_pt_pass.h"

#include "assets/ldbn.h"
#include "core/log.h"
#include "gfx/graphics_api.h"
#include "gfx/pipeline_desc.h"
#include "rendering/passes/pass_release.h"
#include "rendering/passes/path_tracing_shaders.h"
#include "rendering/resources/renderer_resources.h"
#include "rendering/resources/transient_pool.h"
#include "rendering/scene/rendering_scene.h"
#include "shaders/shader_ids.h"

namespace qor {
namespace {

using namespace raster_binding;
using namespace path_binding;

// Names this pass in every log line and in every shader lookup it makes through
// library_shader_entry.
constexpr const char* kTag = "ReferencePTPass";

// The texture manager hands out its texture and sampler lists as pointers to const pointers, while
// the bindless binding calls take non-const lists; these casts pass the same arrays through
// without copying them.
Texture** texture_list(Texture* const* list) { return const_cast<Texture**>(list); }
Sampler** sampler_list(Sampler* const* list) { return const_cast<Sampler**>(list); }

}  // namespace

// Answers true even when shaders are missing, so a bad library is only reported later, when
// execute finds a null pipeline and skips the pass.
bool ReferencePTPass::init(GraphicsDevice* device) {
  mDevice = device;
  reload_shaders();
  return true;
}

// Releases first, so a reload replaces both pipelines instead of leaking the old ones. Each
// pipeline is built only when every entry it needs is found. Without a device, nothing is built.
void ReferencePTPass::reload_shaders() {
  release_shaders();
  if (mDevice == nullptr) return;
  const ShaderEntry* rayGen = library_shader_entry(shaders::reference_pt_rgen, kTag);
  const ShaderEntry* miss = library_shader_entry(shaders::reference_pt_rmiss, kTag);
  const ShaderEntry* hit = library_shader_entry(shaders::reference_pt_rchit, kTag);
  // The ray-tracing pipeline needs all three stages. If one lookup fails, mPipeline stays as
  // release_shaders left it, and execute refuses to run.
  if (rayGen != nullptr && miss != nullptr && hit != nullptr) mPipeline = create_rt_pipeline(mDevice, rayGen, miss, hit);
  const ShaderEntry* vertex = library_shader_entry(shaders::depth_copy_vert, kTag);
  const ShaderEntry* fragment = library_shader_entry(shaders::depth_copy_frag, kTag);
  if (vertex != nullptr && fragment != nullptr) {
    GraphicsPipelineDesc desc;
    // The copy writes depth only, so no colour attachment is declared.
    desc.colorTargetCount = 0;
    desc.depthFormat = ETextureFormat::D32_Float;
    desc.depthTest = true;
    // With the compare set to Always and writes on, every covered pixel takes the traced depth,
    // whatever the depth target held before.
    desc.depthCompare = EDepthTest::Always;
    desc.depthWrite = true;
    desc.blendEnable = false;
    desc.cullMode = kCullModeBack;
    desc.topology = kTopologyTriangleList;
    mDepthCopyPipeline = create_graphics_pipeline(mDevice, &desc, vertex, fragment);
  }
}

void ReferencePTPass::release_shaders() {
  release_rt_pipeline(&mPipeline);
  release_graphics_pipeline(&mDepthCopyPipeline);
}

// The checks run in this order: context, pipelines, acceleration structure, bound resources, then
// the pool. Each failure returns before the first command is recorded, so a skipped pass leaves
// the command buffer untouched.
bool ReferencePTPass::execute(const ReferencePTContext& ctx) {
  if (ctx.scene == nullptr || ctx.resources == nullptr || ctx.pool == nullptr || ctx.size == nullptr ||
      ctx.cmd == nullptr || ctx.colorTarget == nullptr || ctx.gbuffer0 == nullptr || ctx.depthTarget == nullptr ||
      ctx.coverage == nullptr || ctx.size->x == 0 || ctx.size->y == 0) {
    QOR_LOG_ERROR(kTag, "Reference PT: the context is incomplete; the pass was skipped.");
    return false;
  }
  RenderingScene& scene = *ctx.scene;
  RendererResources& resources = *ctx.resources;
  const LDBN& ldbn = resources.mLdbn;
  // The scrambling buffer is chosen by the sample count. A null answer for that count ends the
  // pass at the missing-resource check below.
  GraphicsBuffer* scrambling = ldbn.scrambling_key_buffer(ctx.samplesPerPixel);
  GraphicsBuffer* lights = scene.mSceneLights.light_buffer();
  GraphicsBuffer* environmentMaps = scene.mSceneLights.environment_map_buffer();
  if (mPipeline == nullptr || mDepthCopyPipeline == nullptr) {
    QOR_LOG_ERROR(kTag, "Reference PT: its pipelines were not created; the pass was skipped.");
    return false;
  }
  // Tracing needs the acceleration structure; never bind a missing one.
  if (!QOR_ASSERT_MSG(scene.tlas() != nullptr, "Assertion failed: i < mSize")) return false;
  if (resources.mGlobalConstants == nullptr || scene.mCameraSet.camera_buffer() == nullptr ||
      scene.mVertexBuffer == nullptr || scene.mMeshletBuffer == nullptr || scene.mInstanceBuffer == nullptr ||
      scene.mEntityBuffer == nullptr || scene.mMaterialBuffer == nullptr || lights == nullptr ||
      environmentMaps == nullptr || ldbn.rank1_buffer() == nullptr || ldbn.offsets_buffer() == nullptr ||
      scrambling == nullptr || resources.mFgdTexture == nullptr || resources.mFgdSampler == nullptr) {
    QOR_LOG_ERROR(kTag, "Reference PT: a buffer or texture it binds is missing; the pass was skipped.");
    return false;
  }
  TransientPool* pool = ctx.pool;
  // Asks the pool for a 2D storage texture of R32 floats. The ray-generation shader writes depth
  // into it, and the depth-copy pass reads it back later in this call.
  TransientHandle tracedDepth = pool->acquire_render_texture(uint16_t(ETextureDimension::Tex2D), 0,
                                                             uint8_t(ETextureUsage::UAV),
                                                             uint32_t(ETextureFormat::R32_Float), 1);
  if (!tracedDepth.is_valid() || tracedDepth.render_texture() == nullptr) {
    QOR_LOG_ERROR(kTag, "Reference PT: the pool has no traced-depth texture left; the pass was skipped.");
    // Returns the handle even when the acquire only half succeeded, so the pool gets back whatever
    // it gave out.
    pool->release(tracedDepth);
    return false;
  }
  CommandBuffer* cmd = ctx.cmd;
  RTPipeline* p = mPipeline;
  const TextureManager& textures = scene.mTextureManager;
  // Every binding is set on the pipeline before cmdb_trace_rays, because the dispatch uses
  // whatever is bound at that point.
  cmdb_set_rt_pipeline_cbuffer(cmd, p, kGlobalConstants, resources.mGlobalConstants);
  cmdb_set_rt_pipeline_buffer(cmd, p, kCameras, scene.mCameraSet.camera_buffer());
  cmdb_set_rt_pipeline_buffer(cmd, p, kVertices, scene.mVertexBuffer);
  cmdb_set_rt_pipeline_buffer(cmd, p, kMeshlets, scene.mMeshletBuffer);
  cmdb_set_rt_pipeline_buffer(cmd, p, kInstances, scene.mInstanceBuffer);
  cmdb_set_rt_pipeline_buffer(cmd, p, kEntities, scene.mEntityBuffer);
  cmdb_set_rt_pipeline_buffer(cmd, p, kMaterials, scene.mMaterialBuffer);
  cmdb_set_rt_pipeline_buffer(cmd, p, kLights, lights);
  cmdb_set_rt_pipeline_buffer(cmd, p, kEnvironmentMaps, environmentMaps);
  cmdb_set_rt_pipeline_rtas(cmd, p, kSceneRtas, scene.tlas());
  cmdb_set_rt_pipeline_bindless_textures(cmd, p, kTextures2D, texture_list(textures.textures_2d()),
                                         textures.texture_2d_count());
  cmdb_set_rt_pipeline_bindless_textures(cmd, p, kTexturesCube, texture_list(textures.textures_cube()),
                                         textures.texture_cube_count());
  cmdb_set_rt_pipeline_bindless_samplers(cmd, p, kSamplers, sampler_list(textures.samplers()), textures.sampler_count());
  cmdb_set_rt_pipeline_buffer(cmd, p, kRank1, ldbn.rank1_buffer());
  cmdb_set_rt_pipeline_buffer(cmd, p, kScramblingKeys, scrambling);
  cmdb_set_rt_pipeline_buffer(cmd, p, kLdbnOffsets, ldbn.offsets_buffer());
  cmdb_set_rt_pipeline_texture(cmd, p, kFgdTexture, resources.mFgdTexture);
  cmdb_set_rt_pipeline_sampler(cmd, p, kFgdSampler, resources.mFgdSampler);
  cmdb_set_rt_pipeline_render_texture(cmd, p, kColorRW, ctx.colorTarget);
  cmdb_set_rt_pipeline_render_texture(cmd, p, kGBuffer0RW, ctx.gbuffer0);
  cmdb_set_rt_pipeline_render_texture(cmd, p, kDepthRW, tracedDepth.render_texture());
  cmdb_set_rt_pipeline_render_texture(cmd, p, kCoverageRW, ctx.coverage);
  const uint32_t width = ctx.size->x, height = ctx.size->y;
  // Launches one ray-generation invocation per pixel, across a grid of width × height × 1.
  cmdb_trace_rays(cmd, p, width, height, 1);
  // The barrier lets later passes read the traced colour after the shader has written to it as a
  // storage image.
  cmdb_render_texture_barrier(cmd, ctx.colorTarget);

  // The depth target is bound only after the trace, because the copy below reads tracedDepth,
  // which the dispatch has just filled.
  cmdb_set_render_target(cmd, ctx.depthTarget);
  cmdb_set_viewport(cmd, 0, 0, width, height);
  cmdb_set_graphics_pipeline_render_texture(cmd, mDepthCopyPipeline, kDepth, tracedDepth.render_texture());
  cmdb_draw(cmd, mDepthCopyPipeline, 1, 1, EDrawTopology::Triangles, false);
  cmdb_render_texture_barrier(cmd, ctx.depthTarget);
  // The transient texture goes back to the pool only after both the dispatch and the draw that use
  // it have been recorded.
  pool->release(tracedDepth);
  return true;
}

}  // namespace qor
