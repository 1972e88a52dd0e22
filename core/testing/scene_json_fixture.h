// Test helpers of the scene JSON suites: a fixture with the engine started (see scene_test_env.h) and
// write/parse shorthands, and one scene holding a record of every kind and variant.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "core/scene_json.h"
#include "core/testing/scene_test_env.h"

namespace qor::testing {

// Engine start-up and teardown come from EngineTest; the statics only wrap the scene JSON writer
// and parser.
class SceneJsonFixture : public EngineTest {
 protected:
  // A failed write is recorded as a non-fatal failure and whatever out holds is still returned, so
  // the test goes on and can show the produced text.
  static std::string write(const SceneAsset& scene, bool pretty) {
    String out(heap());
    EXPECT_TRUE(write_scene_json(scene, out, pretty));
    return to_std(out);
  }
  static bool parse(const std::string& text, SceneAsset& scene) {
    // The byte count is passed explicitly rather than relying on a terminator.
    return parse_scene_json(text.data(), text.size(), scene);
  }
};

// One record of every kind and variant, with values that survive a write and a read exactly.
inline void build_full_scene(SceneAsset& scene) {
  scene.version = 1;
  scene.rootFolder = intern_string("assets/scenes");

  // ASSERT_TRUE in this void helper returns only from build_full_scene on failure; callers should
  // check HasFatalFailure() before using the scene.
  ASSERT_TRUE(scene.instanceArray.resize(5));
  // The mesh instance keeps the default type and fills only the mesh member of its data.
  InstanceAsset& mesh = scene.instanceArray[0];
  mesh.uuid = 1001;
  mesh.name = intern_string("robot");
  mesh.position = {1.0f, 2.5f, -3.0f};
  // 0.6 and 0.8 make a unit quaternion, since 0.36 + 0.64 = 1.
  mesh.rotation = {0.0f, 0.0f, 0.6f, 0.8f};
  // Components of very different magnitude, up to 1e30, exercise number formatting over a wide
  // range.
  mesh.scale = {0.1f, 100.0f, 1e30f};
  mesh.data.mesh.uri = intern_string("meshes/robot.glb");
  MaterialAsset& m = mesh.matOverride;
  // A wide property mask here, while the cloth instance below sets just two property bits, so both
  // full and partial overrides appear.
  m.properties = 0x1FFFF;
  m.opacity = EMaterialOpacity::Transparent;
  m.clipping = EMaterialClipping::On;
  m.sidedness = EMaterialSidedness::Double;
  m.normalMode = ENormalMode::Mirror;
  m.features = EMaterialFeatures::Anisotropy;
  m.albedoColor = {0.25f, 0.5f, 0.75f, 0.5f};
  m.emission = {2.0f, 0.0f, 1e-7f};
  m.perceptualRoughness = 0.3f;
  m.metalness = 1.0f;
  m.cutOff = 0.25f;
  m.anisotropy = -0.5f;
  m.uvScale = {2.0f, 4.0f};
  m.albedoTexture = intern_string("textures/albedo.png");
  m.normalTexture = intern_string("textures/normal.png");
  m.armTexture = intern_string("textures/arm.png");
  m.emissionTexture = intern_string("textures/emission.png");
  m.sampler = intern_string("aniso8_wrap");

  InstanceAsset& box = scene.instanceArray[1];
  box.uuid = 1002;
  box.name = intern_string("crate");
  box.type = EInstanceType::Primitive;
  box.data.primitive.type = EPrimitiveType::Box;
  box.smooth = true;
  box.convertAxis = true;

  InstanceAsset& cloth = scene.instanceArray[2];
  cloth.uuid = 1003;
  cloth.type = EInstanceType::DynamicMesh;
  // The two dynamic meshes differ in every field, including the boolean, so both of its values
  // appear.
  cloth.data.dynamicMesh = {1000, 500, true};
  cloth.matOverride.properties = material_bit(EMaterialProperty::Opacity) | material_bit(EMaterialProperty::NormalMode);

  // This record sets no uuid or name, so the defaults of those fields are written too.
  InstanceAsset& rigid = scene.instanceArray[3];
  rigid.type = EInstanceType::DynamicMesh;
  rigid.data.dynamicMesh = {3, 1, false};

  InstanceAsset& sub = scene.instanceArray[4];
  sub.type = EInstanceType::SubScene;
  sub.data.subScene.uri = intern_string("scenes/sub.json");

  ASSERT_TRUE(scene.cameraArray.resize(2));
  CameraAsset& camera = scene.cameraArray[0];
  camera.uuid = 2001;
  camera.position = {0.0f, 1.5f, 10.0f};
  camera.resolution = {1920, 1080};
  camera.nearPlane = 0.01f;
  camera.farPlane = 1000.0f;
  camera.spp = 16;
  camera.denoise = true;
  camera.antiAliasing = EAntiAliasing::MSAA_4x;
  camera.cameraProfileURI = intern_string("profiles/cam.json");

  ASSERT_TRUE(scene.lightArray.resize(4));
  // Each of the four lights uses a different type; the sun keeps the default unit while the others
  // set Lumen, Candela and EV100.
  LightAsset& sun = scene.lightArray[0];
  sun.uuid = 3001;
  sun.type = ELightType::Directional;
  sun.data.directional.direction = {0.0f, -1.0f, 0.0f};
  sun.intensity = 100000.0f;
  LightAsset& bulb = scene.lightArray[1];
  bulb.type = ELightType::Point;
  bulb.unit = ELightUnit::Lumen;
  bulb.color = {1.0f, 0.5f, 0.25f};
  bulb.data.point = {{1.0f, 2.0f, 3.0f}, 20.0f};
  LightAsset& spot = scene.lightArray[2];
  spot.type = ELightType::Spot;
  spot.unit = ELightUnit::Candela;
  spot.shadow = false;
  spot.data.spot = {{0.0f, 4.0f, 0.0f}, 15.0f, {0.0f, -1.0f, 0.0f}, 45.0f, 30.0f};
  LightAsset& panel = scene.lightArray[3];
  panel.type = ELightType::Area;
  panel.unit = ELightUnit::EV100;
  panel.data.area = {{0.0f, 3.0f, 0.0f}, 8.0f, {0.0f, 0.0f, 0.0f, 1.0f}, EAreaShape::Rectangle};

  ASSERT_TRUE(scene.envMapArray.resize(2));
  EnvironmentMapAsset& sky = scene.envMapArray[0];
  sky.uuid = 4001;
  sky.rotation = 1.5707964f;
  sky.multiplier = 2.0f;
  sky.tint = {1.0f, 0.9f, 0.8f};
  sky.layout = EEnvMapLayout::HorizontalCross;
  sky.texture = intern_string("hdri/sky.exr");
  sky.parallax = EEnvMapParallax::Box;
  sky.parallaxBoxExtent = {10.0f, 5.0f, 10.0f};
  sky.parallaxBoxCaptureOrigin = {0.0f, 1.0f, 0.0f};
  sky.parallaxBoxWorldPosition = {0.0f, 2.5f, 0.0f};
  // The second environment map changes only its layout, leaving every other field at its default.
  scene.envMapArray[1].layout = EEnvMapLayout::VerticalCross;

  ASSERT_TRUE(scene.animationArray.resize(2));
  AnimationAsset& walk = scene.animationArray[0];
  walk.uuid = 5001;
  walk.targetUUID = 1001;
  walk.type = EAnimationType::Transform;
  // Only the second frame is filled; the first stays at its default values.
  ASSERT_TRUE(walk.frameArray.resize(2));
  walk.frameArray[1].timeStamp = 0.5f;
  walk.frameArray[1].transform.position = {1.0f, 0.0f, 0.0f};
  walk.frameArray[1].transform.rotation = {0.0f, 0.6f, 0.0f, 0.8f};
  // The second animation gets a type but no frames are added.
  scene.animationArray[1].type = EAnimationType::Transform;

  ASSERT_TRUE(scene.lightFieldArray.resize(2));
  LightFieldAsset& splats = scene.lightFieldArray[0];
  splats.uuid = 6001;
  splats.uri = intern_string("fields/garden.ply");
  splats.position = {0.0f, 0.0f, -5.0f};
  splats.tint = {0.5f, 0.5f, 0.5f};
  LightFieldAsset& grid = scene.lightFieldArray[1];
  // The first light field keeps the default type and the second sets SparseGrid, so two types are
  // written.
  grid.type = ELightFieldType::SparseGrid;
  grid.uri = intern_string("fields/room.grid");
}

}  // namespace qor::testing
