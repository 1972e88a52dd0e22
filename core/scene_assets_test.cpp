// Tests of the scene asset records: defaults of every record as created by Vector::resize, the light data
// overlay, deep copies and assignments that never share or double-free storage, and the order in which a
// scene releases its arrays.
#include "core/scene_assets.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/testing/counting_allocator.h"

namespace qor {
namespace {

using testing::CountingAllocator;

// Counts blocks like CountingAllocator and records the order in which blocks are given back.
class RecordingAllocator : public CountingAllocator {
 public:
  // Null pointers go on to the base class but are not recorded, so freed lists only real blocks,
  // in the order the destructors give them back.
  void deallocate(void* pointer) override {
    if (pointer != nullptr) freed.push_back(pointer);
    CountingAllocator::deallocate(pointer);
  }
  // Pointers in release order; ArraysAreReleasedInTheirOrder compares this with data() pointers it
  // captured before the scene was destroyed.
  std::vector<void*> freed;
};

// A scene built from an allocator takes no block until one of its arrays grows.
TEST(SceneAssets, DefaultSceneIsEmptyAndAllocatesNothing) {
  CountingAllocator allocator;
  {
    SceneAsset scene(&allocator);
    // The version starts at 4294967295, the largest uint32_t, rather than at 0 or 1.
    EXPECT_EQ(scene.version, 4294967295u);
    EXPECT_EQ(scene.rootFolder, 0u);
    EXPECT_EQ(scene.instanceArray.size() + scene.lightArray.size() + scene.cameraArray.size() +
                  scene.envMapArray.size() + scene.animationArray.size() + scene.lightFieldArray.size(),
              0u);
    // The scene hands its allocator down to its arrays, including the animation array, whose
    // records own frame arrays of their own.
    EXPECT_EQ(scene.animationArray.allocator(), &allocator);
    // allocations counts every block ever taken, so zero also proves that no block was taken and
    // then released.
    EXPECT_EQ(allocator.allocations, 0);
  }
  // live returns to zero only if the scene's destructor gave back every block it took.
  EXPECT_EQ(allocator.live, 0);
}

// Vector::resize makes every record here, so these checks pin down the default constructors the
// arrays use.
TEST(SceneAssets, ResizedArraysHoldTheDocumentedDefaults) {
  CountingAllocator allocator;
  SceneAsset scene(&allocator);
  // resize reports failure as false, and ASSERT stops the test before any record is read from an
  // array that did not grow.
  ASSERT_TRUE(scene.lightArray.resize(2));
  ASSERT_TRUE(scene.cameraArray.resize(1));
  ASSERT_TRUE(scene.instanceArray.resize(1));
  ASSERT_TRUE(scene.envMapArray.resize(1));
  ASSERT_TRUE(scene.animationArray.resize(1));
  ASSERT_TRUE(scene.lightFieldArray.resize(1));

  for (const LightAsset& light : scene.lightArray) {
    EXPECT_EQ(light.uuid, kUnassignedUuid);
    EXPECT_EQ(light.type, ELightType::Undefined);
    // The test also checks the number 4, so ELightType::Undefined must keep that value; the
    // scene_text light_type list is sized from it.
    EXPECT_EQ(static_cast<uint32_t>(light.type), 4u);
    EXPECT_EQ(light.color, float3(1, 1, 1));
    EXPECT_EQ(light.intensity, 1.0f);
    EXPECT_EQ(light.unit, ELightUnit::Lux);
    EXPECT_TRUE(light.shadow);
    // The default direction (0, 1, 0) sits in the first float3 of the data overlay, so every
    // alternative reads it as its position or direction.
    EXPECT_EQ(light.data.directional.direction, float3(0, 1, 0));
    // Everything after the first float3 is zero: the area rotation is the zero quaternion.
    EXPECT_EQ(light.data.area.range, 0.0f);
    EXPECT_EQ(light.data.area.rotation, quaternion(0, 0, 0, 0));
    EXPECT_EQ(light.data.area.shape, EAreaShape::Rectangle);
  }

  const CameraAsset& camera = scene.cameraArray[0];
  EXPECT_EQ(camera.uuid, kUnassignedUuid);
  EXPECT_EQ(camera.resolution, (uint2{256, 256}));
  EXPECT_EQ(camera.nearPlane, 0.1f);
  EXPECT_EQ(camera.farPlane, 100.0f);
  EXPECT_EQ(camera.spp, 1u);
  EXPECT_FALSE(camera.denoise);
  EXPECT_EQ(camera.antiAliasing, EAntiAliasing::Off);
  EXPECT_EQ(camera.cameraProfileURI, 0u);
  // The camera rotation defaults to (0, 0, 0, 1), with w last, while the overlaid area-light
  // rotation above is all zero.
  EXPECT_EQ(camera.rotation, quaternion(0, 0, 0, 1));

  const InstanceAsset& instance = scene.instanceArray[0];
  EXPECT_EQ(instance.type, EInstanceType::Mesh);
  EXPECT_EQ(instance.data.mesh.uri, 0u);
  // numTriangles shares storage with the mesh URI, so both read 0 from the same default.
  EXPECT_EQ(instance.data.dynamicMesh.numTriangles, 0u);
  EXPECT_FALSE(instance.data.dynamicMesh.dynamicConnectivity);
  EXPECT_EQ(instance.scale, float3(1, 1, 1));
  EXPECT_TRUE(instance.enabled);
  EXPECT_FALSE(instance.smooth);
  EXPECT_FALSE(instance.convertAxis);
  // With no property bit set, the writer still emits a "material_override" member, but as an empty
  // object.
  const MaterialAsset& m = instance.matOverride;
  EXPECT_EQ(m.properties, 0u);
  EXPECT_EQ(m.albedoColor, float4(1, 1, 1, 1));
  EXPECT_EQ(m.perceptualRoughness, 1.0f);
  EXPECT_EQ(m.metalness, 0.0f);
  EXPECT_EQ(m.cutOff, 0.5f);
  EXPECT_EQ(m.uvScale, float2(1, 1));
  EXPECT_EQ(m.features, EMaterialFeatures::Standard);
  EXPECT_EQ(m.sampler, 0u);

  const EnvironmentMapAsset& env = scene.envMapArray[0];
  EXPECT_EQ(env.rotation, 0.0f);
  EXPECT_EQ(env.multiplier, 1.0f);
  EXPECT_EQ(env.tint, float3(1, 1, 1));
  EXPECT_EQ(env.layout, EEnvMapLayout::LongLat);
  EXPECT_EQ(env.parallax, EEnvMapParallax::None);

  const AnimationAsset& animation = scene.animationArray[0];
  // An animation made by resize gets the array's allocator and passes it on to its own frame
  // array.
  EXPECT_EQ(animation.allocator, &allocator);
  EXPECT_EQ(animation.frameArray.allocator(), &allocator);
  EXPECT_EQ(animation.type, EAnimationType::Undefined);
  EXPECT_EQ(animation.targetUUID, kUnassignedUuid);
  // Capacity 0 shows the frame array owns no block yet; the live counts in the later tests depend
  // on this.
  EXPECT_EQ(animation.frameArray.capacity(), 0u);

  const LightFieldAsset& field = scene.lightFieldArray[0];
  EXPECT_EQ(field.type, ELightFieldType::GaussianField);
  EXPECT_EQ(field.scale, float3(1, 1, 1));
  EXPECT_EQ(field.tint, float3(1, 1, 1));

  // FrameAsset and CameraProfileAsset are built on their own, with no allocator involved.
  FrameAsset frame;
  EXPECT_EQ(frame.timeStamp, 0.0f);
  EXPECT_EQ(frame.transform.position, float3(0, 0, 0));
  EXPECT_EQ(frame.transform.rotation, quaternion(0, 0, 0, 1));

  CameraProfileAsset profile;
  EXPECT_EQ(profile.lens.optical.fovY, 1.0471975803375244f);
  EXPECT_EQ(profile.lens.distortion.distortionLut, 0u);
  EXPECT_EQ(profile.lens.distortion.reserved, 0u);
  EXPECT_EQ(profile.lens.reserved, 0u);
  EXPECT_EQ(profile.lens.vignette.tint, float3(1, 1, 1));
  EXPECT_EQ(profile.sensor.sensorHeight, 24.0f);
  EXPECT_EQ(profile.colorManagement.toneMapper, EToneMapper::Off);
  EXPECT_EQ(profile.colorManagement.lutURI, 0u);
}

// The alternatives of LightData share storage, so a value written through one alternative is read
// back through another.
TEST(SceneAssets, LightDataAlternativesOverlay) {
  LightAsset light;
  light.data.point.position = {1, 2, 3};
  light.data.point.range = 9;
  // point.position and directional.direction are the same three floats, and point.range is the
  // float that area.range reads.
  EXPECT_EQ(light.data.directional.direction, float3(1, 2, 3));
  EXPECT_EQ(light.data.area.range, 9.0f);
  light.data.spot.direction = {4, 5, 6};
  light.data.spot.outerAngle = 7;
  // spot.direction followed by spot.outerAngle covers the four floats of area.rotation, so (4, 5,
  // 6) and 7 read back as one quaternion.
  EXPECT_EQ(light.data.area.rotation, quaternion(4, 5, 6, 7));
  light.data.area.shape = EAreaShape::Disc;
  uint32_t bits;
  // area.shape shares its bytes with spot.innerAngle, so after Disc is stored the raw 32 bits read
  // 3, the value this enumerator has.
  std::memcpy(&bits, &light.data.spot.innerAngle, 4);
  EXPECT_EQ(bits, 3u);
}

// Three animations with four frames each need one block for the array plus one frame block per
// animation, so live is 1 + 3 = 4.
TEST(SceneAssets, ShrinkingAnimationsReleasesTheirFrames) {
  CountingAllocator allocator;
  {
    Vector<AnimationAsset> animations(&allocator);
    ASSERT_TRUE(animations.resize(3));
    for (AnimationAsset& a : animations) ASSERT_TRUE(a.frameArray.resize(4));
    EXPECT_EQ(allocator.live, 4);
    // Shrinking destroys the records, which gives back their frame blocks, but the array keeps its
    // own block until the Vector itself is destroyed.
    ASSERT_TRUE(animations.resize(0));
    EXPECT_EQ(allocator.live, 1);  // only the array's own block is left
  }
  EXPECT_EQ(allocator.live, 0);
}

// A scene with one record in each array and frames in its animation.
void fill(SceneAsset& scene) {
  // This takes eight blocks: one for each top-level array and one for each of the two frame
  // arrays.
  ASSERT_TRUE(scene.instanceArray.resize(2));
  ASSERT_TRUE(scene.lightArray.resize(1));
  ASSERT_TRUE(scene.cameraArray.resize(1));
  ASSERT_TRUE(scene.envMapArray.resize(1));
  ASSERT_TRUE(scene.animationArray.resize(2));
  ASSERT_TRUE(scene.animationArray[0].frameArray.resize(3));
  ASSERT_TRUE(scene.animationArray[1].frameArray.resize(1));
  // The marked time stamp lets the copy tests check contents as well as sizes.
  scene.animationArray[0].frameArray[2].timeStamp = 5.0f;
  ASSERT_TRUE(scene.lightFieldArray.resize(1));
  scene.version = 1;
  scene.rootFolder = 77;
}

TEST(SceneAssets, CopiesAreDeepAndIndependent) {
  CountingAllocator allocator;
  {
    SceneAsset source(&allocator);
    fill(source);
    // These are the blocks the filled source holds; a deep copy must take exactly as many again.
    const int sourceBlocks = allocator.live;
    SceneAsset copy(source);
    // Twice the blocks means every array, each animation's frame array included, got storage of
    // its own.
    EXPECT_EQ(allocator.live, 2 * sourceBlocks);
    EXPECT_EQ(copy.version, 1u);
    EXPECT_EQ(copy.rootFolder, 77u);
    EXPECT_EQ(copy.allocator, &allocator);
    EXPECT_NE(copy.animationArray[0].frameArray.data(), source.animationArray[0].frameArray.data());
    EXPECT_EQ(copy.animationArray[0].frameArray[2].timeStamp, 5.0f);

    // Growing and shrinking the copy's arrays must leave the source's sizes alone.
    ASSERT_TRUE(copy.instanceArray.resize(7));
    ASSERT_TRUE(copy.animationArray[0].frameArray.resize(0));
    EXPECT_EQ(source.instanceArray.size(), 2u);
    EXPECT_EQ(source.animationArray[0].frameArray.size(), 3u);

    // Assignments replace what the target owned; self-assignment keeps everything.
    SceneAsset other(&allocator);
    fill(other);
    // other already owned filled arrays, and assignment must release them; the final live == 0
    // check confirms it.
    other = source;
    EXPECT_EQ(other.animationArray[0].frameArray.size(), 3u);
    const SceneAsset& alias = other;
    // Assigning a scene to itself through a const reference must keep the frames and their values
    // instead of freeing them first.
    other = alias;
    EXPECT_EQ(other.animationArray[0].frameArray[2].timeStamp, 5.0f);
    AnimationAsset& first = other.animationArray[0];
    // Both records live in the same array, and first takes its neighbour's one-frame array.
    first = other.animationArray[1];
    EXPECT_EQ(first.frameArray.size(), 1u);
    const AnimationAsset& same = first;
    first = same;
    EXPECT_EQ(first.frameArray.size(), 1u);

    // Moving a scene hands its arrays over and leaves the moved-from scene with empty arrays.
    SceneAsset moved(std::move(other));
    EXPECT_EQ(moved.instanceArray.size(), 2u);
    EXPECT_EQ(other.instanceArray.size(), 0u);
  }
  EXPECT_EQ(allocator.live, 0);
}

// Unlike the scene, an AnimationAsset built from an rvalue copies: the source keeps its frames and
// the new record gets its own block.
TEST(SceneAssets, AnimationCopyAndMoveLeaveTheSourceIntact) {
  CountingAllocator allocator;
  {
    AnimationAsset source(&allocator);
    source.uuid = 4;
    source.type = EAnimationType::Transform;
    ASSERT_TRUE(source.frameArray.resize(2));
    AnimationAsset moved(std::move(source));
    EXPECT_EQ(source.frameArray.size(), 2u);
    EXPECT_EQ(moved.frameArray.size(), 2u);
    // Different data pointers show the frames were copied, not shared; a shared block would be
    // freed twice when the scope ends.
    EXPECT_NE(moved.frameArray.data(), source.frameArray.data());
    EXPECT_EQ(moved.uuid, 4u);
    EXPECT_EQ(moved.type, EAnimationType::Transform);
  }
  EXPECT_EQ(allocator.live, 0);
}

TEST(SceneAssets, ArraysAreReleasedInTheirOrder) {
  RecordingAllocator allocator;
  std::vector<void*> expected;
  {
    SceneAsset scene(&allocator);
    fill(scene);
    // The pointers are taken before the scene is destroyed, and the list runs in the reverse of
    // the order the arrays are declared in.
    expected = {scene.lightFieldArray.data(),
                scene.animationArray[1].frameArray.data(),  // frames before their array, last animation first
                scene.animationArray[0].frameArray.data(),
                scene.animationArray.data(),
                scene.envMapArray.data(),
                scene.cameraArray.data(),
                scene.lightArray.data(),
                scene.instanceArray.data()};
  }
  // freed must hold exactly these eight pointers in this order, with no other block given back.
  EXPECT_EQ(allocator.freed, expected);
  EXPECT_EQ(allocator.live, 0);
}

}  // namespace
}  // namespace qor
