// The binding names and push-constant bytes of the colour packing shader (RGBA to RGB8, used by the readback
// components) and of the two scene-picking shaders, shared by the code that binds them and the shader
// contract test.
#pragma once

#include "gfx/shader_interface.h"

namespace qor {

namespace readback_binding {
inline constexpr const char* kColorTexture = "_ColorTexture";
inline constexpr const char* kOutputBufferRW = "_OutputBufferRW";
}  // namespace readback_binding

namespace picking_binding {
inline constexpr const char* kSceneRTAS = "_SceneRTAS";
inline constexpr const char* kResultBufferRW = "_RayCastResBufferRW";
inline constexpr const char* kCameraBuffer = "_CameraBuffer";
}  // namespace picking_binding

ShaderInterfaceList readback_picking_shader_interfaces();

}  // namespace qor
