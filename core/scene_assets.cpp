// Deep copies and release order of the two scene records that own storage. Every array copy goes through
// Vector's deep copy, so no two records ever share a block and an assignment frees only what it owned.
#include "core/scene_assets.h"

#include <utility>

namespace qor {

SceneAsset::SceneAsset(Allocator* a)
    : allocator(a),
      instanceArray(a),
      lightArray(a),
      cameraArray(a),
      envMapArray(a),
      animationArray(a),
      lightFieldArray(a) {}

SceneAsset& SceneAsset::operator=(const SceneAsset& other) {
  if (this == &other) return *this;
  release_arrays();
  allocator = other.allocator;
  version = other.version;
  rootFolder = other.rootFolder;
  instanceArray = other.instanceArray;
  lightArray = other.lightArray;
  cameraArray = other.cameraArray;
  envMapArray = other.envMapArray;
  animationArray = other.animationArray;
  lightFieldArray = other.lightFieldArray;
  return *this;
}

SceneAsset& SceneAsset::operator=(SceneAsset&& other) noexcept {
  if (this == &other) return *this;
  release_arrays();
  allocator = other.allocator;
  version = other.version;
  rootFolder = other.rootFolder;
  instanceArray = std::move(other.instanceArray);
  lightArray = std::move(other.lightArray);
  cameraArray = std::move(other.cameraArray);
  envMapArray = std::move(other.envMapArray);
  animationArray = std::move(other.animationArray);
  lightFieldArray = std::move(other.lightFieldArray);
  return *this;
}

SceneAsset::~SceneAsset() { release_arrays(); }

void SceneAsset::release_arrays() {
  lightFieldArray.free();
  animationArray.free();  // each animation returns its frames as it is destroyed
  envMapArray.free();
  cameraArray.free();
  lightArray.free();
  instanceArray.free();
}

}  // namespace qor
