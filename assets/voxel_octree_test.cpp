// Tests of the voxel octree: the node layouts before and after the repack for one and two cells, the
// rejected insertions, corner quantisation, the SH basis, empty and inconsistent grids, and a property test
// over random grids written and read back through the grid file: every cell is found by a walk of the
// octree at its level, with its corners and radiance intact within the quantisation step.
#include "assets/voxel_octree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "assets/testing/voxel_grid_builder.h"
#include "core/half_float.h"
#include "core/testing/scene_test_env.h"
#include "core/testing/test_logger.h"

namespace qor {
namespace {

using testing::CapturingLogger;
using testing::CellSpec;

// The tests match these texts in full through log.count, so any change to the wording logged by
// insertion or SH evaluation must be made here as well.
const std::string kTraverseText = "Trying to traverse a leaf node in the octree.";
const std::string kOverwriteText = "Trying to overwrite an existing octree node.";
const std::string kShDegreeText = "Spherical Harmonics: Unsupported SH degree for evaluation.";

class VoxelOctreeTest : public testing::EngineTest {
 protected:
  // Builds the octree of the cells (corner values 0, 1, 2 ... in corner order); null on failure.
  VoxelOctree* build(const std::vector<CellSpec>& cells, EAssetResult* result = nullptr) {
    // The grid is local and dies on return. The octree owns its own arrays on heap(), so the
    // pointer stays usable after the grid is gone.
    SparseGrid grid(heap());
    testing::fill_grid(grid, cells);
    return build_voxel_octree(grid, heap(), result);
  }
};

// Cell (1, 1, 1) at level 1 is child k = x + 2y + 4z = 7, so the root's mask is 1 << 7 = 0x80.
TEST_F(VoxelOctreeTest, OneCellGivesRootAndLeaf) {
  SparseGrid grid(heap());
  grid.mExtent = 2.0f;
  grid.mCenter = float3(1, 2, 3);
  grid.mLightFieldParam = 5;
  // Corners 0 and 6 hold 1.0 and corners 0 and 7 hold 0.0, so the grid's range is exactly 0..1 and
  // each byte is trunc(v x 255).
  const float values[8] = {0.0f, 1.0f, 0.5f, 0.25f, 0.75f, 0.125f, 1.0f, 0.0f};
  testing::fill_grid(grid, {{1, 1, 1, 1}}, 1, [&](uint32_t n) { return values[n]; },
                     [](uint32_t, uint32_t e) { return float3(float(e)); });
  // The result starts at a value other than Success, so the test can see that the build sets it.
  EAssetResult result = EAssetResult::AssetWrongState;
  VoxelOctree* octree = build_voxel_octree(grid, heap(), &result);
  ASSERT_NE(octree, nullptr);
  EXPECT_EQ(result, EAssetResult::Success);
  // Before the repack, every inner node has all 8 children, including the 7 that lead nowhere.
  EXPECT_EQ(octree->mNodes.size(), 9u);  // the root and its 8 children
  ASSERT_TRUE(repack_octree_nodes(*octree));
  ASSERT_EQ(octree->mNodes.size(), 2u);
  // After the repack, only the root and the one leaf remain. The root's childLink 2 is first child
  // 1 shifted left past the leaf bit.
  EXPECT_EQ(octree->mNodes[0].content, 0x80u);
  EXPECT_EQ(octree->mNodes[0].childLink, 2u);
  // childLink 1 is the leaf flag alone, and content 0 names voxel 0.
  EXPECT_EQ(octree->mNodes[1].childLink, 1u);
  EXPECT_EQ(octree->mNodes[1].content, 0u);
  ASSERT_EQ(octree->mVoxels.size(), 1u);
  // For example, 0.25 x 255 = 63.75 truncates to 63, and 0.125 x 255 = 31.875 truncates to 31.
  const uint8_t expected[8] = {0, 255, 127, 63, 191, 31, 255, 0};
  for (int j = 0; j < 8; ++j) EXPECT_EQ(octree->mVoxels[0].cornerValues[j], expected[j]) << j;
  // Degree 1 gives (1+1)^2 = 4 coefficients, each holding its own index. Slots 4 to 15 stay zero
  // halves.
  for (int e = 0; e < 16; ++e)
    EXPECT_EQ(octree->mVoxels[0].sh[e][1], e < 4 ? float_to_half(float(e)) : 0u) << e;
  // The extent, centre and light-field parameter are copied from the grid unchanged.
  EXPECT_EQ(octree->mMinValue, 0.0f);
  EXPECT_EQ(octree->mMaxValue, 1.0f);
  EXPECT_EQ(octree->mExtent, 2.0f);
  EXPECT_EQ(octree->mCenter, float3(1, 2, 3));
  EXPECT_EQ(octree->mLightFieldParam, 5);
  destroy_voxel_octree(octree);
}

// Cells x = 0 and x = 1 at level 1 are children 0 and 1, so the root's mask is 0b11.
TEST_F(VoxelOctreeTest, TwoCellsGiveMaskThreeAndAdjacentLeaves) {
  VoxelOctree* octree = build({{0, 0, 0, 1}, {1, 0, 0, 1}});
  ASSERT_NE(octree, nullptr);
  EXPECT_EQ(octree->mNodes.size(), 9u);
  EXPECT_EQ(octree->mNodes[0].content, 0b11u);
  ASSERT_TRUE(repack_octree_nodes(*octree));
  // The repack keeps the two existing leaves side by side at nodes 1 and 2, in ascending child
  // order. Their voxel numbers follow insertion order.
  ASSERT_EQ(octree->mNodes.size(), 3u);
  EXPECT_EQ(octree->mNodes[0].content, 0b11u);
  EXPECT_EQ(octree->mNodes[0].first_child(), 1u);
  EXPECT_TRUE(octree->mNodes[1].is_leaf());
  EXPECT_TRUE(octree->mNodes[2].is_leaf());
  EXPECT_EQ(octree->mNodes[1].content, 0u);
  EXPECT_EQ(octree->mNodes[2].content, 1u);
  destroy_voxel_octree(octree);
}

struct RejectCase {
  const char* what;
  std::vector<CellSpec> cells;
  std::string message;
  // The message expected once, and how many voxels should survive.
  uint32_t voxels;
};

// In each case only the first cell is inserted. For example, (5, 4, 5) at level 3 takes child 7 at
// level 1 and then child 0 at level 2. Child 0 at level 2 is already the leaf of (2, 2, 2), so the
// walk meets a leaf.
TEST_F(VoxelOctreeTest, OverlappingCellsAreLoggedAndLeftOut) {
  const RejectCase cases[] = {
      {"level 2 under a level-1 leaf", {{0, 0, 0, 1}, {1, 1, 1, 2}}, kTraverseText, 1},
      {"the same cell twice", {{1, 0, 1, 2}, {1, 0, 1, 2}}, kOverwriteText, 1},
      {"level 1 over a level-2 cell", {{1, 1, 1, 2}, {0, 0, 0, 1}}, kOverwriteText, 1},
      {"level 3 under a level-2 leaf", {{2, 2, 2, 2}, {5, 4, 5, 3}}, kTraverseText, 1},
  };
  for (const RejectCase& c : cases) {
    // A grid with a repeated cell has one corner list for both copies: the corner count still matches.
    CapturingLogger log;
    VoxelOctree* octree = build(c.cells);
    ASSERT_NE(octree, nullptr) << c.what;
    EXPECT_EQ(log.count(c.message), 1u) << c.what;
    EXPECT_EQ(log.messages.size(), 1u) << c.what;
    EXPECT_EQ(log.messages[0].tag, kVoxelLightFieldTag) << c.what;
    EXPECT_EQ(octree->mVoxels.size(), c.voxels) << c.what;
    ASSERT_TRUE(repack_octree_nodes(*octree));
    // The first cell must still be reachable after the repack, and its walk must end at voxel 0.
    EXPECT_EQ(testing::walk_octree(*octree, c.cells[0]), 0) << c.what;
    destroy_voxel_octree(octree);
  }
}

TEST_F(VoxelOctreeTest, InsertRefusesLevelsAboveSixteen) {
  // An empty grid still gives the root with its 8 children, which is the starting count of 9
  // checked below.
  VoxelOctree* octree = build({});
  ASSERT_NE(octree, nullptr);
  CapturingLogger log;
  EXPECT_EQ(octree_insert_cell(*octree, uint3{0, 0, 0}, 17), nullptr);
  EXPECT_TRUE(log.saw("Sparse grid: cell level 17 is above 16."));
  // The refused level must add no node and set no mask bit.
  EXPECT_EQ(octree->mNodes.size(), 9u);
  EXPECT_EQ(octree->mNodes[0].content, 0u);
  OctreeNode* deepest = octree_insert_cell(*octree, uint3{65535, 0, 65535}, 16);
  ASSERT_NE(deepest, nullptr);
  // Each inner node at levels 1 to 15 on the path gets 8 children, so 15 x 8 nodes are added.
  EXPECT_EQ(octree->mNodes.size(), 9u + 15 * 8);
  // Comparing the pointer to data() holds only because this call adds no node.
  EXPECT_EQ(octree_insert_cell(*octree, uint3{0, 0, 0}, 0), octree->mNodes.data());  // level 0: the root
  destroy_voxel_octree(octree);
}

struct QuantCase {
  float value, min, max;
  uint8_t byte;
};

TEST_F(VoxelOctreeTest, CornerQuantisation) {
  const QuantCase cases[] = {
      {0.0f, 0.0f, 1.0f, 0},        {0.5f, 0.0f, 1.0f, 127},      {1.0f, 0.0f, 1.0f, 255},
      {-3.0f, 0.0f, 1.0f, 0},       {7.0f, 0.0f, 1.0f, 255},      {2.0f, 2.0f, 2.0f, 0},  // equal min and max
      {3.0f, -1.0f, 3.0f, 255},     {1.0f, -1.0f, 3.0f, 127},     {NAN, 0.0f, 1.0f, 0},
      {INFINITY, 0.0f, 1.0f, 255},  {1.0f, 1.0f, INFINITY, 0},    {1.0f, 1.0f, 1.0f, 0},
  };
  for (const QuantCase& c : cases) {
    SparseGrid grid(heap());
    testing::fill_grid(grid, {{0, 0, 0, 1}}, 0, [&](uint32_t) { return c.value; },
                       [](uint32_t, uint32_t) { return float3(0.0f); });
    Vector<uint32_t> corners(heap());
    // make_voxel_data reads corners through the numbering, so the numbering must be built first.
    ASSERT_TRUE(build_corner_indices(grid, corners));
    const VoxelData voxel = make_voxel_data(grid, 0, corners, float2(c.min, c.max));
    for (int j = 0; j < 8; ++j) EXPECT_EQ(voxel.cornerValues[j], c.byte) << c.value << " in " << c.min << ".." << c.max;
  }
}

// The two cells share no corner, yet every corner holds 0.75. That makes min and max equal, and
// every quotient is 0/0.
TEST_F(VoxelOctreeTest, AllCornerValuesEqualGiveZeroBytes) {
  SparseGrid grid(heap());
  testing::fill_grid(grid, {{0, 0, 0, 1}, {1, 1, 0, 1}}, 0, [](uint32_t) { return 0.75f; },
                     [](uint32_t, uint32_t) { return float3(0.0f); });
  VoxelOctree* octree = build_voxel_octree(grid, heap(), nullptr);
  ASSERT_NE(octree, nullptr);
  EXPECT_EQ(octree->mMinValue, 0.75f);
  EXPECT_EQ(octree->mMaxValue, 0.75f);
  for (const VoxelData& v : octree->mVoxels)
    for (int j = 0; j < 8; ++j) EXPECT_EQ(v.cornerValues[j], 0u);
  destroy_voxel_octree(octree);
}

// Reference basis in double precision, written from the formulas.
double reference_sh(const double* c, int degree, double x, double y, double z) {
  // The DC term carries the same 0.5 offset that evaluate_sh adds.
  double r = 0.282094806 * c[0] + 0.5;
  if (degree >= 1) r += -0.488602519 * y * c[1] + 0.488602519 * z * c[2] - 0.488602519 * x * c[3];
  if (degree >= 2)
    r += 1.09254849 * x * y * c[4] - 1.09254849 * y * z * c[5] + 0.31539157 * (2 * z * z - x * x - y * y) * c[6] -
         1.09254849 * x * z * c[7] + 0.546274245 * (x * x - y * y) * c[8];
  if (degree >= 3)
    r += -0.590043604 * y * (3 * x * x - y * y) * c[9] + 2.89061141 * x * y * z * c[10] -
         0.457045794 * y * (4 * z * z - x * x - y * y) * c[11] +
         0.373176336 * z * (2 * z * z - 3 * x * x - 3 * y * y) * c[12] -
         0.457045794 * x * (4 * z * z - x * x - y * y) * c[13] + 1.44530571 * z * (x * x - y * y) * c[14] -
         0.590043604 * x * (x * x - 3 * y * y) * c[15];
  return r;
}

// Along +z only the band-1 z term is nonzero: 0.5 + 0.488602519 x c[2].
TEST_F(VoxelOctreeTest, ShDegreeOne) {
  float3 c[16] = {};
  c[2] = float3(1.0f);
  CapturingLogger log;
  const float3 v = evaluate_sh(c, 1, float3(0, 0, 1));
  EXPECT_EQ(v, float3(0.5f + 0.488602519f));
  EXPECT_TRUE(log.messages.empty());
}

TEST_F(VoxelOctreeTest, ShDegreeFourIsReportedAndEvaluatedAsThree) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  float3 c[16];
  for (float3& e : c) e = float3(u(rng), u(rng), u(rng));
  const float3 dir(0.3f, -0.5f, 0.8f);
  const float3 three = evaluate_sh(c, 3, dir);
  // The logger is opened after the degree-3 call, so only the degree-4 report can be captured.
  CapturingLogger log;
  const float3 four = evaluate_sh(c, 4, dir);
  EXPECT_EQ(log.count(kShDegreeText), 1u);
  EXPECT_EQ(log.messages.size(), 1u);
  EXPECT_EQ(four, three);
}

// Directions are not normalised, since both sides use them as given. Only the red channel is
// compared, with a tolerance of 1e-5 for float against double.
TEST_F(VoxelOctreeTest, ShMatchesTheFormulasAtEveryDegree) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (int round = 0; round < 50; ++round) {
    float3 c[16];
    double red[16];
    for (int e = 0; e < 16; ++e) {
      c[e] = float3(u(rng), u(rng), u(rng));
      red[e] = c[e].x;
    }
    const float3 dir(u(rng), u(rng), u(rng));
    for (int degree = 0; degree <= 3; ++degree) {
      const double expected = reference_sh(red, degree, dir.x, dir.y, dir.z);
      EXPECT_NEAR(evaluate_sh(c, degree, dir).x, expected, 1e-5) << "degree " << degree;
    }
  }
}

