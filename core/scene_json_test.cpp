// Tests of the scene JSON reader and writer: golden texts of a default and a full scene, round trips,
// the reader's edge cases as a table (result, exact messages, resulting records), failures that leave the
// scene untouched, a table of malformed documents that must return cleanly, bounded scratch use, the
// writer's unknown enumerations and non-finite refusals, and the atomic file functions.
#include "core/scene_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "core/testing/scene_test_env.h"

namespace qor {
namespace {

using testing::CapturingLogger;
using testing::expect_golden;
using testing::read_text_file;
using testing::saw_prefix;
using testing::to_std;

// Fixture whose two helpers turn the engine's `String` results into `std::string`, so every test
// compares plain text. Tests that expect a write to be refused call `write_scene_json` directly,
// because the `write` helper flags any refusal as a test failure.
class SceneJson : public testing::EngineTest {
 protected:
  // Writes into a fresh heap `String` and returns a copy. A refused write is only a non-fatal
  // expectation here, so the caller still gets whatever text the output held.
  static std::string write(const SceneAsset& scene, bool pretty) {
    String out(heap());
    EXPECT_TRUE(write_scene_json(scene, out, pretty));
    return to_std(out);
  }
  // Passes the pointer and the byte count rather than a C string. The reader therefore sees
  // exactly the bytes of `text`, including embedded NULs, and needs no terminator.
  static bool parse(const std::string& text, SceneAsset& scene) {
    return parse_scene_json(text.data(), text.size(), scene);
  }
};

// One record of every kind and variant, with values that survive a write and a read exactly.
void build_full_scene(SceneAsset& scene) {
  // Version 1 is the value the reader accepts; the "version 2" case in the edge-case table is
  // refused.
  scene.version = 1;
  scene.rootFolder = intern_string("assets/scenes");

  // `ASSERT_TRUE` in this void helper ends only the helper on failure, so callers keep running
  // with a partly built scene and report further failures of their own.
  ASSERT_TRUE(scene.instanceArray.resize(5));
  // The type is left at its default while `data.mesh.uri` is filled in, so this record also covers
  // whatever the default instance type writes.
  InstanceAsset& mesh = scene.instanceArray[0];
  mesh.uuid = 1001;
  mesh.name = intern_string("robot");
  mesh.position = {1.0f, 2.5f, -3.0f};
  mesh.rotation = {0.0f, 0.0f, 0.6f, 0.8f};
  // Components from 0.1 to 1e30 stay well inside the float range (about 3.4e38). Each must be
  // printed precisely enough to read back as the very same float, or the round trip in the golden
  // test fails.
  mesh.scale = {0.1f, 100.0f, 1e30f};
  mesh.data.mesh.uri = intern_string("meshes/robot.glb");
  MaterialAsset& m = mesh.matOverride;
  // 0x1FFFF sets bits 0 through 16, so every override member guarded by one of those bits is
  // written, each with the non-default value assigned below.
  m.properties = 0x1FFFF;
  m.opacity = EMaterialOpacity::Transparent;
  m.clipping = EMaterialClipping::On;
  m.sidedness = EMaterialSidedness::Double;
  m.normalMode = ENormalMode::Mirror;
  m.features = EMaterialFeatures::Anisotropy;
  m.albedoColor = {0.25f, 0.5f, 0.75f, 0.5f};
  // A tiny component such as 1e-7 checks that the writer's float formatting keeps small magnitudes
  // exact, not only values near 1.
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
  cloth.data.dynamicMesh = {1000, 500, true};
  // Only the opacity and normal-mode bits are set, so just those two members appear in this
  // override, carrying their default values.
  cloth.matOverride.properties = material_bit(EMaterialProperty::Opacity) | material_bit(EMaterialProperty::NormalMode);

  InstanceAsset& rigid = scene.instanceArray[3];
  // No uuid is assigned, so this record keeps the default uuid. The refusal messages further down
  // print that default as 18446744073709551615.
  rigid.type = EInstanceType::DynamicMesh;
  rigid.data.dynamicMesh = {3, 1, false};

  InstanceAsset& sub = scene.instanceArray[4];
  sub.type = EInstanceType::SubScene;
  sub.data.subScene.uri = intern_string("scenes/sub.json");

  // `cameraArray[1]` is left entirely at its defaults, so a default camera is part of the round
  // trip.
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

  // One light of each of the four types, each filling the `data` member that belongs to its type;
  // the other lights also vary `unit`, `color` and `shadow`.
  ASSERT_TRUE(scene.lightArray.resize(4));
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
  // Rectangle is the shape the reader gives every area light, because the file does not carry the
  // shape (see `FieldsTheFileDoesNotCarry`). Any other shape here would break the round trip.
  panel.data.area = {{0.0f, 3.0f, 0.0f}, 8.0f, {0.0f, 0.0f, 0.0f, 1.0f}, EAreaShape::Rectangle};

  ASSERT_TRUE(scene.envMapArray.resize(2));
  EnvironmentMapAsset& sky = scene.envMapArray[0];
  sky.uuid = 4001;
  // A value with many significant digits, which the writer must print precisely enough that
  // reading it back yields the same float.
  sky.rotation = 1.5707964f;
  sky.multiplier = 2.0f;
  sky.tint = {1.0f, 0.9f, 0.8f};
  sky.layout = EEnvMapLayout::HorizontalCross;
  sky.texture = intern_string("hdri/sky.exr");
  sky.parallax = EEnvMapParallax::Box;
  sky.parallaxBoxExtent = {10.0f, 5.0f, 10.0f};
  sky.parallaxBoxCaptureOrigin = {0.0f, 1.0f, 0.0f};
  sky.parallaxBoxWorldPosition = {0.0f, 2.5f, 0.0f};
  // The second map differs from the defaults only in its layout, so layout alone decides its text.
  scene.envMapArray[1].layout = EEnvMapLayout::VerticalCross;

  ASSERT_TRUE(scene.animationArray.resize(2));
  AnimationAsset& walk = scene.animationArray[0];
  walk.uuid = 5001;
  walk.targetUUID = 1001;
  walk.type = EAnimationType::Transform;
  // Two frames: frame 0 stays at its defaults and frame 1 gets a time stamp and a transform.
  ASSERT_TRUE(walk.frameArray.resize(2));
  walk.frameArray[1].timeStamp = 0.5f;
  walk.frameArray[1].transform.position = {1.0f, 0.0f, 0.0f};
  walk.frameArray[1].transform.rotation = {0.0f, 0.6f, 0.0f, 0.8f};
  // The second animation has no frames but must still have a type. The writer refuses an animation
  // without one, as `ElementsWithoutATypeAreRefused` shows.
  scene.animationArray[1].type = EAnimationType::Transform;

  ASSERT_TRUE(scene.lightFieldArray.resize(2));
  LightFieldAsset& splats = scene.lightFieldArray[0];
  splats.uuid = 6001;
  splats.uri = intern_string("fields/garden.ply");
  splats.position = {0.0f, 0.0f, -5.0f};
  splats.tint = {0.5f, 0.5f, 0.5f};
  // The first light field keeps its default type; the second sets SparseGrid explicitly, so both
  // type spellings are written.
  LightFieldAsset& grid = scene.lightFieldArray[1];
  grid.type = ELightFieldType::SparseGrid;
  grid.uri = intern_string("fields/room.grid");
}

// The compact text is also checked inline, so regenerating the golden file cannot quietly change
// the default form. It also fixes the member order of the root object: version, root path, then
// the six arrays.
TEST_F(SceneJson, DefaultSceneGoldens) {
  SceneAsset scene(heap());
  // Compact output has no whitespace at all between tokens.
  const std::string compact = write(scene, false);
  EXPECT_EQ(compact,
            R"({"version":1,"asset_root_path":"","instance_array":[],"camera_array":[],"light_array":[],)"
            R"("environment_map_array":[],"animation_array":[],"light_field_array":[]})");
  expect_golden("scene_default_compact.json", compact);
  expect_golden("scene_default_pretty.json", write(scene, true));
}

// For each formatting, writes the scene, reads the text into a fresh scene and writes that again.
// Equal text in the same formatting, and in the other one, shows the reader restores everything
// the writer emits.
TEST_F(SceneJson, FullSceneGoldenAndRoundTrips) {
  CapturingLogger log;
  SceneAsset scene(heap());
  build_full_scene(scene);
  for (bool pretty : {true, false}) {
    const std::string first = write(scene, pretty);
    SceneAsset read(heap());
    ASSERT_TRUE(parse(first, read));
    // `pretty` is streamed into the failure message so a mismatch shows which formatting failed.
    EXPECT_EQ(write(read, pretty), first) << "pretty " << pretty;
    // Comparing in the other formatting catches a difference that the same formatting might happen
    // to print identically.
    EXPECT_EQ(write(read, !pretty), write(scene, !pretty));
  }
  expect_golden("scene_full_pretty.json", write(scene, true));
  // Neither writing nor reading a complete, valid scene may log anything, not even a warning.
  EXPECT_TRUE(log.messages.empty());

  // The stored golden reads back into the same scene.
  SceneAsset fromGolden(heap());
  // Reading the checked-in file and writing it back proves the stored file itself is in canonical
  // form, not only what this build writes.
  const std::string golden = read_text_file(testing::testdata_dir() / "scene_full_pretty.json");
  ASSERT_TRUE(parse(golden, fromGolden));
  EXPECT_EQ(write(fromGolden, true), golden);
}

// Sets members the file format does not carry: `enabled`, the Features property, the area shape
// and an unset camera profile. After a write and a read, each comes back at the reader's default
// rather than at the value that was set.
TEST_F(SceneJson, FieldsTheFileDoesNotCarry) {
  SceneAsset scene(heap());
  ASSERT_TRUE(scene.instanceArray.resize(1));
  scene.instanceArray[0].enabled = false;
  scene.instanceArray[0].matOverride.properties = material_bit(EMaterialProperty::Features);
  scene.instanceArray[0].matOverride.features = EMaterialFeatures::Anisotropy;
  ASSERT_TRUE(scene.lightArray.resize(1));
  scene.lightArray[0].type = ELightType::Area;
  scene.lightArray[0].data.area.shape = EAreaShape::Sphere;
  ASSERT_TRUE(scene.cameraArray.resize(1));
  const std::string text = write(scene, false);
  // A camera without a profile URI omits the `camera_profile` member entirely rather than writing
  // an empty string.
  EXPECT_EQ(text.find("camera_profile"), std::string::npos);
  // An override whose only bit is Features writes as an empty object, so both the bit and the
  // Anisotropy feature are lost.
  EXPECT_NE(text.find(R"("material_override":{})"), std::string::npos);

  SceneAsset read(heap());
  ASSERT_TRUE(parse(text, read));
  ASSERT_EQ(read.instanceArray.size(), 1u);
  // `enabled` comes back true even though it was written while false.
  EXPECT_TRUE(read.instanceArray[0].enabled);
  EXPECT_EQ(read.instanceArray[0].matOverride.properties, 0u);
  EXPECT_EQ(read.instanceArray[0].matOverride.features, EMaterialFeatures::Standard);
  ASSERT_EQ(read.lightArray.size(), 1u);
  EXPECT_EQ(read.lightArray[0].data.area.shape, EAreaShape::Rectangle);
  // The version written for any scene reads back as 1.
  EXPECT_EQ(read.version, 1u);
}

// ---------------------------------------------------------------------------------------------------------
// Reader edge cases

struct ReadCase {
  const char* name;
  // Raw document text; a `std::string` so cases can hold NUL-free byte sequences and built-up
  // text.
  std::string text;
  // Expected return value of the reader. Several cases return true while logging warnings, and
  // some return false without any message.
  bool ok;
  std::vector<std::string> messages;  // every message logged, in order
  // Optional; a null function skips inspecting the scene. It runs even when the read fails, so it
  // can check that nothing was applied.
  std::function<void(const SceneAsset&)> check;
};

// Turns an interned id back into text so checks can compare it with literals.
std::string lookup(StringId id) { return lookup_string(id); }

// Each case below fixes one reader rule. Unknown or wrong-kind values fall back to defaults or
// drop the element, sometimes with a warning and sometimes silently. Only syntax errors,
// non-object roots, a refused version, nesting depth and empty input fail the whole read.
TEST_F(SceneJson, ReaderEdgeCases) {
  // Whitespace-only input counts as empty and produces the same message.
  const char* kEmpty = "Error while parsing the json data: The document is empty.";
  // Among the cases: repeated members keep the first occurrence, so version 1 is accepted and one
  // camera is read. A null array counts as absent. Non-array members are reported in a fixed order
  // (instance, camera, light, environment map, animation, light field) whatever their order in the
  // document.
  const ReadCase cases[] = {
      {"empty text", "", false, {kEmpty}, nullptr},
      {"whitespace", " \r\n\t ", false, {kEmpty}, nullptr},
      {"syntax error", R"({"version":1 "instance_array":[]})", false,
       {"Error while parsing the json data: Missing a comma or '}' after an object member."}, nullptr},
      {"empty object", "{}", true, {}, [](const SceneAsset& s) { EXPECT_EQ(s.version, 4294967295u); }},
      {"byte-order mark", "\xEF\xBB\xBF{\"version\":1}", true, {},
       [](const SceneAsset& s) { EXPECT_EQ(s.version, 1u); }},
      {"lone BOM bytes", "\xBB{}", true, {}, nullptr},
      // Numbers a float cannot hold read like members of the wrong kind, so the scene still writes.
      {"beyond the float range",
       R"({"instance_array":[{"instance_type":"dynamic_mesh","position":[1,1e39,1],"scale":[2,2,2],)"
       R"("material_override":{"opacity":1e39,"metalness":-1e39,"emission":[1e39,0,0]}}],)"
       R"("camera_array":[{"near_plane":1e39,"far_plane":3.4028236e38,"rotation":[0,0,1e39,1]}],)"
       R"("light_array":[{"type":"spot","intensity":-1e39,"inner_cone_angle":5,"color":[0.5,0.5,1e39]}],)"
       R"("environment_map_array":[{"rotation":1e39}],)"
       R"("animation_array":[{"type":"transform","frame_array":[{"time_stamp":1e39}]}]})",
       true, {},
       [](const SceneAsset& s) {
         // Out-of-range numbers are treated like members of the wrong kind. The instance is still
         // read, and each affected member keeps its default.
         ASSERT_EQ(s.instanceArray.size(), 1u);
         const InstanceAsset& i = s.instanceArray[0];
         // The position containing 1e39 is not taken, so y keeps its default of 0; the scale
         // beside it is read normally.
         EXPECT_EQ(i.position.y, 0.0f);
         EXPECT_EQ(i.scale.x, 2.0f);
         // "opacity" alone is unusable, so albedo colour is not set at all.
         EXPECT_EQ(i.matOverride.properties, material_bit(EMaterialProperty::Emission));
         // An unusable emission still sets the Emission bit but takes the fallback value of 1 per
         // component, the same as the one-component emission in "override fallbacks". The unusable
         // metalness sets no bit.
         EXPECT_EQ(i.matOverride.emission.x, 1.0f);
         EXPECT_EQ(s.cameraArray[0].nearPlane, CameraAsset().nearPlane);
         // 3.4028236e38 lies just above the largest float (about 3.4028235e38), so it is refused
         // like 1e39 and `farPlane` keeps its default.
         EXPECT_EQ(s.cameraArray[0].farPlane, CameraAsset().farPlane);
         // A rotation with an out-of-range component falls back to identity, whose w is 1.
         EXPECT_EQ(s.cameraArray[0].rotation.w, 1.0f);
         EXPECT_EQ(s.lightArray[0].intensity, LightAsset().intensity);
         // Members are read independently: the refused intensity does not stop the inner cone
         // angle from being read.
         EXPECT_EQ(s.lightArray[0].data.spot.innerAngle, 5.0f);
         // An unusable colour falls back to white, so z is 1 rather than the 1 the document tried
         // to exceed.
         EXPECT_EQ(s.lightArray[0].color.z, 1.0f);
         EXPECT_EQ(s.envMapArray[0].rotation, 0.0f);
         EXPECT_EQ(s.animationArray[0].frameArray[0].timeStamp, 0.0f);
         // The final write must succeed. Since the writer refuses non-finite floats, success shows
         // no out-of-range value reached the scene as infinity.
         String out(memory_globals::get_system_allocator());
         EXPECT_TRUE(write_scene_json(s, out, false));
       }},
      {"version 2", R"({"version":2,"asset_root_path":"x"})", false, {},
       [](const SceneAsset& s) { EXPECT_EQ(s.rootFolder, 0u); }},
      {"version real", R"({"version":1.0})", false, {}, nullptr},
      {"version text", R"({"version":"1"})", false, {}, nullptr},
      {"version array", R"({"version":[1]})", false, {}, nullptr},
      {"version null", R"({"version":null,"instance_array":[]})", true, {},
       [](const SceneAsset& s) { EXPECT_EQ(s.version, 4294967295u); }},
      {"root array", "[{}]", false, {"Error while parsing the json data: The document root is not an object."}, nullptr},
      {"root number", "1", false, {"Error while parsing the json data: The document root is not an object."}, nullptr},
      {"root path", R"({"asset_root_path":"a/b"})", true, {},
       [](const SceneAsset& s) { EXPECT_EQ(lookup(s.rootFolder), "a/b"); }},
      {"mesh without uri", R"({"instance_array":[{"instance_type":"mesh","name":"n"}]})", true,
       {"Mesh instance provided without an URI."},
       [](const SceneAsset& s) { EXPECT_EQ(s.instanceArray.size(), 0u); }},
      {"subscene uri not a string", R"({"instance_array":[{"instance_type":"subscene","uri":5}]})", true,
       {"SubScene instance provided without an URI."},
       [](const SceneAsset& s) { EXPECT_EQ(s.instanceArray.size(), 0u); }},
      {"mesh with empty uri", R"({"instance_array":[{"instance_type":"mesh","uri":""}]})", true, {},
       [](const SceneAsset& s) {
         // An empty URI string is accepted and keeps the instance, with an id of 0. A missing or
         // non-string URI drops the instance with a warning instead, as the two cases above show.
         ASSERT_EQ(s.instanceArray.size(), 1u);
         EXPECT_EQ(s.instanceArray[0].type, EInstanceType::Mesh);
         EXPECT_EQ(s.instanceArray[0].data.mesh.uri, 0u);
       }},
      {"unknown primitive", R"({"instance_array":[{"instance_type":"primitive","primitive_type":"cone"},
                                                 {"instance_type":"primitive"},{"instance_type":"Mesh"},{}]})",
       true, {}, [](const SceneAsset& s) { EXPECT_EQ(s.instanceArray.size(), 0u); }},
      {"rotations", R"({"instance_array":[{"instance_type":"primitive","primitive_type":"sphere","rotation":[0,0,0,2]},
                                         {"instance_type":"primitive","primitive_type":"plane","rotation":[0,0,1]}]})",
       true, {},
       [](const SceneAsset& s) {
         // In the previous case, unknown or missing primitive types, the capitalised `"Mesh"` and
         // a missing `instance_type` all drop the instance without a message. Here both primitives
         // are kept: `[0,0,0,2]` normalises to identity and a three-component rotation falls back
         // to it.
         ASSERT_EQ(s.instanceArray.size(), 2u);
         EXPECT_EQ(s.instanceArray[0].data.primitive.type, EPrimitiveType::Sphere);
         EXPECT_EQ(s.instanceArray[0].rotation, quaternion(0, 0, 0, 1));
         EXPECT_EQ(s.instanceArray[1].rotation, quaternion(0, 0, 0, 1));
       }},
      {"dynamic mesh", R"({"instance_array":[{"instance_type":"dynamic_mesh","num_vertices":4,"num_triangles":-1,
                                              "dynamic_connectivity":"yes"}]})",
       true, {},
       [](const SceneAsset& s) {
         ASSERT_EQ(s.instanceArray.size(), 1u);
         // A negative count is not an unsigned number, so `num_triangles` keeps 0. The string
         // `"yes"` is not a boolean, so connectivity stays false.
         EXPECT_EQ(s.instanceArray[0].data.dynamicMesh.numVertices, 4u);
         EXPECT_EQ(s.instanceArray[0].data.dynamicMesh.numTriangles, 0u);
         EXPECT_FALSE(s.instanceArray[0].data.dynamicMesh.dynamicConnectivity);
       }},
      {"anisotropy", R"({"instance_array":[{"instance_type":"mesh","uri":"m","material_override":{"anisotropy":0.5}}]})",
       true, {},
       [](const SceneAsset& s) {
         const MaterialAsset& m = s.instanceArray[0].matOverride;
         // Anisotropy alone sets two property bits, 1040 = 1024 + 16 (bits 4 and 10), and also
         // switches `features` to Anisotropy.
         EXPECT_EQ(m.properties, 1040u);
         EXPECT_EQ(m.features, EMaterialFeatures::Anisotropy);
         EXPECT_EQ(m.anisotropy, 0.5f);
       }},
      {"opacity alone", R"({"instance_array":[{"instance_type":"mesh","uri":"m","material_override":{"opacity":0.25}}]})",
       true, {},
       [](const SceneAsset& s) {
         const MaterialAsset& m = s.instanceArray[0].matOverride;
         // Opacity on its own is stored as an albedo colour of white with alpha set to the
         // opacity: (1, 1, 1, 0.25).
         EXPECT_EQ(m.properties, material_bit(EMaterialProperty::AlbedoColor));
         EXPECT_EQ(m.albedoColor, float4(1, 1, 1, 0.25f));
       }},
      {"override fallbacks",
       R"({"instance_array":[{"instance_type":"mesh","uri":"m","material_override":{"emission":[5],
          "opacity_type":"glass","normal_mode":"weird","albedo_texture":"","sampler":"point_clamp","metalness":"1"}}]})",
       true, {},
       [](const SceneAsset& s) {
         const MaterialAsset& m = s.instanceArray[0].matOverride;
         // Each unusable value here still sets its bit with a fallback: emission (1,1,1), opacity
         // Opaque, normal mode Flip, and a texture id of 0 for the empty string. Any sampler name
         // is kept as given. A metalness given as text sets no bit and stays 0.
         EXPECT_EQ(m.properties, material_bit(EMaterialProperty::Emission) | material_bit(EMaterialProperty::Opacity) |
                                     material_bit(EMaterialProperty::NormalMode) |
                                     material_bit(EMaterialProperty::AlbedoTexture) |
                                     material_bit(EMaterialProperty::Sampler));
         EXPECT_EQ(m.emission, float3(1, 1, 1));
         EXPECT_EQ(m.opacity, EMaterialOpacity::Opaque);
         EXPECT_EQ(m.normalMode, ENormalMode::Flip);
         EXPECT_EQ(m.albedoTexture, 0u);
         EXPECT_EQ(lookup(m.sampler), "point_clamp");
         EXPECT_EQ(m.metalness, 0.0f);
       }},
      {"light of unknown type", R"({"light_array":[{"type":"laser","color":[0.5,0.5,0.5],"intensity":3,
                                   "shadow":false,"unit":"nit","position":[9,9,9]},{"color":[0,0,0]}]})",
       true, {},
       [](const SceneAsset& s) {
         // A light of unrecognised type is kept, with type value 4, and its shared members are
         // read. Its `position` is not applied to `data.point`, which stays at (0,1,0). The second
         // light, with no type at all, is dropped without a message.
         ASSERT_EQ(s.lightArray.size(), 1u);
         const LightAsset& l = s.lightArray[0];
         EXPECT_EQ(static_cast<uint32_t>(l.type), 4u);
         EXPECT_EQ(l.color, float3(0.5f, 0.5f, 0.5f));
         EXPECT_EQ(l.intensity, 3.0f);
         EXPECT_FALSE(l.shadow);
         EXPECT_EQ(l.unit, ELightUnit::Nit);
         EXPECT_EQ(l.data.point.position, float3(0, 1, 0));
       }},
      {"light colour fallback", R"({"light_array":[{"type":"point","color":[0.5],"unit":"LUX","direction":[1,1,1]}]})",
       true, {},
       [](const SceneAsset& s) {
         // A one-component colour falls back to white. Unit names match regardless of case:
         // `"LUX"` here and `"nit"` in the previous case. A point light takes nothing from
         // `direction`.
         const LightAsset& l = s.lightArray[0];
         EXPECT_EQ(l.color, float3(1, 1, 1));
         EXPECT_EQ(l.unit, ELightUnit::Lux);
         EXPECT_EQ(l.data.point.position, float3(0, 1, 0));  // a point light's "direction" is not read
       }},
      {"camera", R"({"camera_array":[{"resolution":[640,480],"spp":2,"anti_aliasing":"taa","camera_profile":""},
                                    {"anti_aliasing":"smaa","resolution":[1,-2]}]})",
       true, {},
       [](const SceneAsset& s) {
         ASSERT_EQ(s.cameraArray.size(), 2u);
         // `"taa"` is not recognised and silently gives Off, while `"smaa"` is read. A resolution
         // with a negative component falls back to 256x256. An empty profile string gives id 0.
         EXPECT_EQ(s.cameraArray[0].resolution, (uint2{640, 480}));
         EXPECT_EQ(s.cameraArray[0].antiAliasing, EAntiAliasing::Off);
         EXPECT_EQ(s.cameraArray[0].cameraProfileURI, 0u);
         EXPECT_EQ(s.cameraArray[1].antiAliasing, EAntiAliasing::SMAA);
         EXPECT_EQ(s.cameraArray[1].resolution, (uint2{256, 256}));
       }},
      {"environment map texts", R"({"environment_map_array":[{"parallax":"sphere","layout":"cube","rotation":3},
                                   {"parallax":"none","layout":"row","parallax_box_extent":[1,1,1]}]})",
       true,
       {"parse_env_maps: Unkown environment map type sphere", "parse_env_maps: Unkown environment map layout cube"},
       [](const SceneAsset& s) {
         ASSERT_EQ(s.envMapArray.size(), 2u);
         // An unknown parallax falls back to None and an unknown layout to LongLat, each with a
         // warning whose text must match exactly. With parallax `"none"` the box extent is not
         // read and stays zero.
         EXPECT_EQ(s.envMapArray[0].parallax, EEnvMapParallax::None);
         EXPECT_EQ(s.envMapArray[0].layout, EEnvMapLayout::LongLat);
         EXPECT_EQ(s.envMapArray[0].rotation, 3.0f);  // radians, stored as given
         EXPECT_EQ(s.envMapArray[1].layout, EEnvMapLayout::Row);
         EXPECT_EQ(s.envMapArray[1].parallaxBoxExtent, float3(0, 0, 0));
       }},
      {"animation and light field texts",
       R"({"animation_array":[{"type":"skin","frame_array":{}},{"frame_array":[{"time_stamp":2},7]}],
           "light_field_array":[{"type":"nerf","uri":"f"},{"type":"sparse_grid"}]})",
       true,
       {"parse_scene_animation: Unkown animation type skin", "animation frame_array field was not an array.",
        "parse_scene_light_field: Unkown light field type nerf", "Light field provided without an URI."},
       [](const SceneAsset& s) {
         ASSERT_EQ(s.animationArray.size(), 2u);
         // An unknown animation type gives Undefined with a warning, and a `frame_array` that is
         // an object logs a warning and adds no frames. A non-object frame element such as 7 still
         // yields a default frame with identity rotation. Light fields of unknown type become
         // GaussianField with a warning, and one without a URI is kept, with a warning, unlike a
         // mesh instance.
         EXPECT_EQ(s.animationArray[0].type, EAnimationType::Undefined);
         EXPECT_EQ(s.animationArray[0].frameArray.size(), 0u);
         ASSERT_EQ(s.animationArray[1].frameArray.size(), 2u);
         EXPECT_EQ(s.animationArray[1].frameArray[0].timeStamp, 2.0f);
         EXPECT_EQ(s.animationArray[1].frameArray[1].transform.rotation, quaternion(0, 0, 0, 1));
         ASSERT_EQ(s.lightFieldArray.size(), 2u);
         EXPECT_EQ(s.lightFieldArray[0].type, ELightFieldType::GaussianField);
         EXPECT_EQ(lookup(s.lightFieldArray[0].uri), "f");
         EXPECT_EQ(s.lightFieldArray[1].type, ELightFieldType::SparseGrid);
         EXPECT_EQ(s.lightFieldArray[1].uri, 0u);
       }},
      {"arrays that are not arrays",
       R"({"light_field_array":1,"animation_array":"x","environment_map_array":{},"light_array":true,
           "camera_array":2.5,"instance_array":{"instance_type":"mesh"},"asset_root_path":7})",
       true,
       {"instance_array field was not an array.", "camera_entities field was not an array.",
        "light_array field was not an array.", "environment_map_array field was not an array.",
        "animation_array field was not an array.", "light_field_array field was not an array."},
       [](const SceneAsset& s) { EXPECT_EQ(s.rootFolder, 0u); }},
      {"null arrays are absent", R"({"instance_array":null,"animation_array":null})", true, {}, nullptr},
      {"first of duplicate members", R"({"version":1,"version":2,"camera_array":[{}],"camera_array":[{},{}]})", true,
       {}, [](const SceneAsset& s) { EXPECT_EQ(s.cameraArray.size(), 1u); }},
      {"elements that are not objects", R"({"camera_array":[1,"x",[],null,{}],"light_field_array":[3,{"uri":"u"}]})",
       true, {},
       [](const SceneAsset& s) {
         // Non-object cameras are skipped, leaving only the `{}`. A non-object light field still
         // yields a record, without a URI and without any message.
         EXPECT_EQ(s.cameraArray.size(), 1u);
         ASSERT_EQ(s.lightFieldArray.size(), 2u);
         EXPECT_EQ(s.lightFieldArray[0].uri, 0u);
         EXPECT_EQ(lookup(s.lightFieldArray[1].uri), "u");
       }},
      {"nested too deeply", "{\"x\":" + std::string(1000, '[') + std::string(1000, ']') + "}", false,
       {"Error while parsing the json data: The document nests values too deeply."}, nullptr},
  };
  // Each case gets a fresh logger and scene. Messages are compared as a complete ordered list, so
  // an extra, missing or reordered warning fails the case.
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    CapturingLogger log;
    SceneAsset scene(heap());
    EXPECT_EQ(parse(c.text, scene), c.ok);
    std::vector<std::string> messages;
    for (const testing::LoggedMessage& m : log.messages) messages.push_back(m.text);
    EXPECT_EQ(messages, c.messages);
    if (c.check) c.check(scene);
  }
}

