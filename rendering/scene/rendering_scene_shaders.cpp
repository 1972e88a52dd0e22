// The rendering scene's shader tables: the names its per-frame passes bind and the push-constant bytes they
// fill, per shader.
#include "rendering/scene/rendering_scene_shaders.h"

#include "shaders/shader_ids.h"

namespace qor {
namespace {

using namespace scene_binding;

// Binding-name lists, one per shader; each list's length reaches the table below through
// binding_count, next to the list itself.
const char* const kConnectivityClear[] = {kConnectivityRW, kFaceCounterRW};
const char* const kConnectivityBuild[] = {kFaceCounterRW, kMeshlets, kInstances, kConnectivityRW};
const char* const kScheduleReset[] = {kIndirectArgsRW};
const char* const kScheduleBuild[] = {kEntities, kIndirectArgsRW, kVertexScheduleRW, kInstanceScheduleRW};
// The meshlet pass names the deformation buffer under its RW name and reads the vertex buffer; the
// vertex pass does the reverse.
const char* const kDeformMeshlet[] = {kSchedule, kInstances, kMeshlets, kVertices, kDeformationRW};
const char* const kDeformVertex[] = {kSchedule, kDeformation, kConnectivity, kVerticesRW};

// Each entry pairs a shader id with its name list, that list's count and its push-constant byte
// size: 64 for the connectivity build and the schedule build, 0 for the other four.
const ShaderInterface kInterfaces[] = {
    {shaders::connectivity_clear, kConnectivityClear, binding_count(kConnectivityClear), 0},
    {shaders::connectivity_build, kConnectivityBuild, binding_count(kConnectivityBuild), 64},
    {shaders::deform_schedule_reset, kScheduleReset, binding_count(kScheduleReset), 0},
    {shaders::deform_schedule, kScheduleBuild, binding_count(kScheduleBuild), 64},
    {shaders::deform_meshlet, kDeformMeshlet, binding_count(kDeformMeshlet), 0},
    {shaders::deform_vertex, kDeformVertex, binding_count(kDeformVertex), 0},
};

}  // namespace

// The table has static storage, so the returned pointer stays valid for the program's life; the
// sizeof ratio gives the entry count, six here.
ShaderInterfaceList rendering_scene_shader_interfaces() {
  return {kInterfaces, uint32_t(sizeof(kInterfaces) / sizeof(kInterfaces[0]))};
}

}  // namespace qor
