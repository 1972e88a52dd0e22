// Tests of the rendering scene on the software driver: the merged records of shared and deformable meshes
// (block padding, meshlet submeshes, rounded-up reservations, materials per pair, the default material for
// id 0, skipped meshes), the five buffers read back field by field, the staging offsets of the per-frame
// uploads, material updates, the deformation passes against normals computed on the CPU, and a ray query
// against the built TLAS. Meshes and materials come from stand-in kinds filled by the test.
#include "rendering/scene/rendering_scene.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/hash_combine.h"
#include "core/matrix.h"
#include "core/quaternion.h"
#include "core/testing/must.h"
#include "core/testing/test_logger.h"
#include "core/transform.h"
#include "gfx/gpu_submit.h"
#include "gfx/graphics_api.h"
#include "gfx/shader_library.h"
#include "gfx/testing/device_limit_cases.h"
#include "gfx/testing/gpu_test_env.h"
#include "gfx/testing/test_shader_ids.h"
#include "gfx/vulkan/vk_test_hooks.h"
#include "rendering/resources/testing/render_asset_test_env.h"
#include "rendering/resources/transient_pool.h"
#include "rendering/scene/scene_instance.h"

namespace qor {
namespace {

using testing::CapturingLogger;
using testing::RenderAssetTest;

struct MeshSource {
  std::vector<MeshVertex> vertices;
  std::vector<uint32_t> indices;
  std::vector<uint32_t> submeshTriangles;
  std::vector<AssetId> materials;
};
std::map<std::string, MeshSource>& mesh_sources() {
  static std::map<std::string, MeshSource> m;
  return m;
}
std::map<std::string, MaterialAsset>& material_sources() {
  static std::map<std::string, MaterialAsset> m;
  return m;
}

EAssetResult load_listed_mesh(const char* name, AssetInfo* info, uint32_t, uint32_t) {
  auto it = mesh_sources().find(name);
  if (it == mesh_sources().end()) return EAssetResult::UriNotFound;
  const MeshSource& s = it->second;
  MeshAsset* m = new_object<MeshAsset>(testing::db_alloc(), testing::db_alloc());
  for (const MeshVertex& v : s.vertices) QOR_MUST(m->mVertices.push_back(v));
  for (uint32_t i : s.indices) QOR_MUST(m->mIndices.push_back(i));
  uint32_t start = 0;
  for (uint32_t t : s.submeshTriangles) {
    QOR_MUST((m->mSubmeshes.push_back({start, start + t, t})));
    start += t;
  }
  for (AssetId id : s.materials) QOR_MUST(m->mMaterials.push_back(id));
  info->payload = {uint32_t(sizeof(MeshAsset)), m};
  return EAssetResult::Success;
}
EAssetResult unload_listed_mesh(const char*, AssetInfo* info) {
  delete_object(testing::db_alloc(), static_cast<MeshAsset*>(info->payload.data));
  info->payload = kEmptyAssetPayload;
  return EAssetResult::Success;
}
EAssetResult load_listed_material(const char* name, AssetInfo* info, uint32_t, uint32_t) {
  auto it = material_sources().find(name);
  if (it == material_sources().end()) return EAssetResult::UriNotFound;
  MaterialAsset* m = new_object<MaterialAsset>(testing::db_alloc());
  *m = it->second;
  info->payload = {uint32_t(sizeof(MaterialAsset)), m};
  return EAssetResult::Success;
}
EAssetResult unload_listed_material(const char*, AssetInfo* info) {
  delete_object(testing::db_alloc(), static_cast<MaterialAsset*>(info->payload.data));
  info->payload = kEmptyAssetPayload;
  return EAssetResult::Success;
}

// A vertex whose every field differs from vertex j of another mesh.
MeshVertex test_vertex(uint32_t seed, uint32_t j) {
  MeshVertex v{};
  const float f = float(seed * 1000 + j);
  v.mPosition = {f, f + 0.25f, -f};
  v.mNormal = {0.0f, 1.0f, 0.0f};
  v.mUv = {f * 0.5f, 1.0f};
  v.mTangent = {1.0f, 0.0f, 0.0f};
  v.mColor = seed * 0x01010101u + j;
  return v;
}

bool same_bytes(const void* a, const void* b, size_t n) { return std::memcmp(a, b, n) == 0; }

class RenderingSceneTest : public RenderAssetTest {
 protected:
  void SetUp() override {
    RenderAssetTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_TRUE(Singleton<ShaderLibrary>::create(alloc()));
    Singleton<ShaderLibrary>::get()->set_resources_path(QOR_RESOURCES_DIR);
    Singleton<ShaderLibrary>::get()->load();
    register_asset_kind(EAssetType::Mesh, {{"load_listed_mesh", load_listed_mesh}}, unload_listed_mesh);
    register_asset_kind(EAssetType::Material, {{"load_listed_material", load_listed_material}}, unload_listed_material);
    rs = new_object<RenderingScene>(alloc(), alloc());
    rs->startup(device);
    scene = new_object<SceneInstance>(alloc(), alloc());
  }
  void TearDown() override {
    if (rs != nullptr) {
      rs->shutdown();
      delete_object(alloc(), rs);
    }
    if (pool != nullptr) {
      pool->shutdown();
      delete_object(alloc(), pool);
    }
    if (scene != nullptr) delete_object(alloc(), scene);
    if (device != nullptr) {
      EXPECT_EQ(device->mLiveAccelerationStructures.load(), 0u);
      EXPECT_EQ(device->mLiveComputeShaders.load(), 0u);
    }
    if (Singleton<ShaderLibrary>::try_get() != nullptr) Singleton<ShaderLibrary>::destroy();
    mesh_sources().clear();
    material_sources().clear();
    RenderAssetTest::TearDown();
  }
  static Allocator* alloc() { return memory_globals::get_system_allocator(); }

