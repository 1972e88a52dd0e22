// Rendering-scene benchmarks on whatever Vulkan device the loader gives (VK_DRIVER_FILES pins the software
// driver): build + upload of the benchmark scene (a 100,480-triangle bumpy sphere, 20 boxes and spheres, a
// ground plane), the per-frame update + entity upload + TLAS rebuild of 1,000 moving instances, and build +
// upload of a 1M-triangle glTF grid. Each has a "Raw" twin doing only the Vulkan work it contains (buffer
// creation, staging writes, copies, BLAS/TLAS creation and builds, submits and waits) with the same sizes, so
// the engine's own share is the difference. The first cases' meshes are generated here and served by a
// stand-in mesh kind, already packed as 64-triangle meshlets (degenerate padding), as the importers deliver
// them; the glTF cases, registered last, close the stand-in kinds, write the grid as .gltf + .bin into a
// temporary folder and load it through the started asset system.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "assets/asset_db.h"
#include "core/memory_globals.h"
#include "core/singleton.h"
#include "core/string_cache.h"
#include "core/testing/must.h"
#include "core/transform.h"
#include "gfx/gpu_submit.h"
#include "gfx/graphics_api.h"
#include "gfx/shader_library.h"
#include "importers/asset_system.h"
#include "rendering/scene/rendering_scene.h"
#include "rendering/scene/scene_instance.h"

