// Keyframed scene animation: per frame, one table of instance transforms and one of camera transforms,
// frames a fixed 0.01 s apart (keyframe f sits at f x 0.01 s whatever its time stamp says). Sampling is a
// table look-up plus one interpolation per column (positions linearly, rotations by slerp): instances loop
// over the animation's length, cameras clamp to it. Only position and rotation are animated.
// Main thread only. Every table lives on the allocator given at construction.
#pragma once

#include <cstdint>

#include "core/allocator.h"
#include "core/scene_assets.h"
#include "core/vector.h"

namespace qor {

// The transforms of one frame, one per column.
struct FrameTransforms {
  Allocator* mAllocator;
  Vector<TransformFrameData> mTransforms;  // new entries: position (0, 0, 0), rotation (0, 0, 0, 1)

  explicit FrameTransforms(Allocator* allocator) : mAllocator(allocator), mTransforms(allocator) {}
  FrameTransforms(const FrameTransforms& other) = default;
  FrameTransforms& operator=(const FrameTransforms& other) = default;
  ~FrameTransforms() = default;

  // out[i] = lerp / slerp of this[i] and next[i] by `weight`. When the two frames hold different numbers of
  // transforms: WARNING "interpolate: Number of transforms does not match" (tag "FrameTransforms") and `out`
  // is left as it was. `out` may not be this or next.
  void interpolate(const FrameTransforms& next, float weight, FrameTransforms& out) const;
};

inline constexpr float kSceneAnimationFrameDuration = 0.01f;  // seconds between keyframes

// Which two frames a time falls between, and how far along.
struct FrameSample {
  int32_t current = 0;
  int32_t next = 0;
  float weight = 0.0f;
};

class SceneAnimation {
 public:
  explicit SceneAnimation(Allocator* allocator);
  ~SceneAnimation() = default;  // the tables free their frames
  SceneAnimation(const SceneAnimation&) = delete;
  SceneAnimation& operator=(const SceneAnimation&) = delete;

  // Stores the four values and resizes both tables to `frameCount` frames (new frames empty; kept frames
  // keep their content). False (ERROR, tag "Scene Instance", no frames left) when a count is negative or
  // the tables cannot be allocated.
  bool init(int32_t frameCount, uint32_t instanceCount, uint32_t cameraCount, float frameDuration);

  // Frame `f` of a table. An index below 0 or at or past the frame count logs "Keyframe index out of
  // bounds" through the assertion path and answers a scratch frame (never memory outside the table).
  FrameTransforms& instance_frame(int32_t f);
  FrameTransforms& camera_frame(int32_t f);
  const FrameTransforms& instance_frame(int32_t f) const { return const_cast<SceneAnimation*>(this)->instance_frame(f); }
  const FrameTransforms& camera_frame(int32_t f) const { return const_cast<SceneAnimation*>(this)->camera_frame(f); }

  // Column `column` of every frame below the frame count = the animation's keyframe of that frame (only the
  // keyframes the animation has, and only columns inside the frame).
  void set_instance_track(uint32_t column, const AnimationAsset& animation);
  void set_camera_track(uint32_t column, const AnimationAsset& animation);

  bool has_frames() const { return mFrameCount > 0; }
  int32_t frame_count() const { return mFrameCount; }
  uint32_t instance_count() const { return mInstanceCount; }
  uint32_t camera_count() const { return mCameraCount; }
  float frame_duration() const { return mFrameDuration; }

  // The frames around time `t`: looped over the animation's length (negative times count back from the
  // end), or clamped to it (NaN as 0). One keyframe (length 0) always gives frame 0; a looped time that is
  // not finite gives frame 0 with weight 0.
  FrameSample looped_sample(float t) const;
  FrameSample clamped_sample(float t) const;
  // interpolate() of the two frames around `t` into `out`; nothing happens without frames.
  void sample_instances(float t, FrameTransforms& out) const;
  void sample_cameras(float t, FrameTransforms& out) const;

  // A transform array kept between updates, so sampling every frame allocates only the first time.
  FrameTransforms& scratch() { return mScratch; }

  Allocator* mAllocator;
  int32_t mFrameCount = 0;  // 0: no animation
  uint32_t mInstanceCount = 0;
  uint32_t mCameraCount = 0;
  float mFrameDuration = kSceneAnimationFrameDuration;
  Vector<FrameTransforms> mInstanceFrames;  // element j of frame f: instance j at time f x mFrameDuration
  Vector<FrameTransforms> mCameraFrames;    // element k of frame f: camera k

 private:
  FrameTransforms& frame_of(Vector<FrameTransforms>& table, int32_t f);
  static void set_track(Vector<FrameTransforms>& table, int32_t frameCount, uint32_t column,
                        const AnimationAsset& animation);

  FrameTransforms mScratch;
  FrameTransforms mInvalidFrame;  // answered, empty, for an index outside the tables
};

}  // namespace qor
