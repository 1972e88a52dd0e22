// The rendering scene's shader tables: the names its per-frame passes bind and the push-constant bytes they
// fill, per shader.
#include "rendering/scene/rendering_scene_shaders.h"

#include "shaders/shader_ids.h"

namespace qor {
namespace {

using namespace scene_binding;

const char* const kConnectivityClear[] = {kConnectivityRW, kFaceCounterRW};
const char* const kConnectivityBuild[] = {kFaceCounterRW, kMeshlets, kInstances, kConnectivityRW};
const char* const kScheduleReset[] = {kIndirectArgsRW};
const char* const kScheduleBuild[] = {kEntities, kIndirectArgsRW, kVertexScheduleRW, kInstanceScheduleRW};
const char* const kDeformMeshlet[] = {kSchedule, kInstances, kMeshlets, kVertices, kDeformationRW};
const char* const kDeformVertex[] = {kSchedule, kDeformation, kConnectivity, kVerticesRW};

template <size_t N>
constexpr uint32_t count_of(const char* const (&)[N]) {
  return uint32_t(N);
}

const ShaderInterface kInterfaces[] = {
    {shaders::connectivity_clear, kConnectivityClear, count_of(kConnectivityClear), 0},
    {shaders::connectivity_build, kConnectivityBuild, count_of(kConnectivityBuild), 64},
    {shaders::deform_schedule_reset, kScheduleReset, count_of(kScheduleReset), 0},
    {shaders::deform_schedule, kScheduleBuild, count_of(kScheduleBuild), 64},
    {shaders::deform_meshlet, kDeformMeshlet, count_of(kDeformMeshlet), 0},
    {shaders::deform_vertex, kDeformVertex, count_of(kDeformVertex), 0},
};

}  // namespace

ShaderInterfaceList rendering_scene_shader_interfaces() {
  return {kInterfaces, uint32_t(sizeof(kInterfaces) / sizeof(kInterfaces[0]))};
}

}  // namespace qor