namespace qor {
namespace {

std::map<std::string, MeshAsset*>& meshes() {
  static std::map<std::string, MeshAsset*> m;
  return m;
}

// The mesh is generated once and kept; the kind hands out a copy-free view by moving a clone.
EAssetResult load_bench_mesh(const char* name, AssetInfo* info, uint32_t, uint32_t) {
  auto it = meshes().find(name);
  if (it == meshes().end()) return EAssetResult::UriNotFound;
  info->payload = {uint32_t(sizeof(MeshAsset)), it->second};
  return EAssetResult::Success;
}
EAssetResult unload_bench_mesh(const char*, AssetInfo* info) {
  info->payload = kEmptyAssetPayload;
  return EAssetResult::Success;
}
EAssetResult load_bench_material(const char*, AssetInfo* info, uint32_t, uint32_t) {
  info->payload = {uint32_t(sizeof(MaterialAsset)), new_object<MaterialAsset>(asset_db_allocator())};
  return EAssetResult::Success;
}
EAssetResult unload_bench_material(const char*, AssetInfo* info) {
  delete_object(asset_db_allocator(), static_cast<MaterialAsset*>(info->payload.data));
  info->payload = kEmptyAssetPayload;
  return EAssetResult::Success;
}
EAssetResult load_bench_sampler(const char*, AssetInfo* info, uint32_t, uint32_t) {
  info->payload = {uint32_t(sizeof(SamplerDesc)), new_object<SamplerDesc>(asset_db_allocator())};
  return EAssetResult::Success;
}
EAssetResult unload_bench_sampler(const char*, AssetInfo* info) {
  delete_object(asset_db_allocator(), static_cast<SamplerDesc*>(info->payload.data));
  info->payload = kEmptyAssetPayload;
  return EAssetResult::Success;
}

// A latitude-longitude sphere of 2 nu nv triangles with a bump of `bump` x radius, padded to whole meshlets.
MeshAsset* make_sphere(Allocator* a, uint32_t nu, uint32_t nv, float radius, float bump, AssetId material) {
  MeshAsset* m = new_object<MeshAsset>(a, a);
  for (uint32_t v = 0; v <= nv; ++v)
    for (uint32_t u = 0; u <= nu; ++u) {
      const float theta = 3.14159265f * float(v) / float(nv), phi = 6.2831853f * float(u) / float(nu);
      const float r = radius * (1.0f + bump * std::sin(7.0f * phi) * std::sin(5.0f * theta));
      MeshVertex x{};
      x.mNormal = {std::sin(theta) * std::cos(phi), std::cos(theta), std::sin(theta) * std::sin(phi)};
      x.mPosition = {r * x.mNormal.x, r * x.mNormal.y, r * x.mNormal.z};
      x.mUv = {float(u) / float(nu), float(v) / float(nv)};
      QOR_MUST(m->mVertices.push_back(x));
    }
  for (uint32_t v = 0; v < nv; ++v)
    for (uint32_t u = 0; u < nu; ++u) {
      const uint32_t i0 = v * (nu + 1) + u, i1 = i0 + 1, i2 = i0 + nu + 1, i3 = i2 + 1;
      for (uint32_t i : {i0, i2, i1, i1, i2, i3}) QOR_MUST(m->mIndices.push_back(i));
    }
  while (m->mIndices.size() % 192 != 0) QOR_MUST(m->mIndices.push_back(0));
  QOR_MUST((m->mSubmeshes.push_back({0, m->mIndices.size() / 3, m->mIndices.size() / 3})));
  QOR_MUST(m->mMaterials.push_back(material));
  return m;
}

MeshAsset* make_box(Allocator* a, AssetId material) {
  MeshAsset* m = new_object<MeshAsset>(a, a);
  for (uint32_t i = 0; i < 8; ++i) {
    MeshVertex x{};
    x.mPosition = {i & 1 ? 0.2f : -0.2f, i & 2 ? 0.2f : -0.2f, i & 4 ? 0.2f : -0.2f};
    QOR_MUST(m->mVertices.push_back(x));
  }
  const uint32_t faces[] = {0, 2, 1, 1, 2, 3, 4, 5, 6, 5, 7, 6, 0, 1, 4, 1, 5, 4,
                            2, 6, 3, 3, 6, 7, 0, 4, 2, 2, 4, 6, 1, 3, 5, 3, 7, 5};
  for (uint32_t i : faces) QOR_MUST(m->mIndices.push_back(i));
  while (m->mIndices.size() % 192 != 0) QOR_MUST(m->mIndices.push_back(0));
  QOR_MUST((m->mSubmeshes.push_back({0, 64, 64})));
  QOR_MUST(m->mMaterials.push_back(material));
  return m;
}

struct Env {
  Allocator* heap = nullptr;
  GraphicsDevice* device = nullptr;
  CommandQueue* queue = nullptr;
  CommandBuffer* cmd = nullptr;
  RenderingScene* rs = nullptr;
  SceneInstance* scenes[2] = {};  // bench scene, 1,000 moving boxes
  bool standIns = true;           // false once the glTF cases closed the stand-in kinds
  SceneInstance* gltfScene = nullptr;
  std::filesystem::path gltfDir;
};

Env* env() {
  static Env* const e = []() -> Env* {
    // The module's other benchmarks in this program may have brought the memory globals and the graphics
    // table up already; each is set up once per process.
    if (memory_globals::get_system_allocator() == nullptr) {
      if (!memory_globals::init(ESystemAllocatorType::System)) return nullptr;
      memory_globals::register_thread();
    }
    if (get_graphics_allocator() == nullptr && !set_backend(EGraphicsBackend::Vulkan)) return nullptr;
    Env* x = new Env;
    x->heap = memory_globals::get_system_allocator();
    x->device = create_device(EDeviceSelection::Default, 0);
    if (x->device == nullptr) return nullptr;
    x->queue = request_command_queue(x->device, EQueueType::Graphics, 0);
    x->cmd = create_command_buffer(x->device, EQueueType::Graphics);
    Singleton<StringCache>::create(x->heap, 0u);
    create_asset_db(x->heap);
    register_asset_kind(EAssetType::Mesh, {{"load_bench_mesh", load_bench_mesh}}, unload_bench_mesh);
    register_asset_kind(EAssetType::Material, {{"load_bench_material", load_bench_material}}, unload_bench_material);
    register_asset_kind(EAssetType::Sampler, {{"load_bench_sampler", load_bench_sampler}}, unload_bench_sampler);
    Singleton<ShaderLibrary>::create(x->heap);
    Singleton<ShaderLibrary>::get()->set_resources_path(QOR_RESOURCES_DIR);
    Singleton<ShaderLibrary>::get()->load();
    AssetDB* db = AssetDB::get();
    auto material = [&](const char* name) {
      return db->request_asset(name, EAssetType::Material, -1, kEmptyAssetPayload, 0, true);
    };
    auto mesh = [&](const char* name, MeshAsset* m) {
      meshes()[name] = m;
      return db->request_asset(name, EAssetType::Mesh, -1, kEmptyAssetPayload, 0, true);
    };
    const AssetId grey = material("grey");
    const AssetId bumpy = mesh("bumpy", make_sphere(x->heap, 314, 160, 0.6f, 0.05f, grey));
    const AssetId sphere = mesh("sphere", make_sphere(x->heap, 32, 16, 0.2f, 0.0f, grey));
    const AssetId box = mesh("box", make_box(x->heap, grey));
    MeshAsset* plane = make_box(x->heap, grey);
    for (MeshVertex& v : plane->mVertices) v.mPosition = {v.mPosition.x * 50.0f, v.mPosition.y * 0.01f, v.mPosition.z * 50.0f};
    const AssetId ground = mesh("ground", plane);
    auto add = [&](SceneInstance* s, AssetId id, float3 p, AssetId override_ = 0) {
      InstanceNode* n = new_object<InstanceNode>(x->heap);
      n->meshAsset = id;
      n->position = p;
      n->materialOverride = override_;
      s->add_instance(n);
    };
    for (SceneInstance*& s : x->scenes) s = new_object<SceneInstance>(x->heap, x->heap);
    add(x->scenes[0], ground, {0.0f, 0.0f, 0.0f});
    add(x->scenes[0], bumpy, {0.0f, 0.7f, -3.0f});
    char name[32];
    for (uint32_t i = 0; i < 20; ++i) {
      std::snprintf(name, sizeof(name), "colour%u", i % 10);
      add(x->scenes[0], i % 2 == 0 ? box : sphere, {float(i % 5) - 2.0f, 0.2f, float(i / 5)}, material(name));
    }
    for (uint32_t i = 0; i < 1000; ++i) add(x->scenes[1], box, {float(i % 40), 0.0f, float(i / 40)});
    x->rs = new_object<RenderingScene>(x->heap, x->heap);
    x->rs->startup(x->device);
    return x;
  }();
  return e;
}

// The stand-in environment; null once the glTF cases closed it.
Env* stand_in_env() {
  Env* e = env();
  return e != nullptr && e->standIns ? e : nullptr;
}

// A grid of `columns` x `rows` quads (two triangles each) in the y = 0 plane, written as one glTF mesh of
// float positions and normals and 32-bit indices in a .bin beside it. The path of the .gltf; empty on failure.
std::string write_grid_gltf(const std::filesystem::path& dir, uint32_t columns, uint32_t rows) {
  const uint32_t vertexCount = (columns + 1) * (rows + 1), triangleCount = 2 * columns * rows;
  std::vector<float> attributes;
  attributes.reserve(6ull * vertexCount);
  for (uint32_t y = 0; y <= rows; ++y)
    for (uint32_t x = 0; x <= columns; ++x)
      attributes.insert(attributes.end(), {float(x) / float(columns), 0.0f, float(y) / float(rows), 0.0f, 1.0f, 0.0f});
  std::vector<uint32_t> indices;
  indices.reserve(3ull * triangleCount);
  for (uint32_t y = 0; y < rows; ++y)
    for (uint32_t x = 0; x < columns; ++x) {
      const uint32_t i0 = y * (columns + 1) + x, i1 = i0 + 1, i2 = i0 + columns + 1, i3 = i2 + 1;
      indices.insert(indices.end(), {i0, i2, i1, i1, i2, i3});
    }
  const uint64_t attributeBytes = 4ull * attributes.size(), indexBytes = 4ull * indices.size();
  std::ofstream bin(dir / "grid.bin", std::ios::binary);
  bin.write(reinterpret_cast<const char*>(attributes.data()), std::streamsize(attributeBytes));
  bin.write(reinterpret_cast<const char*>(indices.data()), std::streamsize(indexBytes));
  if (!bin.good()) return {};
  bin.close();
  char json[2048];
  std::snprintf(json, sizeof(json),
                R"({"asset": {"version": "2.0"}, "scene": 0, "scenes": [{"nodes": [0]}], "nodes": [{"mesh": 0}],
"meshes": [{"primitives": [{"attributes": {"POSITION": 0, "NORMAL": 1}, "indices": 2, "mode": 4}]}],
"buffers": [{"uri": "grid.bin", "byteLength": %llu}],
"bufferViews": [{"buffer": 0, "byteOffset": 0, "byteLength": %llu, "byteStride": 24, "target": 34962},
                {"buffer": 0, "byteOffset": %llu, "byteLength": %llu, "target": 34963}],
"accessors": [{"bufferView": 0, "byteOffset": 0, "componentType": 5126, "count": %u, "type": "VEC3",
               "min": [0, 0, 0], "max": [1, 0, 1]},
              {"bufferView": 0, "byteOffset": 12, "componentType": 5126, "count": %u, "type": "VEC3"},
              {"bufferView": 1, "byteOffset": 0, "componentType": 5125, "count": %u, "type": "SCALAR"}]})",
                static_cast<unsigned long long>(attributeBytes + indexBytes), static_cast<unsigned long long>(attributeBytes),
                static_cast<unsigned long long>(attributeBytes), static_cast<unsigned long long>(indexBytes), vertexCount,
                vertexCount, uint32_t(indices.size()));
  const std::filesystem::path gltf = dir / "grid.gltf";
  std::ofstream(gltf) << json;
  return std::filesystem::exists(gltf) ? gltf.string() : std::string{};
}

