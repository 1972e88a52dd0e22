// Scene animation: the frames and weights a time samples (looped and clamped, one keyframe, times that are
// not finite), tables built from a scene's tracks (lengths that differ, camera targets, time stamps ignored,
// tracks that follow their instance's record past skipped instances and earlier scenes), and the instance
// records an update moves.
#include "rendering/scene/scene_animation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/memory_globals.h"
#include "core/quaternion.h"
#include "core/testing/test_logger.h"
#include "rendering/scene/scene_instance.h"

namespace qor {
namespace {

using testing::CapturingLogger;

class SceneAnimationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(memory_globals::init(ESystemAllocatorType::Track));
    memory_globals::register_thread();
    mScene = new_object<SceneAsset>(alloc(), alloc());
  }
  void TearDown() override {
    delete_object(alloc(), mScene);
    memory_globals::unregister_thread();
    EXPECT_TRUE(memory_globals::is_leak_free());
    memory_globals::shutdown();
  }
  static Allocator* alloc() { return memory_globals::get_system_allocator(); }

  // A dynamic-mesh instance (no asset request) with a uuid.
  InstanceAsset& add_instance(uint64_t uuid, float3 position) {
    InstanceAsset i;
    i.uuid = uuid;
    i.type = EInstanceType::DynamicMesh;
    i.data.dynamicMesh.numVertices = 3;
    i.data.dynamicMesh.numTriangles = 1;
    i.position = position;
    i.scale = {2.0f, 3.0f, 4.0f};
    EXPECT_TRUE(mScene->instanceArray.push_back(i));
    return mScene->instanceArray[mScene->instanceArray.size() - 1];
  }
  // A track of `frames` keyframes moving along x by 1 per frame from `start`; time stamps are 0.5 s apart.
  void add_track(uint64_t target, uint32_t frames, float start = 0.0f) {
    AnimationAsset a(alloc());
    a.targetUUID = target;
    a.type = EAnimationType::Transform;
    for (uint32_t f = 0; f < frames; ++f) {
      FrameAsset frame;
      frame.timeStamp = 0.5f * float(f);
      frame.transform.position = {start + float(f), 0.0f, 0.0f};
      frame.transform.rotation = quaternion_from_axis_y(0.01f * float(f));
      EXPECT_TRUE(a.frameArray.push_back(frame));
    }
    EXPECT_TRUE(mScene->animationArray.push_back(a));
  }
  void build(SceneInstance& si) {
    si.add_scene(*mScene, {0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f, 1.0f}, {1.0f, 1.0f, 1.0f});
  }

  SceneAsset* mScene = nullptr;
};

TEST_F(SceneAnimationTest, ANewAnimationIsEmpty) {
  SceneAnimation a(alloc());
  EXPECT_FALSE(a.has_frames());
  EXPECT_EQ(a.frame_count(), 0);
  EXPECT_EQ(a.instance_count(), 0u);
  EXPECT_EQ(a.camera_count(), 0u);
  EXPECT_FLOAT_EQ(a.frame_duration(), 0.01f);
}

// Frames and weights a time samples, with 101 frames (period 1 s) unless the case says otherwise.
TEST_F(SceneAnimationTest, SampledFramesAndWeights) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    int32_t frames;
    float t;
    bool looped;
    int32_t current, next;
    float weight;
  } kCases[] = {
      {101, 1.25f, true, 25, 26, 0.0f},    // one period and a quarter
      {101, 0.005f, true, 0, 1, 0.5f},     // half way between the first two frames
      {101, 1.0f, true, 0, 1, 0.0f},       // the end of the period wraps to frame 0
      {101, 0.0f, true, 0, 1, 0.0f},
      {101, 0.995f, true, 99, 100, 0.5f},  // the last pair
      {101, -0.25f, true, 75, 76, 0.0f},   // negative times count back from the end
      {101, nan, true, 0, 0, 0.0f},
      {101, inf, true, 0, 0, 0.0f},
      {1, 7.5f, true, 0, 0, 0.0f},         // one keyframe: always frame 0, never fmod(t, 0)
      {1, 7.5f, false, 0, 0, 0.0f},
      {101, 0.005f, false, 0, 1, 0.5f},
      {101, 1.25f, false, 100, 100, 0.0f},  // clamped to the last frame, paired with itself
      {101, -3.0f, false, 0, 1, 0.0f},
      {101, nan, false, 0, 1, 0.0f},
      {101, inf, false, 100, 100, 0.0f},
  };
  for (const auto& c : kCases) {
    SceneAnimation a(alloc());
    ASSERT_TRUE(a.init(c.frames, 1, 1, 0.01f));
    const FrameSample s = c.looped ? a.looped_sample(c.t) : a.clamped_sample(c.t);
    EXPECT_EQ(s.current, c.current) << c.frames << " frames at " << c.t << (c.looped ? " looped" : " clamped");
    EXPECT_EQ(s.next, c.next) << c.frames << " frames at " << c.t;
    EXPECT_NEAR(s.weight, c.weight, 1e-4f) << c.frames << " frames at " << c.t;
  }
}

