// Tests of TextureManager: the slot rule (dense, first-request order, id 0 none, the 512 cap), and upload on
// the software driver: the CDF buffer's size and contents, placeholders for textures that are not Ready or
// whose pixels do not fit, a cube whose faces are not square reported and given a placeholder, pixels given
// back except by runtime and embedded textures, samplers (a missing one gets the default), release leaving
// nothing alive, and a submission the GPU refuses failing the upload while the next upload carries everything.
#include "rendering/resources/texture_manager.h"

#include <gtest/gtest.h>

#include "assets/texture_kind.h"
#include "core/testing/memory_globals_fixture.h"
#include "core/testing/test_logger.h"
#include "gfx/vulkan/vk_test_hooks.h"
#include "rendering/resources/testing/render_asset_test_env.h"

namespace qor {
namespace {

using testing::CapturingLogger;
using testing::RenderAssetTest;

// The memory globals for the tests that need no device.
using TextureManagerSlots = testing::MemoryGlobalsTest;

TEST_F(TextureManagerSlots, FollowTheSlotRuleInEveryMap) {
  {
    TextureManager tm(memory_globals::get_system_allocator());
    using SlotFn = uint32_t (TextureManager::*)(AssetId);
    const SlotFn fns[] = {&TextureManager::texture_2d_slot, &TextureManager::texture_3d_slot,
                          &TextureManager::texture_cube_slot, &TextureManager::sampler_slot,
                          &TextureManager::cdf_slot};
    struct Case { AssetId id; uint32_t slot; };
    const AssetId A = 0xA1, B = 0xB2, C = 0xC3;
    const Case cases[] = {{A, 0}, {B, 1}, {A, 0}, {0, TextureManager::kNoSlot}, {C, 2}};
    for (SlotFn fn : fns) {
      for (const Case& c : cases) EXPECT_EQ((tm.*fn)(c.id), c.slot) << c.id;
    }
    EXPECT_EQ(tm.mTextureSlots2D.size(), 3u);
    tm.clear();
    for (SlotFn fn : fns) EXPECT_EQ((tm.*fn)(C), 0u);
  }
}

TEST_F(TextureManagerSlots, AreCappedAtTheBindlessSizeWithOneReport) {
  {
    TextureManager tm(memory_globals::get_system_allocator());
    CapturingLogger logger;
    for (uint32_t i = 0; i < TextureManager::kMaxSlots; ++i) ASSERT_EQ(tm.texture_2d_slot(1000 + i), i);
    EXPECT_TRUE(logger.messages.empty());
    EXPECT_EQ(tm.texture_2d_slot(5000), TextureManager::kNoSlot);
    EXPECT_EQ(tm.texture_2d_slot(5001), TextureManager::kNoSlot);
    EXPECT_EQ(tm.texture_2d_slot(1000 + 511), 511u);  // known ids keep their slots
    EXPECT_EQ(tm.sampler_slot(7), 0u);                // other maps are not affected
    ASSERT_EQ(logger.messages.size(), 1u) << logger.messages.back().text;
    EXPECT_EQ(logger.messages[0].level, ELogLevel::Error);
    EXPECT_EQ(tm.mTextureSlots2D.size(), TextureManager::kMaxSlots);
  }
}

class TextureManagerTest : public RenderAssetTest {
 protected:
  // The device texture holds the pixels of the stand-in "2d:4:4" (byte i = i * 7), read back from level 0.
  void expect_named_pixels_4x4(Texture* texture) {
    ASSERT_NE(texture, nullptr);
    GraphicsBuffer* readback = create_buffer(device, 64, 4, EBufferType::Readback, 0, "readback");
    run([&] { cmdb_copy_texture_to_buffer(cmd, texture, 0, 0, readback, 0); });
    const std::vector<uint8_t> bytes = read(readback, 64);
    for (uint32_t i = 0; i < 64; ++i) EXPECT_EQ(bytes[i], uint8_t(i * 7)) << i;
    destroy_buffer(readback);
  }
};

TEST_F(TextureManagerTest, NothingToUploadMakesAOneByteCdfBufferAndNoSampler) {
  TextureManager tm(memory_globals::get_system_allocator());
  tm.set_device(device);
  tm.sampler_slot(request("default_sampler", EAssetType::Sampler));
  EXPECT_TRUE(tm.upload(queue, cmd));
  ASSERT_NE(tm.cdf_buffer(), nullptr);
  EXPECT_EQ(tm.cdf_buffer()->mSize, 1u);
  EXPECT_EQ(tm.mCdfBufferBytes, 1u);
  EXPECT_EQ(tm.sampler_count(), 0u);
  EXPECT_EQ(tm.texture_2d_count(), 0u);
  EXPECT_EQ(device->mLiveBuffers.load(), 1u);
  tm.clear();
  tm.release();
  EXPECT_EQ(tm.cdf_buffer(), nullptr);
}

TEST_F(TextureManagerTest, CdfsLieBackToBackBySlot) {
  struct Case { uint32_t maps; uint64_t bytes; };
  const Case cases[] = {{1, 34960}, {2, 69920}};
  for (const Case& c : cases) {
    TextureManager tm(memory_globals::get_system_allocator());
    tm.set_device(device);
    std::vector<AssetId> ids;
    for (uint32_t i = 0; i < c.maps; ++i) {
      ids.push_back(request("ibl:34960:" + std::to_string(10 * i + 1), EAssetType::Ibl));
      ASSERT_EQ(tm.cdf_slot(ids.back()), i);
    }
    {
      CapturingLogger logger;
      EXPECT_TRUE(tm.upload(queue, cmd));
      for (const auto& m : logger.messages) ADD_FAILURE() << m.text;
    }
    ASSERT_NE(tm.cdf_buffer(), nullptr);
    EXPECT_EQ(tm.cdf_buffer()->mSize, c.bytes) << c.maps;
    // The last map's CDF starts at 34960 x its slot and holds its own bytes.
    const uint32_t last = c.maps - 1;
    const std::vector<uint8_t> head = read_device(tm.cdf_buffer(), uint64_t(34960) * last, 4);
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(head[i], uint8_t(i + 10 * last + 1)) << c.maps;
    tm.clear();
    tm.release();
    for (AssetId id : ids) AssetDB::get()->release_asset(id, true);
  }
}

TEST_F(TextureManagerTest, ACdfOfTheWrongSizeOrNotReadyIsReportedAndLeftZero) {
  TextureManager tm(memory_globals::get_system_allocator());
  tm.set_device(device);
  const AssetId shortCdf = request("ibl:100:5", EAssetType::Ibl);
  const AssetId missing = request("nothing", EAssetType::Ibl);
  ASSERT_EQ(tm.cdf_slot(shortCdf), 0u);
  ASSERT_EQ(tm.cdf_slot(missing), 1u);
  CapturingLogger logger;
  EXPECT_TRUE(tm.upload(queue, cmd));  // assets that cannot be used fail nothing: their slots read zeros
  EXPECT_EQ(logger.count("Texture Manager: The CDF has the wrong size."), 1u);
  EXPECT_EQ(logger.count(std::string("Failed to load asset: ") + lookup_string(missing)), 1u);
  EXPECT_EQ(tm.cdf_buffer()->mSize, 69920u);
  const std::vector<uint8_t> bytes = read_device(tm.cdf_buffer(), 0, 69920);
  for (uint8_t b : bytes) ASSERT_EQ(b, 0u);
  tm.clear();
  tm.release();
  AssetDB::get()->release_asset(shortCdf, true);
  AssetDB::get()->release_asset(missing, true);
}

TEST_F(TextureManagerTest, UploadFillsEverySlotAndGivesPixelsBack) {
  TextureManager tm(memory_globals::get_system_allocator());
  tm.set_device(device);
  AssetDB* db = AssetDB::get();
  const AssetId a = request("2d:4:2", EAssetType::Texture);
  const AssetId b = request("2d:2:2", EAssetType::Texture);
  const AssetId broken = request("not_a_texture", EAssetType::Texture);   // Failed
  const AssetId shortPixels = request("short:2:2", EAssetType::Texture);  // Ready, pixels do not fit
  const AssetId wrongKind = request("cube:2:2", EAssetType::Texture);     // asked for as 2D
  const AssetId later = request("2d:8:4", EAssetType::Texture, 0, false); // Created: loaded by upload
  const AssetId runtime = request("2d:1:1", EAssetType::Texture, uint32_t(ETextureFlags::Runtime));
  const AssetId embedded = request("2d:2:1", EAssetType::Texture, uint32_t(ETextureFlags::Embedded));
  const AssetId cube = request("cube:4:4", EAssetType::Texture);
  const AssetId notSquare = request("cube:8:4", EAssetType::Texture);
  const AssetId lut = request("3d:4", EAssetType::Texture);
  const AssetId sampler = request("default_sampler", EAssetType::Sampler);
  const AssetId missingSampler = request("missing_sampler", EAssetType::Sampler);
  const AssetId ids2d[] = {a, b, broken, shortPixels, wrongKind, later, runtime, embedded};
  for (uint32_t i = 0; i < 8; ++i) ASSERT_EQ(tm.texture_2d_slot(ids2d[i]), i);
  EXPECT_EQ(tm.texture_2d_slot(a), 0u);  // the same texture from two materials: one slot
  ASSERT_EQ(tm.texture_cube_slot(cube), 0u);
  ASSERT_EQ(tm.texture_cube_slot(notSquare), 1u);
  ASSERT_EQ(tm.texture_3d_slot(lut), 0u);
  ASSERT_EQ(tm.sampler_slot(sampler), 0u);
  ASSERT_EQ(tm.sampler_slot(missingSampler), 1u);

  CapturingLogger logger;
  EXPECT_TRUE(tm.upload(queue, cmd));  // placeholders for what cannot be used are no failure of the upload
  EXPECT_EQ(logger.count(std::string("Texture Cube: ") + lookup_string(notSquare) + " is not square."), 1u);
  EXPECT_EQ(logger.count(std::string("Failed to load texture: ") + lookup_string(broken)), 2u);  // sizing and upload passes
  EXPECT_EQ(logger.count("Rendering Scene: Failed to load sampler."), 1u);

  // Every slot holds an object; the placeholders are 1-texel textures of the list's kind.
  ASSERT_EQ(tm.texture_2d_count(), 8u);
  for (uint32_t i = 0; i < 8; ++i) ASSERT_NE(tm.textures_2d()[i], nullptr) << i;
  EXPECT_EQ(tm.textures_2d()[0]->mWidth, 4u);
  EXPECT_EQ(tm.textures_2d()[0]->mHeight, 2u);
  EXPECT_EQ(tm.textures_2d()[5]->mWidth, 8u);
  for (uint32_t i : {2u, 3u, 4u}) {
    EXPECT_EQ(tm.textures_2d()[i]->mWidth, 1u) << i;
    EXPECT_EQ(tm.textures_2d()[i]->mDepth, 1u) << i;
  }
  ASSERT_EQ(tm.texture_cube_count(), 2u);
  EXPECT_EQ(tm.textures_cube()[0]->mWidth, 4u);
  // Reported, and a placeholder in its slot: the device cannot make a cube of 8 x 4 faces.
  EXPECT_EQ(tm.textures_cube()[1]->mWidth, 1u);
  EXPECT_EQ(tm.textures_cube()[1]->mHeight, 1u);
  EXPECT_EQ(logger.count(std::string("Texture Manager: ") + lookup_string(notSquare) +
                         " does not describe its pixels as a texture of this list; a placeholder takes its slot."),
            1u);
  ASSERT_EQ(tm.texture_3d_count(), 1u);
  EXPECT_EQ(tm.textures_3d()[0]->mDepth, 4u);
  ASSERT_EQ(tm.sampler_count(), 2u);
  EXPECT_NE(tm.samplers()[0], nullptr);
  EXPECT_NE(tm.samplers()[1], nullptr);
  EXPECT_EQ(device->mLiveTextures.load(), 11u);
  EXPECT_EQ(device->mLiveSamplers.load(), 2u);
  EXPECT_EQ(device->mLiveBuffers.load(), 1u);  // the CDF buffer; the staging buffer is gone
  EXPECT_EQ(tm.cdf_buffer()->mSize, 1u);

  // Uploaded textures are back to Created, except the runtime and embedded ones, which keep their pixels.
  for (AssetId id : {a, b, later, cube, notSquare, lut}) EXPECT_EQ(testing::RenderAssetTest::status(id), EAssetStatus::Created);
  for (AssetId id : {runtime, embedded}) {
    EXPECT_EQ(status(id), EAssetStatus::Ready);
    EXPECT_NE(db->get_asset_payload(id)->data, nullptr);
  }

  tm.clear();
  tm.release();
  EXPECT_EQ(tm.texture_2d_count(), 0u);
  EXPECT_EQ(device->mLiveTextures.load(), 0u);
  EXPECT_EQ(device->mLiveSamplers.load(), 0u);
  EXPECT_EQ(device->mLiveBuffers.load(), 0u);
}

TEST_F(TextureManagerTest, TheTexturePixelsArriveOnTheDevice) {
  TextureManager tm(memory_globals::get_system_allocator());
  tm.set_device(device);
  const AssetId a = request("2d:4:4", EAssetType::Texture);
  ASSERT_EQ(tm.texture_2d_slot(a), 0u);
  ASSERT_TRUE(tm.upload(queue, cmd));
  expect_named_pixels_4x4(tm.textures_2d()[0]);
  tm.clear();
  tm.release();
}

// One asset per case, and the first submission of the upload refused: the upload answers false with the
// case's ERROR, its slot keeps a placeholder (or nothing when the placeholder's own upload was refused), and
// the next upload, with the switch reset, answers true with the real object.
TEST_F(TextureManagerTest, ARefusedSubmissionFailsTheUploadAndTheNextUploadCarriesIt) {
  using SlotFn = uint32_t (TextureManager::*)(AssetId);
  using ListFn = Texture* const* (TextureManager::*)() const;
  struct Case {
    const char* what;
    const char* asset;
    EAssetType type;
    SlotFn slot;
    ListFn list;          // null: the CDF buffer
    const char* error;    // after the asset's text, or whole for the CDF
    uint32_t failedWidth; // width in the slot after the refused upload; 0 for none
    uint32_t width;       // width in the slot after the next upload
  };
  const Case cases[] = {
      {"2D texture", "2d:4:2", EAssetType::Texture, &TextureManager::texture_2d_slot, &TextureManager::textures_2d,
       " was not uploaded; a placeholder takes its slot.", 1, 4},
      {"cube texture", "cube:4:4", EAssetType::Texture, &TextureManager::texture_cube_slot,
       &TextureManager::textures_cube, " was not uploaded; a placeholder takes its slot.", 1, 4},
      {"3D texture", "3d:4", EAssetType::Texture, &TextureManager::texture_3d_slot, &TextureManager::textures_3d,
       " was not uploaded; a placeholder takes its slot.", 1, 4},
      {"placeholder", "not_a_texture", EAssetType::Texture, &TextureManager::texture_2d_slot,
       &TextureManager::textures_2d, "", 0, 1},
      {"CDF", "ibl:34960:9", EAssetType::Ibl, &TextureManager::cdf_slot, nullptr,
       "Texture Manager: the upload of the CDFs was not carried out by the GPU.", 0, 0},
  };
  for (const Case& c : cases) {
    TextureManager tm(memory_globals::get_system_allocator());
    tm.set_device(device);
    const AssetId id = request(c.asset, c.type);
    ASSERT_EQ((tm.*c.slot)(id), 0u) << c.what;
    const std::string error = c.list == nullptr ? c.error
                              : c.failedWidth == 0
                                  ? std::string("Texture Manager: no placeholder for the slot of ") + lookup_string(id) + "."
                                  : std::string("Texture Manager: ") + lookup_string(id) + c.error;
    {
      CapturingLogger logger;
      vk_backend::testing::fail_next_submission();
      EXPECT_FALSE(tm.upload(queue, cmd)) << c.what;
      EXPECT_EQ(logger.count(error), 1u) << c.what;
      if (c.list != nullptr) {
        Texture* const held = (tm.*c.list)()[0];
        if (c.failedWidth == 0) {
          EXPECT_EQ(held, nullptr) << c.what;
        } else {
          ASSERT_NE(held, nullptr) << c.what;
          EXPECT_EQ(held->mWidth, c.failedWidth) << c.what;
        }
      }
    }
    EXPECT_TRUE(tm.upload(queue, cmd)) << c.what;
    if (c.list != nullptr) {
      Texture* const held = (tm.*c.list)()[0];
      ASSERT_NE(held, nullptr) << c.what;
      EXPECT_EQ(held->mWidth, c.width) << c.what;
    } else {
      const std::vector<uint8_t> head = read_device(tm.cdf_buffer(), 0, 4);
      for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(head[i], uint8_t(i + 9)) << c.what;
    }
    tm.clear();
    tm.release();
    AssetDB::get()->release_asset(id, true);
  }
}

// The pixels of a texture whose first upload was refused arrive with the next one: the failed upload did not
// leave the asset unloadable.
TEST_F(TextureManagerTest, AfterARefusedUploadTheNextOneCarriesThePixels) {
  TextureManager tm(memory_globals::get_system_allocator());
  tm.set_device(device);
  const AssetId a = request("2d:4:4", EAssetType::Texture);
  ASSERT_EQ(tm.texture_2d_slot(a), 0u);
  {
    CapturingLogger logger;
    vk_backend::testing::fail_next_submission();
    ASSERT_FALSE(tm.upload(queue, cmd));
    EXPECT_TRUE(logger.saw("upload_texture: the upload was not carried out by the GPU."));
  }
  ASSERT_TRUE(tm.upload(queue, cmd));
  expect_named_pixels_4x4(tm.textures_2d()[0]);
  tm.clear();
  tm.release();
  AssetDB::get()->release_asset(a, true);
}

}  // namespace
}  // namespace qor
