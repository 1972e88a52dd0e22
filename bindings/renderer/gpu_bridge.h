// GPUBridge: the engine side of the renderer module. It owns one RenderingServer, creates the buffers CUDA and
// the renderer share (camera colour, rigid and deformable geometry, cameras), imports each into CUDA, copies the
// caller's per-frame CUDA data into them, renders a camera and copies the image into a CUDA output buffer whose
// device pointer it returns. Also the bridge records Python fills: start-up parameters, the structure of the
// shared buffers with the scene references they drive, and the per-frame pointers and counts.
//
// Rules of use: main thread only; startup, then the per-frame calls, then shutdown (the only release path; the
// destructor releases nothing). Every operation but startup refuses, with an ERROR, a bridge that is not
// started; a second startup is refused. Sizes are computed in 64 bits, and a buffer of 4 GiB or more is refused.
// update_scene_buffers holds each update's counts against the last allocation, never the previous update.
#pragma once

#include <cstdint>

#include "core/allocator.h"
#include "core/math_types.h"
#include "core/memory_globals.h"
#include "core/vector.h"
#include "rendering/passes/debug_view.h"
#include "rendering/server/bridge_records.h"
#include "rendering/server/pass_sequencer.h"

namespace qor {

class RenderingServer;
namespace backend {
struct CudaDevice;
struct CudaExternalMemory;
struct CudaEvent;
}  // namespace backend

struct BridgeStartupParams {
  // The CUDA ordinal from Python; the binding layer replaces it, in its own copy, with the retained CudaDevice.
  uint64_t cudaDevice = 0;
  uint32_t maxViewportWidth = 1024;
  uint32_t maxViewportHeight = 1024;
  ERenderMode renderMode = ERenderMode::FastPathTracer;
  EDebugView debugView = EDebugView::Meshlet;
  uint8_t openWindow = 0;
};

// The structure of the shared buffers. One reference per rigid slot, then one per deformable object.
// Its reference array lives on the allocator current at construction (the run's system allocator).
struct BridgeUpdateDesc {
  Allocator* allocator;
  uint32_t numRigidGeom = 0;
  uint32_t numCameras = 0;
  uint32_t numDeformVertices = 0;
  uint32_t numDeformTriangles = 0;
  uint32_t numDeformObjects = 0;
  Vector<SceneReference> references;

  BridgeUpdateDesc() : BridgeUpdateDesc(memory_globals::get_system_allocator()) {}
  explicit BridgeUpdateDesc(Allocator* a) : allocator(a), references(a) {}
  BridgeUpdateDesc(const BridgeUpdateDesc& other) = default;
  BridgeUpdateDesc& operator=(const BridgeUpdateDesc&) = delete;
};

// The image render_frame last wrote into the CUDA output: its address (0 when the output holds no complete
// frame), the size it was rendered at, and its number (each copy of a frame into the output gets a new one, so
// a later frame written over it, also one rendered from a signal handler, is told apart).
struct RenderedFrame {
  uint64_t address = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint64_t number = 0;
};

// Per-frame CUDA device pointers and counts (all zero by default).
struct BridgeUpdateData {
  uint32_t numCameras = 0;
  uint64_t camPosPtr = 0;             // numCameras x float3
  uint64_t camRotPtr = 0;             // numCameras x quaternion
  uint32_t numRigidGeom = 0;
  uint64_t rigidGeomPosPtr = 0;       // numRigidGeom x float3
  uint64_t rigidGeomRotPtr = 0;       // numRigidGeom x quaternion
  uint64_t deformVertexPosPtr = 0;    // numDeformVertices x float3
  uint64_t deformVertexUVsPtr = 0;    // numDeformVertices x float2
  uint64_t deformTriangleIndicesPtr = 0;  // numDeformTriangles x uint3
  uint32_t numDeformVertices = 0;
  uint32_t numDeformTriangles = 0;
  uint32_t numDeformObjects = 0;
};

class GPUBridge {
 public:
  // Biggest shared buffer: the CUDA interop addresses sizes in 32 bits.
  static constexpr uint64_t kMaxBufferBytes = 0xFFFFFFFFull;