// Rotations are normalised on reading, and a rotation already of unit length (up to float rounding) is kept
// as read: written and read again, a scene gives the very same text (found by the fuzzer with [0,0,4,2],
// whose normalised form moved by one bit when it was normalised a second time).
TEST_F(SceneJson, ReadRotationsWriteBackUnchanged) {
  // The last rotation is already of unit length (0.01 + 0.04 + 0.09 + 0.86 ≈ 1). Squaring
  // components of 1e-20 or 3e19 in float would underflow or overflow, so unit length after reading
  // those shows the reader handles that range.
  const char* rotations[] = {"[0,0,4,2]", "[1,2,3,4]", "[0,0,0,2]", "[-3,0.5,7,1e-3]", "[1e-20,0,0,1e-20]",
                             "[3e19,1e19,0,2e19]", "[0.1,0.2,0.3,0.9273618495495704]"};
  for (const char* rotation : rotations) {
    SCOPED_TRACE(rotation);
    // The same rotation goes to an instance and to a camera. Only the instance's length is
    // checked, while both must survive the second round trip.
    const std::string text = std::string(R"({"instance_array":[{"instance_type":"mesh","uri":"m","rotation":)") +
                             rotation + R"(}],"camera_array":[{"rotation":)" + rotation + "}]}";
    SceneAsset first(heap());
    ASSERT_TRUE(parse(text, first));
    const quaternion q = first.instanceArray[0].rotation;
    // 1e-6 allows for float rounding of the squared sum only.
    EXPECT_NEAR(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w, 1.0f, 1e-6f);
    const std::string written = write(first, false);
    SceneAsset second(heap());
    ASSERT_TRUE(parse(written, second));
    // A normalised rotation that is read and normalised again must not move by even one bit, or
    // the second write would differ.
    EXPECT_EQ(write(second, false), written);
  }
}

