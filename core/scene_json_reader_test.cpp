// Tests of the scene JSON reader: its edge cases as a table (result, exact messages, resulting records),
// rotations that write back unchanged, tags and levels, appended and replaced arrays, failures that leave
// the scene untouched, warnings in member order, a table of malformed documents that must return cleanly,
// bounded scratch use and the thread rules.
#include "core/scene_json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "core/json_convert.h"
#include "core/testing/scene_json_fixture.h"
#include "core/testing/scene_text_copy.h"

namespace qor {
namespace {

using testing::build_full_scene;
using testing::CapturingLogger;
using testing::expect_golden;
using testing::read_text_file;
using testing::saw_prefix;
using testing::to_std;

// Adds no members of its own; each test takes its setup from SceneJsonFixture, and a fresh
// SceneAsset is made per read so no case sees records left by another.
class SceneJsonReader : public testing::SceneJsonFixture {};

// One row of the edge-case table: the text to read, what parse must return, every logged message
// text in the order logged (an empty list means the read must log nothing), and an optional check
// run on the scene afterwards.
struct ReadCase {
  const char* name;
  std::string text;
  bool ok;
  std::vector<std::string> messages;  // every message logged, in order
  // May be nullptr, in which case the loop below only compares the result and the messages.
  std::function<void(const SceneAsset&)> check;
};

// Turns a StringId back into a std::string so checks can compare it with a literal; where a text
// is absent or empty the checks compare the id with 0u directly instead.
std::string lookup(StringId id) { return lookup_string(id); }

// Every row is read into its own fresh scene under its own CapturingLogger, so a message or record
// from one row can never be counted against the next.
TEST_F(SceneJsonReader, ReaderEdgeCases) {
  // Shared by the empty and the whitespace rows: text holding only spaces, tabs and line breaks is
  // reported exactly like a zero-length text.
  const char* kEmpty = "Error while parsing the json data: The document is empty.";
  // Rows worth knowing before editing: among the versions tried only the integer 1 reads, while 2,
  // 1.0, "1" and [1] fail with no message at all and null counts as absent, leaving the default
  // 4294967295 (the largest uint32); a root that is not an object fails; duplicate members keep
  // the first; 1000 nested brackets fail with a depth message rather than recursing.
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
       true,
       {"parse_scene_camera: Camera 0: rotation is not 4 numbers a float holds, near_plane is not a number a float "
        "holds, far_plane is not a number a float holds; their defaults are used."},
       [](const SceneAsset& s) {
         // The dynamic_mesh instance is kept even though several of its members are out of float
         // range; only those members fall back.
         ASSERT_EQ(s.instanceArray.size(), 1u);
         const InstanceAsset& i = s.instanceArray[0];
         // The whole position [1,1e39,1] is refused, not clamped, so y is 0 instead of the largest
         // float, while the valid scale beside it is read.
         EXPECT_EQ(i.position.y, 0.0f);
         EXPECT_EQ(i.scale.x, 2.0f);
         // "opacity" alone is unusable, so albedo colour is not set at all.
         EXPECT_EQ(i.matOverride.properties, material_bit(EMaterialProperty::Emission));
         // Emission keeps its bit but takes the fallback value, as the too-short [5] does in the
         // "override fallbacks" row, so x is 1 rather than 1e39.
         EXPECT_EQ(i.matOverride.emission.x, 1.0f);
         // far_plane 3.4028236e38 lies just above the largest float (about 3.4028235e38), so it is
         // refused like 1e39; both planes and the rotation are named in the single camera warning
         // expected above.
         EXPECT_EQ(s.cameraArray[0].nearPlane, CameraAsset().nearPlane);
         EXPECT_EQ(s.cameraArray[0].farPlane, CameraAsset().farPlane);
         // A rotation of [0,0,1e39,1] is refused whole, leaving the identity's w of 1.
         EXPECT_EQ(s.cameraArray[0].rotation.w, 1.0f);
         // Lights log nothing for unreadable numbers: the intensity simply stays at LightAsset's
         // default while the readable inner_cone_angle of 5 is kept.
         EXPECT_EQ(s.lightArray[0].intensity, LightAsset().intensity);
         EXPECT_EQ(s.lightArray[0].data.spot.innerAngle, 5.0f);
         // The colour [0.5,0.5,1e39] is replaced as a whole, so z is 1 and not 1e39, matching the
         // white fallback of the "light colour fallback" row.
         EXPECT_EQ(s.lightArray[0].color.z, 1.0f);
         EXPECT_EQ(s.envMapArray[0].rotation, 0.0f);
         EXPECT_EQ(s.animationArray[0].frameArray[0].timeStamp, 0.0f);
         // Writing back must succeed, which shows that every refused number was replaced by a
         // finite value the writer accepts.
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
         // An empty "uri" string still counts as a URI, unlike a missing or non-string one, so the
         // mesh is kept with a uri id of 0 and no warning.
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
         // Both instances survive: the primitive type is read and the rotation is handled on its
         // own.
         ASSERT_EQ(s.instanceArray.size(), 2u);
         EXPECT_EQ(s.instanceArray[0].data.primitive.type, EPrimitiveType::Sphere);
         // [0,0,0,2] has length 2 and is normalised to (0,0,0,1); the three-number rotation of the
         // second instance is refused and falls back to the same identity.
         EXPECT_EQ(s.instanceArray[0].rotation, quaternion(0, 0, 0, 1));
         EXPECT_EQ(s.instanceArray[1].rotation, quaternion(0, 0, 0, 1));
       }},
      {"dynamic mesh", R"({"instance_array":[{"instance_type":"dynamic_mesh","num_vertices":4,"num_triangles":-1,
                                              "dynamic_connectivity":"yes"}]})",
       true, {},
       [](const SceneAsset& s) {
         // A negative num_triangles becomes 0 and the text "yes" is not a boolean, so
         // dynamic_connectivity stays false; num_vertices of 4 is read.
         ASSERT_EQ(s.instanceArray.size(), 1u);
         EXPECT_EQ(s.instanceArray[0].data.dynamicMesh.numVertices, 4u);
         EXPECT_EQ(s.instanceArray[0].data.dynamicMesh.numTriangles, 0u);
         EXPECT_FALSE(s.instanceArray[0].data.dynamicMesh.dynamicConnectivity);
       }},
      {"anisotropy", R"({"instance_array":[{"instance_type":"mesh","uri":"m","material_override":{"anisotropy":0.5}}]})",
       true, {},
       [](const SceneAsset& s) {
         const MaterialAsset& m = s.instanceArray[0].matOverride;
         // The mask is compared whole against the literal the reader sets for an override holding
         // only "anisotropy"; the feature flag is set alongside it.
         EXPECT_EQ(m.properties, 1040u);
         EXPECT_EQ(m.features, EMaterialFeatures::Anisotropy);
         EXPECT_EQ(m.anisotropy, 0.5f);
       }},
      {"opacity alone", R"({"instance_array":[{"instance_type":"mesh","uri":"m","material_override":{"opacity":0.25}}]})",
       true, {},
       [](const SceneAsset& s) {
         const MaterialAsset& m = s.instanceArray[0].matOverride;
         // Opacity alone goes into the alpha of the albedo colour, with the colour's other
         // channels left at white: 0.25 gives (1,1,1,0.25).
         EXPECT_EQ(m.properties, material_bit(EMaterialProperty::AlbedoColor));
         EXPECT_EQ(m.albedoColor, float4(1, 1, 1, 0.25f));
       }},
      {"override fallbacks",
       R"({"instance_array":[{"instance_type":"mesh","uri":"m","material_override":{"emission":[5],
          "opacity_type":"glass","normal_mode":"weird","albedo_texture":"","sampler":"point_clamp","metalness":"1"}}]})",
       true, {},
       [](const SceneAsset& s) {
         const MaterialAsset& m = s.instanceArray[0].matOverride;
         // A member that is present but unusable still sets its bit and takes a fallback value:
         // emission [5] is too short, "glass" and "weird" are unknown names and the albedo texture
         // is empty, yet all four bits are set. The text "1" for metalness sets no bit at all.
         EXPECT_EQ(m.properties, material_bit(EMaterialProperty::Emission) | material_bit(EMaterialProperty::Opacity) |
                                     material_bit(EMaterialProperty::NormalMode) |
                                     material_bit(EMaterialProperty::AlbedoTexture) |
                                     material_bit(EMaterialProperty::Sampler));
         // The fallbacks checked here are white emission, Opaque opacity, Flip normal mode and a
         // texture id of 0; the sampler name is stored as given.
         EXPECT_EQ(m.emission, float3(1, 1, 1));
         EXPECT_EQ(m.opacity, EMaterialOpacity::Opaque);
         EXPECT_EQ(m.normalMode, ENormalMode::Flip);
         EXPECT_EQ(m.albedoTexture, 0u);
         EXPECT_EQ(lookup(m.sampler), "point_clamp");
         EXPECT_EQ(m.metalness, 0.0f);
       }},
      // A light without a known type could not be written back: it is skipped with a warning; one without
      // any "type" string is skipped silently.
      {"light of unknown type", R"({"light_array":[{"type":"laser","color":[0.5,0.5,0.5],"intensity":3,
                                   "shadow":false,"unit":"nit","position":[9,9,9]},{"color":[0,0,0]},
                                   {"type":7},{"type":"point","intensity":2}]})",
       true, {"parse_scene_light: Unknown light type laser; the light is skipped."},
       [](const SceneAsset& s) {
         // Of the four lights only the typed "point" one takes a record: "laser" warns and is
         // skipped, while the light with no type and the one whose type is the number 7 are
         // skipped silently.
         ASSERT_EQ(s.lightArray.size(), 1u);
         EXPECT_EQ(s.lightArray[0].type, ELightType::Point);
         EXPECT_EQ(s.lightArray[0].intensity, 2.0f);
       }},
      {"light colour fallback", R"({"light_array":[{"type":"point","color":[0.5],"unit":"LUX","direction":[1,1,1]}]})",
       true, {},
       [](const SceneAsset& s) {
         // A one-number colour falls back to white, the upper-case "LUX" ends as Lux, and the
         // point light keeps its default position (0,1,0) because "direction" does not feed it.
         const LightAsset& l = s.lightArray[0];
         EXPECT_EQ(l.color, float3(1, 1, 1));
         EXPECT_EQ(l.unit, ELightUnit::Lux);
         EXPECT_EQ(l.data.point.position, float3(0, 1, 0));  // a point light's "direction" is not read
       }},
      {"camera", R"({"camera_array":[{"resolution":[640,480],"spp":2,"anti_aliasing":"taa","camera_profile":""},
                                    {"anti_aliasing":"smaa","resolution":[1,-2]}]})",
       true,
       {"parse_scene_camera: Camera 0: anti_aliasing is not the name of an anti-aliasing mode; its default is used.",
        "parse_scene_camera: Camera 1: resolution is not 2 unsigned 32-bit integers; its default is used."},
       [](const SceneAsset& s) {
         // Camera 0 keeps its 640x480 resolution but "taa" is not a known mode, so it warns and
         // stays Off; its empty camera_profile gives id 0.
         ASSERT_EQ(s.cameraArray.size(), 2u);
         EXPECT_EQ(s.cameraArray[0].resolution, (uint2{640, 480}));
         EXPECT_EQ(s.cameraArray[0].antiAliasing, EAntiAliasing::Off);
         EXPECT_EQ(s.cameraArray[0].cameraProfileURI, 0u);
         EXPECT_EQ(s.cameraArray[1].antiAliasing, EAntiAliasing::SMAA);
         // The resolution [1,-2] is refused whole because of the negative value, so both numbers
         // take the 256x256 default, not just the second.
         EXPECT_EQ(s.cameraArray[1].resolution, (uint2{256, 256}));
       }},
      // A camera member that cannot be read keeps its default, and each camera that has one says which in one
      // warning; a null member is an absent one.
      {"camera members that cannot be read",
       R"({"camera_array":[{"position":[1e39,1,5],"spp":3},{"spp":-1},{"spp":4294967296},{"spp":2.5},{"spp":"16"},
                           {"spp":4294967295,"position":[1,2,3],"uuid":18446744073709551615,"denoise":null},
                           {"uuid":-5,"position":[1,2],"rotation":[1,2,3,4,5],"near_plane":"a","far_plane":[],
                            "resolution":[1.5,2],"spp":null,"denoise":"no","anti_aliasing":3,"camera_profile":{}}]})",
       true,
       {"parse_scene_camera: Camera 0: position is not 3 numbers a float holds; its default is used.",
        "parse_scene_camera: Camera 1: spp is not an unsigned 32-bit integer; its default is used.",
        "parse_scene_camera: Camera 2: spp is not an unsigned 32-bit integer; its default is used.",
        "parse_scene_camera: Camera 3: spp is not an unsigned 32-bit integer; its default is used.",
        "parse_scene_camera: Camera 4: spp is not an unsigned 32-bit integer; its default is used.",
        "parse_scene_camera: Camera 6: uuid is not an unsigned 64-bit integer, position is not 3 numbers a float "
        "holds, rotation is not 4 numbers a float holds, near_plane is not a number a float holds, far_plane is not "
        "a number a float holds, resolution is not 2 unsigned 32-bit integers, denoise is not true or false, "
        "anti_aliasing is not the name of an anti-aliasing mode, camera_profile is not a text; their defaults are "
        "used."},
       [](const SceneAsset& s) {
         // All seven cameras take records; unreadable members fall back one by one and never drop
         // the camera.
         ASSERT_EQ(s.cameraArray.size(), 7u);
         const CameraAsset defaults;
         EXPECT_EQ(s.cameraArray[0].position, defaults.position);
         EXPECT_EQ(s.cameraArray[0].spp, 3u);  // the readable members are read
         // Cameras 1 to 4 cover a negative value, 4294967296 (one past the largest uint32), a real
         // and a text; the index is streamed so a failure names which one.
         for (uint32_t i = 1; i <= 4; ++i) EXPECT_EQ(s.cameraArray[i].spp, defaults.spp) << i;
         // 4294967295 is the largest uint32 and so is accepted, as is the largest uint64 for uuid;
         // with denoise null treated as absent, camera 5 logs no warning.
         EXPECT_EQ(s.cameraArray[5].spp, 4294967295u);
         EXPECT_EQ(s.cameraArray[5].position, float3(1, 2, 3));
         // Camera 6 has a wrong kind in every checked member, so each of them must equal a
         // default-constructed CameraAsset.
         const CameraAsset& all = s.cameraArray[6];
         EXPECT_EQ(all.uuid, defaults.uuid);
         EXPECT_EQ(all.position, defaults.position);
         EXPECT_EQ(all.rotation, defaults.rotation);
         EXPECT_EQ(all.nearPlane, defaults.nearPlane);
         EXPECT_EQ(all.farPlane, defaults.farPlane);
         EXPECT_EQ(all.resolution, defaults.resolution);
         EXPECT_EQ(all.spp, defaults.spp);
         EXPECT_EQ(all.denoise, defaults.denoise);
         EXPECT_EQ(all.antiAliasing, defaults.antiAliasing);
         EXPECT_EQ(all.cameraProfileURI, defaults.cameraProfileURI);
       }},
      {"environment map texts", R"({"environment_map_array":[{"parallax":"sphere","layout":"cube","rotation":3},
                                   {"parallax":"none","layout":"row","parallax_box_extent":[1,1,1]}]})",
       true,
       {"parse_env_maps: Unkown environment map type sphere", "parse_env_maps: Unkown environment map layout cube"},
       [](const SceneAsset& s) {
         // Unknown parallax and layout names each log their own warning and fall back to None and
         // LongLat; the numeric rotation is kept.
         ASSERT_EQ(s.envMapArray.size(), 2u);
         EXPECT_EQ(s.envMapArray[0].parallax, EEnvMapParallax::None);
         EXPECT_EQ(s.envMapArray[0].layout, EEnvMapLayout::LongLat);
         EXPECT_EQ(s.envMapArray[0].rotation, 3.0f);  // radians, stored as given
         EXPECT_EQ(s.envMapArray[1].layout, EEnvMapLayout::Row);
         // The second map's parallax is "none", and its parallax_box_extent [1,1,1] is left
         // unread, so it stays (0,0,0).
         EXPECT_EQ(s.envMapArray[1].parallaxBoxExtent, float3(0, 0, 0));
       }},
      // An animation without a known type ("skin", none, or not a string) is skipped with a warning and takes
      // no record: the typed ones after it move up.
      {"animation and light field texts",
       R"({"animation_array":[{"type":"skin","frame_array":{}},{"frame_array":[{"time_stamp":2},7]},
                              {"type":"transform","frame_array":{}},{"type":3},
                              {"type":"transform","frame_array":[{"time_stamp":2},7]},[],5],
           "light_field_array":[{"type":"nerf","uri":"f"},{"type":"sparse_grid"}]})",
       true,
       {"parse_scene_animation: Unkown animation type skin",
        "parse_scene_animation: An animation without a type is skipped.",
        "animation frame_array field was not an array.",
        "parse_scene_animation: An animation without a type is skipped.",
        "parse_scene_light_field: Unkown light field type nerf", "Light field provided without an URI."},
       [](const SceneAsset& s) {
         // Only the two "transform" elements take records; "skin", the untyped element and type 3
         // are skipped with warnings, and the non-object elements [] and 5 are skipped silently.
         ASSERT_EQ(s.animationArray.size(), 2u);
         EXPECT_EQ(s.animationArray[0].type, EAnimationType::Transform);
         // The first record's frame_array is an object, which logs its warning and leaves no
         // frames.
         EXPECT_EQ(s.animationArray[0].frameArray.size(), 0u);
         EXPECT_EQ(s.animationArray[1].type, EAnimationType::Transform);
         // Inside frame_array a non-object element still takes a frame: 7 becomes a default frame
         // whose rotation is the identity, giving two frames.
         ASSERT_EQ(s.animationArray[1].frameArray.size(), 2u);
         EXPECT_EQ(s.animationArray[1].frameArray[0].timeStamp, 2.0f);
         EXPECT_EQ(s.animationArray[1].frameArray[1].transform.rotation, quaternion(0, 0, 0, 1));
         // An unknown light field type logs a warning but the record is kept as GaussianField with
         // its uri; the field without a uri warns and is kept with uri 0.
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
         // Of five camera elements only the object {} takes a record; 1, "x", [] and null take
         // none and log nothing.
         EXPECT_EQ(s.cameraArray.size(), 1u);
         // Light fields differ: the non-object 3 still takes a record with uri 0 and no message,
         // and the element without "type" is kept with its uri.
         ASSERT_EQ(s.lightFieldArray.size(), 2u);
         EXPECT_EQ(s.lightFieldArray[0].uri, 0u);
         EXPECT_EQ(lookup(s.lightFieldArray[1].uri), "u");
       }},
      {"nested too deeply", "{\"x\":" + std::string(1000, '[') + std::string(1000, ']') + "}", false,
       {"Error while parsing the json data: The document nests values too deeply."}, nullptr},
  };
  // SCOPED_TRACE puts the row's name on any failure in this iteration, since every row shares the
  // same assertions.
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    CapturingLogger log;
    SceneAsset scene(heap());
    EXPECT_EQ(parse(c.text, scene), c.ok);
    std::vector<std::string> messages;
    // Only the message texts are compared here; tags and levels have their own test below.
    for (const testing::LoggedMessage& m : log.messages) messages.push_back(m.text);
    EXPECT_EQ(messages, c.messages);
    if (c.check) c.check(scene);
  }
}

