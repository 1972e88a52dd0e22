// The storage rules of the SDK's records that own arrays (sdk_records.h): abandoning an ended run's arrays
// and assigning an animation element without losing its frames on failure.
#include "bindings/sdk/sdk_records.h"

#include <algorithm>
#include <new>
#include <utility>

namespace qor::bindings {

void RecordTraits<AnimationAsset>::abandon_storage(AnimationAsset& animation) { abandon(animation.frameArray); }

void RecordTraits<SceneAsset>::abandon_storage(SceneAsset& scene) {
  // The animations' frames lie in the abandoned storage too; nothing of it is read.
  abandon(scene.instanceArray);
  abandon(scene.lightArray);
  abandon(scene.cameraArray);
  abandon(scene.envMapArray);
  abandon(scene.animationArray);
  abandon(scene.lightFieldArray);
}

void RecordTraits<AnimationAsset>::assign(AnimationAsset& element, const AnimationAsset& value) {
  Vector<FrameAsset> frames(element.frameArray.allocator());
  if (!frames.resize(value.frameArray.size())) throw std::bad_alloc();
  std::copy(value.frameArray.begin(), value.frameArray.end(), frames.begin());
  element.allocator = value.allocator;
  element.uuid = value.uuid;
  element.targetUUID = value.targetUUID;
  element.type = value.type;
  std::swap(element.frameArray, frames);  // the old frames leave with `frames`
}

}  // namespace qor::bindings