TEST_F(SceneJson, MessagesCarryTheirTagsAndLevels) {
  CapturingLogger log;
  SceneAsset scene(heap());
  ASSERT_TRUE(parse(R"({"camera_array":1,"instance_array":[{"instance_type":"mesh"}],
                        "environment_map_array":[{"layout":"?"}]})", scene));
  // Warnings arrive instance first, then camera, then environment map, as in the member-order
  // test. So the three tags belong to the mesh, the non-array camera member and the unknown
  // layout, in that order. Tags are compared exactly, including the trailing colon of the first.
  ASSERT_EQ(log.messages.size(), 3u);
  EXPECT_EQ(log.messages[0].tag, "SceneAssetParser:");
  EXPECT_EQ(log.messages[1].tag, "SceneAssetImporter");
  EXPECT_EQ(log.messages[2].tag, "SceneParser");
  for (const testing::LoggedMessage& m : log.messages) EXPECT_EQ(m.level, ELogLevel::Warning);
  // The same scene is reused; only the unterminated document's single Error message must be
  // logged.
  log.clear();
  EXPECT_FALSE(parse("{", scene));
  ASSERT_EQ(log.messages.size(), 1u);
  EXPECT_EQ(log.messages[0].tag, "SceneAsset");
  EXPECT_EQ(log.messages[0].level, ELogLevel::Error);
}