// Rotations are normalised on reading, and a rotation already of unit length (up to float rounding) is kept
// as read: written and read again, a scene gives the very same text (found by the fuzzer with [0,0,4,2],
// whose normalised form moved by one bit when it was normalised a second time).
TEST_F(SceneJsonReader, ReadRotationsWriteBackUnchanged) {
  // Each rotation covers a different way normalisation can drift: [0,0,4,2] has length sqrt(20),
  // about 4.472, and normalises to roughly (0,0,0.894,0.447); the tiny and huge values test
  // scaling at the ends of the float range; the last one is already of unit length, since
  // 0.01+0.04+0.09+0.86 is about 1, and must be kept as read.
  const char* rotations[] = {"[0,0,4,2]", "[1,2,3,4]", "[0,0,0,2]", "[-3,0.5,7,1e-3]", "[1e-20,0,0,1e-20]",
                             "[3e19,1e19,0,2e19]", "[0.1,0.2,0.3,0.9273618495495704]"};
  for (const char* rotation : rotations) {
    SCOPED_TRACE(rotation);
    // The same rotation is given to a mesh instance and to a camera, so the write-back comparison
    // covers both kinds of record.
    const std::string text = std::string(R"({"instance_array":[{"instance_type":"mesh","uri":"m","rotation":)") +
                             rotation + R"(}],"camera_array":[{"rotation":)" + rotation + "}]}";
    SceneAsset first(heap());
    ASSERT_TRUE(parse(text, first));
    const quaternion q = first.instanceArray[0].rotation;
    // Only the instance's rotation is checked for unit length, within 1e-6 to allow for float
    // rounding.
    EXPECT_NEAR(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w, 1.0f, 1e-6f);
    const std::string written = write(first, false);
    SceneAsset second(heap());
    ASSERT_TRUE(parse(written, second));
    // The second write is compared with the first write, not with the input text: normalising
    // again must not move a single bit.
    EXPECT_EQ(write(second, false), written);
  }
}

