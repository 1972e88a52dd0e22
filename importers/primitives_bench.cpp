// Benchmarks of the built-in primitives: each shape loaded whole through the asset database (request, the
// primitive kind's step: generation, tangents, meshlet packing, then release), and the 128-segment sphere
// split into its stages (generation alone, tangent evaluation, meshlet packing) side by side with
// meshoptimizer's meshopt_buildMeshlets on the same sphere at its nearest limits (64 triangles, 255 vertices).
#include <benchmark/benchmark.h>

#include "assets/asset_db.h"
#include "assets/material_kind.h"
#include "assets/testing/bench_engine.h"
#include "core/singleton.h"
#include "core/string_cache.h"
#include "importers/mesh_asset.h"
#include "importers/mesh_kind.h"
#include "importers/primitives.h"
#include "importers/testing/mesh_bench.h"

namespace qor {
namespace {

// The engine with an asset database that knows materials, samplers and primitives, made once.
Allocator* engine() {
  static Allocator* const heap = [] {
    Allocator* h = testing::bench_engine();
    Singleton<StringCache>::create(h, 0u);
    create_asset_db(h);
    register_sampler_kind();
    register_material_kind();
    register_primitive_kind();
    return h;
  }();
  return heap;
}

constexpr const char* kShapes[] = {"box", "sphere", "plane", "cylinder", "capsule"};

void BM_PrimitiveLoad(benchmark::State& state) {
  engine();
  AssetDB* db = AssetDB::get();
  const char* shape = kShapes[state.range(0)];
  state.SetLabel(shape);
  for (auto _ : state) {
    const AssetId id = db->request_asset(shape, EAssetType::Primitive, -1, kEmptyAssetPayload, 0, true);
    if (db->get_asset_info(id)->status != EAssetStatus::Ready) state.SkipWithError("load failed");
    db->release_asset(id, true);
  }
}
BENCHMARK(BM_PrimitiveLoad)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

void BM_SphereGenerate(benchmark::State& state) {
  Allocator* heap = engine();
  for (auto _ : state) {
    MeshAsset mesh(heap);
    generate_sphere_mesh(mesh, 1.0f, 128);
    benchmark::DoNotOptimize(mesh.mVertices.data());
  }
}
BENCHMARK(BM_SphereGenerate)->Unit(benchmark::kMillisecond);

// A generated sphere, copied before each iteration (untimed).
const MeshAsset& sphere() {
  static MeshAsset* const mesh = [] {
    MeshAsset* m = new_object<MeshAsset>(engine(), engine());
    generate_sphere_mesh(*m, 1.0f, 128);
    return m;
  }();
  return *mesh;
}

void BM_SphereTangents(benchmark::State& state) {
  MeshAsset mesh(engine());
  for (auto _ : state) {
    state.PauseTiming();
    testing::copy_mesh(sphere(), mesh);
    state.ResumeTiming();
    mesh.evaluate_tangents();
    benchmark::DoNotOptimize(mesh.mVertices.data());
  }
}
BENCHMARK(BM_SphereTangents)->Unit(benchmark::kMillisecond);

void BM_SphereMeshlets(benchmark::State& state) {
  MeshAsset mesh(engine());
  for (auto _ : state) {
    state.PauseTiming();
    testing::copy_mesh(sphere(), mesh);
    state.ResumeTiming();
    mesh.repack_as_meshlets();
    benchmark::DoNotOptimize(mesh.mIndices.data());
  }
}
BENCHMARK(BM_SphereMeshlets)->Unit(benchmark::kMillisecond);

void BM_SphereMeshoptMeshlets(benchmark::State& state) {
  testing::MeshoptMeshlets meshopt(sphere());
  for (auto _ : state) benchmark::DoNotOptimize(meshopt.build());
}
BENCHMARK(BM_SphereMeshoptMeshlets)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qor
