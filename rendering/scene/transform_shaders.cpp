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

const ShaderInterface kInterfaces[] = {
    {shaders::transform_rigid, kRigid, binding_count(kRigid), 64},
    {shaders::transform_deform_vertex, kVertex, binding_count(kVertex), 64},
    {shaders::transform_deform_index, kIndex, binding_count(kIndex), 64},
    {shaders::transform_camera, kCamera, binding_count(kCamera), 64},
};

}  // namespace

ShaderInterfaceList transform_shader_interfaces() {
  return {kInterfaces, uint32_t(sizeof(kInterfaces) / sizeof(kInterfaces[0]))};
}

}  // namespace qor
