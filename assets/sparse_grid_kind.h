// The asset kind sparse_grid: a voxel light-field grid file loaded in three steps, "load_sparse_grid" (the
// file becomes a SparseGrid), "convert_sparse_grid_to_octree" (the grid becomes a VoxelOctree with 8
// children per inner node) and "repack_octree" (the node array is compacted). A Ready asset's payload is the
// compact VoxelOctree (size 8), on the asset database's allocator, freed by unload_sparse_grid.
//
// A step that fails logs at ERROR under "ASSETDB", frees what the kind holds and leaves an empty payload
// (a payload handed over by the requester is left as it was).
#pragma once

#include <cstdint>

#include "assets/asset_types.h"

namespace qor {

// The load steps in the order they run; each step is registered under its function's name.
#define QOR_SPARSE_GRID_STEPS(X) \
  X(load_sparse_grid)            \
  X(convert_sparse_grid_to_octree) \
  X(repack_octree)

QOR_SPARSE_GRID_STEPS(QOR_DECLARE_ASSET_STEP)

// Registers the steps, in order, and the unload callback for kind 12. False when there is no AssetDB.
bool register_sparse_grid_kind();
// Frees the octree of a Ready or Complete asset and empties the payload; does nothing otherwise.
EAssetResult unload_sparse_grid(const char* name, AssetInfo* info);

}  // namespace qor
