// Scene picking: records one picking dispatch on the request's command buffer, submits it, waits, and reads
// the 16-byte result back through a host-readable buffer.
#include "rendering/server/scene_picking.h"

#include <cstring>

#include "core/log.h"
#include "gfx/gpu_submit.h"
#include "gfx/graphics_api.h"
#include "rendering/passes/pass_release.h"
#include "rendering/passes/readback_picking_shaders.h"
#include "rendering/scene/rendering_scene.h"
#include "shaders/shader_ids.h"

namespace qor {
namespace {

constexpr const char* kTag = "ScenePicking";
// Every pipeline's push-constant block is 64 bytes: the constants travel at its start, the rest zero.
constexpr uint32_t kConstantBlockBytes = 64;

}  // namespace

// Calls release() first, so a second startup frees the previous shaders and buffers. With a null
// device everything stays null, and every later query returns false from run().
void ScenePicking::startup(GraphicsDevice* device) {
  release();
  // mDevice must be set before reload_shaders(), which creates both shaders on it.
  mDevice = device;
  if (device == nullptr) {
    QOR_LOG_ERROR(kTag, "Scene picking: no device; picking stays off.");
    return;
  }
  reload_shaders();
  // Both buffers hold exactly one 16-byte PickResult. The shader writes the device-local one, and
  // its contents are copied into the readback one for the host to map.
  mResultBuffer = create_buffer(device, sizeof(PickResult), sizeof(PickResult), EBufferType::DeviceLocal, 0,
                                "Scene Picking Result");
  mReadbackBuffer = create_buffer(device, sizeof(PickResult), sizeof(PickResult), EBufferType::Readback, 0,
                                  "Scene Picking Readback");
  // Startup still completes here; run() checks both buffers and refuses the query while either is
  // null.
  if (mResultBuffer == nullptr || mReadbackBuffer == nullptr)
    QOR_LOG_ERROR(kTag, "Scene picking: the result buffers could not be created; queries answer nothing.");
}

void ScenePicking::release() {
  if (mResultBuffer != nullptr) destroy_buffer(mResultBuffer);
  if (mReadbackBuffer != nullptr) destroy_buffer(mReadbackBuffer);
  // Nulling the members makes release() repeatable, as startup() relies on.
  mResultBuffer = nullptr;
  mReadbackBuffer = nullptr;
  release_compute_shader(&mRayShader);
  release_compute_shader(&mPixelShader);
}

void ScenePicking::reload_shaders() {
  release_compute_shader(&mRayShader);
  release_compute_shader(&mPixelShader);
  // A null shader here makes only its own query kind fail; run() checks the shader it is given.
  mRayShader = create_library_compute_shader(mDevice, shaders::pick_ray);
  mPixelShader = create_library_compute_shader(mDevice, shaders::pick_pixel);
}

bool ScenePicking::pick(const PickingRequest& request, PickResult& out) {
  static_assert(sizeof(request.pixel) <= kConstantBlockBytes, "the constants fit the block");
  // Zero-filled so that after the copy the 64-byte block is the constants then zeros. The 12-byte
  // pixel constants leave bytes 12 to 63 zero.
  uint8_t block[kConstantBlockBytes] = {};
  std::memcpy(block, &request.pixel, sizeof(request.pixel));
  // The pixel query needs the camera buffer bound; the ray query passes false and carries its own
  // world-space origin and direction.
  return run(request, mPixelShader, block, true, out);
}

bool ScenePicking::cast_ray(const PickingRequest& request, PickResult& out) {
  static_assert(sizeof(request.ray) <= kConstantBlockBytes, "the constants fit the block");
  uint8_t block[kConstantBlockBytes] = {};
  std::memcpy(block, &request.ray, sizeof(request.ray));
  return run(request, mRayShader, block, false, out);
}

bool ScenePicking::run(const PickingRequest& request, ComputeShader* shader, const void* constants, bool bindCameras,
                       PickResult& out) {
  // Reset first, so every false return leaves out at its default with instance == kNoHit.
  out = PickResult{};
  if (shader == nullptr || mResultBuffer == nullptr || mReadbackBuffer == nullptr || request.queue == nullptr ||
      request.cmd == nullptr || request.scene == nullptr) {
    QOR_LOG_ERROR(kTag, "Scene picking: the query cannot run (picking not started or no scene).");
    return false;
  }
  TLAS* tlas = request.scene->tlas();
  if (tlas == nullptr) {
    QOR_LOG_ERROR(kTag, "Scene picking: the scene has no acceleration structure to query.");
    return false;
  }
  CameraSet& cameras = request.scene->mCameraSet;
  // Recording starts only after the null checks, so those early returns never leave a begun
  // command buffer.
  begin_command_buffer(request.cmd);
  if (bindCameras) {
    // The view camera's slot holds what the last frame drew; the query sees the camera as it is now.
    if (request.pixel.cameraIndex == CameraSet::kViewCamera) cameras.upload_view(request.cmd);
    if (cameras.camera_buffer() != nullptr) cmdb_buffer_barrier(request.cmd, cameras.camera_buffer());
  }
  // Without a camera buffer nothing is dispatched, but the empty buffer is still ended and
  // submitted; the failure is reported only after the wait.
  const bool bound = !bindCameras || cameras.camera_buffer() != nullptr;
  if (bound) {
    cmdb_set_compute_shader_constants(request.cmd, shader, constants);
    if (bindCameras) cmdb_set_compute_shader_buffer(request.cmd, shader, picking_binding::kCameraBuffer, cameras.camera_buffer());
    cmdb_set_compute_shader_rtas(request.cmd, shader, picking_binding::kSceneRTAS, tlas);
    cmdb_set_compute_shader_buffer(request.cmd, shader, picking_binding::kResultBufferRW, mResultBuffer);
    // A single 1x1x1 group computes the one result.
    cmdb_dispatch(request.cmd, shader, 1, 1, 1, true);
    // Orders the shader's write before the copy; the barrier after the copy orders it before the
    // host maps the readback buffer.
    cmdb_buffer_barrier(request.cmd, mResultBuffer);
    cmdb_copy_buffer(request.cmd, mResultBuffer, 0, mReadbackBuffer, 0, sizeof(PickResult));
    cmdb_buffer_barrier(request.cmd, mReadbackBuffer);
  }
  end_command_buffer(request.cmd);
  if (!submit_and_wait(request.queue, request.cmd)) {
    QOR_LOG_ERROR(kTag, "Scene picking: the GPU did not run the query.");
    return false;
  }
  if (!bound) {
    QOR_LOG_ERROR(kTag, "Scene picking: the scene has no camera buffer.");
    return false;
  }
  const void* mapped = map_buffer(mReadbackBuffer);
  if (mapped == nullptr) {
    QOR_LOG_ERROR(kTag, "Scene picking: the result could not be read.");
    return false;
  }
  // Mapping happens only after submit_and_wait, so the copy has finished by the time these 16
  // bytes are read.
  std::memcpy(&out, mapped, sizeof(PickResult));
  unmap_buffer(mReadbackBuffer);
  return true;
}

}  // namespace qor
