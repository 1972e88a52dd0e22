// Benchmarks of mesh processing on one 1M-triangle mesh (a wavy 1000 x 500-quad height field with shared
// vertices): meshlet packing side by side with meshoptimizer's meshopt_buildMeshlets at its nearest limits
// (64 triangles, 255 vertices, no cone weight), and smoothing. Each reports triangles per second; the copy
// of the source mesh made before every iteration is not timed.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>

#include "core/allocators.h"
#include "assets/testing/bench_engine.h"
#include "core/memory_globals.h"
#include "importers/mesh_asset.h"
#include "importers/testing/mesh_bench.h"
#include "core/testing/must.h"

namespace qor {
namespace {

constexpr uint32_t kColumns = 1000, kRows = 500;  // quads: 2 triangles each

Allocator* engine() { return testing::bench_engine(); }

const MeshAsset& source_mesh() {
  static MeshAsset* const mesh = [] {
    MeshAsset* m = new_object<MeshAsset>(engine(), engine());
    const uint32_t stride = kColumns + 1;
    QOR_MUST(m->mVertices.resize(stride * (kRows + 1)));
    for (uint32_t y = 0; y <= kRows; ++y) {
      for (uint32_t x = 0; x <= kColumns; ++x) {
        const float fx = float(x) * 0.01f, fz = float(y) * 0.01f;
        MeshVertex& v = m->mVertices.data()[y * stride + x];
        v.mPosition = {fx, 0.1f * std::sin(fx * 3.0f) * std::cos(fz * 2.0f), fz};
        v.mNormal = {0, 1, 0};
        v.mUv = {float(x) / kColumns, float(y) / kRows};
        v.mColor = 0xFFFFFFFFu;
      }
    }
    QOR_MUST(m->mIndices.resize(kColumns * kRows * 6));
    uint32_t* out = m->mIndices.data();
    for (uint32_t y = 0; y < kRows; ++y) {
      for (uint32_t x = 0; x < kColumns; ++x) {
        const uint32_t a = y * stride + x, b = a + 1, c = a + stride, d = c + 1;
        const uint32_t quad[6] = {a, c, b, b, c, d};
        std::memcpy(out, quad, sizeof(quad));
        out += 6;
      }
    }
    const uint32_t triangles = m->triangle_count();
    QOR_MUST(m->mSubmeshes.push_back({0, triangles, triangles}));
    QOR_MUST(m->mMaterials.push_back(1));
    return m;
  }();
  return *mesh;
}

// Times `process` on a fresh copy of the source mesh per iteration (the copy untimed) and reports
// triangles per second; `mesh` holds the last result afterwards.
template <typename Process>
void time_on_copies(benchmark::State& state, MeshAsset& mesh, Process process) {
  const MeshAsset& source = source_mesh();
  for (auto _ : state) {
    state.PauseTiming();
    testing::copy_mesh(source, mesh);
    state.ResumeTiming();
    process(mesh);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * source.triangle_count());
}

void BM_RepackAsMeshlets(benchmark::State& state) {
  MeshAsset mesh(engine());
  time_on_copies(state, mesh, [](MeshAsset& m) {
    m.repack_as_meshlets();
    benchmark::DoNotOptimize(m.mIndices.data());
  });
  state.counters["meshlets"] = double(mesh.mIndices.size() / 192);
}
BENCHMARK(BM_RepackAsMeshlets)->Unit(benchmark::kMillisecond);

void BM_MeshoptBuildMeshlets(benchmark::State& state) {
  const MeshAsset& source = source_mesh();
  testing::MeshoptMeshlets meshopt(source);
  size_t count = 0;
  for (auto _ : state) {
    count = meshopt.build();
    benchmark::DoNotOptimize(count);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * source.triangle_count());
  state.counters["meshlets"] = double(count);
}
BENCHMARK(BM_MeshoptBuildMeshlets)->Unit(benchmark::kMillisecond);

void BM_Smooth(benchmark::State& state) {
  MeshAsset mesh(engine());
  time_on_copies(state, mesh, [](MeshAsset& m) {
    m.smooth();
    benchmark::DoNotOptimize(m.mVertices.data());
  });
}
BENCHMARK(BM_Smooth)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qor