TEST_F(SceneJsonReader, MessagesCarryTheirTagsAndLevels) {
  CapturingLogger log;
  SceneAsset scene(heap());
  // The reader reports its three warnings in its fixed member order (instance, camera, environment
  // map, as WarningsFollowTheOrderOfTheMembers shows), so the tags below belong to the mesh,
  // camera_array and layout warnings in that order.
  ASSERT_TRUE(parse(R"({"camera_array":1,"instance_array":[{"instance_type":"mesh"}],
                        "environment_map_array":[{"layout":"?"}]})", scene));
  ASSERT_EQ(log.messages.size(), 3u);
  EXPECT_EQ(log.messages[0].tag, "SceneAssetParser:");
  EXPECT_EQ(log.messages[1].tag, "SceneAssetImporter");
  EXPECT_EQ(log.messages[2].tag, "SceneParser");
  for (const testing::LoggedMessage& m : log.messages) EXPECT_EQ(m.level, ELogLevel::Warning);
  // The same scene is reused, so clearing the log keeps the syntax error's single message apart
  // from the warnings above.
  log.clear();
  EXPECT_FALSE(parse("{", scene));
  ASSERT_EQ(log.messages.size(), 1u);
  EXPECT_EQ(log.messages[0].tag, "SceneAsset");
  // A parse failure is logged at Error level under its own tag, while element problems are only
  // warnings.
  EXPECT_EQ(log.messages[0].level, ELogLevel::Error);
}