  // `params.cudaDevice` holds the retained CudaDevice (never null). False (nothing left started) on a bad
  // resources path, a null device, a refused size, a second startup or a server that did not start.
  bool startup(BridgeStartupParams& params, const char* resourcesDir);
  bool shutdown();
  bool allocate_scene_buffers(const BridgeUpdateDesc& desc);
  bool update_scene_buffers(const BridgeUpdateData& data);
  // Copies the stored CUDA pointers into the shared buffers; false when a pointer is missing or the driver
  // refused a copy.
  bool update_scene();
  bool load_scene_from_file(const char* path);
  bool unload_scene();
  bool update();
  // CUDA address of the output image (rows of the camera's width, 3 bytes a pixel); 0 for none, also when the
  // frame was not rendered or its copy into the output failed (the buffer then holds an older frame). The copy
  // has landed when it returns, and it waited for the last read of the output noted by output_read_on.
  uint64_t render_frame(uint32_t cameraIndex);
  // What the output holds now: the frame of the last render_frame call, with the size it was rendered at.
  const RenderedFrame& rendered_frame() const { return mRenderedFrame; }
  // The output's image is being read on the CUDA stream `stream` (a driver handle of the device's context;
  // kNoStream when the reader named none): the next frame's copy into the output waits for that read. Without
  // a stream, or when the driver refuses the mark, the device's work is waited for here.
  // A wait that failed is remembered: the next frame is not copied over a read that may still run (no image, an
  // ERROR), and the wait is tried again.
  static constexpr uint64_t kNoStream = ~0ull;
  void output_read_on(uint64_t stream);
  // An export that reads the output after render_frame returned holds it from hold_output (null without an
  // output) to release_output: a shutdown meanwhile leaves the output allocated (with a reference of its own on
  // the CUDA context), and the last holder to let go frees it. Any thread; release_output may come after the run.
  struct OutputLease;
  OutputLease* hold_output();
  static void release_output(OutputLease* lease);
  bool pick_pixel(uint32_t cameraIndex, const uint2& pixel, float3& positionWs, SceneReference& sceneRef);
  bool trace_ray(const float3& origin, const float3& direction, const float2& range, float3& positionWs,
                 SceneReference& sceneRef);
  bool set_env_map(uint32_t index);
  bool set_deform_entity_active_triangles(uint32_t deformIdx, uint32_t count);

  // The resolution of a camera of the loaded scene (kMainCameraIndex: the view camera); false for an index
  // that names no camera or a bridge that is not started.
  bool camera_size(uint32_t cameraIndex, uint32_t& width, uint32_t& height) const;
  bool is_started() const { return mStarted; }
  RenderingServer* server() const { return mServer; }

  RenderingServer* mServer = nullptr;
  BridgeUpdateData mUpdateData;
  BridgeInteropBuffers mInteropBuffers;
  backend::CudaExternalMemory* mMeshPositionImport = nullptr;
  backend::CudaExternalMemory* mMeshRotationImport = nullptr;
  backend::CudaExternalMemory* mCameraPositionImport = nullptr;
  backend::CudaExternalMemory* mCameraRotationImport = nullptr;
  backend::CudaExternalMemory* mCameraColorImport = nullptr;
  backend::CudaExternalMemory* mDeformVertexPositionImport = nullptr;
  backend::CudaExternalMemory* mDeformVertexUVsImport = nullptr;
  backend::CudaExternalMemory* mDeformTriangleIndicesImport = nullptr;
  bool mStarted = false;
  uint32_t mMaxViewportWidth = 0;
  uint32_t mMaxViewportHeight = 0;
  backend::CudaDevice* mCudaDevice = nullptr;
  uint64_t mCudaOutput = 0;
  backend::CudaEvent* mOutputRead = nullptr;  // marks the last read of mCudaOutput on a reader's stream
  bool mOutputReadUnwaited = false;            // the wait for the last read failed: no copy into the output
  OutputLease* mOutputLease = nullptr;         // the exports holding mCudaOutput (null when none ever did)
  RenderedFrame mRenderedFrame;

 private:
  bool has_scene() const;
  GraphicsBuffer* create_shared_buffer(uint64_t bytes, uint32_t stride, const char* name);
  backend::CudaExternalMemory* import_buffer(GraphicsBuffer* buffer, uint64_t size);
  // A shared buffer of `count` elements of `stride` bytes and its CUDA import (each null when it fails).
  void create_imported_buffer(uint32_t count, uint32_t stride, const char* name, GraphicsBuffer*& buffer,
                              backend::CudaExternalMemory*& import);
  void create_scene_buffers(const BridgeUpdateDesc& desc);
  void create_camera_buffers(const BridgeUpdateDesc& desc);
  bool create_color_buffer();
  void destroy_scene_buffers();
  void destroy_camera_buffers();
  void destroy_color_buffer();
  // Frees `output` of `device` now, or hands it to the lease's last holder when an export still holds it.
  static void retire_output(backend::CudaDevice* device, uint64_t output, OutputLease* lease);
  // Tears down what startup made (buffers, server) and leaves the bridge not started.
  void release_all();
};

}  // namespace qor
