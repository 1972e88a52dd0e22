// SceneInstance through the started asset system: build order with sub-scenes expanded in place, skipped
// dynamic meshes, light fields without a uri, lights the renderer cannot use, camera values limited with a
// WARNING, override materials, sub-scene transforms, cycles that end, and every reference given back exactly
// once on destroy.
#include "rendering/scene/scene_instance.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "importers/testing/asset_system_fixture.h"
#include "core/scene_json.h"
#include "core/testing/test_logger.h"
#include "core/transform.h"

namespace qor {
namespace {

using testing::AssetSystemTest;
using testing::CapturingLogger;

// Each test builds a SceneAsset in memory, writes it as JSON, then loads the file through
// SceneInstance::create. The asset database that AssetSystemTest starts is then checked for
// leftovers through entry_count and references.
class SceneInstanceTest : public AssetSystemTest {
 protected:
  void SetUp() override {
    AssetSystemTest::SetUp();
    // mScene always holds the scene being built. write() replaces it after each file, so TearDown
    // deletes whichever scene is current at the end.
    mScene = fresh_scene();
  }
  void TearDown() override {
    // The scene under construction is deleted before the asset system stops, while its allocator
    // is still available.
    delete_object(alloc(), mScene);
    AssetSystemTest::TearDown();
  }
  static Allocator* alloc() { return memory_globals::get_system_allocator(); }
  static SceneAsset* fresh_scene() { return new_object<SceneAsset>(alloc(), alloc()); }

  // The reference points into instanceArray. Every caller sets its fields before it adds the next
  // instance, so a later push_back never runs while an earlier reference is still in use.
  InstanceAsset& add(EInstanceType type, float3 position = {0.0f, 0.0f, 0.0f}) {
    InstanceAsset instance;
    instance.type = type;
    instance.position = position;
    EXPECT_TRUE(mScene->instanceArray.push_back(instance));
    return mScene->instanceArray[mScene->instanceArray.size() - 1];
  }
  InstanceAsset& add_primitive(EPrimitiveType shape, float3 position = {0.0f, 0.0f, 0.0f}) {
    InstanceAsset& i = add(EInstanceType::Primitive, position);
    i.data.primitive.type = shape;
    return i;
  }
  InstanceAsset& add_dynamic(uint32_t vertices, uint32_t triangles, float3 position = {0.0f, 0.0f, 0.0f}) {
    InstanceAsset& i = add(EInstanceType::DynamicMesh, position);
    i.data.dynamicMesh.numVertices = vertices;
    i.data.dynamicMesh.numTriangles = triangles;
    return i;
  }
  InstanceAsset& add_subscene(const std::string& file, float3 position = {0.0f, 0.0f, 0.0f}) {
    InstanceAsset& i = add(EInstanceType::SubScene, position);
    // The sub-scene names the written file by its path, so that file must be written before the
    // scene that refers to it.
    i.data.subScene.uri = text(file);
    return i;
  }
  InstanceAsset& add_mesh(const std::string& file, float3 position) {
    InstanceAsset& i = add(EInstanceType::Mesh, position);
    i.data.mesh.uri = text(file);
    return i;
  }
  CameraAsset& add_camera(float3 position) {
    CameraAsset camera;
    camera.position = position;
    EXPECT_TRUE(mScene->cameraArray.push_back(camera));
    return mScene->cameraArray[mScene->cameraArray.size() - 1];
  }
  // Writes the scene being built to `relative` (absolute path answered) and starts a new one.
  std::string write(const std::string& relative) {
    // Each file is written under the fixture's path(), and the absolute name is answered so create
    // and add_subscene can use it directly.
    const std::string file = path(relative);
    EXPECT_TRUE(write_scene_json_file(file.c_str(), *mScene, true));
    delete_object(alloc(), mScene);
    // Resetting mScene makes sub-scenes build bottom-up: fill the inner scene, write it, then fill
    // the outer scene that names it.
    mScene = fresh_scene();
    return file;
  }
  // A one-triangle OBJ file.
  std::string write_triangle(const std::string& relative) {
    const std::string file = path(relative);
    // The temporary stream is closed at the end of the statement, so the OBJ file is complete
    // before any scene names it.
    std::ofstream(file) << "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n";
    return file;
  }
  static uint32_t entry_count() { return db().entry_count(); }
  // A missing entry counts as 0 references, so 0 can mean either "released and removed" or "never
  // requested".
  static int32_t references(AssetId id) {
    const AssetEntry* e = db().find_entry(id);
    return e != nullptr ? e->refCount : 0;
  }