TEST_F(SceneJson, AppendedAndReplacedArrays) {
  const std::string text = R"({"instance_array":[{"instance_type":"primitive","primitive_type":"box"}],
      "camera_array":[{}],"light_array":[{"type":"point"}],"environment_map_array":[{}],
      "animation_array":[{"uuid":1}],"light_field_array":[{"uri":"a"}]})";
  SceneAsset scene(heap());
  // Reading twice into one scene appends instances, cameras, lights and environment maps, but
  // replaces animations and light fields.
  ASSERT_TRUE(parse(text, scene));
  ASSERT_TRUE(parse(text, scene));
  EXPECT_EQ(scene.instanceArray.size(), 2u);
  EXPECT_EQ(scene.cameraArray.size(), 2u);
  EXPECT_EQ(scene.lightArray.size(), 2u);
  EXPECT_EQ(scene.envMapArray.size(), 2u);
  EXPECT_EQ(scene.animationArray.size(), 1u);
  EXPECT_EQ(scene.lightFieldArray.size(), 1u);

  // Two animations over three: the first two are overwritten member by member, the third is gone.
  SceneAsset three(heap());
  ASSERT_TRUE(three.animationArray.resize(3));
  for (uint32_t i = 0; i < 3; ++i) {
    three.animationArray[i].uuid = 10 + i;
    three.animationArray[i].targetUUID = 20 + i;
    ASSERT_TRUE(three.animationArray[i].frameArray.resize(4));
  }
  // The first record gets only a new uuid and keeps its target and four frames. The second keeps
  // uuid 11 and has its frames replaced by one.
  ASSERT_TRUE(parse(R"({"animation_array":[{"uuid":1},{"frame_array":[{}]}]})", three));
  ASSERT_EQ(three.animationArray.size(), 2u);
  EXPECT_EQ(three.animationArray[0].uuid, 1u);
  EXPECT_EQ(three.animationArray[0].targetUUID, 20u);
  EXPECT_EQ(three.animationArray[0].frameArray.size(), 4u);  // no "frame_array": frames kept
  EXPECT_EQ(three.animationArray[1].uuid, 11u);
  EXPECT_EQ(three.animationArray[1].frameArray.size(), 1u);
}

