// GlobalConstants: the 48 bytes the renderer writes each frame into the render resources' global constant
// buffer; every pass binds them as "_GlobalCB" and the shaders read the same layout (shaders/render_common.glsl).
#pragma once

#include <cstddef>
#include <cstdint>

namespace qor {

struct GlobalConstants {
  uint32_t cameraSlot = 0;     // the camera index, or the scene's camera count for the view camera
  uint32_t lightCount = 0;     // light records of the rendering scene
  uint32_t entityCount = 0;    // records of the scene's "Entities" buffer
  uint32_t instanceCount = 0;  // records of the scene's "Instances" buffer (one per drawn meshlet)
  uint32_t globalFlags = 0;
  uint32_t debugView = 0;
  int32_t envMapIndex = -1;
  float exposureScale = 1.0f;  // exp(exposure)
  float width = 0.0f;
  float height = 0.0f;
  float invWidth = 0.0f;
  float invHeight = 0.0f;
};
static_assert(sizeof(GlobalConstants) == 48, "the shaders read 48 bytes");
static_assert(offsetof(GlobalConstants, exposureScale) == 28 && offsetof(GlobalConstants, invHeight) == 44);

}  // namespace qor