  SceneAsset* mScene = nullptr;
};

TEST_F(SceneInstanceTest, AnEmptySceneGivesEmptyArrays) {
  const std::string file = write("empty.json");
  SceneInstance* si = SceneInstance::create(file.c_str(), alloc());
  ASSERT_NE(si, nullptr);
  // Even an empty scene keeps the reference to its scene asset, so the id is nonzero.
  EXPECT_NE(si->scene_asset(), 0u);
  EXPECT_EQ(si->instance_count() + si->light_count() + si->camera_count() + si->environment_map_count() +
                si->light_field_count(),
            0u);
  EXPECT_FALSE(si->animation().has_frames());
  // With no frames the animation still reports a frame duration of 0.01 seconds. The animation
  // test below relies on the same duration.
  EXPECT_FLOAT_EQ(si->animation().frame_duration(), 0.01f);
  si->destroy();
  // Zero entries after destroy means the scene asset's reference was the only one taken and it was
  // given back.
  EXPECT_EQ(entry_count(), 0u);
}

TEST_F(SceneInstanceTest, AMissingSceneGivesNullAndHoldsNothing) {
  // The logger takes the failed-load messages so they are captured rather than reported.
  CapturingLogger log;
  EXPECT_EQ(SceneInstance::create(path("absent.json").c_str(), alloc()), nullptr);
  // A null path is rejected like a missing file, and nothing is requested for it.
  EXPECT_EQ(SceneInstance::create(nullptr, alloc()), nullptr);
  EXPECT_EQ(entry_count(), 0u) << "the failed scene's reference is given back";
}

// [Mesh A, SubScene S (B, C, camera), Mesh D] with camera E: instances A, B, C, D; cameras S's, then E.
TEST_F(SceneInstanceTest, SubScenesExpandInPlace) {
  // A and D share this one OBJ file, so both resolve to the same mesh asset.
  const std::string obj = write_triangle("tri.obj");
  add_primitive(EPrimitiveType::Box, {2.0f, 0.0f, 0.0f});     // B
  add_primitive(EPrimitiveType::Sphere, {3.0f, 0.0f, 0.0f});  // C
  add_camera({20.0f, 0.0f, 0.0f});                            // S's camera
  // The sub-scene (B, C and its camera) is written first because the top scene names sub.json.
  const std::string sub = write("sub.json");
  add_mesh(obj, {1.0f, 0.0f, 0.0f});  // A
  add_subscene(sub);                  // S at the origin
  add_mesh(obj, {4.0f, 0.0f, 0.0f});  // D
  add_camera({30.0f, 0.0f, 0.0f});    // E
  const std::string top = write("top.json");

  SceneInstance* si = SceneInstance::create(top.c_str(), alloc());
  ASSERT_NE(si, nullptr);
  const struct {
    float x;
    uint8_t owns;
  } kInstances[] = {{1.0f, 0}, {2.0f, 1}, {3.0f, 1}, {4.0f, 0}};
  ASSERT_EQ(si->instance_count(), 4u);
  for (uint32_t i = 0; i < 4; ++i) {
    EXPECT_FLOAT_EQ(si->instance(i)->position.x, kInstances[i].x) << "instance " << i;
    EXPECT_EQ(si->instance(i)->ownsMeshAsset, kInstances[i].owns) << "instance " << i;
    EXPECT_NE(si->instance(i)->meshAsset, 0u) << "instance " << i;
  }
  EXPECT_EQ(si->instance(0)->meshAsset, si->instance(3)->meshAsset) << "one mesh asset for A and D";
  ASSERT_EQ(si->camera_count(), 2u);
  // S's camera comes first: S is expanded during the top scene's instance step, and that step runs
  // before the top scene's own cameras step.
  EXPECT_FLOAT_EQ(si->camera(0)->asset.position.x, 20.0f);
  EXPECT_FLOAT_EQ(si->camera(1)->asset.position.x, 30.0f);
  std::vector<uint64_t> ids;
  for (uint32_t i = 0; i < 4; ++i) ids.push_back(si->instance(i)->id);
  for (uint32_t i = 0; i < 2; ++i) ids.push_back(si->camera(i)->id);
  // Every pair of ids is compared, across instances and cameras together, so each record's fresh
  // id is distinct from all the others.
  for (size_t i = 0; i < ids.size(); ++i)
    for (size_t j = i + 1; j < ids.size(); ++j) EXPECT_NE(ids[i], ids[j]);
  {
    CapturingLogger log;
    // Index 4 is one past the count of 4: the lookup reports the assertion and answers null
    // instead of reading past the array.
    EXPECT_EQ(si->instance(4), nullptr);
    EXPECT_TRUE(log.saw("Assertion failed: i < mSize"));
  }
  si->destroy();
  EXPECT_EQ(entry_count(), 0u);
}

// Dynamic meshes with a zero count are reported once each and leave no record; the next record moves up.
TEST_F(SceneInstanceTest, ZeroCountDynamicMeshesAreSkipped) {
  // Only a record with both counts nonzero is kept. A zero in either count skips it.
  const struct {
    uint32_t vertices, triangles;
    bool kept;
  } kCases[] = {{0, 0, false}, {3, 0, false}, {0, 1, false}, {3, 1, true}, {1000, 2000, true}};
  for (size_t c = 0; c < std::size(kCases); ++c)
    add_dynamic(kCases[c].vertices, kCases[c].triangles, {float(c), 0.0f, 0.0f});
  const std::string file = write("dynamic.json");

  CapturingLogger log;
  SceneInstance* si = SceneInstance::create(file.c_str(), alloc());
  ASSERT_NE(si, nullptr);
  EXPECT_EQ(log.count("Instance of type DynamicMesh has a vertex count or triangle count of 0."), 3u);
  // record advances only over kept cases. Case 3 must appear at record 0 and case 4 at record 1,
  // showing that later records move up over the skipped ones.
  uint32_t record = 0;
  for (size_t c = 0; c < std::size(kCases); ++c) {
    if (!kCases[c].kept) continue;
    const InstanceNode* node = si->instance(record++);
    ASSERT_NE(node, nullptr);
    EXPECT_FLOAT_EQ(node->position.x, float(c));
    EXPECT_EQ(node->dynamic, 1u);
    // A dynamic mesh has no asset behind it; its geometry is described only by the two counts.
    EXPECT_EQ(node->meshAsset, 0u);
    EXPECT_EQ(node->numVertices, kCases[c].vertices);
    EXPECT_EQ(node->numTriangles, kCases[c].triangles);
  }
  EXPECT_EQ(si->instance_count(), record);
  si->destroy();
}

// Two boxes share one primitive asset (two references), two overrides make two materials named by the
// instances' decimal ids, an override with properties 0 requests nothing; destroy gives each back once.
TEST_F(SceneInstanceTest, DestroyReleasesEachAssetOnce) {
  InstanceAsset& first = add_primitive(EPrimitiveType::Box);
  // A property bit is what makes an override request a material. The third instance below sets a
  // value without a bit and gets none.
  first.matOverride.properties = material_bit(EMaterialProperty::AlbedoColor);
  first.matOverride.albedoColor = {1.0f, 0.0f, 0.0f, 1.0f};
  InstanceAsset& second = add_primitive(EPrimitiveType::Box);
  second.matOverride.properties = material_bit(EMaterialProperty::Metalness);
  second.matOverride.metalness = 0.75f;
  InstanceAsset& none = add_primitive(EPrimitiveType::Plane);
  none.matOverride.properties = 0;
  none.matOverride.metalness = 0.5f;  // ignored without a property bit
  const std::string file = write("owned.json");

  SceneInstance* si = SceneInstance::create(file.c_str(), alloc());
  ASSERT_NE(si, nullptr);
  ASSERT_EQ(si->instance_count(), 3u);
  const AssetId box = si->instance(0)->meshAsset;
  EXPECT_EQ(si->instance(1)->meshAsset, box);
  // Both boxes request the same primitive asset, so it holds two references, one per instance.
  EXPECT_EQ(references(box), 2);
  EXPECT_EQ(references(si->instance(2)->meshAsset), 1);
  EXPECT_EQ(references(si->scene_asset()), 1);
  EXPECT_EQ(si->instance(2)->materialOverride, 0u);
  for (uint32_t i = 0; i < 2; ++i) {
    char name[64];
    // The override material's name is built from the instance's id in decimal, so each instance
    // gets its own material.
    std::snprintf(name, sizeof(name), "mem:material_override_%" PRIu64, si->instance(i)->id);
    EXPECT_EQ(si->instance(i)->materialOverride, asset_id_of(name, EAssetType::Material, -1)) << name;
    EXPECT_EQ(references(si->instance(i)->materialOverride), 1);
  }
  EXPECT_NE(si->instance(0)->materialOverride, si->instance(1)->materialOverride);
  const auto* red = static_cast<const MaterialAsset*>(db().get_asset_data(si->instance(0)->materialOverride));
  ASSERT_NE(red, nullptr);
  // The override carried a red albedo, and green 0 shows the material was built from it.
  EXPECT_FLOAT_EQ(red->albedoColor.y, 0.0f);
  const auto* metal = static_cast<const MaterialAsset*>(db().get_asset_data(si->instance(1)->materialOverride));
  ASSERT_NE(metal, nullptr);
  EXPECT_FLOAT_EQ(metal->metalness, 0.75f);

  // Released once: a second pass finds the ids zeroed and releases nothing.
  const AssetId plane = si->instance(2)->meshAsset;
  // The count answered is the number of instance records, not the number of references released.
  EXPECT_EQ(si->release_instance_assets(), 3u);
  EXPECT_EQ(references(box), 0);
  EXPECT_EQ(references(plane), 0);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(si->instance(i)->meshAsset, 0u);
    EXPECT_EQ(si->instance(i)->materialOverride, 0u);
  }
  // The second pass finds every id zeroed and releases nothing, yet still answers 3. The scene
  // asset is not touched by either pass.
  EXPECT_EQ(si->release_instance_assets(), 3u);
  EXPECT_EQ(references(si->scene_asset()), 1);
  // destroy after a manual release still empties the database. The zeroed ids keep it from
  // releasing anything twice.
  si->destroy();
  EXPECT_EQ(entry_count(), 0u);
}

// The scene owns its mesh: the instance only borrows it, and the mesh goes with the scene.
TEST_F(SceneInstanceTest, MeshesStayTheScenes) {
  add_mesh(write_triangle("tri.obj"), {0.0f, 0.0f, 0.0f});
  const std::string file = write("mesh.json");
  SceneInstance* si = SceneInstance::create(file.c_str(), alloc());
  ASSERT_NE(si, nullptr);
  ASSERT_EQ(si->instance_count(), 1u);
  const AssetId mesh = si->instance(0)->meshAsset;
  EXPECT_EQ(si->instance(0)->ownsMeshAsset, 0u);
  si->release_instance_assets();
  // A borrowed mesh keeps its id after release_instance_assets, and its single reference stays
  // with the scene until destroy.
  EXPECT_EQ(si->instance(0)->meshAsset, mesh) << "a borrowed mesh is not released by the instance";
  EXPECT_EQ(references(mesh), 1);
  si->destroy();
  EXPECT_EQ(entry_count(), 0u);
}

// A sub-scene at (10, 0, 0) holding an instance at (1, 0, 0) places it by compose_transforms; nested in
// another sub-scene at (100, 0, 0) it lands in the same place (sub-scene transforms are not composed).
TEST_F(SceneInstanceTest, SubSceneTransforms) {
  // The components are (0, sin 45°, 0, cos 45°).
  const quaternion turn{0.0f, 0.70710677f, 0.0f, 0.70710677f};  // a quarter turn about y
  // The child instance has its own non-uniform scale, which the composed result must carry.
  add_dynamic(3, 1, {1.0f, 0.0f, 0.0f}).scale = {1.0f, 2.0f, 3.0f};
  const std::string inner = write("inner.json");
  InstanceAsset& placed = add_subscene(inner, {10.0f, 0.0f, 0.0f});
  placed.rotation = turn;
  placed.scale = {2.0f, 2.0f, 2.0f};
  const std::string middle = write("middle.json");
  add_subscene(middle, {100.0f, 0.0f, 0.0f});
  const std::string outer = write("outer.json");

  float3 position, scale;
  quaternion rotation;
  // The expected transform composes the child only with S's instance transform. The (100, 0, 0) of
  // the middle scene's sub-scene takes no part, and outer.json must give the same result.
  compose_transforms({1.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f, 1.0f}, {1.0f, 2.0f, 3.0f}, {10.0f, 0.0f, 0.0f}, turn,
                     {2.0f, 2.0f, 2.0f}, position, rotation, scale);
  for (const std::string& file : {middle, outer}) {
    // middle.json holds S directly, and outer.json holds S one level deeper. Both must place the
    // child identically.
    SceneInstance* si = SceneInstance::create(file.c_str(), alloc());
    ASSERT_NE(si, nullptr);
    ASSERT_EQ(si->instance_count(), 1u) << file;
    const InstanceNode* node = si->instance(0);
    // Bitwise equality holds because the record was computed by the same compose_transforms call
    // on the same inputs.
    EXPECT_EQ(std::memcmp(&node->position, &position, sizeof(float3)), 0) << file;
    EXPECT_EQ(std::memcmp(&node->rotation, &rotation, sizeof(quaternion)), 0) << file;
    EXPECT_EQ(std::memcmp(&node->scale, &scale, sizeof(float3)), 0) << file;
    // (1, 0, 0) scaled by 2 is (2, 0, 0). A quarter turn about y carries +x to −z, giving z = −2,
    // and S's offset then adds 10 to x.
    EXPECT_NEAR(node->position.z, -2.0f, 1e-5f) << file;  // (1, 0, 0) x 2 turned a quarter about y
    si->destroy();
  }
  EXPECT_EQ(entry_count(), 0u);
}

// Tracks follow the records their targets became. [SubScene S at (10, 0, 0) holding B and a tracked C, a
// skipped dynamic mesh, tracked D]: S's track moves C's record, placed as C was (x + 10); the top scene's
// track moves D's record, not the record at D's position in the top scene's list; B never moves.
TEST_F(SceneInstanceTest, AnimationTracksFollowTheirRecords) {
  // Each track's uuid is its target plus 100, so it never equals an instance uuid (1 to 5). Its 11
  // frames move x from start to start + 10 in steps of 1.
  const auto track = [&](uint64_t target, float start) {
    AnimationAsset a(alloc());
    a.uuid = target + 100;
    a.targetUUID = target;
    a.type = EAnimationType::Transform;
    for (uint32_t f = 0; f < 11; ++f) {
      FrameAsset frame;
      frame.transform.position = {start + float(f), 0.0f, 0.0f};
      EXPECT_TRUE(a.frameArray.push_back(frame));
    }
    EXPECT_TRUE(mScene->animationArray.push_back(a));
  };
  add_dynamic(3, 1, {1.0f, 0.0f, 0.0f}).uuid = 1;  // B
  add_dynamic(3, 1, {2.0f, 0.0f, 0.0f}).uuid = 2;  // C
  track(2, 20.0f);
  const std::string sub = write("animated_sub.json");
  add_subscene(sub, {10.0f, 0.0f, 0.0f}).uuid = 3;  // S
  // Zero vertices make this mesh skipped, so it produces no record. Its entry in the top scene's
  // list maps to kNoRecord, as S's does.
  add_dynamic(0, 1, {5.0f, 0.0f, 0.0f}).uuid = 4;   // skipped
  add_dynamic(3, 1, {6.0f, 0.0f, 0.0f}).uuid = 5;   // D
  track(5, 40.0f);
  const std::string top = write("animated_top.json");

  SceneInstance* si = SceneInstance::create(top.c_str(), alloc());
  ASSERT_NE(si, nullptr);
  // B and C come from S and D from the top scene. The skipped mesh and S itself make no records.
  ASSERT_EQ(si->instance_count(), 3u);  // B, C, D
  ASSERT_TRUE(si->animation().has_frames());
  const struct {
    float t;
    float b, c, d;
  } kCases[] = {{0.0f, 11.0f, 30.0f, 40.0f}, {0.05f, 11.0f, 35.0f, 45.0f}, {0.075f, 11.0f, 37.5f, 47.5f}};
  for (const auto& c : kCases) {
    si->update_animation(c.t);
    EXPECT_NEAR(si->instance(0)->position.x, c.b, 1e-4f) << "B at " << c.t;
    EXPECT_NEAR(si->instance(1)->position.x, c.c, 1e-4f) << "C at " << c.t;
    EXPECT_NEAR(si->instance(2)->position.x, c.d, 1e-4f) << "D at " << c.t;
  }
  si->destroy();
  EXPECT_EQ(entry_count(), 0u);
}

// Light fields with uri 0 are left out; lights, environment maps and light fields are copied as they are.
TEST_F(SceneInstanceTest, RecordsAreCopiedAndEmptyLightFieldsSkipped) {
  // Uri 0 means no light field. x is set equal to the uri so each kept record can be identified.
  const StringId uris[] = {5, 0, 7, 0, 9};
  for (StringId uri : uris) {
    LightFieldAsset field;
    field.uri = uri;
    field.position = {float(uri), 0.0f, 0.0f};
    ASSERT_TRUE(mScene->lightFieldArray.push_back(field));
  }
  LightAsset light;
  light.type = ELightType::Point;
  light.intensity = 3.0f;
  ASSERT_TRUE(mScene->lightArray.push_back(light));
  EnvironmentMapAsset env;
  env.multiplier = 2.0f;
  ASSERT_TRUE(mScene->envMapArray.push_back(env));

  SceneInstance si(alloc());
  // The parent offset of 50 is passed on purpose: light fields are copied without any parent
  // transform.
  si.add_scene(*mScene, {50.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f, 1.0f}, {1.0f, 1.0f, 1.0f});
  ASSERT_EQ(si.light_field_count(), 3u);
  const StringId kept[] = {5, 7, 9};
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(si.light_field(i)->asset.uri, kept[i]);
    EXPECT_FLOAT_EQ(si.light_field(i)->asset.position.x, float(kept[i])) << "no parent transform";
  }
  ASSERT_EQ(si.light_count(), 1u);
  // The light record is compared byte for byte with the scene's copy.
  EXPECT_EQ(std::memcmp(&si.light(0)->asset, &mScene->lightArray[0], sizeof(LightAsset)), 0);
  ASSERT_EQ(si.environment_map_count(), 1u);
  EXPECT_FLOAT_EQ(si.environment_map(0)->asset.multiplier, 2.0f);
  LightNode* l = si.light(0);
  // remove_light only erases the pointer. The removed record is still allocated, so the test frees
  // it itself.
  si.remove_light(l);
  EXPECT_EQ(si.light_count(), 0u);
  si.remove_light(l);  // not there: nothing changes
  delete_object(alloc(), l);
}

