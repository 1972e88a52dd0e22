// Renderer: turns a loaded runtime scene into an image in its colour target "ColorRT". It owns the render
// resources, the GPU rendering scene, the pass sequencer, the transient pool and the profiler, and runs a
// frame in three phases (Pre Render, Render, Post Render), each recorded, submitted and waited for before the
// next. Components plug in through eight render stages: a CallbackSystem holds, per stage, the callbacks
// registered with a priority, and the renderer runs a stage's list at a fixed moment of its life or frame.
//
// Rules of use: main thread only. Construct, register callbacks, sort_callbacks, startup; then set_scene /
// clear_scene, update and render_frame; shutdown before destruction. startup refuses a null device (or a
// device that gives no queue or command buffer) and a second start, and fails (started nothing) when the pass
// textures or the baked resources do not reach the GPU; shutdown without startup is refused.
#pragma once

#include <cstdint>

#include "core/allocator.h"
#include "core/vector.h"
#include "gfx/graphics_types.h"
#include "rendering/resources/renderer_resources.h"
#include "rendering/resources/rendering_profiler.h"
#include "rendering/resources/transient_pool.h"
#include "rendering/scene/rendering_scene.h"
#include "rendering/server/pass_sequencer.h"

namespace qor {

class Renderer;
class SceneInstance;

// The injection points, in value order.
#define QOR_RENDER_STAGES(X) \
  X(Startup, 0)              \
  X(Shutdown, 1)             \
  X(Resize, 2)               \
  X(SceneLoaded, 3)          \
  X(SceneUnloaded, 4)        \
  X(Update, 5)               \
  X(PreRender, 6)            \
  X(PostRender, 7)

using RenderStage = uint8_t;
namespace render_stage {
#define QOR_RENDER_STAGE_CONSTANT(name, value) inline constexpr RenderStage k##name = value;
QOR_RENDER_STAGES(QOR_RENDER_STAGE_CONSTANT)
#undef QOR_RENDER_STAGE_CONSTANT
#define QOR_RENDER_STAGE_COUNT(name, value) +1
inline constexpr uint32_t kCount = 0 QOR_RENDER_STAGES(QOR_RENDER_STAGE_COUNT);
#undef QOR_RENDER_STAGE_COUNT
}  // namespace render_stage
static_assert(render_stage::kCount == 8, "eight render stages");

// Arguments of the Startup stage.
struct StartupStageArgs {
  uint32_t format = uint32_t(ETextureFormat::None);
  uint32_t width = 0;
  uint32_t height = 0;
  const char* resourcesPath = nullptr;
};

// Arguments of the PreRender (camera index always kMainCameraIndex) and PostRender stages.
struct FrameStageArgs {
  CommandBuffer* cmd = nullptr;
  uint64_t reserved = 0;
  uint32_t cameraIndex = kMainCameraIndex;
};

// Arguments of the Resize stage.
struct ResizeStageArgs {
  uint32_t width = 0;
  uint32_t height = 0;
};

// A callback returns false to fail its stage.
using StageFunction = bool (*)(Renderer* renderer, const void* args, void* userData);

struct StageCallback {
  StageFunction function = nullptr;
  void* userData = nullptr;
  uint8_t priority = 255;  // higher runs earlier after sorting
};

class CallbackSystem {
 public:
  CallbackSystem(Allocator* allocator, uint32_t pointCount);
  ~CallbackSystem();
  CallbackSystem(const CallbackSystem&) = delete;
  CallbackSystem& operator=(const CallbackSystem&) = delete;

  // Resizes the list of injection points: new points are empty, cut-off points are freed.
  bool resize(uint32_t pointCount);
  // Appends to a point's list; a point past the list is reported and nothing is added.
  void add(uint8_t point, const StageCallback& callback);
  // Calls the point's callbacks in list order until one returns false; true for an empty or missing point.
  bool invoke(uint8_t point, Renderer* renderer, const void* args) const;
  static bool invoke_list(const Vector<StageCallback>& list, Renderer* renderer, const void* args);
  // Sorts every list by descending priority; equal priorities keep their registration order.
  void sort_all();

