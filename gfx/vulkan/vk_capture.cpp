// Capture hooks over RenderDoc's in-application interface. Only the interface's frame-capture members are
// used; the record below names the members up to EndFrameCapture in the order of the published 1.4.1
// interface (all function pointers), so the two members we call sit at their published positions.
#include "gfx/vulkan/vk_capture.h"

#include "core/platform.h"

#include "gfx/vulkan/vk_device.h"

namespace qor::vk_backend {
namespace {

using CaptureFunction = void (*)(void* device, void* window);
using Unused = void (*)();

struct RenderDocApi {
  Unused getApiVersion, setCaptureOptionU32, setCaptureOptionF32, getCaptureOptionU32, getCaptureOptionF32;
  Unused setFocusToggleKeys, setCaptureKeys, getOverlayBits, maskOverlayBits, removeHooks, unloadCrashHandler;
  Unused setCaptureFilePathTemplate, getCaptureFilePathTemplate, getNumCaptures, getCapture, triggerCapture;
  Unused isTargetControlConnected, launchReplayUI, setActiveWindow;
  CaptureFunction startFrameCapture;
  Unused isFrameCapturing;
  CaptureFunction endFrameCapture;
};

using GetApiFunction = int (*)(int version, void** api);

RenderDocApi* gRenderDocApi = nullptr;
bool gRenderDocLoaded = false;

// RenderDoc identifies a Vulkan device by the dispatch pointer inside its VkInstance.
void* capture_device_pointer(GraphicsDevice* device) {
  return device != nullptr && device->mInstance != VK_NULL_HANDLE ? *reinterpret_cast<void**>(device->mInstance)
                                                                  : nullptr;
}

}  // namespace

bool is_gpu_capture_tool_present() {
  return find_loaded_library(kRenderDocLibrary) != nullptr;
}

bool load_renderdoc_api() {
  if (gRenderDocLoaded) return true;
  void* library = find_loaded_library(kRenderDocLibrary);  // kept for the life of the process
  if (library == nullptr) return gRenderDocLoaded;
  auto getApi = reinterpret_cast<GetApiFunction>(library_symbol(library, "RENDERDOC_GetAPI"));
  if (getApi == nullptr) return gRenderDocLoaded;
  void* api = nullptr;
  gRenderDocLoaded = getApi(kRenderDocApiVersion, &api) == 1;
  if (gRenderDocLoaded) gRenderDocApi = static_cast<RenderDocApi*>(api);
  return gRenderDocLoaded;
}

bool is_renderdoc_loaded() { return gRenderDocLoaded; }

void start_frame_capture(GraphicsDevice* device) {
  if (gRenderDocApi != nullptr && gRenderDocApi->startFrameCapture != nullptr)
    gRenderDocApi->startFrameCapture(capture_device_pointer(device), nullptr);
}

void end_frame_capture(GraphicsDevice* device) {
  if (gRenderDocApi != nullptr && gRenderDocApi->endFrameCapture != nullptr)
    gRenderDocApi->endFrameCapture(capture_device_pointer(device), nullptr);
}

}  // namespace qor::vk_backend