// Each ending makes the read fail only after every earlier member has been parsed. The scene's
// written text before and after shows that nothing read so far was applied.
TEST_F(SceneJson, FailedReadsLeaveTheSceneAsItWas) {
  // The text is left unclosed on purpose; each ending supplies the rest. It includes a mesh
  // without a URI that would normally log a warning.
  const std::string good = R"({"instance_array":[{"instance_type":"mesh"},{"instance_type":"mesh","uri":"m"}],
      "animation_array":[],"light_field_array":[{"uri":"x"}],"asset_root_path":"r")";
  const char* endings[] = {
      R"(,"version":2})",        // refused version after everything else
      R"(,"camera_array":[{]})", // syntax error at the end
      R"(})" "garbage",           // trailing text
  };
  for (const char* ending : endings) {
    SCOPED_TRACE(ending);
    SceneAsset scene(heap());
    build_full_scene(scene);
    const std::string before = write(scene, false);
    // The logger starts after the scene is built and written, so it sees only what the failed read
    // logs.
    CapturingLogger log;
    EXPECT_FALSE(parse(good + ending, scene));
    EXPECT_EQ(write(scene, false), before);
    EXPECT_FALSE(log.saw("Mesh instance provided without an URI."));  // element warnings are dropped
  }
}

// Members appear in the document in the order light field, environment map, instance, camera. The
// warnings must still come in the fixed order instance, camera, environment map, light field.
TEST_F(SceneJson, WarningsFollowTheOrderOfTheMembers) {
  CapturingLogger log;
  SceneAsset scene(heap());
  ASSERT_TRUE(parse(R"({"light_field_array":[{}],"environment_map_array":[{"layout":"x"}],
                        "instance_array":[{"instance_type":"mesh"}],"camera_array":0})", scene));
  std::vector<std::string> messages;
  for (const testing::LoggedMessage& m : log.messages) messages.push_back(m.text);
  EXPECT_EQ(messages, (std::vector<std::string>{"Mesh instance provided without an URI.",
                                                "camera_entities field was not an array.",
                                                "parse_env_maps: Unkown environment map layout x",
                                                "Light field provided without an URI."}));
}