  AssetId material(const std::string& name, const MaterialAsset& m = MaterialAsset{}) {
    material_sources()[name] = m;
    return request(name, EAssetType::Material);
  }
  // A mesh of `vertexCount` test vertices and submeshes of the given triangle counts (triangle j of the mesh
  // is (j, j + 1, j + 2) modulo the vertex count).
  AssetId mesh(const std::string& name, uint32_t seed, uint32_t vertexCount, std::vector<uint32_t> submeshes,
               std::vector<AssetId> materials) {
    MeshSource s;
    for (uint32_t j = 0; j < vertexCount; ++j) s.vertices.push_back(test_vertex(seed, j));
    uint32_t triangles = 0;
    for (uint32_t t : submeshes) triangles += t;
    for (uint32_t j = 0; j < triangles; ++j)
      for (uint32_t k = 0; k < 3; ++k) s.indices.push_back((j + k) % vertexCount);
    s.submeshTriangles = submeshes;
    s.materials = materials;
    mesh_sources()[name] = s;
    return request(name, EAssetType::Mesh);
  }
  InstanceNode* instance(AssetId meshAsset, float3 position, AssetId override_ = 0) {
    InstanceNode* n = new_object<InstanceNode>(alloc());
    n->meshAsset = meshAsset;
    n->position = position;
    n->materialOverride = override_;
    scene->add_instance(n);
    return n;
  }
  InstanceNode* deformable(uint32_t vertices, uint32_t triangles, AssetId override_ = 0) {
    InstanceNode* n = new_object<InstanceNode>(alloc());
    n->dynamic = 1;
    n->numVertices = vertices;
    n->numTriangles = triangles;
    n->materialOverride = override_;
    scene->add_instance(n);
    return n;
  }
  void build_and_upload() {
    rs->clear();
    rs->build(*scene);
    ASSERT_TRUE(rs->upload(queue, cmd));
  }
  template <typename T>
  std::vector<T> read_records(GraphicsBuffer* buffer, uint32_t count) {
    std::vector<T> out(count);
    if (count == 0) return out;
    const std::vector<uint8_t> bytes = read_device(buffer, 0, uint64_t(count) * sizeof(T));
    std::memcpy(static_cast<void*>(out.data()), bytes.data(), bytes.size());
    return out;
  }

