// Tests of the ibl kind through the asset database: the runtime texture names; a long-lat HDR and a column of
// cube faces baked on the software driver into Ready textures, CDF and SH of the expected sizes; layouts that
// are refused release both textures; unreadable and undecodable files fail with an empty payload; without a
// device every bake refuses and nothing is left behind; releasing the ibl asset releases its textures. The
// fixtures check at teardown that shutdown leaves no block behind.
#include "assets/ibl_kind.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "assets/asset_db.h"
#include "assets/image_decoding.h"
#include "assets/testing/ibl_fixtures.h"
#include "assets/testing/texture_assets_fixture.h"
#include "assets/texture_asset.h"
#include "assets/texture_kind.h"
#include "assets/texture_processor.h"
#include "core/allocators.h"
#include "core/scene_assets.h"
#include "core/testing/temp_path.h"
#include "core/testing/test_logger.h"

namespace qor {
namespace {

using testing::CapturingLogger;

TEST(IblNames, RuntimeTexturesAreNamedAfterTheIblIdentifierInUpperCaseHex) {
  char radiance[25];
  char prefiltered[25];
  ibl_radiance_name(0x0123456789ABCDEFull, radiance);
  ibl_prefiltered_name(0x0123456789ABCDEFull, prefiltered);
  EXPECT_STREQ(radiance, "ibl_rad:0123456789ABCDEF");
  EXPECT_STREQ(prefiltered, "ibl_pre:0123456789ABCDEF");
  ibl_radiance_name(0xFEDCBA98ull, radiance);
  EXPECT_STREQ(radiance, "ibl_rad:00000000FEDCBA98");
}

// A gentle sky: brighter above, a warm band along the horizon.
float3 sky(uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
  const float v = (y + 0.5f) / h;
  const float u = (x + 0.5f) / w;
  return {0.5f + v * 0.5f, 0.4f + 0.2f * u, 0.3f + v * 0.3f};
}

#ifdef QOR_RESOURCES_DIR

class IblKindTest : public testing::IblGpuTest {
 protected:
  void SetUp() override {
    IblGpuTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_TRUE(testing::start_texture_assets(memory_globals::get_system_allocator(), QOR_RESOURCES_DIR, device));
    mDir = testing::unique_test_temp_path("qor_ibl");
    std::filesystem::create_directories(mDir);
  }
  void TearDown() override {
    testing::stop_texture_assets();
    if (!mDir.empty()) std::filesystem::remove_all(mDir);
    IblGpuTest::TearDown();
  }

  static AssetDB& db() { return *AssetDB::get(); }
  std::string path(const std::string& name) const { return (mDir / name).string(); }
  AssetId load(const std::string& name, EEnvMapLayout layout) {
    return db().request_asset(name.c_str(), EAssetType::Ibl, -1, kEmptyAssetPayload, uint32_t(layout), true);
  }
  static AssetId texture_id(const char* name) { return asset_id_of(name, EAssetType::Texture, -1); }
  static const TextureAsset* texture(AssetId id) {
    return static_cast<const TextureAsset*>(db().get_asset_payload(id)->data);
  }

