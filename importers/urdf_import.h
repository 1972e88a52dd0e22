// URDF import: a robot description (XML) becomes scene instances, one per link with visual geometry, placed
// at the robot's zero configuration in the engine's y-up frame. Box, sphere and cylinder links become
// built-in primitives scaled to size; mesh links keep their file path (a "package://" prefix removed).
//
// Rules of use: call on a registered engine thread with the string cache created. All temporaries come from
// the thread's linear allocator under a locking scope and are gone when the call returns; the scene keeps
// only its instance array and interned texts. Nothing throws: malformed XML and unreadable numbers become a
// WARNING (tag "URDF Importer") and a false result with the scene untouched; duplicate link names and joint
// cycles are refused the same way.
#pragma once

#include <cstdint>

#include "core/math_types.h"
#include "core/scene_assets.h"

namespace qor {

// Joint record of one link: its parent link's instance index (-1 for none) and the converted origin of the
// joint whose child the link is.
struct UrdfLinkTransform {
  int32_t parent = -1;
  float3 translation{0.0f, 0.0f, 0.0f};
  quaternion rotation{0.0f, 0.0f, 0.0f, 1.0f};
};

// Parses `size` bytes of URDF text (no terminator needed) into scene.instanceArray and sets scene.rootFolder
// to baseFolder. False when the text is not a robot description or is refused (see above).
bool parse_urdf_scene(const char* text, uint32_t size, const char* baseFolder, SceneAsset& scene);

// Up to three (four) decimal numbers separated by white space, read independently of the C locale; missing
// trailing components are 0. The fallback when the text holds no number at all.
float3 parse_float3(const char* text, const float3& fallback);
float4 parse_float4(const char* text, const float4& fallback);

}  // namespace qor
