// Test helpers of the sparse-grid and voxel-octree suites: building grids from lists of cells with the
// corner values numbered independently of the engine (std::map over the corner positions), random grids of
// non-overlapping cells, and a walk of a compact octree from the root to a cell.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <tuple>
#include <vector>

#include "assets/sparse_grid.h"
#include "assets/voxel_octree.h"
#include "core/testing/must.h"

namespace qor::testing {

struct CellSpec {
  uint32_t x, y, z, level;
};

using CornerPosition = std::tuple<uint32_t, uint32_t, uint32_t>;

// The level-16 position of corner j of a cell.
inline CornerPosition corner_position(const CellSpec& c, uint32_t j) {
  const uint32_t shift = 16 - c.level;
  const uint32_t dx = (j >> 2) & 1, dy = (j >> 1) & 1, dz = j & 1;
  return {(c.x + dx) << shift, (c.y + dy) << shift, (c.z + dz) << shift};
}

// Number of every distinct corner of the cells, in ascending (x, y, z) order.
inline std::map<CornerPosition, uint32_t> number_corners(const std::vector<CellSpec>& cells) {
  std::map<CornerPosition, uint32_t> numbers;
  for (const CellSpec& c : cells)
    for (uint32_t j = 0; j < 8; ++j) numbers.emplace(corner_position(c, j), 0);
  uint32_t next = 0;
  for (auto& entry : numbers) entry.second = next++;
  return numbers;
}

// Fills `grid` with the cells (in order), one corner value per distinct corner from `cornerValue(number)`
// and SH coefficients from `coefficient(cell, entry)`.
template <typename CornerFn, typename ShFn>
void fill_grid(SparseGrid& grid, const std::vector<CellSpec>& cells, uint32_t degree, CornerFn cornerValue,
               ShFn coefficient) {
  grid.mShDegree = degree;
  grid.mCellCodes.clear();
  grid.mCellLevels.clear();
  for (const CellSpec& c : cells) {
    QOR_MUST(grid.mCellCodes.push_back(encode_cell_code(c.x, c.y, c.z, c.level)));
    QOR_MUST(grid.mCellLevels.push_back(static_cast<uint8_t>(c.level)));
  }
  const auto numbers = number_corners(cells);
  QOR_MUST(grid.mCornerValues.resize(static_cast<uint32_t>(numbers.size())));
  for (uint32_t i = 0; i < numbers.size(); ++i) grid.mCornerValues[i] = cornerValue(i);
  const uint32_t per = sh_coefficient_count(degree);
  QOR_MUST(grid.mShCoefficients.resize(static_cast<uint32_t>(cells.size()) * per));
  for (uint32_t i = 0; i < cells.size(); ++i)
    for (uint32_t e = 0; e < per; ++e) grid.mShCoefficients[i * per + e] = coefficient(i, e);
}

inline void fill_grid(SparseGrid& grid, const std::vector<CellSpec>& cells, uint32_t degree = 1) {
  fill_grid(grid, cells, degree, [](uint32_t n) { return static_cast<float>(n); },
            [](uint32_t, uint32_t) { return float3(0.25f); });
}

// Non-overlapping cells: each octant of a node is left empty, becomes a cell, or (below maxLevel) is
// subdivided, then the list is shuffled.
inline std::vector<CellSpec> random_cells(std::mt19937& rng, uint32_t maxLevel) {
  std::vector<CellSpec> cells;
  std::uniform_int_distribution<int> choice(0, 9);
  auto visit = [&](auto&& self, uint32_t x, uint32_t y, uint32_t z, uint32_t level) -> void {
    for (uint32_t k = 0; k < 8; ++k) {
      const uint32_t cx = 2 * x + (k & 1), cy = 2 * y + ((k >> 1) & 1), cz = 2 * z + ((k >> 2) & 1);
      const int c = choice(rng);
      if (c < 3) continue;                                            // empty
      if (c < 6 || level + 1 == maxLevel) cells.push_back({cx, cy, cz, level + 1});
      else self(self, cx, cy, cz, level + 1);                         // subdivided
    }
  };
  visit(visit, 0, 0, 0, 0);
  std::shuffle(cells.begin(), cells.end(), rng);
  return cells;
}

// Walks a compact (repacked) octree from the root to the cell; the voxel index of the leaf reached at the
// cell's level, or -1 when the path is missing or does not end in a leaf there.
inline int64_t walk_octree(const VoxelOctree& octree, const CellSpec& c) {
  if (octree.mNodes.size() == 0) return -1;
  uint32_t a = 0;
  for (uint32_t t = 0; t < c.level; ++t) {
    const OctreeNode node = octree.mNodes.mData[a];
    if (node.is_leaf()) return -1;
    const uint32_t s = c.level - 1 - t;
    const uint32_t k = ((c.x >> s) & 1) | (((c.y >> s) & 1) << 1) | (((c.z >> s) & 1) << 2);
    if ((node.content & (1u << k)) == 0) return -1;
    a = node.first_child() + static_cast<uint32_t>(__builtin_popcount(node.content & ((1u << k) - 1)));
    if (a >= octree.mNodes.size()) return -1;
  }
  const OctreeNode leaf = octree.mNodes.mData[a];
  return leaf.is_leaf() ? int64_t(leaf.content) : -1;
}

}  // namespace qor::testing
