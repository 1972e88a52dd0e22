// Tests of the lut kind through the asset database: the shared colour grade loads as a 16-cube RGBA32F
// texture equal to the file's rows with alpha 1, a 33-cube gives the payload size the record counts, and
// every refusal (1D first table, upper-case extension, half floats, four channels, no table, missing file)
// ends Failed with its message and nothing held. The fixture checks that every block came back.
#include "assets/lut_kind.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "assets/testing/fake_kinds.h"
#include "assets/testing/lut_files.h"
#include "assets/texture_asset.h"
#include "core/testing/temp_path.h"

namespace qor {
namespace {

using testing::CapturingLogger;
using testing::SmcubeBuilder;

// Folder of the shared LUT files; the colour-grade test and the shaper case build their paths by
// adding a file name to it.
const std::string kLutDir = std::string(QOR_SHARED_TESTDATA_DIR) + "/luts/";

// Each test gets the lut kind registered and its own fresh temporary folder, which holds the files
// the tests write and is removed before the base fixture tears down.
class LutKindTest : public testing::AssetTest {
 protected:
  void SetUp() override {
    AssetTest::SetUp();
    // The base SetUp runs first because registration needs the asset database, and
    // register_lut_kind returns false without one.
    ASSERT_TRUE(register_lut_kind());
    mDir = testing::unique_test_temp_path("qor_lut_kind");
    std::filesystem::create_directories(mDir);
  }
  void TearDown() override {
    std::filesystem::remove_all(mDir);
    AssetTest::TearDown();
  }
  // Reads a Ready asset's payload data as the TextureAsset that load_lut stored there.
  static const TextureAsset* texture_of(AssetId id) {
    return static_cast<const TextureAsset*>(db().get_asset_payload(id)->data);
  }
  std::filesystem::path mDir;
};

// The registry must hold exactly one step, named "load_lut", and must pair the kind with
// unload_lut.
TEST_F(LutKindTest, RegistersOneStepAndUnload) {
  const Vector<AssetStep>* steps = db().find_steps(EAssetType::Lut);
  ASSERT_NE(steps, nullptr);
  ASSERT_EQ(steps->size(), 1u);
  EXPECT_STREQ(lookup_string((*steps)[0].nameId), "load_lut");
  ASSERT_NE(db().find_kind_desc(EAssetType::Lut), nullptr);
  EXPECT_EQ(db().find_kind_desc(EAssetType::Lut)->unload, unload_lut);
}

TEST_F(LutKindTest, ColourGradeLoadsAsSixteenCubeTexture) {
  const std::string path = kLutDir + "tinyglade-Cold_Ice.cube";
  const AssetId id = request(path.c_str(), EAssetType::Lut, true);
  ASSERT_EQ(status(id), EAssetStatus::Ready);
  // 16^3 = 4096 texels of 16 bytes each is 65536 pixel bytes, plus the 56-byte record gives 65592.
  EXPECT_EQ(db().get_asset_payload(id)->size, 16u * 16 * 16 * 16 + 56);
  const TextureAsset* t = texture_of(id);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->format, ETextureFormat::RGBA32_Float);
  EXPECT_EQ(uint32_t(t->format), 43u);
  EXPECT_EQ(t->dimension, ETextureDimension::Tex3D);
  EXPECT_EQ(t->width, 16u);
  EXPECT_EQ(t->height, 16u);
  EXPECT_EQ(t->depth, 16u);
  EXPECT_EQ(t->mips, 1u);
  ASSERT_EQ(t->pixels.size(), 16u * 16 * 16 * 16);
  // The file's rows, read independently; texel (r, g, b) is row r + 16 g + 256 b.
  std::ifstream in(path);
  std::string keyword;
  int size = 0;
  in >> keyword >> size;
  std::vector<float> rows;
  // After the size line, every remaining token is read as a float, so this relies on the file
  // having no header lines after LUT_3D_SIZE; 4096 rows of three give 12288.
  for (float v; in >> v;) rows.push_back(v);
  ASSERT_EQ(rows.size(), 4096u * 3);
  for (uint32_t b = 0; b < 16; ++b)
    for (uint32_t g = 0; g < 16; ++g)
      for (uint32_t r = 0; r < 16; ++r) {
        // Red varies fastest, so for example texel (1, 2, 3) is row 1 + 32 + 768 = 801.
        const uint32_t i = r + 16 * g + 256 * b;
        const float4 texel = load_f4(*t, r, g, b);
        ASSERT_EQ(texel.x, rows[i * 3]) << i;
        ASSERT_EQ(texel.y, rows[i * 3 + 1]) << i;
        ASSERT_EQ(texel.z, rows[i * 3 + 2]) << i;
        ASSERT_EQ(texel.w, 1.0f) << i;
      }
  // Unloading goes back to Created and leaves a null payload, which shows unload_lut ran.
  db().unload_asset(id, true);
  EXPECT_EQ(status(id), EAssetStatus::Created);
  EXPECT_EQ(db().get_asset_info(id)->payload.data, nullptr);
}

TEST_F(LutKindTest, SizeThirtyThreeGivesItsPayloadSize) {
  const std::string path = testing::write_test_file(mDir, "big.cube", testing::identity_cube_text(33));
  const AssetId id = request(path.c_str(), EAssetType::Lut, true);
  ASSERT_EQ(status(id), EAssetStatus::Ready);
  // 33^3 = 35937 texels times 16 bytes is 574992, and adding the 56-byte record gives 575048.
  EXPECT_EQ(db().get_asset_payload(id)->size, 575048u);
  const TextureAsset* t = texture_of(id);
  EXPECT_EQ(t->width * t->height * t->depth, 33u * 33 * 33);
  // The identity cube maps the corner (32, 0, 32) of a 33-wide grid to (32/32, 0, 32/32) = (1, 0,
  // 1).
  const float4 corner = load_f4(*t, 32, 0, 32);
  EXPECT_EQ(corner.x, 1.0f);
  EXPECT_EQ(corner.y, 0.0f);
  EXPECT_EQ(corner.z, 1.0f);
  EXPECT_EQ(corner.w, 1.0f);
}

TEST_F(LutKindTest, SmcubeFloatTableLoadsWithAlphaOne) {
  std::vector<float> rows(24);
  // The values run from -5 to 18, so every channel of every entry differs and negative values are
  // covered.
  for (size_t i = 0; i < rows.size(); ++i) rows[i] = float(i) - 5.0f;
  const std::string path =
      testing::write_test_file(mDir, "ramp.smcube", SmcubeBuilder().table(3, 3, 0, 2, 2, 2, rows).bytes());
  const AssetId id = request(path.c_str(), EAssetType::Lut, true);
  ASSERT_EQ(status(id), EAssetStatus::Ready);
  const TextureAsset* t = texture_of(id);
  for (uint32_t i = 0; i < 8; ++i) {
    // The index i splits into r = i & 1, g = (i >> 1) & 1 and b = i >> 2; for example, i = 6 gives
    // (0, 1, 1).
    const float4 texel = load_f4(*t, i & 1, (i >> 1) & 1, i >> 2);
    EXPECT_EQ(texel.x, rows[i * 3]);
    EXPECT_EQ(texel.y, rows[i * 3 + 1]);
    EXPECT_EQ(texel.z, rows[i * 3 + 2]);
    EXPECT_EQ(texel.w, 1.0f);
  }
}

TEST_F(LutKindTest, RefusedFilesFailWithTheirMessage) {
  struct Case { std::string file; std::string bytes; std::string message; };
  const std::string shaper = kLutDir + "synthetic/shaper_3d.cube";
  const std::string cube = testing::identity_cube_text(2);
  const std::vector<uint8_t> half = SmcubeBuilder().table(3, 3, 1, 2, 2, 2, {}).bytes();
  const std::vector<uint8_t> four = SmcubeBuilder().table(4, 3, 0, 2, 2, 2, {}).bytes();
  const std::vector<uint8_t> oneD = SmcubeBuilder().table(3, 1, 0, 8, 1, 1, {}).bytes();
  // An empty file name selects the shared shaper file, whose message already holds its full path.
  // "upper.CUBE" fails because the extension match is case-sensitive. "empty.cube" parses with no
  // tables. "broken.cube" declares 8 rows, which need at least 40 characters, but only "0 0 0\n"
  // follows, so the reader refuses it.
  const Case cases[] = {
      {"", "", "Only 3D LUTs are supported (got 1D): " + shaper},  // the shared shaper file, read in place
      {"line.cube", "LUT_1D_SIZE 2\n0 0 0\n1 1 1\n", "Only 3D LUTs are supported (got 1D): "},
      {"upper.CUBE", cube, "Failed to load LUT from file: "},
      {"half.smcube", std::string(half.begin(), half.end()), "Only Float32 LUTs are supported: "},
      {"four.smcube", std::string(four.begin(), four.end()), "Only 3-channel LUTs are supported (got 4 channels): "},
      {"line.smcube", std::string(oneD.begin(), oneD.end()), "Only 3D LUTs are supported (got 1D): "},
      {"empty.cube", "# no table here\n", "LUT file contains no entries: "},
      {"broken.cube", "LUT_3D_SIZE 2\n0 0 0\n", "Failed to load LUT from file: "},
  };
  for (const Case& c : cases) {
    const std::string path = c.file.empty() ? shaper : testing::write_test_file(mDir, c.file, c.bytes);
    const std::string message = c.file.empty() ? c.message : c.message + path;
    // Each case gets a fresh logger, so the message check looks only at that request's output.
    CapturingLogger log;
    const AssetId id = request(path.c_str(), EAssetType::Lut, true);
    EXPECT_EQ(status(id), EAssetStatus::Failed) << message;
    EXPECT_EQ(db().get_asset_info(id)->result, EAssetResult::InvalidData) << message;
    EXPECT_EQ(db().get_asset_info(id)->payload.data, nullptr) << message;
    EXPECT_TRUE(log.saw(message)) << message;
    // The failed asset is released before the next case is requested.
    db().release_asset(id, true);
  }
  CapturingLogger log;
  const std::string missing = (mDir / "missing.cube").string();
  EXPECT_EQ(status(request(missing.c_str(), EAssetType::Lut, true)), EAssetStatus::Failed);
  // Here read_file fails, so load_lut logs its generic message with the path.
  EXPECT_TRUE(log.saw("Failed to load LUT from file: " + missing));
}

TEST_F(LutKindTest, UnloadOfEmptyPayloadDoesNothing) {
  // A default AssetInfo has a null payload, so unload_lut takes its early return.
  AssetInfo info;
  EXPECT_EQ(unload_lut("x.cube", &info), EAssetResult::Success);
  EXPECT_EQ(info.payload.data, nullptr);
  EXPECT_EQ(info.payload.size, 0u);
}

}  // namespace
}  // namespace qor
