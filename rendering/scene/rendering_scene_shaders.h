// What the rendering scene binds for each of its shaders (the connectivity build, the deformation schedule and
// the deformation passes): the binding names, defined once here for both the binding code and the tables, and
// one table per shader, checked against the shaders' own reflection by the shader contract test.
#pragma once

#include "gfx/shader_interface.h"

namespace qor {

// The buffer names the scene's shaders declare.
namespace scene_binding {
inline constexpr const char* kConnectivityRW = "_ConnectivityBufferRW";
inline constexpr const char* kConnectivity = "_ConnectivityBuffer";
inline constexpr const char* kFaceCounterRW = "_FaceCounterBufferRW";
inline constexpr const char* kMeshlets = "_MeshletBuffer";
inline constexpr const char* kInstances = "_InstanceBuffer";
inline constexpr const char* kEntities = "_EntityBuffer";
inline constexpr const char* kVertices = "_VertexBuffer";
inline constexpr const char* kVerticesRW = "_VertexBufferRW";
inline constexpr const char* kIndirectArgsRW = "_IndirectArgsBufferRW";
inline constexpr const char* kVertexScheduleRW = "_VertexScheduleBufferRW";
inline constexpr const char* kInstanceScheduleRW = "_InstanceScheduleBufferRW";
inline constexpr const char* kSchedule = "_ScheduleBuffer";
inline constexpr const char* kDeformation = "_DeformationBuffer";
inline constexpr const char* kDeformationRW = "_DeformationBufferRW";
}  // namespace scene_binding

// The rendering scene's shader tables, one per shader it creates at start-up.
ShaderInterfaceList rendering_scene_shader_interfaces();

}  // namespace qor
