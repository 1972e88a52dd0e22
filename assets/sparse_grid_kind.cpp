// Load steps and unload callback of the sparse_grid kind. Records live on the asset database's allocator;
// a step hands its record to the next through the payload (size 8, the record's pointer) and frees the
// record it replaces, so the payload never holds two owners and a failed load holds nothing.
#include "assets/sparse_grid_kind.h"

#include "assets/asset_db.h"
#include "assets/sparse_grid.h"
#include "assets/voxel_octree.h"
#include "core/log.h"

namespace qor {

namespace {

constexpr const char* kTag = "ASSETDB";
constexpr uint32_t kRecordPayloadSize = 8;

EAssetResult log_failure(const char* name, const char* step, EAssetResult result) {
  QOR_LOG_ERROR(kTag, "%s failed for '%s': %s", step, name != nullptr ? name : "", asset_result_to_string(result));
  return result;
}

// For the steps after the first: what the kind held is freed by the caller; the payload becomes empty.
EAssetResult fail(const char* name, const char* step, AssetInfo* info, EAssetResult result) {
  info->payload = kEmptyAssetPayload;
  return log_failure(name, step, result);
}

}  // namespace

bool register_sparse_grid_kind() {
  return register_asset_kind(EAssetType::SparseGrid, {QOR_SPARSE_GRID_STEPS(QOR_NAMED_ASSET_STEP)}, unload_sparse_grid);
}

EAssetResult load_sparse_grid(const char* name, AssetInfo* info, uint32_t, uint32_t) {
  Allocator* allocator = asset_db_allocator();
  SparseGrid* grid = new_object<SparseGrid>(allocator, allocator);
  // On failure the payload is left as it was: nothing of the kind is in it yet.
  if (grid == nullptr) return log_failure(name, "load_sparse_grid", EAssetResult::OutOfMemory);
  const EAssetResult result = read_sparse_grid_file(name, *grid);
  if (result != EAssetResult::Success) {
    delete_object(allocator, grid);
    return log_failure(name, "load_sparse_grid", result);
  }
  info->payload = {kRecordPayloadSize, grid};
  return EAssetResult::Success;
}

EAssetResult convert_sparse_grid_to_octree(const char* name, AssetInfo* info, uint32_t, uint32_t) {
  auto* grid = static_cast<SparseGrid*>(info->payload.data);
  if (grid == nullptr) return fail(name, "convert_sparse_grid_to_octree", info, EAssetResult::InvalidData);
  EAssetResult result = EAssetResult::Success;
  VoxelOctree* octree = build_voxel_octree(*grid, grid->mAllocator, &result);
  delete_object(grid->mAllocator, grid);
  if (octree == nullptr) return fail(name, "convert_sparse_grid_to_octree", info, result);
  info->payload = {kRecordPayloadSize, octree};
  return EAssetResult::Success;
}

EAssetResult repack_octree(const char* name, AssetInfo* info, uint32_t, uint32_t) {
  auto* octree = static_cast<VoxelOctree*>(info->payload.data);
  if (octree == nullptr) return fail(name, "repack_octree", info, EAssetResult::InvalidData);
  if (!repack_octree_nodes(*octree)) {
    destroy_voxel_octree(octree);
    return fail(name, "repack_octree", info, EAssetResult::OutOfMemory);
  }
  return EAssetResult::Success;
}

EAssetResult unload_sparse_grid(const char*, AssetInfo* info) {
  const bool loaded = is_loaded(info->status);
  if (!loaded || info->payload.data == nullptr) return EAssetResult::Success;
  destroy_voxel_octree(static_cast<VoxelOctree*>(info->payload.data));
  info->payload = kEmptyAssetPayload;
  return EAssetResult::Success;
}

}  // namespace qor