// With no corner to scan, the range keeps its starting values FLT_MAX and -FLT_MAX.
TEST_F(VoxelOctreeTest, EmptyGridBuildsRootOnlyOctree) {
  SparseGrid grid(heap());
  EAssetResult result = EAssetResult::AssetWrongState;
  VoxelOctree* octree = build_voxel_octree(grid, heap(), &result);
  ASSERT_NE(octree, nullptr);
  EXPECT_EQ(result, EAssetResult::Success);
  EXPECT_EQ(octree->mNodes.size(), 9u);
  EXPECT_EQ(octree->mMinValue, FLT_MAX);
  EXPECT_EQ(octree->mMaxValue, -FLT_MAX);
  ASSERT_TRUE(repack_octree_nodes(*octree));
  ASSERT_EQ(octree->mNodes.size(), 1u);
  EXPECT_EQ(octree->mNodes[0].content, 0u);
  // The root stays an inner node with an empty mask rather than becoming a leaf.
  EXPECT_FALSE(octree->mNodes[0].is_leaf());
  EXPECT_EQ(octree->mVoxels.size(), 0u);
  destroy_voxel_octree(octree);
}

TEST_F(VoxelOctreeTest, CornerCountThatDoesNotMatchFailsTheBuild) {
  // Two level-1 cells that share a face have 8 + 8 - 4 = 12 distinct corners. One value fewer or
  // one more must fail the build.
  for (const int change : {-1, +1}) {
    SparseGrid grid(heap());
    testing::fill_grid(grid, {{0, 0, 0, 1}, {1, 0, 0, 1}});
    EXPECT_TRUE(grid.mCornerValues.resize(grid.mCornerValues.size() + change));
    CapturingLogger log;
    EAssetResult result = EAssetResult::Success;
    EXPECT_EQ(build_voxel_octree(grid, heap(), &result), nullptr) << change;
    EXPECT_EQ(result, EAssetResult::InvalidData);
    EXPECT_TRUE(log.saw("The grid has " + std::to_string(12 + change) + " corner values for 12 distinct cell corners."));
  }
}