// The glTF environment: the stand-in kinds are closed (the scene is shut down around the switch, as it holds
// the default sampler), the asset system is started as the modules start it, and the 1M-triangle grid is
// written and loaded through it. Null when any step fails (printed).
Env* gltf_env() {
  static Env* const e = []() -> Env* {
    Env* x = env();
    if (x == nullptr) return nullptr;
    x->rs->shutdown();
    destroy_asset_db();
    x->standIns = false;
    if (!start_asset_system(x->heap, QOR_RESOURCES_DIR, x->device, nullptr)) return nullptr;
    x->gltfDir = std::filesystem::temp_directory_path() / ("qor_rendering_scene_bench_" + std::to_string(::getpid()));
    std::error_code ignored;
    std::filesystem::create_directories(x->gltfDir, ignored);
    const std::string file = write_grid_gltf(x->gltfDir, 1000, 500);
    if (file.empty()) {
      std::fprintf(stderr, "the grid could not be written into %s\n", x->gltfDir.string().c_str());
      return nullptr;
    }
    const AssetId grid = AssetDB::get()->request_asset(file.c_str(), EAssetType::Mesh, -1, kEmptyAssetPayload, 0, true);
    const AssetInfo* info = AssetDB::get()->get_asset_info(grid);
    if (info == nullptr || info->status != EAssetStatus::Ready) {
      std::fprintf(stderr, "the grid %s did not load\n", file.c_str());
      return nullptr;
    }
    x->gltfScene = new_object<SceneInstance>(x->heap, x->heap);
    InstanceNode* n = new_object<InstanceNode>(x->heap);
    n->meshAsset = grid;
    x->gltfScene->add_instance(n);
    x->rs->startup(x->device);
    std::atexit([] { std::filesystem::remove_all(env()->gltfDir); });
    return x;
  }();
  return e;
}