// Documents with a wrong kind at every level. Each must return (either way) without touching memory it
// does not own and without any RapidJSON check failing.
TEST_F(SceneJson, MalformedDocumentsReturnCleanly) {
  // The list also covers unterminated text, a repeated member whose second copy has the wrong
  // kind, partial byte-order-mark bytes, an embedded NUL escape and an unpaired surrogate escape.
  const char* documents[] = {
      "null", "true", "\"scene\"", "[]", "[1,2,3]", "{\"version\":{}}", "{\"version\":-1}",
      "{\"version\":18446744073709551615}", "{\"version\":1e400}", "{\"asset_root_path\":[\"a\"]}",
      "{\"asset_root_path\":{\"a\":1}}", "{\"instance_array\":[[],[[]],{},null,true,1.5,\"s\"]}",
      "{\"instance_array\":[{\"instance_type\":[\"mesh\"]},{\"instance_type\":{}},{\"instance_type\":null}]}",
      "{\"instance_array\":[{\"instance_type\":\"mesh\",\"uri\":\"u\",\"uuid\":\"1\",\"name\":3,\"position\":{},"
      "\"rotation\":\"q\",\"scale\":[1,[2],3],\"smooth\":1,\"convert_axis\":\"true\",\"material_override\":[]}]}",
      "{\"instance_array\":[{\"instance_type\":\"mesh\",\"uri\":\"u\",\"material_override\":{\"opacity_type\":1,"
      "\"cutoff\":\"on\",\"double_sided\":null,\"normal_mode\":[],\"albedo_color\":\"red\",\"opacity\":\"0\","
      "\"emission\":{},\"perceptual_roughness\":[],\"metalness\":{},\"cutoff_value\":true,\"anisotropy\":\"a\","
      "\"uv_scale\":[1],\"albedo_texture\":1,\"normal_texture\":[],\"arm_texture\":{},\"emission_texture\":true,"
      "\"sampler\":null}}]}",
      "{\"instance_array\":[{\"instance_type\":\"primitive\",\"primitive_type\":7},"
      "{\"instance_type\":\"dynamic_mesh\",\"num_vertices\":1.5,\"num_triangles\":\"2\",\"dynamic_connectivity\":0}]}",
      "{\"camera_array\":[{\"uuid\":-5,\"position\":[1,2],\"rotation\":[1,2,3,4,5],\"near_plane\":\"a\","
      "\"far_plane\":[],\"resolution\":[1.5,2],\"spp\":-1,\"denoise\":\"no\",\"anti_aliasing\":3,"
      "\"camera_profile\":{}}]}",
      "{\"light_array\":[{\"type\":1},{\"type\":\"spot\",\"position\":\"p\",\"direction\":[[1],2,3],\"range\":{},"
      "\"inner_cone_angle\":[],\"outer_cone_angle\":null,\"uuid\":1.5,\"color\":{},\"intensity\":\"i\","
      "\"shadow\":[],\"unit\":5},{\"type\":\"area\",\"rotation\":[\"x\",0,0,1]},{\"type\":\"directional\","
      "\"direction\":null}]}",
      "{\"environment_map_array\":[{\"uuid\":{},\"rotation\":[],\"multiplier\":\"2\",\"tint\":[1,1],"
      "\"parallax\":5,\"texture\":7,\"layout\":[]},{\"parallax\":\"box\",\"parallax_box_extent\":\"e\","
      "\"parallax_box_capture_position\":[1,2,3,4],\"parallax_box_world_position\":{}}]}",
      "{\"animation_array\":[[],null,{\"uuid\":\"u\",\"target_uuid\":-1,\"type\":7,"
      "\"frame_array\":[null,[],{\"time_stamp\":\"t\",\"position\":1,\"rotation\":{}}]},{\"frame_array\":null}]}",
      "{\"light_field_array\":[null,{\"uuid\":[],\"type\":[],\"position\":{},\"rotation\":[0,0,0],\"scale\":\"s\","
      "\"tint\":null,\"uri\":[]}]}",
      "{\"instance_array\":[{\"instance_type\":\"mesh\",\"uri\":\"a\\u0000b\",\"name\":\"\\ud800\"}]}",
      "{\"instance_array\":[{\"instance_type\":\"mesh\",\"uri\":\"m\"}]",
      "{\"light_array\":[{\"type\":\"point\"}],\"light_array\":7}",
      "\xEF\xBB",
      "\xEF",
  };
  for (const char* text : documents) {
    SCOPED_TRACE(text);
    CapturingLogger log;
    SceneAsset scene(heap());
    // The result is deliberately ignored: either outcome is allowed, as long as no check fires and
    // whatever was read can be written.
    parse(text, scene);
    EXPECT_FALSE(saw_prefix(log, "RapidJSON check failed")) << text;
    EXPECT_FALSE(saw_prefix(log, "Assertion failed")) << text;
    // Whatever was read can be written and read again, unless it holds a light or an animation without a
    // type, which the writer refuses by name.
    String out(heap());
    if (write_scene_json(scene, out, false)) {
      SceneAsset again(heap());
      // Output the writer accepted must always read back successfully.
      EXPECT_TRUE(parse_scene_json(out.c_str(), out.length(), again));
    } else {
      // A refused write must have logged its reason last, naming the untyped element.
      ASSERT_FALSE(log.messages.empty());
      EXPECT_NE(log.messages.back().text.find("has no type."), std::string::npos) << log.messages.back().text;
    }
  }
}

