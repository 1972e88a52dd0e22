// The window, readback, interop readback and scene update components: their stage registrations and callbacks.
// Window start-up failures are logged and the frame loop keeps running without presenting; readback region and
// buffer-size problems are reported as assertions and nothing is copied.
#include "rendering/server/renderer_components.h"

#include <cstring>

#include "core/log.h"
#include "gfx/graphics_api.h"
#include "gfx/input_queue.h"
#include "rendering/passes/pass_release.h"
#include "rendering/passes/readback_picking_shaders.h"
#include "rendering/scene/scene_instance.h"
#include "shaders/shader_ids.h"

namespace qor {
namespace {

// Tag that every log message from the window component carries.
constexpr const char* kWindowTag = "WindowComponent";
// Tag for the log message that record_pack_rgb8 writes when it refuses an oversized region.
constexpr const char* kPackTag = "Renderer Components";
// Threads per dispatched group. The group count in record_pack_rgb8 rounds threadCount up to a
// multiple of this value.
constexpr uint32_t kPackGroupSize = 32;
// Every pipeline's push-constant block is 64 bytes: the pack constants travel at its start, the rest zero.
constexpr uint32_t kConstantBlockBytes = 64;

// The colour target is a texture to every graphics operation (render textures are textures in the backend).
Texture* as_texture(RenderTexture* texture) { return reinterpret_cast<Texture*>(texture); }

// Both readback components build their pack shader here, from the shader library's pack_rgb8
// entry.
ComputeShader* create_pack_shader(GraphicsDevice* device) {
  return create_library_compute_shader(device, shaders::pack_rgb8);
}

// Only the two 8-bit sRGB layouts pass. ReadbackComponent::on_startup asserts on this check, but
// it still creates its buffers and shader when the check fails.
bool is_readback_format(uint32_t format) {
  return format == uint32_t(ETextureFormat::RGBA8_SRGB) || format == uint32_t(ETextureFormat::BGRA8_SRGB);
}

}  // namespace

// Records one compute pass that reads the region (x, y, width, height) of source and writes it
// packed into output. It zero-pads the constants into the 64-byte block, binds the texture and
// buffer, dispatches, and then places a barrier on output.
void record_pack_rgb8(CommandBuffer* cmd, ComputeShader* shader, RenderTexture* source, GraphicsBuffer* output,
                      uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
  // A missing object or an empty region records nothing and logs nothing. Only the oversized case
  // below is logged.
  if (cmd == nullptr || shader == nullptr || source == nullptr || output == nullptr || width == 0 || height == 0)
    return;
  // The shader counts bytes of the packed image in 32 bits.
  if (uint64_t(width) * height * 3 > 0xFFFFFFFFull) {
    // Example: 40000 x 40000 x 3 = 4.8e9 bytes, which is above 0xFFFFFFFF (about 4.29e9), so the
    // region is refused.
    QOR_LOG_ERROR(kPackTag, "Pack: A region of %u x %u pixels is too large to pack; nothing is packed.", width, height);
    return;
  }
  PackConstants constants;
  constants.width = width;
  constants.height = height;
  constants.x = x;
  constants.y = y;
  // The pixel count divided by four, rounded up. Example: 640 x 480 = 307200 pixels gives 76800
  // threads, and 641 x 1 gives (641 + 3) / 4 = 161.
  constants.threadCount = uint32_t((uint64_t(width) * height + 3) / 4);
  static_assert(sizeof(constants) <= kConstantBlockBytes, "the constants fit the block");
  // Zero-initialised, so every byte past sizeof(PackConstants) reaches the pipeline as zero.
  uint8_t block[kConstantBlockBytes] = {};
  std::memcpy(block, &constants, sizeof(constants));
  cmdb_set_compute_shader_constants(cmd, shader, block);
  cmdb_set_compute_shader_render_texture(cmd, shader, readback_binding::kColorTexture, source);
  cmdb_set_compute_shader_buffer(cmd, shader, readback_binding::kOutputBufferRW, output);
  // Rounds up to whole groups. Example: 76800 threads / 32 = 2400 groups, and 161 threads gives
  // (161 + 31) / 32 = 6 groups.
  cmdb_dispatch(cmd, shader, (constants.threadCount + kPackGroupSize - 1) / kPackGroupSize, 1, 1, true);
  // Commands recorded after the pack, such as ReadbackComponent's buffer copy, read output only
  // after the dispatch has written it.
  cmdb_buffer_barrier(cmd, output);
}

// ---- WindowComponent ----

WindowComponent::WindowComponent(Allocator* allocator)
    : mAllocator(allocator), mTitle(allocator), mOverlayCallbacks(allocator), mInputListeners(allocator) {}

// Frees only the two callback lists. The overlay, swap chain and window are released by
// on_shutdown, so the Shutdown stage must run before this.
WindowComponent::~WindowComponent() {
  mOverlayCallbacks.free();
  mInputListeners.free();
}

// Registers five stages with one shared priority, and a null renderer or component registers none.
// The header's rules put registration before sort_callbacks and startup.
void WindowComponent::register_stages(Renderer* renderer, WindowComponent* component, uint8_t priority) {
  if (renderer == nullptr || component == nullptr) return;
  renderer->register_callback(render_stage::kStartup, &on_startup, priority, component);
  renderer->register_callback(render_stage::kShutdown, &on_shutdown, priority, component);
  renderer->register_callback(render_stage::kUpdate, &on_update, priority, component);
  renderer->register_callback(render_stage::kResize, &on_resize, priority, component);
  renderer->register_callback(render_stage::kPostRender, &on_post_render, priority, component);
}

// Tears down any previous overlay framebuffers, swap chain and window, then builds a window, a
// swap chain and, only the first time, an overlay at mWidth x mHeight in mFormat. Startup and
// resize share it. It stops at the first failure, leaving the later parts null.
bool WindowComponent::startup_window(Renderer* renderer) {
  if (mOverlay != nullptr) imgui_release_framebuffers(mOverlay);
  if (mSwapChain != nullptr) destroy_swap_chain(mSwapChain);
  mSwapChain = nullptr;
  mImage = nullptr;
  mSwapChainSize = {0, 0};
  if (mWindow != nullptr) {
    destroy_window(mWindow);
    // Events queued by the window just destroyed are dropped with it.
    input_queue_clear();
  }
  mWindow = create_window(renderer->mDevice, mWidth, mHeight, mTitle.c_str());
  if (mWindow == nullptr) {
    QOR_LOG_ERROR(kWindowTag, "startup: Failed to create a window.");
    return false;
  }
  mSwapChain = create_swap_chain(renderer->mDevice, mWindow, renderer->mQueue, ETextureFormat(mFormat));
  if (mSwapChain == nullptr) {
    QOR_LOG_ERROR(kWindowTag, "startup: Failed to create a swap chain.");
    return false;
  }
  note_swap_chain_size();
  // An existing overlay is kept and only pointed at the new window. A new one is made only when
  // none exists yet.
  if (mOverlay != nullptr) {
    imgui_set_window(mOverlay, mWindow);
  } else {
    mOverlay = imgui_create(renderer->mDevice, mWindow, ETextureFormat(mFormat));
    if (mOverlay == nullptr) {
      QOR_LOG_ERROR(kWindowTag, "startup: Failed to create the imgui instance");
      return false;
    }
  }
  return true;
}

// A zero or negative window extent is stored as 0, which the viewport clamp in on_post_render
// treats as no limit.
void WindowComponent::note_swap_chain_size() {
  const int2 size = mWindow != nullptr ? get_window_size(mWindow) : int2{0, 0};
  mSwapChainSize = {size.x > 0 ? uint32_t(size.x) : 0u, size.y > 0 ? uint32_t(size.y) : 0u};
}

// Keeps the window and the overlay, so on_post_render can build a fresh swap chain for the same
// window.
void WindowComponent::drop_swap_chain() {
  // The overlay keeps one framebuffer per swap-chain image: they go before the images do.
  if (mOverlay != nullptr) imgui_release_framebuffers(mOverlay);
  if (mSwapChain != nullptr) destroy_swap_chain(mSwapChain);
  mSwapChain = nullptr;
  mImage = nullptr;
  mSwapChainSize = {0, 0};
}

// Drains the input queue, handing each event to every listener (with a null renderer, and ignoring
// what the listener returns). A Close or Quit event clears mOpen. The window's own events are
// polled once the queue is empty.
void WindowComponent::pump_input() {
  InputEvent event;
  while (input_queue_pop(event)) {
    for (const StageCallback& listener : mInputListeners)
      if (listener.function != nullptr) listener.function(nullptr, &event, listener.userData);
    if (event.mType == uint32_t(EInputEventType::Close) || event.mType == uint32_t(EInputEventType::Quit)) mOpen = 0;
  }
  if (mWindow != nullptr) poll_window_events(mWindow);
}

// Null args keep the previous format and size. The stage never fails: mOpen becomes 1 even when
// startup_window returned false.
bool WindowComponent::on_startup(Renderer* renderer, const void* args, void* self) {
  WindowComponent* c = static_cast<WindowComponent*>(self);
  const StartupStageArgs* a = static_cast<const StartupStageArgs*>(args);
  if (a != nullptr) {
    c->mFormat = a->format;
    c->mWidth = a->width;
    c->mHeight = a->height;
  }
  c->startup_window(renderer);
  c->mOpen = 1;
  return true;  // a window that could not open leaves the frame loop running without presenting
}

// Destroys the overlay, then the swap chain, then the window, and nulls each pointer, so that a
// later startup_window does not touch freed objects.
bool WindowComponent::on_shutdown(Renderer*, const void*, void* self) {
  WindowComponent* c = static_cast<WindowComponent*>(self);
  if (c->mOverlay != nullptr) imgui_destroy(c->mOverlay);
  if (c->mSwapChain != nullptr) destroy_swap_chain(c->mSwapChain);
  if (c->mWindow != nullptr) destroy_window(c->mWindow);
  input_queue_clear();
  c->mOverlay = nullptr;
  c->mSwapChain = nullptr;
  c->mWindow = nullptr;
  c->mImage = nullptr;
  return true;
}

bool WindowComponent::on_update(Renderer*, const void*, void* self) {
  static_cast<WindowComponent*>(self)->pump_input();
  return true;
}

// Rebuilds the whole window at the new size, not only the swap chain. The view camera's matrices
// are refreshed only when set_resolution accepts the size.
bool WindowComponent::on_resize(Renderer* renderer, const void* args, void* self) {
  WindowComponent* c = static_cast<WindowComponent*>(self);
  const ResizeStageArgs* a = static_cast<const ResizeStageArgs*>(args);
  if (a != nullptr) {
    c->mWidth = a->width;
    c->mHeight = a->height;
  }
  c->startup_window(renderer);
  GPUCamera& view = renderer->view_camera();
  if (view.set_resolution({c->mWidth, c->mHeight})) view.update_matrices();
  return true;
}

// Per frame: re-create the swap chain if it was dropped, acquire an image, copy the colour target
// into it, run the overlay callbacks, draw the overlay, and prepare the image for presenting.
// Every exit returns true, so presenting problems never fail the PostRender stage.
bool WindowComponent::on_post_render(Renderer* renderer, const void* args, void* self) {
  WindowComponent* c = static_cast<WindowComponent*>(self);
  const FrameStageArgs* a = static_cast<const FrameStageArgs*>(args);
  // Without a command buffer or a window there is nothing to present into.
  if (a == nullptr || a->cmd == nullptr || c->mWindow == nullptr) return true;
  if (c->mSwapChain == nullptr) {
    c->mSwapChain = create_swap_chain(renderer->mDevice, c->mWindow, renderer->mQueue, ETextureFormat(c->mFormat));
    if (c->mSwapChain == nullptr) return true;  // nothing presented this frame
    c->note_swap_chain_size();
    // The overlay drew into the images of the swap chain that was dropped: it starts again on the new one.
    if (c->mOverlay != nullptr) imgui_set_window(c->mOverlay, c->mWindow);
  }
  // A failed acquire drops the swap chain, and the branch above re-creates it on the next frame.
  RenderTexture* image = acquire_swap_chain_render_target(c->mSwapChain);
  if (image == nullptr) {
    c->drop_swap_chain();  // re-created next frame
    return true;
  }
  c->mImage = image;
  // The copy covers what both images hold: the smaller of the colour target's and the swap chain's extents.
  if (renderer->mColorTarget != nullptr)
    cmdb_copy_texture(a->cmd, as_texture(renderer->mColorTarget), as_texture(image));
  // The overlay draws inside the image: a window whose size changed since start-up has a swap chain of its
  // own size, which the overlay's area must not exceed.
  uint32_t width = c->mWidth, height = c->mHeight;
  // Example: mWidth 1920 with a swap chain 1280 wide gives a viewport 1280 wide. A stored width of
  // 0 leaves 1920.
  if (c->mSwapChainSize.x != 0 && c->mSwapChainSize.x < width) width = c->mSwapChainSize.x;
  if (c->mSwapChainSize.y != 0 && c->mSwapChainSize.y < height) height = c->mSwapChainSize.y;
  cmdb_set_viewport(a->cmd, 0, 0, width, height);
  if (c->mOverlayEnabled != 0 && c->mOverlay != nullptr) {
    imgui_new_frame(c->mOverlay);
    FrameStageArgs overlayArgs;
    overlayArgs.cmd = a->cmd;
    // Overlay callbacks receive the frame's command buffer, the acquired image pointer in
    // reserved, and cameraIndex 0xFFFFFFFF. Their return values are ignored.
    overlayArgs.reserved = reinterpret_cast<uint64_t>(image);
    overlayArgs.cameraIndex = 0xFFFFFFFFu;
    for (const StageCallback& callback : c->mOverlayCallbacks)
      if (callback.function != nullptr) callback.function(renderer, &overlayArgs, callback.userData);
    // The overlay frame is closed before the image is bound and the overlay is drawn into it.
    imgui_end_frame(c->mOverlay);
    cmdb_set_render_target(a->cmd, image);
    imgui_render(a->cmd, c->mOverlay, image);
  }
  // Comes after the overlay's draws, so the presented image includes them.
  cmdb_prepare_present(a->cmd, image, c->mSwapChain);
  return true;
}

// ---- ReadbackComponent ----

void ReadbackComponent::register_stages(Renderer* renderer, ReadbackComponent* component, uint8_t priority) {
  // Four stages: the readback component has no Update callback.
  if (renderer == nullptr || component == nullptr) return;
  renderer->register_callback(render_stage::kStartup, &on_startup, priority, component);
  renderer->register_callback(render_stage::kShutdown, &on_shutdown, priority, component);
  renderer->register_callback(render_stage::kResize, &on_resize, priority, component);
  renderer->register_callback(render_stage::kPostRender, &on_post_render, priority, component);
}

namespace {
// Both buffers hold width x height x 4 bytes. The staging buffer receives the packed pixels, and
// the readback buffer is what gets copied out. A failed allocation is only asserted, and
// on_post_render skips the frame while mReadbackBuffer is null.
void create_readback_buffers(ReadbackComponent* c, GraphicsDevice* device, uint32_t width, uint32_t height) {
  const uint64_t bytes = uint64_t(width) * height * 4;
  c->mReadbackBuffer = create_buffer(device, bytes, 4, EBufferType::Readback, 0, "Readback Buffer");
  c->mStagingBuffer = create_buffer(device, bytes, 4, EBufferType::DeviceLocal, 0, "Readback Staging Buffer");
  QOR_ASSERT_MSG(c->mReadbackBuffer != nullptr && c->mStagingBuffer != nullptr,
                 "ReadbackComponent: Failed to allocate readback buffer.");
}
// Resets both pointers, so calling it again, or before any creation, does nothing.
void destroy_readback_buffers(ReadbackComponent* c) {
  if (c->mReadbackBuffer != nullptr) destroy_buffer(c->mReadbackBuffer);
  if (c->mStagingBuffer != nullptr) destroy_buffer(c->mStagingBuffer);
  c->mReadbackBuffer = nullptr;
  c->mStagingBuffer = nullptr;
}
}  // namespace

// Null args create nothing, which leaves the component inert, because every later callback checks
// mReadbackBuffer. Old buffers and the old shader are released before new ones are made.
bool ReadbackComponent::on_startup(Renderer* renderer, const void* args, void* self) {
  ReadbackComponent* c = static_cast<ReadbackComponent*>(self);
  const StartupStageArgs* a = static_cast<const StartupStageArgs*>(args);
  if (a == nullptr) return true;
  QOR_ASSERT_MSG(is_readback_format(a->format), "Readback component: Unsupported format");
  destroy_readback_buffers(c);
  create_readback_buffers(c, renderer->mDevice, a->width, a->height);
  release_compute_shader(&c->mPackShader);
  c->mPackShader = create_pack_shader(renderer->mDevice);
  return true;
}

// Only a component that has buffers re-creates them. A resize before a successful startup does
// nothing.
bool ReadbackComponent::on_resize(Renderer* renderer, const void* args, void* self) {
  ReadbackComponent* c = static_cast<ReadbackComponent*>(self);
  const ResizeStageArgs* a = static_cast<const ResizeStageArgs*>(args);
  if (a == nullptr || c->mReadbackBuffer == nullptr) return true;
  destroy_readback_buffers(c);
  create_readback_buffers(c, renderer->mDevice, a->width, a->height);
  return true;
}

// Asserts that startup made buffers, but releases whatever exists either way.
bool ReadbackComponent::on_shutdown(Renderer*, const void*, void* self) {
  ReadbackComponent* c = static_cast<ReadbackComponent*>(self);
  QOR_ASSERT_MSG(c->mReadbackBuffer != nullptr, "ReadbackComponent: Shutdown called on uninitialized component.");
  destroy_readback_buffers(c);
  release_compute_shader(&c->mPackShader);
  return true;
}

// mMode 0 copies the whole colour target. mMode 1 copies the region. mMode 2 packs the region to
// RGB8 in staging and then copies staging out. Any other mode copies nothing once the region check
// passes.
bool ReadbackComponent::on_post_render(Renderer* renderer, const void* args, void* self) {
  ReadbackComponent* c = static_cast<ReadbackComponent*>(self);
  const FrameStageArgs* a = static_cast<const FrameStageArgs*>(args);
  if (a == nullptr || a->cmd == nullptr || c->mReadbackBuffer == nullptr || renderer->mColorTarget == nullptr)
    return true;
  if (c->mMode == 0) {
    cmdb_copy_render_texture_to_buffer(a->cmd, renderer->mColorTarget, 0, c->mReadbackBuffer, 0);
    return true;
  }
  // Summed in 64 bits, so x + width cannot wrap. Example: x 600 and width 100 on a 640-wide target
  // gives 700 > 640, which is refused.
  const bool inside = c->mRegionWidth != 0 && c->mRegionHeight != 0 &&
                      uint64_t(c->mRegionX) + c->mRegionWidth <= renderer->mWidth &&
                      uint64_t(c->mRegionY) + c->mRegionHeight <= renderer->mHeight;
  // The assertion's result gates the copy: a region outside the target records nothing.
  if (!QOR_ASSERT_MSG(inside, "Readback component: Readback region exceeds viewport size.")) return true;
  if (c->mMode == 1) {
    const int2 at = {int32_t(c->mRegionX), int32_t(c->mRegionY)};
    const int2 size = {int32_t(c->mRegionWidth), int32_t(c->mRegionHeight)};
    cmdb_copy_render_texture_region_to_buffer(a->cmd, renderer->mColorTarget, 0, &at, &size, c->mReadbackBuffer, 0, 0);
  } else if (c->mMode == 2 && c->mPackShader != nullptr && c->mStagingBuffer != nullptr) {
    record_pack_rgb8(a->cmd, c->mPackShader, renderer->mColorTarget, c->mStagingBuffer, c->mRegionX, c->mRegionY,
                     c->mRegionWidth, c->mRegionHeight);
    // Copies renderer width x height x 4 bytes from staging. The packed region fills the first
    // regionWidth x regionHeight x 3 of them.
    cmdb_copy_buffer(a->cmd, c->mStagingBuffer, 0, c->mReadbackBuffer, 0,
                     uint64_t(renderer->mWidth) * renderer->mHeight * 4);
  }
  return true;
}

// ---- InteropReadbackComponent ----

void InteropReadbackComponent::register_stages(Renderer* renderer, InteropReadbackComponent* component,
                                               uint8_t priority) {
  if (renderer == nullptr || component == nullptr) return;
  renderer->register_callback(render_stage::kStartup, &on_startup, priority, component);
  renderer->register_callback(render_stage::kShutdown, &on_shutdown, priority, component);
  renderer->register_callback(render_stage::kPostRender, &on_post_render, priority, component);
}

// Makes only the pack shader. The colour buffer and its size are not created by this component.
bool InteropReadbackComponent::on_startup(Renderer* renderer, const void*, void* self) {
  InteropReadbackComponent* c = static_cast<InteropReadbackComponent*>(self);
  release_compute_shader(&c->mPackShader);
  c->mPackShader = create_pack_shader(renderer->mDevice);
  return true;
}

bool InteropReadbackComponent::on_shutdown(Renderer*, const void*, void* self) {
  release_compute_shader(&static_cast<InteropReadbackComponent*>(self)->mPackShader);
  return true;
}

bool InteropReadbackComponent::on_post_render(Renderer* renderer, const void* args, void* self) {
  InteropReadbackComponent* c = static_cast<InteropReadbackComponent*>(self);
  const FrameStageArgs* a = static_cast<const FrameStageArgs*>(args);
  // Nothing is packed unless a pack was requested and the buffer, shader and colour target all
  // exist.
  if (c->mRequested == 0 || a == nullptr || a->cmd == nullptr || c->mColorBuffer == nullptr ||
      c->mPackShader == nullptr || renderer->mColorTarget == nullptr)
    return true;
  CameraSet& cameras = renderer->mRenderingScene.mCameraSet;
  // A camera the scene does not have drew nothing (the frame was refused): there is no image of it to pack.
  if (a->cameraIndex != CameraSet::kViewCamera && a->cameraIndex >= cameras.scene_camera_count()) return true;
  const uint2 size = cameras.camera(a->cameraIndex).resolution_size();
  // Example: a 1920 x 1080 camera needs 1920 x 1080 x 3 = 6220800 bytes.
  const uint64_t needed = uint64_t(size.x) * size.y * 3;
  if (!QOR_ASSERT_MSG(c->mColorBufferSize >= needed,
                      "InteropReadbackComponent: Color buffer size is smaller than the required readback size."))
    return true;
  // Packs the camera's full resolution from the target's origin into the start of mColorBuffer.
  record_pack_rgb8(a->cmd, c->mPackShader, renderer->mColorTarget, c->mColorBuffer, 0, 0, size.x, size.y);
  return true;
}

// ---- SceneUpdateComponent ----

void SceneUpdateComponent::register_stages(Renderer* renderer, SceneUpdateComponent* component, uint8_t priority) {
  // Registers Update, to advance and refresh the scene, and PreRender, to upload it.
  if (renderer == nullptr || component == nullptr) return;
  renderer->register_callback(render_stage::kUpdate, &on_update, priority, component);
  renderer->register_callback(render_stage::kPreRender, &on_pre_render, priority, component);
}

// args is read as the frame's float delta in seconds. The clock advances and animation is applied
// only while mPlaying is set. The rendering scene is refreshed whenever the scene has instances,
// with uploads enabled by mUpload.
bool SceneUpdateComponent::on_update(Renderer* renderer, const void* args, void* self) {
  SceneUpdateComponent* c = static_cast<SceneUpdateComponent*>(self);
  SceneInstance* scene = renderer->mScene;
  if (scene == nullptr) return true;
  if (c->mPlaying != 0 && args != nullptr) {
    c->mClock += *static_cast<const float*>(args);
    scene->update_animation(c->mClock);
  }
  if (scene->instance_count() != 0) renderer->mRenderingScene.update(*scene, c->mUpload != 0);
  return true;
}

// With a scene and a command buffer, entities are uploaded only when mUpload is set, while scene
// records are uploaded every frame.
bool SceneUpdateComponent::on_pre_render(Renderer* renderer, const void* args, void* self) {
  SceneUpdateComponent* c = static_cast<SceneUpdateComponent*>(self);
  const FrameStageArgs* a = static_cast<const FrameStageArgs*>(args);
  if (renderer->mScene == nullptr || a == nullptr || a->cmd == nullptr) return true;  // nothing to synchronise
  if (c->mUpload != 0) renderer->mRenderingScene.upload_entities(a->cmd);
  renderer->mRenderingScene.upload_scene_records(a->cmd);
  return true;
}

}  // namespace qor
