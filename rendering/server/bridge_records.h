// The records the renderer module's bridge shares with the rendering server: the caller's name for an object
// of the scene (SceneReference, what picking answers with) and the block of CUDA-shared buffers and counts the
// bridge hands over after each allocation (BridgeInteropBuffers). Plain data, copied bytewise.
#pragma once

#include <cstdint>

#include "core/string_cache.h"
#include "gfx/graphics_types.h"

namespace qor {

// The uuid of an instance record of the loaded scene asset (for an instance inside a sub-scene: the uuid of the
// sub-scene instance that places it) and the referenced instance's name.
struct SceneReference {
  uint64_t targetUUID = 0xFFFFFFFFFFFFFFFFull;
  StringId nodeName = 0;
};
static_assert(sizeof(SceneReference) == 16, "two 64-bit fields");

inline bool operator==(const SceneReference& a, const SceneReference& b) {
  return a.targetUUID == b.targetUUID && a.nodeName == b.nodeName;
}

// The bridge's CUDA-shared buffers (null when not created) and the counts of the last allocation.
struct BridgeInteropBuffers {
  GraphicsBuffer* meshPositionBuffer = nullptr;
  GraphicsBuffer* meshRotationBuffer = nullptr;
  uint32_t numRigidGeom = 0;
  GraphicsBuffer* deformVertexPositionBuffer = nullptr;
  GraphicsBuffer* deformVertexUVsBuffer = nullptr;
  GraphicsBuffer* deformTriangleIndicesBuffer = nullptr;
  uint32_t numDeformObjects = 0;
  uint32_t deformEntityBase = 0;
  uint32_t numDeformVertices = 0;
  uint32_t numDeformTriangles = 0;
  GraphicsBuffer* cameraPositionBuffer = nullptr;
  GraphicsBuffer* cameraRotationBuffer = nullptr;
  GraphicsBuffer* cameraColorBuffer = nullptr;
  uint64_t cameraColorBufferSize = 0;
};

}  // namespace qor
