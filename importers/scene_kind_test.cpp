// Scene kind through the started asset system: the path table, the flags each reference is requested with,
// camera-profile names per aspect, light-field types, sub-scene flags saved and restored, cycles, refused
// files and the unload checks.
#include "importers/scene_kind.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "importers/mesh_kind.h"
#include "importers/testing/asset_system_fixture.h"
#include "core/log.h"
#include "core/testing/test_logger.h"

namespace qor {
namespace {

using testing::AssetSystemTest;
using testing::CapturingLogger;

// The shared glTF box used as a mesh reference and in the expected log messages; it needs no
// writing, and the loads in these tests expect it Ready.
const std::string kBoxGltf = std::string(QOR_SHARED_TESTDATA_DIR) + "/gltf/BoxTextured-glTF/BoxTextured.gltf";

// Each test starts from an empty SceneAsset on the system allocator. The test fills it through
// add_instance and the arrays, writes it to disk with write, and loads the file through the
// started asset system of AssetSystemTest. TearDown frees whichever scene write left behind.
class SceneKindTest : public AssetSystemTest {
 protected:
  SceneAsset* scene() { return mScene; }
  void SetUp() override {
    AssetSystemTest::SetUp();
    mScene = new_object<SceneAsset>(memory_globals::get_system_allocator(), memory_globals::get_system_allocator());
  }
  void TearDown() override {
    delete_object(memory_globals::get_system_allocator(), mScene);
    AssetSystemTest::TearDown();
  }
  // Only Mesh and SubScene instances store the uri; for Primitive it is ignored and the caller
  // sets data.primitive instead. The returned reference points into instanceArray, so the tests
  // set its fields before the next add_instance or write.
  InstanceAsset& add_instance(EInstanceType type, const std::string& uri) {
    InstanceAsset instance;
    instance.type = type;
    if (type == EInstanceType::Mesh) instance.data.mesh.uri = text(uri);
    if (type == EInstanceType::SubScene) instance.data.subScene.uri = text(uri);
    EXPECT_TRUE(mScene->instanceArray.push_back(instance));
    return mScene->instanceArray[mScene->instanceArray.size() - 1];
  }
  // Writes the scene being built to `relative` and starts a new one.
  std::string write(const std::string& relative) {
    // The parent directories are created first, so nested names such as "inner/inner.json" or
    // "s/scene.json" can be written into the test directory.
    const std::string file = path(relative);
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    EXPECT_TRUE(write_scene_json_file(file.c_str(), *mScene, true));
    // Replacing mScene starts a fresh scene, so the instances added after this call form the next
    // file and not a copy of this one. References taken before the call no longer point into
    // scene().
    delete_object(memory_globals::get_system_allocator(), mScene);
    mScene = new_object<SceneAsset>(memory_globals::get_system_allocator(), memory_globals::get_system_allocator());
    return file;
  }
  // Reads the payload the asset system holds for a loaded scene, which is the same data the
  // scene's references were written into.
  static const SceneAsset* loaded(AssetId id) { return static_cast<const SceneAsset*>(AssetDB::get()->get_asset_data(id)); }

