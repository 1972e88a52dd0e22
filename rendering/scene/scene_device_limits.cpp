// The device-limit check of a rendering scene: one table of the storage buffers the scene binds and one of
// the dispatches it records, both sized from the scene's counts exactly as the upload and the per-frame
// deformation size them, each row compared with the limit it must stay within.
#include "rendering/scene/scene_device_limits.h"

#include "core/log.h"
#include "rendering/scene/rendering_scene.h"

namespace qor {
namespace {

constexpr const char* kTag = "RenderingScene";

struct BufferNeed {
  const char* name;
  uint64_t bytes;
  bool used;
};

struct DispatchNeed {
  const char* name;
  uint64_t groups;
  bool used;
};

}  // namespace

SceneDemand scene_demand(const RenderingScene& scene) {
  SceneDemand d;
  d.vertices = scene.mVertices.size();
  d.meshletIndices = scene.mMeshletIndices.size();
  d.instances = scene.mInstances.size();
  d.entities = scene.mEntities.size();
  d.materials = scene.mMaterials.size();
  for (const GPUEntity& e : scene.mEntities) {
    if (e.deformable != 1) continue;
    d.deformables = true;
    const uint64_t meshlets = e.meshletCount != kNoIndex ? e.meshletCount : 0;
    d.deformableMeshlets += meshlets;
    d.deformableVertexBlocks += e.vertexBlockCount != kNoIndex ? e.vertexBlockCount : 0;
    if (meshlets > d.largestDeformableMeshlets) d.largestDeformableMeshlets = meshlets;
  }
  return d;
}

bool scene_fits_device(const SceneDemand& d, const DeviceLimits& limits) {
  const uint64_t blocks = d.vertices / kVertexBlockSize;
  // Sizes as the upload creates the buffers and update_geometry acquires the deformation temporaries.
  const BufferNeed buffers[] = {
      {"Vertices", 48 * d.vertices, d.vertices > 0},
      {"Connectivity", 32 * d.vertices, d.vertices > 0},
      {"face counter", 4 * d.vertices, d.vertices > 0},
      {"Meshlets", 4 * d.meshletIndices, d.meshletIndices > 0},
      {"Instances", 20 * d.instances, d.instances > 0},
      {"Entities", uint64_t(RenderingScene::kEntityBytes) * d.entities, d.entities > 0},
      {"Materials", uint64_t(RenderingScene::kMaterialBytes) * d.materials, d.materials > 0},
      {"deformation", 2048 * d.instances, d.deformables},
      {"vertex schedule", 4 * blocks, d.deformables},
      {"instance schedule", 4 * d.instances, d.deformables},
  };
  for (const BufferNeed& b : buffers) {
    if (!b.used || b.bytes <= limits.maxStorageBufferRange) continue;
    QOR_LOG_ERROR(kTag,
                  "RenderingScene: The scene's %s buffer needs %llu bytes, more than the device's "
                  "maxStorageBufferRange (%llu bytes); the scene is refused.",
                  b.name, static_cast<unsigned long long>(b.bytes),
                  static_cast<unsigned long long>(limits.maxStorageBufferRange));
    return false;
  }
  // Every dispatch of the scene launches its groups along x.
  const DispatchNeed dispatches[] = {
      {"connectivity clear", blocks, d.vertices > 0},
      {"connectivity build", d.largestDeformableMeshlets, d.deformables},
      {"deformation schedule", (d.entities + 31) / 32, d.deformables},
      {"meshlet deformation", d.deformableMeshlets, d.deformables},
      {"vertex deformation", d.deformableVertexBlocks, d.deformables},
  };
  for (const DispatchNeed& n : dispatches) {
    if (!n.used || n.groups <= limits.maxComputeWorkGroupCount[0]) continue;
    QOR_LOG_ERROR(kTag,
                  "RenderingScene: The scene's %s dispatch needs %llu work groups, more than the device's "
                  "maxComputeWorkGroupCount[0] (%u); the scene is refused.",
                  n.name, static_cast<unsigned long long>(n.groups), limits.maxComputeWorkGroupCount[0]);
    return false;
  }
  return true;
}

}  // namespace qor