TEST_F(SceneAnimationTest, FrameIndicesOutsideTheTablesAreReported) {
  SceneAnimation a(alloc());
  ASSERT_TRUE(a.init(3, 2, 0, 0.01f));
  CapturingLogger log;
  for (int32_t f : {-1, 3, 100}) {
    log.clear();
    EXPECT_EQ(a.instance_frame(f).mTransforms.size(), 0u) << f;
    EXPECT_EQ(log.count("Keyframe index out of bounds"), 1u) << f;
    EXPECT_EQ(log.count("Assertion failed: i < mSize"), 1u) << f;
  }
  log.clear();
  a.camera_frame(2);
  EXPECT_TRUE(log.messages.empty());
}

TEST_F(SceneAnimationTest, InterpolationOfFramesThatDiffer) {
  FrameTransforms a(alloc()), b(alloc()), out(alloc());
  ASSERT_TRUE(a.mTransforms.resize(2));
  ASSERT_TRUE(b.mTransforms.resize(2));
  a.mTransforms[1].position = {0.0f, 2.0f, 0.0f};
  b.mTransforms[1].position = {4.0f, 0.0f, 0.0f};
  b.mTransforms[1].rotation = quaternion_from_axis_z(1.0f);
  a.interpolate(b, 0.25f, out);
  ASSERT_EQ(out.mTransforms.size(), 2u);
  EXPECT_FLOAT_EQ(out.mTransforms[1].position.x, 1.0f);
  EXPECT_FLOAT_EQ(out.mTransforms[1].position.y, 1.5f);
  const quaternion expected = slerp(a.mTransforms[1].rotation, b.mTransforms[1].rotation, 0.25f);
  EXPECT_FLOAT_EQ(out.mTransforms[1].rotation.z, expected.z);
  EXPECT_NEAR(out.mTransforms[1].rotation.z, std::sin(0.125f), 1e-6f);

  ASSERT_TRUE(b.mTransforms.resize(3));
  CapturingLogger log;
  a.interpolate(b, 0.5f, out);
  EXPECT_TRUE(log.saw("interpolate: Number of transforms does not match"));
  EXPECT_FLOAT_EQ(out.mTransforms[1].position.x, 1.0f) << "out is left as it was";
}

TEST_F(SceneAnimationTest, TracksOfDifferentLengthsMoveNothing) {
  add_instance(1, {5.0f, 0.0f, 0.0f});
  add_instance(2, {6.0f, 0.0f, 0.0f});
  add_track(1, 100);
  add_track(2, 101);
  CapturingLogger log;
  SceneInstance si(alloc());
  build(si);
  EXPECT_EQ(log.count("The file contains animations of varying lengths, unsupported."), 1u);
  EXPECT_FALSE(si.animation().has_frames());
  si.update_animation(0.5f);
  EXPECT_FLOAT_EQ(si.instance(0)->position.x, 5.0f);
  EXPECT_FLOAT_EQ(si.instance(1)->position.x, 6.0f);
}

// Keyframe f sits at f x 0.01 s whatever its time stamp; an instance without a track keeps its rest pose;
// the scale never changes.
TEST_F(SceneAnimationTest, UpdateMovesTrackedInstancesOnly) {
  add_instance(1, {5.0f, 0.0f, 0.0f});
  add_instance(2, {6.0f, 1.0f, 0.0f});
  add_track(2, 101, 10.0f);
  SceneInstance si(alloc());
  build(si);
  ASSERT_TRUE(si.animation().has_frames());
  EXPECT_EQ(si.animation().frame_count(), 101);
  EXPECT_EQ(si.animation().instance_count(), 2u);
  const struct {
    float t;
    float x;
  } kCases[] = {{0.0f, 10.0f}, {0.005f, 10.5f}, {0.25f, 35.0f}, {1.25f, 35.0f}, {1.0f, 10.0f}};
  for (const auto& c : kCases) {
    si.update_animation(c.t);
    EXPECT_NEAR(si.instance(1)->position.x, c.x, 1e-3f) << c.t;
    EXPECT_FLOAT_EQ(si.instance(1)->position.y, 0.0f) << c.t;
    EXPECT_FLOAT_EQ(si.instance(0)->position.x, 5.0f) << c.t;
    EXPECT_FLOAT_EQ(si.instance(0)->rotation.w, 1.0f) << c.t;
    EXPECT_FLOAT_EQ(si.instance(1)->scale.z, 4.0f) << c.t;
  }
  si.update_animation(0.25f);
  const quaternion expected = quaternion_from_axis_y(0.25f);
  EXPECT_NEAR(si.instance(1)->rotation.y, expected.y, 1e-5f);
}

