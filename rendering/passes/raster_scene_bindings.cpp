// The bindings and the resolve dispatch shared by the raster-style passes; the slot names are the raster
// shaders' (the visibility shaders use the same).
#include "rendering/passes/raster_scene_bindings.h"

#include "gfx/graphics_api.h"
#include "rendering/passes/pixel_dispatch.h"
#include "rendering/passes/raster_passes_shaders.h"
#include "rendering/resources/renderer_resources.h"
#include "rendering/scene/rendering_scene.h"

namespace qor {
namespace {

using namespace raster_binding;

// Casts away const so the manager's read-only texture list can be handed to the bindless bind
// call, whose parameter is non-const.
Texture** texture_list(Texture* const* list) { return const_cast<Texture**>(list); }
Sampler** sampler_list(Sampler* const* list) { return const_cast<Sampler**>(list); }

}  // namespace

void bind_raster_scene_records(CommandBuffer* cmd, GraphicsPipeline* pipeline, RenderingScene& scene,
                               RendererResources& resources) {
  cmdb_set_graphics_pipeline_cbuffer(cmd, pipeline, kGlobalConstants, resources.mGlobalConstants);
  // The cameras come from the camera set's buffer; every other record is a buffer held directly by
  // the scene.
  cmdb_set_graphics_pipeline_buffer(cmd, pipeline, kCameras, scene.mCameraSet.camera_buffer());
  cmdb_set_graphics_pipeline_buffer(cmd, pipeline, kVertices, scene.mVertexBuffer);
  cmdb_set_graphics_pipeline_buffer(cmd, pipeline, kMeshlets, scene.mMeshletBuffer);
  cmdb_set_graphics_pipeline_buffer(cmd, pipeline, kInstances, scene.mInstanceBuffer);
  cmdb_set_graphics_pipeline_buffer(cmd, pipeline, kEntities, scene.mEntityBuffer);
  cmdb_set_graphics_pipeline_buffer(cmd, pipeline, kMaterials, scene.mMaterialBuffer);
}

void bind_raster_bindless_2d(CommandBuffer* cmd, GraphicsPipeline* pipeline, const TextureManager& textures) {
  // Binds the whole 2D texture table with its count, so shaders index textures by number rather
  // than through fixed slots.
  cmdb_set_graphics_pipeline_bindless_textures(cmd, pipeline, kTextures2D, texture_list(textures.textures_2d()),
                                               textures.texture_2d_count());
  cmdb_set_graphics_pipeline_bindless_samplers(cmd, pipeline, kSamplers, sampler_list(textures.samplers()),
                                               textures.sampler_count());
}

void record_raster_resolve(ComputeShader* shader, const ResolveContext& ctx, const char* colorMS, const char* colorRW) {
  // Three used words plus thirteen zero-filled spare words make 16 x 4 = 64 bytes, the full
  // constant block the resolve uploads.
  struct {
    uint32_t width, height, samples;
    uint32_t unused[13];
  } constants = {ctx.width, ctx.height, ctx.sampleCount, {}};
  // Fails the build if a field change alters the block's size.
  static_assert(sizeof(constants) == kResolveConstantBytes, "the resolve fills its 64-byte block");
  CommandBuffer* cmd = ctx.cmd;
  cmdb_set_compute_shader_constants(cmd, shader, &constants);
  // The colour slot names come from the caller, so one routine serves shaders with different
  // colour slot names; depth and coverage use fixed names.
  cmdb_set_compute_shader_render_texture(cmd, shader, colorMS, ctx.colorMS);
  cmdb_set_compute_shader_render_texture(cmd, shader, kDepthMS, ctx.depthMS);
  cmdb_set_compute_shader_render_texture(cmd, shader, kCoverageRW, ctx.coverage);
  cmdb_set_compute_shader_render_texture(cmd, shader, colorRW, ctx.resolvedColor);
  // For example, 1920 x 1080 gives 240 x 135 tiles of 8 x 8 pixels.
  dispatch_pixel_tiles(cmd, shader, ctx.width, ctx.height);
  // The barrier follows the dispatch, so later work sees the coverage this shader wrote.
  cmdb_render_texture_barrier(cmd, ctx.coverage);
}

}  // namespace qor
