// The SDK's records that own storage, as the shared binding conventions see them: an animation owns its
// frames and a scene owns its arrays (the animations' frames among them). Animations are array elements whose
// Python objects are run-owned copies; an ended run's storage is abandoned, never freed.
// Included by sdk_bindings.h, so every file that binds these records sees these forms.
#pragma once

#include "bindings/common/binding_conventions.h"
#include "core/scene_assets.h"

namespace qor::bindings {

template <>
struct RecordTraits<AnimationAsset> {
  using PythonType = RunOwned<AnimationAsset>;
  static void abandon_storage(AnimationAsset& animation);
  static bool copy_is_complete(const AnimationAsset& copy, const AnimationAsset& source) {
    return copy.frameArray.size() == source.frameArray.size();
  }
  // The element keeps its own frame allocator and gets a copy of the value's frames, built before the old
  // frames are released: MemoryError leaves the element as it was.
  static void assign(AnimationAsset& element, const AnimationAsset& value);
};

template <>
struct RecordTraits<SceneAsset> {
  using PythonType = SceneAsset;  // never an array element
  static void abandon_storage(SceneAsset& scene);
  static bool copy_is_complete(const SceneAsset&, const SceneAsset&) { return true; }
  static void assign(SceneAsset& element, const SceneAsset& value) { element = value; }
};

}  // namespace qor::bindings
