// Tests of the scene JSON writer: golden texts of a default and a full scene, round trips, the fields the
// file does not carry, unknown enumerations, the refusal of untyped lights and animations and of
// non-finite numbers, and the file functions.
#include "core/scene_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "core/testing/scene_json_fixture.h"
#include "core/testing/temp_path.h"

namespace qor {
namespace {

using testing::build_full_scene;
using testing::CapturingLogger;
using testing::expect_golden;
using testing::read_text_file;
using testing::saw_prefix;
using testing::to_std;

// The fixture supplies heap() together with write(scene, pretty), which returns the text as
// std::string, and parse(text, scene), both used throughout.
class SceneJsonWriter : public testing::SceneJsonFixture {};

// Even an empty scene writes every top-level member: the version, the root path as "" and each
// array as [], in the writer's fixed order.
TEST_F(SceneJsonWriter, DefaultSceneGoldens) {
  SceneAsset scene(heap());
  const std::string compact = write(scene, false);
  EXPECT_EQ(compact,
            R"({"version":1,"asset_root_path":"","instance_array":[],"camera_array":[],"light_array":[],)"
            R"("environment_map_array":[],"animation_array":[],"light_field_array":[]})");
  expect_golden("scene_default_compact.json", compact);
  expect_golden("scene_default_pretty.json", write(scene, true));
}

TEST_F(SceneJsonWriter, FullSceneGoldenAndRoundTrips) {
  CapturingLogger log;
  SceneAsset scene(heap());
  build_full_scene(scene);
  // Both formats are tested. A reread scene must write the same text in the same format and also
  // in the other one, so reading loses nothing the writer emits.
  for (bool pretty : {true, false}) {
    const std::string first = write(scene, pretty);
    SceneAsset read(heap());
    ASSERT_TRUE(parse(first, read));
    EXPECT_EQ(write(read, pretty), first) << "pretty " << pretty;
    EXPECT_EQ(write(read, !pretty), write(scene, !pretty));
  }
  expect_golden("scene_full_pretty.json", write(scene, true));
  // A full scene must log nothing at all: no unknown enumerations and no refusals.
  EXPECT_TRUE(log.messages.empty());

  // The stored golden reads back into the same scene.
  SceneAsset fromGolden(heap());
  // The stored golden file is parsed as well as the fresh text, so a golden that the reader can no
  // longer read back into the same scene fails here.
  const std::string golden = read_text_file(testing::testdata_dir() / "scene_full_pretty.json");
  ASSERT_TRUE(parse(golden, fromGolden));
  EXPECT_EQ(write(fromGolden, true), golden);
}

// These fields are set but have no member in the file: enabled, the features, the area shape, and
// the camera profile when its id is 0. After reading, each takes its default, and the Features bit
// alone gives an empty override.
TEST_F(SceneJsonWriter, FieldsTheFileDoesNotCarry) {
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
  EXPECT_EQ(text.find("camera_profile"), std::string::npos);
  EXPECT_NE(text.find(R"("material_override":{})"), std::string::npos);

  SceneAsset read(heap());
  ASSERT_TRUE(parse(text, read));
  ASSERT_EQ(read.instanceArray.size(), 1u);
  EXPECT_TRUE(read.instanceArray[0].enabled);
  EXPECT_EQ(read.instanceArray[0].matOverride.properties, 0u);
  EXPECT_EQ(read.instanceArray[0].matOverride.features, EMaterialFeatures::Standard);
  ASSERT_EQ(read.lightArray.size(), 1u);
  EXPECT_EQ(read.lightArray[0].data.area.shape, EAreaShape::Rectangle);
  EXPECT_EQ(read.version, 1u);
}

// Each value is out of range (9). The *_to_string functions log one error each under kAssertTag
// and write "unknown". The table lookups log nothing: layout and light-field type are left out and
// parallax falls back to "none".
TEST_F(SceneJsonWriter, UnknownEnumerationValues) {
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
  scene.lightArray[0].type = ELightType::Directional;
  ASSERT_TRUE(scene.envMapArray.resize(1));
  scene.envMapArray[0].layout = static_cast<EEnvMapLayout>(9);
  scene.envMapArray[0].parallax = static_cast<EEnvMapParallax>(9);
  ASSERT_TRUE(scene.lightFieldArray.resize(1));
  scene.lightFieldArray[0].type = static_cast<ELightFieldType>(9);

  CapturingLogger log;
  const std::string text = write(scene, false);
  const char* expectedMessages[] = {
      "instance_type_to_string: Unkown instance type 9",  "primitive_type_to_string: Unkown primitive type 9",
      "opacity_type_to_string: Unkown opacity type 9",    "normal_mode_to_string: Unkown normal mode 9",
      "anti_aliasing_type_to_string: Unkown anti aliasing type 9",
      "light_units_type_to_string: Unkown light units type 9",
  };
  // Six messages in write order: instance type, primitive type, opacity, normal mode,
  // anti-aliasing and light unit. The env map and light field add none.
  ASSERT_EQ(log.messages.size(), std::size(expectedMessages));
  for (size_t i = 0; i < std::size(expectedMessages); ++i) {
    EXPECT_EQ(log.messages[i].text, expectedMessages[i]);
    EXPECT_EQ(log.messages[i].tag, kAssertTag);
    EXPECT_EQ(log.messages[i].level, ELogLevel::Error);
  }
  EXPECT_NE(text.find(R"("instance_type":"unknown","material_override")"), std::string::npos);
  EXPECT_NE(text.find(R"("primitive_type":"unknown")"), std::string::npos);
  EXPECT_NE(text.find(R"({"opacity_type":"unknown","normal_mode":"unknown"})"), std::string::npos);
  EXPECT_NE(text.find(R"("unit":"unknown","type":"directional")"), std::string::npos);
  EXPECT_NE(text.find(R"("parallax":"none","texture":""})"), std::string::npos);  // no layout
  // The light-field record was never given a uuid, so it writes 18446744073709551615 and goes
  // straight from uuid to uri, with no type member.
  EXPECT_NE(text.find(R"({"uuid":18446744073709551615,"uri":"")"), std::string::npos);  // no type
}

struct UntypedCase {
  const char* message;
  std::function<void(SceneAsset&)> untype;
};

// A light or an animation without a known type would come back without it (a light is even dropped by the
// reader): the write is refused, naming the element, and neither the text nor a file is touched.
TEST_F(SceneJsonWriter, ElementsWithoutATypeAreRefused) {
  // Undefined and an out-of-range value both count as no type, and a record added by resize never
  // had one. Each message names the array index and the uuid of the element.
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
  const std::filesystem::path dir = qor::testing::unique_temp_path("qor_untyped");
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "scene.json").string();
  // Each case starts from a fresh full scene with one element made untyped, so exactly one error
  // is expected.
  for (const UntypedCase& c : cases) {
    SCOPED_TRACE(c.message);
    SceneAsset scene(heap());
    build_full_scene(scene);
    c.untype(scene);
    CapturingLogger log;
    // The output is filled beforehand so the test can show that a refusal does not touch it.
    String out(heap(), "previous");
    EXPECT_FALSE(write_scene_json(scene, out, true));
    EXPECT_EQ(to_std(out), "previous");
    ASSERT_EQ(log.messages.size(), 1u);
    EXPECT_EQ(log.messages[0].text, std::string("Cannot write the scene: ") + c.message);
    EXPECT_EQ(log.messages[0].tag, "SceneAsset");
    EXPECT_EQ(log.messages[0].level, ELogLevel::Error);
    // The file is rewritten for each case so the test can show that write_scene_json_file leaves
    // it untouched.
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

TEST_F(SceneJsonWriter, NonFiniteFloatsFailTheWriteAndNameTheMember) {
  // The cases cover every record kind and nested members. The message names the JSON path, with
  // "opacity" for albedoColor.w and "frame_array[1].rotation" for the w of frame 1's rotation.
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
  // Each member is tried with NaN, +infinity and -infinity, and each must fail with the same
  // single message.
  const float values[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity()};
  for (const NonFiniteCase& c : cases) {
    for (float value : values) {
      SCOPED_TRACE(c.member);
      SceneAsset scene(heap());
      build_full_scene(scene);
      c.poison(scene, value);
      CapturingLogger log;
      String out(heap(), "previous");
      EXPECT_FALSE(write_scene_json(scene, out, true));
      EXPECT_EQ(to_std(out), "previous");
      ASSERT_EQ(log.messages.size(), 1u);
      EXPECT_EQ(log.messages[0].text,
                std::string("Cannot write the scene: the member \"") + c.member + "\" is not a finite number.");
      EXPECT_EQ(log.messages[0].level, ELogLevel::Error);
    }
  }
}

// Covers a refused scene that must leave the old file, a missing directory that reports the system
// error, a written file equal to write(), no leftover file, a read back, and a missing input file.
TEST_F(SceneJsonWriter, FileFunctions) {
  const std::filesystem::path dir = qor::testing::unique_temp_path("qor_scene_files");
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "scene.json").string();
  std::ofstream(path, std::ios::binary) << "old contents";

  SceneAsset scene(heap());
  build_full_scene(scene);
  {
    CapturingLogger log;
    // A copy is broken so the intact full scene remains for the later writes.
    SceneAsset broken(scene);
    broken.lightArray[0].intensity = std::numeric_limits<float>::quiet_NaN();
    EXPECT_FALSE(write_scene_json_file(path.c_str(), broken, true));
    EXPECT_EQ(read_text_file(path), "old contents");
    EXPECT_FALSE(write_scene_json_file((dir / "missing" / "scene.json").string().c_str(), scene, true));
    EXPECT_TRUE(log.saw("Could not write the file " + (dir / "missing" / "scene.json").string() +
                        ": No such file or directory."));
  }
  ASSERT_TRUE(write_scene_json_file(path.c_str(), scene, true));
  EXPECT_EQ(read_text_file(path), write(scene, true));
  size_t entries = 0;
  // Only scene.json may remain as a regular file, so any other file left in the directory by the
  // write counts as a failure.
  for (const auto& entry : std::filesystem::directory_iterator(dir)) entries += entry.is_regular_file();
  EXPECT_EQ(entries, 1u);  // no temporary left behind

  SceneAsset read(heap());
  ASSERT_TRUE(read_scene_json_file(path.c_str(), read));
  EXPECT_EQ(write(read, true), write(scene, true));

  CapturingLogger log;
  EXPECT_FALSE(read_scene_json_file((dir / "none.json").string().c_str(), read));
  // A file that does not exist is reported by the reader as an empty document.
  EXPECT_TRUE(log.saw("Error while parsing the json data: The document is empty."));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qor
