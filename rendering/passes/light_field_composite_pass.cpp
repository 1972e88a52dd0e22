// LightFieldCompositePass: the composite dispatch over the frame's pixels, with or without coverage.
#include "rendering/passes/light_field_composite_pass.h"

#include "core/log.h"
#include "gfx/graphics_api.h"
#include "rendering/passes/pass_release.h"
#include "rendering/passes/pixel_dispatch.h"
#include "shaders/shader_ids.h"

namespace qor {
namespace {

using namespace overlay_binding;

// Tag handed to every ERROR logged here and to the creation of both shaders.
constexpr const char* kTag = "LightFieldCompositePass";

}  // namespace

// Always returns true. A shader that reload_shaders leaves null is reported only later, when
// execute picks it and finds it missing.
bool LightFieldCompositePass::init(GraphicsDevice* device) {
  mDevice = device;
  reload_shaders();
  return true;
}

void LightFieldCompositePass::reload_shaders() {
  // Releasing first means a reload replaces both shaders rather than keeping the old pair beside
  // the new one.
  release_shaders();
  if (mDevice == nullptr) return;
  mShader = make_library_compute_shader(mDevice, shaders::light_field_composite, kTag);
  mCoverageShader = make_library_compute_shader(mDevice, shaders::light_field_composite_coverage, kTag);
}

void LightFieldCompositePass::release_shaders() {
  release_compute_shader(&mShader);
  release_compute_shader(&mCoverageShader);
}

bool LightFieldCompositePass::execute(const CompositeContext& ctx) {
  const bool coverage = ctx.coverageTarget != nullptr;
  // Without coverage, an empty overlay leaves the colour target already final. A coverage frame
  // never takes this exit, because its uncovered share must still be filled with the background.
  if (!coverage && ctx.overlayDrawn == 0) return true;  // nothing to composite
  if (ctx.cmd == nullptr || ctx.colorTarget == nullptr || ctx.overlayTarget == nullptr ||
      (coverage && ctx.backgroundTarget == nullptr)) {
    QOR_LOG_ERROR(kTag, "LightFieldCompositePass: the context lacks its command buffer or a target; nothing was composited.");
    return false;
  }
  ComputeShader* shader = coverage ? mCoverageShader : mShader;
  if (shader == nullptr) {
    QOR_LOG_ERROR(kTag, "LightFieldCompositePass: its shader was not created; nothing was composited.");
    return false;
  }
  // Width, height and zero padding, matching the 64-byte block given for both composite shaders in
  // the shader table.
  const FrameSizeConstants constants = {ctx.width, ctx.height, {}};
  static_assert(sizeof(constants) == kCompositeConstantBytes, "the composite fills its 64-byte block");
  CommandBuffer* cmd = ctx.cmd;
  cmdb_set_compute_shader_constants(cmd, shader, &constants);
  cmdb_set_compute_shader_render_texture(cmd, shader, kLightFieldTexture, ctx.overlayTarget);
  if (coverage) {
    // These two bindings exist only in the coverage shader's interface list.
    cmdb_set_compute_shader_render_texture(cmd, shader, kCoverageTexture, ctx.coverageTarget);
    cmdb_set_compute_shader_render_texture(cmd, shader, kBackgroundTexture, ctx.backgroundTarget);
  }
  cmdb_set_compute_shader_render_texture(cmd, shader, kColorRW, ctx.colorTarget);
  dispatch_pixel_tiles(cmd, shader, ctx.width, ctx.height);
  // Makes the composite's writes to the colour target visible to any later pass that reads it.
  cmdb_render_texture_barrier(cmd, ctx.colorTarget);
  return true;
}

}  // namespace qor
