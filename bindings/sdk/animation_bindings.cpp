// EAnimationType, TransformFrameData, FrameAsset and AnimationAsset. None can be constructed from Python: a
// track comes from a scene as a deep copy that owns its frames (run-owned, like every record with storage),
// a frame from a track as a plain copy. `frameArray` reads as a list of frame copies and assigning a
// sequence of frames replaces them all; the indexed frame accessors do the same one frame at a time.
#include <nanobind/stl/vector.h>

#include <algorithm>
#include <vector>

#include "bindings/common/binding_conventions.h"
#include "bindings/sdk/sdk_bindings.h"

namespace qor::sdk {

void register_animation_bindings(nb::module_& m) {
  def_enum<EAnimationType>(
      m, "EAnimationType", "Kind of property animated by an AnimationAsset.",
      {{"Transform", EAnimationType::Transform,
        "Animates the world-space transform (position and rotation) of the target."}},
      ExportMembers::No);

  nb::class_<TransformFrameData> transform(m, "TransformFrameData", "Transform sample at a single animation frame.");
  def_value(transform, "position", &TransformFrameData::position, "World-space position at this frame.");
  def_value(transform, "rotation", &TransformFrameData::rotation, "World-space rotation at this frame.");

  nb::class_<FrameAsset> frame(
      m, "FrameAsset",
      "A single keyframe of an animation. The active fields depend on the parent AnimationAsset's 'type'.");
  def_value(frame, "timeStamp", &FrameAsset::timeStamp, "Frame timestamp in seconds.");
  // Copies in and out: a FrameAsset does not know its track, so nothing checks the track's type.
  frame.def_prop_rw(
      "transform_position", [](const FrameAsset& f) { return f.transform.position; },
      [](FrameAsset& f, const float3& value) { f.transform.position = value; },
      "Position component of a transform keyframe. Valid only when the parent animation's type is Transform.");
  frame.def_prop_rw(
      "transform_rotation", [](const FrameAsset& f) { return f.transform.rotation; },
      [](FrameAsset& f, const quaternion& value) { f.transform.rotation = value; },
      "Rotation component of a transform keyframe. Valid only when the parent animation's type is Transform.");

  using A = RunOwned<AnimationAsset>;
  nb::class_<A> cls(m, "AnimationAsset", "An animation track bound to a target asset by UUID.");
  def_value(cls, "uuid", &AnimationAsset::uuid, "Unique identifier of the animation asset.");
  def_value(cls, "targetUUID", &AnimationAsset::targetUUID, "UUID of the asset driven by this animation.");
  def_value(cls, "type", &AnimationAsset::type, "Kind of property this animation drives.");
  cls.def_prop_rw(
      "frameArray",
      [](A& self) {
        require_run(self.run);
        return std::vector<FrameAsset>(self.frameArray.begin(), self.frameArray.end());
      },
      [](A& self, const std::vector<FrameAsset>& frames) {
        require_run(self.run);
        if (frames.size() > UINT32_MAX) throw nb::type_error("Qor SDK: more than 4294967295 frames.");
        Vector<FrameAsset> copy(self.frameArray.allocator());
        if (!copy.resize(static_cast<uint32_t>(frames.size()))) throw std::bad_alloc();
        std::copy(frames.begin(), frames.end(), copy.begin());
        std::swap(self.frameArray, copy);  // the old frames leave with `copy`
      },
      "Underlying vector of keyframes; prefer the indexed 'frame' accessors.");
  def_array(cls, "frame", &AnimationAsset::frameArray,
            {"Return the frame at the given index. A FrameAsset is a single keyframe of this animation.",
             "Replace the frame at the given index. A FrameAsset is a single keyframe of this animation.",
             "Resize the frame array to the given length.", "Return the number of frame entries."});
}

}  // namespace qor::sdk