// Reading the same text twice into one scene shows which arrays grow and which are overwritten.
TEST_F(SceneJsonReader, AppendedAndReplacedArrays) {
  const std::string text = R"({"instance_array":[{"instance_type":"primitive","primitive_type":"box"}],
      "camera_array":[{}],"light_array":[{"type":"point"}],"environment_map_array":[{}],
      "animation_array":[{"uuid":1,"type":"transform"}],"light_field_array":[{"uri":"a"}]})";
  SceneAsset scene(heap());
  ASSERT_TRUE(parse(text, scene));
  ASSERT_TRUE(parse(text, scene));
  // Instances, cameras, lights and environment maps are appended, so each holds two records after
  // two reads.
  EXPECT_EQ(scene.instanceArray.size(), 2u);
  EXPECT_EQ(scene.cameraArray.size(), 2u);
  EXPECT_EQ(scene.lightArray.size(), 2u);
  EXPECT_EQ(scene.envMapArray.size(), 2u);
  // Animations and light fields are replaced instead, so each still holds one record.
  EXPECT_EQ(scene.animationArray.size(), 1u);
  EXPECT_EQ(scene.lightFieldArray.size(), 1u);

  // Two animations over three: the first two are overwritten member by member, the third is gone; an
  // untyped element between them takes no record.
  SceneAsset three(heap());
  // Three animations with distinct uuids, targets and four frames each, so the checks below can
  // tell which values came from the text and which were kept.
  ASSERT_TRUE(three.animationArray.resize(3));
  for (uint32_t i = 0; i < 3; ++i) {
    three.animationArray[i].uuid = 10 + i;
    three.animationArray[i].targetUUID = 20 + i;
    ASSERT_TRUE(three.animationArray[i].frameArray.resize(4));
  }
  ASSERT_TRUE(parse(R"({"animation_array":[{"uuid":1,"type":"transform"},{"uuid":7},
                                           {"type":"transform","frame_array":[{}]}]})",
                    three));
  // The untyped {"uuid":7} is skipped before any member is applied, so record 1 takes the third
  // element and keeps its uuid of 11; the old third record is removed.
  ASSERT_EQ(three.animationArray.size(), 2u);
  EXPECT_EQ(three.animationArray[0].uuid, 1u);
  // Members absent from the text are not reset: targetUUID keeps 20, so overwriting proceeds
  // member by member rather than record by record.
  EXPECT_EQ(three.animationArray[0].targetUUID, 20u);
  EXPECT_EQ(three.animationArray[0].frameArray.size(), 4u);  // no "frame_array": frames kept
  EXPECT_EQ(three.animationArray[1].uuid, 11u);
  // A present frame_array replaces the old frames: four become one.
  EXPECT_EQ(three.animationArray[1].frameArray.size(), 1u);
}