// A light the renderer cannot use is left out with one WARNING naming it; the usable ones keep their order.
TEST_F(SceneInstanceTest, LightsWithoutAUsableDirectionOrValueAreSkipped) {
  const float inf = INFINITY, nan = NAN;
  struct Case {
    const char* what;
    ELightType type;
    float3 direction;  // of a directional or spot light
    float3 position;   // of a point or spot light
    float intensity;
    const char* warning;  // nullptr: the light is kept
    float3 color = {1.0f, 1.0f, 1.0f};
  };
  // Each warning names the light by its index in the scene's lightArray, counting skipped lights,
  // so case k reports "Light k".
  const Case cases[] = {
      {"a directional light", ELightType::Directional, {0.0f, -1.0f, 0.0f}, {}, 2.0f, nullptr},
      {"a zero direction", ELightType::Directional, {0.0f, 0.0f, 0.0f}, {}, 2.0f,
       "Light 1 (directional): its direction is zero, too short or not finite; the light is skipped."},
      {"a direction too short to normalise", ELightType::Directional, {1e-30f, 0.0f, 0.0f}, {}, 2.0f,
       "Light 2 (directional): its direction is zero, too short or not finite; the light is skipped."},
      {"an infinite direction", ELightType::Directional, {inf, -1.0f, 0.0f}, {}, 2.0f,
       "Light 3 (directional): its direction is zero, too short or not finite; the light is skipped."},
      {"a direction that is not a number", ELightType::Directional, {nan, -1.0f, 0.0f}, {}, 2.0f,
       "Light 4 (directional): its direction is zero, too short or not finite; the light is skipped."},
      {"a direction whose length overflows", ELightType::Directional, {3e38f, 3e38f, 0.0f}, {}, 2.0f,
       "Light 5 (directional): its direction is zero, too short or not finite; the light is skipped."},
      {"an infinite intensity", ELightType::Directional, {0.0f, -1.0f, 0.0f}, {}, inf,
       "Light 6 (directional): its colour times its intensity is not finite; the light is skipped."},
      {"a spot light without a direction", ELightType::Spot, {0.0f, 0.0f, 0.0f}, {0.0f, 2.0f, 0.0f}, 2.0f,
       "Light 7 (spot): its direction is zero, too short or not finite; the light is skipped."},
      {"a point light at infinity", ELightType::Point, {}, {nan, 2.0f, 0.0f}, 2.0f,
       "Light 8 (point): its position is not finite; the light is skipped."},
      {"a spot light", ELightType::Spot, {0.0f, -1.0f, 0.0f}, {0.0f, 2.0f, 0.0f}, 3.0f, nullptr},
      {"a point light", ELightType::Point, {}, {1.0f, 2.0f, 0.0f}, 4.0f, nullptr},
      {"a negative intensity", ELightType::Directional, {0.0f, -1.0f, 0.0f}, {}, -100.0f,
       "Light 11 (directional): its intensity is negative; the light is skipped."},
      {"a negative colour component", ELightType::Point, {}, {1.0f, 2.0f, 0.0f}, 2.0f,
       "Light 12 (point): its colour has a negative component; the light is skipped.", {1.0f, -0.5f, 1.0f}},
      {"a negative colour and intensity", ELightType::Spot, {0.0f, -1.0f, 0.0f}, {0.0f, 2.0f, 0.0f}, -1.0f,
       "Light 13 (spot): its intensity is negative; the light is skipped.", {-1.0f, -1.0f, -1.0f}},
      {"a zero intensity", ELightType::Directional, {0.0f, -1.0f, 0.0f}, {}, -0.0f, nullptr},
      {"a black colour", ELightType::Point, {}, {1.0f, 2.0f, 0.0f}, 5.0f, nullptr, {0.0f, 0.0f, 0.0f}},
  };
  for (const Case& c : cases) {
    LightAsset light;
    light.type = c.type;
    light.intensity = c.intensity;
    light.color = c.color;
    if (c.type == ELightType::Directional) light.data.directional.direction = c.direction;
    // A spot light needs both fields, so both are set in one statement with the comma operator.
    if (c.type == ELightType::Spot) light.data.spot.direction = c.direction, light.data.spot.position = c.position;
    if (c.type == ELightType::Point) light.data.point.position = c.position;
    ASSERT_TRUE(mScene->lightArray.push_back(light));
  }
  CapturingLogger log;
  SceneInstance si(alloc());
  si.add_scene(*mScene, {0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f, 1.0f}, {1.0f, 1.0f, 1.0f});
  std::vector<float> keptIntensities;
  uint32_t warnings = 0;
  for (const Case& c : cases) {
    if (c.warning == nullptr) {
      keptIntensities.push_back(c.intensity);
      continue;
    }
    ++warnings;
    EXPECT_EQ(log.count(c.warning), 1u) << c.what;
  }
  // Every message is a WARNING for a skipped light. Kept lights, including the zero-intensity and
  // black ones, log nothing.
  EXPECT_EQ(log.messages.size(), warnings);
  for (const auto& m : log.messages) EXPECT_EQ(m.level, ELogLevel::Warning) << m.text;
  ASSERT_EQ(si.light_count(), keptIntensities.size());
  // Intensities 2, 3, 4, −0 and 5 are checked in order: the skipped lights drop out without
  // reordering the rest.
  for (uint32_t i = 0; i < si.light_count(); ++i) EXPECT_EQ(si.light(i)->asset.intensity, keptIntensities[i]);
}

