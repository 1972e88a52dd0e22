// Release helpers for pass shader objects: destroy when non-null, then null the handle.
#include "rendering/passes/pass_release.h"

#include "gfx/graphics_api.h"

namespace qor {

void release_compute_shader(ComputeShader** shader) {
  if (shader == nullptr || *shader == nullptr) {
    return;
  }
  destroy_compute_shader(*shader);
  *shader = nullptr;
}

void release_graphics_pipeline(GraphicsPipeline** pipeline) {
  if (pipeline == nullptr || *pipeline == nullptr) {
    return;
  }
  destroy_graphics_pipeline(*pipeline);
  *pipeline = nullptr;
}

void release_rt_pipeline(RTPipeline** pipeline) {
  if (pipeline == nullptr || *pipeline == nullptr) {
    return;
  }
  destroy_rt_pipeline(*pipeline);
  *pipeline = nullptr;
}

}  // namespace qor
