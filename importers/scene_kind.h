// The scene kind (14): a scene JSON file or a URDF robot description read into a SceneAsset, after which
// everything the scene references is requested and loaded as the scene's children: instance meshes and
// sub-scenes, material-override textures and samplers, one camera profile per camera aspect, environment
// maps and light fields. Each reference field then holds the asset identifier.
// A Ready scene's payload is the SceneAsset (size 168) on the asset database's allocator. Main thread only;
// nested loads recurse on it, and a scene that includes itself (directly or through others) is refused.
#pragma once

#include <cstdint>

#include "assets/asset_types.h"
#include "core/scene_assets.h"
#include "core/str.h"

namespace qor {

inline constexpr uint32_t kSceneAssetPayloadSize = 168;

// The SceneAsset a loaded scene record holds; null for a record that is not loaded, not a scene, or whose
// payload is not a SceneAsset.
inline const SceneAsset* loaded_scene_asset(const AssetInfo* info) {
  if (info == nullptr || !is_loaded(info->status) || info->type != EAssetType::Scene || info->payload.data == nullptr ||
      info->payload.size != kSceneAssetPayloadSize)
    return nullptr;
  return static_cast<const SceneAsset*>(info->payload.data);
}

#define QOR_SCENE_STEPS(X) \
  X(read_scene)            \
  X(load_scene)

QOR_SCENE_STEPS(QOR_DECLARE_ASSET_STEP)

// Registers the two steps and the unload callback; false when there is no AssetDB.
bool register_scene_kind();
// Destroys the SceneAsset of a Ready or Complete scene and empties the payload; always Success.
EAssetResult unload_scene(const char* name, AssetInfo* info);

// The four passes below, in order.
void load_scene_dependencies(SceneAsset& scene, const char* sceneDir);
void load_instance_dependencies(SceneAsset& scene, const char* sceneDir);
void load_camera_profiles(SceneAsset& scene, const char* sceneDir);
void load_environment_maps(SceneAsset& scene, const char* sceneDir);
void load_light_fields(SceneAsset& scene, const char* sceneDir);

// The path of a file the scene references: the text of `uri` as it stands when it is absolute ("/" or "\"
// first, or a drive letter, ":" and a separator), otherwise sceneDir "/" rootFolder "/" text. Backslashes
// read from the file become "/".
void resolve_scene_path(const SceneAsset& scene, StringId uri, const char* sceneDir, String& out);

}  // namespace qor