TEST_F(SceneJsonReader, FailedReadsLeaveTheSceneAsItWas) {
  // This text is well formed up to the point where each ending is attached, and its first element
  // logs a warning, so the test can show that such warnings never reach the log when the read
  // later fails.
  const std::string good = R"({"instance_array":[{"instance_type":"mesh"},{"instance_type":"mesh","uri":"m"}],
      "animation_array":[],"light_field_array":[{"uri":"x"}],"asset_root_path":"r")";
  const char* endings[] = {
      R"(,"version":2})",        // refused version after everything else
      R"(,"camera_array":[{]})", // syntax error at the end
      R"(})" "garbage",           // trailing text
      ",\"camera_array\":[{\"camera_profile\":\"p\xC0\xAF\"}]}",  // an overlong '/' at the end
  };
  for (const char* ending : endings) {
    SCOPED_TRACE(ending);
    SceneAsset scene(heap());
    // A full scene makes any partial append or overwrite show up in the written text.
    build_full_scene(scene);
    const std::string before = write(scene, false);
    CapturingLogger log;
    EXPECT_FALSE(parse(good + ending, scene));
    // Comparing the whole written scene shows that no array was appended to, replaced or trimmed
    // by the failed read.
    EXPECT_EQ(write(scene, false), before);
    EXPECT_FALSE(log.saw("Mesh instance provided without an URI."));  // element warnings are dropped
  }
}

