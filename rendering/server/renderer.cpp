// Renderer: start-up and shutdown of the renderer's parts, the render stages and the three phases of a frame
// (Pre Render: view camera, PreRender stage, geometry and acceleration structures; Render: the pass sequencer,
// or a black clear without a scene; Post Render: the PostRender stage), each submitted and waited for.
#include "rendering/server/renderer.h"

#include "core/log.h"
#include "gfx/gpu_submit.h"
#include "gfx/graphics_api.h"
#include "rendering/scene/scene_instance.h"

namespace qor {
namespace {

// Log tag passed with every error this file reports.
constexpr const char* kTag = "Renderer";

// Clear value used both when the colour target is created and when a frame without a scene is
// cleared, so a sceneless frame looks like a freshly created target.
constexpr float4 kOpaqueBlack = {0.0f, 0.0f, 0.0f, 1.0f};

}  // namespace

// ---- CallbackSystem ----

CallbackSystem::CallbackSystem(Allocator* allocator, uint32_t pointCount) : mAllocator(allocator), mPoints(allocator) {
  resize(pointCount);
}

CallbackSystem::~CallbackSystem() { mPoints.free(); }

// Sizes the table to one callback list per injection point; the renderer passes
// render_stage::kCount, so each RenderStage value indexes its own list.
bool CallbackSystem::resize(uint32_t pointCount) {
  if (mPoints.resize(pointCount)) return true;
  QOR_LOG_ERROR(kTag, "Callback system: Out of memory for %u injection points.", pointCount);
  return false;
}

// Appends at the end of the point's list, so callbacks run in registration order until sort_all
// reorders them by priority.
void CallbackSystem::add(uint8_t point, const StageCallback& callback) {
  if (!QOR_ASSERT_MSG(point < mPoints.size(), "Callback system: injection point not available.")) return;
  if (!mPoints[point].push_back(callback))
    QOR_LOG_ERROR(kTag, "Callback system: Out of memory; a callback of point %u was not added.", uint32_t(point));
}

// Runs callbacks in list order and stops at the first that returns false, so later callbacks of
// that point are skipped; entries with a null function are passed over, and an empty list
// succeeds.
bool CallbackSystem::invoke_list(const Vector<StageCallback>& list, Renderer* renderer, const void* args) {
  for (const StageCallback& c : list) {
    if (c.function != nullptr && !c.function(renderer, args, c.userData)) return false;
  }
  return true;
}

bool CallbackSystem::invoke(uint8_t point, Renderer* renderer, const void* args) const {
  // A point past the table counts as success rather than an error, unlike add, which asserts.
  if (point >= mPoints.size()) return true;
  return invoke_list(mPoints[point], renderer, args);
}

void CallbackSystem::sort_all() {
  // Insertion sort by descending priority: stable, and stage lists are short.
  for (Vector<StageCallback>& list : mPoints) {
    for (uint32_t i = 1; i < list.size(); ++i) {
      // Copied out because the shifting loop below overwrites list[i].
      const StageCallback moving = list[i];
      uint32_t j = i;
      // Strict less-than stops at an equal priority, so equal entries keep registration order:
      // priorities [5, 9, 5] sort to [9, 5, 5] with the first 5 still ahead of the second.
      while (j > 0 && list[j - 1].priority < moving.priority) {
        list[j] = list[j - 1];
        --j;
      }
      list[j] = moving;
    }
  }
}

// ---- Renderer ----

Renderer::Renderer(Allocator* allocator)
    : mAllocator(allocator), mResources(allocator), mRenderingScene(allocator), mPassSequencer(allocator),
      mTransientPool(allocator), mProfiler(allocator), mCallbacks(allocator, render_stage::kCount) {}

Renderer::~Renderer() = default;

bool Renderer::startup(const RendererStartupDesc& desc, const char* resourcesPath) {
  // A non-null mDevice is the started flag checked throughout this file; release_parts clears it.
  if (mDevice != nullptr) {
    QOR_LOG_ERROR(kTag, "Renderer: Already started; a second startup is refused.");
    return false;
  }
  if (!QOR_ASSERT_MSG(desc.device != nullptr, "Renderer: Null device fed to the renderer.")) return false;
  CommandQueue* queue = request_command_queue(desc.device, EQueueType::Graphics, 0);
  if (!QOR_ASSERT_MSG(queue != nullptr, "Renderer: Failed to request_shader command queue 0.")) return false;
  CommandBuffer* cmd = create_command_buffer(desc.device, EQueueType::Graphics);
  if (!QOR_ASSERT_MSG(cmd != nullptr, "Renderer: Failed to create command buffer.")) return false;
  // Members are assigned only after the device, queue and command buffer have all been obtained,
  // so an early return leaves the renderer unstarted.
  mDevice = desc.device;
  mQueue = queue;
  mCommandBuffer = cmd;
  mWidth = desc.width;
  mHeight = desc.height;
  mFormat = desc.format;
  mRenderMode = uint32_t(ERenderMode::Forward);
  mDebugView = 0;
  mGlobalFlags = 2;
  mEnvMapIndex = -1;

  const char* path = resourcesPath != nullptr ? resourcesPath : "";
  mResources.startup(mDevice, path, uint2{mWidth, mHeight});
  PassSequencerDesc sequencer;
  sequencer.device = mDevice;
  sequencer.resources = &mResources;
  sequencer.width = mWidth;
  sequencer.height = mHeight;
  sequencer.colorFormat = mFormat;
  mPassSequencer.init(sequencer, path);
  mRenderingScene.startup(mDevice);
  mTransientPool.startup(mDevice, mWidth, mHeight);
  // A look-up texture or a baked table that did not reach the GPU would shade every frame wrong: the start-up
  // fails and leaves nothing started behind it.
  if (!mPassSequencer.upload_textures(mQueue, mCommandBuffer)) {
    QOR_LOG_ERROR(kTag, "Renderer: The pass textures were not uploaded; the renderer is not started.");
    // release_parts also destroys the command buffer and clears mDevice, so startup may be called
    // again afterwards.
    release_parts();
    return false;
  }
  if (!mResources.bake(mQueue, mCommandBuffer)) {
    QOR_LOG_ERROR(kTag, "Renderer: The render resources were not baked; the renderer is not started.");
    release_parts();
    return false;
  }
  // Built after baking from mWidth, mHeight and mFormat; a failure here is only logged and startup
  // still succeeds with a null target, which the sceneless clear in render_frame tolerates.
  recreate_color_target();
  mProfiler.startup(mDevice);

  StartupStageArgs args;
  args.format = mFormat;
  args.width = mWidth;
  args.height = mHeight;
  args.resourcesPath = path;
  run_stage(render_stage::kStartup, &args);  // the stage's result does not stop the start-up
  return true;
}

RenderTexture* Renderer::recreate_color_target() {
  // Destroys before creating so the renderer never holds two targets; with no device it returns
  // null and leaves the target unset.
  if (mColorTarget != nullptr) {
    destroy_render_texture(mColorTarget);
    mColorTarget = nullptr;
  }
  if (mDevice == nullptr) return nullptr;
  mColorTarget = create_render_texture(mDevice, ETextureDimension::Tex2D, mWidth, mHeight, 1, 1, ESampleCount::Count1, 0,
                                       ETextureFormat(mFormat), &kOpaqueBlack, "ColorRT");
  if (mColorTarget == nullptr) QOR_LOG_ERROR(kTag, "Renderer: The colour target could not be created.");
  return mColorTarget;
}

bool Renderer::shutdown() {
  if (mDevice == nullptr) {
    QOR_LOG_ERROR(kTag, "Renderer: Shutdown without startup is refused.");
    return false;
  }
  // Shutdown callbacks run while every part is still alive; their result is returned but does not
  // stop the release.
  const bool result = run_stage(render_stage::kShutdown, nullptr);
  release_parts();
  return result;
}

// Shared by shutdown and by a failed startup; mDevice is cleared last so the renderer afterwards
// reads as not started.
void Renderer::release_parts() {
  if (mColorTarget != nullptr) destroy_render_texture(mColorTarget);
  mColorTarget = nullptr;
  mProfiler.shutdown();
  mTransientPool.shutdown();
  mRenderingScene.shutdown();
  mScene = nullptr;
  mResources.release();
  mPassSequencer.shutdown();
  mWidth = mHeight = 0;
  mGlobalFlags = 0;
  mFormat = uint32_t(ETextureFormat::None);
  destroy_command_buffer(mCommandBuffer);
  mCommandBuffer = nullptr;
  mQueue = nullptr;
  mDevice = nullptr;
}

bool Renderer::resize(uint32_t width, uint32_t height) {
  mWidth = width;
  mHeight = height;
  // The parts are resized before the stage runs so Resize callbacks already see the new size.
  mResources.resize(width, height);
  mPassSequencer.resize(width, height);
  mTransientPool.resize(width, height);
  recreate_color_target();
  const ResizeStageArgs args{width, height};
  return run_stage(render_stage::kResize, &args);
}

bool Renderer::set_scene(SceneInstance* scene) {
  if (mDevice == nullptr) {
    QOR_LOG_ERROR(kTag, "Renderer: A scene cannot be set before startup.");
    return false;
  }
  // The old scene is dropped before the new one is built, so a failed upload or a null scene
  // leaves the renderer with no scene; SceneLoaded callbacks run for a null scene too.
  mScene = nullptr;
  mRenderingScene.clear();
  mEnvMapIndex = -1;
  if (scene == nullptr) return run_stage(render_stage::kSceneLoaded, nullptr);
  mRenderingScene.build(*scene);
  if (!mRenderingScene.upload(mQueue, mCommandBuffer)) {
    // A scene that did not reach the GPU is not drawn: the renderer stays without a scene.
    QOR_LOG_ERROR(kTag, "Renderer: The scene could not be uploaded; no scene is set.");
    mRenderingScene.clear();
    return false;
  }
  mScene = scene;
  // Selects the first environment map when the scene has any, -1 otherwise.
  mEnvMapIndex = mRenderingScene.mSceneLights.environment_map_count() != 0 ? 0 : -1;
  return run_stage(render_stage::kSceneLoaded, nullptr);
}

bool Renderer::clear_scene() {
  // Unload callbacks run before the scene is cleared, so they can still reach it.
  const bool result = run_stage(render_stage::kSceneUnloaded, nullptr);
  mScene = nullptr;
  mRenderingScene.clear();
  mEnvMapIndex = -1;
  return result;
}

bool Renderer::update(float deltaSeconds) {
  // Only the Update stage is timed here; no command buffer is recorded or submitted.
  mProfiler.begin_phase(kProfilerPhaseUpdate);
  const bool result = run_stage(render_stage::kUpdate, &deltaSeconds);
  mProfiler.end_phase(kProfilerPhaseUpdate);
  return result;
}

// stageOk carries the callbacks' result apart from the returned GPU result; callers fail on
// either.
bool Renderer::record_pre_render(uint32_t cameraIndex, bool& stageOk) {
  mProfiler.begin_phase(kProfilerPhasePreRender);
  begin_command_buffer(mCommandBuffer);
  mProfiler.begin_pass(mCommandBuffer, kProfilerPassPreRender);
  // View data is uploaded only for the main camera and only when a scene is set.
  if (mScene != nullptr && cameraIndex == kMainCameraIndex) mRenderingScene.mCameraSet.upload_view(mCommandBuffer);
  FrameStageArgs args;
  args.cmd = mCommandBuffer;
  args.cameraIndex = kMainCameraIndex;
  // Callbacks record into the same command buffer ahead of the geometry update and acceleration
  // structure build.
  stageOk = run_stage(render_stage::kPreRender, &args);
  if (mScene != nullptr) {
    mProfiler.begin_pass(mCommandBuffer, kProfilerPassUpdateGeometry);
    mRenderingScene.update_geometry(mCommandBuffer, mTransientPool);
    mProfiler.end_pass(mCommandBuffer, kProfilerPassUpdateGeometry);
    mProfiler.begin_pass(mCommandBuffer, kProfilerPassUpdateRTAS);
    mRenderingScene.build_acceleration_structures(mCommandBuffer);
    mProfiler.end_pass(mCommandBuffer, kProfilerPassUpdateRTAS);
  }
  mProfiler.end_pass(mCommandBuffer, kProfilerPassPreRender);
  end_command_buffer(mCommandBuffer);
  // Blocks until the GPU finishes, so the Render phase later reads the updated geometry and
  // structures.
  const bool ran = submit_and_wait(mQueue, mCommandBuffer);
  mProfiler.end_phase(kProfilerPhasePreRender);
  if (!ran) QOR_LOG_ERROR(kTag, "Renderer: The GPU did not run the Pre Render phase.");
  return ran;
}

bool Renderer::record_post_render(uint32_t cameraIndex, bool& stageOk) {
  mProfiler.begin_phase(kProfilerPhasePostRender);
  begin_command_buffer(mCommandBuffer);
  mProfiler.begin_pass(mCommandBuffer, kProfilerPassPostRender);
  FrameStageArgs args;
  args.cmd = mCommandBuffer;
  args.cameraIndex = cameraIndex;
  stageOk = run_stage(render_stage::kPostRender, &args);
  mProfiler.end_pass(mCommandBuffer, kProfilerPassPostRender);
  end_command_buffer(mCommandBuffer);
  const bool ran = submit_and_wait(mQueue, mCommandBuffer);
  mProfiler.end_phase(kProfilerPhasePostRender);
  if (!ran) QOR_LOG_ERROR(kTag, "Renderer: The GPU did not run the Post Render phase.");
  return ran;
}

// Runs the phase on its own, without a profiler reset; true only when both the callbacks and the
// GPU succeeded.
bool Renderer::pre_render(uint32_t cameraIndex) {
  if (mDevice == nullptr) return false;
  bool ok = true;
  const bool ran = record_pre_render(cameraIndex, ok);
  return ok && ran;
}

bool Renderer::post_render(uint32_t cameraIndex) {
  if (mDevice == nullptr) return false;
  bool ok = true;
  const bool ran = record_post_render(cameraIndex, ok);
  return ok && ran;
}

uint32_t Renderer::render_frame(uint32_t cameraIndex) {
  if (mDevice == nullptr) {
    QOR_LOG_ERROR(kTag, "Renderer: render_frame before startup.");
    return kStageFailed;
  }
  // Reset once per frame so the timings of all three phases land in one set.
  mProfiler.reset();
  // A phase the GPU did not run fails the frame as a failed stage does: the geometry, the acceleration
  // structures or the readback it carried are not there.
  bool preOk = true;
  const bool preRan = record_pre_render(cameraIndex, preOk);
  // After a Pre Render failure neither the Render phase nor Post Render runs.
  if (!preOk || !preRan) return kStageFailed;

  uint32_t code = kRendered;
  if (mScene != nullptr) {
    FrameContext ctx;
    ctx.queue = mQueue;
    ctx.cmd = mCommandBuffer;
    ctx.renderMode = mRenderMode;
    ctx.debugView = mDebugView;
    ctx.globalFlags = mGlobalFlags;
    ctx.envMapIndex = mEnvMapIndex;
    ctx.exposure = mExposure;
    ctx.scene = &mRenderingScene;
    ctx.resources = &mResources;
    ctx.cameraIndex = cameraIndex;
    ctx.pool = &mTransientPool;
    ctx.profiler = &mProfiler;
    // A false from the sequencer yields kCameraRefused, but Post Render still runs.
    code = mPassSequencer.execute(ctx, &mColorTarget) ? kRendered : kCameraRefused;
    mProfiler.resolve();
  } else {
    begin_command_buffer(mCommandBuffer);
    // Without a colour target the clear is skipped, yet the empty buffer is still submitted.
    if (mColorTarget != nullptr) cmdb_clear_render_texture(mCommandBuffer, mColorTarget, &kOpaqueBlack);
    end_command_buffer(mCommandBuffer);
    code = kNoScene;
    // A failed clear reports kCameraRefused rather than kNoScene.
    if (!submit_and_wait(mQueue, mCommandBuffer)) {
      QOR_LOG_ERROR(kTag, "Renderer: The GPU did not clear the colour target.");
      code = kCameraRefused;
    }
  }

  bool postOk = true;
  const bool postRan = record_post_render(cameraIndex, postOk);
  // A Post Render failure overrides whatever code the Render phase produced.
  if (!postOk || !postRan) return kStageFailed;
  // The camera's frame index advances only for a fully rendered frame; the cast to 16 bits wraps
  // 65535 to 0.
  if (mScene != nullptr && code == kRendered) {
    GPUCamera& camera = mRenderingScene.mCameraSet.camera(cameraIndex);
    camera.set_frame_index(uint16_t(camera.frame_index() + 1));
  }
  return code;
}

// Each registration is appended; a higher priority runs earlier only once sort_callbacks has been
// called.
void Renderer::register_callback(RenderStage stage, StageFunction function, uint8_t priority, void* userData) {
  StageCallback callback;
  callback.function = function;
  callback.userData = userData;
  callback.priority = priority;
  mCallbacks.add(stage, callback);
}

// True when the stage has no callbacks or every callback returns true.
bool Renderer::run_stage(RenderStage stage, const void* args) { return mCallbacks.invoke(stage, this, args); }

void Renderer::sort_callbacks() { mCallbacks.sort_all(); }

}  // namespace qor
