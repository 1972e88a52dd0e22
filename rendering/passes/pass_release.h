// Release helpers shared by every render pass (and by picking and the interop readback): each takes the
// address of a shader or pipeline handle, destroys the object when there is one and leaves the handle null,
// so a release may run twice and a pass that never initialised releases nothing.
#pragma once

#include "gfx/graphics_types.h"

namespace qor {

void release_compute_shader(ComputeShader** shader);
void release_graphics_pipeline(GraphicsPipeline** pipeline);
void release_rt_pipeline(RTPipeline** pipeline);

}  // namespace qor