// JSON text is UTF-8: a string or key that is not (raw bytes, or an escape of a lone surrogate) fails the read
// like a syntax error, so nothing is read that could only be written back as an invalid file. Well-formed
// texts up to U+10FFFF, escaped pairs and BOM-prefixed texts still read.
TEST_F(SceneJsonReader, TextsThatAreNotUtf8AreRefused) {
  const char* kInvalid = "Error while parsing the json data: Invalid encoding in string.";
  struct Case {
    const char* name;
    std::string text;  // inside the "name" string of a mesh instance
    bool ok;
  };
  // Valid forms up to four bytes and the code points just below the surrogate range and at
  // U+10FFFF must read; overlong forms, encoded surrogates, bytes past U+10FFFF and lone escaped
  // surrogates must not.
  const Case cases[] = {
      {"ascii", "box", true},
      {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},
      {"highest code point", "\xF4\x8F\xBF\xBF", true},
      {"last before the surrogates", "\xED\x9F\xBF", true},
      {"escaped pair", "\\ud83d\\ude00", true},
      {"stray continuation byte", "a\x80" "b", false},
      {"lone lead byte at the end", "ab\xC3", false},
      {"truncated three-byte form", "\xE2\x82", false},
      {"overlong slash", "\xC0\xAF", false},
      {"overlong C1", "\xC1\xBF", false},
      {"overlong three-byte form", "\xE0\x80\xAF", false},
      {"overlong four-byte form", "\xF0\x80\x80\xAF", false},
      {"encoded high surrogate", "\xED\xA0\x80", false},
      {"encoded low surrogate", "\xED\xBF\xBF", false},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", false},
      {"F5 lead", "\xF5\x80\x80\x80", false},
      {"FF byte", "\xFF", false},
      {"escaped lone low surrogate", "\\udc00", false},
      {"escaped lone high surrogate", "\\ud800x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case is tried as the value of "name" and as an object key, so both kinds of string are
    // checked; inKey is streamed into each failure message.
    for (const bool inKey : {false, true}) {
      const std::string text =
          inKey ? "{\"instance_array\":[{\"instance_type\":\"mesh\",\"uri\":\"m\",\"" + c.text + "\":1}]}"
                : "\xEF\xBB\xBF{\"instance_array\":[{\"instance_type\":\"mesh\",\"uri\":\"m\",\"name\":\"" + c.text + "\"}]}";
      SceneAsset scene(heap());
      build_full_scene(scene);
      // Written before the read so a refused text can be shown to leave the full scene untouched.
      const std::string before = write(scene, false);
      CapturingLogger log;
      EXPECT_EQ(parse(text, scene), c.ok) << inKey;
      if (c.ok) {
        // What was read writes back as valid UTF-8 and reads again.
        const std::string after = write(scene, false);
        SceneAsset again(heap());
        EXPECT_TRUE(parse(after, again)) << inKey;
        // Escapes such as the surrogate pair must be written back as valid UTF-8, not copied as
        // raw escape pairs.
        EXPECT_TRUE(json_text_is_utf8(after.data(), after.size())) << inKey;
      } else {
        EXPECT_EQ(write(scene, false), before) << inKey;
        if (c.text.rfind("\\ud800", 0) == 0) continue;  // RapidJSON's own surrogate error comes first
        EXPECT_TRUE(log.saw(kInvalid)) << inKey;
      }
    }
  }
}

TEST_F(SceneJsonReader, WarningsFollowTheOrderOfTheMembers) {
  CapturingLogger log;
  SceneAsset scene(heap());
  // The members appear here in the order light_field, environment_map, instance, camera.
  ASSERT_TRUE(parse(R"({"light_field_array":[{}],"environment_map_array":[{"layout":"x"}],
                        "instance_array":[{"instance_type":"mesh"}],"camera_array":0})", scene));
  std::vector<std::string> messages;
  for (const testing::LoggedMessage& m : log.messages) messages.push_back(m.text);
  // The messages come out in the reader's own order (instance, camera, environment map, light
  // field), not in the order of the text; the "arrays that are not arrays" row shows the same
  // order.
  EXPECT_EQ(messages, (std::vector<std::string>{"Mesh instance provided without an URI.",
                                                "camera_entities field was not an array.",
                                                "parse_env_maps: Unkown environment map layout x",
                                                "Light field provided without an URI."}));
}

// Documents with a wrong kind at every level. Each must return (either way) without touching memory it
// does not own and without any RapidJSON check failing.
TEST_F(SceneJsonReader, MalformedDocumentsReturnCleanly) {
  // Documents cover roots of every kind, versions out of range, wrong kinds for every member of
  // every record type, an embedded zero and a lone escaped surrogate, an unclosed root, a
  // duplicate member of the wrong kind and truncated byte-order marks.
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
    // The result is deliberately ignored; only the log and the round trip below matter here.
    parse(text, scene);
    // Neither RapidJSON's own check nor an assertion may fire for any document, whatever parse
    // returned.
    EXPECT_FALSE(saw_prefix(log, "RapidJSON check failed")) << text;
    EXPECT_FALSE(saw_prefix(log, "Assertion failed")) << text;
    // Whatever was read can be written and read again: the reader keeps no light or animation without a
    // type, which the writer would refuse.
    String out(heap());
    EXPECT_TRUE(write_scene_json(scene, out, false));
    SceneAsset again(heap());
    // The second read goes through parse_scene_json with the written length, so the check does not
    // rely on the fixture's parse helper.
    EXPECT_TRUE(parse_scene_json(out.c_str(), out.length(), again));
  }
}

// The allocator that remembers the size of every block asked for and can refuse the first block of one size
// (the reader's copy of the text is the first block a read asks for).
class SizeRecordingAllocator : public testing::RefusingOneSizeAllocator {
 public:
  // Every size is recorded before delegating, including a refused one, so a test can show that the
  // request was made even when it failed.
  void* allocate(uint64_t size, uint32_t alignment) override {
    sizes.push_back(size);
    return RefusingOneSizeAllocator::allocate(size, alignment);
  }
  std::vector<uint64_t> sizes;
};