TEST_F(VoxelOctreeTest, CornerNumbersMatchAnIndependentNumberingAtEveryLevel) {
  std::mt19937 rng(5);
  for (int round = 0; round < 8; ++round) {
    // Cells anywhere at levels 1 to 16 (they may overlap: the numbering does not care).
    std::vector<CellSpec> cells;
    for (int i = 0; i < 300; ++i) {
      // The mask keeps each coordinate inside the 2^level cells of its level.
      const uint32_t level = 1 + rng() % 16;
      const uint32_t mask = (1u << level) - 1;
      cells.push_back({uint32_t(rng()) & mask, uint32_t(rng()) & mask, uint32_t(rng()) & mask, level});
    }
    // This cell's far corners lie at 2^16, one past the largest 16-bit coordinate.
    cells.push_back({(1u << 16) - 1, (1u << 16) - 1, (1u << 16) - 1, 16});  // corners at 2^16
    SparseGrid grid(heap());
    testing::fill_grid(grid, cells);
    Vector<uint32_t> corners(heap());
    uint32_t distinct = 0;
    ASSERT_TRUE(build_corner_indices(grid, corners, &distinct));
    const auto numbers = testing::number_corners(cells);
    EXPECT_EQ(distinct, numbers.size());
    ASSERT_EQ(corners.size(), 8 * cells.size());
    for (uint32_t i = 0; i < cells.size(); ++i)
      for (uint32_t j = 0; j < 8; ++j)
        ASSERT_EQ(corners[8 * i + j], numbers.at(testing::corner_position(cells[i], j))) << "cell " << i << " corner " << j;
  }
}

