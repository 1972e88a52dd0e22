// Release helpers for pass shader objects (destroy when non-null, then null the handle) and the creation of a
// compute shader from the shader library.
#include "rendering/passes/pass_release.h"

#include "core/log.h"
#include "core/singleton.h"
#include "gfx/graphics_api.h"
#include "gfx/shader_library.h"

namespace qor {

ComputeShader* create_library_compute_shader(GraphicsDevice* device, uint32_t id) {
  ShaderLibrary* library = Singleton<ShaderLibrary>::try_get();
  if (device == nullptr || library == nullptr) return nullptr;
  const ShaderEntry* entry = library->get_shader(id);  // a missing id is reported by the library
  return entry != nullptr ? create_compute_shader(device, entry) : nullptr;
}

const ShaderEntry* library_shader_entry(uint32_t id, const char* tag) {
  ShaderLibrary* library = Singleton<ShaderLibrary>::try_get();
  if (library == nullptr) {
    QOR_LOG_ERROR(tag, "%s: no shader library; shader %u was not created.", tag, id);
    return nullptr;
  }
  return library->get_shader(id);  // a missing id is reported by the library
}

ComputeShader* make_library_compute_shader(GraphicsDevice* device, uint32_t id, const char* tag) {
  const ShaderEntry* entry = library_shader_entry(id, tag);
  return entry != nullptr ? create_compute_shader(device, entry) : nullptr;
}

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
