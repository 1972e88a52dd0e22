// Sparse grid to voxel octree: corner numbering (a radix sort of packed corner keys that carries each
// corner's position, then one numbering walk), cell insertion along each cell's path, voxel packing
// (quantised corners, half SH), the depth-first compaction of the node array, and the SH basis. Scratch lives
// in one local linear allocator on the system allocator, sized in 64 bits and refused when it does not fit
// the allocator's 32-bit size.
#include "assets/voxel_octree.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "core/allocators.h"
#include "core/bit_utils.h"
#include "core/half_float.h"
#include "core/log.h"
#include "core/memory_globals.h"

namespace qor {

namespace {

constexpr const char* kTraverseLeafText = "Trying to traverse a leaf node in the octree.";
constexpr const char* kOverwriteText = "Trying to overwrite an existing octree node.";

// A corner in level-16 units (each coordinate at most 2^16, 17 bits) packed so that comparing keys compares
// x, then y, then z.
constexpr uint64_t corner_key(uint32_t x, uint32_t y, uint32_t z) {
  return (uint64_t(x) << 34) | (uint64_t(y) << 17) | uint64_t(z);
}

enum class EInsertResult { Inserted, Refused, OutOfMemory };

// Finds or makes the node of a cell; `node` is its index on Inserted.
EInsertResult insert_cell(VoxelOctree& octree, uint3 c, uint32_t level, uint32_t& node) {
  if (level > kMaxSparseGridLevel) {
    QOR_LOG_ERROR(kVoxelLightFieldTag, "Sparse grid: cell level %u is above 16.", level);
    return EInsertResult::Refused;
  }
  if (octree.mNodes.empty()) {
    QOR_LOG_ERROR(kVoxelLightFieldTag, "The octree has no root node.");
    return EInsertResult::Refused;
  }
  uint32_t a = 0;
  // Invariant: node a exists and is not a leaf.
  for (uint32_t t = 0; t < level; ++t) {
    const uint32_t s = level - 1 - t;
    const uint32_t k = ((c.x >> s) & 1u) | (((c.y >> s) & 1u) << 1) | (((c.z >> s) & 1u) << 2);
    OctreeNode& parent = octree.mNodes.mData[a];
    parent.content |= 1u << k;
    const uint64_t child = uint64_t(parent.first_child()) + k;
    if (!QOR_ASSERT(child < octree.mNodes.size())) return EInsertResult::Refused;
    a = static_cast<uint32_t>(child);
    if (t == level - 1) break;
    if (octree.mNodes.mData[a].is_leaf()) {
      QOR_LOG_ERROR(kVoxelLightFieldTag, "%s", kTraverseLeafText);
      return EInsertResult::Refused;
    }
    if (octree.mNodes.mData[a].childLink < 2) {
      const uint32_t count = octree.mNodes.size();
      if (count > kMaxOctreeNodes - 8 || !octree.mNodes.resize(count + 8)) {
        QOR_LOG_ERROR(kVoxelLightFieldTag, "Out of memory while building the octree (%u nodes).", count);
        return EInsertResult::OutOfMemory;
      }
      octree.mNodes.mData[a].childLink = count << 1;
    }
  }
  node = a;
  return EInsertResult::Inserted;
}

// trunc(q x 255) for q in [0, 1]; through a signed 64-bit integer, a NaN gives 0.
uint8_t quantise_unit(float q) {
  if (std::isnan(q)) return 0;
  return static_cast<uint8_t>(static_cast<int64_t>(q * 255.0f));
}

// Copies into `fresh` the existing children of old node o, whose copy is fresh node p, then their subtrees.
// `fresh` has room for every old node, so appending never moves it (a refused append answers false all the way
// up). Depth is at most 16 levels.
bool place_children(const Vector<OctreeNode>& old, Vector<OctreeNode>& fresh, uint32_t o, uint32_t p) {
  const OctreeNode source = old.mData[o];
  if (source.is_leaf()) return true;
  const uint32_t mask = source.content & 0xFFu;
  const uint32_t first = fresh.size();
  fresh.mData[p].childLink = (first << 1) | (fresh.mData[p].childLink & 1u);
  for (uint32_t k = 0; k < 8; ++k) {
    if ((mask & (1u << k)) == 0) continue;
    const uint64_t child = uint64_t(source.first_child()) + k;
    if (!fresh.push_back(QOR_ASSERT(child < old.size()) ? old.mData[child] : OctreeNode{1u, 0u})) return false;
  }
  uint32_t placed = first;
  for (uint32_t k = 0; k < 8; ++k) {
    if ((mask & (1u << k)) == 0) continue;
    const uint64_t child = uint64_t(source.first_child()) + k;
    if (child < old.size() && !place_children(old, fresh, static_cast<uint32_t>(child), placed)) return false;
    ++placed;
  }
  return true;
}

}  // namespace

bool build_corner_indices(const SparseGrid& grid, Vector<uint32_t>& out, uint32_t* distinctCount) {
  if (distinctCount != nullptr) *distinctCount = 0;
  const uint32_t n = grid.cell_count();
  if (n == 0) return out.resize(0);
  const uint64_t corners = uint64_t(n) * 8;
  const uint64_t scratchBytes = uint64_t(n) * 288 + 1024;
  if (scratchBytes > 0xFFFFFFFFull) {
    QOR_LOG_ERROR(kVoxelLightFieldTag, "Too many cells to number their corners: %u.", n);
    return false;
  }
  Allocator* system = memory_globals::get_system_allocator();
  if (system == nullptr) {
    QOR_LOG_ERROR(kVoxelLightFieldTag, "No system allocator for the corner numbering.");
    return false;
  }
  // Scratch: the corner keys in cell order, then two (key, corner position) buffers the radix sort moves
  // between; the first pass reads the keys with their positions implied, so later passes reuse that array.
  LinearAllocator scratch(system, static_cast<uint32_t>(scratchBytes));
  uint64_t* keysA = scratch.get_size() == 0 ? nullptr : static_cast<uint64_t*>(scratch.allocate(corners * 8, 8));
  uint64_t* keysB = keysA == nullptr ? nullptr : static_cast<uint64_t*>(scratch.allocate(corners * 8, 8));
  uint32_t* slotsA = keysB == nullptr ? nullptr : static_cast<uint32_t*>(scratch.allocate(corners * 4, 4));
  uint32_t* slotsB = slotsA == nullptr ? nullptr : static_cast<uint32_t*>(scratch.allocate(corners * 4, 4));
  if (slotsB == nullptr || !out.resize(static_cast<uint32_t>(corners))) {
    QOR_LOG_ERROR(kVoxelLightFieldTag, "Out of memory while numbering the corners of %u cells.", n);
    return false;
  }

  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t level = grid.mCellLevels[i];
    uint3 c;
    decode_cell_code(grid.mCellCodes[i], level, c);
    const uint32_t shift = level <= kMaxSparseGridLevel ? kMaxSparseGridLevel - level : 0;
    for (uint32_t j = 0; j < 8; ++j) {
      const uint3 d = kCornerOffsets[j];
      keysA[8 * uint64_t(i) + j] = corner_key((c.x + d.x) << shift, (c.y + d.y) << shift, (c.z + d.z) << shift);
    }
  }