// About 300 KB of instances are read while an outer locked scope on the thread's scratch allocator
// holds 64 bytes of the test's own data. This checks that the reader neither overwrites nor
// rewinds below memory it did not allocate.
TEST_F(SceneJson, ScratchStaysBoundedAndEnclosingScopesKeepTheirMemory) {
  std::string text = R"({"instance_array":[)";
  for (int i = 0; i < 2000; ++i) {
    if (i) text += ",";
    text += R"({"instance_type":"mesh","uri":"meshes/a_rather_long_mesh_path.glb","name":"instance number )" +
            std::to_string(i) + R"(","position":[1,2,3],"rotation":[0,0,0,1],"scale":[1,1,1]})";
  }
  text += "]}";
  LinearAllocator* linear = memory_globals::get_thread_linear_allocator();
  LinearAllocatorScope outer(linear, true);
  char* mine = static_cast<char*>(linear->allocate(64, 8));
  std::memset(mine, 0x5A, 64);
  // The marker is taken after the test's own allocation, so only the reader's growth is measured.
  const uint32_t before = linear->get_marker();
  SceneAsset scene(heap());
  ASSERT_TRUE(parse(text, scene));
  EXPECT_EQ(scene.instanceArray.size(), 2000u);
  EXPECT_LT(linear->get_marker() - before, 16384u);  // about one element, not the document
  // The 0x5A bytes must be intact, showing the reader never reused scratch below where it started.
  for (int i = 0; i < 64; ++i) ASSERT_EQ(mine[i], 0x5A);
  // The outer scope was opened locked and must still be locked when the read returns.
  EXPECT_TRUE(linear->is_locked());
}

// Leaves less scratch than one element's text needs. The read must fail with messages, drop the
// partly read instance and keep the camera that was already there.
TEST_F(SceneJson, ExhaustedScratchFailsCleanly) {
  CapturingLogger log;
  LinearAllocator* linear = memory_globals::get_thread_linear_allocator();
  SceneAsset scene(heap());
  ASSERT_TRUE(scene.cameraArray.resize(1));
  {
    LinearAllocatorScope hold(linear, true);
    // Leave 64 KiB of scratch, then read an element whose text is larger than that.
    ASSERT_NE(linear->allocate(linear->get_size() - linear->get_marker() - 65536, 8), nullptr);
    // The 200000-byte URI alone exceeds the 64 KiB left.
    const std::string text = R"({"instance_array":[{"instance_type":"mesh","uri":")" + std::string(200000, 'u') +
                             R"("}]})";
    EXPECT_FALSE(parse(text, scene));
  }
  EXPECT_EQ(scene.instanceArray.size(), 0u);
  EXPECT_EQ(scene.cameraArray.size(), 1u);
  // Both the allocator's own message and the reader's message must be logged.
  EXPECT_TRUE(log.saw("LinearAllocator: linear allocator out of memory."));
  EXPECT_TRUE(log.saw("Error while parsing the json data: The document does not fit in the thread's scratch memory."));
}

// A newly created `std::thread` has no scratch memory of its own, so the reader must fail with a
// message rather than touch another thread's allocator.
TEST_F(SceneJson, UnregisteredThreadFailsCleanly) {
  CapturingLogger log;
  // Starts as true, so false afterwards shows the reader ran on the worker and failed.
  bool result = true;
  std::thread worker([&] {
    SceneAsset scene(heap());
    result = parse_scene_json("{}", 2, scene);
  });
  // Joining before reading `result` orders the worker's write before the main thread's read.
  worker.join();
  EXPECT_FALSE(result);
  EXPECT_TRUE(log.saw("Error while parsing the json data: The calling thread has no scratch memory."));
}

// ---------------------------------------------------------------------------------------------------------
// Writer

TEST_F(SceneJson, UnknownEnumerationValues) {
  // Stores 9 into each enumeration to see how the writer handles values it has no name for.
  SceneAsset scene(heap());
  ASSERT_TRUE(scene.instanceArray.resize(3));
  scene.instanceArray[0].type = static_cast<EInstanceType>(9);
  scene.instanceArray[1].type = EInstanceType::Primitive;
  scene.instanceArray[1].data.primitive.type = static_cast<EPrimitiveType>(9);
  scene.instanceArray[2].matOverride.properties =
      material_bit(EMaterialProperty::Opacity) | material_bit(EMaterialProperty::NormalMode);
  scene.instanceArray[2].matOverride.opacity = static_cast<EMaterialOpacity>(9);
  scene.instanceArray[2].matOverride.normalMode = static_cast<ENormalMode>(9);
  ASSERT_TRUE(scene.cameraArray.resize(1));
  scene.cameraArray[0].antiAliasing = static_cast<EAntiAliasing>(9);
  ASSERT_TRUE(scene.lightArray.resize(1));
  scene.lightArray[0].unit = static_cast<ELightUnit>(9);
  // The light gets a real type because a light without one would make the whole write fail.
  scene.lightArray[0].type = ELightType::Directional;
  ASSERT_TRUE(scene.envMapArray.resize(1));
  scene.envMapArray[0].layout = static_cast<EEnvMapLayout>(9);
  scene.envMapArray[0].parallax = static_cast<EEnvMapParallax>(9);
  ASSERT_TRUE(scene.lightFieldArray.resize(1));
  scene.lightFieldArray[0].type = static_cast<ELightFieldType>(9);

  CapturingLogger log;
  const std::string text = write(scene, false);
  // Six messages in writing order. The environment map layout and parallax and the light field
  // type log nothing for the same out-of-range value.
  const char* expectedMessages[] = {
      "instance_type_to_string: Unkown instance type 9",  "primitive_type_to_string: Unkown primitive type 9",
      "opacity_type_to_string: Unkown opacity type 9",    "normal_mode_to_string: Unkown normal mode 9",
      "anti_aliasing_type_to_string: Unkown anti aliasing type 9",
      "light_units_type_to_string: Unkown light units type 9",
  };
  ASSERT_EQ(log.messages.size(), std::size(expectedMessages));
  for (size_t i = 0; i < std::size(expectedMessages); ++i) {
    EXPECT_EQ(log.messages[i].text, expectedMessages[i]);
    EXPECT_EQ(log.messages[i].tag, kAssertTag);
    EXPECT_EQ(log.messages[i].level, ELogLevel::Error);
  }
  // An instance of unknown type writes `"unknown"` followed directly by the override, with no
  // type-specific members.
  EXPECT_NE(text.find(R"("instance_type":"unknown","material_override")"), std::string::npos);
  EXPECT_NE(text.find(R"("primitive_type":"unknown")"), std::string::npos);
  // The override holds exactly the two members whose bits are set, each written as `"unknown"`.
  EXPECT_NE(text.find(R"({"opacity_type":"unknown","normal_mode":"unknown"})"), std::string::npos);
  EXPECT_NE(text.find(R"("unit":"unknown","type":"directional")"), std::string::npos);
  // An unknown parallax is written as `"none"` and the unknown layout member is left out.
  EXPECT_NE(text.find(R"("parallax":"none","texture":""})"), std::string::npos);  // no layout
  // The light field record has only its default uuid and an empty URI; the type member is left
  // out.
  EXPECT_NE(text.find(R"({"uuid":18446744073709551615,"uri":"")"), std::string::npos);  // no type
}

