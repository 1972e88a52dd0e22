// RenderingServer: start-up and shutdown of the backend, device, shader library, asset system, renderer and
// components; scene loading and unloading (the renderer lets go of a scene before the scene is destroyed);
// the frame clock; rendering; and the picking queries with their mapping from hit instance to the caller's
// scene reference.
#include "rendering/server/rendering_server.h"

#include <cfloat>
#include <chrono>
#include <cmath>

#include "assets/asset_db.h"
#include "core/log.h"
#include "core/memory_globals.h"
#include "core/platform.h"
#include "core/singleton.h"
#include "core/vector_math.h"
#include "gfx/graphics_api.h"
#include "gfx/shader_library.h"
#include "importers/asset_system.h"
#include "rendering/scene/scene_instance.h"

namespace qor {
namespace {

constexpr const char* kTag = "RenderingServer";
constexpr const char* kSceneTag = "Rendering Server";

constexpr uint8_t kWindowPriority = 127;
constexpr uint8_t kReadbackPriority = 127;
constexpr uint8_t kTransformPriority = 255;
constexpr uint8_t kInteropReadbackPriority = 0;
constexpr uint8_t kSceneUpdatePriority = 255;

uint64_t now_nanoseconds() {
  return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

}  // namespace

RenderingServer::RenderingServer(Allocator* allocator)
    : mAllocator(allocator), mRenderer(allocator), mFrameTimer(now_nanoseconds()), mPicking(allocator),
      mTransformComponent(allocator), mInteropReadbackComponent(allocator) {}

RenderingServer::~RenderingServer() = default;

RenderingServer* RenderingServer::create_server(Allocator* allocator) {
  return allocator != nullptr ? new_object<RenderingServer>(allocator, allocator) : nullptr;
}

void RenderingServer::destroy_server(RenderingServer* server) {
  if (server == nullptr) return;
  // A server still started (a caller that skipped shutdown, or a start-up that failed half way) would leave its
  // device, shader library and asset system behind: they are released first.
  if (server->is_started()) server->shutdown();
  delete_object(server->mAllocator, server);
}

WindowComponent* RenderingServer::create_window_component() {
  return new_object<WindowComponent>(mAllocator, mAllocator);
}

ReadbackComponent* RenderingServer::create_readback_component() { return new_object<ReadbackComponent>(mAllocator); }

float RenderingServer::elapsed_seconds() const { return float(now_nanoseconds() - mFrameTimer) / 1000000000.0f; }

bool RenderingServer::startup(uint32_t width, uint32_t height, const char* resourcesPath, uint32_t flags) {
  if (mStarted) {
    QOR_LOG_ERROR(kTag, "startup: The rendering server is already started; a second startup is refused.");
    return false;
  }
  const char* path = resourcesPath != nullptr ? resourcesPath : "";
  mWidth = width;
  mHeight = height;
  // A backend the host has set already (a test harness, a debug layer switched on before) is used and left set.
  mOwnsBackend = get_graphics_api().mBackend == EGraphicsBackend::NotSet;
  // A start-up that stops before the server is started leaves nothing of its own behind.
  const auto stop_here = [this] {
    if (mDevice != nullptr) destroy_device(mDevice);
    mDevice = nullptr;
    if (mOwnsBackend) reset_backend();
    mOwnsBackend = false;
    mWidth = mHeight = 0;
    return false;
  };
  const bool backendSet = !mOwnsBackend || set_backend(EGraphicsBackend::Vulkan);
  if (!QOR_ASSERT_MSG(backendSet, "Failed to setup Vulkan API")) return stop_here();
  mDevice = create_device(EDeviceSelection::Default, 0);
  // Nothing can run without a device: start-up stops here instead of reporting a server that cannot draw.
  if (!QOR_ASSERT_MSG(mDevice != nullptr, "Failed to create graphics device")) return stop_here();
  // Every target the renderer draws into is an image of the maximum size: a size past the device's image limit
  // starts a renderer that could never render.
  const uint32_t imageLimit = get_device_limits(mDevice).maxImageDimension2D;
  if (width > imageLimit || height > imageLimit) {
    QOR_LOG_ERROR(kTag, "startup: The maximum viewport %u x %u is past the device's image limit of %u texels a side "
                        "(maxImageDimension2D); the rendering server is not started.", width, height, imageLimit);
    return stop_here();
  }
  mCommandBuffer = create_command_buffer(mDevice, EQueueType::Graphics);
  if (mCommandBuffer == nullptr) QOR_LOG_ERROR(kTag, "startup: Failed to create the server's command buffer.");

  Allocator* system = memory_globals::get_system_allocator();
  mOwnsShaderLibrary = Singleton<ShaderLibrary>::create(system);  // reports an existing one
  if (ShaderLibrary* library = Singleton<ShaderLibrary>::try_get()) {
    library->set_resources_path(path);
    library->load();
  }
  mOwnsAssetSystem = start_asset_system(mAllocator, path, mDevice, nullptr);
  if (AssetDB* db = AssetDB::get(); db != nullptr && mOwnsAssetSystem) db->set_kind_flags(1, EAssetType::Texture);

  const ERenderingServerFlags f = ERenderingServerFlags(flags);
  if (has_flags(f, ERenderingServerFlags::Window)) {
    mWindowComponent = create_window_component();
    if (mWindowComponent != nullptr)
      WindowComponent::register_stages(&mRenderer, mWindowComponent, kWindowPriority);
    else
      QOR_LOG_ERROR(kTag, "startup: Out of memory for the window component.");
  }
  if (has_flags(f, ERenderingServerFlags::HostReadback)) {
    mReadbackComponent = create_readback_component();
    if (mReadbackComponent != nullptr)
      ReadbackComponent::register_stages(&mRenderer, mReadbackComponent, kReadbackPriority);
    else
      QOR_LOG_ERROR(kTag, "startup: Out of memory for the readback component.");
  }
  if (has_flags(f, ERenderingServerFlags::CudaInterop)) {
    TransformComponent::register_stages(&mRenderer, &mTransformComponent, kTransformPriority);
    InteropReadbackComponent::register_stages(&mRenderer, &mInteropReadbackComponent, kInteropReadbackPriority);
  }
  if (has_flags(f, ERenderingServerFlags::SceneUpdate))
    SceneUpdateComponent::register_stages(&mRenderer, &mSceneUpdateComponent, kSceneUpdatePriority);
  mRenderer.sort_callbacks();
  mStarted = true;  // from here shutdown releases whatever exists

  RendererStartupDesc desc;
  desc.device = mDevice;
  desc.width = mWidth;
  desc.height = mHeight;
  desc.format = uint32_t(mWindowComponent != nullptr ? ETextureFormat::BGRA8_SRGB : ETextureFormat::RGBA8_SRGB);
  if (!mOwnsAssetSystem || !mRenderer.startup(desc, path)) {
    QOR_LOG_ERROR(kTag, "Failed to initialize renderer");
    return false;
  }
  mPicking.startup(mRenderer.mDevice);
  return true;
}

void RenderingServer::shutdown() {
  if (!mStarted) {
    QOR_LOG_ERROR(kTag, "shutdown: The rendering server is not started.");
    return;
  }
  destroy_scene();
  mPicking.release();
  if (mRenderer.is_started()) mRenderer.shutdown();
  // The stage lists keep pointers to the components: a later start registers afresh.
  mRenderer.mCallbacks.resize(0);
  (void)mRenderer.mCallbacks.resize(render_stage::kCount);
  if (mWindowComponent != nullptr) delete_object(mAllocator, mWindowComponent);
  mWindowComponent = nullptr;
  if (mReadbackComponent != nullptr) delete_object(mAllocator, mReadbackComponent);
  mReadbackComponent = nullptr;
  clear_transform_bindings();
  mInteropReadbackComponent.mColorBuffer = nullptr;
  mInteropReadbackComponent.mColorBufferSize = 0;
  if (mOwnsAssetSystem) stop_asset_system();
  mOwnsAssetSystem = false;
  if (mOwnsShaderLibrary) Singleton<ShaderLibrary>::destroy();
  mOwnsShaderLibrary = false;
  if (mCommandBuffer != nullptr) destroy_command_buffer(mCommandBuffer);
  mCommandBuffer = nullptr;
  if (mDevice != nullptr) destroy_device(mDevice);
  mDevice = nullptr;
  if (mOwnsBackend) reset_backend();
  mOwnsBackend = false;
  mWidth = mHeight = 0;
  mStarted = false;
}

void RenderingServer::clear_transform_bindings() {
  // No table or buffer of the transform component outlives the scene or the allocation it was built for.
  mTransformComponent.clear_bindings();
}

void RenderingServer::destroy_scene() {
  if (mScene == nullptr) return;
  // The renderer and the components let go of the scene before it is destroyed.
  if (mRenderer.is_started()) mRenderer.clear_scene();
  clear_transform_bindings();
  SceneInstance* scene = mScene;
  mScene = nullptr;
  scene->destroy();
}

void RenderingServer::reset_view_camera() {
  GPUCamera& view = mRenderer.view_camera();
  bool packed = false;
  // The first camera's place and profile, with the profile's own field of view (the scene cameras pack the one
  // lens distortion widens).
  if (mScene != nullptr && mScene->camera_count() != 0 && mScene->camera(0) != nullptr)
    packed = GPUCamera::pack_with_profile(mScene->camera(0)->asset, view);
  if (!packed) {
    GPUCamera::pack_with_profile(CameraAsset{}, view);
    view.set_position(kDefaultViewPosition);
    view.set_rotation(quaternion{0.0f, 0.0f, 0.0f, 1.0f});
    view.set_fov(kDefaultViewFov);
  }
  view.set_resolution({mWidth, mHeight});
  view.update_matrices();
  view.set_frame_index(0);
}

bool RenderingServer::load_scene_file(const char* path) {
  if (!mStarted || !mRenderer.is_started()) {
    QOR_LOG_ERROR(kSceneTag, "load_scene_file: The rendering server is not started.");
    return false;
  }
  if (path == nullptr || !path_exists(path)) {
    QOR_LOG_ERROR(kSceneTag, "Scene file does not exist: %s", path != nullptr ? path : "(null)");
    return false;
  }
  destroy_scene();
  SceneInstance* scene = SceneInstance::create(path, mAllocator);
  if (scene == nullptr) {
    QOR_LOG_ERROR(kSceneTag, "Failed to load scene: %s", path);
    return false;
  }
  mScene = scene;
  mRenderer.set_scene(scene);
  if (mRenderer.mScene != scene) {
    // The scene never reached the GPU: nothing may keep pointing at it.
    QOR_LOG_ERROR(kSceneTag, "Failed to load scene: %s", path);
    destroy_scene();
    reset_view_camera();
    return false;
  }
  reset_view_camera();
  return true;
}

bool RenderingServer::unload_scene() {
  if (!QOR_ASSERT_MSG(mScene != nullptr, "Rendering Server: Unload scene called without any prior scene loading."))
    return true;
  destroy_scene();
  return true;
}

bool RenderingServer::update() {
  const uint64_t now = now_nanoseconds();
  const float delta = float((now - mFrameTimer) / 1000) / 1000000.0f;
  mFrameTimer = now;
  if (!mRenderer.is_started()) return false;
  return mRenderer.update(delta);
}

bool RenderingServer::render(uint32_t cameraIndex) {
  if (!mRenderer.is_started()) {
    QOR_LOG_ERROR(kTag, "render: The rendering server is not started.");
    return false;
  }
  return mRenderer.render_frame(cameraIndex) == kRendered;
}

bool RenderingServer::update_and_render() {
  update();
  return render(kMainCameraIndex);
}

bool RenderingServer::answer_query(bool ran, const PickResult& hit, float3& positionWs, SceneReference& sceneRef) {
  if (!ran || hit.instance == PickResult::kNoHit) return false;
  positionWs = hit.position;
  const Vector<uint32_t>& table = mTransformComponent.instance_to_reference();
  const Vector<SceneReference>& references = mTransformComponent.references();
  if (hit.instance < table.size()) {
    const uint32_t reference = table[hit.instance];
    if (reference != TransformComponent::kUnresolved && reference < references.size())
      sceneRef = references[reference];
  }
  return true;
}

bool RenderingServer::pick_pixel(uint32_t cameraIndex, const uint2& pixel, float3& positionWs,
                                 SceneReference& sceneRef) {
  sceneRef = SceneReference{};
  positionWs = float3{FLT_MAX, FLT_MAX, FLT_MAX};
  if (!mRenderer.is_started() || mScene == nullptr) return false;
  PickingRequest request;
  request.queue = mRenderer.mQueue;
  request.cmd = mCommandBuffer;
  request.scene = &mRenderer.mRenderingScene;
  request.pixel.cameraIndex = cameraIndex;
  request.pixel.x = pixel.x;
  request.pixel.y = pixel.y;
  PickResult hit;
  const bool ran = mPicking.pick(request, hit);
  return answer_query(ran, hit, positionWs, sceneRef);
}

bool RenderingServer::trace_ray(const float3& origin, const float3& direction, const float2& range,
                                float3& positionWs, SceneReference& sceneRef) {
  sceneRef = SceneReference{};
  positionWs = float3{FLT_MAX, FLT_MAX, FLT_MAX};
  if (!mRenderer.is_started() || mScene == nullptr) return false;
  // A ray the GPU cannot trace hits nothing (the shader checks the same before its query).
  if (!is_finite(origin) || !is_finite(direction) || (direction.x == 0.0f && direction.y == 0.0f && direction.z == 0.0f) ||
      !(range.x >= 0.0f) || !(range.x <= RayCastConstants::kFarthest) || !(range.y >= range.x))
    return false;
  // The query is given a unit direction: a direction of any finite magnitude (3e38 overflows its own square,
  // 1e-30 underflows it) is traced as it points. The range stays in units of the caller's direction, so t along
  // it is t x length along the unit one; a far end past the float range is infinite and capped by the shader,
  // and a start past the farthest traced distance leaves nothing to trace.
  float length = 0.0f;
  const float3 unit = normalize_scaled(direction, length);
  const auto along_unit = [length](float t) { return t == 0.0f ? 0.0f : t * length; };  // never 0 x infinity
  const float2 traced = {along_unit(range.x), along_unit(range.y)};
  if (!(traced.x <= RayCastConstants::kFarthest)) return false;
  PickingRequest request;
  request.queue = mRenderer.mQueue;
  request.cmd = mCommandBuffer;
  request.scene = &mRenderer.mRenderingScene;
  request.ray.origin = origin;
  request.ray.direction = unit;
  request.ray.range = traced;
  PickResult hit;
  const bool ran = mPicking.cast_ray(request, hit);
  return answer_query(ran, hit, positionWs, sceneRef);
}

void RenderingServer::bind_interop_buffers(const BridgeInteropBuffers& buffers,
                                           const Vector<SceneReference>& references) {
  // Whatever was bound before belongs to an earlier allocation: it is forgotten first.
  clear_transform_bindings();
  mInteropReadbackComponent.mColorBuffer = buffers.cameraColorBuffer;
  mInteropReadbackComponent.mColorBufferSize = buffers.cameraColorBuffer != nullptr ? buffers.cameraColorBufferSize : 0;
  if (!QOR_ASSERT_MSG(mScene != nullptr, "RenderingServer: The scene instance was nullptr.")) return;
  // The component copies the references, resolves them against the scene, takes the buffers with their counts
  // and marks its table for upload.
  mTransformComponent.bind_interop_buffers(buffers, references.data(), references.size(), mScene);
}

}  // namespace qor
