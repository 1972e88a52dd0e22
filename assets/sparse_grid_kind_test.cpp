// Tests of the sparse_grid kind through the asset database: a grid file loads to a compact octree in three
// named steps; missing, short, inconsistent and cell-less files end as the load steps say; a failed load
// holds no payload, and loaded octrees are freed by unload and at shutdown (the fixture checks for leaks).
#include "assets/sparse_grid_kind.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "assets/sparse_grid.h"
#include "assets/testing/fake_kinds.h"
#include "assets/testing/voxel_grid_builder.h"
#include "assets/voxel_octree.h"
#include "core/testing/temp_path.h"

namespace qor {
namespace {

using testing::CapturingLogger;
using testing::CellSpec;

// Each test starts with the sparse_grid kind registered and a fresh directory for its grid files;
// the base fixture owns the asset database that requests go through.
class SparseGridKindTest : public testing::AssetTest {
 protected:
  void SetUp() override {
    AssetTest::SetUp();
    // Registration needs the database that AssetTest::SetUp creates, so it has to come after it;
    // the ASSERT stops the test before any request when there is no database.
    ASSERT_TRUE(register_sparse_grid_kind());
    mDir = qor::testing::unique_temp_path("qor_sparse_grid_kind");
    std::filesystem::create_directories(mDir);
  }
  void TearDown() override {
    std::filesystem::remove_all(mDir);
    AssetTest::TearDown();
  }

  // Writes the grid of the cells (the corner count changed by `cornerDelta`) and answers its path.
  std::string write_grid(const std::string& file, const std::vector<CellSpec>& cells, int cornerDelta = 0) {
    // The bytes and the grid live on the system allocator, not the database's, and the grid's
    // arrays are freed when the inner scope closes, before the file is written.
    Vector<uint8_t> bytes(memory_globals::get_system_allocator());
    {
      SparseGrid grid(memory_globals::get_system_allocator());
      grid.mExtent = 2.0f;
      grid.mLightFieldParam = 3;
      testing::fill_grid(grid, cells);
      // fill_grid sets one corner value per distinct corner; moving that count by cornerDelta
      // gives a file that still reads whole and validates, since validation does not number
      // corners, but that the octree conversion refuses.
      EXPECT_TRUE(grid.mCornerValues.resize(grid.mCornerValues.size() + cornerDelta));
      EXPECT_TRUE(grid.serialize_append(bytes));
    }
    return write_bytes(file, std::vector<uint8_t>(bytes.begin(), bytes.end()));
  }
  std::string write_bytes(const std::string& file, const std::vector<uint8_t>& bytes) {
    const std::filesystem::path path = mDir / file;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return path.string();
  }
  static std::string step_name(AssetId id) {
    // stepId names the last step the database ran for the asset, the failing one on a failed load;
    // a null lookup becomes an empty string so the comparisons still work.
    const char* text = lookup_string(db().get_asset_info(id)->stepId);
    return text != nullptr ? text : "";
  }

