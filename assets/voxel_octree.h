// VoxelOctree: the compact form in which the renderer traces a voxel light field: an array of 8-byte nodes
// and an array of 104-byte voxel records, both uploaded to the GPU unchanged. This header offers the two
// records, the conversion of a SparseGrid into an octree (corner numbering, cell insertion, voxel packing),
// the compaction of the node array, and the spherical-harmonics evaluation that light-field radiance uses.
//
// Rules of use: an octree owns its arrays on mAllocator and is destroyed with destroy_voxel_octree. The
// builders take a grid that passed validate_sparse_grid; scratch memory comes from a local linear allocator
// on the system allocator (memory_globals must be started). Cells that cannot be inserted are logged at
// ERROR under "Voxel Light Field" and left out; only a lack of memory or an inconsistent corner count fails
// a build.
#pragma once

#include <cstdint>

#include "assets/sparse_grid.h"
#include "core/allocator.h"
#include "core/math_types.h"
#include "core/vector.h"

namespace qor {

inline constexpr const char* kVoxelLightFieldTag = "Voxel Light Field";

// One node as the GPU reads it. childLink: bit 0 the leaf flag, bits 1 to 31 the index of the first child.
// content: the child mask of an inner node (bit k set when child k exists), the voxel index of a leaf.
// Child k covers the octant whose coordinate bits at that depth are x = bit 0 of k, y = bit 1, z = bit 2.
struct OctreeNode {
  uint32_t childLink = 0;
  uint32_t content = 0;

  bool is_leaf() const { return (childLink & 1u) != 0; }
  uint32_t first_child() const { return childLink >> 1; }
};
static_assert(sizeof(OctreeNode) == 8, "OctreeNode is read by the GPU");

inline constexpr uint32_t kMaxOctreeNodes = 0x7FFFFFFFu;  // a first-child index has 31 bits

// One leaf cell as the GPU reads it: its eight corner values quantised between the grid's smallest and
// largest corner value (corner order of the grid), and 16 SH coefficients as IEEE halves (red, green, blue)
// in band order, those beyond the grid's degree zero.
struct VoxelData {
  uint8_t cornerValues[8] = {};
  uint16_t sh[16][3] = {};
};
static_assert(sizeof(VoxelData) == 104, "VoxelData is read by the GPU");

class VoxelOctree {
 public:
  explicit VoxelOctree(Allocator* allocator) : mAllocator(allocator), mNodes(allocator), mVoxels(allocator) {}

  Allocator* mAllocator;
  Vector<OctreeNode> mNodes;  // node 0 is the root
  Vector<VoxelData> mVoxels;
  float mMinValue = 0.0f;     // smallest corner value of the grid
  float mMaxValue = 0.0f;     // largest corner value of the grid
  float mExtent = 0.0f;       // edge length of the root cube
  int32_t mLightFieldParam = 0;
  float3 mCenter;             // centre of the root cube
};

// The eight (dx, dy, dz) of the corner order: corner j = 4 dx + 2 dy + dz.
inline constexpr uint3 kCornerOffsets[8] = {{0, 0, 0}, {0, 0, 1}, {0, 1, 0}, {0, 1, 1},
                                            {1, 0, 0}, {1, 0, 1}, {1, 1, 0}, {1, 1, 1}};

// For every cell in order, the numbers of its 8 corners (8 entries per cell) in `out`. `distinctCount`, when
// given, receives how many distinct corners there are. False, after an ERROR, when the scratch memory or
// `out` cannot be had; an empty grid gives an empty `out` and a count of 0.
bool build_corner_indices(const SparseGrid& grid, Vector<uint32_t>& out, uint32_t* distinctCount = nullptr);

// Walks from the root along the cell's path, setting child-mask bits and creating children as needed, and
// answers the node of the cell; null, after an ERROR, when the path meets a leaf, the level is above 16, or
// the node array cannot grow. The pointer is valid until the node array grows again.
OctreeNode* octree_insert_cell(VoxelOctree& octree, uint3 coords, uint32_t level);

// The voxel record of a cell: corners[8 cell + j] numbers its corner j; (min, max) bound the quantisation.
// A value is quantised to trunc(clamp((v - min) / (max - min), 0, 1) x 255); a quotient that is not a number
// (equal min and max, non-finite values) gives 0.
VoxelData make_voxel_data(const SparseGrid& grid, uint32_t cell, const Vector<uint32_t>& corners, float2 minMax);

// Real SH basis with the constants and signs of the 3-D gaussian-splatting reference, plus 0.5, per channel
// of c[0] .. c[(degree+1)^2 - 1]; the direction is used as given. Degree 0 gives the DC term; a degree above
// 3 is reported ("Spherical Harmonics: Unsupported SH degree for evaluation.") and evaluated as 3. Not clamped.
float3 evaluate_sh(const float3* coefficients, uint32_t degree, float3 direction);

// Builds the octree of a validated grid on `allocator`: the root with 8 children per inner node, one voxel
// per inserted cell. Null on failure, with *result (when given) set to OutOfMemory, or InvalidData for a
// corner count that does not match the grid's distinct corners; Success otherwise.
VoxelOctree* build_voxel_octree(const SparseGrid& grid, Allocator* allocator, EAssetResult* result);

// Compacts the node array in place: the existing children of a node lie next to each other in ascending
// child order, sibling groups placed depth first. False (the octree unchanged) when memory runs out.
bool repack_octree_nodes(VoxelOctree& octree);

// Frees the arrays and the record (through the record's allocator). Null does nothing.
void destroy_voxel_octree(VoxelOctree* octree);

}  // namespace qor