void build_and_upload(benchmark::State& state, Env* e, SceneInstance* scene) {
  for (auto _ : state) {
    e->rs->clear();
    e->rs->build(*scene);
    if (!e->rs->upload(e->queue, e->cmd)) return state.SkipWithError("the upload failed");
  }
  state.counters["triangles"] = double(e->rs->meshlet_count()) * 64;
  state.counters["vertices"] = e->rs->vertex_count();
  e->rs->clear();
}

// The Vulkan work inside build_and_upload alone: the same buffers, bytes, copies and structures.
void build_and_upload_raw(benchmark::State& state, Env* e, SceneInstance* scene) {
  RenderingScene* rs = e->rs;
  rs->clear();
  rs->build(*scene);
  const uint64_t V = rs->vertex_count(), X = rs->mMeshletIndices.size(), I = rs->instance_count(), E = rs->entity_count(),
                 M = rs->material_count();
  struct Blas {
    uint32_t maxVertex, triangles, offset;
  };
  std::vector<Blas> blases;
  for (auto& entry : rs->mMeshes)
    blases.push_back({entry.value.firstVertexBlock * 128 + entry.value.vertexCount - 1, entry.value.meshletCount * 64,
                      entry.value.firstMeshlet * 768});
  std::vector<uint32_t> blasOfEntity;
  for (const GPUEntity& g : rs->mEntities) {
    uint32_t i = 0;
    for (auto& entry : rs->mMeshes) {
      if (entry.key == g.mesh_asset()) break;
      ++i;
    }
    blasOfEntity.push_back(i);
  }
  GraphicsDevice* d = e->device;
  for (auto _ : state) {
    GraphicsBuffer* up = create_buffer(d, rs->upload_buffer_bytes(), 4, EBufferType::Upload, 0, "Upload Buffer");
    GraphicsBuffer* vb = create_buffer(d, 48 * V, 48, EBufferType::DeviceLocal, 9, "Vertices");
    GraphicsBuffer* mb = create_buffer(d, 4 * X, 4, EBufferType::DeviceLocal, 10, "Meshlets");
    GraphicsBuffer* cb = create_buffer(d, 32 * V, 32, EBufferType::DeviceLocal, 0, "Connectivity");
    GraphicsBuffer* ib = create_buffer(d, 20 * I, 20, EBufferType::DeviceLocal, 0, "Instances");
    GraphicsBuffer* eb = create_buffer(d, 176 * E, 176, EBufferType::DeviceLocal, 0, "Entities");
    GraphicsBuffer* ab = create_buffer(d, 64 * M, 64, EBufferType::DeviceLocal, 0, "Materials");
    GraphicsBuffer* fb = create_buffer(d, 4 * V, 4, EBufferType::DeviceLocal, 0, nullptr);
    const uint64_t o1 = 48 * V, o2 = o1 + 4 * X, o3 = o2 + 20 * I, o4 = o3 + 176 * E;
    set_buffer_data(up, rs->mVertices.data(), 48 * V, 0);
    set_buffer_data(up, rs->mMeshletIndices.data(), 4 * X, o1);
    set_buffer_data(up, rs->mInstances.data(), 20 * I, o2);
    set_buffer_data(up, rs->mEntities.data(), 176 * E, o3);
    set_buffer_data(up, rs->mMaterials.data(), 64 * M, o4);
    begin_command_buffer(e->cmd);
    cmdb_copy_buffer(e->cmd, up, 0, vb, 0, 48 * V);
    cmdb_copy_buffer(e->cmd, up, o1, mb, 0, 4 * X);
    cmdb_copy_buffer(e->cmd, up, o2, ib, 0, 20 * I);
    cmdb_copy_buffer(e->cmd, up, o3, eb, 0, 176 * E);
    cmdb_copy_buffer(e->cmd, up, o4, ab, 0, 64 * M);
    end_command_buffer(e->cmd);
    const bool copied = submit_and_wait(e->queue, e->cmd);
    std::vector<BLAS*> made;
    for (const Blas& b : blases) made.push_back(create_blas(d, vb, b.maxVertex, 0, mb, b.triangles, b.offset, 48));
    TLAS* tlas = create_tlas(d, uint32_t(E));
    for (uint32_t j = 0; j < E; ++j) {
      set_tlas_instance_blas(tlas, j, made[blasOfEntity[j]]);
      set_tlas_instance(tlas, j, &rs->mEntities[j].world);
    }
    upload_tlas_instances(tlas);
    begin_command_buffer(e->cmd);
    cmdb_build_blases(e->cmd, made.data(), uint32_t(made.size()));
    cmdb_build_tlases(e->cmd, &tlas, 1);
    end_command_buffer(e->cmd);
    const bool built = submit_and_wait(e->queue, e->cmd);
    for (BLAS* b : made) destroy_blas(b);
    destroy_tlas(tlas);
    for (GraphicsBuffer* b : {up, vb, mb, cb, ib, eb, ab, fb}) destroy_buffer(b);
    if (!copied || !built) return state.SkipWithError("a submission failed");
  }
  state.counters["triangles"] = double(rs->meshlet_count()) * 64;
  rs->clear();
}
void BM_BuildAndUpload(benchmark::State& state) {
  Env* e = stand_in_env();
  if (e == nullptr) return state.SkipWithError("no Vulkan device or no stand-in kinds");
  build_and_upload(state, e, e->scenes[0]);
}
BENCHMARK(BM_BuildAndUpload)->Unit(benchmark::kMillisecond)->UseRealTime();