TEST_F(SceneAnimationTest, OneKeyframeHoldsFrameZero) {
  add_instance(1, {5.0f, 0.0f, 0.0f});
  add_track(1, 1, 42.0f);
  SceneInstance si(alloc());
  build(si);
  for (float t : {0.0f, 0.005f, 3.0f, -1.0f}) {
    si.update_animation(t);
    EXPECT_FLOAT_EQ(si.instance(0)->position.x, 42.0f) << t;
  }
}

// A track aimed at a camera fills the camera table; the per-frame update leaves the camera alone.
TEST_F(SceneAnimationTest, CameraTracksStayInTheirTable) {
  add_instance(1, {5.0f, 0.0f, 0.0f});
  CameraAsset camera;
  camera.uuid = 77;
  camera.position = {0.0f, 9.0f, 0.0f};
  ASSERT_TRUE(mScene->cameraArray.push_back(camera));
  add_track(77, 11, 100.0f);
  SceneInstance si(alloc());
  build(si);
  ASSERT_TRUE(si.animation().has_frames());
  EXPECT_FLOAT_EQ(si.animation().camera_frame(3).mTransforms[0].position.x, 103.0f);
  EXPECT_FLOAT_EQ(si.animation().instance_frame(3).mTransforms[0].position.x, 5.0f);
  si.update_animation(0.05f);
  EXPECT_FLOAT_EQ(si.camera(0)->asset.position.y, 9.0f);
  EXPECT_FLOAT_EQ(si.instance(0)->position.x, 5.0f);
  si.apply_camera_animation(0.05f);
  EXPECT_NEAR(si.camera(0)->asset.position.x, 105.0f, 1e-4f);
  si.apply_camera_animation(5.0f);  // clamped to the last frame
  EXPECT_NEAR(si.camera(0)->asset.position.x, 110.0f, 1e-4f);
}

// A track moves the record its target became, wherever that record sits: a second scene added after three
// records animates its own instance (record 3), and the records before it keep their poses.
TEST_F(SceneAnimationTest, TracksOfALaterSceneMoveItsOwnRecords) {
  SceneInstance si(alloc());
  add_instance(10, {1.0f, 0.0f, 0.0f});
  add_instance(11, {2.0f, 0.0f, 0.0f});
  add_instance(12, {3.0f, 0.0f, 0.0f});
  build(si);
  delete_object(alloc(), mScene);
  mScene = new_object<SceneAsset>(alloc(), alloc());
  add_instance(20, {7.0f, 0.0f, 0.0f});
  add_track(20, 5, 50.0f);
  CapturingLogger log;
  build(si);
  EXPECT_FALSE(log.saw("Assertion failed: i < mSize"));
  ASSERT_EQ(si.instance_count(), 4u);
  EXPECT_EQ(si.animation().instance_count(), 4u);
  si.update_animation(0.02f);
  const float kExpected[] = {1.0f, 2.0f, 3.0f, 52.0f};
  for (uint32_t i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(si.instance(i)->position.x, kExpected[i]) << "record " << i;
}

// Skipped dynamic meshes (a zero count) keep their place in the scene's instance list: a later instance's
// track still moves that instance's record, and the instances around it stay where they are.
TEST_F(SceneAnimationTest, SkippedInstancesKeepTheirColumns) {
  const struct {
    const char* name;
    std::vector<bool> skipped;  // per instance of the scene, uuid 1 + index at x = 10 x index
    uint64_t target;
  } kCases[] = {
      {"first skipped", {true, false, false}, 3},
      {"two skipped before the target", {true, true, false, false}, 4},
      {"skipped between", {false, true, false}, 3},
      {"skipped target", {false, true, false}, 2},
      {"skipped after the target", {false, false, true, false}, 2},
  };
  for (const auto& c : kCases) {
    delete_object(alloc(), mScene);
    mScene = new_object<SceneAsset>(alloc(), alloc());
    for (size_t i = 0; i < c.skipped.size(); ++i) {
      InstanceAsset& instance = add_instance(1 + i, {10.0f * float(i), 0.0f, 0.0f});
      if (c.skipped[i]) instance.data.dynamicMesh.numTriangles = 0;
    }
    add_track(c.target, 11, 100.0f);
    CapturingLogger log;
    SceneInstance si(alloc());
    build(si);
    si.update_animation(0.05f);  // keyframe 5: x = 105
    uint32_t record = 0;
    for (size_t i = 0; i < c.skipped.size(); ++i) {
      if (c.skipped[i]) continue;
      ASSERT_LT(record, si.instance_count()) << c.name;
      const float expected = 1 + i == c.target ? 105.0f : 10.0f * float(i);
      EXPECT_NEAR(si.instance(record)->position.x, expected, 1e-4f) << c.name << ", instance " << i;
      ++record;
    }
    EXPECT_EQ(record, si.instance_count()) << c.name;
  }
}

}  // namespace
}  // namespace qor
