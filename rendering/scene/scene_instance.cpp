// SceneInstance: builds the flat record arrays of a loaded scene (sub-scenes expanded in place, cycles cut
// by the stack of scenes being added), requests the primitive meshes and override materials it owns, and
// gives every reference back on destroy. Records are single allocations from the instance's allocator.
#include "rendering/scene/scene_instance.h"

#include <cinttypes>
#include <cstdio>

#include "assets/asset_db.h"
#include "importers/scene_kind.h"
#include "core/log.h"
#include "core/scene_enum_text.h"
#include "core/transform.h"
#include "core/uuid.h"
#include "rendering/scene/scene_value_limits.h"

namespace qor {
namespace {

// Tag of every message logged here except the zero-count dynamic mesh warning, which is logged
// under "SceneAsset".
constexpr const char* kTag = "Scene Instance";

// Appends `node` to `array`; a record the array cannot take is freed and reported.
template <typename Node>
bool append_node(Allocator* allocator, Vector<Node*>& array, Node* node) {
  // A null node (an allocation that already failed) yields false with no message; when the push
  // fails the node is deleted here, so the caller must not touch it after a false return.
  if (node == nullptr) return false;
  if (array.push_back(node)) return true;
  QOR_LOG_ERROR(kTag, "Out of memory: a scene record was left out.");
  delete_object(allocator, node);
  return false;
}

// Only the first matching pointer is taken out, and the node is not deleted: its memory stays with
// the caller.
template <typename Node>
void remove_node(Vector<Node*>& array, Node* node) {
  for (uint32_t i = 0; i < array.size(); ++i) {
    if (array[i] == node) {
      array.erase(&array[i]);
      return;
    }
  }
}

// Deletes every node, then shrinks to zero, so a later call finds an empty array. destroy() relies
// on this: it calls free_nodes() and then deletes this, whose destructor calls free_nodes() again.
template <typename Node>
void free_array(Allocator* allocator, Vector<Node*>& array) {
  for (uint32_t i = 0; i < array.size(); ++i) delete_object(allocator, array[i]);
  array.shrink(0);
}

// A copy of a scene record in a fresh node, appended to its array.
template <typename Node, typename Record>
void add_copies(SceneInstance& self, const Vector<Record>& records, bool (SceneInstance::*add)(Node*)) {
  // A failed allocation is logged and skipped. The add method handles a failed append by freeing
  // the node, and its result is ignored, so the loop goes on to the next record.
  for (uint32_t i = 0; i < records.size(); ++i) {
    Node* node = new_object<Node>(self.mAllocator);
    if (node == nullptr) {
      QOR_LOG_ERROR(kTag, "Out of memory: a scene record was left out.");
      continue;
    }
    node->asset = records[i];
    (self.*add)(node);
  }
}

}  // namespace

// Each node gets a fresh uuid when it is built. Instance ids also name the in-memory material
// override assets, so each override name differs.
InstanceNode::InstanceNode() : id(generate_uuid()) {}
LightNode::LightNode() : id(generate_uuid()) {}
CameraNode::CameraNode() : id(generate_uuid()) {}
EnvironmentMapNode::EnvironmentMapNode() : id(generate_uuid()) {}
LightFieldNode::LightFieldNode() : id(generate_uuid()) {}

SceneInstance::SceneInstance(Allocator* allocator)
    : mAllocator(allocator),
      mInstances(allocator),
      mLights(allocator),
      mEnvironmentMaps(allocator),
      mLightFields(allocator),
      mCameras(allocator),
      mAnimation(allocator),
      mSceneStack(allocator) {}

// The destructor only frees the records. Asset references held by instances and mSceneAsset are
// given back only through destroy() or release_instance_assets().
SceneInstance::~SceneInstance() { free_nodes(); }

// Returns nullptr when the path or allocator is missing, there is no database, the request fails
// (id 0) or the scene is not loaded. After a successful request, both failure exits release the
// reference taken.
SceneInstance* SceneInstance::create(const char* path, Allocator* allocator) {
  if (path == nullptr || allocator == nullptr) {
    QOR_LOG_ERROR(kTag, "create: a scene path and an allocator are required.");
    return nullptr;
  }
  AssetDB* db = AssetDB::get();
  if (db == nullptr) return nullptr;
  const AssetId id = db->request_asset(path, EAssetType::Scene, -1, kEmptyAssetPayload, 0, true);
  if (id == 0) return nullptr;
  const SceneAsset* asset = loaded_scene_asset(db->get_asset_info(id));
  if (asset == nullptr) {
    // The reference taken above goes back, so a later request loads the file again.
    db->release_asset(id, true);
    return nullptr;
  }
  SceneInstance* scene = new_object<SceneInstance>(allocator, allocator);
  if (scene == nullptr) {
    QOR_LOG_ERROR(kTag, "Out of memory: the scene instance of %s was not created.", path);
    db->release_asset(id, true);
    return nullptr;
  }
  // Placed at the origin with the identity rotation (w = 1) and unit scale, so the scene's own
  // instance transforms are used as stored.
  scene->add_scene(*asset, float3{0.0f, 0.0f, 0.0f},
                   quaternion{0.0f, 0.0f, 0.0f, 1.0f}, float3{1.0f, 1.0f, 1.0f});
  // The instance keeps the scene reference until destroy() gives it back.
  scene->mSceneAsset = id;
  return scene;
}

// Order matters. Instance references are released while the nodes still exist, then the scene
// asset, then the nodes. Last, this object is deleted, so the pointer is dangling once the call
// returns.
void SceneInstance::destroy() {
  release_instance_assets();
  if (mSceneAsset != 0) {
    AssetDB* db = AssetDB::get();
    if (db != nullptr) db->release_asset(mSceneAsset, true);
    mSceneAsset = 0;
  }
  free_nodes();
  delete_object(mAllocator, this);
}

void SceneInstance::add_usable_lights(const SceneAsset& scene) {
  for (uint32_t i = 0; i < scene.lightArray.size(); ++i) {
    // Lights that report_light_usable rejects get no record. The index passed is the light's place
    // in this scene's array, for its messages.
    if (!report_light_usable(scene.lightArray[i], i)) continue;
    LightNode* node = new_object<LightNode>(mAllocator);
    if (node == nullptr) {
      QOR_LOG_ERROR(kTag, "Out of memory: a scene record was left out.");
      continue;
    }
    node->asset = scene.lightArray[i];
    add_light(node);
  }
}

void SceneInstance::add_scene(const SceneAsset& scene, const float3& parentPosition,
                              const quaternion& parentRotation, const float3& parentScale) {
  // If the stack cannot grow, nothing of this scene is added, not even its lights or cameras.
  if (!mSceneStack.push_back(&scene)) {
    QOR_LOG_ERROR(kTag, "Out of memory: a scene was left out.");
    return;
  }
  // Entry i becomes the mInstances index of this scene's instance i, or stays kNoRecord. Example:
  // instances {skipped, kept} with two earlier records give {kNoRecord, 2}.
  Vector<uint32_t> records(mAllocator);
  add_instances(scene, parentPosition, parentRotation, parentScale, &records);
  add_usable_lights(scene);
  // Taken before this scene's cameras are appended, so its camera tracks map to the right records.
  // After one earlier scene with two cameras, firstCamera is 2.
  const uint32_t firstCamera = mCameras.size();
  add_copies<CameraNode>(*this, scene.cameraArray, &SceneInstance::add_camera);
  for (uint32_t i = firstCamera; i < mCameras.size(); ++i) report_camera_limits(mCameras[i]->asset, i);
  // Must follow add_instances and the camera copies, because the placement refers to the record
  // indices they just produced.
  build_animation(scene, ScenePlacement{&records, firstCamera, parentPosition, parentRotation, parentScale});
  add_copies<EnvironmentMapNode>(*this, scene.envMapArray, &SceneInstance::add_environment_map);
  for (uint32_t i = 0; i < scene.lightFieldArray.size(); ++i) {
    const LightFieldAsset& field = scene.lightFieldArray[i];
    // Light fields with a uri of 0 get no record.
    if (field.uri == 0) continue;
    LightFieldNode* node = new_object<LightFieldNode>(mAllocator);
    if (node == nullptr) {
      QOR_LOG_ERROR(kTag, "Out of memory: a scene record was left out.");
      continue;
    }
    node->asset = field;
    add_light_field(node);
  }
  // Pops this scene. Nested add_scene calls push and pop in order, so the stack always holds the
  // chain of scenes being expanded.
  mSceneStack.shrink(mSceneStack.size() - 1);
}

void SceneInstance::add_instances(const SceneAsset& scene, const float3& parentPosition,
                                  const quaternion& parentRotation, const float3& parentScale,
                                  Vector<uint32_t>* records) {
  // The database is looked up when a record first needs it (a scene of dynamic meshes needs none).
  AssetDB* db = nullptr;
  bool dbLooked = false;
  // The lambda remembers that it looked, so AssetDB::get runs at most once per call, even when it
  // returns null.
  auto database = [&]() {
    if (!dbLooked) db = AssetDB::get();
    dbLooked = true;
    return db;
  };
  // Entry i of `records` is written for instance i before the next one starts (kNoRecord until it has one).
  for (uint32_t i = 0; i < scene.instanceArray.size(); ++i) {
    const InstanceAsset& asset = scene.instanceArray[i];
    // The entry is pushed only while the list is exactly i long. After one failed push the list
    // stops growing, so later instances get no entry, and the i < size() check below keeps them
    // out of the animation instead of shifting columns.
    if (records != nullptr && records->size() == i && !records->push_back(kNoRecord))
      QOR_LOG_ERROR(kTag, "Out of memory: the animation of instance %u was left out.", i);
    switch (asset.type) {
      case EInstanceType::Primitive:
      case EInstanceType::DynamicMesh:
      case EInstanceType::Mesh: {
        if (asset.type == EInstanceType::DynamicMesh &&
            (asset.data.dynamicMesh.numVertices == 0 || asset.data.dynamicMesh.numTriangles == 0)) {
          QOR_LOG_WARNING("SceneAsset", "Instance of type DynamicMesh has a vertex count or triangle count of 0.");
          // A skipped dynamic mesh keeps its kNoRecord entry, so the instances after it stay in
          // their own columns.
          continue;
        }
        InstanceNode* node = new_object<InstanceNode>(mAllocator);
        if (node == nullptr) {
          QOR_LOG_ERROR(kTag, "Out of memory: a scene record was left out.");
          continue;
        }
        compose_transforms(asset.position, asset.rotation, asset.scale, parentPosition, parentRotation,
                           parentScale, node->position, node->rotation, node->scale);
        if (asset.type == EInstanceType::Primitive) {
          if (database() != nullptr)
            node->meshAsset = db->request_asset(primitive_type_to_string(asset.data.primitive.type),
                                                EAssetType::Primitive, -1, kEmptyAssetPayload, 0, true);
          // Set even when no database was found or the request failed. Release paths also check
          // meshAsset != 0, so an id of 0 is never released.
          node->ownsMeshAsset = 1;
        } else if (asset.type == EInstanceType::Mesh) {
          // A mesh uri is borrowed: ownsMeshAsset stays 0, and no release path gives it back.
          node->meshAsset = asset.data.mesh.uri;
        } else {
          node->dynamic = 1;
          node->numVertices = asset.data.dynamicMesh.numVertices;
          node->numTriangles = asset.data.dynamicMesh.numTriangles;
        }
        if (asset.matOverride.properties != 0 && database() != nullptr) {
          // The material kind copies the record into its own during the request.
          MaterialAsset copy = asset.matOverride;
          char name[64];
          // PRIu64 matches the 64-bit node id, and 64 bytes hold the prefix plus a maximum of 20
          // digits.
          std::snprintf(name, sizeof(name), "mem:material_override_%" PRIu64, node->id);
          node->materialOverride = db->request_asset(
              name, EAssetType::Material, -1, AssetPayload{uint32_t(sizeof(MaterialAsset)), &copy}, 0, true);
        }
        // A record the array cannot take gives its references back.
        if (add_instance(node) && records != nullptr && i < records->size()) (*records)[i] = mInstances.size() - 1;
        break;
      }
      // A sub-scene instance keeps kNoRecord here. Its own add_scene call builds the animation of
      // its records with its own list.
      case EInstanceType::SubScene: {
        if (database() == nullptr) break;
        const SceneAsset* sub = loaded_scene_asset(db->get_asset_info(asset.data.subScene.uri));
        if (sub == nullptr) break;  // a sub-scene that did not load adds nothing
        bool cycle = false;
        // The whole stack is searched, so any ancestor counts, not just the parent. With A
        // including B including A, the stack is {A, B} when A comes up again.
        for (uint32_t s = 0; s < mSceneStack.size(); ++s) cycle |= mSceneStack[s] == sub;
        if (cycle) {
          const AssetIdParts parts = parse_asset_id(asset.data.subScene.uri, mAllocator);
          QOR_LOG_ERROR(kTag, "Sub-scene %s includes itself; its instance was left out.", parts.name.c_str());
          break;
        }
        // The sub-scene is placed by its own instance's transform, not composed with this level's.
        add_scene(*sub, asset.position, asset.rotation, asset.scale);
        break;
      }
      default:
        break;
    }
  }
}

bool SceneInstance::add_instance(InstanceNode* node) {
  if (node == nullptr) return false;
  if (mInstances.push_back(node)) return true;
  QOR_LOG_ERROR(kTag, "Out of memory: a scene record was left out.");
  AssetDB* db = AssetDB::get();
  if (db != nullptr) {
    // Only references this node took are given back: an owned primitive and a material override,
    // never a borrowed mesh uri.
    if (node->ownsMeshAsset != 0 && node->meshAsset != 0) db->release_asset(node->meshAsset, true);
    if (node->materialOverride != 0) db->release_asset(node->materialOverride, true);
  }
  delete_object(mAllocator, node);
  return false;
}
bool SceneInstance::add_light(LightNode* node) { return append_node(mAllocator, mLights, node); }
bool SceneInstance::add_camera(CameraNode* node) { return append_node(mAllocator, mCameras, node); }
bool SceneInstance::add_environment_map(EnvironmentMapNode* node) {
  return append_node(mAllocator, mEnvironmentMaps, node);
}
bool SceneInstance::add_light_field(LightFieldNode* node) { return append_node(mAllocator, mLightFields, node); }

void SceneInstance::remove_instance(InstanceNode* node) { remove_node(mInstances, node); }
void SceneInstance::remove_light(LightNode* node) { remove_node(mLights, node); }
void SceneInstance::remove_camera(CameraNode* node) { remove_node(mCameras, node); }

uint32_t SceneInstance::release_instance_assets() {
  // The database is looked up only when there are records. Ids are zeroed after release, so a
  // second call releases nothing twice.
  AssetDB* db = mInstances.size() != 0 ? AssetDB::get() : nullptr;
  for (uint32_t i = 0; i < mInstances.size(); ++i) {
    InstanceNode* node = mInstances[i];
    if (node->ownsMeshAsset == 1) {
      if (db != nullptr && node->meshAsset != 0) db->release_asset(node->meshAsset, true);
      node->meshAsset = 0;
    }
    if (node->materialOverride != 0) {
      if (db != nullptr) db->release_asset(node->materialOverride, true);
      node->materialOverride = 0;
    }
  }
  // Returns the number of instance records visited, not the number of references released.
  return mInstances.size();
}

void SceneInstance::free_nodes() {
  free_array(mAllocator, mInstances);
  free_array(mAllocator, mLights);
  free_array(mAllocator, mEnvironmentMaps);
  free_array(mAllocator, mLightFields);
  free_array(mAllocator, mCameras);
}

}  // namespace qor