struct UntypedCase {
  // The text expected after the `"Cannot write the scene: "` prefix.
  const char* message;
  std::function<void(SceneAsset&)> untype;
};

// A light or an animation without a known type would come back without it (a light is even dropped by the
// reader): the write is refused, naming the element, and neither the text nor a file is touched.
TEST_F(SceneJson, ElementsWithoutATypeAreRefused) {
  // An out-of-range light type is refused just like Undefined, whereas the same value for a light
  // field type only drops that member. A record added by resize is untyped from the start.
  const UntypedCase cases[] = {
      {"the light light_array[2] (uuid 18446744073709551615) has no type.",
       [](SceneAsset& s) { s.lightArray[2].type = ELightType::Undefined; }},
      {"the light light_array[0] (uuid 3001) has no type.",
       [](SceneAsset& s) { s.lightArray[0].type = static_cast<ELightType>(9); }},
      {"the animation animation_array[0] (uuid 5001) has no type.",
       [](SceneAsset& s) { s.animationArray[0].type = EAnimationType::Undefined; }},
      {"the animation animation_array[2] (uuid 18446744073709551615) has no type.",
       [](SceneAsset& s) { ASSERT_TRUE(s.animationArray.resize(3)); }},  // a new record: type never set
  };
  const std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) / "qor_untyped";
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "scene.json").string();
  for (const UntypedCase& c : cases) {
    SCOPED_TRACE(c.message);
    SceneAsset scene(heap());
    build_full_scene(scene);
    c.untype(scene);
    CapturingLogger log;
    // The output starts with text so the check can prove a refused write leaves it unchanged
    // rather than clearing it.
    String out(heap(), "previous");
    EXPECT_FALSE(write_scene_json(scene, out, true));
    EXPECT_EQ(to_std(out), "previous");
    ASSERT_EQ(log.messages.size(), 1u);
    EXPECT_EQ(log.messages[0].text, std::string("Cannot write the scene: ") + c.message);
    EXPECT_EQ(log.messages[0].tag, "SceneAsset");
    EXPECT_EQ(log.messages[0].level, ELogLevel::Error);
    // The file is rewritten before each case so every refusal is checked against known contents.
    std::ofstream(path, std::ios::binary) << "old contents";
    EXPECT_FALSE(write_scene_json_file(path.c_str(), scene, true));
    EXPECT_EQ(read_text_file(path), "old contents");
  }
  std::filesystem::remove_all(dir);
}

struct NonFiniteCase {
  const char* member;
  std::function<void(SceneAsset&, float)> poison;
};

TEST_F(SceneJson, NonFiniteFloatsFailTheWriteAndNameTheMember) {
  // The expected path uses the file's member names with array indices. The albedo colour's alpha
  // is reported as `material_override.opacity`, the member under which the writer stores it.
  const NonFiniteCase cases[] = {
      {"instance_array[1].position", [](SceneAsset& s, float v) { s.instanceArray[1].position.y = v; }},
      {"instance_array[0].material_override.emission",
       [](SceneAsset& s, float v) { s.instanceArray[0].matOverride.emission.z = v; }},
      {"instance_array[0].material_override.opacity",
       [](SceneAsset& s, float v) { s.instanceArray[0].matOverride.albedoColor.w = v; }},
      {"camera_array[0].near_plane", [](SceneAsset& s, float v) { s.cameraArray[0].nearPlane = v; }},
      {"light_array[2].inner_cone_angle", [](SceneAsset& s, float v) { s.lightArray[2].data.spot.innerAngle = v; }},
      {"environment_map_array[0].rotation", [](SceneAsset& s, float v) { s.envMapArray[0].rotation = v; }},
      {"animation_array[0].frame_array[1].rotation",
       [](SceneAsset& s, float v) { s.animationArray[0].frameArray[1].transform.rotation.w = v; }},
      {"light_field_array[1].tint", [](SceneAsset& s, float v) { s.lightFieldArray[1].tint.x = v; }},
  };
  const float values[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity()};
  for (const NonFiniteCase& c : cases) {
    for (float value : values) {
      // Only the member is traced, not the value, so a failure names the member but not which of
      // the three values caused it.
      SCOPED_TRACE(c.member);
      SceneAsset scene(heap());
      build_full_scene(scene);
      c.poison(scene, value);
      CapturingLogger log;
      String out(heap(), "previous");
      EXPECT_FALSE(write_scene_json(scene, out, true));
      EXPECT_EQ(to_std(out), "previous");
      // Exactly one message per refused write, naming the poisoned member.
      ASSERT_EQ(log.messages.size(), 1u);
      EXPECT_EQ(log.messages[0].text,
                std::string("Cannot write the scene: the member \"") + c.member + "\" is not a finite number.");
      EXPECT_EQ(log.messages[0].level, ELogLevel::Error);
    }
  }
}

TEST_F(SceneJson, FileFunctions) {
  const std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) / "qor_scene_files";
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "scene.json").string();
  // An existing file is created so that failed writes can be shown to leave it intact.
  std::ofstream(path, std::ios::binary) << "old contents";

  SceneAsset scene(heap());
  build_full_scene(scene);
  {
    CapturingLogger log;
    // A copy is poisoned, so `scene` itself stays writable for the rest of the test.
    SceneAsset broken(scene);
    broken.lightArray[0].intensity = std::numeric_limits<float>::quiet_NaN();
    EXPECT_FALSE(write_scene_json_file(path.c_str(), broken, true));
    EXPECT_EQ(read_text_file(path), "old contents");
    // Writing into a directory that does not exist must fail and log the path with the system's
    // error text.
    EXPECT_FALSE(write_scene_json_file((dir / "missing" / "scene.json").string().c_str(), scene, true));
    EXPECT_TRUE(log.saw("Could not write the file " + (dir / "missing" / "scene.json").string() +
                        ": No such file or directory."));
  }
  ASSERT_TRUE(write_scene_json_file(path.c_str(), scene, true));
  // The file holds exactly what the in-memory writer produces for the same scene.
  EXPECT_EQ(read_text_file(path), write(scene, true));
  size_t entries = 0;
  // Counts only regular files in the directory, so a leftover temporary file would make the count
  // exceed one.
  for (const auto& entry : std::filesystem::directory_iterator(dir)) entries += entry.is_regular_file();
  EXPECT_EQ(entries, 1u);  // no temporary left behind

  SceneAsset read(heap());
  ASSERT_TRUE(read_scene_json_file(path.c_str(), read));
  EXPECT_EQ(write(read, true), write(scene, true));

  CapturingLogger log;
  // A file that does not exist is reported with the empty-document message, as if its text were
  // empty.
  EXPECT_FALSE(read_scene_json_file((dir / "none.json").string().c_str(), read));
  EXPECT_TRUE(log.saw("Error while parsing the json data: The document is empty."));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qor
