// The transform shaders' tables: the names the transform passes bind and the push-constant bytes they fill,
// per shader (the rigid and camera shaders take a count in the first word of their block).
#include "rendering/scene/transform_shaders.h"

#include "shaders/shader_ids.h"

namespace qor {
namespace {

using namespace transform_binding;

const char* const kRigid[] = {kIndirection, kRigidPosition, kRigidRotation, kRTInstanceDataRW, kEntitiesRW};
const char* const kVertex[] = {kDeformPosition, kDeformUV, kEntities, kVerticesRW};
const char* const kIndex[] = {kEntities, kInstances, kDeformIndex, kMeshletsRW};
const char* const kCamera[] = {kCameraPosition, kCameraRotation, kCamerasRW};

template <size_t N>
constexpr uint32_t count_of(const char* const (&)[N]) {
  return uint32_t(N);
}

const ShaderInterface kInterfaces[] = {
    {shaders::transform_rigid, kRigid, count_of(kRigid), 64},
    {shaders::transform_deform_vertex, kVertex, count_of(kVertex), 64},
    {shaders::transform_deform_index, kIndex, count_of(kIndex), 64},
    {shaders::transform_camera, kCamera, count_of(kCamera), 64},
};

}  // namespace

ShaderInterfaceList transform_shader_interfaces() {
  return {kInterfaces, uint32_t(sizeof(kInterfaces) / sizeof(kInterfaces[0]))};
}

}  // namespace qor
