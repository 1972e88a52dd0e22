// Tests of the TextureProcessor: the 64-bit mip chain size; start-up and release on the software driver; every
// bake refused without a started processor or its shaders; the conversion of long-lat and cube sources to the
// square radiance map (checked against the CPU conventions of the texture kind), with its mip levels; the
// storage-buffer limit; a constant environment through every bake; a bright spot in the CDF at several sizes.
#include "assets/texture_processor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "assets/testing/ibl_fixtures.h"
#include "assets/texture_kind.h"
#include "core/memory_globals.h"
#include "core/singleton.h"
#include "core/testing/test_logger.h"
#include "gfx/vulkan/vk_test_hooks.h"
#include "assets/testing/texture_shape.h"

namespace qor {
namespace {

using testing::CapturingLogger;

size_t error_count(const CapturingLogger& logger) {
  size_t n = 0;
  for (const auto& m : logger.messages) n += m.level == ELogLevel::Error;
  return n;
}

struct ChainCase {
  uint32_t side, levels;
  uint64_t bytes;
};

TEST(MipChainSize, CountsEachLevelInSixtyFourBits) {
  const ChainCase cases[] = {
      {64, 7, 43688},                       // (4096 + 1024 + 256 + 64 + 16 + 4 + 1) x 8
      {2048, 7, 44736512},                  // 2048 ... 32
      {256, 7, 699008},
      {1, 7, 56},                           // every level is one texel
      {96, 7, (9216ull + 2304 + 576 + 144 + 36 + 9 + 1) * 8},
      {65536, 1, 34359738368ull},           // 32 GiB: past 32 bits
      {0, 3, 24},
  };
  for (const ChainCase& c : cases) EXPECT_EQ(mip_chain_size(c.side, c.levels), c.bytes) << c.side << "," << c.levels;
}

#ifdef QOR_RESOURCES_DIR

class TextureProcessorTest : public testing::IblGpuTest {
 protected:
  TextureProcessor& start() {
    processor = new_object<TextureProcessor>(memory_globals::get_system_allocator(),
                                             memory_globals::get_system_allocator());
    processor->startup(device, QOR_RESOURCES_DIR);
    return *processor;
  }
  void TearDown() override {
    if (processor != nullptr) {
      processor->release();
      delete_object(memory_globals::get_system_allocator(), processor);
    }
    IblGpuTest::TearDown();
  }
  Allocator* alloc() { return memory_globals::get_system_allocator(); }