  std::filesystem::path mDir;
};

TEST_F(SparseGridKindTest, RegistersThreeStepsAndUnload) {
  const Vector<AssetStep>* steps = db().find_steps(EAssetType::SparseGrid);
  ASSERT_NE(steps, nullptr);
  ASSERT_EQ(steps->size(), 3u);
  const char* names[] = {"load_sparse_grid", "convert_sparse_grid_to_octree", "repack_octree"};
  for (uint32_t i = 0; i < 3; ++i) EXPECT_STREQ(lookup_string((*steps)[i].nameId), names[i]);
  ASSERT_NE(db().find_kind_desc(EAssetType::SparseGrid), nullptr);
  EXPECT_EQ(db().find_kind_desc(EAssetType::SparseGrid)->unload, unload_sparse_grid);
}

TEST_F(SparseGridKindTest, GridFileLoadsAsCompactOctree) {
  // Two level-1 cells side by side along x, so the octree is a root with two children.
  const std::string path = write_grid("two.bin", {{0, 0, 0, 1}, {1, 0, 0, 1}});
  const AssetId id = request(path.c_str(), EAssetType::SparseGrid, true);
  ASSERT_EQ(status(id), EAssetStatus::Ready);
  EXPECT_EQ(step_name(id), "repack_octree");
  const AssetPayload* payload = db().get_asset_payload(id);
  EXPECT_EQ(payload->size, 8u);
  const auto* octree = static_cast<const VoxelOctree*>(payload->data);
  ASSERT_NE(octree, nullptr);
  // The root plus one node per cell; the root's content has one bit per existing child, two bits
  // here.
  EXPECT_EQ(octree->mNodes.size(), 3u);
  EXPECT_EQ(octree->mNodes[0].content, 0b11u);
  EXPECT_EQ(octree->mVoxels.size(), 2u);
  // Extent and light-field parameter carry through from the grid that write_grid wrote.
  EXPECT_EQ(octree->mExtent, 2.0f);
  EXPECT_EQ(octree->mLightFieldParam, 3);

  // Unloading runs unload_sparse_grid, which frees the octree and empties the payload, and the
  // asset falls back to Created.
  const AssetInfo unloaded = db().unload_asset(id, true);
  EXPECT_EQ(unloaded.status, EAssetStatus::Created);
  EXPECT_EQ(unloaded.payload.data, nullptr);
  EXPECT_EQ(unloaded.payload.size, 0u);
  EXPECT_EQ(db().load_asset(id).status, EAssetStatus::Ready);  // loads again; freed at shutdown
}

TEST_F(SparseGridKindTest, GridWithoutCellsLoadsAsRootOnly) {
  Vector<uint8_t> bytes(memory_globals::get_system_allocator());
  {
    SparseGrid grid(memory_globals::get_system_allocator());
    // A default grid has degree 0 and empty arrays: a file of header and four zero counts.
    ASSERT_TRUE(grid.serialize_append(bytes));
  }
  const std::string path = write_bytes("empty.bin", std::vector<uint8_t>(bytes.begin(), bytes.end()));
  const AssetId id = request(path.c_str(), EAssetType::SparseGrid, true);
  ASSERT_EQ(status(id), EAssetStatus::Ready);
  const auto* octree = static_cast<const VoxelOctree*>(db().get_asset_payload(id)->data);
  ASSERT_NE(octree, nullptr);
  EXPECT_EQ(octree->mNodes.size(), 1u);
  EXPECT_EQ(octree->mVoxels.size(), 0u);
  // Releasing the last reference frees the octree and leaves the asset Empty.
  EXPECT_EQ(db().release_asset(id, true).status, EAssetStatus::Empty);
}

struct FailCase {
  const char* what;
  std::string path;
  EAssetResult result;
  const char* step;
};

TEST_F(SparseGridKindTest, FailedLoadsHoldNothing) {
  std::vector<uint8_t> truncated;
  {
    const std::string whole = write_grid("whole.bin", {{1, 1, 1, 1}});
    std::ifstream in(whole, std::ios::binary);
    // The one-cell file read back whole, then cut by one byte so its last array no longer fits.
    truncated.assign(std::istreambuf_iterator<char>(in), {});
    truncated.pop_back();
  }
  // One more byte restores the length; the low byte of the degree field at offset 0 is then set to
  // 4, so the degree is what makes the file invalid.
  std::vector<uint8_t> degree4 = truncated;
  degree4.push_back(0);
  degree4[0] = 4;
  // The first four cases fail while the file is read; the two corner-count cases read and
  // validate, since validation does not number corners, and fail only in the conversion step.
  const FailCase cases[] = {
      {"missing file", (mDir / "missing.bin").string(), EAssetResult::UriNotFound, "load_sparse_grid"},
      {"empty file", write_bytes("empty_file.bin", {}), EAssetResult::InvalidData, "load_sparse_grid"},
      {"one byte short", write_bytes("short.bin", truncated), EAssetResult::InvalidData, "load_sparse_grid"},
      {"degree 4", write_bytes("degree4.bin", degree4), EAssetResult::InvalidData, "load_sparse_grid"},
      {"a corner value too few", write_grid("fewer.bin", {{0, 0, 0, 1}, {1, 0, 0, 1}}, -1), EAssetResult::InvalidData,
       "convert_sparse_grid_to_octree"},
      {"a corner value too many", write_grid("more.bin", {{0, 0, 0, 1}}, +1), EAssetResult::InvalidData,
       "convert_sparse_grid_to_octree"},
  };
  for (const FailCase& c : cases) {
    // A new capturing logger for each case, so log.saw sees only this request's reports.
    CapturingLogger log;
    const AssetId id = request(c.path.c_str(), EAssetType::SparseGrid, true);
    const AssetInfo* info = db().get_asset_info(id);
    EXPECT_EQ(info->status, EAssetStatus::Failed) << c.what;
    EXPECT_EQ(info->result, c.result) << c.what;
    EXPECT_EQ(step_name(id), c.step) << c.what;
    EXPECT_EQ(info->payload.data, nullptr) << c.what;
    EXPECT_EQ(info->payload.size, 0u) << c.what;
    // The same text log_failure builds: step name, quoted path and result name.
    const std::string expected = std::string(c.step) + " failed for '" + c.path + "': " + asset_result_to_string(c.result);
    EXPECT_TRUE(log.saw(expected)) << c.what;
    // Released so the next case starts without the failed asset.
    db().release_asset(id, true);
  }
}

}  // namespace
}  // namespace qor