  // Stable LSD radix sort of the 51-bit keys, 11 bits a pass; a pass whose digit is the same for every key
  // is skipped. Each pass carries the corner's position in cell order along with its key.
  constexpr uint32_t kDigitBits = 11, kBuckets = 1u << kDigitBits, kPasses = 5;
  static_assert(kDigitBits * kPasses >= 51, "the passes cover the whole key");
  Vector<uint32_t> histograms(system);
  if (!histograms.resize(kBuckets * kPasses)) {
    QOR_LOG_ERROR(kVoxelLightFieldTag, "Out of memory while numbering the corners of %u cells.", n);
    return false;
  }
  for (uint64_t e = 0; e < corners; ++e)
    for (uint32_t p = 0; p < kPasses; ++p) ++histograms.mData[p * kBuckets + ((keysA[e] >> (p * kDigitBits)) & (kBuckets - 1))];
  const uint64_t* fromKeys = keysA;
  const uint32_t* fromSlots = nullptr;  // null: the position is the index
  uint64_t* toKeys = keysB;
  uint32_t* toSlots = slotsA;
  for (uint32_t p = 0; p < kPasses; ++p) {
    uint32_t* counts = histograms.mData + p * kBuckets;
    const uint32_t firstDigit = static_cast<uint32_t>(fromKeys[0] >> (p * kDigitBits)) & (kBuckets - 1);
    if (counts[firstDigit] == corners) continue;
    uint32_t sum = 0;
    for (uint32_t b = 0; b < kBuckets; ++b) {
      const uint32_t count = counts[b];
      counts[b] = sum;
      sum += count;
    }
    for (uint64_t e = 0; e < corners; ++e) {
      const uint64_t key = fromKeys[e];
      const uint32_t at = counts[(key >> (p * kDigitBits)) & (kBuckets - 1)]++;
      toKeys[at] = key;
      toSlots[at] = fromSlots != nullptr ? fromSlots[e] : static_cast<uint32_t>(e);
    }
    // The next pass writes into the buffers this one read (the first pass's keys are no longer needed).
    uint64_t* nextKeys = const_cast<uint64_t*>(fromKeys);
    uint32_t* nextSlots = fromSlots != nullptr ? const_cast<uint32_t*>(fromSlots) : slotsB;
    fromKeys = toKeys;
    fromSlots = toSlots;
    toKeys = nextKeys;
    toSlots = nextSlots;
  }

