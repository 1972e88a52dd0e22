// What the CUDA-driven transform passes (the server's transform component) bind for each of their shaders
// 16 to 19: the binding names, defined once here for the binding code and the tables, and the deformable
// shaders' constant block. Kept beside the scene's own shader tables because the passes write the scene's
// buffers, and so the shader contract test, which sits below the server, checks them too.
#pragma once

#include <cstdint>

#include "gfx/shader_interface.h"

namespace qor {

// The buffer names the transform shaders declare.
namespace transform_binding {
inline constexpr const char* kIndirection = "_IndirectionBuffer";
inline constexpr const char* kRigidPosition = "_RigidPositionBuffer";
inline constexpr const char* kRigidRotation = "_RigidRotationBuffer";
inline constexpr const char* kRTInstanceDataRW = "_RTInstanceDataRW";
inline constexpr const char* kEntitiesRW = "_EntityBufferRW";
inline constexpr const char* kEntities = "_EntityBuffer";
inline constexpr const char* kDeformPosition = "_DeformablePositionBuffer";
inline constexpr const char* kDeformUV = "_DeformableUVBuffer";
inline constexpr const char* kDeformIndex = "_DeformableIndexBuffer";
inline constexpr const char* kVerticesRW = "_VertexBufferRW";
inline constexpr const char* kInstances = "_InstanceBuffer";
inline constexpr const char* kMeshletsRW = "_MeshletBufferRW";
inline constexpr const char* kCameraPosition = "_CameraPositionBuffer";
inline constexpr const char* kCameraRotation = "_CameraRotationBuffer";
inline constexpr const char* kCamerasRW = "_CameraBufferRW";
}  // namespace transform_binding

// Push constants of the deformable shaders (17, 18): nine words at the start of the 64-byte block.
struct DeformConstants {
  uint32_t numDeformObjects;
  uint32_t numDeformVertices;
  uint32_t numDeformTriangles;
  uint32_t entity;
  uint32_t vertexOffset;
  uint32_t vertexCount;
  uint32_t triangleOffset;
  uint32_t triangleCount;
  uint32_t activeTriangleCount;
  uint32_t unused[7];
};
static_assert(sizeof(DeformConstants) == 64, "the deformable shaders' constants fill one 64-byte block");

// The transform shaders' tables, one per shader.
ShaderInterfaceList transform_shader_interfaces();

}  // namespace qor
