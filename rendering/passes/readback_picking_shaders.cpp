// The tables of what the code binds for the colour packing shader and the two scene-picking shaders.
#include "rendering/passes/readback_picking_shaders.h"

#include "shaders/shader_ids.h"

namespace qor {
namespace {

const char* const kPack[] = {readback_binding::kColorTexture, readback_binding::kOutputBufferRW};
const char* const kPickRay[] = {picking_binding::kSceneRTAS, picking_binding::kResultBufferRW};
const char* const kPickPixel[] = {picking_binding::kSceneRTAS, picking_binding::kResultBufferRW,
                                  picking_binding::kCameraBuffer};

const ShaderInterface kInterfaces[] = {
    {shaders::pack_rgb8, kPack, binding_count(kPack), 20},
    {shaders::pick_ray, kPickRay, binding_count(kPickRay), 32},
    {shaders::pick_pixel, kPickPixel, binding_count(kPickPixel), 12},
};

}  // namespace

ShaderInterfaceList readback_picking_shader_interfaces() {
  return {kInterfaces, uint32_t(sizeof(kInterfaces) / sizeof(kInterfaces[0]))};
}

}  // namespace qor