// The scratch of n cells is n x 288 + 1024 bytes, computed in 64 bits: one cell more than fits the scratch
// allocator's 32-bit size is refused before any scratch or output is taken.
TEST_F(VoxelOctreeTest, CornerScratchBeyondThirtyTwoBitsIsRefused) {
  // n = 14913078 is the smallest count for which n x 288 + 1024 = 4294967488 exceeds 0xFFFFFFFF.
  const uint32_t n = static_cast<uint32_t>((0xFFFFFFFFull - 1024) / 288 + 1);
  SparseGrid grid(heap());
  ASSERT_TRUE(grid.mCellCodes.resize(n));
  Vector<uint32_t> corners(heap());
  CapturingLogger log;
  // The count starts nonzero, so the test can see that failure resets it to 0.
  uint32_t distinct = 7;
  EXPECT_FALSE(build_corner_indices(grid, corners, &distinct));
  EXPECT_TRUE(log.saw("Too many cells to number their corners: " + std::to_string(n) + "."));
  EXPECT_EQ(corners.size(), 0u);
  EXPECT_EQ(distinct, 0u);
}

// Checks the compact layout: node 0 is the root, every inner node's children are contiguous, every node
// but the root is the child of exactly one node, and every leaf names a distinct voxel.
void expect_compact(const VoxelOctree& octree) {
  // For each node, how many inner nodes list it among their children.
  std::vector<int> parents(octree.mNodes.size(), 0);
  std::vector<int> voxelUse(octree.mVoxels.size(), 0);
  for (uint32_t i = 0; i < octree.mNodes.size(); ++i) {
    const OctreeNode node = octree.mNodes.mData[i];
    if (node.is_leaf()) {
      ASSERT_LT(node.content, octree.mVoxels.size());
      ++voxelUse[node.content];
      continue;
    }
    // The children of a compact inner node are the mask's set bits, laid out contiguously from
    // first_child.
    const uint32_t count = __builtin_popcount(node.content);
    for (uint32_t k = 0; k < count; ++k) {
      ASSERT_LT(node.first_child() + k, octree.mNodes.size());
      ++parents[node.first_child() + k];
    }
  }
  EXPECT_EQ(parents[0], 0);
  // A count above 1 means two sibling groups overlap. A count of 0 means a node that nothing
  // reaches.
  for (uint32_t i = 1; i < parents.size(); ++i) EXPECT_EQ(parents[i], 1) << "node " << i;
  for (uint32_t v = 0; v < voxelUse.size(); ++v) EXPECT_EQ(voxelUse[v], 1) << "voxel " << v;
}

