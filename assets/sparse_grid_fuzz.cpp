// libFuzzer harness of the sparse-grid reader and the octree built from what it accepts. Every input must be
// read without a crash, a sanitizer report or an engine check other than the stream's fit reports; a grid
// that is accepted must write back to exactly the bytes it was read from, build an octree (or be refused for
// its corner count), and repack into a compact tree whose leaves name existing voxels.
#include <cstddef>
#include <cstdint>

#include "assets/sparse_grid.h"
#include "assets/testing/fit_tolerant_logger.h"
#include "assets/voxel_octree.h"
#include "core/testing/fuzz_engine.h"

namespace {

void check_octree(const qor::VoxelOctree& octree) {
  const uint32_t nodes = octree.mNodes.size();
  if (nodes == 0) __builtin_trap();
  for (uint32_t i = 0; i < nodes; ++i) {
    const qor::OctreeNode node = octree.mNodes.mData[i];
    if (node.is_leaf()) {
      if (node.content >= octree.mVoxels.size()) __builtin_trap();
    } else if (node.content != 0) {
      const uint64_t last = uint64_t(node.first_child()) + __builtin_popcount(node.content) - 1;
      if (node.first_child() <= i || last >= nodes) __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qor::Allocator* heap = qor::fuzzing::fuzz_engine();
  static qor::fuzzing::FitTolerantLogger logger;
  qor::log_globals::override_logger(&logger);
  if (size > 0xFFFFFFFFu) return 0;
  {
    qor::SparseGrid grid(heap);
    if (qor::read_sparse_grid_bytes(data, static_cast<uint32_t>(size), grid) == qor::EAssetResult::Success) {
      qor::Vector<uint8_t> written(heap);
      if (!grid.serialize_append(written)) __builtin_trap();
      if (written.size() > size || std::memcmp(written.data(), data, written.size()) != 0) __builtin_trap();
      qor::EAssetResult result = qor::EAssetResult::Success;
      qor::VoxelOctree* octree = qor::build_voxel_octree(grid, heap, &result);
      if (octree != nullptr) {
        if (octree->mVoxels.size() > grid.cell_count()) __builtin_trap();
        if (!qor::repack_octree_nodes(*octree)) __builtin_trap();
        check_octree(*octree);
        qor::destroy_voxel_octree(octree);
      } else if (result != qor::EAssetResult::InvalidData) {
        __builtin_trap();
      }
    }
  }
  qor::fuzzing::end_fuzz_input();
  return 0;
}
