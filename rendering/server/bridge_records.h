// Records shared by the CUDA bridge and the rendering server: a SceneReference names one instance of the
// loaded scene (the uuid of the instance record that places it, and its name; for an instance inside a
// sub-scene, the sub-scene instance's uuid and the name inside the sub-scene), and BridgeInteropBuffers is
// the block of CUDA-shared buffers and their counts that the bridge hands to the server's binding step.
// Plain data, copied bytewise; the buffers belong to the bridge, which destroys them only after the server
// has been given a new block (or none).
#pragma once

#include <cstdint>

#include "core/string_cache.h"
#include "gfx/graphics_types.h"

namespace qor {

struct SceneReference {
  uint64_t targetUUID = 0xFFFFFFFFFFFFFFFFull;  // the instance record's uuid
  StringId nodeName = 0;                         // the instance's name; 0: none
};
static_assert(sizeof(SceneReference) == 16, "SceneReference is two 64-bit words");

// Buffers not created are null; every count is the one the buffers were allocated for.
struct BridgeInteropBuffers {
  GraphicsBuffer* meshPositionBuffer = nullptr;  // numRigidGeom x 12 bytes (float3)
  GraphicsBuffer* meshRotationBuffer = nullptr;  // numRigidGeom x 16 bytes (quaternion x, y, z, w)
  uint32_t numRigidGeom = 0;
  GraphicsBuffer* deformVertexPositionBuffer = nullptr;   // numDeformVertices x 12 bytes
  GraphicsBuffer* deformVertexUVsBuffer = nullptr;        // numDeformVertices x 8 bytes
  GraphicsBuffer* deformTriangleIndicesBuffer = nullptr;  // numDeformTriangles x 12 bytes
  uint32_t numDeformObjects = 0;
  uint32_t deformEntityBase = 0;  // reference index of the first deformable object (= numRigidGeom)
  uint32_t numDeformVertices = 0;
  uint32_t numDeformTriangles = 0;
  GraphicsBuffer* cameraPositionBuffer = nullptr;  // numCameras x 12 bytes
  GraphicsBuffer* cameraRotationBuffer = nullptr;  // numCameras x 16 bytes
  uint32_t numCameras = 0;  // cameras the two buffers above hold, so a scene with more is not read past them
  GraphicsBuffer* cameraColorBuffer = nullptr;
  uint64_t cameraColorBufferSize = 0;
};

}  // namespace qor