// The reader parses a private copy of the text in place; when the scene's allocator cannot give that copy, it
// reads the caller's text directly. Both ways give the same result, the same messages and the same records,
// whatever the text holds (byte-order marks, zero bytes, escapes, bad encoding, syntax errors).
TEST_F(SceneJsonReader, ReadsInPlaceAndFromTheCallersTextAlike) {
  // Each instance carries a string, a negative exponent and a real, so both paths have to convert
  // numbers and strings.
  const std::string instance = R"({"instance_type":"mesh","uri":"m","name":"n","position":[1,2.5,-3e2]})";
  // Texts with an explicit length keep their zero bytes and the bytes after them; the others cover
  // broken escapes, bad encoding, a truncated array, a subnormal number, a negative zero,
  // surrounding spaces, trailing text and an empty text.
  const std::string texts[] = {
      R"({"version":1,"instance_array":[)" + instance + "," + instance + "]}",
      "\xEF\xBB\xBF{\"instance_array\":[" + instance + "]}",
      "\xEF\xBF{}",
      "\xBF\xEF{}",
      std::string("{\"instance_array\":[") + instance + "]}\0garbage",
      std::string("{\"instance_array\":[{\"instance_type\":\"mesh\",\0\"uri\":\"m\"}]}", 50),
      std::string("{\"instance_array\":[{\"instance_type\":\"mesh\",\"uri\":\"m\0\"}]}", 48),
      std::string("{\"asset_root_path\":\"r\"}\0", 24),
      R"({"instance_array":[{"instance_type":"mesh","uri":"a\u0000b\n\"\\\/\u00e9","name":"\ud83d\ude00"}]})",
      R"({"instance_array":[{"instance_type":"mesh","uri":"a\x"}]})",
      "{\"instance_array\":[{\"instance_type\":\"mesh\",\"uri\":\"\xC3\"}]}",
      "{\"instance_array\":[{\"instance_type\":\"mesh\",\"\xFF\":1,\"uri\":\"u\"}]}",
      R"({"instance_array":[{"instance_type":"mesh","uri":"m"},)",
      R"({"light_array":[{"type":"spot","range":-0.0,"intensity":1e-320}],"version":1})",
      "  {}  ",
      "{} x",
      "",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    // The number of bytes the reader will ask for its private copy of this text; the second pass
    // refuses exactly this size.
    const uint64_t copy = testing::scene_text_copy_bytes(text.data(), text.size());
    std::string written[2];
    std::vector<std::string> messages[2];
    bool ok[2];
    // Pass 0 reads in place from the private copy; pass 1 refuses the copy, so the reader falls
    // back to reading the caller's text.
    for (int streamed = 0; streamed < 2; ++streamed) {
      SizeRecordingAllocator allocator;
      CapturingLogger log;
      {
        SceneAsset scene(&allocator);
        build_full_scene(scene);
        // Set only after build_full_scene, so the fixture's own blocks are never refused and only
        // the reader's copy is.
        if (streamed) allocator.refused = copy;
        ok[streamed] = parse(text, scene);
        written[streamed] = write(scene, false);
      }
      // Tags are joined to the texts so that a difference in either between the two paths fails
      // the test.
      for (const testing::LoggedMessage& m : log.messages) messages[streamed].push_back(m.tag + ": " + m.text);
      // The copy was asked for (and refused on the second pass).
      EXPECT_NE(std::find(allocator.sizes.begin(), allocator.sizes.end(), copy), allocator.sizes.end());
    }
    // Both paths must agree on the result, on every tag and message, and on the full written
    // scene.
    EXPECT_EQ(ok[0], ok[1]);
    EXPECT_EQ(messages[0], messages[1]);
    EXPECT_EQ(written[0], written[1]);
  }
}

// A long appended array takes its room in one step once its first elements tell how long it is likely to be,
// instead of a fresh block and a copy of every record at each growth step; the records are the same.
TEST_F(SceneJsonReader, LongArraysTakeTheirRoomInOneStep) {
  // Builds an instance_array of count boxes whose uuids run 0..count-1, followed by tail inside
  // the root object, so the array's share of the text can be varied.
  const auto instances = [](int count, const std::string& tail) {
    std::string text = R"({"instance_array":[)";
    for (int i = 0; i < count; ++i)
      text += std::string(i ? "," : "") + R"({"instance_type":"primitive","primitive_type":"box","uuid":)" +
              std::to_string(i) + R"(,"position":[1,2,3]})";
    return text + "]" + tail + "}";
  };
  {
    SizeRecordingAllocator allocator;
    SceneAsset scene(&allocator);
    ASSERT_TRUE(parse(instances(6000, ""), scene));
    ASSERT_EQ(scene.instanceArray.size(), 6000u);
    EXPECT_EQ(scene.instanceArray[5999].uuid, 5999u);
    // The growth rule alone would end at 10230 after nine copies past 256 records.
    EXPECT_GE(scene.instanceArray.capacity(), 6000u);
    EXPECT_LT(scene.instanceArray.capacity(), 7000u);
    int large = 0;
    // Counts the blocks that are a whole number of InstanceAsset records and larger than 310 of
    // them, which are the array's large blocks; exactly one shows the array was never copied into
    // a bigger one.
    for (uint64_t size : allocator.sizes) large += size > 310 * sizeof(InstanceAsset) && size % sizeof(InstanceAsset) == 0;
    EXPECT_EQ(large, 1);
  }
  {
    // Most of the text after the array belongs to another member: the room the estimate took beyond twice
    // what the array's element count asks for is given back when the array ends.
    std::string frames;
    // 40000 frames make the text after the instance array far longer than the array itself, which
    // would lead an estimate based on the remaining text to take far too much room.
    for (int i = 0; i < 40000; ++i) frames += std::string(i ? "," : "") + R"({"time_stamp":1,"position":[0,0,1]})";
    SceneAsset scene(heap());
    ASSERT_TRUE(parse(instances(1000, R"(,"animation_array":[{"type":"transform","frame_array":[)" + frames + "]}]"),
                      scene));
    EXPECT_EQ(scene.instanceArray.size(), 1000u);
    // A capacity of exactly 1000 shows that the surplus room was given back once the array ended.
    EXPECT_EQ(scene.instanceArray.capacity(), 1000u);
    EXPECT_EQ(scene.animationArray[0].frameArray.size(), 40000u);
  }
  {
    // Elements that grow along the array: the estimate falls short and the growth rule takes over.
    std::string text = R"({"instance_array":[)";
    for (int i = 0; i < 3000; ++i)
      text += std::string(i ? "," : "") + R"({"instance_type":"mesh","uri":"u","name":")" + std::string(1 + i / 10, 'n') + "\"}";
    text += "]}";
    SceneAsset scene(heap());
    // Seven records already present means the 3000 are appended after them, so the last record is
    // index 3006 and holds the name of element 2999.
    ASSERT_TRUE(scene.instanceArray.resize(7));
    ASSERT_TRUE(parse(text, scene));
    ASSERT_EQ(scene.instanceArray.size(), 3007u);
    EXPECT_EQ(lookup(scene.instanceArray[3006].name), std::string(300, 'n'));
    EXPECT_GE(scene.instanceArray.capacity(), 3007u);
  }
}

