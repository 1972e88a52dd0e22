// The scene registration: every record family of a scene in the order that fixes which exported enum
// member a module attribute names (material, instance, camera profile, camera, ...).
#include "bindings/sdk/sdk_bindings.h"

namespace qor::sdk {

void register_scene_bindings(nanobind::module_& m) {
  register_material_bindings(m);
  register_instance_bindings(m);
  register_camera_profile_bindings(m);
  register_camera_bindings(m);
}

}  // namespace qor::sdk
