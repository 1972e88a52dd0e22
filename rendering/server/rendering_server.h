// RenderingServer: the top-level rendering object of the renderer module. It sets up the graphics backend, a
// device and a command buffer of its own, the shader library and the asset system; owns the Renderer with the
// components chosen by start-up flags; holds the runtime scene loaded from a scene file; and answers pixel
// picks and ray casts with the reference the caller registered for the hit instance.
//
// Rules of use: main thread only. startup, then load_scene_file / unload_scene, update and render, pick_pixel
// and trace_ray; shutdown before destruction (the destructor releases nothing). A second startup without
// shutdown, and shutdown without startup, are refused with an ERROR.
#pragma once

#include <cstdint>

#include "core/allocator.h"
#include "core/math_types.h"
#include "core/vector.h"
#include "gfx/graphics_types.h"
#include "rendering/server/bridge_records.h"
#include "rendering/server/renderer.h"
#include "rendering/server/renderer_components.h"
#include "rendering/server/scene_picking.h"
#include "rendering/server/transform_component.h"

namespace qor {

class SceneInstance;

// Start-up flags: which components the server creates.
enum class ERenderingServerFlags : uint32_t {
  None = 0,
  Window = 1,           // WindowComponent
  CudaInterop = 2,      // TransformComponent and InteropReadbackComponent
  SceneUpdate = 4,      // SceneUpdateComponent
  HostReadback = 8,     // ReadbackComponent
};
constexpr ERenderingServerFlags operator|(ERenderingServerFlags a, ERenderingServerFlags b) {
  return ERenderingServerFlags(uint32_t(a) | uint32_t(b));
}
constexpr ERenderingServerFlags operator&(ERenderingServerFlags a, ERenderingServerFlags b) {
  return ERenderingServerFlags(uint32_t(a) & uint32_t(b));
}
inline ERenderingServerFlags& operator|=(ERenderingServerFlags& a, ERenderingServerFlags b) { return a = a | b; }
// True when every bit of `test` is set in `flags`.
constexpr bool has_flags(ERenderingServerFlags flags, ERenderingServerFlags test) {
  return (uint32_t(flags) & uint32_t(test)) == uint32_t(test);
}

class RenderingServer {
 public:
  static constexpr float3 kDefaultViewPosition = {0.0f, 1.0f, -5.0f};
  static constexpr float kDefaultViewFov = 1.0471976f;  // 60 degrees

  explicit RenderingServer(Allocator* allocator);
  ~RenderingServer();
  RenderingServer(const RenderingServer&) = delete;
  RenderingServer& operator=(const RenderingServer&) = delete;

  // Creates a server from `allocator`; destroy_server shuts a server that is still started down (a failed
  // start-up included) and returns it there.
  static RenderingServer* create_server(Allocator* allocator);
  static void destroy_server(RenderingServer* server);

  // `flags` is an ERenderingServerFlags bit set. False when the renderer did not start (or on a second start),
  // also for a size past the device's image limit (nothing is left started then).
  bool startup(uint32_t width, uint32_t height, const char* resourcesPath, uint32_t flags);
  void shutdown();
  bool load_scene_file(const char* path);
  bool unload_scene();
  // The renderer's update stage with the seconds since the previous update (or since construction).
  bool update();
  // True only when the renderer drew the frame (code 0).
  bool render(uint32_t cameraIndex);
  bool update_and_render();
  bool pick_pixel(uint32_t cameraIndex, const uint2& pixel, float3& positionWs, SceneReference& sceneRef);
  // The first hit along origin + t x direction for t in `range` (in units of `direction`, which may have any
  // finite magnitude); false, with the position at FLT_MAX and the default reference, when nothing is hit.
  bool trace_ray(const float3& origin, const float3& direction, const float2& range, float3& positionWs,
                 SceneReference& sceneRef);
  void bind_interop_buffers(const BridgeInteropBuffers& buffers, const Vector<SceneReference>& references);

  TransformComponent& transform_component() { return mTransformComponent; }
  InteropReadbackComponent& interop_readback_component() { return mInteropReadbackComponent; }
  SceneInstance* scene() const { return mScene; }
  bool has_window_component() const { return mWindowComponent != nullptr; }
  WindowComponent* window_component() const { return mWindowComponent; }
  ReadbackComponent* readback_component() const { return mReadbackComponent; }
  bool is_started() const { return mStarted; }
  // Seconds since the frame timer's last stamp.
  float elapsed_seconds() const;

  Allocator* mAllocator;
  GraphicsDevice* mDevice = nullptr;
  CommandBuffer* mCommandBuffer = nullptr;
  Renderer mRenderer;
  uint64_t mFrameTimer = 0;
  ScenePicking mPicking;
  WindowComponent* mWindowComponent = nullptr;
  ReadbackComponent* mReadbackComponent = nullptr;
  SceneUpdateComponent mSceneUpdateComponent;
  TransformComponent mTransformComponent;
  InteropReadbackComponent mInteropReadbackComponent;
  uint32_t mWidth = 0;
  uint32_t mHeight = 0;
  SceneInstance* mScene = nullptr;

 private:
  WindowComponent* create_window_component();
  ReadbackComponent* create_readback_component();
  void destroy_scene();
  void reset_view_camera();
  void clear_transform_bindings();
  bool answer_query(bool ran, const PickResult& hit, float3& positionWs, SceneReference& sceneRef);

  bool mStarted = false;
  bool mOwnsShaderLibrary = false;
  bool mOwnsAssetSystem = false;
  bool mOwnsBackend = false;
};

}  // namespace qor
