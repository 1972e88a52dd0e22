// Steps and unload callback of the scene kind and the dependency passes that request what a scene names.
// Paths are built in the calling thread's scratch memory and rewound after each reference. Scenes whose
// load is running are remembered by file identity (device and inode), so a scene that names itself, or a
// scene above it, as a sub-scene is refused with an ERROR however the path is spelled.
#include "importers/scene_kind.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "assets/asset_db.h"
#include "importers/mesh_kind.h"
#include "core/allocators.h"
#include "core/log.h"
#include "core/memory_globals.h"
#include "core/scene_json.h"
#include "core/string_cache.h"
#include "importers/urdf_import.h"

namespace qor {

namespace {

constexpr const char* kTag = "ASSETDB";
// The build fails here if SceneAsset stops matching the payload size that loaded_scene_asset and
// unload_scene compare against.
static_assert(sizeof(SceneAsset) == kSceneAssetPayloadSize);

// The scenes whose load runs on this (the main) thread, outermost first.
struct LoadingScene {
  dev_t device;
  ino_t inode;
};
// When the stack is full, load_scene records nothing, so loads nested deeper than 64 are not
// checked for cycles.
constexpr uint32_t kMaxSceneNesting = 64;
LoadingScene gLoading[kMaxSceneNesting];
uint32_t gLoadingCount = 0;

// Device and inode name the file itself, so differently spelled paths or hard links to one scene
// compare equal; false for a null path or a missing file, and callers then skip the cycle check.
bool file_identity(const char* path, LoadingScene& out) {
  struct stat s;
  if (path == nullptr || ::stat(path, &s) != 0) return false;
  out = {s.st_dev, s.st_ino};
  return true;
}

bool is_loading(const LoadingScene& scene) {
  for (uint32_t i = 0; i < gLoadingCount; ++i)
    if (gLoading[i].device == scene.device && gLoading[i].inode == scene.inode) return true;
  return false;
}

// Falls back to the system allocator when the thread has no linear allocator.
Allocator* scratch_allocator(LinearAllocatorScope& scope) {
  return scope.mAllocator != nullptr ? static_cast<Allocator*>(scope.mAllocator)
                                     : memory_globals::get_system_allocator();
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

// "/a", "\a", "C:\a" and "c:/a" count as absolute, while "C:a" does not; the second character is
// read only after the first is a letter.
bool is_absolute(const char* text) {
  if (is_separator(text[0])) return true;
  const bool letter = (text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z');
  return letter && text[1] == ':' && is_separator(text[2]);
}

// Only the characters appended here are converted, so text already in out, such as sceneDir, keeps
// its separators.
void append_with_slashes(String& out, const char* text) {
  const uint32_t start = out.length();
  out.append(text);
  char* data = out.data();
  for (uint32_t i = start; data != nullptr && i < out.length(); ++i)
    if (data[i] == '\\') data[i] = '/';
}

// Returns 0 when there is no asset database.
AssetId request(const char* path, EAssetType kind, uint32_t flags) {
  AssetDB* db = AssetDB::get();
  return db != nullptr ? db->request_asset(path, kind, -1, kEmptyAssetPayload, flags, true) : 0;
}

// Requests a texture at the resolved path of `ref` and replaces the reference by its identifier.
void request_override_texture(const SceneAsset& scene, StringId& ref, uint32_t flags, const char* sceneDir) {
  // An absent texture (0) stays 0; the scratch scope rewinds when the function returns, after the
  // request has used the path.
  if (ref == 0) return;
  LinearAllocatorScope scratch(memory_globals::get_thread_linear_allocator());
  String path(scratch_allocator(scratch));
  resolve_scene_path(scene, ref, sceneDir, path);
  ref = request(path.c_str(), EAssetType::Texture, flags);
}

// Number of sub-scene requests running: a URDF read outside them is a robot loaded on its own.
uint32_t gSubSceneDepth = 0;

void load_sub_scene(const SceneAsset& scene, InstanceAsset& instance, const char* sceneDir) {
  AssetDB* db = AssetDB::get();
  LinearAllocatorScope scratch(memory_globals::get_thread_linear_allocator());
  String path(scratch_allocator(scratch));
  resolve_scene_path(scene, instance.data.subScene.uri, sceneDir, path);
  LoadingScene identity;
  // If the file cannot be stat'ed the cycle check is skipped and the request goes ahead.
  if (file_identity(path.c_str(), identity) && is_loading(identity)) {
    QOR_LOG_ERROR(kTag, "Scene includes itself through sub-scene: %s", path.c_str());
    instance.data.subScene.uri = 0;
    return;
  }
  // The sub-scene's meshes get the instance's smooth and axis flags through the mesh kind's flags
  // for the duration of the nested request, then the saved value is restored; a URDF sub-scene
  // gets the forced axis conversion.
  const bool urdf = file_type_of_path(path.c_str()) == EFileType::Urdf;
  uint32_t subFlags = instance.smooth ? uint32_t(EMeshFlags::Smooth) : 0;
  if (instance.convertAxis)
    subFlags |= urdf ? uint32_t(EMeshFlags::ForceAxisConversion) : uint32_t(EMeshFlags::ConvertAxis);
  const uint32_t saved = db->get_kind_flags(EAssetType::Mesh);
  db->set_kind_flags(saved | subFlags, EAssetType::Mesh);
  // Raised around the nested request so a URDF loaded inside it sees a nonzero depth and does not
  // force its own conversion.
  ++gSubSceneDepth;
  instance.data.subScene.uri = request(path.c_str(), EAssetType::Scene, 0);
  --gSubSceneDepth;
  db->set_kind_flags(saved, EAssetType::Mesh);
}

}  // namespace

bool register_scene_kind() {
  return register_asset_kind(EAssetType::Scene, {QOR_SCENE_STEPS(QOR_NAMED_ASSET_STEP)}, unload_scene);
}

EAssetResult read_scene(const char* name, AssetInfo* info, uint32_t, uint32_t) {
  AssetDB* db = AssetDB::get();
  if (db == nullptr || info == nullptr || name == nullptr) return EAssetResult::InvalidData;
  return read_file_into_payload(name, info);
}

// The payload holds the file text from read_scene; on every failure fail frees the text and any
// partly read scene and empties the payload.
EAssetResult load_scene(const char* name, AssetInfo* info, uint32_t, uint32_t) {
  AssetDB* db = AssetDB::get();
  if (db == nullptr || info == nullptr || name == nullptr) return EAssetResult::InvalidData;
  if (info->payload.data == nullptr || info->payload.size == 0) {
    QOR_LOG_ERROR(kTag, "No file content buffer for scene: %s", name);
    return EAssetResult::InvalidData;
  }
  Allocator* allocator = db->mAllocator;
  void* bytes = info->payload.data;
  const uint32_t size = info->payload.size;
  auto fail = [&](SceneAsset* scene) {
    if (scene != nullptr) delete_object(allocator, scene);
    allocator->deallocate(bytes);
    info->payload = kEmptyAssetPayload;
    return EAssetResult::InvalidData;
  };
  const bool urdf = info->fileType == EFileType::Urdf;
  if (info->fileType != EFileType::Json && !urdf) {
    QOR_LOG_ERROR(kTag, "Unsupported scene format for: %s", name);
    return fail(nullptr);
  }
  SceneAsset* scene = new_object<SceneAsset>(allocator, allocator);
  if (scene == nullptr) return fail(nullptr);
  // A text that is not a scene (not JSON, a version other than 1, no robot description) fails the load
  // instead of giving an empty scene; bad elements inside a valid scene are skipped by the readers with a
  // warning.
  const char* text = static_cast<const char*>(bytes);
  // A URDF is parsed with "." as its folder.
  const bool parsed = urdf ? parse_urdf_scene(text, size, ".", *scene)
                           : parse_scene_json(text, size, *scene) && scene->version == 1;
  if (!parsed) {
    QOR_LOG_ERROR(kTag, "Invalid scene file: %s", name);
    return fail(scene);
  }
  // The text is freed once parsing is done, so the SceneAsset must not keep pointers into it.
  allocator->deallocate(bytes);
  info->payload = kEmptyAssetPayload;

  // A robot loaded on its own has its link poses in the engine's y-up frame already; its meshes get the
  // same conversion (glTF included), or they would sit rotated against their links. As a sub-scene it
  // follows the instance's convertAxis instead.
  const bool forceAxis = urdf && gSubSceneDepth == 0;
  const uint32_t savedMeshFlags = db->get_kind_flags(EAssetType::Mesh);
  if (forceAxis)
    db->set_kind_flags(savedMeshFlags | uint32_t(EMeshFlags::ForceAxisConversion), EAssetType::Mesh);

  LoadingScene identity;
  // An identity is pushed only when there is room and the file exists, and popped after the
  // dependencies under the same condition, keeping the stack balanced through nested loads.
  const bool known = gLoadingCount < kMaxSceneNesting && file_identity(name, identity);
  if (known) gLoading[gLoadingCount++] = identity;
  {
    LinearAllocatorScope scratch(memory_globals::get_thread_linear_allocator());
    String sceneDir(scratch_allocator(scratch));
    parent_directory(name, sceneDir);
    // A bare file name has an empty parent, so "./" is used instead.
    if (sceneDir.empty()) sceneDir.assign("./");
    load_scene_dependencies(*scene, sceneDir.c_str());
  }
  if (known) --gLoadingCount;
  if (forceAxis) db->set_kind_flags(savedMeshFlags, EAssetType::Mesh);
  // From here the payload owns the SceneAsset, which unload_scene destroys.
  info->payload = {kSceneAssetPayloadSize, scene};
  return EAssetResult::Success;
}

// A loaded scene is destroyed with its own allocator; a record that is not loaded must already
// hold an empty payload.
EAssetResult unload_scene(const char*, AssetInfo* info) {
  if (info == nullptr) return EAssetResult::Success;
  if (is_loaded(info->status)) {
    const bool valid = info->payload.data != nullptr && info->payload.size == kSceneAssetPayloadSize;
    QOR_ASSERT_MSG(valid, "Incorrect buffer for scene file");
    if (valid) {
      auto* scene = static_cast<SceneAsset*>(info->payload.data);
      delete_object(scene->allocator, scene);
    }
    info->payload = kEmptyAssetPayload;
  } else {
    const bool empty = info->payload.data == nullptr && info->payload.size == 0;
    QOR_ASSERT_MSG(empty, "Scene asset buffer should be empty");
  }
  return EAssetResult::Success;
}

// Example: sceneDir "scenes", rootFolder "assets" and uri "m\x.obj" give "scenes/assets/m/x.obj".
void resolve_scene_path(const SceneAsset& scene, StringId uri, const char* sceneDir, String& out) {
  const char* text = lookup_string(uri);
  out.assign("");
  if (!is_absolute(text)) {
    out.append(sceneDir != nullptr ? sceneDir : "");
    out.append("/");
    append_with_slashes(out, lookup_string(scene.rootFolder));
    out.append("/");
  }
  append_with_slashes(out, text);
}

void load_scene_dependencies(SceneAsset& scene, const char* sceneDir) {
  load_instance_dependencies(scene, sceneDir);
  load_camera_profiles(scene, sceneDir);
  load_environment_maps(scene, sceneDir);
  load_light_fields(scene, sceneDir);
}

// A sub-scene instance's material override is never requested, and the mesh case asserts that
// every mesh request returns an identifier.
void load_instance_dependencies(SceneAsset& scene, const char* sceneDir) {
  for (uint32_t i = 0; i < scene.instanceArray.size(); ++i) {
    InstanceAsset& instance = scene.instanceArray[i];
    switch (instance.type) {
      case EInstanceType::Mesh: {
        LinearAllocatorScope scratch(memory_globals::get_thread_linear_allocator());
        String path(scratch_allocator(scratch));
        resolve_scene_path(scene, instance.data.mesh.uri, sceneDir, path);
        uint32_t flags = instance.convertAxis ? uint32_t(EMeshFlags::ConvertAxis) : 0;
        // STL files carry one normal per face: they are always smoothed.
        if (instance.smooth || file_type_of_path(path.c_str()) == EFileType::Stl)
          flags |= uint32_t(EMeshFlags::Smooth);
        const AssetId id = request(path.c_str(), EAssetType::Mesh, flags);
        QOR_ASSERT_MSG(id != 0, "Failed to load mesh asset for instance");
        instance.data.mesh.uri = id;
        break;
      }
      case EInstanceType::SubScene:
        load_sub_scene(scene, instance, sceneDir);
        break;
      default:
        break;
    }
    if (instance.type != EInstanceType::SubScene && instance.matOverride.properties != 0) {
      MaterialAsset& m = instance.matOverride;
      request_override_texture(scene, m.albedoTexture, 4, sceneDir);  // sRGB
      request_override_texture(scene, m.normalTexture, 0, sceneDir);
      request_override_texture(scene, m.armTexture, 0, sceneDir);
      request_override_texture(scene, m.emissionTexture, 0, sceneDir);
      // The sampler is requested by its text as it stands, without resolve_scene_path.
      if (m.sampler != 0) m.sampler = request(lookup_string(m.sampler), EAssetType::Sampler, 0);
    }
  }
}

void load_camera_profiles(SceneAsset& scene, const char* sceneDir) {
  for (uint32_t i = 0; i < scene.cameraArray.size(); ++i) {
    CameraAsset& camera = scene.cameraArray[i];
    if (camera.cameraProfileURI == 0) continue;
    // A zero height would divide by zero in the aspect, so such a camera loses its profile
    // reference instead.
    if (camera.resolution.y == 0) {
      QOR_LOG_WARNING(kTag, "Camera %u has a zero height: its profile is not loaded.", i);
      camera.cameraProfileURI = 0;
      continue;
    }
    LinearAllocatorScope scratch(memory_globals::get_thread_linear_allocator());
    String path(scratch_allocator(scratch));
    resolve_scene_path(scene, camera.cameraProfileURI, sceneDir, path);
    // For 1920 × 1080 the aspect 1.77777… becomes the suffix ":1.7778", while the flags carry the
    // float's exact bits; cameras with the same aspect name one profile.
    const float aspect = float(camera.resolution.x) / float(camera.resolution.y);
    char suffix[48];
    std::snprintf(suffix, sizeof(suffix), ":%.4f", double(aspect));
    path.append(suffix);
    uint32_t bits = 0;
    std::memcpy(&bits, &aspect, sizeof(bits));
    camera.cameraProfileURI = request(path.c_str(), EAssetType::CameraProfile, bits);
  }
}

void load_environment_maps(SceneAsset& scene, const char* sceneDir) {
  for (uint32_t i = 0; i < scene.envMapArray.size(); ++i) {
    EnvironmentMapAsset& map = scene.envMapArray[i];
    if (map.texture == 0) continue;
    LinearAllocatorScope scratch(memory_globals::get_thread_linear_allocator());
    String path(scratch_allocator(scratch));
    resolve_scene_path(scene, map.texture, sceneDir, path);
    // The map's layout travels to the IBL kind as the request flags.
    map.texture = request(path.c_str(), EAssetType::Ibl, uint32_t(map.layout));
  }
}

void load_light_fields(SceneAsset& scene, const char* sceneDir) {
  for (uint32_t i = 0; i < scene.lightFieldArray.size(); ++i) {
    LightFieldAsset& field = scene.lightFieldArray[i];
    EAssetType kind;
    if (field.type == ELightFieldType::GaussianField)
      kind = EAssetType::GaussianField;
    else if (field.type == ELightFieldType::SparseGrid)
      kind = EAssetType::SparseGrid;
    else
      continue;
    LinearAllocatorScope scratch(memory_globals::get_thread_linear_allocator());
    String path(scratch_allocator(scratch));
    resolve_scene_path(scene, field.uri, sceneDir, path);
    const AssetId id = request(path.c_str(), kind, 0);
    // Only light fields of the two known types are requested, and a failed request leaves the
    // string reference in place.
    if (id != 0) field.uri = id;
  }
}

}  // namespace qor
