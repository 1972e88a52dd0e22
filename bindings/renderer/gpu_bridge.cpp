// GPUBridge: shared buffers between CUDA and the renderer, the per-frame copies into them, rendering a camera
// into the CUDA output buffer, and the queries forwarded to the rendering server. Every failure is logged
// under "GPUBridge" (or through the assertion path) and answered with false or 0.
#include "bindings/renderer/gpu_bridge.h"

#include <unistd.h>

#include <mutex>

#include "core/log.h"
#include "core/platform.h"
#include "gfx/cuda_interop.h"
#include "gfx/graphics_api.h"
#include "rendering/server/rendering_server.h"

namespace qor {
namespace {
// Bridge ERRORs are logged under this tag; assertion messages carry "GPUBridge:" in their text
// instead.
constexpr const char* kTag = "GPUBridge";

// Bytes of `count` elements of `stride` bytes, in 64 bits.
constexpr uint64_t bytes_of(uint32_t count, uint32_t stride) { return uint64_t(count) * stride; }
}  // namespace

// True only once a server exists and holds a scene. load_scene_from_file refuses while this is
// true, and unload_scene, pick_pixel and trace_ray refuse while it is false.
bool GPUBridge::has_scene() const { return mServer != nullptr && mServer->scene() != nullptr; }

// Refusals come first and leave the bridge untouched: a second start, an empty or missing
// resources directory, a null CUDA device, or a maximum viewport whose colour buffer is 0 bytes or
// above kMaxBufferBytes. Example: 1920 x 1080 needs 1920*1080*3 = 6220800 bytes.
bool GPUBridge::startup(BridgeStartupParams& params, const char* resourcesDir) {
  if (mStarted) {
    QOR_LOG_ERROR(kTag, "startup: Bridge already started; call shutdown first.");
    return false;
  }
  if (resourcesDir == nullptr || resourcesDir[0] == '\0') {
    QOR_LOG_ERROR(kTag, "startup: Internal resources path is empty.");
    return false;
  }
  if (!path_exists(resourcesDir) || !is_directory(resourcesDir)) {
    QOR_LOG_ERROR(kTag, "startup: Internal resources path does not exist or is not a directory: %s", resourcesDir);
    return false;
  }
  // The device arrives as an integer handle and is reinterpreted as a pointer, so 0 means no
  // device.
  auto* device = reinterpret_cast<backend::CudaDevice*>(static_cast<uintptr_t>(params.cudaDevice));
  if (device == nullptr) {
    QOR_LOG_ERROR(kTag, "startup: No CUDA device: the CUDA device could not be retained.");
    return false;
  }
  // Three bytes per pixel, computed in 64 bits so that a large width times height cannot wrap
  // before the limit check.
  const uint64_t colorBytes = uint64_t(params.maxViewportWidth) * params.maxViewportHeight * 3;
  if (colorBytes == 0 || colorBytes > kMaxBufferBytes) {
    QOR_LOG_ERROR(kTag,
                  "startup: Maximum viewport %u x %u is refused: its colour buffer needs %llu bytes (1 to 4 GiB - 1).",
                  params.maxViewportWidth, params.maxViewportHeight, static_cast<unsigned long long>(colorBytes));
    return false;
  }
  // mStarted is set before the server is created so that release_all(), which every later failure
  // calls, clears it together with the fields set here.
  mStarted = true;
  mCudaDevice = device;
  mMaxViewportWidth = params.maxViewportWidth;
  mMaxViewportHeight = params.maxViewportHeight;

  Allocator* system = memory_globals::get_system_allocator();
  mServer = RenderingServer::create_server(system);
  // Any non-zero openWindow selects the first of the two server start flags.
  const uint32_t flags = params.openWindow != 0 ? 3u : 2u;
  if (mServer == nullptr || !mServer->startup(mMaxViewportWidth, mMaxViewportHeight, resourcesDir, flags)) {
    QOR_LOG_ERROR(kTag, "startup: Failed to startup rendering server.");
    release_all();  // a server that did not start leaves nothing started behind it
    return false;
  }
  // Render mode and debug view are applied only after the server has started.
  mServer->mRenderer.set_render_mode(uint32_t(params.renderMode));
  mServer->mRenderer.set_debug_view(uint32_t(params.debugView));
  // After a colour buffer failure, release_all destroys whichever of the buffer, import, output
  // and event were made.
  if (!create_color_buffer()) {
    release_all();
    return false;
  }
  // The image of a frame lands in the colour buffer from the first frame on, whether or not scene buffers
  // are ever allocated (each allocation binds it again).
  mServer->interop_readback_component().mColorBuffer = mInteropBuffers.cameraColorBuffer;
  mServer->interop_readback_component().mColorBufferSize = mInteropBuffers.cameraColorBufferSize;
  return true;
}

// The buffers are device-local and exportable, so their memory can be handed to CUDA through a
// native handle. A null result is logged here and returned to the caller.
GraphicsBuffer* GPUBridge::create_shared_buffer(uint64_t bytes, uint32_t stride, const char* name) {
  GraphicsBuffer* buffer = create_buffer(mServer->mDevice, bytes, stride, EBufferType::DeviceLocal,
                                         uint32_t(EBufferFlags::Exportable), name);
  if (buffer == nullptr) QOR_LOG_ERROR(kTag, "Failed to create the buffer \"%s\" (%llu bytes).", name,
                                       static_cast<unsigned long long>(bytes));
  return buffer;
}

// A null buffer, or a size above kMaxBufferBytes, returns null without a log. After that check the
// size goes to CUDA in 32 bits.
backend::CudaExternalMemory* GPUBridge::import_buffer(GraphicsBuffer* buffer, uint64_t size) {
  if (buffer == nullptr || size > kMaxBufferBytes) return nullptr;
  const NativeMemoryHandle handle = get_buffer_win32_handle(buffer);
  // QOR_ASSERT_MSG reports through the assertion path and yields its condition, so a failed check
  // returns null.
  if (!QOR_ASSERT_MSG(handle != kNullNativeMemoryHandle, "GPUBridge: Invalid buffer native pointer.")) return nullptr;
  backend::CudaExternalMemory* memory = backend::cu_import_external_memory(mCudaDevice, handle, uint32_t(size));
  if (!QOR_ASSERT_MSG(memory != nullptr, "GPUBridge: Failed to import external memory into cuda.")) {
    ::close(handle);  // a refused import leaves the descriptor with us
    return nullptr;
  }
  return memory;
}

bool GPUBridge::create_color_buffer() {
  // Sized for the maximum viewport, so any camera up to that size fits without reallocation.
  const uint64_t bytes = uint64_t(mMaxViewportWidth) * mMaxViewportHeight * 3;
  mInteropBuffers.cameraColorBuffer = create_shared_buffer(bytes, 3, "Camera Color Buffer");
  mCameraColorImport = import_buffer(mInteropBuffers.cameraColorBuffer, bytes);
  // The size is recorded only when the buffer exists, so a failed creation binds a size of 0.
  mInteropBuffers.cameraColorBufferSize = mInteropBuffers.cameraColorBuffer != nullptr ? bytes : 0;
  // The CUDA output has the same size, and render_frame copies each image into it.
  mCudaOutput = backend::cu_mem_allocate(mCudaDevice, uint32_t(bytes));
  mOutputRead = backend::cu_event_create(mCudaDevice);
  // All four parts are attempted before this check, so a partial failure leaves some of them set
  // for release_all to destroy.
  if (mInteropBuffers.cameraColorBuffer == nullptr || mCameraColorImport == nullptr || mCudaOutput == 0 ||
      mOutputRead == nullptr) {
    QOR_LOG_ERROR(kTag, "startup: Failed to create the camera colour buffer and its CUDA output.");
    return false;
  }
  return true;
}

// Makes one exportable buffer of count x stride bytes and imports it. Either may come back null,
// which update_scene treats as a refused copy.
void GPUBridge::create_imported_buffer(uint32_t count, uint32_t stride, const char* name, GraphicsBuffer*& buffer,
                                       backend::CudaExternalMemory*& import) {
  buffer = create_shared_buffer(bytes_of(count, stride), stride, name);
  import = import_buffer(buffer, bytes_of(count, stride));
}

// Buffers are made only for non-zero counts, and triangle indices only when there are deformable
// vertices too. The counts below are recorded even when a creation failed.
void GPUBridge::create_scene_buffers(const BridgeUpdateDesc& desc) {
  if (desc.numRigidGeom > 0) {
    create_imported_buffer(desc.numRigidGeom, 12, "Mesh Position Buffer", mInteropBuffers.meshPositionBuffer,
                           mMeshPositionImport);
    create_imported_buffer(desc.numRigidGeom, 16, "Mesh Rotation Buffer", mInteropBuffers.meshRotationBuffer,
                           mMeshRotationImport);
  }
  if (desc.numDeformVertices > 0) {
    create_imported_buffer(desc.numDeformVertices, 12, "Deform Vertex Position Buffer",
                           mInteropBuffers.deformVertexPositionBuffer, mDeformVertexPositionImport);
    create_imported_buffer(desc.numDeformVertices, 8, "Deform Vertex UVs Buffer", mInteropBuffers.deformVertexUVsBuffer,
                           mDeformVertexUVsImport);
    if (desc.numDeformTriangles > 0)
      create_imported_buffer(desc.numDeformTriangles, 12, "Deform Triangle Indices Buffer",
                             mInteropBuffers.deformTriangleIndicesBuffer, mDeformTriangleIndicesImport);
  }
  mInteropBuffers.numRigidGeom = desc.numRigidGeom;
  mInteropBuffers.numDeformObjects = desc.numDeformObjects;
  // Deformable entities follow the rigid ones in the server's reference table, so their first
  // entry is the rigid count. Example: with 5 rigid geometries, deformable 2 is entry 7 in
  // set_deform_entity_active_triangles.
  mInteropBuffers.deformEntityBase = desc.numRigidGeom;
  mInteropBuffers.numDeformVertices = desc.numDeformVertices;
  mInteropBuffers.numDeformTriangles = desc.numDeformTriangles;
  mInteropBuffers.numCameras = desc.numCameras;
}

void GPUBridge::create_camera_buffers(const BridgeUpdateDesc& desc) {
  if (desc.numCameras == 0) return;
  create_imported_buffer(desc.numCameras, 12, "Camera Position Buffer", mInteropBuffers.cameraPositionBuffer,
                         mCameraPositionImport);
  create_imported_buffer(desc.numCameras, 16, "Camera Rotation Buffer", mInteropBuffers.cameraRotationBuffer,
                         mCameraRotationImport);
}

void GPUBridge::destroy_scene_buffers() {
  // Imports go before the Vulkan memory they map.
  backend::CudaExternalMemory** imports[] = {&mMeshPositionImport, &mMeshRotationImport, &mDeformVertexPositionImport,
                                             &mDeformVertexUVsImport, &mDeformTriangleIndicesImport};
  // Each pointer is nulled whether or not it was set, so a second call, e.g. from release_all
  // after allocate_scene_buffers, finds nothing to destroy.
  for (backend::CudaExternalMemory** import : imports) {
    if (*import != nullptr) backend::cu_destroy_external_memory(*import);
    *import = nullptr;
  }
  GraphicsBuffer** buffers[] = {&mInteropBuffers.meshPositionBuffer, &mInteropBuffers.meshRotationBuffer,
                                &mInteropBuffers.deformVertexPositionBuffer, &mInteropBuffers.deformVertexUVsBuffer,
                                &mInteropBuffers.deformTriangleIndicesBuffer};
  for (GraphicsBuffer** buffer : buffers) {
    if (*buffer != nullptr) destroy_buffer(*buffer);
    *buffer = nullptr;
  }
  mInteropBuffers.numRigidGeom = mInteropBuffers.numDeformObjects = mInteropBuffers.deformEntityBase = 0;
  mInteropBuffers.numDeformVertices = mInteropBuffers.numDeformTriangles = 0;
}

// Same order as for the scene buffers: the CUDA imports go first, then the buffers they map.
void GPUBridge::destroy_camera_buffers() {
  if (mCameraPositionImport != nullptr) backend::cu_destroy_external_memory(mCameraPositionImport);
  if (mCameraRotationImport != nullptr) backend::cu_destroy_external_memory(mCameraRotationImport);
  mCameraPositionImport = mCameraRotationImport = nullptr;
  if (mInteropBuffers.cameraPositionBuffer != nullptr) destroy_buffer(mInteropBuffers.cameraPositionBuffer);
  if (mInteropBuffers.cameraRotationBuffer != nullptr) destroy_buffer(mInteropBuffers.cameraRotationBuffer);
  mInteropBuffers.cameraPositionBuffer = mInteropBuffers.cameraRotationBuffer = nullptr;
  mInteropBuffers.numCameras = 0;
}

// Besides the colour buffer and its import, this ends the CUDA output. retire_output frees it at
// once or, while an export holds it, leaves it to the last holder.
void GPUBridge::destroy_color_buffer() {
  if (mCameraColorImport != nullptr) backend::cu_destroy_external_memory(mCameraColorImport);
  mCameraColorImport = nullptr;
  if (mInteropBuffers.cameraColorBuffer != nullptr) destroy_buffer(mInteropBuffers.cameraColorBuffer);
  mInteropBuffers.cameraColorBuffer = nullptr;
  mInteropBuffers.cameraColorBufferSize = 0;
  retire_output(mCudaDevice, mCudaOutput, mOutputLease);
  mOutputLease = nullptr;
  mCudaOutput = 0;
  mOutputReadUnwaited = false;
  if (mOutputRead != nullptr) backend::cu_event_destroy(mOutputRead);
  mOutputRead = nullptr;
  // The frame number survives the release so that a later frame never repeats a number. Address,
  // width and height go to 0, so no stale image is described.
  mRenderedFrame = RenderedFrame{0, 0, 0, mRenderedFrame.number};
}

// Undoes startup from any partial state, since each step checks what exists. The server's
// references are cleared first, then the buffers go before the server whose device they were
// created on.
void GPUBridge::release_all() {
  mStarted = false;
  if (mServer != nullptr) {
    // The server forgets the buffers before they go.
    mServer->transform_component().clear_bindings();
    mServer->interop_readback_component().mColorBuffer = nullptr;
    mServer->interop_readback_component().mColorBufferSize = 0;
  }
  destroy_scene_buffers();
  destroy_camera_buffers();
  destroy_color_buffer();
  if (mServer != nullptr) {
    // A server that failed in startup() may not be started, so it is shut down only when it is.
    if (mServer->is_started()) mServer->shutdown();
    RenderingServer::destroy_server(mServer);
  }
  mServer = nullptr;
  // Resetting these makes a restart begin with zero counts and no old pointers.
  mUpdateData = BridgeUpdateData{};
  mInteropBuffers = BridgeInteropBuffers{};
  mCudaDevice = nullptr;
  mMaxViewportWidth = mMaxViewportHeight = 0;
}

// Differs from release_all only in refusing when the bridge is not started.
bool GPUBridge::shutdown() {
  if (!mStarted) {
    QOR_LOG_ERROR(kTag, "shutdown: Bridge not started.");
    return false;
  }
  release_all();
  return true;
}

// Each group is checked at its largest element size before anything is destroyed, so a refused
// size leaves the current buffers in place. Example: 300000000 rigid geometries x 16 bytes =
// 4800000000 bytes.
bool GPUBridge::allocate_scene_buffers(const BridgeUpdateDesc& desc) {
  if (!mStarted) {
    QOR_LOG_ERROR(kTag, "allocate_scene_buffers: Bridge not started.");
    return false;
  }
  const uint64_t largest[] = {bytes_of(desc.numRigidGeom, 16), bytes_of(desc.numCameras, 16),
                              bytes_of(desc.numDeformVertices, 12), bytes_of(desc.numDeformTriangles, 12)};
  for (uint64_t bytes : largest) {
    if (bytes > kMaxBufferBytes) {
      QOR_LOG_ERROR(kTag, "allocate_scene_buffers: A buffer of %llu bytes is refused (4 GiB or more); nothing changed.",
                    static_cast<unsigned long long>(bytes));
      return false;
    }
  }
  // The server lets go of the old buffers before they are destroyed.
  mServer->interop_readback_component().mColorBuffer = nullptr;
  mServer->transform_component().clear_bindings();
  // The colour buffer is kept; only the scene and camera buffers are remade.
  destroy_scene_buffers();
  destroy_camera_buffers();
  // Pointers handed in for the old buffers are never copied into the new ones.
  mUpdateData = BridgeUpdateData{};
  // Only counts carry over, and update_scene_buffers must supply pointers before any copy runs.
  mUpdateData.numRigidGeom = desc.numRigidGeom;
  mUpdateData.numCameras = desc.numCameras;
  mUpdateData.numDeformVertices = desc.numDeformVertices;
  mUpdateData.numDeformTriangles = desc.numDeformTriangles;
  mUpdateData.numDeformObjects = desc.numDeformObjects;
  create_scene_buffers(desc);
  create_camera_buffers(desc);
  // mInteropBuffers still holds the colour buffer, so the whole record, colour buffer included,
  // goes to the server again.
  mServer->bind_interop_buffers(mInteropBuffers, desc.references);
  return true;
}

bool GPUBridge::update_scene_buffers(const BridgeUpdateData& data) {
  if (!mStarted) {
    QOR_LOG_ERROR(kTag, "update_scene_buffers: Bridge not started.");
    return false;
  }
  // Counts are held against the allocation, never against the previous update: the shared buffers and the
  // server's tables were made for the allocated counts, and an update may use fewer triangles or objects.
  const BridgeInteropBuffers& allocated = mInteropBuffers;
  // Example: allocated with 100 triangles, an update with 80 passes. One with 120, or with another
  // camera count, is refused until allocate_scene_buffers runs again.
  const bool sameStructure = data.numCameras == allocated.numCameras &&
                             data.numDeformVertices == allocated.numDeformVertices &&
                             data.numRigidGeom == allocated.numRigidGeom &&
                             data.numDeformTriangles <= allocated.numDeformTriangles;
  if (!QOR_ASSERT_MSG(sameStructure, "GPUBridge: Scene structure has changed, re-allocation required.")) return false;
  // A group needs its pointers only when it has elements; a group of 0 may pass null.
  const bool rigidOk = data.numRigidGeom == 0 || (data.rigidGeomPosPtr != 0 && data.rigidGeomRotPtr != 0);
  if (!QOR_ASSERT_MSG(rigidOk, "Inconsistency detected in rigid geometries.")) return false;
  // Deformable pointers are required by object count, not by vertex count.
  const bool deformOk = data.numDeformObjects == 0 || (data.deformVertexPosPtr != 0 &&
                                                       data.deformTriangleIndicesPtr != 0 &&
                                                       data.deformVertexUVsPtr != 0);
  if (!QOR_ASSERT_MSG(deformOk, "Inconsistency detected in deformable geometries.")) return false;
  const bool camerasOk = data.numCameras == 0 || (data.camPosPtr != 0 && data.camRotPtr != 0);
  if (!QOR_ASSERT_MSG(camerasOk, "Inconsistency detected in cameras.")) return false;
  // More deformable objects than allocated are clamped to the allocation; fewer (0 included) hold for this
  // update only.
  mUpdateData = data;
  if (mUpdateData.numDeformObjects > allocated.numDeformObjects)
    mUpdateData.numDeformObjects = allocated.numDeformObjects;
  // mUpdateData already holds the new data when this returns false, which happens when at least
  // one copy failed.
  return update_scene();
}

// Copies each group from the caller's CUDA addresses into the imported buffers, then synchronises
// the device so that the copies have landed on return. A failure does not stop the other copies;
// it only clears ok.
bool GPUBridge::update_scene() {
  if (!mStarted) {
    QOR_LOG_ERROR(kTag, "update_scene: Bridge not started.");
    return false;
  }
  const BridgeUpdateData& d = mUpdateData;
  bool ok = true;
  // One copy: refused (false) when its source or its import is missing, never made from a stale pointer; a
  // copy the driver refuses fails the update too (the driver's report is the ERROR).
  const auto copy = [&](uint64_t source, backend::CudaExternalMemory* import, uint64_t bytes) {
    if (bytes == 0) return;
    if (source == 0 || import == nullptr || bytes > kMaxBufferBytes) {
      ok = false;
      return;
    }
    // The size goes to the driver in 32 bits, which is why the limit check above comes first.
    if (!backend::cuda_mem_copy_to_ext_mem(source, import, uint32_t(bytes), 0)) ok = false;
  };
  if (d.numRigidGeom > 0) {
    if (!QOR_ASSERT_MSG(d.rigidGeomPosPtr != 0 && d.rigidGeomRotPtr != 0, "GPUBridge: Invalid rigid geometry pointers."))
      ok = false;
    copy(d.rigidGeomPosPtr, mMeshPositionImport, bytes_of(d.numRigidGeom, 12));
    copy(d.rigidGeomRotPtr, mMeshRotationImport, bytes_of(d.numRigidGeom, 16));
  }
  if (d.numCameras > 0) {
    if (!QOR_ASSERT_MSG(d.camPosPtr != 0 && d.camRotPtr != 0, "GPUBridge: Invalid camera pointers.")) ok = false;
    copy(d.camPosPtr, mCameraPositionImport, bytes_of(d.numCameras, 12));
    copy(d.camRotPtr, mCameraRotationImport, bytes_of(d.numCameras, 16));
  }
  // Without a vertex import, the deformable group is skipped rather than failed.
  if (d.numDeformObjects > 0 && mDeformVertexPositionImport != nullptr) {
    if (!QOR_ASSERT_MSG(d.deformVertexPosPtr != 0 && d.deformVertexUVsPtr != 0 && d.deformTriangleIndicesPtr != 0,
                        "GPUBridge: Invalid deformable geometry pointers."))
      ok = false;
    copy(d.deformVertexPosPtr, mDeformVertexPositionImport, bytes_of(d.numDeformVertices, 12));
    copy(d.deformVertexUVsPtr, mDeformVertexUVsImport, bytes_of(d.numDeformVertices, 8));
    // Example: 80 triangles copy 80*12 = 960 bytes of indices.
    copy(d.deformTriangleIndicesPtr, mDeformTriangleIndicesImport, bytes_of(d.numDeformTriangles, 12));
  }
  // The synchronisation runs even when a copy failed.
  backend::cuda_synchronize(mCudaDevice);
  return ok;
}

bool GPUBridge::load_scene_from_file(const char* path) {
  if (!mStarted) {
    QOR_LOG_ERROR(kTag, "load_scene_from_file: Bridge not started.");
    return false;
  }
  if (has_scene()) return false;
  return mServer->load_scene_file(path);
}

bool GPUBridge::unload_scene() {
  if (!mStarted) {
    QOR_LOG_ERROR(kTag, "unload_scene: Bridge not started.");
    return false;
  }
  if (!has_scene()) return false;
  return mServer->unload_scene();
}

bool GPUBridge::update() {
  if (!mStarted) {
    QOR_LOG_ERROR(kTag, "update: Bridge not started.");
    return false;
  }
  mServer->update();
  return true;
}

// kMainCameraIndex is accepted besides the scene's cameras. The viewport's x and y are truncated
// to whole pixels as width and height.
bool GPUBridge::camera_size(uint32_t cameraIndex, uint32_t& width, uint32_t& height) const {
  if (!mStarted) return false;
  CameraSet& cameras = mServer->mRenderer.mRenderingScene.mCameraSet;
  if (cameraIndex != kMainCameraIndex && cameraIndex >= cameras.scene_camera_count()) return false;
  const float4 viewport = cameras.camera(cameraIndex).viewport();
  width = uint32_t(viewport.x);
  height = uint32_t(viewport.y);
  return true;
}

// Returns the CUDA address of the output holding the image, or 0 on any refusal. mRenderedFrame
// then describes that image or, with address 0, says there is none.
uint64_t GPUBridge::render_frame(uint32_t cameraIndex) {
  if (!mStarted) {
    QOR_LOG_ERROR(kTag, "render_frame: Bridge not started.");
    return 0;
  }
  uint32_t width = 0;
  uint32_t height = 0;
  if (!camera_size(cameraIndex, width, height)) {
    QOR_LOG_ERROR(kAssertTag, "GPUBridge: render_frame: Invalid camera index %d, only %d cameras in the scene.",
                  int(cameraIndex), int(mServer->mRenderer.mRenderingScene.mCameraSet.scene_camera_count()));
    return 0;
  }
  // A camera larger than the maximum viewport would not fit the colour buffer sized in startup.
  if (width > mMaxViewportWidth || height > mMaxViewportHeight) {
    QOR_LOG_ERROR(kTag, "render_frame: Camera resolution (%d x %d) exceeds maximum viewport size (%d x %d).", int(width),
                  int(height), int(mMaxViewportWidth), int(mMaxViewportHeight));
    return 0;
  }
  // The readback request is set before rendering so that the image reaches the colour buffer.
  mServer->interop_readback_component().mRequested = 1;
  if (!mServer->render(cameraIndex)) return 0;
  // Only the rendered rows are copied: the image is the first width x height x 3 bytes.
  const uint64_t bytes = uint64_t(width) * height * 3;
  // The output is rewritten from here on: it holds no complete frame until the copy has landed. The copy waits
  // for the last read of the previous image (an exported tensor's copy on its consumer's stream).
  mRenderedFrame = RenderedFrame{0, 0, 0, mRenderedFrame.number + 1};
  // Example: 640 x 480 would copy 640*480*3 = 921600 bytes.
  if (mOutputReadUnwaited) {
    // The last image's reader may still be reading: this frame is not copied over it. Once the wait succeeds,
    // the next frame is.
    QOR_LOG_ERROR(kTag, "render_frame: The wait for the last read of the output failed; the frame is not copied "
                  "over it and gives no image.");
    // A failed wait keeps the flag set, so each later frame retries the wait before it copies
    // anything.
    mOutputReadUnwaited = !backend::cuda_synchronize(mCudaDevice);
    return 0;
  }
  // A copy that did not happen leaves the previous frame's bytes in the output buffer: nothing is returned.
  const bool copied =
      mCameraColorImport != nullptr &&
      backend::cuda_mem_copy_from_ext_mem(mCameraColorImport, mCudaOutput, uint32_t(bytes), mOutputRead);
  // The copy is handed mOutputRead, the event that output_read_on records on the reader's stream.
  if (!QOR_ASSERT_MSG(copied, "GPUBridge: Failed to copy camera color buffer to CUDA.")) return 0;
  mRenderedFrame.address = mCudaOutput;
  mRenderedFrame.width = width;
  mRenderedFrame.height = height;
  return mCudaOutput;
}

// Called after a reader has queued its read of the output on `stream`, where the event is
// recorded. With no stream, or a failed record, the device is synchronised. A failed
// synchronisation sets mOutputReadUnwaited, which holds back render_frame's next copy.
void GPUBridge::output_read_on(uint64_t stream) {
  if (!mStarted || mOutputRead == nullptr) return;
  // An unmarked read is waited for now: the next copy must not land while it runs.
  if (stream == kNoStream ||
      !backend::cu_event_record(mOutputRead, reinterpret_cast<CUstream>(static_cast<uintptr_t>(stream)))) {
    const bool waited = backend::cuda_synchronize(mCudaDevice);
    if (!waited) mOutputReadUnwaited = true;
  }
}

// Shared by the bridge and the exports reading its output; the last of them frees the memory.
struct GPUBridge::OutputLease {
  uint32_t holders = 0;
  bool bridgeLetGo = false;                 // the bridge released its output while it was held
  backend::DetachedDeviceMemory memory;     // what the last holder frees (empty when it was freed already)
};

namespace {
// Lease state is touched under the interpreter lock, but a shutdown from another thread runs without it.
std::mutex& lease_mutex() {
  static std::mutex mutex;
  return mutex;
}
}  // namespace

// Returns null when there is no output. Otherwise one lease per output is made on the first hold
// and counted per holder, and each hold must be matched by one release_output.
GPUBridge::OutputLease* GPUBridge::hold_output() {
  if (mCudaOutput == 0) return nullptr;
  std::lock_guard<std::mutex> lock(lease_mutex());
  if (mOutputLease == nullptr) mOutputLease = new OutputLease();
  ++mOutputLease->holders;
  return mOutputLease;
}

void GPUBridge::release_output(OutputLease* lease) {
  if (lease == nullptr) return;
  std::unique_lock<std::mutex> lock(lease_mutex());
  QOR_ASSERT(lease->holders > 0);
  // The lease stays while others hold it, or while the bridge still owns the output, which then
  // goes through retire_output.
  if (--lease->holders != 0 || !lease->bridgeLetGo) return;
  // The lock is dropped before the driver call that frees the memory.
  lock.unlock();
  backend::cu_mem_free_detached(lease->memory);
  delete lease;
}

// Called when the bridge gives up its output. If the output is held, it is marked let go and
// detached for the last holder to free; if not, the lease is deleted and the memory is deallocated
// here.
void GPUBridge::retire_output(backend::CudaDevice* device, uint64_t output, OutputLease* lease) {
  {
    std::lock_guard<std::mutex> lock(lease_mutex());
    if (lease != nullptr && lease->holders > 0) {
      // An export still reads the output: it is freed when the last one ends. If the driver refuses the context
      // reference that needs, it goes now (the export's copy then fails and the export reports it).
      lease->bridgeLetGo = true;
      // A successful detach leaves the freeing to the last holder; with no output there is nothing
      // to free.
      if (output == 0 || backend::cu_mem_detach(device, output, lease->memory)) return;
    } else {
      delete lease;
    }
  }
  // Reached for an unheld output and for a held one whose detach failed. In the held case the
  // lease, marked let go, stays with its holders.
  if (output != 0) backend::cu_mem_deallocate(device, output);
}

// Needs a started bridge and a loaded scene; without a scene it returns false with no log.
bool GPUBridge::pick_pixel(uint32_t cameraIndex, const uint2& pixel, float3& positionWs, SceneReference& sceneRef) {
  if (!mStarted) {
    QOR_LOG_ERROR(kTag, "pick_pixel: Bridge not started.");
    return false;
  }
  if (!has_scene()) return false;
  return mServer->pick_pixel(cameraIndex, pixel, positionWs, sceneRef);
}

// Same conditions as pick_pixel: a started bridge and a loaded scene.
bool GPUBridge::trace_ray(const float3& origin, const float3& direction, const float2& range, float3& positionWs,
                          SceneReference& sceneRef) {
  if (!mStarted) {
    QOR_LOG_ERROR(kTag, "trace_ray: Bridge not started.");
    return false;
  }
  if (!has_scene()) return false;
  return mServer->trace_ray(origin, direction, range, positionWs, sceneRef);
}

// The index must be below the scene's environment map count, and it is stored as signed.
bool GPUBridge::set_env_map(uint32_t index) {
  if (!mStarted) {
    QOR_LOG_ERROR(kTag, "set_env_map: Bridge not started.");
    return false;
  }
  if (index >= mServer->mRenderer.mRenderingScene.mSceneLights.environment_map_count()) return false;
  mServer->mRenderer.set_env_map_index(int32_t(index));
  return true;
}

// Maps the deformable index to its scene instance through the reference table, offset by
// deformEntityBase, and clamps the count to the entity's triangle count. Example: 120 requested
// for a 100-triangle entity stores 100.
bool GPUBridge::set_deform_entity_active_triangles(uint32_t deformIdx, uint32_t count) {
  if (!mStarted || mServer == nullptr) {
    QOR_LOG_ERROR(kTag, "set_deform_entity_active_triangles: Bridge not started.");
    return false;
  }
  const TransformComponent& transforms = mServer->transform_component();
  if (deformIdx >= transforms.deformable_count()) {
    QOR_LOG_ERROR(kTag, "set_deform_entity_active_triangles: deformIdx %u out of range (numDeformGeom = %u).", deformIdx,
                  transforms.deformable_count());
    return false;
  }
  const Vector<uint32_t>& table = transforms.reference_to_instance();
  const uint64_t entry = uint64_t(mInteropBuffers.deformEntityBase) + deformIdx;
  // An entry with all bits set marks a reference that has no scene instance.
  if (entry >= table.size() || table[uint32_t(entry)] == 0xFFFFFFFFu) {
    QOR_LOG_ERROR(kTag, "set_deform_entity_active_triangles: deform entity %u not mapped to a scene instance.", deformIdx);
    return false;
  }
  Vector<GPUEntity>& entities = mServer->mRenderer.mRenderingScene.mEntities;
  const uint32_t instance = table[uint32_t(entry)];
  if (!QOR_ASSERT(instance < entities.size())) return false;
  GPUEntity& entity = entities[instance];
  entity.activeTriangleCount = count < entity.triangle_count() ? count : entity.triangle_count();
  return true;
}

}  // namespace qor