  SceneAsset* mScene = nullptr;
};

// The scene's directory "scenes/a", its rootFolder and the uri are joined as directory/root/uri,
// so an empty root leaves a double slash ("scenes/a//m/x.obj"). Uris with a drive and slash, a
// leading "/" or a "//" share are kept as they are, while "C:x.obj" counts as relative.
// Backslashes become "/", and an empty uri gives just the joined prefix.
TEST_F(SceneKindTest, ResolvePathTable) {
  const struct {
    const char* root;
    const char* uri;
    const char* expected;
  } kCases[] = {
      {"assets", "m/x.obj", "scenes/a/assets/m/x.obj"},
      {"", "m/x.obj", "scenes/a//m/x.obj"},
      {"", "C:/data/x.obj", "C:/data/x.obj"},
      {"", "C:x.obj", "scenes/a//C:x.obj"},
      {"", "/data/x.obj", "/data/x.obj"},  // a leading "/" is a root on this platform
      {"", "//server/share/x.obj", "//server/share/x.obj"},
      {"assets", "m\\x.obj", "scenes/a/assets/m/x.obj"},
      {"", "", "scenes/a//"},
  };
  // rootFolder is set again for every case, so no case inherits the previous one's root.
  for (const auto& c : kCases) {
    scene()->rootFolder = text(c.root);
    String out(memory_globals::get_system_allocator());
    resolve_scene_path(*scene(), text(c.uri), "scenes/a", out);
    EXPECT_STREQ(out.c_str(), c.expected) << c.uri;
  }
}

// A scene with an STL mesh, the glTF box with both flags, and a primitive whose material override
// names a texture and a sampler, so every kind of reference is requested once.
TEST_F(SceneKindTest, ReferencesAreRequestedWithTheirFlags) {
  add_instance(EInstanceType::Mesh, "parts/arm.stl");  // smooth not set: STL is smoothed all the same
  InstanceAsset& box = add_instance(EInstanceType::Mesh, kBoxGltf);
  box.convertAxis = true;
  box.smooth = true;
  InstanceAsset& shape = add_instance(EInstanceType::Primitive, "");
  shape.data.primitive.type = EPrimitiveType::Box;
  shape.matOverride.properties =
      material_bit(EMaterialProperty::AlbedoTexture) | material_bit(EMaterialProperty::Sampler);
  shape.matOverride.albedoTexture = text("tex/a.png");
  shape.matOverride.sampler = text("default_sampler");
  const std::string file = write("s/scene.json");
  const std::string dir = path("s");

  CapturingLogger log;
  const AssetId id = load(file, EAssetType::Scene);
  ASSERT_EQ(status(id), EAssetStatus::Ready);
  // A loaded scene's payload has the fixed size kSceneAssetPayloadSize, which is also what the
  // unload check expects.
  EXPECT_EQ(db().get_asset_info(id)->payload.size, kSceneAssetPayloadSize);
  const SceneAsset* s = loaded(id);
  ASSERT_EQ(s->instanceArray.size(), 3u);
  const AssetId stl = s->instanceArray[0].data.mesh.uri;
  // The relative mesh uri is resolved against the scene's directory with the empty root folder,
  // hence the "//" in the expected name.
  EXPECT_EQ(stl, asset_id_of((dir + "//parts/arm.stl").c_str(), EAssetType::Mesh, -1));
  EXPECT_EQ(db().get_asset_info(stl)->flags, uint32_t(EMeshFlags::Smooth));
  EXPECT_EQ(status(stl), EAssetStatus::Failed);  // no such file: the scene completes all the same
  const AssetId gltf = s->instanceArray[1].data.mesh.uri;
  EXPECT_EQ(status(gltf), EAssetStatus::Ready);
  EXPECT_EQ(db().get_asset_info(gltf)->flags, uint32_t(EMeshFlags::Smooth) | uint32_t(EMeshFlags::ConvertAxis));
  const MaterialAsset& m = s->instanceArray[2].matOverride;
  EXPECT_EQ(m.albedoTexture, asset_id_of((dir + "//tex/a.png").c_str(), EAssetType::Texture, -1));
  EXPECT_EQ(db().get_asset_info(m.albedoTexture)->flags, 4u);
  // The sampler name is not joined to the scene's directory: it is requested by its bare name and
  // is Ready.
  EXPECT_EQ(m.sampler, asset_id_of("default_sampler", EAssetType::Sampler, -1));
  EXPECT_EQ(status(m.sampler), EAssetStatus::Ready);

  // Every reference is the scene's child and goes with it.
  const AssetId albedo = m.albedoTexture;
  // stl, gltf and albedo were copied into locals first, so the checks after the release do not
  // read through s or m, which point into the scene's data.
  db().release_asset(id, true);
  for (AssetId child : {stl, gltf, albedo}) EXPECT_EQ(db().find_entry(child), nullptr);
}

// Three cameras: 1920x1080 with a profile, 640x0 with the same profile, and 640x0 with none.
TEST_F(SceneKindTest, CameraProfilesPerAspectAndLightFieldTypes) {
  CameraAsset camera;
  camera.resolution = {1920, 1080};
  camera.cameraProfileURI = text("p.json");
  ASSERT_TRUE(scene()->cameraArray.push_back(camera));
  camera.resolution = {640, 0};
  ASSERT_TRUE(scene()->cameraArray.push_back(camera));
  camera.cameraProfileURI = 0;
  ASSERT_TRUE(scene()->cameraArray.push_back(camera));
  load_camera_profiles(*scene(), "scenes");
  const float aspect = 1920.0f / 1080.0f;
  uint32_t bits = 0;
  // The profile asset's flags carry the aspect's float bits: 1920 / 1080 = 1.77777…, the same
  // value that appears rounded to four places as ":1.7778" in the asset name.
  std::memcpy(&bits, &aspect, 4);
  const AssetId profile = scene()->cameraArray[0].cameraProfileURI;
  EXPECT_EQ(profile, asset_id_of("scenes//p.json:1.7778", EAssetType::CameraProfile, -1));
  EXPECT_EQ(db().get_asset_info(profile)->flags, bits);
  EXPECT_EQ(scene()->cameraArray[1].cameraProfileURI, 0u) << "a zero height gives no profile";
  EXPECT_EQ(scene()->cameraArray[2].cameraProfileURI, 0u);

  // The raw type number is cast to ELightFieldType, so type 2 lies past the two kinds that are
  // requested.
  const struct {
    uint32_t type;
    EAssetType kind;  // Unknown: nothing requested
  } kFields[] = {{0, EAssetType::GaussianField}, {1, EAssetType::SparseGrid}, {2, EAssetType::Unknown}};
  for (const auto& f : kFields) {
    LightFieldAsset field;
    field.type = ELightFieldType(f.type);
    field.uri = text("f" + std::to_string(f.type) + ".ply");
    ASSERT_TRUE(scene()->lightFieldArray.push_back(field));
  }
  load_light_fields(*scene(), "scenes");
  for (uint32_t i = 0; i < 3; ++i) {
    // Light-field uris are joined to "scenes" with the scene's empty root folder, e.g.
    // "scenes//f0.ply".
    const std::string name = "scenes//f" + std::to_string(i) + ".ply";
    const AssetId uri = scene()->lightFieldArray[i].uri;
    if (kFields[i].kind == EAssetType::Unknown) {
      EXPECT_EQ(uri, text("f2.ply")) << "type 2 keeps its uri";
    } else {
      EXPECT_EQ(uri, asset_id_of(name.c_str(), kFields[i].kind, -1)) << i;
    }
  }
}

// inner.json holds the glTF box; outer.json includes it as a sub-scene with convertAxis and smooth
// set.
TEST_F(SceneKindTest, SubSceneFlagsHoldOnlyDuringItsLoad) {
  add_instance(EInstanceType::Mesh, kBoxGltf);
  write("inner/inner.json");
  InstanceAsset& sub = add_instance(EInstanceType::SubScene, "inner/inner.json");
  sub.convertAxis = true;
  sub.smooth = true;
  const std::string outer = write("outer.json");
  // A known value is put in the mesh kind's flags before the load, so the check at the end can see
  // that it is restored afterwards.
  db().set_kind_flags(0x100, EAssetType::Mesh);

  CapturingLogger log;
  const AssetId id = load(outer, EAssetType::Scene);
  ASSERT_EQ(status(id), EAssetStatus::Ready);
  const AssetId inner = loaded(id)->instanceArray[0].data.subScene.uri;
  ASSERT_EQ(status(inner), EAssetStatus::Ready);
  const AssetId mesh = loaded(inner)->instanceArray[0].data.mesh.uri;
  EXPECT_EQ(status(mesh), EAssetStatus::Ready);
  EXPECT_EQ(db().get_asset_info(mesh)->flags, 0u) << "the sub-scene's smooth does not reach the mesh's own flags";
  // ConvertAxis sat in the mesh kind's flags while the inner scene loaded: the glTF path says so.
  EXPECT_TRUE(log.saw("Mesh asset: " + kBoxGltf + " - Direct aixs conversion not allowed for GLTF/GLB files."));
  // The mesh kind's flags are back to the value set before the load, so the sub-scene's flags held
  // only while the inner scene loaded.
  EXPECT_EQ(db().get_kind_flags(EAssetType::Mesh), 0x100u);
}

// a.json includes itself and b.json, and b.json includes a.json again as "./a.json", so there is
// one direct and one indirect cycle.
TEST_F(SceneKindTest, SceneCyclesEnd) {
  add_instance(EInstanceType::SubScene, "a.json");
  add_instance(EInstanceType::SubScene, "b.json");
  const std::string a = write("a.json");
  add_instance(EInstanceType::SubScene, "./a.json");
  write("b.json");

  CapturingLogger log;
  const AssetId id = load(a, EAssetType::Scene);
  ASSERT_EQ(status(id), EAssetStatus::Ready);
  // The self-including sub-scene is left as 0 instead of being loaded, while the other entry of
  // the same scene still loads.
  EXPECT_EQ(loaded(id)->instanceArray[0].data.subScene.uri, 0u);
  const AssetId b = loaded(id)->instanceArray[1].data.subScene.uri;
  ASSERT_EQ(status(b), EAssetStatus::Ready);
  EXPECT_EQ(loaded(b)->instanceArray[0].data.subScene.uri, 0u);
  // Each cycle is logged once, with the path as written: the directory, "//", and the uri
  // unnormalised, so "./a.json" keeps its "./".
  EXPECT_EQ(log.count("Scene includes itself through sub-scene: " + mDir.string() + "//a.json"), 1u);
  EXPECT_EQ(log.count("Scene includes itself through sub-scene: " + mDir.string() + "//./a.json"), 1u);
}

TEST_F(SceneKindTest, InvalidScenesFailAndHoldNothing) {
  const struct {
    const char* file;
    const char* content;
    EAssetResult result;
  } kCases[] = {
      {"text.json", "{ not json", EAssetResult::InvalidData},
      {"v2.json", "{\"version\": 2}", EAssetResult::InvalidData},
      {"noversion.json", "{}", EAssetResult::InvalidData},
      {"robot.txt", "<robot name=\"r\"/>", EAssetResult::InvalidData},
      {"norobot.urdf", "<model name=\"m\"><link name=\"a\"/></model>", EAssetResult::InvalidData},
      {"broken.urdf", "<robot name=\"r\"><link name=", EAssetResult::InvalidData},
      {"twice.urdf", "<robot name=\"r\"><link name=\"a\"/><link name=\"a\"/></robot>", EAssetResult::InvalidData},
      {"empty.json", "", io_result_to_asset_result(EFileResult::EmptyFile)},
      {"missing.json", nullptr, io_result_to_asset_result(EFileResult::CannotOpen)},
  };
  for (const auto& c : kCases) {
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // load. missing.json has no content and is never written, which gives the CannotOpen result.
    if (c.content != nullptr) std::ofstream(path(c.file)) << c.content;
    CapturingLogger log;
    const AssetId id = load(path(c.file), EAssetType::Scene);
    // Every refused file leaves a Failed asset with the table's result and no payload.
    EXPECT_EQ(status(id), EAssetStatus::Failed) << c.file;
    EXPECT_EQ(db().get_asset_info(id)->result, c.result) << c.file;
    EXPECT_EQ(db().get_asset_info(id)->payload.data, nullptr) << c.file;
  }
}

// A robot whose one link shows the glTF box; a second link of a built-in box hangs off it.
std::string robot_text() {
  return "<robot name=\"r\"><link name=\"base\"><visual><geometry><mesh filename=\"" + kBoxGltf +
         "\"/></geometry></visual></link><link name=\"arm\"><visual><geometry><box size=\"1 2 3\"/>"
         "</geometry></visual></link><joint name=\"j\" type=\"fixed\"><parent link=\"base\"/>"
         "<child link=\"arm\"/><origin xyz=\"0 0 1\" rpy=\"0 0 0\"/></joint></robot>";
}

// The same robot is loaded directly, as a sub-scene with convertAxis off, and as a sub-scene with
// convertAxis on. The forced-conversion message must appear in the first and last cases only.
TEST_F(SceneKindTest, RobotMeshesAreConvertedWhenLoadedDirectlyOrAsked) {
  const std::string robot = path("robot/r.urdf");
  std::filesystem::create_directories(path("robot"));
  std::ofstream(robot) << robot_text();
  InstanceAsset& plain = add_instance(EInstanceType::SubScene, "robot/r.urdf");
  plain.convertAxis = false;
  const std::string asIs = write("as_is.json");
  InstanceAsset& converted = add_instance(EInstanceType::SubScene, "robot/r.urdf");
  converted.convertAxis = true;
  const std::string asked = write("converted.json");

  const struct {
    const std::string& file;
    bool forced;
  } kCases[] = {{robot, true}, {asIs, false}, {asked, true}};
  const std::string forcedMessage = "Mesh asset: " + kBoxGltf + " - Axis conversion has been forced on this GLTF/GLB file.";
  // The log mask is saved and every bit is set, so the forced-conversion message reaches the
  // capturing logger. It is restored after the loop.
  const uint8_t mask = log_globals::get_log_mask();
  log_globals::set_log_mask(0xFF);
  db().set_kind_flags(0x100, EAssetType::Mesh);
  for (const auto& c : kCases) {
    CapturingLogger log;
    const AssetId id = load(c.file, EAssetType::Scene);
    ASSERT_EQ(status(id), EAssetStatus::Ready) << c.file;
    const SceneAsset* top = loaded(id);
    // Loaded directly, the top scene is the robot itself; otherwise the robot is the sub-scene in
    // the top scene's first instance.
    const SceneAsset* r = top->instanceArray[0].type == EInstanceType::SubScene
                              ? loaded(top->instanceArray[0].data.subScene.uri)
                              : top;
    ASSERT_NE(r, nullptr) << c.file;
    // The robot turns into two instances: the glTF mesh of the base link and the built-in box of
    // the arm as a Primitive.
    ASSERT_EQ(r->instanceArray.size(), 2u) << c.file;
    EXPECT_EQ(status(r->instanceArray[0].data.mesh.uri), EAssetStatus::Ready) << c.file;
    EXPECT_EQ(r->instanceArray[1].type, EInstanceType::Primitive);
    EXPECT_EQ(log.saw(forcedMessage), c.forced) << c.file;
    EXPECT_EQ(db().get_kind_flags(EAssetType::Mesh), 0x100u) << "the mesh kind's flags are back after " << c.file;
    // Releasing each top scene before the next case makes the later loads request the robot and
    // its mesh again, instead of finding the ones already loaded.
    db().release_asset(id, true);
  }
  log_globals::set_log_mask(mask);
}

// The AssetInfo is built by hand. A Ready payload of the wrong size or with null data, and a
// Created one with data, are each logged, yet unload_scene still answers Success.
TEST_F(SceneKindTest, UnloadChecksThePayload) {
  uint8_t bytes[8] = {};
  const struct {
    EAssetStatus status;
    AssetPayload payload;
    const char* message;
  } kCases[] = {
      {EAssetStatus::Ready, {8, bytes}, "Incorrect buffer for scene file"},
      {EAssetStatus::Ready, {kSceneAssetPayloadSize, nullptr}, "Incorrect buffer for scene file"},
      {EAssetStatus::Created, {0, bytes}, "Scene asset buffer should be empty"},
  };
  for (const auto& c : kCases) {
    CapturingLogger log;
    AssetInfo info;
    info.status = c.status;
    info.payload = c.payload;
    EXPECT_EQ(unload_scene("s", &info), EAssetResult::Success);
    EXPECT_TRUE(log.saw(c.message)) << c.message;
  }
}

}  // namespace
}  // namespace qor

