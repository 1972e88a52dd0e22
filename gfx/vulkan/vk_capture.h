// GPU frame-capture hooks. A capture tool (RenderDoc) intercepts the graphics API, and exported memory does not
// survive the interception, so device creation asks is_gpu_capture_tool_present and then leaves external memory
// off. The probe only looks for a capture library already loaded into the process (dlopen with RTLD_NOLOAD);
// it never loads one. Failures leave the hooks inactive and log nothing. Main thread only.
#pragma once

#include "gfx/graphics_types.h"

namespace qor::vk_backend {

// Name of the capture library the probe looks for.
inline constexpr const char* kRenderDocLibrary = "librenderdoc.so";
// Version code of the in-application interface asked of "RENDERDOC_GetAPI" (1.4.1).
inline constexpr int kRenderDocApiVersion = 10401;

// True when the capture library is already loaded in the process.
bool is_gpu_capture_tool_present();
// Takes the already loaded capture library's in-application interface; true once it is available. The
// library and the interface then stay for the life of the process.
bool load_renderdoc_api();
// Whether load_renderdoc_api obtained the interface.
bool is_renderdoc_loaded();
// Bracket a frame capture of the device's instance; do nothing without the interface.
void start_frame_capture(GraphicsDevice* device);
void end_frame_capture(GraphicsDevice* device);

}  // namespace qor::vk_backend
