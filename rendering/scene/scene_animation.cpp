// Scene animation: the frame tables built from a scene's keyframe tracks, their sampling (looped for
// instances, clamped for cameras) and the SceneInstance operations that fill and apply them. Sampling turns
// a time into two frame indices without ever converting a NaN or out-of-range float to an integer.
#include "rendering/scene/scene_animation.h"

#include <cmath>

#include "core/log.h"
#include "core/quaternion.h"
#include "core/transform.h"
#include "rendering/scene/scene_instance.h"

namespace qor {
namespace {

constexpr const char* kTag = "Scene Instance";

// Index of the frame at x frames in, truncated toward zero and clamped to 0..last (NaN gives 0).
int32_t frame_at(float x, int32_t last) {
  if (!(x > 0.0f)) return 0;
  if (x >= float(last)) return last;
  return int32_t(x);
}

FrameSample sample_at(float x, int32_t last) {
  FrameSample s;
  s.current = frame_at(x, last);
  s.next = s.current + 1 > last ? last : s.current + 1;
  s.weight = x - float(s.current);
  return s;
}

}  // namespace

void FrameTransforms::interpolate(const FrameTransforms& next, float weight, FrameTransforms& out) const {
  const uint32_t n = mTransforms.size();
  if (n != next.mTransforms.size()) {
    QOR_LOG_WARNING("FrameTransforms", "interpolate: Number of transforms does not match");
    return;
  }
  if (!out.mTransforms.resize(n)) {
    QOR_LOG_ERROR("FrameTransforms", "interpolate: Out of memory.");
    return;
  }
  const TransformFrameData* a = mTransforms.data();
  const TransformFrameData* b = next.mTransforms.data();
  TransformFrameData* o = out.mTransforms.data();
  const float keep = 1.0f - weight;
  for (uint32_t i = 0; i < n; ++i) {
    o[i].position = float3{keep * a[i].position.x + weight * b[i].position.x,
                           keep * a[i].position.y + weight * b[i].position.y,
                           keep * a[i].position.z + weight * b[i].position.z};
    o[i].rotation = slerp(a[i].rotation, b[i].rotation, weight);
  }
}

SceneAnimation::SceneAnimation(Allocator* allocator)
    : mAllocator(allocator),
      mInstanceFrames(allocator),
      mCameraFrames(allocator),
      mScratch(allocator),
      mInvalidFrame(allocator) {}

bool SceneAnimation::init(int32_t frameCount, uint32_t instanceCount, uint32_t cameraCount, float frameDuration) {
  mFrameCount = frameCount;
  mInstanceCount = instanceCount;
  mCameraCount = cameraCount;
  mFrameDuration = frameDuration;
  const uint32_t frames = frameCount > 0 ? uint32_t(frameCount) : 0u;
  if (frameCount < 0 || !mInstanceFrames.resize(frames) || !mCameraFrames.resize(frames)) {
    QOR_LOG_ERROR(kTag, "The animation of %d frames could not be built.", frameCount);
    mInstanceFrames.shrink(0);
    mCameraFrames.shrink(0);
    mFrameCount = 0;
    return false;
  }
  return true;
}

FrameTransforms& SceneAnimation::frame_of(Vector<FrameTransforms>& table, int32_t f) {
  QOR_ASSERT_MSG(f >= 0 && f < mFrameCount, "Keyframe index out of bounds");
  const uint32_t index = f < 0 ? 0xFFFFFFFFu : uint32_t(f);
  if (index < table.size()) return table[index];
  (void)table.at(index);  // reports "i < mSize"
  mInvalidFrame.mTransforms.shrink(0);
  return mInvalidFrame;
}

FrameTransforms& SceneAnimation::instance_frame(int32_t f) { return frame_of(mInstanceFrames, f); }
FrameTransforms& SceneAnimation::camera_frame(int32_t f) { return frame_of(mCameraFrames, f); }

void SceneAnimation::set_track(Vector<FrameTransforms>& table, int32_t frameCount, uint32_t column,
                               const AnimationAsset& animation) {
  uint32_t frames = frameCount > 0 ? uint32_t(frameCount) : 0u;
  if (frames > table.size()) frames = table.size();
  if (frames > animation.frameArray.size()) frames = animation.frameArray.size();
  for (uint32_t f = 0; f < frames; ++f) {
    Vector<TransformFrameData>& transforms = table[f].mTransforms;
    if (column < transforms.size()) transforms[column] = animation.frameArray[f].transform;
  }
}

void SceneAnimation::set_instance_track(uint32_t column, const AnimationAsset& animation) {
  set_track(mInstanceFrames, mFrameCount, column, animation);
}
void SceneAnimation::set_camera_track(uint32_t column, const AnimationAsset& animation) {
  set_track(mCameraFrames, mFrameCount, column, animation);
}

FrameSample SceneAnimation::looped_sample(float t) const {
  const int32_t last = mFrameCount - 1;
  const float d = mFrameDuration;
  // One keyframe has no length to loop over: it is frame 0 at every time.
  if (last <= 0 || !(d > 0.0f) || !std::isfinite(t)) return FrameSample{};
  const float period = float(last) * d;
  float local = std::fmod(t, period);
  if (local < 0.0f) local += period;  // negative times count back from the end
  if (!(local < period)) local = 0.0f;
  return sample_at(local / d, last);
}

FrameSample SceneAnimation::clamped_sample(float t) const {
  const int32_t last = mFrameCount - 1;
  const float d = mFrameDuration;
  if (last <= 0 || !(d > 0.0f)) return FrameSample{};
  const float period = float(last) * d;
  const float local = !(t > 0.0f) ? 0.0f : (t < period ? t : period);  // NaN counts as 0
  return sample_at(local / d, last);
}

void SceneAnimation::sample_instances(float t, FrameTransforms& out) const {
  if (mFrameCount <= 0) return;
  const FrameSample s = looped_sample(t);
  instance_frame(s.current).interpolate(instance_frame(s.next), s.weight, out);
}

void SceneAnimation::sample_cameras(float t, FrameTransforms& out) const {
  if (mFrameCount <= 0) return;
  const FrameSample s = clamped_sample(t);
  camera_frame(s.current).interpolate(camera_frame(s.next), s.weight, out);
}

void SceneInstance::build_animation(const SceneAsset& scene, const ScenePlacement& placement) {
  const Vector<AnimationAsset>& animations = scene.animationArray;
  if (animations.size() == 0) return;
  const uint32_t frames = animations[0].frameArray.size();
  for (uint32_t a = 1; a < animations.size(); ++a) {
    if (animations[a].frameArray.size() != frames) {
      QOR_LOG_WARNING(kTag, "The file contains animations of varying lengths, unsupported.");
      return;
    }
  }
  if (frames > 0x7FFFFFFFu) {
    QOR_LOG_ERROR(kTag, "The animation of %u frames could not be built.", frames);
    return;
  }
  // The tables of a scene added earlier (a sub-scene) keep their columns when the lengths agree; tracks of
  // another length cannot share the tables and are left out.
  if (mAnimation.has_frames() && uint32_t(mAnimation.frame_count()) != frames) {
    QOR_LOG_WARNING(kTag, "The file contains animations of varying lengths, unsupported.");
    return;
  }
  const uint32_t n = mInstances.size();
  const uint32_t m = mCameras.size();
  if (!mAnimation.init(int32_t(frames), n, m, kSceneAnimationFrameDuration)) return;

  // Rest pose of every new column: its record's own transform, so an unanimated column never moves.
  for (uint32_t f = 0; f < frames; ++f) {
    Vector<TransformFrameData>& instances = mAnimation.mInstanceFrames[f].mTransforms;
    Vector<TransformFrameData>& cameras = mAnimation.mCameraFrames[f].mTransforms;
    const uint32_t keptInstances = instances.size() < n ? instances.size() : n;
    const uint32_t keptCameras = cameras.size() < m ? cameras.size() : m;
    if (!instances.resize(n) || !cameras.resize(m)) {
      QOR_LOG_ERROR(kTag, "The animation of %u frames could not be built.", frames);
      mAnimation.init(0, 0, 0, kSceneAnimationFrameDuration);
      return;
    }
    for (uint32_t j = keptInstances; j < n; ++j) instances[j] = {mInstances[j]->position, mInstances[j]->rotation};
    for (uint32_t k = keptCameras; k < m; ++k) cameras[k] = {mCameras[k]->asset.position, mCameras[k]->asset.rotation};
  }

  // Tracks: the first of the scene's instances with the target's uuid, else the first of its cameras. An
  // instance track moves the record that instance became (none: the track is dropped), its keyframes placed
  // as the instance was; a later animation of the same target overwrites an earlier one.
  const uint32_t sceneInstances = scene.instanceArray.size();
  const uint32_t sceneCameras = scene.cameraArray.size();
  for (uint32_t a = 0; a < animations.size(); ++a) {
    const AnimationAsset& animation = animations[a];
    uint32_t instance = 0;
    while (instance < sceneInstances && scene.instanceArray[instance].uuid != animation.targetUUID) ++instance;
    if (instance < sceneInstances) {
      const uint32_t column = placement.record_of(instance);
      if (column >= n) continue;
      const float3& scale = scene.instanceArray[instance].scale;
      for (uint32_t f = 0; f < frames; ++f) {
        const TransformFrameData& key = animation.frameArray[f].transform;
        TransformFrameData& out = mAnimation.mInstanceFrames[f].mTransforms[column];
        float3 placedScale;
        compose_transforms(key.position, key.rotation, scale, placement.position, placement.rotation, placement.scale,
                           out.position, out.rotation, placedScale);
      }
      continue;
    }
    for (uint32_t k = 0; k < sceneCameras; ++k) {
      if (scene.cameraArray[k].uuid != animation.targetUUID) continue;
      const uint64_t column = uint64_t(placement.firstCamera) + k;
      if (column < m) mAnimation.set_camera_track(uint32_t(column), animation);
      break;
    }
  }
}

void SceneInstance::update_animation(float time) {
  if (!mAnimation.has_frames()) return;
  FrameTransforms& sample = mAnimation.scratch();
  sample.mTransforms.shrink(0);
  mAnimation.sample_instances(time, sample);
  const uint32_t count = sample.mTransforms.size() < mInstances.size() ? sample.mTransforms.size() : mInstances.size();
  const TransformFrameData* t = sample.mTransforms.data();
  for (uint32_t i = 0; i < count; ++i) {
    InstanceNode* node = mInstances[i];
    node->position = t[i].position;
    node->rotation = t[i].rotation;
  }
}

void SceneInstance::apply_camera_animation(float time) {
  if (!mAnimation.has_frames()) return;
  FrameTransforms& sample = mAnimation.scratch();
  sample.mTransforms.shrink(0);
  mAnimation.sample_cameras(time, sample);
  const uint32_t count = sample.mTransforms.size() < mCameras.size() ? sample.mTransforms.size() : mCameras.size();
  const TransformFrameData* t = sample.mTransforms.data();
  for (uint32_t i = 0; i < count; ++i) {
    mCameras[i]->asset.position = t[i].position;
    mCameras[i]->asset.rotation = t[i].rotation;
  }
}

}  // namespace qor