// Over the 24 rounds, the SH degree cycles through 0 to 3 and the deepest level through 1 to 6.
TEST_F(VoxelOctreeTest, RandomGridsSurviveFileAndOctree) {
  std::mt19937 rng(2024);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (int round = 0; round < 24; ++round) {
    const uint32_t degree = round % 4;
    const uint32_t maxLevel = 1 + round % 6;
    const std::vector<CellSpec> cells = testing::random_cells(rng, maxLevel);
    std::vector<float3> sh;
    SparseGrid source(heap());
    source.mExtent = 3.0f;
    source.mCenter = float3(u(rng), u(rng), u(rng));
    source.mLightFieldParam = round;
    testing::fill_grid(source, cells, degree, [&](uint32_t) { return 10.0f * u(rng); },
                       [&](uint32_t, uint32_t) { return float3(u(rng), u(rng), u(rng)); });
    Vector<uint8_t> file(heap());
    // The octree is built from the grid as read back from its bytes, not from the grid written in
    // memory.
    ASSERT_TRUE(source.serialize_append(file));
    SparseGrid grid(heap());
    ASSERT_EQ(read_sparse_grid_bytes(file.data(), file.size(), grid), EAssetResult::Success) << "round " << round;

    CapturingLogger log;
    VoxelOctree* octree = build_voxel_octree(grid, heap(), nullptr);
    ASSERT_NE(octree, nullptr);
    ASSERT_TRUE(repack_octree_nodes(*octree));
    // Every cell is expected to be inserted, so nothing may be logged and the voxel count must
    // equal the cell count.
    EXPECT_TRUE(log.messages.empty()) << "round " << round;
    ASSERT_EQ(octree->mVoxels.size(), cells.size());
    expect_compact(*octree);

    const auto numbers = testing::number_corners(cells);
    const float lo = octree->mMinValue, hi = octree->mMaxValue;
    for (uint32_t i = 0; i < cells.size(); ++i) {
      const int64_t found = testing::walk_octree(*octree, cells[i]);
      ASSERT_GE(found, 0) << "round " << round << " cell " << i;
      const VoxelData& voxel = octree->mVoxels[static_cast<uint32_t>(found)];
      for (uint32_t j = 0; j < 8; ++j) {
        // The corner value is found through the independent numbering, which the corner-number
        // test checks against build_corner_indices.
        const float value = grid.mCornerValues[numbers.at(testing::corner_position(cells[i], j))];
        // Truncation puts the decoded value at or below the original and less than one step (hi -
        // lo) / 255 beneath it. For example, with lo = -10 and hi = 10, that step is about 0.078.
        const float decoded = lo + voxel.cornerValues[j] * (hi - lo) / 255.0f;
        EXPECT_LE(decoded, value + 1e-4f);
        EXPECT_GT(decoded, value - (hi - lo) / 255.0f - 1e-4f);
      }
      // Radiance from the voxel's halves (degree 3, zeros past the grid's degree) against the grid's.
      float3 halves[16];
      for (int e = 0; e < 16; ++e)
        halves[e] = float3(half_to_float(voxel.sh[e][0]), half_to_float(voxel.sh[e][1]), half_to_float(voxel.sh[e][2]));
      // The direction is normalised because the tolerance below assumes a unit direction.
      float3 dir(u(rng), u(rng), u(rng));
      const float length = std::sqrt(dir.x * dir.x + dir.y * dir.y + dir.z * dir.z);
      dir = float3(dir.x / length, dir.y / length, dir.z / length);
      // Degree 3 is used for every round, since the coefficients past the grid's degree are zero
      // halves.
      const float3 fromOctree = evaluate_sh(halves, 3, dir);
      const float3 expected = grid.evaluate_radiance(i, dir);
      // Each coefficient is within half a unit in the last place of a half (2^-11 relative); the basis
      // functions of a unit direction stay below 3 in magnitude and there are at most 16 of them.
      const float tolerance = 16 * 3.0f * 0x1p-11f;
      // evaluate_sh does not clamp, so the octree's radiance is clamped to 0..1 before it is
      // compared with evaluate_radiance.
      EXPECT_NEAR(std::clamp(fromOctree.x, 0.0f, 1.0f), expected.x, tolerance);
      EXPECT_NEAR(std::clamp(fromOctree.y, 0.0f, 1.0f), expected.y, tolerance);
      EXPECT_NEAR(std::clamp(fromOctree.z, 0.0f, 1.0f), expected.z, tolerance);
    }
    destroy_voxel_octree(octree);
  }
}

}  // namespace
}  // namespace qor