  TextureProcessor* processor = nullptr;
};

// In a validation run the layer really watches this program's device.
TEST_F(TextureProcessorTest, TheValidationLayerWatchesAValidationRun) {
  if (!testing::validation_run()) GTEST_SKIP() << "not a validation run";
  expect_the_layer_to_report_a_misuse();
}

TEST_F(TextureProcessorTest, StartupCreatesEveryPartAndReleaseLeavesNothing) {
  {
    CapturingLogger logger;
    start();
    for (const auto& m : logger.messages) ADD_FAILURE() << m.text;
  }
  EXPECT_EQ(processor->mDevice, device);
  EXPECT_NE(processor->mQueue, nullptr);
  EXPECT_NE(processor->mCommandBuffer, nullptr);
  EXPECT_NE(processor->mCellTotals, nullptr);
  EXPECT_NE(processor->mLdbn.scrambling_key_buffer(256), nullptr);
#define QOR_TP_EXPECT_SHADER(member, id) EXPECT_NE(processor->member, nullptr) << #member;
  QOR_TEXTURE_PROCESSOR_SHADERS(QOR_TP_EXPECT_SHADER)
#undef QOR_TP_EXPECT_SHADER
  EXPECT_EQ(device->mLiveComputeShaders.load(), 7u);
  processor->release();
  EXPECT_EQ(processor->mDevice, nullptr);
  EXPECT_EQ(processor->mQueue, nullptr);
  EXPECT_EQ(processor->mCommandBuffer, nullptr);
  EXPECT_EQ(processor->mCellTotals, nullptr);
  EXPECT_EQ(processor->mConvolveShader, nullptr);
  EXPECT_EQ(device->mLiveComputeShaders.load(), 0u);
  EXPECT_EQ(device->mLiveBuffers.load(), 0u);
  processor->release();  // a second release does nothing
}

// What each bake answers on a processor that could not start: false with an ERROR, no GPU call on null handles.
TEST_F(TextureProcessorTest, EveryBakeRefusesAfterAFailedStartup) {
  enum class Setup { NeverStarted, NullDevice, NoShaderLibrary, EmptyShaderLibrary };
  const Setup setups[] = {Setup::NeverStarted, Setup::NullDevice, Setup::NoShaderLibrary, Setup::EmptyShaderLibrary};
  TextureAsset radiance(alloc());
  testing::build_chain(radiance, 64, [](uint32_t, uint32_t) { return float3{1.0f, 1.0f, 1.0f}; });
  TextureAsset source(alloc());
  testing::build_chain(source, 8, [](uint32_t, uint32_t) { return float3{1.0f, 1.0f, 1.0f}; });
  source.mips = 1;
  ASSERT_TRUE(source.pixels.resize(8 * 8 * 8));
  Vector<uint8_t> cdf(alloc());
  ASSERT_TRUE(cdf.resize(kIblCdfBytes));
  for (Setup setup : setups) {
    SCOPED_TRACE(int(setup));
    if (setup == Setup::NoShaderLibrary) Singleton<ShaderLibrary>::destroy();
    if (setup == Setup::EmptyShaderLibrary) {
      ASSERT_TRUE(Singleton<ShaderLibrary>::create(alloc()));
    }
    TextureProcessor p(alloc());
    {
      CapturingLogger logger;
      if (setup != Setup::NeverStarted) p.startup(setup == Setup::NullDevice ? nullptr : device, QOR_RESOURCES_DIR);
      if (setup == Setup::NoShaderLibrary) {
        EXPECT_GE(logger.count("Singleton not initialized."), 1u);
      }
    }
    CapturingLogger logger;
    TextureAsset out(alloc());
    Vector<uint8_t> bytes(alloc());
    EXPECT_FALSE(p.convert_env_map(source, out));
    EXPECT_FALSE(p.build_cdf(radiance, bytes));
    EXPECT_FALSE(p.convolve(radiance, cdf, out));
    EXPECT_FALSE(p.project_sh(radiance, cdf, bytes));
    EXPECT_EQ(error_count(logger), 4u);
    EXPECT_EQ(out.pixels.size(), 0u);
    EXPECT_EQ(bytes.size(), 0u);
    p.release();
  }
}

TEST_F(TextureProcessorTest, ALongLatMapBecomesASquareRadianceMapInTheTextureKindsConvention) {
  start();
  const uint32_t w = 256, h = 128;
  TextureAsset source(alloc());
  testing::shape_texture(source, ETextureFormat::RGBA32_Float, ETextureDimension::Tex2D, w, h, 1, 1);
  ASSERT_TRUE(source.pixels.resize(w * h * 16));
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      const float u = (x + 0.5f) / w, v = (y + 0.5f) / h;
      store(source, {0.5f + 0.5f * std::sin(6.2831853f * u), v, 0.25f + 0.5f * u * (1.0f - u), 1.0f}, x, y, 0);
    }
  TextureAsset radiance(alloc());
  {
    CapturingLogger logger;
    ASSERT_TRUE(processor->convert_env_map(source, radiance));
    for (const auto& m : logger.messages) ADD_FAILURE() << m.text;
  }
  EXPECT_EQ(radiance.format, ETextureFormat::RGBA16_Float);
  EXPECT_EQ(radiance.dimension, ETextureDimension::Tex2D);
  EXPECT_EQ(radiance.width, 256u);
  EXPECT_EQ(radiance.height, 256u);
  EXPECT_EQ(radiance.depth, 1u);
  EXPECT_EQ(radiance.mips, 7u);
  ASSERT_EQ(radiance.pixels.size(), mip_chain_size(256, 7));
  // Level 0 against the CPU reading of the same direction (tolerance: half floats and the filter's precision).
  for (uint32_t y = 0; y < 256; y += 5)
    for (uint32_t x = 0; x < 256; x += 3) {
      const float3 d = testing::ibl_uv_to_direction_cpu((x + 0.5f) / 256, (y + 0.5f) / 256);
      const float4 expected = sample_bilinear_wrap(source, direction_to_longlat(d));
      const float4 got = testing::chain_texel(radiance, 0, x, y);
      ASSERT_NEAR(got.x, expected.x, 0.02f) << x << "," << y;
      ASSERT_NEAR(got.y, expected.y, 0.02f) << x << "," << y;
      ASSERT_NEAR(got.z, expected.z, 0.02f) << x << "," << y;
      ASSERT_EQ(got.w, 1.0f);
    }
  // Levels 1 to 6: each texel the mean of the four below it.
  for (uint32_t level = 1; level < 7; ++level) {
    const uint32_t side = 256 >> level;
    for (uint32_t y = 0; y < side; ++y)
      for (uint32_t x = 0; x < side; ++x) {
        const float4 a = testing::chain_texel(radiance, level - 1, 2 * x, 2 * y);
        const float4 b = testing::chain_texel(radiance, level - 1, 2 * x + 1, 2 * y);
        const float4 c = testing::chain_texel(radiance, level - 1, 2 * x, 2 * y + 1);
        const float4 d = testing::chain_texel(radiance, level - 1, 2 * x + 1, 2 * y + 1);
        const float4 got = testing::chain_texel(radiance, level, x, y);
        ASSERT_NEAR(got.x, (a.x + b.x + c.x + d.x) / 4, 2e-3f) << level << ":" << x << "," << y;
        ASSERT_NEAR(got.y, (a.y + b.y + c.y + d.y) / 4, 2e-3f) << level << ":" << x << "," << y;
      }
  }
}

TEST_F(TextureProcessorTest, ACubeSourceIsReadInTheTextureKindsFaceConvention) {
  start();
  // Six faces of 32 x 32, face k of colour (k + 1) / 8 in red and k / 8 + 0.25 in green.
  const uint32_t f = 32;
  TextureAsset source(alloc());
  testing::shape_texture(source, ETextureFormat::RGBA32_Float, ETextureDimension::Cube, f, f, 6, 1);
  ASSERT_TRUE(source.pixels.resize(f * f * 6 * 16));
  for (uint32_t face = 0; face < 6; ++face)
    for (uint32_t y = 0; y < f; ++y)
      for (uint32_t x = 0; x < f; ++x) store(source, {(face + 1) / 8.0f, face / 8.0f + 0.25f, 0.5f, 1.0f}, x, y, face);
  TextureAsset radiance(alloc());
  ASSERT_TRUE(processor->convert_env_map(source, radiance));
  EXPECT_EQ(radiance.width, 32u);
  EXPECT_EQ(radiance.mips, 7u);
  // The face each texel's direction belongs to, found through cube_face_direction: the face whose centre
  // direction is nearest (texels close to an edge between faces are left out).
  uint32_t checked = 0;
  for (uint32_t y = 0; y < 32; ++y)
    for (uint32_t x = 0; x < 32; ++x) {
      const float3 d = testing::ibl_uv_to_direction_cpu((x + 0.5f) / 32, (y + 0.5f) / 32);
      float best = -2.0f, second = -2.0f;
      uint32_t face = 0;
      for (uint32_t k = 0; k < 6; ++k) {
        const float3 c = cube_face_direction(k, {0.0f, 0.0f});
        const float dot = d.x * c.x + d.y * c.y + d.z * c.z;
        if (dot > best) {
          second = best;
          best = dot;
          face = k;
        } else if (dot > second) {
          second = dot;
        }
      }
      if (best - second < 0.1f) continue;
      const float4 got = testing::chain_texel(radiance, 0, x, y);
      ASSERT_NEAR(got.x, (face + 1) / 8.0f, 1e-3f) << x << "," << y << " face " << face;
      ASSERT_NEAR(got.y, face / 8.0f + 0.25f, 1e-3f) << x << "," << y << " face " << face;
      ++checked;
    }
  EXPECT_GT(checked, 500u);
}

// A map whose chain would not fit one storage buffer is refused before anything is created.
TEST_F(TextureProcessorTest, AMapPastTheStorageBufferLimitIsRefusedNamingTheLimit) {
  start();
  TextureAsset source(alloc());  // sizes only: the check comes before the pixels are looked at
  testing::shape_texture(source, ETextureFormat::RGBA32_Float, ETextureDimension::Tex2D, 4096, 2048, 1, 1);
  TextureAsset radiance(alloc());
  radiance.format = ETextureFormat::RGBA16_Float;
  radiance.dimension = ETextureDimension::Tex2D;
  radiance.width = radiance.height = 4096;
  radiance.depth = 1;
  radiance.mips = 7;
  Vector<uint8_t> cdf(alloc());
  const uint32_t buffersBefore = device->mLiveBuffers.load();
  CapturingLogger logger;
  EXPECT_FALSE(processor->convert_env_map(source, radiance));
  EXPECT_FALSE(processor->build_cdf(radiance, cdf));
  EXPECT_EQ(error_count(logger), 2u);
  for (const auto& m : logger.messages) EXPECT_NE(m.text.find("storage-buffer limit of 134217728 bytes (128 MiB)"), std::string::npos) << m.text;
  EXPECT_EQ(device->mLiveBuffers.load(), buffersBefore);
}

TEST_F(TextureProcessorTest, AConstantEnvironmentStaysConstantThroughEveryBake) {
  start();
  const float c = 0.75f;
  TextureAsset source(alloc());
  testing::shape_texture(source, ETextureFormat::RGBA32_Float, ETextureDimension::Tex2D, 128, 64, 1, 1);
  ASSERT_TRUE(source.pixels.resize(128 * 64 * 16));
  for (uint32_t y = 0; y < 64; ++y)
    for (uint32_t x = 0; x < 128; ++x) store(source, {c, c, c, 1.0f}, x, y, 0);
  TextureAsset radiance(alloc());
  TextureAsset prefiltered(alloc());
  Vector<uint8_t> cdf(alloc());
  Vector<uint8_t> sh(alloc());
  CapturingLogger logger;
  ASSERT_TRUE(processor->convert_env_map(source, radiance));
  ASSERT_TRUE(processor->build_cdf(radiance, cdf));
  ASSERT_TRUE(processor->convolve(radiance, cdf, prefiltered));
  ASSERT_TRUE(processor->project_sh(radiance, cdf, sh));
  for (const auto& m : logger.messages) ADD_FAILURE() << m.text;
  EXPECT_EQ(cdf.size(), 34960u);
  EXPECT_EQ(sh.size(), 54u);
  ASSERT_EQ(prefiltered.pixels.size(), mip_chain_size(128, 7));
  EXPECT_EQ(prefiltered.width, 128u);
  EXPECT_EQ(prefiltered.mips, 7u);
  for (uint32_t level = 0; level < 7; ++level) {
    const uint32_t side = std::max<uint32_t>(1, 128 >> level);
    for (uint32_t y = 0; y < side; ++y)
      for (uint32_t x = 0; x < side; ++x) {
        const float4 r = testing::chain_texel(radiance, level, x, y);
        const float4 p = testing::chain_texel(prefiltered, level, x, y);
        ASSERT_NEAR(r.x, c, 1e-3f) << "radiance " << level << ":" << x << "," << y;
        ASSERT_NEAR(p.x, c, 1e-3f) << "prefiltered " << level << ":" << x << "," << y;
        ASSERT_NEAR(p.y, c, 1e-3f) << "prefiltered " << level << ":" << x << "," << y;
        ASSERT_NEAR(p.z, c, 1e-3f) << "prefiltered " << level << ":" << x << "," << y;
      }
  }
  // SH: c_0 = c * 2 sqrt(pi) = 3.5449077 c; the other eight vanish.
  const std::vector<float3> coefficients = testing::sh_coefficients(sh);
  EXPECT_NEAR(coefficients[0].x, 3.5449077f * c, 3e-3f);
  EXPECT_NEAR(coefficients[0].y, 3.5449077f * c, 3e-3f);
  EXPECT_NEAR(coefficients[0].z, 3.5449077f * c, 3e-3f);
  for (uint32_t k = 1; k < 9; ++k) {
    EXPECT_NEAR(coefficients[k].x, 0.0f, 5e-3f) << k;
    EXPECT_NEAR(coefficients[k].y, 0.0f, 5e-3f) << k;
    EXPECT_NEAR(coefficients[k].z, 0.0f, 5e-3f) << k;
  }
  // A constant CDF: every grid texel equally likely.
  const std::vector<uint16_t> e = testing::cdf_elements(cdf);
  for (uint32_t y = 0; y < 128; y += 7)
    for (uint32_t x = 0; x < 128; x += 5)
      EXPECT_NEAR(testing::cdf_texel_probability(e, x, y), 1.0 / 16384.0, 2e-6) << x << "," << y;
}

// One bright texel: every CDF section is monotone and ends at 65535, and the most probable grid texel is the
// one that reads the spot. Sizes below 128 and not powers of two read the level nearest to 128 at the grid's
// normalised coordinates.
struct SpotCase {
  uint32_t side;
  uint32_t x, y;       // the spot on level 0
  uint32_t cdfLevel;   // the level the CDF reads
};

// A bake whose submission the driver refuses (the backend's test switch) fails with an ERROR and reads nothing
// back, where it used to return true over stale memory.
TEST_F(TextureProcessorTest, EveryBakeFailsWhenItsSubmissionIsRefused) {
  start();
  TextureAsset source(alloc());
  testing::shape_texture(source, ETextureFormat::RGBA32_Float, ETextureDimension::Tex2D, 64, 32, 1, 1);
  ASSERT_TRUE(source.pixels.resize(64 * 32 * 16));
  for (uint32_t y = 0; y < 32; ++y)
    for (uint32_t x = 0; x < 64; ++x) store(source, {0.5f, 0.5f, 0.5f, 1.0f}, x, y, 0);
  TextureAsset radiance(alloc());
  Vector<uint8_t> cdf(alloc());
  ASSERT_TRUE(processor->convert_env_map(source, radiance));
  ASSERT_TRUE(processor->build_cdf(radiance, cdf));

  struct BakeCase {
    const char* name;
    std::function<bool(std::vector<uint64_t>&)> bake;  // fills the sizes of what it would read back
  };
  const BakeCase cases[] = {
      {"convert_env_map", [&](std::vector<uint64_t>& out) {
         TextureAsset r(alloc());
         const bool ok = processor->convert_env_map(source, r);
         out.push_back(r.pixels.size());
         return ok;
       }},
      {"build_cdf", [&](std::vector<uint64_t>& out) {
         Vector<uint8_t> c(alloc());
         const bool ok = processor->build_cdf(radiance, c);
         out.push_back(c.size());
         return ok;
       }},
      {"convolve", [&](std::vector<uint64_t>& out) {
         TextureAsset p(alloc());
         const bool ok = processor->convolve(radiance, cdf, p);
         out.push_back(p.pixels.size());
         return ok;
       }},
      {"project_sh", [&](std::vector<uint64_t>& out) {
         Vector<uint8_t> sh(alloc());
         const bool ok = processor->project_sh(radiance, cdf, sh);
         out.push_back(sh.size());
         return ok;
       }},
  };
  for (const BakeCase& c : cases) {
    CapturingLogger logger;
    vk_backend::testing::fail_next_submission();
    std::vector<uint64_t> sizes;
    EXPECT_FALSE(c.bake(sizes)) << c.name;
    EXPECT_EQ(sizes, std::vector<uint64_t>{0}) << c.name << " read back what the GPU never wrote";
    EXPECT_TRUE(logger.saw("Vulkan API: Failed to submit command buffer.")) << c.name;
    EXPECT_TRUE(logger.saw(std::string("TextureProcessor: ") + c.name + " was not carried out by the GPU.")) << c.name;
    // The next bake of the same kind runs again.
    sizes.clear();
    EXPECT_TRUE(c.bake(sizes)) << c.name;
    EXPECT_GT(sizes.at(0), 0u) << c.name;
  }
}

// A start-up whose sample-table upload was refused leaves the convolution without tables: it refuses instead
// of sampling buffers that hold nothing.
TEST_F(TextureProcessorTest, ARefusedSampleTableUploadMakesTheConvolutionRefuse) {
  CapturingLogger logger;
  vk_backend::testing::fail_next_submission();
  start();
  EXPECT_TRUE(logger.saw("LDBN: the upload of the sample tables was not carried out by the GPU."));
  EXPECT_EQ(processor->mLdbn.rank1_buffer(), nullptr);
  TextureAsset radiance(alloc());
  testing::shape_texture(radiance, ETextureFormat::RGBA16_Float, ETextureDimension::Tex2D, 64, 64, 1, kIblLevels);
  ASSERT_TRUE(radiance.pixels.resize(uint32_t(mip_chain_size(64, kIblLevels))));
  Vector<uint8_t> cdf(alloc());
  ASSERT_TRUE(cdf.resize(kIblCdfBytes));
  TextureAsset prefiltered(alloc());
  logger.clear();
  EXPECT_FALSE(processor->convolve(radiance, cdf, prefiltered));
  EXPECT_TRUE(logger.saw("TextureProcessor: convolve refused: the sample tables have no GPU buffers."));
}

TEST_F(TextureProcessorTest, ABrightSpotIsTheCdfsLargestStep) {
  start();
  const SpotCase cases[] = {
      {128, 37, 90, 0},
      {256, 200, 14, 1},
      {64, 10, 51, 0},
      {96, 70, 5, 0},
      {200, 150, 33, 0},
  };
  for (const SpotCase& c : cases) {
    SCOPED_TRACE(c.side);
    TextureAsset radiance(alloc());
    testing::build_chain(radiance, c.side, [&](uint32_t x, uint32_t y) {
      const float v = (x == c.x && y == c.y) ? 2000.0f : 0.01f;
      return float3{v, v, v};
    });
    Vector<uint8_t> cdf(alloc());
    ASSERT_TRUE(processor->build_cdf(radiance, cdf));
    ASSERT_EQ(cdf.size(), 34960u);
    const std::vector<uint16_t> e = testing::cdf_elements(cdf);
    // Sections: (first element, count of CDFs, entries each).
    const uint32_t sections[4][3] = {{0, 1, 8}, {8, 8, 8}, {72, 64, 16}, {1096, 1024, 16}};
    for (const auto& s : sections)
      for (uint32_t k = 0; k < s[1]; ++k) {
        const uint32_t base = s[0] + k * s[2];
        for (uint32_t j = 1; j < s[2]; ++j) ASSERT_LE(e[base + j - 1], e[base + j]) << base << "+" << j;
        ASSERT_EQ(e[base + s[2] - 1], 65535u) << base;
      }
    double best = -1.0, total = 0.0;
    uint32_t bx = 0, by = 0;
    for (uint32_t y = 0; y < 128; ++y)
      for (uint32_t x = 0; x < 128; ++x) {
        const double p = testing::cdf_texel_probability(e, x, y);
        total += p;
        if (p > best) {
          best = p;
          bx = x;
          by = y;
        }
      }
    EXPECT_NEAR(total, 1.0, 2e-3);
    // The best grid texel's footprint on level `cdfLevel` (the texels its normalised square covers, at least
    // one) holds the spot.
    const uint32_t levelSide = testing::chain_level_side(c.side, c.cdfLevel);
    auto covers = [&](uint32_t g, uint32_t texel) {
      const uint32_t first = g * levelSide / 128;
      const uint32_t last = std::max(first + 1, (g + 1) * levelSide / 128);
      return texel >= first && texel < last;
    };
    EXPECT_TRUE(covers(bx, c.x >> c.cdfLevel)) << bx << "," << by;
    EXPECT_TRUE(covers(by, c.y >> c.cdfLevel)) << bx << "," << by;
    EXPECT_GT(best, 0.2);
  }
}

// A linear radiance 1 + 0.5 y + 0.25 x projects onto the DC and the two matching band-1 terms only:
// c_0 = 2 sqrt(pi), c_(1,-1) = 0.5 * 0.4886025 * 4 pi / 3, c_(1,1) = 0.25 * 0.4886025 * 4 pi / 3.
TEST_F(TextureProcessorTest, TheShCoefficientsFollowTheBasisOrderAndAxes) {
  start();
  TextureAsset radiance(alloc());
  testing::build_chain(radiance, 64, [](uint32_t x, uint32_t y) {
    const float3 d = testing::ibl_uv_to_direction_cpu((x + 0.5f) / 64, (y + 0.5f) / 64);
    const float v = 1.0f + 0.5f * d.y + 0.25f * d.x;
    return float3{v, 2.0f * v, 0.5f * v};
  });
  Vector<uint8_t> cdf(alloc());
  Vector<uint8_t> sh(alloc());
  ASSERT_TRUE(processor->build_cdf(radiance, cdf));
  ASSERT_TRUE(processor->project_sh(radiance, cdf, sh));
  const std::vector<float3> c = testing::sh_coefficients(sh);
  const float band1 = 0.48860251f * 4.0f * 3.14159265f / 3.0f;
  const float expected[9] = {3.5449077f, 0.5f * band1, 0.0f, 0.25f * band1, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
  for (uint32_t k = 0; k < 9; ++k) {
    EXPECT_NEAR(c[k].x, expected[k], 0.02f) << k;
    EXPECT_NEAR(c[k].y, 2.0f * expected[k], 0.04f) << k;
    EXPECT_NEAR(c[k].z, 0.5f * expected[k], 0.01f) << k;
  }
}

// The upper hemisphere lit, the lower dark: the sharpest level keeps the edge where the radiance has it, and
// every level stays lit straight up and dark straight down (the lobe is centred on the texel's direction).
TEST_F(TextureProcessorTest, ThePrefilteredLobesAreCentredOnTheirTexels) {
  start();
  const uint32_t side = 64;
  TextureAsset radiance(alloc());
  testing::build_chain(radiance, side, [](uint32_t x, uint32_t y) {
    const float3 d = testing::ibl_uv_to_direction_cpu((x + 0.5f) / 64, (y + 0.5f) / 64);
    const float v = d.y > 0.0f ? 1.0f : 0.0f;
    return float3{v, v, v};
  });
  Vector<uint8_t> cdf(alloc());
  TextureAsset prefiltered(alloc());
  ASSERT_TRUE(processor->build_cdf(radiance, cdf));
  ASSERT_TRUE(processor->convolve(radiance, cdf, prefiltered));
  // Level 1 (roughness 1/6) away from the horizon.
  const uint32_t w1 = side / 2;
  uint32_t checked = 0;
  for (uint32_t y = 0; y < w1; ++y)
    for (uint32_t x = 0; x < w1; ++x) {
      const float3 d = testing::ibl_uv_to_direction_cpu((x + 0.5f) / w1, (y + 0.5f) / w1);
      if (std::fabs(d.y) < 0.4f) continue;
      EXPECT_NEAR(testing::chain_texel(prefiltered, 1, x, y).x, d.y > 0.0f ? 1.0f : 0.0f, 0.05f) << x << "," << y;
      ++checked;
    }
  EXPECT_GT(checked, 400u);
  // Straight up is the centre of every level, straight down its corners (on levels of 8 texels and more;
  // the centres of smaller levels lie too far from the poles).
  for (uint32_t level = 1; level < 7; ++level) {
    const uint32_t w = std::max<uint32_t>(1, side >> level);
    if (w < 8) continue;
    EXPECT_GT(testing::chain_texel(prefiltered, level, w / 2, w / 2).x, 0.85f) << level;
    EXPECT_LT(testing::chain_texel(prefiltered, level, 0, 0).x, 0.15f) << level;
    EXPECT_LT(testing::chain_texel(prefiltered, level, w - 1, w - 1).x, 0.15f) << level;
  }
  // Level 0 is the radiance itself.
  EXPECT_EQ(std::memcmp(prefiltered.pixels.data(), radiance.pixels.data(), side * side * 8), 0);
}

// The renderer's side of the layouts (ibl_common.glsl) run in a test shader: the square map's direction and
// uv functions invert each other, and directions drawn with ibl_cdf_sample land on texels as often as the
// CDF built here says, with the density ibl_cdf_pdf and the CPU decoding both give.
TEST_F(TextureProcessorTest, TheSharedCdfSamplingFollowsTheCdf) {
  start();
  TextureAsset radiance(alloc());
  testing::build_chain(radiance, 128, [](uint32_t x, uint32_t y) {
    const float spot = (x == 20 && y == 100) ? 300.0f : ((x == 90 && y == 64) ? 100.0f : 0.0f);
    const float v = 0.05f + 0.01f * float(x % 7) + spot;
    return float3{v, v, v};
  });
  Vector<uint8_t> cdf(alloc());
  ASSERT_TRUE(processor->build_cdf(radiance, cdf));
  const std::vector<uint16_t> e = testing::cdf_elements(cdf);

  ShaderLibrary* library = new_object<ShaderLibrary>(alloc(), alloc());
  library->set_resources_path(QOR_ASSETS_TEST_SHADER_DIR);
  library->load();
  ComputeShader* probe = create_compute_shader(device, library->get_shader(0));
  ASSERT_NE(probe, nullptr);
  GraphicsBuffer* cdfBuffer = create_buffer(device, kIblCdfBytes, 2, EBufferType::Upload, 0, "cdf");
  set_buffer_data(cdfBuffer, cdf.data(), kIblCdfBytes, 0);
  const uint64_t probeBytes = 4096ull * 2 * 16;
  GraphicsBuffer* probes = create_buffer(device, probeBytes, 16, EBufferType::Readback, 0, "probes");
  run([&] {
    cmdb_set_compute_shader_buffer(cmd, probe, "_CDFBuffer", cdfBuffer);
    cmdb_set_compute_shader_buffer(cmd, probe, "_ProbeBufferRW", probes);
    cmdb_dispatch(cmd, probe, 4096 / 64, 1, 1, true);
  });
  std::vector<float> out(4096 * 8);
  const std::vector<uint8_t> bytes = read(probes, probeBytes);
  std::memcpy(out.data(), bytes.data(), probeBytes);
  destroy_buffer(probes);
  destroy_buffer(cdfBuffer);
  destroy_compute_shader(probe);
  delete_object(alloc(), library);

  const double kTexelsPerSteradian = 16384.0 / (4.0 * 3.14159265358979);
  std::vector<uint32_t> hits(128 * 128, 0);
  uint32_t pdfMismatches = 0;
  for (uint32_t i = 0; i < 4096; ++i) {
    const float* s = &out[i * 8];
    ASSERT_TRUE(s[0] >= 0.0f && s[0] <= 1.0f && s[1] >= 0.0f && s[1] <= 1.0f) << i;
    const uint32_t tx = std::min(127u, uint32_t(s[0] * 128.0f)), ty = std::min(127u, uint32_t(s[1] * 128.0f));
    ++hits[ty * 128 + tx];
    const double expected = testing::cdf_texel_probability(e, tx, ty) * kTexelsPerSteradian;
    // The drawn direction's texel is the one the pdf was taken from, but for draws on a texel's very edge.
    if (std::fabs(s[2] - expected) > 1e-3 * expected || std::fabs(s[3] - s[2]) > 1e-3 * s[2]) ++pdfMismatches;
    // Square-map round trip of the probe's own uv.
    const float u = ((i % 64) + 0.5f) / 64.0f, v = ((i / 64) + 0.5f) / 64.0f;
    ASSERT_NEAR(s[4], u, 1e-4f) << i;
    ASSERT_NEAR(s[5], v, 1e-4f) << i;
    ASSERT_NEAR(s[6], 1.0f, 1e-4f) << i;
  }
  EXPECT_LE(pdfMismatches, 40u);
  // Stratified draws hit each bright texel about as often as its probability says (64 values per axis: the
  // count of each axis is off by up to one, so the product by up to some 10 %).
  const uint32_t spots[2][2] = {{20, 100}, {90, 64}};
  for (const auto& spot : spots) {
    const double expected = 4096.0 * testing::cdf_texel_probability(e, spot[0], spot[1]);
    EXPECT_GT(expected, 100.0);
    EXPECT_NEAR(double(hits[spot[1] * 128 + spot[0]]), expected, 0.15 * expected + 3.0) << spot[0] << "," << spot[1];
  }
}

#endif  // QOR_RESOURCES_DIR

}  // namespace
}  // namespace qor