TEST_F(SceneJsonReader, ScratchStaysBoundedAndEnclosingScopesKeepTheirMemory) {
  // About 2000 elements of roughly 150 bytes each, so the document is far larger than the
  // 16384-byte bound checked below.
  std::string text = R"({"instance_array":[)";
  for (int i = 0; i < 2000; ++i) {
    if (i) text += ",";
    text += R"({"instance_type":"mesh","uri":"meshes/a_rather_long_mesh_path.glb","name":"instance number )" +
            std::to_string(i) + R"(","position":[1,2,3],"rotation":[0,0,0,1],"scale":[1,1,1]})";
  }
  text += "]}";
  LinearAllocator* linear = memory_globals::get_thread_linear_allocator();
  // The outer scope and the 64 bytes taken inside it stand for a caller that already holds scratch
  // memory when it reads a scene.
  LinearAllocatorScope outer(linear, true);
  char* mine = static_cast<char*>(linear->allocate(64, 8));
  // The 0x5A pattern is checked after the read to show that the reader never wrote into the
  // caller's block.
  std::memset(mine, 0x5A, 64);
  const uint32_t before = linear->get_marker();
  SceneAsset scene(heap());
  ASSERT_TRUE(parse(text, scene));
  EXPECT_EQ(scene.instanceArray.size(), 2000u);
  // The scratch growth from before the read to after it stays below 16384 bytes, so scratch is
  // reused per element instead of holding the whole document.
  EXPECT_LT(linear->get_marker() - before, 16384u);  // about one element, not the document
  for (int i = 0; i < 64; ++i) ASSERT_EQ(mine[i], 0x5A);
  // The outer scope must still be locked after the read, so nothing the reader did released it.
  EXPECT_TRUE(linear->is_locked());
}

TEST_F(SceneJsonReader, ExhaustedScratchFailsCleanly) {
  CapturingLogger log;
  LinearAllocator* linear = memory_globals::get_thread_linear_allocator();
  SceneAsset scene(heap());
  // One camera record already present lets the checks below show that a failed read keeps existing
  // arrays.
  ASSERT_TRUE(scene.cameraArray.resize(1));
  {
    LinearAllocatorScope hold(linear, true);
    // Leave 64 KiB of scratch, then read an element whose text is larger than that.
    ASSERT_NE(linear->allocate(linear->get_size() - linear->get_marker() - 65536, 8), nullptr);
    // A 200000-byte uri makes this one element larger than the 64 KiB left, so the reader runs out
    // of scratch partway through the document.
    const std::string text = R"({"instance_array":[{"instance_type":"mesh","uri":")" + std::string(200000, 'u') +
                             R"("}]})";
    EXPECT_FALSE(parse(text, scene));
  }
  // Nothing was appended and the camera stays, as with any other failed read.
  EXPECT_EQ(scene.instanceArray.size(), 0u);
  EXPECT_EQ(scene.cameraArray.size(), 1u);
  // The allocator's own out-of-memory message and the reader's parse error are both logged.
  EXPECT_TRUE(log.saw("LinearAllocator: linear allocator out of memory."));
  EXPECT_TRUE(log.saw("Error while parsing the json data: The document does not fit in the thread's scratch memory."));
}

TEST_F(SceneJsonReader, UnregisteredThreadFailsCleanly) {
  CapturingLogger log;
  bool result = true;
  // A freshly started std::thread has no scratch memory set up, so the read must fail rather than
  // use another thread's scratch; the lambda captures result by reference.
  std::thread worker([&] {
    SceneAsset scene(heap());
    result = parse_scene_json("{}", 2, scene);
  });
  // join must come before result is read, otherwise the worker's write and the test's read would
  // race.
  worker.join();
  EXPECT_FALSE(result);
  EXPECT_TRUE(log.saw("Error while parsing the json data: The calling thread has no scratch memory."));
}

}  // namespace
}  // namespace qor