// A camera's planes and samples per pixel are brought within their limits with one WARNING per camera that
// needed it, whatever it needed; a sound camera is copied as it is and says nothing.
TEST_F(SceneInstanceTest, CameraValuesAreLimitedWithOneWarningPerCamera) {
  add_camera({0.0f, 0.0f, 0.0f});  // the defaults
  CameraAsset& far = add_camera({1.0f, 0.0f, 0.0f});
  far.farPlane = 1e5f;
  CameraAsset& everything = add_camera({2.0f, 0.0f, 0.0f});
  everything.nearPlane = 0.0f;
  everything.farPlane = INFINITY;
  everything.spp = 0xFFFFFFFFu;
  CapturingLogger log;
  SceneInstance si(alloc());
  si.add_scene(*mScene, {0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f, 1.0f}, {1.0f, 1.0f, 1.0f});
  ASSERT_EQ(si.camera_count(), 3u);
  // The default camera needs no limit, so it is copied byte for byte and logs nothing.
  EXPECT_EQ(std::memcmp(&si.camera(0)->asset, &mScene->cameraArray[0], sizeof(CameraAsset)), 0);
  EXPECT_EQ(si.camera(1)->asset.farPlane, 65504.0f);
  // Only the far plane was out of range, and the near plane keeps its default.
  EXPECT_EQ(si.camera(1)->asset.nearPlane, 0.1f);
  EXPECT_EQ(si.camera(2)->asset.nearPlane, 0.001f);
  EXPECT_EQ(si.camera(2)->asset.farPlane, 65504.0f);
  // 0xFFFFFFFF samples per pixel are cut to 1024.
  EXPECT_EQ(si.camera(2)->asset.spp, 1024u);
  // Camera 2 had three faults, but they are joined into one message, so two cameras give two
  // messages.
  ASSERT_EQ(log.messages.size(), 2u);
  EXPECT_EQ(log.messages[0].level, ELogLevel::Warning);
  EXPECT_EQ(log.messages[0].text,
            "Camera 1: far plane 100000 is past 65504, the largest the camera record holds; it is used instead.");
  EXPECT_EQ(log.messages[1].text,
            "Camera 2: near plane 0 is outside [0.001, 32768]; 0.001 is used; far plane inf is past 65504, the largest "
            "the camera record holds; it is used instead; 4294967295 samples per pixel are more than the 1024 a "
            "frame takes; the frame takes the maximum.");
}

