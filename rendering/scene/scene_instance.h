// SceneInstance: the renderer's runtime form of one loaded scene asset. The scene (and, recursively, the
// scenes its sub-scene instances name) is flattened into five arrays of small records (instances with world
// transforms and the assets they draw, and copies of the lights, environment maps, light fields and
// cameras) plus the animation tables that move instances over time.
//
// Rules of use:
// - Main thread only, with the asset database and the string cache up. `create` loads the scene through the
//   asset database; `destroy` gives back every reference `create` took (the scene asset, the primitive
//   meshes and the override materials it requested itself), frees the records and the object.
// - Array order is build order and part of the interface: the rendering scene makes entity k from instance
//   record k, and scene references are resolved by walking the scene's instances in the same order, a
//   sub-scene instance standing for the sub-scene's instances in place.
// - Records keep their addresses while the SceneInstance lives (one allocation each); consumers may keep
//   pointers to them. The arrays never change size after the build; animation rewrites transforms in place.
// - A record at an index at or past its array's count is reported ("i < mSize") and answered as null.
#pragma once

#include <cstdint>

#include "assets/asset_types.h"
#include "core/allocator.h"
#include "core/math_types.h"
#include "core/scene_assets.h"
#include "core/vector.h"
#include "rendering/scene/scene_animation.h"

namespace qor {

// One rendered instance.
struct InstanceNode {
  uint64_t id;                                     // fresh from generate_uuid
  float3 position{0.0f, 0.0f, 0.0f};               // world position
  quaternion rotation{0.0f, 0.0f, 0.0f, 1.0f};     // world rotation
  float3 scale{1.0f, 1.0f, 1.0f};                  // world scale
  uint8_t dynamic = 0;                             // 1: geometry streamed in at run time
  AssetId meshAsset = 0;                           // mesh or primitive asset; 0 for a dynamic mesh
  uint8_t ownsMeshAsset = 0;                       // 1: requested here (primitives), released by destroy
  uint32_t numVertices = 0;                        // dynamic mesh only
  uint32_t numTriangles = 0;                       // dynamic mesh only
  AssetId materialOverride = 0;                    // override material asset, released by destroy; 0: none

  InstanceNode();
};

// Copies of the scene's records, each with a fresh id. Default construction gives the record's defaults.
struct LightNode {
  uint64_t id;
  LightAsset asset;
  LightNode();
};
struct CameraNode {
  uint64_t id;
  CameraAsset asset;
  CameraNode();
};
struct EnvironmentMapNode {
  uint64_t id;
  EnvironmentMapAsset asset;
  EnvironmentMapNode();
};
struct LightFieldNode {
  uint64_t id;
  LightFieldAsset asset;
  LightFieldNode();
};

inline constexpr uint32_t kNoRecord = 0xFFFFFFFFu;

// Where add_scene put one scene's content: the instance record each of the scene's instances became
// (kNoRecord for one that made none: a skipped dynamic mesh, a sub-scene, which stands for several, or a
// record left out), the scene's first camera record and the transform its instances were placed by. The
// scene's animation tracks follow it, so a track moves the record its target became.
struct ScenePlacement {
  const Vector<uint32_t>* records = nullptr;  // indexed like the scene's instanceArray; may be shorter
  uint32_t firstCamera = 0;
  float3 position{0.0f, 0.0f, 0.0f};
  quaternion rotation{0.0f, 0.0f, 0.0f, 1.0f};
  float3 scale{1.0f, 1.0f, 1.0f};

  uint32_t record_of(uint32_t instance) const {
    return records != nullptr && instance < records->size() ? (*records)[instance] : kNoRecord;
  }
};

class SceneInstance {
 public:
  // Requests the scene asset named by `path` (kind scene, loaded now) and builds the instance from it on
  // `allocator`. Null when the scene did not become Ready (its reference is given back) or an argument is
  // null; the caller reports the failed load.
  static SceneInstance* create(const char* path, Allocator* allocator);
  // Releases the asset references, frees every record, the arrays and the object. The pointer is invalid
  // afterwards.
  void destroy();

  // Construction as `create` does it: everything empty, mSceneAsset 0. Public for tests that build by hand.
  explicit SceneInstance(Allocator* allocator);
  ~SceneInstance();
  SceneInstance(const SceneInstance&) = delete;
  SceneInstance& operator=(const SceneInstance&) = delete;

