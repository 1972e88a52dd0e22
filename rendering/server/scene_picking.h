// Scene picking: which instance lies under a pixel of a camera, and where a ray first hits the scene. One
// compute dispatch with ray queries against the rendering scene's top-level acceleration structure writes a
// 16-byte PickResult, which is copied into a host-readable buffer and read after the queue has finished.
#pragma once

#include <cstdint>

#include "core/allocator.h"
#include "core/math_types.h"
#include "gfx/graphics_types.h"

namespace qor {

class RenderingScene;

// What the picking shaders write: the world-space hit position and the hit instance (the rendering scene's
// entity / top-level instance index), kNoHit when nothing was hit.
struct PickResult {
  static constexpr uint32_t kNoHit = 0xFFFFFFFFu;
  float3 position = {0.0f, 0.0f, 0.0f};
  uint32_t instance = kNoHit;
};
static_assert(sizeof(PickResult) == 16, "the 16-byte record of the picking shaders");

struct PixelPickConstants {
  uint32_t cameraIndex = 0xFFFFFFFFu;
  uint32_t x = 0;
  uint32_t y = 0;
};
static_assert(sizeof(PixelPickConstants) == 12, "three uint32");

struct RayCastConstants {
  // The farthest distance along a ray that a query traces (the shaders' kFarthest): a range starting past it
  // is empty.
  static constexpr float kFarthest = 3.0e38f;
  float3 origin = {0.0f, 0.0f, 0.0f};
  float3 direction = {0.0f, 0.0f, 1.0f};
  float2 range = {0.0f, 0.0f};
};
static_assert(sizeof(RayCastConstants) == 32, "origin, direction, range");

struct PickingRequest {
  CommandQueue* queue = nullptr;
  CommandBuffer* cmd = nullptr;
  RenderingScene* scene = nullptr;
  PixelPickConstants pixel;
  RayCastConstants ray;
};

class ScenePicking {
 public:
  explicit ScenePicking(Allocator* allocator) : mAllocator(allocator) {}
  ~ScenePicking() = default;
  ScenePicking(const ScenePicking&) = delete;
  ScenePicking& operator=(const ScenePicking&) = delete;

  // Releases what a previous start created, then creates both shaders and both buffers.
  void startup(GraphicsDevice* device);
  void release();
  void reload_shaders();
  // One GPU query each; false (with `out` at its default) when the query could not run. A query that ran and
  // hit nothing is true with out.instance == kNoHit.
  bool pick(const PickingRequest& request, PickResult& out);
  bool cast_ray(const PickingRequest& request, PickResult& out);

  Allocator* mAllocator;
  GraphicsDevice* mDevice = nullptr;
  ComputeShader* mRayShader = nullptr;
  ComputeShader* mPixelShader = nullptr;
  GraphicsBuffer* mResultBuffer = nullptr;
  GraphicsBuffer* mReadbackBuffer = nullptr;

 private:
  bool run(const PickingRequest& request, ComputeShader* shader, const void* constants, bool bindCameras,
           PickResult& out);
};

}  // namespace qor
