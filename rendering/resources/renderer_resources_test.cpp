// Tests of RendererResources on the software driver: start-up creates what the renderer binds, the FGD table
// bakes once to finite, smooth values in [0, 1], a missing resources folder is reported per blue-noise file,
// release leaves nothing alive; and upload_texture with and without all mips.
#include "rendering/resources/renderer_resources.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "assets/texture_asset.h"
#include "core/half_float.h"
#include "core/memory_globals.h"
#include "core/singleton.h"
#include "core/testing/test_logger.h"
#include "gfx/vulkan/vk_test_hooks.h"
#include "gfx/shader_library.h"
#include "gfx/testing/gpu_test_env.h"
#include "assets/testing/texture_shape.h"

namespace qor {
namespace {

using testing::CapturingLogger;

class RendererResourcesTest : public testing::GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_TRUE(Singleton<ShaderLibrary>::create(memory_globals::get_system_allocator()));
    Singleton<ShaderLibrary>::get()->set_resources_path(QOR_RESOURCES_DIR);
    Singleton<ShaderLibrary>::get()->load();
  }
  void TearDown() override {
    if (Singleton<ShaderLibrary>::try_get() != nullptr) Singleton<ShaderLibrary>::destroy();
    if (device != nullptr) {
      EXPECT_EQ(device->mLiveComputeShaders.load(), 0u);
    }
    GpuTest::TearDown();
  }

  // The FGD table read back as (scale, bias) pairs.
  std::vector<float> read_fgd(RendererResources& resources) {
    GraphicsBuffer* readback = create_buffer(device, 64 * 64 * 4, 4, EBufferType::Readback, 0, "fgd");
    run([&] { cmdb_copy_texture_to_buffer(cmd, resources.mFgdTexture, 0, 0, readback, 0); });
    const std::vector<uint8_t> bytes = read(readback, 64 * 64 * 4);
    destroy_buffer(readback);
    std::vector<float> values(64 * 64 * 2);
    for (size_t i = 0; i < values.size(); ++i) {
      uint16_t h;
      std::memcpy(&h, bytes.data() + i * 2, 2);
      values[i] = half_to_float(h);
    }
    return values;
  }
};

TEST_F(RendererResourcesTest, StartupCreatesWhatThePassesBindAndReleaseLeavesNothing) {
  RendererResources resources(memory_globals::get_system_allocator());
  {
    CapturingLogger logger;
    resources.startup(device, QOR_RESOURCES_DIR, {640, 480});
    for (const auto& m : logger.messages) ADD_FAILURE() << m.text;
  }
  EXPECT_STREQ(resources.mResourcesPath.c_str(), QOR_RESOURCES_DIR);
  EXPECT_NE(resources.mGlobalConstants, nullptr);
  EXPECT_NE(resources.mFgdTexture, nullptr);
  EXPECT_NE(resources.mFgdSampler, nullptr);
  EXPECT_NE(resources.mFgdShader, nullptr);
  EXPECT_NE(resources.mLdbn.scrambling_key_buffer(256), nullptr);
  EXPECT_EQ(device->mLiveComputeShaders.load(), 1u);
  resources.reload_shaders();
  EXPECT_NE(resources.mFgdShader, nullptr);
  EXPECT_EQ(device->mLiveComputeShaders.load(), 1u);
  resources.release();
  EXPECT_EQ(resources.mFgdShader, nullptr);
  EXPECT_EQ(resources.mFgdTexture, nullptr);
  EXPECT_EQ(resources.mLdbn.rank1_buffer(), nullptr);
  EXPECT_EQ(device->mLiveBuffers.load(), 0u);
  EXPECT_EQ(device->mLiveTextures.load(), 0u);
}

TEST_F(RendererResourcesTest, AMissingResourcesFolderIsReportedPerFileAndStartupGoesOn) {
  RendererResources resources(memory_globals::get_system_allocator());
  CapturingLogger logger;
  resources.startup(device, nullptr, {1, 1});
  EXPECT_STREQ(resources.mResourcesPath.c_str(), "");
  EXPECT_EQ(logger.count("Failed to load ldbn data."), 10u);
  EXPECT_NE(resources.mFgdTexture, nullptr);
  resources.release();
}

TEST_F(RendererResourcesTest, TheFgdTableBakesToFiniteSmoothValuesInTheUnitRange) {
  RendererResources resources(memory_globals::get_system_allocator());
  resources.startup(device, QOR_RESOURCES_DIR, {64, 64});
  ASSERT_TRUE(resources.bake(queue, cmd));
  const std::vector<float> fgd = read_fgd(resources);
  for (uint32_t y = 0; y < 64; ++y) {
    for (uint32_t x = 0; x < 64; ++x) {
      for (uint32_t c = 0; c < 2; ++c) {
        const float value = fgd[(y * 64 + x) * 2 + c];
        ASSERT_TRUE(std::isfinite(value) && value >= 0.0f && value <= 1.0f) << x << "," << y << " " << value;
        // Smooth: neighbours differ little (the steepest place is grazing view at low roughness).
        const float right = x + 1 < 64 ? fgd[(y * 64 + x + 1) * 2 + c] : value;
        const float below = y + 1 < 64 ? fgd[((y + 1) * 64 + x) * 2 + c] : value;
        EXPECT_LT(std::fabs(right - value), 0.12f) << x << "," << y;
        EXPECT_LT(std::fabs(below - value), 0.12f) << x << "," << y;
      }
    }
  }
  // Known shape: a smooth surface seen head-on reflects F0 (scale near 1, bias near 0); the sum of scale and
  // bias (the albedo at F0 = 1) falls with roughness at grazing view.
  EXPECT_GT(fgd[(0 * 64 + 63) * 2], 0.9f);
  EXPECT_LT(fgd[(0 * 64 + 63) * 2 + 1], 0.05f);
  EXPECT_GT(fgd[(0 * 64 + 5) * 2] + fgd[(0 * 64 + 5) * 2 + 1], fgd[(63 * 64 + 5) * 2] + fgd[(63 * 64 + 5) * 2 + 1]);
  // Baking is deterministic: a second bake gives the same bytes.
  ASSERT_TRUE(resources.bake(queue, cmd));
  EXPECT_EQ(read_fgd(resources), fgd);
  resources.release();
}

