// Tests of the sparse grid: the file layout (the 129-byte one-cell file), cell codes at levels 1 to 16, cell
// geometry, the counted arrays' fit tests (an empty last array), the refusal of files that do not make a
// whole, consistent grid, and radiance evaluation.
#include "assets/sparse_grid.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "assets/testing/voxel_grid_builder.h"
#include "core/testing/counting_allocator.h"
#include "core/testing/scene_test_env.h"
#include "core/testing/test_logger.h"
#include "core/testing/temp_path.h"

namespace qor {
namespace {

using testing::CapturingLogger;
using testing::CellSpec;

// Texts of the stream's fit reports for a count, a single value and an array's elements; matching
// them tells which kind of test refused the bytes.
const std::string kCountFitText = "Assertion failed: offset < mBuff.size && sizeof(uint32_t) <= (mBuff.size - offset)";
const std::string kValueFitText = "Assertion failed: offset < mBuff.size && sizeof(T) <= (mBuff.size - offset)";
const std::string kElementFitText =
    "Assertion failed: offset < mBuff.size && (sizeof(T) * vecSize) <= (mBuff.size - offset)";

class SparseGridTest : public testing::EngineTest {
 protected:
  // The Part's example: degree 1, one level-1 cell at (1, 1, 1), eight corner values, four coefficients.
  void make_example(SparseGrid& grid) {
    // Degree 1 gives (1 + 1)^2 = 4 coefficients for the one cell, and a single level-1 cell has 8
    // distinct corners, so every array is exactly as long as validation wants.
    grid.mShDegree = 1;
    grid.mCenter = float3(1.0f, 2.0f, 3.0f);
    grid.mLightFieldParam = -7;
    grid.mExtent = 2.0f;
    // At level 1 the code shifted right by 3 x 15 = 45 leaves the triple 0b111, so the cell is at
    // (1, 1, 1).
    EXPECT_TRUE(grid.mCellCodes.push_back(0xE00000000000ull));
    EXPECT_TRUE(grid.mCellLevels.push_back(1));
    for (int j = 0; j < 8; ++j) EXPECT_TRUE(grid.mCornerValues.push_back(0.125f * j));
    for (int e = 0; e < 4; ++e) EXPECT_TRUE(grid.mShCoefficients.push_back(float3(0.1f * e, 0.2f * e, 0.3f * e)));
  }