  // Appends the content of one scene asset: its instances (with sub-scenes expanded in place), then lights,
  // cameras, animation tables, environment maps and light fields (those with uri 0 skipped). Instances get
  // compose_transforms(child, parent); a sub-scene's content is placed by its own instance's transform
  // alone, at any depth. A sub-scene that names a scene already being added above it is left out with an
  // ERROR (tag "Scene Instance"), so the recursion always ends. A light the renderer cannot use (see
  // scene_value_limits.h) is left out and a camera's planes and samples per pixel are brought within limits,
  // each with one WARNING.
  void add_scene(const SceneAsset& scene, const float3& parentPosition, const quaternion& parentRotation,
                 const float3& parentScale);
  // The instance step of add_scene. `records`, when given, receives one entry per instance of the scene: the
  // index of the record it became, or kNoRecord.
  void add_instances(const SceneAsset& scene, const float3& parentPosition, const quaternion& parentRotation,
                     const float3& parentScale, Vector<uint32_t>* records = nullptr);

  // The light step of add_scene: a copy of each usable light.
  void add_usable_lights(const SceneAsset& scene);

  // Append a record pointer (a null pointer is ignored); false when the array cannot grow.
  bool add_instance(InstanceNode* node);
  bool add_light(LightNode* node);
  bool add_camera(CameraNode* node);
  bool add_environment_map(EnvironmentMapNode* node);
  bool add_light_field(LightFieldNode* node);
  // Erase a record pointer, moving later ones down; a pointer not in the array changes nothing. The record
  // is not freed.
  void remove_instance(InstanceNode* node);
  void remove_light(LightNode* node);
  void remove_camera(CameraNode* node);

  // Releases the primitive and override-material references of every instance record and zeroes those
  // ids; answers the instance count.
  uint32_t release_instance_assets();
  // Frees every record of the five arrays and sets their sizes to 0.
  void free_nodes();

  // Animation (scene_animation.cpp). build_animation fills the tables from the scene's animations (called
  // by add_scene after the cameras, with where the scene's records went); update_animation writes the looped
  // sample at `time` seconds into the instance records; apply_camera_animation writes the clamped sample into
  // the camera records' copies.
  void build_animation(const SceneAsset& scene, const ScenePlacement& placement);
  void update_animation(float time);
  void apply_camera_animation(float time);

  // Accessors.
  AssetId scene_asset() const { return mSceneAsset; }
  uint32_t instance_count() const { return mInstances.size(); }
  uint32_t light_count() const { return mLights.size(); }
  uint32_t environment_map_count() const { return mEnvironmentMaps.size(); }
  uint32_t light_field_count() const { return mLightFields.size(); }
  uint32_t camera_count() const { return mCameras.size(); }
  InstanceNode* const* instances() const { return mInstances.data(); }
  LightNode* const* lights() const { return mLights.data(); }
  EnvironmentMapNode* const* environment_maps() const { return mEnvironmentMaps.data(); }
  LightFieldNode* const* light_fields() const { return mLightFields.data(); }
  CameraNode* const* cameras() const { return mCameras.data(); }
  InstanceNode* instance(uint32_t i) const { return mInstances[i]; }
  LightNode* light(uint32_t i) const { return mLights[i]; }
  EnvironmentMapNode* environment_map(uint32_t i) const { return mEnvironmentMaps[i]; }
  LightFieldNode* light_field(uint32_t i) const { return mLightFields[i]; }
  CameraNode* camera(uint32_t i) const { return mCameras[i]; }
  SceneAnimation& animation() { return mAnimation; }
  const SceneAnimation& animation() const { return mAnimation; }

  Allocator* mAllocator;
  AssetId mSceneAsset = 0;
  Vector<InstanceNode*> mInstances;
  Vector<LightNode*> mLights;
  Vector<EnvironmentMapNode*> mEnvironmentMaps;
  Vector<LightFieldNode*> mLightFields;
  Vector<CameraNode*> mCameras;
  SceneAnimation mAnimation;

 private:
  // The scenes being added, outermost first: a sub-scene whose scene is here closes a cycle.
  Vector<const SceneAsset*> mSceneStack;
};

}  // namespace qor