// The Vulkan work inside BM_BuildAndUpload alone: the same buffers, bytes, copies and structures.
void BM_BuildAndUploadRaw(benchmark::State& state) {
  Env* e = stand_in_env();
  if (e == nullptr) return state.SkipWithError("no Vulkan device or no stand-in kinds");
  build_and_upload_raw(state, e, e->scenes[0]);
}
BENCHMARK(BM_BuildAndUploadRaw)->Unit(benchmark::kMillisecond)->UseRealTime();

// One frame of 1,000 moving instances: transforms, update, entity and material uploads, TLAS rebuild.
void BM_FrameUpdate1000Moving(benchmark::State& state) {
  Env* e = stand_in_env();
  if (e == nullptr) return state.SkipWithError("no Vulkan device or no stand-in kinds");
  SceneInstance* scene = e->scenes[1];
  e->rs->clear();
  e->rs->build(*scene);
  if (!e->rs->upload(e->queue, e->cmd)) return state.SkipWithError("the upload failed");
  float t = 0.0f;
  for (auto _ : state) {
    // Moving the instances is the caller's work, not the engine's: untimed, as the raw twin has none.
    state.PauseTiming();
    t += 0.01f;
    for (uint32_t i = 0; i < scene->instance_count(); ++i) scene->instance(i)->position.y = std::sin(t + float(i));
    state.ResumeTiming();
    e->rs->update(*scene, true);
    begin_command_buffer(e->cmd);
    e->rs->upload_entities(e->cmd);
    e->rs->upload_scene_records(e->cmd);
    e->rs->build_acceleration_structures(e->cmd);
    end_command_buffer(e->cmd);
    if (!submit_and_wait(e->queue, e->cmd)) return state.SkipWithError("a submission failed");
  }
  e->rs->clear();
}
BENCHMARK(BM_FrameUpdate1000Moving)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The Vulkan work of that frame alone: 1,000 instance transforms, the staging write and copy, the TLAS build.
void BM_FrameUpdate1000MovingRaw(benchmark::State& state) {
  Env* e = stand_in_env();
  if (e == nullptr) return state.SkipWithError("no Vulkan device or no stand-in kinds");
  e->rs->clear();
  e->rs->build(*e->scenes[1]);
  if (!e->rs->upload(e->queue, e->cmd)) return state.SkipWithError("the upload failed");
  RenderingScene* rs = e->rs;
  TLAS* tlas = rs->tlas();
  const uint32_t E = rs->entity_count();
  std::vector<GPUEntity> entities(rs->mEntities.begin(), rs->mEntities.end());
  for (auto _ : state) {
    for (uint32_t j = 0; j < E; ++j) set_tlas_instance(tlas, j, &entities[j].world);
    upload_tlas_instances(tlas);
    set_buffer_data(rs->mUploadBuffer, entities.data(), 176ull * E, 64ull * rs->material_count());
    set_buffer_data(rs->mUploadBuffer, rs->mMaterials.data(), 64ull * rs->material_count(), 0);
    begin_command_buffer(e->cmd);
    cmdb_copy_buffer(e->cmd, rs->mUploadBuffer, 64ull * rs->material_count(), rs->mEntityBuffer, 0, 176ull * E);
    cmdb_copy_buffer(e->cmd, rs->mUploadBuffer, 0, rs->mMaterialBuffer, 0, 64ull * rs->material_count());
    cmdb_build_tlases(e->cmd, &tlas, 1);
    end_command_buffer(e->cmd);
    if (!submit_and_wait(e->queue, e->cmd)) return state.SkipWithError("a submission failed");
  }
  rs->clear();
}
BENCHMARK(BM_FrameUpdate1000MovingRaw)->Unit(benchmark::kMicrosecond)->UseRealTime();


// The 1M-triangle glTF grid loaded through the asset system: build + upload, and its raw twin. Registered
// last: the first of them closes the stand-in kinds.
void BM_GltfBuildAndUpload(benchmark::State& state) {
  Env* e = gltf_env();
  if (e == nullptr) return state.SkipWithError("no Vulkan device or the glTF grid did not load");
  build_and_upload(state, e, e->gltfScene);
}
BENCHMARK(BM_GltfBuildAndUpload)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GltfBuildAndUploadRaw(benchmark::State& state) {
  Env* e = gltf_env();
  if (e == nullptr) return state.SkipWithError("no Vulkan device or the glTF grid did not load");
  build_and_upload_raw(state, e, e->gltfScene);
}
BENCHMARK(BM_GltfBuildAndUploadRaw)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace qor

