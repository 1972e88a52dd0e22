// VoxelLightFieldPass: the per-frame property upload and the per-pixel trace dispatch of the voxel light field.
#include "rendering/passes/voxel_light_field_pass.h"

#include "core/log.h"
#include "gfx/graphics_api.h"
#include "rendering/passes/pass_release.h"
#include "rendering/passes/pixel_dispatch.h"
#include "rendering/resources/renderer_resources.h"
#include "rendering/scene/rendering_scene.h"
#include "shaders/shader_ids.h"

namespace qor {
namespace {

using namespace overlay_binding;

// Tag for this pass's ERROR messages and its shader-library lookup.
constexpr const char* kTag = "VoxelLightFieldPass";
// The upload copies exactly kLightFieldPropertyBytes from the struct, so a change to its layout
// fails the build instead of truncating or overreading.
static_assert(sizeof(VoxelLightFieldProperties) == kLightFieldPropertyBytes, "the property block is 176 bytes");

}  // namespace

// The constant buffer is made only when absent, so a second init keeps the existing one. Returns
// true even when creation fails; execute then reports the missing buffer.
bool VoxelLightFieldPass::init(GraphicsDevice* device) {
  mDevice = device;
  reload_shaders();
  if (mDevice != nullptr && mProperties == nullptr) {
    mProperties = create_constant_buffer(mDevice, kLightFieldPropertyBytes, EConstantBufferType::Staged);
    if (mProperties == nullptr) QOR_LOG_ERROR(kTag, "VoxelLightFieldPass: its constant buffer could not be made.");
  }
  return true;
}

void VoxelLightFieldPass::reload_shaders() {
  // Replaces only the shader; the constant buffer survives a reload.
  release_compute_shader(&mShader);
  if (mDevice == nullptr) return;
  mShader = make_library_compute_shader(mDevice, shaders::voxel_light_field, kTag);
}

void VoxelLightFieldPass::release_shaders() {
  release_compute_shader(&mShader);
  // Because the constant buffer also goes here, a later reload_shaders alone leaves execute
  // failing; init must run again to recreate it.
  if (mProperties != nullptr) destroy_constant_buffer(mProperties);
  mProperties = nullptr;
}

// A missing scene fails at once. An absent field returns NothingToDraw before any other input is
// checked, so a context without targets still passes when there is no field.
EOverlayResult VoxelLightFieldPass::execute(const OverlayContext& ctx) {
  if (ctx.scene == nullptr) {
    QOR_LOG_ERROR(kTag, "VoxelLightFieldPass: no scene; nothing was traced.");
    return EOverlayResult::Failed;
  }
  const VoxelLightField& field = ctx.scene->mVoxelLightField;
  if (!field.is_present()) return EOverlayResult::NothingToDraw;
  if (ctx.resources == nullptr || ctx.cmd == nullptr || ctx.overlayTarget == nullptr || ctx.depthTarget == nullptr) {
    QOR_LOG_ERROR(kTag, "VoxelLightFieldPass: the context lacks its resources, command buffer or targets.");
    return EOverlayResult::Failed;
  }
  GraphicsBuffer* cameras = ctx.scene->mCameraSet.camera_buffer();
  if (mShader == nullptr || mProperties == nullptr || ctx.resources->mGlobalConstants == nullptr || cameras == nullptr ||
      field.node_buffer() == nullptr || field.voxel_buffer() == nullptr) {
    QOR_LOG_ERROR(kTag, "VoxelLightFieldPass: its shader, constant buffer or a buffer it binds is missing; nothing was traced.");
    return EOverlayResult::Failed;
  }
  CommandBuffer* cmd = ctx.cmd;
  cmdb_set_compute_shader_cbuffer(cmd, mShader, kGlobalConstants, ctx.resources->mGlobalConstants);
  // The properties are copied and uploaded each frame before the buffer is bound, so the dispatch
  // sees this frame's values.
  set_constant_buffer_data(mProperties, &field.properties(), kLightFieldPropertyBytes);
  cmdb_upload_constant_buffer(cmd, mProperties);
  cmdb_set_compute_shader_render_texture(cmd, mShader, kDepthTexture, ctx.depthTarget);
  cmdb_set_compute_shader_cbuffer(cmd, mShader, kLightFieldProperties, mProperties);
  cmdb_set_compute_shader_buffer(cmd, mShader, kCameras, cameras);
  cmdb_set_compute_shader_buffer(cmd, mShader, kOctree, field.node_buffer());
  cmdb_set_compute_shader_buffer(cmd, mShader, kVoxels, field.voxel_buffer());
  cmdb_set_compute_shader_render_texture(cmd, mShader, kLightFieldTexture, ctx.overlayTarget);
  // One invocation per pixel of width x height, grouped in tiles by dispatch_pixel_tiles.
  dispatch_pixel_tiles(cmd, mShader, ctx.width, ctx.height);
  // The barrier makes the traced overlay visible to the passes that read it next.
  cmdb_render_texture_barrier(cmd, ctx.overlayTarget);
  return EOverlayResult::Drawn;
}

}  // namespace qor