// A cycle built after loading (B names A again) ends at the scene already being added.
TEST_F(SceneInstanceTest, SubSceneCyclesEnd) {
  add_primitive(EPrimitiveType::Sphere, {2.0f, 0.0f, 0.0f});
  const std::string b = write("b.json");
  add_primitive(EPrimitiveType::Box, {1.0f, 0.0f, 0.0f});
  add_subscene(b);
  const std::string a = write("a.json");

  // The first load puts B's parsed scene into the database. B's data is then changed in place, so
  // the cycle exists only in memory, never in the files.
  SceneInstance* first = SceneInstance::create(a.c_str(), alloc());
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(first->instance_count(), 2u);
  const AssetId aId = first->scene_asset();
  const AssetId bId = asset_id_of(b.c_str(), EAssetType::Scene, -1);
  auto* bScene = static_cast<SceneAsset*>(db().get_asset_data(bId));
  ASSERT_NE(bScene, nullptr);
  InstanceAsset back;
  back.type = EInstanceType::SubScene;
  back.data.subScene.uri = aId;
  // B's loaded record now holds a sub-scene that names A, closing A → B → A.
  ASSERT_TRUE(bScene->instanceArray.push_back(back));

  CapturingLogger log;
  // The second create finds A and B already loaded and sees the changed B. This is why A then
  // holds two references, one per SceneInstance.
  SceneInstance* second = SceneInstance::create(a.c_str(), alloc());
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(second->instance_count(), 2u);
  EXPECT_FLOAT_EQ(second->instance(0)->position.x, 1.0f);
  EXPECT_FLOAT_EQ(second->instance(1)->position.x, 2.0f);
  // The cycle is caught at B's added instance and reported once. The box and sphere still appear
  // in build order.
  EXPECT_EQ(log.count("Sub-scene " + a + " includes itself; its instance was left out."), 1u);
  EXPECT_EQ(references(aId), 2);
  // The two SceneInstances release independently, and after both are destroyed nothing is left in
  // the database.
  second->destroy();
  first->destroy();
  EXPECT_EQ(entry_count(), 0u);
}

// A file that names itself is cut by the asset database; the instance holds the file's own records once.
TEST_F(SceneInstanceTest, ASceneNamingItselfLoadsOnce) {
  add_primitive(EPrimitiveType::Box);
  // The sub-scene's path is the very file being written, so self.json names itself.
  add_subscene(path("self.json"));
  const std::string self = write("self.json");
  CapturingLogger log;
  SceneInstance* si = SceneInstance::create(self.c_str(), alloc());
  ASSERT_NE(si, nullptr);
  // Only the box becomes a record. The self-reference is cut while the database loads the file, so
  // the scene's records are added once.
  EXPECT_EQ(si->instance_count(), 1u);
  si->destroy();
  EXPECT_EQ(entry_count(), 0u);
}

}  // namespace
}  // namespace qor