  // Distinct corners are numbered in sorted order; every corner gets the number of its key.
  uint32_t number = 0;
  for (uint64_t s = 0; s < corners; ++s) {
    if (s > 0 && fromKeys[s] != fromKeys[s - 1]) ++number;
    out.mData[fromSlots != nullptr ? fromSlots[s] : s] = number;
  }
  if (distinctCount != nullptr) *distinctCount = number + 1;
  return true;
}

OctreeNode* octree_insert_cell(VoxelOctree& octree, uint3 coords, uint32_t level) {
  uint32_t node = 0;
  if (insert_cell(octree, coords, level, node) != EInsertResult::Inserted) return nullptr;
  return octree.mNodes.mData + node;
}

VoxelData make_voxel_data(const SparseGrid& grid, uint32_t cell, const Vector<uint32_t>& corners, float2 minMax) {
  VoxelData voxel;
  const float range = minMax.y - minMax.x;
  if (QOR_ASSERT(8 * uint64_t(cell) + 8 <= corners.size())) {
    for (uint32_t j = 0; j < 8; ++j) {
      const uint32_t number = corners.mData[8 * uint64_t(cell) + j];
      const float v = grid.mCornerValues[number];
      float q = (v - minMax.x) / range;
      if (q < 0.0f) q = 0.0f;
      if (q > 1.0f) q = 1.0f;
      voxel.cornerValues[j] = quantise_unit(q);
    }
  }
  const uint32_t per = sh_coefficient_count(std::min(grid.mShDegree, kMaxShDegree));
  const uint64_t base = uint64_t(cell) * per;
  if (QOR_ASSERT(base + per <= grid.mShCoefficients.size())) {
    for (uint32_t e = 0; e < per; ++e) {
      const float3 c = grid.mShCoefficients.mData[base + e];
      voxel.sh[e][0] = float_to_half(c.x);
      voxel.sh[e][1] = float_to_half(c.y);
      voxel.sh[e][2] = float_to_half(c.z);
    }
  }
  return voxel;
}

float3 evaluate_sh(const float3* c, uint32_t degree, float3 direction) {
  if (!QOR_ASSERT_MSG(degree <= kMaxShDegree, "Spherical Harmonics: Unsupported SH degree for evaluation."))
    degree = kMaxShDegree;
  const float x = direction.x, y = direction.y, z = direction.z;
  // Basis values in band order; entries past the degree are not used.
  float basis[16];
  basis[0] = 0.282094806f;
  if (degree >= 1) {
    basis[1] = -0.488602519f * y;
    basis[2] = 0.488602519f * z;
    basis[3] = -0.488602519f * x;
  }
  if (degree >= 2) {
    const float xx = x * x, yy = y * y, zz = z * z;
    basis[4] = 1.09254849f * (x * y);
    basis[5] = -1.09254849f * (y * z);
    basis[6] = 0.31539157f * (2.0f * zz - xx - yy);
    basis[7] = -1.09254849f * (x * z);
    basis[8] = 0.546274245f * (xx - yy);
    if (degree >= 3) {
      basis[9] = -0.590043604f * y * (3.0f * xx - yy);
      basis[10] = 2.89061141f * (x * y * z);
      basis[11] = -0.457045794f * y * (4.0f * zz - xx - yy);
      basis[12] = 0.373176336f * z * (2.0f * zz - 3.0f * xx - 3.0f * yy);
      basis[13] = -0.457045794f * x * (4.0f * zz - xx - yy);
      basis[14] = 1.44530571f * z * (xx - yy);
      basis[15] = -0.590043604f * x * (xx - 3.0f * yy);
    }
  }
  float3 result(basis[0] * c[0].x + 0.5f, basis[0] * c[0].y + 0.5f, basis[0] * c[0].z + 0.5f);
  const uint32_t count = sh_coefficient_count(degree);
  for (uint32_t e = 1; e < count; ++e) {
    result.x += basis[e] * c[e].x;
    result.y += basis[e] * c[e].y;
    result.z += basis[e] * c[e].z;
  }
  return result;
}