TEST_F(RendererResourcesTest, UploadTextureMakesAllMipsOrTheFirstOne) {
  TextureAsset asset(memory_globals::get_system_allocator());
  testing::shape_texture(asset, ETextureFormat::RGBA8_UNorm, ETextureDimension::Tex2D, 8, 8, 1, 3);
  const std::vector<uint8_t> bytes = testing::pattern((64 + 16 + 4) * 4, 9);
  ASSERT_TRUE(asset.pixels.resize(uint32_t(bytes.size())));
  std::memcpy(asset.pixels.data(), bytes.data(), bytes.size());
  GraphicsBuffer* staging = create_buffer(device, bytes.size(), 4, EBufferType::Upload, 0, "staging");
  GraphicsBuffer* readback = create_buffer(device, 256, 4, EBufferType::Readback, 0, "readback");
  struct Case { bool allMips; uint32_t mips; };
  for (const Case c : {Case{true, 3}, Case{false, 1}}) {
    Texture* texture = upload_texture(device, queue, cmd, staging, asset, c.allMips);
    ASSERT_NE(texture, nullptr);
    EXPECT_EQ(texture->mMips, c.mips);
    const uint32_t lastMip = c.mips - 1;
    run([&] { cmdb_copy_texture_to_buffer(cmd, texture, 0, lastMip, readback, 0); });
    const uint32_t offset = c.allMips ? (64 + 16) * 4 : 0, size = c.allMips ? 16 : 256;
    EXPECT_EQ(read(readback, size), std::vector<uint8_t>(bytes.begin() + offset, bytes.begin() + offset + size));
    destroy_texture(texture);
  }
  {
    CapturingLogger logger;
    EXPECT_EQ(upload_texture(device, queue, cmd, nullptr, asset, true), nullptr);
    EXPECT_EQ(logger.count("upload_texture needs a device, a queue, a command buffer and a staging buffer."), 1u);
  }
  destroy_buffer(readback);
  destroy_buffer(staging);
}

// Work the driver refuses to run (the backend's test switch) is a failure, never a success over stale memory:
// the table upload, the FGD bake and a texture upload each report it.
TEST_F(RendererResourcesTest, ARefusedSubmissionFailsTheUploadAndTheBake) {
  RendererResources resources(memory_globals::get_system_allocator());
  resources.startup(device, QOR_RESOURCES_DIR, {64, 64});
  {
    CapturingLogger logger;
    vk_backend::testing::fail_next_submission();  // the blue-noise upload
    EXPECT_FALSE(resources.bake(queue, cmd));
    EXPECT_TRUE(logger.saw("LDBN: the upload of the sample tables was not carried out by the GPU."));
    EXPECT_FALSE(logger.saw("RendererResources: the FGD bake was not carried out by the GPU."));
  }
  {
    CapturingLogger logger;
    EXPECT_TRUE(resources.mLdbn.upload(queue, cmd));
    vk_backend::testing::fail_next_submission();
    EXPECT_FALSE(resources.mLdbn.upload(queue, cmd));
    EXPECT_EQ(logger.count("Vulkan API: Failed to submit command buffer."), 1u);
  }
  {
    CapturingLogger logger;
    // Without its buffers the table upload refuses before it submits, so the refused submission is the bake's.
    resources.mLdbn.release();
    vk_backend::testing::fail_next_submission();
    EXPECT_FALSE(resources.bake(queue, cmd));
    EXPECT_TRUE(logger.saw("RendererResources: the FGD bake was not carried out by the GPU."));
    EXPECT_EQ(logger.count("Vulkan API: Failed to submit command buffer."), 1u);
  }
  resources.release();

  TextureAsset asset(memory_globals::get_system_allocator());
  testing::shape_texture(asset, ETextureFormat::RGBA8_UNorm, ETextureDimension::Tex2D, 4, 4, 1, 1);
  ASSERT_TRUE(asset.pixels.resize(64));
  GraphicsBuffer* staging = create_buffer(device, 64, 4, EBufferType::Upload, 0, "staging");
  CapturingLogger logger;
  vk_backend::testing::fail_next_submission();
  EXPECT_EQ(upload_texture(device, queue, cmd, staging, asset, true), nullptr);
  EXPECT_TRUE(logger.saw("upload_texture: the upload was not carried out by the GPU."));
  EXPECT_EQ(device->mLiveTextures.load(), 0u) << "the texture of a failed upload is destroyed";
  destroy_buffer(staging);
}

}  // namespace
}  // namespace qor