namespace qor {
namespace {

// Every asset below `id`, depth first.
void collect_tree(AssetId id, std::vector<AssetId>& out) {
  // Visits in pre-order: each child is recorded before its own children. A null children list
  // means no children, which ends that branch.
  const Vector<AssetId>* children = AssetDB::get()->find_children(id);
  for (uint32_t i = 0; children != nullptr && i < children->size(); ++i) {
    out.push_back((*children)[i]);
    collect_tree((*children)[i], out);
  }
}

// Two glTF files and the five built-in shapes are loaded, released and loaded again. The second
// round must find the same number of descendants, all Ready, and after each release none of them
// may remain.
TEST_F(SceneKindTest, ModelsAndShapesLoadReleaseAndLoadAgain) {
  const std::string gltfDir = std::string(QOR_SHARED_TESTDATA_DIR) + "/gltf/";
  add_instance(EInstanceType::Mesh, gltfDir + "BoxTextured-glTF/BoxTextured.gltf");
  add_instance(EInstanceType::Mesh, gltfDir + "BoxTextured-glTF-Binary/BoxTextured.glb");
  for (EPrimitiveType type : {EPrimitiveType::Box, EPrimitiveType::Sphere, EPrimitiveType::Plane,
                              EPrimitiveType::Cylinder, EPrimitiveType::Capsule}) {
    InstanceAsset& shape = add_instance(EInstanceType::Primitive, "");
    shape.data.primitive.type = type;
  }
  const std::string file = write("scene.json");
  size_t firstCount = 0;
  for (int round = 0; round < 2; ++round) {
    const AssetId id = load(file, EAssetType::Scene);
    ASSERT_EQ(status(id), EAssetStatus::Ready);
    std::vector<AssetId> tree;
    collect_tree(id, tree);
    ASSERT_GE(tree.size(), 2u);
    for (AssetId child : tree)
      EXPECT_EQ(status(child), EAssetStatus::Ready) << parse_asset_id(child).name.c_str();
    if (round == 0) {
      firstCount = tree.size();
      // Only the first round prints the database report.
      db().report();
    } else {
      EXPECT_EQ(tree.size(), firstCount);
    }
    db().release_asset(id, true);
    for (AssetId child : tree) EXPECT_EQ(db().find_entry(child), nullptr);
  }
}

}  // namespace
}  // namespace qor
