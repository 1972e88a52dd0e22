// Building the voxel octree of a 1M-cell grid (a 128 x 128 x 64 block of level-7 cells, in shuffled order,
// SH degree 1): the corner numbering alone, and the whole conversion plus repack. Reports cells per second
// and the peak memory the build adds on top of the grid (the process's high-water mark of resident memory,
// reset before the runs), against the grid's own size in memory.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include "assets/sparse_grid.h"
#include "assets/voxel_octree.h"
#include "assets/testing/bench_engine.h"
#include "core/testing/must.h"

namespace {

constexpr uint32_t kLevel = 7;
constexpr uint32_t kSizeX = 128, kSizeY = 128, kSizeZ = 64;  // 1,048,576 cells

qor::Allocator* engine() { return qor::testing::bench_engine(); }

const qor::SparseGrid& grid() {
  static qor::SparseGrid* const g = [] {
    auto* grid = new qor::SparseGrid(engine());
    grid->mShDegree = 1;
    grid->mExtent = 16.0f;
    const uint32_t n = kSizeX * kSizeY * kSizeZ;
    QOR_MUST(grid->mCellCodes.reallocate(n));
    QOR_MUST(grid->mCellLevels.resize(n));
    for (uint32_t x = 0; x < kSizeX; ++x)
      for (uint32_t y = 0; y < kSizeY; ++y)
        for (uint32_t z = 0; z < kSizeZ; ++z) QOR_MUST(grid->mCellCodes.push_back(qor::encode_cell_code(x, y, z, kLevel)));
    std::mt19937_64 rng(1);
    std::shuffle(grid->mCellCodes.begin(), grid->mCellCodes.end(), rng);
    std::fill(grid->mCellLevels.begin(), grid->mCellLevels.end(), uint8_t(kLevel));
    QOR_MUST(grid->mCornerValues.resize((kSizeX + 1) * (kSizeY + 1) * (kSizeZ + 1)));
    for (uint32_t i = 0; i < grid->mCornerValues.size(); ++i) grid->mCornerValues[i] = float(i % 1000) * 0.001f;
    QOR_MUST(grid->mShCoefficients.resize(n * 4));
    for (uint32_t i = 0; i < grid->mShCoefficients.size(); ++i)
      grid->mShCoefficients[i] = qor::float3(0.1f, 0.2f, float(i % 7) * 0.1f);
    return grid;
  }();
  return *g;
}

// Bytes the grid's arrays hold.
double grid_bytes(const qor::SparseGrid& g) {
  return double(g.mCellCodes.size()) * 8 + g.mCellLevels.size() + double(g.mCornerValues.size()) * 4 +
         double(g.mShCoefficients.size()) * 12;
}

// Resident and high-water resident memory of the process, in bytes (from /proc/self/status).
double status_bytes(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const size_t length = std::strlen(key);
  while (std::getline(status, line))
    if (line.compare(0, length, key) == 0) return std::stod(line.substr(length + 1)) * 1024.0;
  return 0;
}

// Resets the high-water mark to the current resident size; false when the kernel does not allow it.
bool reset_peak() {
  FILE* f = std::fopen("/proc/self/clear_refs", "w");
  if (f == nullptr) return false;
  const bool ok = std::fputs("5", f) >= 0;
  return std::fclose(f) == 0 && ok;
}

void report(benchmark::State& state, double baseline, bool peakValid) {
  const qor::SparseGrid& g = grid();
  state.SetItemsProcessed(int64_t(state.iterations()) * g.cell_count());
  state.counters["grid_MiB"] = grid_bytes(g) / (1 << 20);
  if (peakValid) {
    const double extra = status_bytes("VmHWM:") - baseline;
    state.counters["peak_extra_MiB"] = extra / (1 << 20);
    state.counters["peak_per_grid_byte"] = extra / grid_bytes(g);
  }
}

void BM_CornerIndices(benchmark::State& state) {
  const qor::SparseGrid& g = grid();
  const double baseline = status_bytes("VmRSS:");
  const bool peakValid = reset_peak();
  for (auto _ : state) {
    qor::Vector<uint32_t> corners(engine());
    uint32_t distinct = 0;
    if (!qor::build_corner_indices(g, corners, &distinct)) state.SkipWithError("corner numbering failed");
    benchmark::DoNotOptimize(corners.data());
  }
  report(state, baseline, peakValid);
}

void BM_BuildAndRepackOctree(benchmark::State& state) {
  const qor::SparseGrid& g = grid();
  const double baseline = status_bytes("VmRSS:");
  const bool peakValid = reset_peak();
  for (auto _ : state) {
    qor::EAssetResult result = qor::EAssetResult::Success;
    qor::VoxelOctree* octree = qor::build_voxel_octree(g, engine(), &result);
    if (octree == nullptr || !qor::repack_octree_nodes(*octree)) {
      state.SkipWithError("octree build failed");
      break;
    }
    benchmark::DoNotOptimize(octree->mNodes.data());
    state.counters["nodes"] = octree->mNodes.size();
    qor::destroy_voxel_octree(octree);
  }
  report(state, baseline, peakValid);
}

}  // namespace

BENCHMARK(BM_CornerIndices)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BuildAndRepackOctree)->Unit(benchmark::kMillisecond)->Iterations(3);