  uint32_t point_count() const { return mPoints.size(); }
  const Vector<StageCallback>* point(uint8_t index) const { return index < mPoints.size() ? &mPoints[index] : nullptr; }

 private:
  Allocator* mAllocator;
  Vector<Vector<StageCallback>> mPoints;
};

struct RendererStartupDesc {
  GraphicsDevice* device = nullptr;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t format = uint32_t(ETextureFormat::RGBA8_UNorm);
};

// render_frame results.
enum ERenderResult : uint32_t { kRendered = 0, kNoScene = 1, kCameraRefused = 2, kStageFailed = 4 };

class Renderer {
 public:
  static constexpr uint32_t kDebugViewCount = 15;

  explicit Renderer(Allocator* allocator);
  ~Renderer();
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  bool startup(const RendererStartupDesc& desc, const char* resourcesPath);
  bool shutdown();
  bool resize(uint32_t width, uint32_t height);
  // Builds and uploads the scene's GPU form; false when the upload failed or the SceneLoaded stage failed.
  bool set_scene(SceneInstance* scene);
  bool clear_scene();
  bool update(float deltaSeconds);
  // 0 rendered, 1 no scene (the colour target is opaque black), 2 the camera was refused or the Render phase did
  // not complete, 4 a pre-render or post-render callback failed or the GPU did not run that phase (also, with an
  // ERROR and nothing recorded, before startup).
  uint32_t render_frame(uint32_t cameraIndex);
  // The Pre Render and Post Render phases alone; false when their stage failed or the GPU did not run them.
  bool pre_render(uint32_t cameraIndex);
  bool post_render(uint32_t cameraIndex);

  void register_callback(RenderStage stage, StageFunction function, uint8_t priority, void* userData);
  bool run_stage(RenderStage stage, const void* args);
  void sort_callbacks();

  GPUCamera& view_camera() { return mRenderingScene.mCameraSet.camera(kMainCameraIndex); }
  const GPUCamera& view_camera() const {
    return const_cast<RenderingScene&>(mRenderingScene).mCameraSet.camera(kMainCameraIndex);
  }
  RenderTexture* recreate_color_target();

  void set_render_mode(uint32_t mode) { mRenderMode = mode; }
  void set_debug_view(uint32_t view) { mDebugView = view; }
  void set_env_map_index(int32_t index) { mEnvMapIndex = index; }
  bool is_started() const { return mDevice != nullptr; }

  Allocator* mAllocator;
  GraphicsDevice* mDevice = nullptr;
  CommandQueue* mQueue = nullptr;
  CommandBuffer* mCommandBuffer = nullptr;
  RenderTexture* mColorTarget = nullptr;
  uint32_t mWidth = 0;
  uint32_t mHeight = 0;
  uint32_t mFormat = uint32_t(ETextureFormat::None);
  SceneInstance* mScene = nullptr;
  RendererResources mResources;
  RenderingScene mRenderingScene;
  PassSequencer mPassSequencer;
  TransientPool mTransientPool;
  RenderingProfiler mProfiler;
  uint32_t mRenderMode = uint32_t(ERenderMode::Count);
  uint32_t mDebugView = kDebugViewCount;
  uint32_t mGlobalFlags = 0;
  int32_t mEnvMapIndex = -1;
  float mExposure = 0.0f;
  CallbackSystem mCallbacks;

 private:
  // One phase's recording: begin, body, end, submit and wait; false (after an ERROR) when the GPU did not run it.
  bool record_pre_render(uint32_t cameraIndex, bool& stageOk);
  bool record_post_render(uint32_t cameraIndex, bool& stageOk);
  // Everything startup made, released in reverse order, without the Shutdown stage (shutdown and a failed
  // start-up share it).
  void release_parts();
};

}  // namespace qor
