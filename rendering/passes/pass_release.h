// Release helpers shared by every render pass (and by picking and the interop readback): each takes the
// address of a shader or pipeline handle, destroys the object when there is one and leaves the handle null,
// so a release may run twice and a pass that never initialised releases nothing. Beside them, the creation
// of a compute shader from the shader library.
#pragma once

#include <cstdint>

#include "gfx/graphics_types.h"

namespace qor {

// The compute shader of library entry `id`; null without a device or a shader library, or when the library
// has no such entry (the library reports that) or the shader cannot be made.
ComputeShader* create_library_compute_shader(GraphicsDevice* device, uint32_t id);
// The same with a missing library reported under `tag` (a missing entry is reported by the library), and the
// library entry alone for pipelines.
ComputeShader* make_library_compute_shader(GraphicsDevice* device, uint32_t id, const char* tag);
const ShaderEntry* library_shader_entry(uint32_t id, const char* tag);

void release_compute_shader(ComputeShader** shader);
void release_graphics_pipeline(GraphicsPipeline** pipeline);
void release_rt_pipeline(RTPipeline** pipeline);

}  // namespace qor