VoxelOctree* build_voxel_octree(const SparseGrid& grid, Allocator* allocator, EAssetResult* result) {
  EAssetResult ignored = EAssetResult::Success;
  EAssetResult& code = result != nullptr ? *result : ignored;
  code = EAssetResult::Success;
  VoxelOctree* octree = new_object<VoxelOctree>(allocator, allocator);
  if (octree == nullptr) {
    QOR_LOG_ERROR(kVoxelLightFieldTag, "Out of memory while creating the octree.");
    code = EAssetResult::OutOfMemory;
    return nullptr;
  }
  octree->mCenter = grid.mCenter;
  octree->mLightFieldParam = grid.mLightFieldParam;
  octree->mExtent = grid.mExtent;

  const uint32_t n = grid.cell_count();
  const uint64_t nodeEstimate = std::min<uint64_t>(
      uint64_t(n) + n / 8 + n / 64 + n / 512 + n / 4096 + 9, kMaxOctreeNodes);
  Vector<uint32_t> corners(allocator);
  uint32_t distinct = 0;
  if (!build_corner_indices(grid, corners, &distinct) || !octree->mVoxels.reallocate(n) ||
      !octree->mNodes.reallocate(static_cast<uint32_t>(nodeEstimate))) {
    QOR_LOG_ERROR(kVoxelLightFieldTag, "Out of memory while building the octree of %u cells.", n);
    destroy_voxel_octree(octree);
    code = EAssetResult::OutOfMemory;
    return nullptr;
  }
  if (distinct != grid.mCornerValues.size()) {
    QOR_LOG_ERROR(kVoxelLightFieldTag, "The grid has %u corner values for %u distinct cell corners.",
                  grid.mCornerValues.size(), distinct);
    destroy_voxel_octree(octree);
    code = EAssetResult::InvalidData;
    return nullptr;
  }

  float minValue = FLT_MAX, maxValue = -FLT_MAX;
  for (const float v : grid.mCornerValues) {
    if (v < minValue) minValue = v;
    if (v > maxValue) maxValue = v;
  }
  octree->mMinValue = minValue;
  octree->mMaxValue = maxValue;

  // The root with its first child at 1, and its 8 (empty) children.
  if (!octree->mNodes.resize(9)) {
    QOR_LOG_ERROR(kVoxelLightFieldTag, "Out of memory while building the octree of %u cells.", n);
    destroy_voxel_octree(octree);
    code = EAssetResult::OutOfMemory;
    return nullptr;
  }
  octree->mNodes.mData[0].childLink = 2;

  for (uint32_t i = 0; i < n; ++i) {
    const uint3 c = grid.cell_coords(i);
    uint32_t node = 0;
    const EInsertResult inserted = insert_cell(*octree, c, grid.mCellLevels.mData[i], node);
    if (inserted == EInsertResult::OutOfMemory) {
      destroy_voxel_octree(octree);
      code = EAssetResult::OutOfMemory;
      return nullptr;
    }
    if (inserted == EInsertResult::Refused) continue;
    OctreeNode& leaf = octree->mNodes.mData[node];
    if (leaf.is_leaf() || leaf.content != 0) {
      QOR_LOG_ERROR(kVoxelLightFieldTag, "%s", kOverwriteText);
      continue;
    }
    leaf.childLink |= 1u;
    leaf.content = octree->mVoxels.size();
    if (!octree->mVoxels.push_back(make_voxel_data(grid, i, corners, float2(minValue, maxValue)))) {
      QOR_LOG_ERROR(kVoxelLightFieldTag, "Out of memory while building the octree of %u cells.", n);
      destroy_voxel_octree(octree);
      code = EAssetResult::OutOfMemory;
      return nullptr;
    }
  }
  return octree;
}

bool repack_octree_nodes(VoxelOctree& octree) {
  if (octree.mNodes.empty()) return true;
  Vector<OctreeNode> fresh(octree.mAllocator);
  if (!fresh.reallocate(octree.mNodes.size())) {
    QOR_LOG_ERROR(kVoxelLightFieldTag, "Out of memory while repacking %u octree nodes.", octree.mNodes.size());
    return false;
  }
  if (!fresh.push_back(octree.mNodes.mData[0]) || !place_children(octree.mNodes, fresh, 0, 0)) {
    QOR_LOG_ERROR(kVoxelLightFieldTag, "Out of memory while repacking %u octree nodes.", octree.mNodes.size());
    return false;
  }
  octree.mNodes = std::move(fresh);
  return true;
}

void destroy_voxel_octree(VoxelOctree* octree) {
  if (octree == nullptr) return;
  delete_object(octree->mAllocator, octree);
}

}  // namespace qor