  std::filesystem::path mDir;
};

struct BakeCase {
  const char* file;
  uint32_t width, height;
  EEnvMapLayout layout;
  uint32_t side;  // of the two textures
};

TEST_F(IblKindTest, EnvironmentImagesBakeIntoReadyTexturesCdfAndSh) {
  const BakeCase cases[] = {
      {"sky_longlat.hdr", 256, 128, EEnvMapLayout::LongLat, 256},
      {"sky_column.hdr", 64, 384, EEnvMapLayout::Column, 64},
  };
  for (const BakeCase& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string file = path(c.file);
    testing::write_hdr(file, c.width, c.height, [&](uint32_t x, uint32_t y) { return sky(x, y, c.width, c.height); });
    CapturingLogger logger(uint8_t(ELogLevel::Error) | uint8_t(ELogLevel::Warning));
    const AssetId id = load(file, c.layout);
    ASSERT_NE(id, 0u);
    EXPECT_EQ(db().get_asset_info(id)->status, EAssetStatus::Ready);
    for (const auto& m : logger.messages) ADD_FAILURE() << m.text;
    const auto* ibl = static_cast<const IblAsset*>(db().get_asset_payload(id)->data);
    ASSERT_NE(ibl, nullptr);

    char radianceName[25];
    char prefilteredName[25];
    ibl_radiance_name(make_asset_id(file.c_str(), EAssetType::Ibl, -1), radianceName);
    ibl_prefiltered_name(make_asset_id(file.c_str(), EAssetType::Ibl, -1), prefilteredName);
    EXPECT_EQ(ibl->radiance, texture_id(radianceName));
    EXPECT_EQ(ibl->prefiltered, texture_id(prefilteredName));
    for (AssetId t : {ibl->radiance, ibl->prefiltered}) {
      EXPECT_EQ(db().get_asset_info(t)->status, EAssetStatus::Ready);
      const TextureAsset* tex = texture(t);
      ASSERT_NE(tex, nullptr);
      EXPECT_EQ(tex->format, ETextureFormat::RGBA16_Float);
      EXPECT_EQ(tex->dimension, ETextureDimension::Tex2D);
      EXPECT_EQ(tex->width, c.side);
      EXPECT_EQ(tex->height, c.side);
      EXPECT_EQ(tex->mips, 7u);
      EXPECT_EQ(tex->pixels.size(), mip_chain_size(c.side, 7));
    }
    EXPECT_EQ(ibl->cdf.size(), 34960u);
    EXPECT_EQ(ibl->sh.size(), 54u);
    EXPECT_EQ(db().get_asset_info(id)->payload.size,
              texture(ibl->radiance)->serialized_size() + texture(ibl->prefiltered)->serialized_size() + 34960 + 72);
    const Vector<AssetId>* children = db().find_children(id);
    ASSERT_NE(children, nullptr);
    EXPECT_EQ(children->size(), 2u);

    // The sky is brighter above: the SH's y term is positive, its DC term the mean radiance times 2 sqrt(pi).
    const std::vector<float3> sh = testing::sh_coefficients(ibl->sh);
    EXPECT_GT(sh[0].x, 0.5f * 3.5449077f);
    EXPECT_LT(sh[0].x, 1.0f * 3.5449077f);
    EXPECT_GT(sh[1].x, 0.05f);

    // Releasing the ibl asset releases its two textures.
    const AssetId radiance = ibl->radiance;
    const AssetId prefiltered = ibl->prefiltered;
    db().release_asset(id, true);
    EXPECT_EQ(db().find_entry(id), nullptr);
    EXPECT_EQ(db().find_entry(radiance), nullptr);
    EXPECT_EQ(db().find_entry(prefiltered), nullptr);
  }
}

struct RefusedCase {
  const char* file;
  uint32_t width, height;
  EEnvMapLayout layout;
  const char* message;
};

// Refused layouts fail the conversion: both textures are released (the ibl asset stays, Failed, holding
// nothing) and the shutdown leak check stays clean.
TEST_F(IblKindTest, ARefusedLayoutFailsAndReleasesBothTextures) {
  const RefusedCase cases[] = {
      {"row.hdr", 384, 64, EEnvMapLayout::Row, "IBL conversion only supports longlat layout for now."},
      {"cross.hdr", 64, 64, EEnvMapLayout::VerticalCross, "IBL conversion only supports longlat layout for now."},
      {"short_column.hdr", 64, 256, EEnvMapLayout::Column, nullptr},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string file = path(c.file);
    testing::write_hdr(file, c.width, c.height, [&](uint32_t x, uint32_t y) { return sky(x, y, c.width, c.height); });
    CapturingLogger logger;
    const AssetId id = load(file, c.layout);
    ASSERT_NE(id, 0u);
    EXPECT_EQ(db().get_asset_info(id)->status, EAssetStatus::Failed);
    EXPECT_EQ(db().get_asset_info(id)->result, EAssetResult::InvalidData);
    EXPECT_EQ(db().get_asset_info(id)->payload.data, nullptr);
    if (c.message != nullptr) {
      EXPECT_TRUE(logger.saw(c.message));
    } else {
      EXPECT_TRUE(logger.saw("IBL column layout needs six square faces (height = 6 x width), got 64 x 256: " + file));
    }
    char radianceName[25];
    char prefilteredName[25];
    ibl_radiance_name(id, radianceName);
    ibl_prefiltered_name(id, prefilteredName);
    EXPECT_EQ(db().find_entry(texture_id(radianceName)), nullptr);
    EXPECT_EQ(db().find_entry(texture_id(prefilteredName)), nullptr);
    const Vector<AssetId>* children = db().find_children(id);
    EXPECT_TRUE(children == nullptr || children->size() == 0u);
    db().release_asset(id, true);
    EXPECT_EQ(db().find_entry(id), nullptr);
  }
}

struct BadFileCase {
  const char* file;
  const char* bytes;  // null: no file
  EAssetResult result;
};

TEST_F(IblKindTest, UnreadableAndUndecodableFilesFailWithAnEmptyPayload) {
  const BadFileCase cases[] = {
      {"missing.hdr", nullptr, EAssetResult::UriNotFound},
      // The decoder's own result for bytes it cannot decode.
      {"garbage.hdr", "#?RADIANCE\nthis is not an image", EAssetResult::AssetNotFound},
      {"garbage.png", "\x89PNG\r\n\x1a\n broken", EAssetResult::AssetNotFound},
  };
  for (const BadFileCase& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string file = path(c.file);
    if (c.bytes != nullptr) std::ofstream(file, std::ios::binary) << c.bytes;
    CapturingLogger logger;
    const AssetId id = load(file, EEnvMapLayout::LongLat);
    ASSERT_NE(id, 0u);
    EXPECT_EQ(db().get_asset_info(id)->status, EAssetStatus::Failed);
    EXPECT_EQ(db().get_asset_info(id)->result, c.result);
    EXPECT_EQ(db().get_asset_info(id)->payload.data, nullptr);
    EXPECT_EQ(db().get_asset_info(id)->payload.size, 0u);
  }
}

// An 8-bit panorama is decoded as sRGB, so its texels reach the radiance map linearised.
TEST_F(IblKindTest, An8BitPanoramaIsReadAsSrgb) {
  const std::string file = path("grey.png");
  std::vector<uint8_t> pixels(64 * 32 * 3, 128);
  ASSERT_TRUE(write_image_png(file.c_str(), 64, 32, 3, pixels.data(), 64 * 3));
  const AssetId id = load(file, EEnvMapLayout::LongLat);
  ASSERT_EQ(db().get_asset_info(id)->status, EAssetStatus::Ready);
  const auto* ibl = static_cast<const IblAsset*>(db().get_asset_payload(id)->data);
  ASSERT_NE(ibl, nullptr);
  const TextureAsset* radiance = texture(ibl->radiance);
  ASSERT_NE(radiance, nullptr);
  EXPECT_EQ(radiance->width, 64u);
  const float expected = srgb_to_linear(128.0f / 255.0f);  // 0.2158
  for (uint32_t y = 0; y < 64; y += 3)
    for (uint32_t x = 0; x < 64; x += 3) ASSERT_NEAR(testing::chain_texel(*radiance, 0, x, y).x, expected, 2e-3f);
}

#endif  // QOR_RESOURCES_DIR

// The texture kinds started without a device (no texture processor work possible): the conversion refuses
// without touching the GPU, and both textures are released.
class IblWithoutDeviceTest : public testing::TextureAssetsTest {};

TEST_F(IblWithoutDeviceTest, EveryBakeRefusesAndNothingIsLeft) {
  const std::string file = path("sky.hdr");
  testing::write_hdr(file, 64, 32, [](uint32_t x, uint32_t y) { return sky(x, y, 64, 32); });
  ASSERT_NE(TextureProcessor::instance(), nullptr);
  EXPECT_EQ(TextureProcessor::instance()->mDevice, nullptr);
  CapturingLogger logger;
  const AssetId id = db().request_asset(file.c_str(), EAssetType::Ibl, -1, kEmptyAssetPayload, 0, true);
  ASSERT_NE(id, 0u);
  EXPECT_EQ(status(id), EAssetStatus::Failed);
  EXPECT_TRUE(logger.saw("TextureProcessor: convert_env_map refused: the processor has no device, queue, command "
                         "buffer or shader."));
  char radianceName[25];
  ibl_radiance_name(id, radianceName);
  EXPECT_EQ(db().find_entry(asset_id_of(radianceName, EAssetType::Texture, -1)), nullptr);
  EXPECT_EQ(db().get_asset_info(id)->payload.data, nullptr);
}

// load_ibl on its own: an 8-bit image is decoded as sRGB whatever the flags, and the file's bytes are freed.
TEST_F(IblWithoutDeviceTest, TheLoadStepDecodesEightBitImagesAsSrgb) {
  const std::string file = path("grey.png");
  std::vector<uint8_t> pixels(16 * 8 * 3, 200);
  ASSERT_TRUE(write_image_png(file.c_str(), 16, 8, 3, pixels.data(), 16 * 3));
  AssetInfo info;
  info.type = EAssetType::Ibl;
  ASSERT_EQ(read_ibl(file.c_str(), &info, 0, 0), EAssetResult::Success);
  info.fileType = EFileType::Png;
  ASSERT_EQ(load_ibl(file.c_str(), &info, 0, 0), EAssetResult::Success);
  auto* image = static_cast<TextureAsset*>(info.payload.data);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->format, ETextureFormat::RGBA8_SRGB);
  EXPECT_EQ(image->width, 16u);
  EXPECT_EQ(image->height, 8u);
  EXPECT_EQ(info.payload.size, image->pixels.size() + 56);
  delete_object(db().mAllocator, image);  // the fixture's leak check covers the file bytes
}

TEST_F(IblWithoutDeviceTest, TheKindRegistersItsFourStepsInOrder) {
  const Vector<AssetStep>* steps = db().find_steps(EAssetType::Ibl);
  ASSERT_NE(steps, nullptr);
  const char* expected[] = {"read_ibl", "load_ibl", "convert_ibl", "process_ibl"};
  ASSERT_EQ(steps->size(), 4u);
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ((*steps)[i].nameId, intern_string(expected[i])) << expected[i];
  ASSERT_NE(db().find_kind_desc(EAssetType::Ibl), nullptr);
  EXPECT_EQ(db().find_kind_desc(EAssetType::Ibl)->unload, &unload_ibl);
}

}  // namespace
}  // namespace qor
