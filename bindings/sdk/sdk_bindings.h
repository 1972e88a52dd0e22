// Registration functions of the SDK module's bindings. Each runs once at import, in the order the module
// body gives: math types first, then the scene registration, which registers the record families in the
// order their enumerations must be exported (a later exported member replaces an earlier module attribute).
#pragma once

#include <nanobind/nanobind.h>

#include "bindings/sdk/sdk_records.h"

namespace qor::bindings {}

namespace qor::sdk {

// The shared binding conventions are used unqualified by every record family of this module.
using namespace qor::bindings;

void register_math_bindings(nanobind::module_& m);
// Material, instance, camera profile (with its file functions), camera, light, environment map, animation,
// light field, then SceneAsset and the scene file functions.
void register_scene_bindings(nanobind::module_& m);

void register_material_bindings(nanobind::module_& m);
void register_instance_bindings(nanobind::module_& m);
void register_camera_profile_bindings(nanobind::module_& m);
void register_camera_bindings(nanobind::module_& m);
void register_light_bindings(nanobind::module_& m);
void register_environment_map_bindings(nanobind::module_& m);
void register_animation_bindings(nanobind::module_& m);
void register_light_field_bindings(nanobind::module_& m);

}  // namespace qor::sdk