  // Written through serialize_append; the copy into a std::vector lets the tests compare and edit
  // the bytes.
  std::vector<uint8_t> bytes_of(const SparseGrid& grid) {
    Vector<uint8_t> out(heap());
    EXPECT_TRUE(grid.serialize_append(out));
    return std::vector<uint8_t>(out.begin(), out.end());
  }
};

template <typename T>
T load_at(const std::vector<uint8_t>& bytes, size_t offset) {
  // memcpy because fields sit at odd offsets such as 41 and 77, where reading through a cast
  // pointer would be misaligned.
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

TEST_F(SparseGridTest, ExampleFileIs129BytesInFieldOrder) {
  SparseGrid grid(heap());
  make_example(grid);
  // 40 + 8 x 1 code + 1 level byte + 4 x 8 corners + 12 x 4 coefficients = 129.
  EXPECT_EQ(grid.serialized_size(), 129u);
  const std::vector<uint8_t> bytes = bytes_of(grid);
  ASSERT_EQ(bytes.size(), 129u);
  EXPECT_EQ(load_at<uint32_t>(bytes, 0), 1u);
  EXPECT_EQ(load_at<float>(bytes, 4), 1.0f);
  EXPECT_EQ(load_at<float>(bytes, 12), 3.0f);
  EXPECT_EQ(load_at<int32_t>(bytes, 16), -7);
  EXPECT_EQ(load_at<float>(bytes, 20), 2.0f);
  // After the 24-byte header each array is its u32 count then its elements: codes from 28, level
  // count at 36 and the level byte at 40, corner count at 41 and values from 45, coefficient count
  // at 77 and float3s from 81.
  EXPECT_EQ(load_at<uint32_t>(bytes, 24), 1u);
  EXPECT_EQ(load_at<uint64_t>(bytes, 28), 0xE00000000000ull);
  EXPECT_EQ(load_at<uint32_t>(bytes, 36), 1u);
  EXPECT_EQ(bytes[40], 1u);
  EXPECT_EQ(load_at<uint32_t>(bytes, 41), 8u);
  EXPECT_EQ(load_at<float>(bytes, 45 + 7 * 4), 0.875f);
  EXPECT_EQ(load_at<uint32_t>(bytes, 77), 4u);
  // Coefficient 3, third float of its float3: 81 + 3 x 12 + 8.
  EXPECT_EQ(load_at<float>(bytes, 81 + 3 * 12 + 8), 0.3f * 3);

  SparseGrid back(heap());
  CapturingLogger log;
  ASSERT_EQ(read_sparse_grid_bytes(bytes.data(), 129, back), EAssetResult::Success);
  // A whole file reads without a single fit report.
  EXPECT_TRUE(log.messages.empty());
  EXPECT_EQ(back.mShDegree, 1u);
  EXPECT_EQ(back.mCenter, grid.mCenter);
  EXPECT_EQ(back.mLightFieldParam, -7);
  EXPECT_EQ(back.mExtent, 2.0f);
  // Writing the read grid back reproduces the bytes exactly.
  EXPECT_EQ(bytes_of(back), bytes);
  EXPECT_EQ(back.cell_coords(0), (uint3{1, 1, 1}));
}

TEST_F(SparseGridTest, SerializeIntoExactSpanMatchesAppend) {
  SparseGrid grid(heap());
  make_example(grid);
  std::vector<uint8_t> span(grid.serialized_size());
  ByteStream stream(span.data(), static_cast<uint32_t>(span.size()));
  uint32_t offset = 0;
  CapturingLogger log;
  EXPECT_TRUE(grid.serialize(stream, offset));
  EXPECT_EQ(offset, 129u);
  EXPECT_TRUE(log.messages.empty());
  EXPECT_EQ(span, bytes_of(grid));
}

TEST_F(SparseGridTest, SerializeIntoShortSpanStopsInsideIt) {
  SparseGrid grid(heap());
  make_example(grid);
  std::vector<uint8_t> span(129 + 16, 0xAB);  // 16 guard bytes after a span one byte short
  // The stream sees 128 bytes; the coefficient array would end at 129, so its element test refuses
  // it, and the guard bytes from 128 on show nothing was written past the stream.
  ByteStream stream(span.data(), 128);
  uint32_t offset = 0;
  CapturingLogger log;
  EXPECT_FALSE(grid.serialize(stream, offset));
  EXPECT_TRUE(log.saw(kElementFitText));
  for (size_t i = 128; i < span.size(); ++i) EXPECT_EQ(span[i], 0xAB) << i;
}

TEST_F(SparseGridTest, DeserializeRawReadsWhatSerializeWrote) {
  SparseGrid grid(heap());
  make_example(grid);
  const std::vector<uint8_t> bytes = bytes_of(grid);
  SparseGrid back(heap());
  const uint8_t* cursor = bytes.data();
  back.deserialize_raw(cursor);
  // The raw read advances the cursor by exactly the file size.
  EXPECT_EQ(cursor, bytes.data() + bytes.size());
  EXPECT_EQ(bytes_of(back), bytes);
}

struct CodeCase {
  uint32_t x, y, z, level;
  uint64_t code;
};

TEST_F(SparseGridTest, CellCodesAtEveryLevel) {
  // At level 2 the code shifted right by 42 leaves two triples, the higher from bit 1 of each
  // coordinate and the lower from bit 0: x = 2, y = 1 gives 100 then 010, that is 0x22; at level
  // 16, x = 0x8001 sets bit 47 from its bit 15 and the value 4 from its bit 0.
  const CodeCase cases[] = {
      {1, 0, 0, 16, 4},
      {0, 1, 0, 16, 2},
      {0, 0, 1, 16, 1},
      {1, 0, 0, 1, 0x800000000000ull},
      {1, 1, 1, 1, 0xE00000000000ull},
      {0, 0, 0, 1, 0},
      {65535, 65535, 65535, 16, 0xFFFFFFFFFFFFull},
      {3, 0, 0, 2, 0x24ull << 42},          // x = 0b11: triple 100 at both depths
      {2, 1, 0, 2, 0x22ull << 42},          // first choice x (100), then y (010)
      {0x8001, 0, 0, 16, 0x800000000004ull},  // highest and lowest triple
  };
  for (const CodeCase& c : cases) {
    EXPECT_EQ(encode_cell_code(c.x, c.y, c.z, c.level), c.code) << c.x << "," << c.y << "," << c.z << " L" << c.level;
    uint3 decoded;
    EXPECT_TRUE(decode_cell_code(c.code, c.level, decoded));
    EXPECT_EQ(decoded, (uint3{c.x, c.y, c.z})) << std::hex << c.code;
    // Bits above bit 47 are ignored.
    EXPECT_TRUE(decode_cell_code(c.code | 0xABCD000000000000ull, c.level, decoded));
    EXPECT_EQ(decoded, (uint3{c.x, c.y, c.z})) << std::hex << c.code;
  }
}

TEST_F(SparseGridTest, CellCoordsOfLevelZeroAndAboveSixteen) {
  SparseGrid grid(heap());
  // Level 0 answers zeros silently even for an all-ones code, so the level, not the code, decides.
  EXPECT_TRUE(grid.mCellCodes.push_back(0xFFFFFFFFFFFFull));
  EXPECT_TRUE(grid.mCellLevels.push_back(0));
  EXPECT_TRUE(grid.mCellCodes.push_back(0xFFFFFFFFFFFFull));
  // Level 17 would need a shift of 3 x (16 - 17), so cell_coords reports and answers zeros
  // instead.
  EXPECT_TRUE(grid.mCellLevels.push_back(17));
  CapturingLogger log;
  EXPECT_EQ(grid.cell_coords(0), (uint3{0, 0, 0}));
  EXPECT_TRUE(log.messages.empty());
  EXPECT_EQ(grid.cell_coords(1), (uint3{0, 0, 0}));  // refused before any shift
  EXPECT_TRUE(log.saw("Sparse grid: cell level above 16."));
  log.clear();
  EXPECT_EQ(grid.cell_coords(2), (uint3{0, 0, 0}));  // no such cell
  // An index past the cells reports exactly once.
  EXPECT_EQ(log.messages.size(), 1u);
}

struct CenterCase {
  float3 gridCenter;
  float extent;
  CellSpec cell;
  float3 center;
  float edge;
};

TEST_F(SparseGridTest, CellCentreAndEdge) {
  // The cases trace to edge = extent / 2^L and centre = grid centre - extent / 2 + (coordinate +
  // 0.5) x edge: extent 8, level 1, x = 1 around a centre x of 10 gives edge 4 and 10 - 4 + 6 =
  // 12.
  const CenterCase cases[] = {
      {{0, 0, 0}, 2.0f, {1, 1, 1, 1}, {0.5f, 0.5f, 0.5f}, 1.0f},
      {{0, 0, 0}, 2.0f, {0, 0, 0, 1}, {-0.5f, -0.5f, -0.5f}, 1.0f},
      {{0, 0, 0}, 2.0f, {0, 1, 3, 2}, {-0.75f, -0.25f, 0.75f}, 0.5f},
      {{10, -4, 2}, 8.0f, {1, 0, 1, 1}, {12, -6, 4}, 4.0f},
      {{0, 0, 0}, 65536.0f, {65535, 0, 1, 16}, {32767.5f, -32767.5f, -32766.5f}, 1.0f},
  };
  for (const CenterCase& c : cases) {
    SparseGrid grid(heap());
    grid.mCenter = c.gridCenter;
    grid.mExtent = c.extent;
    EXPECT_TRUE(grid.mCellCodes.push_back(encode_cell_code(c.cell.x, c.cell.y, c.cell.z, c.cell.level)));
    EXPECT_TRUE(grid.mCellLevels.push_back(static_cast<uint8_t>(c.cell.level)));
    float3 center;
    float edge = 0;
    grid.cell_center(0, center, edge);
    EXPECT_EQ(center, c.center) << c.cell.x << "," << c.cell.y << "," << c.cell.z << " L" << c.cell.level;
    EXPECT_EQ(edge, c.edge);
  }
}

TEST_F(SparseGridTest, TwoNeighbouringCellsShareFourCorners) {
  SparseGrid grid(heap());
  testing::fill_grid(grid, {{0, 0, 0, 1}, {1, 0, 0, 1}});
  // Two level-1 cells sharing a face have 8 + 8 - 4 = 12 distinct corners, one value each.
  EXPECT_EQ(grid.mCornerValues.size(), 12u);
  Vector<uint32_t> corners(heap());
  uint32_t distinct = 0;
  // corners holds 8 numbers per cell, corner j of cell c at 8c + j, and distinct receives how many
  // different numbers were given out.
  ASSERT_TRUE(build_corner_indices(grid, corners, &distinct));
  EXPECT_EQ(distinct, 12u);
  // The shared face: corners 4..7 of the first cell are corners 0..3 of the second.
  for (uint32_t j = 0; j < 4; ++j) EXPECT_EQ(corners[4 + j], corners[8 + j]) << j;
}

// A grid without cells is 40 bytes; its last (empty) array sits at the very end, so the element test of that
// array reports once and reads nothing, and the grid still loads.
TEST_F(SparseGridTest, EmptyLastArrayReportsOnceAndLoads) {
  SparseGrid grid(heap());
  grid.mExtent = 4.0f;
  // With every array empty only the counts follow the header: 24 + 4 x 4 = 40 bytes, the
  // coefficient count at 36 ending at 40.
  EXPECT_EQ(grid.serialized_size(), 40u);
  std::vector<uint8_t> span(40);
  ByteStream out(span.data(), 40);
  uint32_t offset = 0;
  CapturingLogger log;
  EXPECT_TRUE(grid.serialize(out, offset));
  EXPECT_EQ(offset, 40u);
  // Only the last empty array starts at offset 40, equal to the stream size, so it alone fails the
  // offset test; the earlier empty arrays start inside the stream and pass.
  EXPECT_EQ(log.count(kElementFitText), 1u);
  EXPECT_EQ(log.messages.size(), 1u);
  EXPECT_EQ(span, bytes_of(grid));

  log.clear();
  SparseGrid back(heap());
  EXPECT_TRUE(back.mShCoefficients.push_back(float3(1.0f)));  // replaced by the empty array
  EXPECT_EQ(read_sparse_grid_bytes(span.data(), 40, back), EAssetResult::Success);
  EXPECT_EQ(log.count(kElementFitText), 1u);
  EXPECT_EQ(log.messages.size(), 1u);
  EXPECT_EQ(back.mExtent, 4.0f);
  EXPECT_EQ(back.cell_count(), 0u);
  EXPECT_EQ(back.mShCoefficients.size(), 0u);
}

// Bytes of the example grid after an edit.
struct BadFileCase {
  const char* what;
  void (*edit)(std::vector<uint8_t>&);
  const char* message;  // expected text, or null for a fit report
};

// Stores a u32 at a byte offset, for the edits that rewrite counts in place.
void store_u32(std::vector<uint8_t>& b, size_t offset, uint32_t v) { std::memcpy(b.data() + offset, &v, 4); }

TEST_F(SparseGridTest, FilesThatDoNotMakeAGridAreRefused) {
  // The cases without a message claim more bytes than remain (0x40000000 codes, 0xFFFFFFFF
  // corners, or a last byte missing), so an element fit test fails and the reader then reports
  // that the data ends.
  const BadFileCase cases[] = {
      {"degree 4", [](std::vector<uint8_t>& b) { store_u32(b, 0, 4); }, "Sparse grid: SH degree 4 is above 3."},
      {"level 0", [](std::vector<uint8_t>& b) { b[40] = 0; }, "Sparse grid: cell 0 has level 0, outside 1 to 16."},
      {"level 17", [](std::vector<uint8_t>& b) { b[40] = 17; }, "Sparse grid: cell 0 has level 17, outside 1 to 16."},
      {"degree 0 with four coefficients", [](std::vector<uint8_t>& b) { store_u32(b, 0, 0); },
       "Sparse grid: 4 SH coefficients for 1 cells of degree 0 (expected 1)."},
      {"two codes, one level",
       [](std::vector<uint8_t>& b) {
         // Raising the code count to 2 and inserting 8 zero bytes after the first code keeps every
         // later field readable, so the file reads whole and only the level count, still 1,
         // disagrees.
         store_u32(b, 24, 2);
         b.insert(b.begin() + 36, 8, 0);
       },
       "Sparse grid: 2 cell codes but 1 cell levels."},
      {"SH array one short",
       [](std::vector<uint8_t>& b) {
         // Count and bytes shrink together by one float3, so reading succeeds and validation
         // refuses the coefficient count.
         store_u32(b, 77, 3);
         b.resize(b.size() - 12);
       },
       "Sparse grid: 3 SH coefficients for 1 cells of degree 1 (expected 4)."},
      {"huge code count", [](std::vector<uint8_t>& b) { store_u32(b, 24, 0x40000000); }, nullptr},
      {"huge corner count", [](std::vector<uint8_t>& b) { store_u32(b, 41, 0xFFFFFFFF); }, nullptr},
      {"last byte missing", [](std::vector<uint8_t>& b) { b.pop_back(); }, nullptr},
  };
  SparseGrid example(heap());
  make_example(example);
  const std::vector<uint8_t> good = bytes_of(example);
  for (const BadFileCase& c : cases) {
    std::vector<uint8_t> bytes = good;
    c.edit(bytes);
    // The arrays live on an allocator that refuses anything larger than the file: a count is checked
    // against the bytes before the array grows.
    testing::CountingAllocator arrays;
    arrays.failAbove = bytes.size() + 64;
    {
      SparseGrid grid(&arrays);
      CapturingLogger log;
      EXPECT_EQ(read_sparse_grid_bytes(bytes.data(), static_cast<uint32_t>(bytes.size()), grid), EAssetResult::InvalidData) << c.what;
      if (c.message != nullptr) {
        EXPECT_TRUE(log.saw(c.message)) << c.what;
      } else {
        EXPECT_TRUE(log.saw(kElementFitText)) << c.what;
        EXPECT_TRUE(log.saw("Sparse grid: the data ends before the grid does.")) << c.what;
      }
    }
    // Once the grid's scope closes nothing allocated on arrays is left, even after a failed read.
    EXPECT_EQ(arrays.live, 0) << c.what;
  }
}

TEST_F(SparseGridTest, EveryTruncationIsRefused) {
  SparseGrid example(heap());
  make_example(example);
  const std::vector<uint8_t> good = bytes_of(example);
  // Every prefix from 0 to 128 bytes stops at some count, value or element test, depending on
  // where the cut falls.
  for (uint32_t size = 0; size < good.size(); ++size) {
    SparseGrid grid(heap());
    CapturingLogger log;
    EXPECT_EQ(read_sparse_grid_bytes(good.data(), size, grid), EAssetResult::InvalidData) << size;
    const bool fitReported = log.saw(kCountFitText) || log.saw(kValueFitText) || log.saw(kElementFitText);
    EXPECT_TRUE(fitReported) << size;
  }
}

TEST_F(SparseGridTest, ReadsFilesAndMapsReaderFailures) {
  const std::filesystem::path dir = qor::testing::unique_temp_path("qor_sparse_grid_files");
  std::filesystem::create_directories(dir);
  SparseGrid example(heap());
  make_example(example);
  const std::vector<uint8_t> good = bytes_of(example);
  std::ofstream(dir / "grid.bin", std::ios::binary).write(reinterpret_cast<const char*>(good.data()), good.size());
  // The empty file exists, so it is refused as InvalidData, where the missing file maps to
  // UriNotFound.
  std::ofstream(dir / "empty.bin", std::ios::binary).close();

  SparseGrid grid(heap());
  EXPECT_EQ(read_sparse_grid_file((dir / "grid.bin").c_str(), grid), EAssetResult::Success);
  EXPECT_EQ(bytes_of(grid), good);
  SparseGrid missing(heap());
  EXPECT_EQ(read_sparse_grid_file((dir / "missing.bin").c_str(), missing), EAssetResult::UriNotFound);
  SparseGrid empty(heap());
  EXPECT_EQ(read_sparse_grid_file((dir / "empty.bin").c_str(), empty), EAssetResult::InvalidData);
  std::filesystem::remove_all(dir);
}

TEST_F(SparseGridTest, RadianceIsClampedPerChannel) {
  SparseGrid grid(heap());
  // Degree 1 with only coefficient 0 non-zero: 10 in the first channel, -10 in the second, 0 in
  // the third.
  testing::fill_grid(grid, {{0, 0, 0, 1}}, 1, [](uint32_t) { return 0.0f; },
                     [](uint32_t, uint32_t e) { return e == 0 ? float3(10.0f, -10.0f, 0.0f) : float3(0.0f); });
  const float3 r = grid.evaluate_radiance(0, float3(0, 0, 1));
  // The channel with all-zero coefficients comes out 0.5, while the 10 and -10 channels land
  // outside [0, 1] and clamp to 1 and 0.
  EXPECT_EQ(r, float3(1.0f, 0.0f, 0.5f));
  CapturingLogger log;
  // The grid has one cell, so index 1 answers zeros after exactly one report.
  EXPECT_EQ(grid.evaluate_radiance(1, float3(0, 0, 1)), float3(0.0f));  // no such cell
  EXPECT_EQ(log.messages.size(), 1u);
}

}  // namespace
}  // namespace qor
