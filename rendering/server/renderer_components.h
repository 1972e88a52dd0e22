// The renderer's components that live beside the transforms: the native window (swap chain, overlay, input
// events), the host readback of the colour target, the packing of the colour target into the CUDA-shared
// camera colour buffer, and the scene update (animation clock, scene records to the GPU). Each registers
// callbacks on the renderer's stages with a priority; the component is the callbacks' user data.
#pragma once

#include <cstdint>

#include "core/allocator.h"
#include "core/str.h"
#include "core/vector.h"
#include "gfx/graphics_types.h"
#include "rendering/server/renderer.h"

namespace qor {

// Pack constants of the RGBA-to-RGB8 shader: a region of the colour target and the threads (4 pixels each).
struct PackConstants {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t x = 0;
  uint32_t y = 0;
  uint32_t threadCount = 0;
};
static_assert(sizeof(PackConstants) == 20, "five uint32");

// Records the pack of the region (x, y, width, height) of `source` into `output` as RGB8 rows of `width`
// pixels: constants, the two bindings, the dispatch and a barrier on `output`.
void record_pack_rgb8(CommandBuffer* cmd, ComputeShader* shader, RenderTexture* source, GraphicsBuffer* output,
                      uint32_t x, uint32_t y, uint32_t width, uint32_t height);

// The native window: presents the colour target each frame, runs the overlay and hands input events on.
class WindowComponent {
 public:
  explicit WindowComponent(Allocator* allocator);
  ~WindowComponent();
  WindowComponent(const WindowComponent&) = delete;
  WindowComponent& operator=(const WindowComponent&) = delete;

  static void register_stages(Renderer* renderer, WindowComponent* component, uint8_t priority);
  // (Re)creates the window, its swap chain and the overlay; false (after an ERROR) at the first failure.
  bool startup_window(Renderer* renderer);
  // Hands every queued input event to the listeners (a close request clears `mOpen`), then polls the window.
  void pump_input();
  // Destroys the swap chain (the overlay's framebuffers on its images first); the next frame makes a new one.
  void drop_swap_chain();

  Allocator* mAllocator;
  String mTitle;
  uint32_t mWidth = 0;
  uint32_t mHeight = 0;
  uint32_t mFormat = uint32_t(ETextureFormat::None);
  uint8_t mOverlayEnabled = 1;
  uint8_t mOpen = 0;
  Window* mWindow = nullptr;
  SwapChain* mSwapChain = nullptr;
  ImGuiInstance* mOverlay = nullptr;
  RenderTexture* mImage = nullptr;
  Vector<StageCallback> mOverlayCallbacks;  // called with (renderer, FrameStageArgs*, userData) each presented frame
  Vector<StageCallback> mInputListeners;    // called with (null, InputEvent*, userData) for every event
  uint2 mSwapChainSize = {0, 0};            // the window's size when its swap chain was made (0: unknown)

  // Stage callbacks (public for tests that drive them directly).
  static bool on_startup(Renderer* renderer, const void* args, void* self);
  static bool on_shutdown(Renderer* renderer, const void* args, void* self);
  static bool on_update(Renderer* renderer, const void* args, void* self);
  static bool on_resize(Renderer* renderer, const void* args, void* self);
  static bool on_post_render(Renderer* renderer, const void* args, void* self);

 private:
  void note_swap_chain_size();
};

// Copies the colour target into a host-readable buffer after each frame: whole target (mode 0), a region
// (mode 1) or a region packed to RGB8 (mode 2).
struct ReadbackComponent {
  GraphicsBuffer* mReadbackBuffer = nullptr;
  uint8_t mMode = 0;
  uint32_t mRegionX = 0;
  uint32_t mRegionY = 0;
  uint32_t mRegionWidth = 0;
  uint32_t mRegionHeight = 0;
  ComputeShader* mPackShader = nullptr;
  GraphicsBuffer* mStagingBuffer = nullptr;

  static void register_stages(Renderer* renderer, ReadbackComponent* component, uint8_t priority);
  static bool on_startup(Renderer* renderer, const void* args, void* self);
  static bool on_shutdown(Renderer* renderer, const void* args, void* self);
  static bool on_resize(Renderer* renderer, const void* args, void* self);
  static bool on_post_render(Renderer* renderer, const void* args, void* self);
};

// Packs the rendered camera's image into the bridge's CUDA-shared "Camera Color Buffer" when requested.
class InteropReadbackComponent {
 public:
  explicit InteropReadbackComponent(Allocator* allocator) : mAllocator(allocator) {}

  static void register_stages(Renderer* renderer, InteropReadbackComponent* component, uint8_t priority);

  Allocator* mAllocator;
  GraphicsBuffer* mColorBuffer = nullptr;
  uint64_t mColorBufferSize = 0;
  uint8_t mRequested = 1;
  ComputeShader* mPackShader = nullptr;

  static bool on_startup(Renderer* renderer, const void* args, void* self);
  static bool on_shutdown(Renderer* renderer, const void* args, void* self);
  static bool on_post_render(Renderer* renderer, const void* args, void* self);
};

// Advances the animation clock while playing and keeps the scene's GPU records in step with the scene.
struct SceneUpdateComponent {
  uint8_t mPlaying = 0;
  float mClock = 0.0f;
  uint8_t mUpload = 1;

  static void register_stages(Renderer* renderer, SceneUpdateComponent* component, uint8_t priority);
  static bool on_update(Renderer* renderer, const void* args, void* self);
  static bool on_pre_render(Renderer* renderer, const void* args, void* self);
};

}  // namespace qor