  RenderingScene* rs = nullptr;
  SceneInstance* scene = nullptr;
  TransientPool* pool = nullptr;
};

TEST_F(RenderingSceneTest, TwoMeshesUsedThreeTimesShareGeometryAndReadBackFieldByField) {
  const AssetId m0 = material("m0"), m1 = material("m1"), m2 = material("m2");
  MaterialAsset red;
  red.properties = 0xFFFFFFFFu;
  red.albedoColor = {1.0f, 0.0f, 0.0f, 1.0f};
  red.sidedness = EMaterialSidedness::Double;
  const AssetId ov = material("override", red);
  const AssetId a = mesh("A", 1, 100, {64, 128}, {m0, m1});
  const AssetId b = mesh("B", 2, 200, {64}, {m2});
  instance(a, {1.0f, 0.0f, 0.0f});
  instance(b, {0.0f, 2.0f, 0.0f});
  instance(a, {0.0f, 0.0f, 3.0f}, ov);
  build_and_upload();

  // One SceneMesh per mesh; A's 100 vertices take one 128-vertex block, B starts at vertex 128.
  const SceneMesh* sa = rs->find_mesh(a);
  const SceneMesh* sb = rs->find_mesh(b);
  ASSERT_NE(sa, nullptr);
  ASSERT_NE(sb, nullptr);
  EXPECT_EQ(rs->mMeshes.size(), 2u);
  struct MeshCase {
    const SceneMesh* s;
    uint32_t vertexCount, vertexBlockCount, firstVertexBlock, firstMeshlet, meshletCount;
    std::vector<uint32_t> submeshes;
  };
  const MeshCase meshCases[] = {{sa, 100, 1, 0, 0, 3, {0, 1, 1}}, {sb, 200, 2, 1, 3, 1, {0}}};
  for (const MeshCase& c : meshCases) {
    EXPECT_EQ(c.s->vertexCount, c.vertexCount);
    EXPECT_EQ(c.s->vertexBlockCount, c.vertexBlockCount);
    EXPECT_EQ(c.s->firstVertexBlock, c.firstVertexBlock);
    EXPECT_EQ(c.s->firstMeshlet, c.firstMeshlet);
    EXPECT_EQ(c.s->meshletCount, c.meshletCount);
    ASSERT_EQ(c.s->meshletSubmeshes.size(), c.submeshes.size());
    for (uint32_t i = 0; i < c.submeshes.size(); ++i) EXPECT_EQ(c.s->meshletSubmeshes[i], c.submeshes[i]);
  }
  ASSERT_EQ(rs->vertex_count(), 384u);
  ASSERT_EQ(rs->meshlet_count(), 4u);
  for (uint32_t j = 0; j < 384; ++j) {
    const bool inA = j < 100, inB = j >= 128 && j < 328;  // each range padded to its block boundary with zeros
    const MeshVertex expected = inA ? test_vertex(1, j) : (inB ? test_vertex(2, j - 128) : MeshVertex{});
    EXPECT_TRUE(same_bytes(&rs->mVertices[j], &expected, 48)) << "vertex " << j;
  }
  for (uint32_t i = 0; i < 4 * 192; ++i) {
    const uint32_t triangle = (i % 192) / 3 + (i / 192 < 3 ? 64 * (i / 192) : 0), corner = i % 3;
    const uint32_t expected = i < 3 * 192 ? (triangle + corner) % 100 : 128 + (triangle + corner) % 200;
    EXPECT_EQ(rs->mMeshletIndices[i], expected) << "index " << i;
  }

  // Entities, instances and materials: A's submesh materials per meshlet, the override pairs its own records.
  ASSERT_EQ(rs->entity_count(), 3u);
  ASSERT_EQ(rs->instance_count(), 7u);
  ASSERT_EQ(rs->material_count(), 5u);
  struct InstanceCase {
    uint32_t entity, meshlet, material, flags;
  };
  const InstanceCase instanceCases[] = {{0, 0, 0, 0}, {0, 1, 1, 0}, {0, 2, 1, 0}, {1, 3, 2, 0},
                                        {2, 0, 3, 1}, {2, 1, 4, 1}, {2, 2, 4, 1}};
  for (uint32_t i = 0; i < 7; ++i) {
    const GPUInstance& g = rs->mInstances[i];
    EXPECT_EQ(g.entity, instanceCases[i].entity) << i;
    EXPECT_EQ(g.meshlet, instanceCases[i].meshlet) << i;
    EXPECT_EQ(g.material, instanceCases[i].material) << i;
    EXPECT_EQ(g.flags, instanceCases[i].flags) << i;
  }
  EXPECT_EQ(*rs->mMaterialIndices.find_value(hash_combine(m0, ov)), 3u);
  EXPECT_EQ(rs->mMaterials[3].albedo_color().x, 1.0f);
  EXPECT_EQ(rs->mMaterials[3].albedo_color().y, 0.0f);
  struct EntityCase {
    AssetId meshAsset;
    float3 position;
    uint32_t meshletCount, firstInstance, vertexBlockCount, firstVertexBlock;
  };
  const EntityCase entityCases[] = {{a, {1.0f, 0.0f, 0.0f}, 3, 0, 1, 0},
                                    {b, {0.0f, 2.0f, 0.0f}, 1, 3, 2, 1},
                                    {a, {0.0f, 0.0f, 3.0f}, 3, 4, 1, 0}};
  for (uint32_t k = 0; k < 3; ++k) {
    const GPUEntity& e = rs->mEntities[k];
    const EntityCase& c = entityCases[k];
    EXPECT_EQ(rs->entity_of(scene->instance(k)), k);
    EXPECT_EQ(e.mesh_asset(), c.meshAsset) << k;
    EXPECT_EQ(e.deformable, 0u);
    EXPECT_EQ(e.activeTriangleCount, 0u);
    EXPECT_EQ(e.world.rows[3].x, c.position.x) << k;
    EXPECT_EQ(e.world.rows[3].y, c.position.y) << k;
    EXPECT_EQ(e.world.rows[3].z, c.position.z) << k;
    EXPECT_EQ(e.worldInverse.rows[3].x, -c.position.x) << k;
    EXPECT_EQ(e.meshletCount, c.meshletCount) << k;
    EXPECT_EQ(e.firstInstance, c.firstInstance) << k;
    EXPECT_EQ(e.vertexBlockCount, c.vertexBlockCount) << k;
    EXPECT_EQ(e.firstVertexBlock, c.firstVertexBlock) << k;
  }

  // The five buffers hold the CPU records, field by field.
  const auto vertices = read_records<MeshVertex>(rs->mVertexBuffer, rs->vertex_count());
  for (uint32_t j = 0; j < vertices.size(); ++j) {
    const MeshVertex& g = vertices[j];
    const MeshVertex& c = rs->mVertices[j];
    EXPECT_TRUE(g.mPosition.x == c.mPosition.x && g.mPosition.y == c.mPosition.y && g.mPosition.z == c.mPosition.z &&
                g.mNormal.y == c.mNormal.y && g.mUv.x == c.mUv.x && g.mTangent.x == c.mTangent.x && g.mColor == c.mColor)
        << "vertex " << j;
  }
  const auto indices = read_records<uint32_t>(rs->mMeshletBuffer, 4 * 192);
  for (uint32_t i = 0; i < indices.size(); ++i) EXPECT_EQ(indices[i], rs->mMeshletIndices[i]) << i;
  const auto instances = read_records<GPUInstance>(rs->mInstanceBuffer, 7);
  for (uint32_t i = 0; i < 7; ++i) {
    EXPECT_EQ(instances[i].entity, rs->mInstances[i].entity);
    EXPECT_EQ(instances[i].meshlet, rs->mInstances[i].meshlet);
    EXPECT_EQ(instances[i].material, rs->mInstances[i].material);
    EXPECT_EQ(instances[i].flags, rs->mInstances[i].flags);
    EXPECT_EQ(instances[i].reserved, 0u);
  }
  const auto entities = read_records<GPUEntity>(rs->mEntityBuffer, 3);
  for (uint32_t k = 0; k < 3; ++k) {
    const GPUEntity& g = entities[k];
    const GPUEntity& c = rs->mEntities[k];
    EXPECT_TRUE(same_bytes(&g.world, &c.world, 64)) << k;
    EXPECT_TRUE(same_bytes(&g.worldInverse, &c.worldInverse, 64)) << k;
    EXPECT_EQ(g.scale.x, c.scale.x);
    EXPECT_EQ(g.deformable, c.deformable);
    EXPECT_EQ(g.mesh_asset(), c.mesh_asset());
    EXPECT_EQ(g.activeTriangleCount, c.activeTriangleCount);
    EXPECT_EQ(g.meshletCount, c.meshletCount);
    EXPECT_EQ(g.firstInstance, c.firstInstance);
    EXPECT_EQ(g.vertexBlockCount, c.vertexBlockCount);
    EXPECT_EQ(g.firstVertexBlock, c.firstVertexBlock);
  }
  const auto materials = read_records<GPUMaterial>(rs->mMaterialBuffer, 5);
  for (uint32_t m = 0; m < 5; ++m) {
    const GPUMaterial& g = materials[m];
    const GPUMaterial& c = rs->mMaterials[m];
    EXPECT_EQ(g.flags, c.flags);
    EXPECT_EQ(g.albedo, c.albedo);
    EXPECT_EQ(g.surface, c.surface);
    EXPECT_EQ(g.emission.x, c.emission.x);
    EXPECT_EQ(g.albedoSlot, c.albedoSlot);
    EXPECT_EQ(g.samplerSlot, c.samplerSlot);
    EXPECT_NE(g.samplerSlot, kNoSlot);
    EXPECT_EQ(g.uvScale.x, c.uvScale.x);
  }

  // One BLAS per mesh, shared by both instances of A; nothing dynamic; one TLAS.
  EXPECT_EQ(rs->mAccelerationStructures.blas_count(), 2u);
  EXPECT_EQ(rs->mAccelerationStructures.dynamic_count(), 0u);
  EXPECT_NE(sa->blasIndex, sb->blasIndex);
  EXPECT_NE(rs->tlas(), nullptr);
  EXPECT_FALSE(rs->has_deformables());
  EXPECT_EQ(rs->upload_buffer_bytes(), 80ull * 384 + 176 * 3 + 64 * 5 + 20 * 7 + 4 * 768);
}

TEST_F(RenderingSceneTest, ADeformableInstanceReservesZeroedBlocksAndMeshletsAndADynamicBlas) {
  const AssetId a = mesh("A", 1, 100, {64}, {material("m0")});
  instance(a, {0.0f, 0.0f, 0.0f});
  deformable(130, 65);
  build_and_upload();
  const GPUEntity& e = rs->mEntities[1];
  EXPECT_EQ(e.deformable, 1u);
  EXPECT_EQ(e.vertex_count(), 130u);
  EXPECT_EQ(e.triangle_count(), 65u);
  EXPECT_EQ(e.activeTriangleCount, 65u);
  EXPECT_EQ(e.vertexBlockCount, 2u);
  EXPECT_EQ(e.firstVertexBlock, 1u);
  EXPECT_EQ(e.meshletCount, 2u);
  EXPECT_EQ(e.firstInstance, 1u);
  ASSERT_EQ(rs->vertex_count(), 128u + 256u);
  const MeshVertex zero{};
  for (uint32_t j = 128; j < 384; ++j) EXPECT_TRUE(same_bytes(&rs->mVertices[j], &zero, 48)) << j;
  ASSERT_EQ(rs->meshlet_count(), 3u);
  for (uint32_t i = 192; i < 3 * 192; ++i) EXPECT_EQ(rs->mMeshletIndices[i], 0u) << i;
  EXPECT_EQ(rs->instance_count(), 3u);
  EXPECT_EQ(rs->mInstances[1].meshlet, 1u);
  EXPECT_EQ(rs->mInstances[2].meshlet, 2u);
  EXPECT_EQ(rs->mMeshes.size(), 1u);  // the deformable's geometry is not a shared mesh
  EXPECT_EQ(rs->mAccelerationStructures.blas_count(), 2u);
  EXPECT_EQ(rs->mAccelerationStructures.dynamic_count(), 1u);
  EXPECT_TRUE(rs->mAccelerationStructures.is_dynamic(1));
  EXPECT_FALSE(rs->mAccelerationStructures.is_dynamic(rs->find_mesh(a)->blasIndex));
  EXPECT_TRUE(rs->has_deformables());
}

TEST_F(RenderingSceneTest, MaterialIdZeroStoresTheDefaultMaterial) {
  deformable(10, 3);  // no override: material id 0
  build_and_upload();
  ASSERT_EQ(rs->instance_count(), 1u);
  ASSERT_EQ(rs->material_count(), 1u);
  EXPECT_EQ(rs->mInstances[0].material, 0u);
  GPUMaterial expected{};
  MaterialAsset defaults;
  MaterialSlots slots;
  slots.sampler = rs->mTextureManager.sampler_slot(rs->mDefaultSampler);
  pack_material(defaults, slots, expected);
  EXPECT_TRUE(same_bytes(&rs->mMaterials[0], &expected, sizeof(GPUMaterial)));
  EXPECT_EQ(rs->mInstances[0].flags, expected.sidedness() | expected.clipping() << 1 | expected.opacity() << 2);
}

TEST_F(RenderingSceneTest, ASubmeshOfSeventyTrianglesReservesTwoMeshletsAndWritesNoFurther) {
  CapturingLogger logger;
  const AssetId a = mesh("A", 1, 50, {70, 64}, {material("m0"), material("m1")});
  instance(a, {0.0f, 0.0f, 0.0f});
  rs->clear();
  rs->build(*scene);
  EXPECT_TRUE(logger.saw("Rendering scene: Meshlet packing expected."));
  const SceneMesh* s = rs->find_mesh(a);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->meshletCount, 3u);
  ASSERT_EQ(rs->meshlet_count(), 3u);
  for (uint32_t i = 0; i < 210; ++i) EXPECT_EQ(rs->mMeshletIndices[i], ((i / 3) + i % 3) % 50) << i;
  for (uint32_t i = 210; i < 384; ++i) EXPECT_EQ(rs->mMeshletIndices[i], 0u) << i;  // padding: first vertex
  for (uint32_t i = 384; i < 576; ++i) EXPECT_EQ(rs->mMeshletIndices[i], (((i - 384) / 3 + 70) + i % 3) % 50) << i;
  EXPECT_EQ(s->meshletSubmeshes[0], 0u);
  EXPECT_EQ(s->meshletSubmeshes[1], 0u);
  EXPECT_EQ(s->meshletSubmeshes[2], 1u);
}

TEST_F(RenderingSceneTest, AMeshThatFailsToLoadIsSkippedAndTheEntitiesStillUpload) {
  CapturingLogger logger;
  InstanceNode* n = instance(request("no such mesh", EAssetType::Mesh), {5.0f, 0.0f, 0.0f});
  build_and_upload();
  EXPECT_TRUE(logger.saw("Rendering Scene: Failed to fetch mesh."));
  ASSERT_EQ(rs->entity_count(), 1u);
  EXPECT_EQ(rs->instance_count(), 0u);
  EXPECT_EQ(rs->mEntities[0].meshletCount, 0u);
  EXPECT_EQ(rs->mEntities[0].vertexBlockCount, 0u);
  // Entities upload through the staging buffer even without instances; no TLAS is made, written or built.
  ASSERT_NE(rs->mUploadBuffer, nullptr);
  ASSERT_NE(rs->mEntityBuffer, nullptr);
  EXPECT_EQ(rs->tlas(), nullptr);
  n->position = {7.0f, 0.0f, 0.0f};
  rs->update(*scene, true);
  run([&] {
    rs->upload_entities(cmd);
    rs->upload_scene_records(cmd);
    rs->build_acceleration_structures(cmd);
  });
  EXPECT_EQ(read_records<GPUEntity>(rs->mEntityBuffer, 1)[0].world.rows[3].x, 7.0f);
  EXPECT_EQ(device->mLiveAccelerationStructures.load(), 0u);
}

// A submission the GPU did not run fails the upload with an ERROR instead of answering success; the scene
// clears and uploads again afterwards, and its records then read back.
TEST_F(RenderingSceneTest, AnUploadWhoseSubmissionIsRefusedFails) {
  instance(mesh("A", 1, 64, {64}, {material("m0")}), {3.0f, 0.0f, 0.0f});
  rs->build(*scene);
  {
    CapturingLogger logger;
    vk_backend::testing::fail_next_submission();
    EXPECT_FALSE(rs->upload(queue, cmd));
    EXPECT_TRUE(logger.saw("RenderingScene: The lights, cameras and fields were not uploaded by the GPU."));
  }
  build_and_upload();
  ASSERT_EQ(rs->entity_count(), 1u);
  EXPECT_EQ(read_records<GPUEntity>(rs->mEntityBuffer, 1)[0].world.rows[3].x, 3.0f);
}

// A TLAS the device cannot create fails the upload with one ERROR instead of a scene that cannot be traced:
// no acceleration structure is kept, and a later upload (the device able again) builds them.
TEST_F(RenderingSceneTest, AnUploadWhoseTlasCannotBeCreatedFails) {
  instance(mesh("A", 1, 64, {64}, {material("m0")}), {3.0f, 0.0f, 0.0f});
  rs->build(*scene);
  GraphicsAPI& api = get_graphics_api();
  auto* const createTlas = api.create_tlas;
  api.create_tlas = [](GraphicsDevice*, uint32_t) -> TLAS* { return nullptr; };
  {
    CapturingLogger logger(uint8_t(ELogLevel::Error));
    EXPECT_FALSE(rs->upload(queue, cmd));
    EXPECT_EQ(logger.count("RenderingScene: Failed to create the TLAS."), 1u);
    EXPECT_EQ(logger.messages.size(), 1u);
  }
  api.create_tlas = createTlas;
  EXPECT_EQ(rs->tlas(), nullptr);
  EXPECT_EQ(device->mLiveAccelerationStructures.load(), 0u) << "the BLAS made before it is released too";
  build_and_upload();
  EXPECT_NE(rs->tlas(), nullptr);
}

// A scene past the device's limits is refused at upload, before its geometry buffers exist, with one ERROR
// naming the limit; with the device's own limits back the same scene uploads. The scene: a 64-vertex mesh
// (one block, one meshlet) and two deformables of 200 vertices and 200 triangles (two blocks and four
// meshlets each): 640 vertices (30720 bytes of "Vertices", five clear groups), eight deformable meshlets.
TEST_F(RenderingSceneTest, AScenePastTheDeviceLimitsIsRefusedAtUpload) {
  instance(mesh("A", 1, 64, {64}, {material("m0")}), {0.0f, 0.0f, 0.0f});
  deformable(200, 200);
  deformable(200, 200);
  const DeviceLimits real = get_device_limits(device);
  const testing::DeviceLimitCase kCases[] = {
      {"Vertices past the storage range", 30719, real.maxComputeWorkGroupCount[0],
       "RenderingScene: The scene's Vertices buffer needs 30720 bytes, more than the device's maxStorageBufferRange "
       "(30719 bytes); the scene is refused."},
      {"connectivity clear past the group count", real.maxStorageBufferRange, 4,
       "RenderingScene: The scene's connectivity clear dispatch needs 5 work groups, more than the device's "
       "maxComputeWorkGroupCount[0] (4); the scene is refused."},
      {"meshlet deformation past the group count", real.maxStorageBufferRange, 7,
       "RenderingScene: The scene's meshlet deformation dispatch needs 8 work groups, more than the device's "
       "maxComputeWorkGroupCount[0] (7); the scene is refused."},
  };
  for (const auto& c : kCases) {
    rs->clear();
    rs->build(*scene);
    CapturingLogger logger;
    {
      const testing::ScopedDeviceLimits lowered(device, c.storage, c.groups);
      EXPECT_FALSE(rs->upload(queue, cmd)) << c.name;
    }
    EXPECT_EQ(logger.count(c.message), 1u) << c.name;
    EXPECT_EQ(logger.messages.size(), 1u) << c.name;
    EXPECT_EQ(rs->mVertexBuffer, nullptr) << c.name;
    EXPECT_EQ(rs->mEntityBuffer, nullptr) << c.name;
    EXPECT_EQ(rs->tlas(), nullptr) << c.name;
  }
  build_and_upload();
  EXPECT_NE(rs->mVertexBuffer, nullptr);
  EXPECT_EQ(rs->vertex_count(), 640u);
}

// The per-frame calls record into the caller's command buffer: a frame whose submission is refused is
// reported to the caller (false), and the next frame carries the same records through.
TEST_F(RenderingSceneTest, AFrameWhoseSubmissionIsRefusedIsReportedAndTheNextCarriesThrough) {
  InstanceNode* n = instance(mesh("A", 1, 64, {64}, {material("m0")}), {0.0f, 0.0f, 0.0f});
  build_and_upload();
  n->position = {4.0f, 0.0f, 0.0f};
  rs->update(*scene, true);
  auto record_frame = [&] {
    begin_command_buffer(cmd);
    rs->upload_entities(cmd);
    rs->upload_scene_records(cmd);
    rs->build_acceleration_structures(cmd);
    end_command_buffer(cmd);
  };
  {
    CapturingLogger logger;
    record_frame();
    vk_backend::testing::fail_next_submission();
    EXPECT_FALSE(submit_and_wait(queue, cmd));
  }
  EXPECT_EQ(read_records<GPUEntity>(rs->mEntityBuffer, 1)[0].world.rows[3].x, 0.0f);  // nothing ran
  record_frame();
  ASSERT_TRUE(submit_and_wait(queue, cmd));
  EXPECT_EQ(read_records<GPUEntity>(rs->mEntityBuffer, 1)[0].world.rows[3].x, 4.0f);
}

TEST_F(RenderingSceneTest, ThreeMaterialsAndTwoEntitiesStageAtTheirOffsets) {
  const AssetId a = mesh("A", 1, 64, {64, 64, 64}, {material("m0"), material("m1"), material("m2")});
  InstanceNode* n0 = instance(a, {0.0f, 0.0f, 0.0f});
  instance(a, {1.0f, 0.0f, 0.0f});
  build_and_upload();
  ASSERT_EQ(rs->material_count(), 3u);
  ASSERT_EQ(rs->entity_count(), 2u);
  const uint64_t total = rs->upload_buffer_bytes();
  std::vector<uint8_t> fill(total, 0xAB);
  set_buffer_data(rs->mUploadBuffer, fill.data(), total, 0);
  n0->position = {0.0f, 4.0f, 0.0f};
  rs->update(*scene, true);
  run([&] { rs->upload_entities(cmd); });
  run([&] { rs->upload_scene_records(cmd); });
  const std::vector<uint8_t> staged = read(rs->mUploadBuffer, total);
  EXPECT_TRUE(same_bytes(staged.data(), rs->mMaterials.data(), 192));
  EXPECT_TRUE(same_bytes(staged.data() + 192, rs->mEntities.data(), 352));
  for (uint64_t i = 544; i < total; ++i) ASSERT_EQ(staged[i], 0xAB) << i;
  EXPECT_EQ(read_records<GPUEntity>(rs->mEntityBuffer, 2)[0].world.rows[3].y, 4.0f);
}

TEST_F(RenderingSceneTest, AChangedAlbedoColourShowsAndAChangedTextureDoesNot) {
  const AssetId m0 = material("m0");
  const AssetId a = mesh("A", 1, 64, {64}, {m0});
  instance(a, {0.0f, 0.0f, 0.0f});
  build_and_upload();
  const GPUMaterial before = rs->mMaterials[0];
  EXPECT_EQ(before.samplerSlot, rs->mTextureManager.sampler_slot(rs->mDefaultSampler));
  MaterialAsset* asset = static_cast<MaterialAsset*>(AssetDB::get()->get_asset_payload(m0)->data);
  asset->albedoColor = {0.0f, 1.0f, 0.0f, 1.0f};
  asset->albedoTexture = request("2d:4:4", EAssetType::Texture);
  rs->update(*scene, false);
  const GPUMaterial& after = rs->mMaterials[0];
  EXPECT_EQ(after.albedo_color().x, 0.0f);
  EXPECT_EQ(after.albedo_color().y, 1.0f);
  EXPECT_EQ(after.albedoSlot, before.albedoSlot);
  EXPECT_EQ(after.albedoSlot, kNoSlot);
  EXPECT_EQ(after.samplerSlot, before.samplerSlot);
  run([&] { rs->upload_scene_records(cmd); });
  EXPECT_EQ(read_records<GPUMaterial>(rs->mMaterialBuffer, 1)[0].albedo, after.albedo);
}

// Every update repacks every record its instances name, however many instances share it and in whatever
// order they come: colours changed between updates show each time, for plain pairs and override pairs alike,
// exactly as a fresh build of the changed assets packs them.
TEST_F(RenderingSceneTest, SharedMaterialsRepackOnEveryUpdate) {
  const AssetId m0 = material("m0"), m1 = material("m1");
  MaterialAsset emissive;
  emissive.properties = uint32_t(EMaterialProperty::Emission);
  const AssetId ov = material("ov", emissive);
  const AssetId a = mesh("A", 1, 64, {64, 64}, {m0, m1});
  const AssetId b = mesh("B", 2, 64, {64}, {m1});
  for (uint32_t i = 0; i < 4; ++i) instance(a, {float(i), 0.0f, 0.0f});
  instance(b, {0.0f, 1.0f, 0.0f});
  instance(a, {0.0f, 2.0f, 0.0f}, ov);
  instance(b, {0.0f, 3.0f, 0.0f});
  deformable(128, 64, ov);
  build_and_upload();
  ASSERT_EQ(rs->material_count(), 5u);  // (m0, 0), (m1, 0), (m0, ov), (m1, ov), (ov, 0)
  AssetDB* db = AssetDB::get();
  auto asset = [&](AssetId id) { return static_cast<MaterialAsset*>(db->get_asset_payload(id)->data); };
  const struct {
    float m0Red, m1Red, ovEmission;
  } frames[] = {{0.5f, 0.25f, 0.75f}, {0.125f, 0.25f, 2.0f}, {0.5f, 1.0f, 0.0f}};
  for (const auto& f : frames) {
    asset(m0)->albedoColor.x = f.m0Red;
    asset(m1)->albedoColor.x = f.m1Red;
    asset(ov)->emission = {f.ovEmission, 0.0f, 0.0f};
    rs->update(*scene, true);
    RenderingScene* fresh = new_object<RenderingScene>(alloc(), alloc());
    fresh->startup(device);
    fresh->build(*scene);
    ASSERT_EQ(fresh->material_count(), rs->material_count());
    EXPECT_TRUE(same_bytes(fresh->mMaterials.data(), rs->mMaterials.data(), 5 * sizeof(GPUMaterial)));
    fresh->shutdown();
    delete_object(alloc(), fresh);
    const uint32_t* k0 = rs->mMaterialIndices.find_value(hash_combine(m0, 0));
    ASSERT_NE(k0, nullptr);
    EXPECT_NEAR(rs->mMaterials[*k0].albedo_color().x, f.m0Red, 1.0f / 255.0f);  // 8-bit colour
    // update_material of each pair on its own gives the same bytes.
    const std::vector<GPUMaterial> before(rs->mMaterials.begin(), rs->mMaterials.end());
    rs->update_material(m0, 0);
    rs->update_material(m1, 0);
    rs->update_material(m0, ov);
    rs->update_material(m1, ov);
    rs->update_material(ov, 0);
    EXPECT_TRUE(same_bytes(before.data(), rs->mMaterials.data(), before.size() * sizeof(GPUMaterial)));
  }
}

// A transform is recomputed only when its pose changes, and then as the full computation gives it: a node
// that moves, stays, returns or goes singular gets exactly float4x4_from_trs and its inverse each frame.
TEST_F(RenderingSceneTest, EntityTransformsFollowEveryPoseChange) {
  const AssetId a = mesh("A", 1, 64, {64}, {material("m0")});
  InstanceNode* moving = instance(a, {0.0f, 0.0f, 0.0f});
  InstanceNode* still = instance(a, {1.0f, 2.0f, 3.0f});
  build_and_upload();
  const GPUEntity stillBefore = rs->mEntities[1];
  const struct {
    float3 position;
    quaternion rotation;
    float3 scale;
  } poses[] = {
      {{1.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f, 1.0f}, {1.0f, 1.0f, 1.0f}},
      {{1.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f, 1.0f}, {1.0f, 1.0f, 1.0f}},  // unchanged
      {{-2.5f, 7.0f, 0.125f}, {0.2f, -0.4f, 0.1f, 0.8f}, {2.0f, 0.5f, -3.0f}},
      {{0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f, 1.0f}, {1.0f, 0.0f, 1.0f}},  // singular: zero inverse
      {{-0.0f, 0.0f, -0.0f}, {0.0f, 0.0f, 0.0f, 1.0f}, {1.0f, 1.0f, 1.0f}},  // differs from the first by -0 only
      {{1.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f, 1.0f}, {1.0f, 1.0f, 1.0f}},  // back to the first pose
  };
  for (const auto& p : poses) {
    moving->position = p.position;
    moving->rotation = p.rotation;
    moving->scale = p.scale;
    rs->update(*scene, true);
    const GPUEntity& e = rs->mEntities[0];
    const float4x4 world = float4x4_from_trs(p.position, p.rotation, p.scale);
    const float4x4 worldInverse = inverse(world);
    EXPECT_TRUE(same_bytes(&e.world, &world, sizeof(world)));
    EXPECT_TRUE(same_bytes(&e.worldInverse, &worldInverse, sizeof(worldInverse)));
    EXPECT_TRUE(same_bytes(&e.scale, &p.scale, sizeof(float3)));
    EXPECT_TRUE(same_bytes(&rs->mEntities[1], &stillBefore, sizeof(GPUEntity)));
  }
  // transforms off: nothing moves even though the pose did.
  const GPUEntity frozen = rs->mEntities[0];
  moving->position = {9.0f, 9.0f, 9.0f};
  still->position = {8.0f, 8.0f, 8.0f};
  rs->update(*scene, false);
  EXPECT_TRUE(same_bytes(&rs->mEntities[0], &frozen, sizeof(GPUEntity)));
  EXPECT_TRUE(same_bytes(&rs->mEntities[1], &stillBefore, sizeof(GPUEntity)));
  rs->update(*scene, true);
  EXPECT_EQ(rs->mEntities[0].world.rows[3].x, 9.0f);
  EXPECT_EQ(rs->mEntities[1].world.rows[3].x, 8.0f);
}

// Without deformables the per-frame geometry update records nothing and the per-frame build is the TLAS's
// alone (one build, one barrier); with one, the deformation runs and its dynamic BLAS is rebuilt before the TLAS.
TEST_F(RenderingSceneTest, WithoutDeformablesUpdateGeometryAcquiresNothing) {
  struct Case {
    bool deformable;
    uint32_t dynamicBlases, buildBarriers;
  };
  const Case cases[] = {{false, 0, 1}, {true, 1, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.deformable ? "a deformable" : "no deformable");
    delete_object(alloc(), scene);
    scene = new_object<SceneInstance>(alloc(), alloc());
    instance(mesh(c.deformable ? "B" : "A", 1, 64, {64}, {material("m0")}), {0.0f, 0.0f, 0.0f});
    if (c.deformable) deformable(128, 64);
    build_and_upload();
    if (HasFatalFailure()) return;
    pool = new_object<TransientPool>(alloc(), alloc());
    pool->startup(device, 64, 64);
    uint32_t geometryBarriers = 0, buildBarriers = 0;
    run([&] {
      rs->update_geometry(cmd, *pool);
      geometryBarriers = cmd->mBarrierCount;
      rs->build_acceleration_structures(cmd);
      buildBarriers = cmd->mBarrierCount - geometryBarriers;
    });
    EXPECT_EQ(pool->mEntries.size() != 0, c.deformable) << pool->mEntries.size();
    EXPECT_EQ(geometryBarriers != 0, c.deformable) << geometryBarriers;
    EXPECT_EQ(rs->mAccelerationStructures.dynamic_count(), c.dynamicBlases);
    EXPECT_EQ(rs->mAccelerationStructures.tlas_count(), 1u);
    EXPECT_EQ(buildBarriers, c.buildBarriers) << "one barrier per build call: the dynamic BLASes, then the TLAS";
    pool->shutdown();
    delete_object(alloc(), pool);
    pool = nullptr;
  }
}

// With the layer's synchronisation checks on (tools/run_gpu_validation.sh runs the deformation, path-tracer and
// overlay cases so), a copy that reads what the previous copy wrote, with no barrier between, is reported: the
// clean run of those cases means the checks were watching. The report is found by its id field, which every
// layer version fills (only older ones also write the hazard's name into the text). The checks are on with either
// of the layer's spellings of the setting, the older VK_LAYER_ENABLES or the newer
// VK_KHRONOS_VALIDATION_VALIDATE_SYNC (the run sets both), so the case can show each is honoured.
TEST_F(RenderingSceneTest, SynchronisationChecksReportAReadOfAWriteWithoutABarrier) {
  const char* enables = std::getenv("VK_LAYER_ENABLES");
  const char* validateSync = std::getenv("VK_KHRONOS_VALIDATION_VALIDATE_SYNC");
  const bool syncOn = (enables != nullptr && std::strstr(enables, "SYNCHRONIZATION_VALIDATION") != nullptr) ||
                      (validateSync != nullptr && std::strcmp(validateSync, "1") == 0);
  if (!testing::validation_run() || !syncOn) GTEST_SKIP() << "not a synchronisation validation run";
  GraphicsBuffer* buffers[3] = {};
  for (GraphicsBuffer*& b : buffers) b = create_buffer(device, 256, 4, EBufferType::DeviceLocal, 0, "sync check");
  ASSERT_TRUE(buffers[0] != nullptr && buffers[1] != nullptr && buffers[2] != nullptr);
  const VkBufferCopy region = {0, 0, 256};
  run([&] {
    vkCmdCopyBuffer(cmd->mCommandBuffer, buffers[0]->mBuffer, buffers[1]->mBuffer, 1, &region);
    vkCmdCopyBuffer(cmd->mCommandBuffer, buffers[1]->mBuffer, buffers[2]->mBuffer, 1, &region);
  });
  uint32_t hazards = 0;
  for (const std::string& m : testing::take_validation_messages())
    hazards += testing::is_validation_message(m, "SYNC-HAZARD-READ-AFTER-WRITE");
  EXPECT_EQ(hazards, 1u);
  for (GraphicsBuffer* b : buffers) destroy_buffer(b);
}

// A deformed grid: its vertices and indices written into the scene's buffers as the transform component would,
// then the connectivity build and the deformation passes; the normals must match the CPU's area-weighted ones.
TEST_F(RenderingSceneTest, ADeformedGridGetsTheNormalsTheCpuComputes) {
  constexpr uint32_t kSide = 12, kVertices = kSide * kSide, kTriangles = 2 * (kSide - 1) * (kSide - 1);
  instance(mesh("A", 1, 64, {64}, {material("m0")}), {0.0f, 0.0f, 0.0f});
  deformable(kVertices, kTriangles);
  build_and_upload();
  const GPUEntity& e = rs->mEntities[1];
  const uint32_t firstVertex = e.firstVertexBlock * 128;
  const uint32_t firstMeshlet = rs->mInstances[e.firstInstance].meshlet;

  std::vector<MeshVertex> vertices(kVertices);
  for (uint32_t y = 0; y < kSide; ++y)
    for (uint32_t x = 0; x < kSide; ++x) {
      MeshVertex& v = vertices[y * kSide + x];
      const float fx = float(x) * 0.3f, fy = float(y) * 0.3f;
      v.mPosition = {fx, 0.4f * std::sin(fx * 1.7f) * std::cos(fy * 1.3f), fy};
      v.mUv = {float(x) / (kSide - 1), float(y) / (kSide - 1)};
    }
  std::vector<uint32_t> indices(e.meshletCount * 192, firstVertex);  // padding: degenerate triangles
  uint32_t t = 0;
  for (uint32_t y = 0; y + 1 < kSide; ++y)
    for (uint32_t x = 0; x + 1 < kSide; ++x) {
      const uint32_t i0 = y * kSide + x, i1 = i0 + 1, i2 = i0 + kSide, i3 = i2 + 1;
      for (uint32_t i : {i0, i2, i1, i1, i2, i3}) indices[t++] = firstVertex + i;
    }
  GraphicsBuffer* staging = create_buffer(device, 48ull * kVertices + 4ull * indices.size(), 4, EBufferType::Upload, 0, "grid");
  set_buffer_data(staging, vertices.data(), 48ull * kVertices, 0);
  set_buffer_data(staging, indices.data(), 4ull * indices.size(), 48ull * kVertices);
  run([&] {
    cmdb_copy_buffer(cmd, staging, 0, rs->mVertexBuffer, 48ull * firstVertex, 48ull * kVertices);
    cmdb_copy_buffer(cmd, staging, 48ull * kVertices, rs->mMeshletBuffer, 768ull * firstMeshlet, 4ull * indices.size());
  });
  destroy_buffer(staging);
  pool = new_object<TransientPool>(alloc(), alloc());
  pool->startup(device, 64, 64);
  run([&] { rs->build_connectivity(cmd); });
  run([&] {
    rs->update_geometry(cmd, *pool);
    rs->build_acceleration_structures(cmd);
  });
  EXPECT_EQ(pool->mEntries.size(), 4u);  // the four buffers, each given back
  for (auto& entry : pool->mEntries) EXPECT_EQ(entry.value.usedMask, 0u);

  std::vector<float3> expected(kVertices, float3{0.0f, 0.0f, 0.0f});
  for (uint32_t i = 0; i < kTriangles; ++i) {
    const uint32_t a = indices[3 * i] - firstVertex, b = indices[3 * i + 1] - firstVertex, c = indices[3 * i + 2] - firstVertex;
    const float3 p = vertices[a].mPosition, q = vertices[b].mPosition, r = vertices[c].mPosition;
    const float3 e1 = {q.x - p.x, q.y - p.y, q.z - p.z}, e2 = {r.x - p.x, r.y - p.y, r.z - p.z};
    const float3 n = {e1.y * e2.z - e1.z * e2.y, e1.z * e2.x - e1.x * e2.z, e1.x * e2.y - e1.y * e2.x};
    for (uint32_t v : {a, b, c}) expected[v] = {expected[v].x + n.x, expected[v].y + n.y, expected[v].z + n.z};
  }
  const std::vector<uint8_t> bytes = read_device(rs->mVertexBuffer, 48ull * firstVertex, 48ull * kVertices);
  uint32_t checked = 0;
  for (uint32_t v = 0; v < kVertices; ++v) {
    MeshVertex g;
    std::memcpy(&g, bytes.data() + 48ull * v, 48);
    const float3 x = expected[v];
    const float len = std::sqrt(x.x * x.x + x.y * x.y + x.z * x.z);
    ASSERT_GT(len, 0.0f);
    EXPECT_NEAR(g.mNormal.x, x.x / len, 1e-4f) << v;
    EXPECT_NEAR(g.mNormal.y, x.y / len, 1e-4f) << v;
    EXPECT_NEAR(g.mNormal.z, x.z / len, 1e-4f) << v;
    EXPECT_GT(g.mNormal.y, 0.0f) << v;  // the grid faces up
    EXPECT_NEAR(g.mTangent.x * g.mNormal.x + g.mTangent.y * g.mNormal.y + g.mTangent.z * g.mNormal.z, 0.0f, 1e-4f) << v;
    EXPECT_EQ(g.mPosition.x, vertices[v].mPosition.x) << v;  // positions are the transform component's
    ++checked;
  }
  EXPECT_EQ(checked, kVertices);
}

// Ray queries against the built TLAS: an orthographic camera looking down -z (the gfx test shader library's
// ray-query shader) sees, per pixel, the instance the CPU predicts; after an instance moves, update, the
// entity upload and the per-frame TLAS rebuild, it sees the instance where it moved.
class RenderingSceneRayTest : public RenderingSceneTest {
 protected:
  static constexpr uint32_t kSize = 32;
  static constexpr float kExtent = 2.0f;
  void SetUp() override {
    RenderingSceneTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    if (!has(EDeviceFeatures::RayTracing)) GTEST_SKIP() << "the device has no ray tracing";
    testLibrary = new_object<ShaderLibrary>(alloc(), alloc());
    testLibrary->set_resources_path(QOR_TEST_SHADER_DIR);
    testLibrary->load();
    const ShaderEntry* entry = testLibrary->get_shader(testing::test_ray_query);
    ASSERT_NE(entry, nullptr);
    query = create_compute_shader(device, entry);
    ASSERT_NE(query, nullptr);
  }
  void TearDown() override {
    if (query != nullptr) destroy_compute_shader(query);
    if (testLibrary != nullptr) delete_object(alloc(), testLibrary);
    RenderingSceneTest::TearDown();
  }
  // A mesh in the z = 0 plane: its triangles given as xy corners, padded to one meshlet.
  AssetId plane_mesh(const std::string& name, const std::vector<float2>& corners) {
    MeshSource s;
    for (const float2& c : corners) {
      MeshVertex v{};
      v.mPosition = {c.x, c.y, 0.0f};
      s.vertices.push_back(v);
    }
    for (uint32_t i = 0; i < corners.size(); ++i) s.indices.push_back(i);
    for (uint32_t i = uint32_t(corners.size()); i < 192; ++i) s.indices.push_back(0);
    s.submeshTriangles = {64};
    s.materials = {material("m_" + name)};
    mesh_sources()[name] = s;
    return request(name, EAssetType::Mesh);
  }
  std::vector<uint32_t> trace() {
    GraphicsBuffer* out = create_buffer(device, kSize * kSize * 4, 4, EBufferType::Upload, 0, "query");
    struct {
      uint32_t width, height;
      float extent;
      uint32_t pad[13];
    } k = {kSize, kSize, kExtent, {}};
    run([&] {
      cmdb_set_compute_shader_rtas(cmd, query, "_SceneRTAS", rs->tlas());
      cmdb_set_compute_shader_buffer(cmd, query, "_OutputBufferRW", out);
      cmdb_set_compute_shader_constants(cmd, query, &k);
      cmdb_dispatch(cmd, query, kSize / 8, kSize / 8, 1, true);
    });
    const std::vector<uint8_t> bytes = read(out, kSize * kSize * 4);
    destroy_buffer(out);
    std::vector<uint32_t> words(kSize * kSize);
    std::memcpy(words.data(), bytes.data(), bytes.size());
    return words;
  }
  // The CPU's answer: per pixel 0 or the index + 1 of the entity whose translated triangle holds the centre.
  std::vector<uint32_t> predict(const std::vector<std::vector<float2>>& meshOf, const std::vector<float2>& at) {
    std::vector<uint32_t> image(kSize * kSize, 0);
    for (uint32_t y = 0; y < kSize; ++y)
      for (uint32_t x = 0; x < kSize; ++x) {
        const float px = ((float(x) + 0.5f) / kSize * 2.0f - 1.0f) * kExtent;
        const float py = ((float(y) + 0.5f) / kSize * 2.0f - 1.0f) * kExtent;
        for (uint32_t e = 0; e < at.size(); ++e) {
          const std::vector<float2>& c = meshOf[e];
          for (size_t t = 0; t + 2 < c.size(); t += 3) {
            auto edge = [&](float2 a, float2 b) {
              return (b.x - a.x) * (py - (a.y + at[e].y)) - (b.y - a.y) * (px - (a.x + at[e].x));
            };
            const float d0 = edge(c[t], c[t + 1]), d1 = edge(c[t + 1], c[t + 2]), d2 = edge(c[t + 2], c[t]);
            if ((d0 >= 0 && d1 >= 0 && d2 >= 0) || (d0 <= 0 && d1 <= 0 && d2 <= 0)) image[y * kSize + x] = e + 1;
          }
        }
      }
    return image;
  }
  ShaderLibrary* testLibrary = nullptr;
  ComputeShader* query = nullptr;
};

TEST_F(RenderingSceneRayTest, ARayQueryHitsEachInstanceWhereTheCpuPredicts) {
  const std::vector<float2> square = {{-0.45f, -0.45f}, {0.45f, -0.45f}, {0.45f, 0.45f},
                                      {-0.45f, -0.45f}, {0.45f, 0.45f}, {-0.45f, 0.45f}};
  const std::vector<float2> triangle = {{-0.4f, -0.3f}, {0.4f, -0.3f}, {0.05f, 0.5f}};
  const AssetId sq = plane_mesh("square", square), tri = plane_mesh("triangle", triangle);
  std::vector<float2> at = {{-1.2f, -1.0f}, {0.1f, 0.05f}, {1.1f, 1.05f}};
  instance(sq, {at[0].x, at[0].y, 0.0f});
  InstanceNode* moving = instance(tri, {at[1].x, at[1].y, 0.0f});
  instance(sq, {at[2].x, at[2].y, 0.0f});
  build_and_upload();
  const std::vector<std::vector<float2>> meshOf = {square, triangle, square};
  const std::vector<uint32_t> expected = predict(meshOf, at);
  uint32_t counts[4] = {};
  for (uint32_t v : expected) ++counts[v];
  ASSERT_GT(counts[0], 0u);
  ASSERT_GT(counts[1], 0u);
  ASSERT_GT(counts[2], 0u);
  ASSERT_GT(counts[3], 0u);
  std::vector<uint32_t> image = trace();
  uint32_t differing = 0;
  for (uint32_t i = 0; i < expected.size(); ++i) differing += image[i] != expected[i];
  EXPECT_EQ(differing, 0u);

  // The triangle moves; the per-frame calls rebuild the TLAS (no deformables: the TLAS alone).
  at[1] = {-0.9f, 1.1f};
  moving->position = {at[1].x, at[1].y, 0.0f};
  rs->update(*scene, true);
  run([&] {
    rs->upload_entities(cmd);
    rs->build_acceleration_structures(cmd);
  });
  const std::vector<uint32_t> moved = predict(meshOf, at);
  image = trace();
  differing = 0;
  for (uint32_t i = 0; i < moved.size(); ++i) differing += image[i] != moved[i];
  EXPECT_EQ(differing, 0u);
  EXPECT_NE(moved, expected);
}

}  // namespace
}  // namespace qor
