// Tests of the texture kind through the asset database: mip chains (sizes, odd sizes, sRGB averaging, the
// flags that keep one level), runtime textures, ARM combinations and their refusals, failed decodes, cache
// keys, the texbin round trip through the asset cache, the long-lat to cube conversion, and
// import_texture_asset. The fixture checks that every block comes back.
#include "assets/texture_kind.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <tuple>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "assets/image_decoding.h"
#include "assets/testing/fake_kinds.h"
#include "assets/texture_processor.h"
#include "core/half_float.h"
#include "core/testing/temp_path.h"
#include "assets/testing/texture_shape.h"

namespace qor {
namespace {

namespace fs = std::filesystem;
using testing::CapturingLogger;

// A fixture giving each test a registered texture kind and its own empty temporary folder. Its
// helpers write PNG sources into that folder, request them as textures and read back the loaded
// TextureAsset.
class TextureKindTest : public testing::AssetTest {
 protected:
  // The folder is cleared before it is created so files left by an earlier run cannot satisfy a
  // load. An ASSERT failing here stops the test before its body runs.
  void SetUp() override {
    AssetTest::SetUp();
    ASSERT_TRUE(register_texture_kind());
    mDir = qor::testing::unique_temp_path("qor_texture_kind");
    fs::remove_all(mDir);
    fs::create_directories(mDir);
  }
  // The folder goes first and the base fixture's teardown last, so the base teardown still runs
  // after the test's files are removed.
  void TearDown() override {
    fs::remove_all(mDir);
    AssetTest::TearDown();
  }

  // A w x h RGBA PNG whose texel (x, y) is fn(x, y).
  template <typename Fn>
  std::string write_png(const std::string& file, uint32_t w, uint32_t h, Fn fn) {
    // Rows are tightly packed, four bytes per texel, with texel (x, y) at byte (y * w + x) * 4.
    // For example, texel (1, 2) of a 4-wide image starts at byte 36.
    std::vector<uint8_t> px(w * h * 4);
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) {
        const std::array<uint8_t, 4> t = fn(x, y);
        std::memcpy(&px[(y * w + x) * 4], t.data(), 4);
      }
    const std::string path = (mDir / file).string();
    // A failed write only records a failure with EXPECT_TRUE, so the path is still returned and
    // the later load is what fails.
    EXPECT_TRUE(write_image_png(path.c_str(), int(w), int(h), 4, px.data(), 0));
    return path;
  }
  // Every texel is the same, which suits tests that only check sizes, flags or one channel.
  std::string write_flat_png(const std::string& file, uint32_t w, uint32_t h, std::array<uint8_t, 4> texel) {
    return write_png(file, w, h, [&](uint32_t, uint32_t) { return texel; });
  }

  // This reads the payload pointer without checking it. It is only used on assets expected to be
  // loaded; failed assets hold a null payload.
  static TextureAsset* texture_of(AssetId id) {
    return static_cast<TextureAsset*>(db().get_asset_info(id)->payload.data);
  }
  // Passing true makes the request load at once. The ImportTextureAsset test passes false to leave
  // an asset Created.
  static AssetId load(const std::string& path, uint32_t flags = 0) {
    return request(path.c_str(), EAssetType::Texture, true, flags);
  }

  fs::path mDir;
};

// Steps are compared by the string_id of their names, in order, so the read, load and mip steps
// must stay registered in that sequence.
TEST_F(TextureKindTest, RegistersThreeStepsAndFourCallbacks) {
  const Vector<AssetStep>* steps = db().find_steps(EAssetType::Texture);
  ASSERT_NE(steps, nullptr);
  ASSERT_EQ(steps->size(), 3u);
  const char* names[3] = {"read_texture", "load_texture", "mip_generation"};
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ((*steps)[i].nameId, string_id(names[i], uint32_t(std::strlen(names[i])))) << names[i];
  const AssetKindDesc* desc = db().find_kind_desc(EAssetType::Texture);
  ASSERT_NE(desc, nullptr);
  EXPECT_EQ(desc->deserialize, deserialize_texture);
  EXPECT_EQ(desc->serialize, serialize_texture);
  EXPECT_EQ(desc->unload, unload_texture);
  EXPECT_EQ(desc->source_key, texture_source_key);
}

// GenerateMips is set as the kind's default flag, so plain requests build chains. A 4 x 4 image
// gives levels of 16, 4 and 1 texels: 21 * 4 = 84 bytes, with level 1 starting at byte 64.
TEST_F(TextureKindTest, MipChainsThroughTheDatabase) {
  db().set_kind_flags(uint32_t(ETextureFlags::GenerateMips), EAssetType::Texture);
  const AssetId id = load(write_png("a.png", 4, 4, [](uint32_t x, uint32_t y) {
    return std::array<uint8_t, 4>{uint8_t(x * 16), uint8_t(y * 16), 8, 255};
  }));
  ASSERT_EQ(status(id), EAssetStatus::Ready);
  const TextureAsset* t = texture_of(id);
  EXPECT_EQ(t->mips, 3u);
  EXPECT_EQ(t->pixels.size(), 84u);
  EXPECT_EQ(db().get_asset_info(id)->payload.size, 84u + 56u);
  // Level 1 texel (0, 0) averages texels (0..1, 0..1): red (0 + 16 + 0 + 16) / 4 = 8.
  EXPECT_EQ(t->pixels[64], 8);
  // For green, rows 0 and 1 give (0 + 0 + 16 + 16) / 4 = 8.
  EXPECT_EQ(t->pixels[64 + 1], 8);

  // NoMips wins over the kind's default; a 1 x 64 texture keeps one level with a warning and still loads.
  const AssetId noMips = load(write_flat_png("b.png", 4, 4, {1, 2, 3, 4}), uint32_t(ETextureFlags::NoMips));
  // Only the per-request NoMips flag differs from the other loads, and it overrides the kind
  // default.
  EXPECT_EQ(texture_of(noMips)->mips, 1u);
  CapturingLogger log;
  const std::string thin = write_flat_png("c.png", 1, 64, {1, 2, 3, 4});
  const AssetId thinId = load(thin);
  EXPECT_EQ(status(thinId), EAssetStatus::Ready);
  EXPECT_EQ(texture_of(thinId)->mips, 1u);
  EXPECT_TRUE(log.saw("Mip generation failed for TextureAsset: " + thin));
}

// Without the processor the build falls back to the CPU path and logs the uninitialised singleton
// once. With it, the chain is the same and nothing is logged.
TEST_F(TextureKindTest, MipChainsAreBuiltWithOrWithoutTheTextureProcessor) {
  db().set_kind_flags(uint32_t(ETextureFlags::GenerateMips), EAssetType::Texture);
  for (bool withProcessor : {false, true}) {
    if (withProcessor) ASSERT_TRUE(create_texture_processor(memory_globals::get_system_allocator()));
    CapturingLogger log;
    const AssetId id = load(write_flat_png(withProcessor ? "p.png" : "n.png", 4, 4, {9, 8, 7, 6}));
    ASSERT_EQ(status(id), EAssetStatus::Ready);
    EXPECT_EQ(texture_of(id)->mips, 3u);
    EXPECT_EQ(log.count("Singleton not initialized."), withProcessor ? 0u : 1u);
  }
  destroy_texture_processor();
}

// Level sizes halve with truncation down to 1 x 1, and the level count follows the longer side. So
// 5 x 3 gives 5x3, 2x1 and 1x1 (3 levels), and 8 x 2 gives 8x2, 4x1, 2x1 and 1x1 (4 levels).
// Refused cases keep their single-level byte size, such as 1 x 64 x 4 = 256 or 4 x 4 x 16 bytes of
// float = 256.
TEST_F(TextureKindTest, GenerateMipsRules) {
  SystemAllocator heap;
  struct MipCase {
    ETextureFormat format;
    ETextureDimension dimension;
    uint32_t w, h, depth;
    bool builds;
    uint32_t levels;
    uint32_t bytes;
  };
  using F = ETextureFormat;
  using D = ETextureDimension;
  const MipCase cases[] = {
      {F::RGBA8_UNorm, D::Tex2D, 4, 4, 1, true, 3, 84},
      {F::RGBA8_UNorm, D::Tex2D, 5, 3, 1, true, 3, (15 + 2 + 1) * 4},
      {F::RGBA8_SRGB, D::Tex2D, 8, 2, 1, true, 4, (16 + 4 + 2 + 1) * 4},
      {F::RGBA8_UNorm, D::Tex2D, 1, 64, 1, false, 1, 256},
      {F::RGBA8_UNorm, D::Tex2D, 64, 1, 1, false, 1, 256},
      {F::RGBA32_Float, D::Tex2D, 4, 4, 1, false, 1, 256},
      {F::RGBA8_UNorm, D::Tex2D, 4, 4, 3, false, 1, 192},  // layers of an array: left alone
      {F::RGBA8_UNorm, D::Cube, 4, 4, 6, false, 1, 384},
  };
  for (const MipCase& c : cases) {
    TextureAsset t(&heap);
    testing::shape_texture(t, c.format, c.dimension, c.w, c.h, c.depth, 1);
    EXPECT_TRUE(t.pixels.resize(uint32_t(texture_pixel_bytes(c.format, c.dimension, c.w, c.h, c.depth, 1))));
    // i * 7 wraps at 256, so neighbouring bytes differ and averages are not trivially equal.
    for (uint32_t i = 0; i < t.pixels.size(); ++i) t.pixels[i] = uint8_t(i * 7);
    EXPECT_EQ(generate_mips(t), c.builds) << c.w << "x" << c.h;
    EXPECT_EQ(t.mips, c.levels) << c.w << "x" << c.h;
    EXPECT_EQ(t.pixels.size(), c.bytes) << c.w << "x" << c.h;
  }
  // 5 x 3: level 1 (2 x 1) ignores column 4 and row 2 of level 0.
  TextureAsset odd(&heap);
  // Only red is written. Level 1 starts at byte 60 (15 texels * 4), and its texel (1, 0) at byte
  // 64 averages columns 2..3 of rows 0..1. The value 200 in column 4 and row 2 would show up if
  // those were read.
  testing::shape_texture(odd, F::RGBA8_UNorm, D::Tex2D, 5, 3, 1, 1);
  EXPECT_TRUE(odd.pixels.resize(60));
  for (uint32_t y = 0; y < 3; ++y)
    for (uint32_t x = 0; x < 5; ++x) odd.pixels[(y * 5 + x) * 4] = (x == 4 || y == 2) ? 200 : uint8_t(4 * (x + 1));
  ASSERT_TRUE(generate_mips(odd));
  EXPECT_EQ(odd.pixels[60], (4 + 8 + 4 + 8) / 4);
  EXPECT_EQ(odd.pixels[64], (12 + 16 + 12 + 16) / 4);
  // Level 2 (1 x 1) averages level 1's texels, clamped: (6 + 14 + 6 + 14) / 4.
  EXPECT_EQ(odd.pixels[68], 10);
}

// In linear space, 0 and 255 decode to 0 and 1, and their mean 0.5 encodes back to sRGB 188. Alpha
// is averaged without conversion: 127.5 rounds to 128.
TEST_F(TextureKindTest, SrgbMipsAverageInLinearSpace) {
  SystemAllocator heap;
  TextureAsset t(&heap);
  testing::shape_texture(t, ETextureFormat::RGBA8_SRGB, ETextureDimension::Tex2D, 2, 2, 1, 1);
  // Columns of (0, 0, 0, 0) and (255, 255, 255, 255): a 2 x 1 pattern repeated on both rows.
  const uint8_t px[16] = {0, 0, 0, 0, 255, 255, 255, 255, 0, 0, 0, 0, 255, 255, 255, 255};
  EXPECT_TRUE(t.pixels.resize(16));
  std::memcpy(t.pixels.data(), px, 16);
  ASSERT_TRUE(generate_mips(t));
  const uint8_t expected[4] = {188, 188, 188, 128};
  EXPECT_EQ(0, std::memcmp(t.pixels.data() + 16, expected, 4));
}

// The Runtime flag wins over the GenerateMips default. The record is Ready with no pixels, so its
// payload is just the 56-byte record.
TEST_F(TextureKindTest, RuntimeTexturesAreReadyAndEmpty) {
  db().set_kind_flags(uint32_t(ETextureFlags::GenerateMips), EAssetType::Texture);
  const AssetId id = request("runtime:lut", EAssetType::Texture, true, uint32_t(ETextureFlags::Runtime));
  ASSERT_EQ(status(id), EAssetStatus::Ready);
  const TextureAsset* t = texture_of(id);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->format, ETextureFormat::None);
  EXPECT_EQ(t->dimension, ETextureDimension::None);
  EXPECT_TRUE(t->pixels.empty());
  EXPECT_EQ(db().get_asset_info(id)->payload.size, 56u);
}

// Bytes that do not decode end with result AssetNotFound and a null payload, while a path with no
// file ends with UriNotFound.
TEST_F(TextureKindTest, FailedLoadsHoldNothing) {
  CapturingLogger log;
  const std::string path = (mDir / "broken.png").string();
  std::ofstream(path) << "definitely not a png";
  const AssetId id = load(path);
  EXPECT_EQ(status(id), EAssetStatus::Failed);
  EXPECT_EQ(db().get_asset_info(id)->result, EAssetResult::AssetNotFound);
  EXPECT_EQ(db().get_asset_info(id)->payload.data, nullptr);
  bool named = false;
  // rfind(prefix, 0) == 0 is a starts-with test. The decoder's own reason follows the " - " and is
  // not checked.
  for (const auto& m : log.messages) named |= m.text.rfind("Failed to load texture: " + path + " - ", 0) == 0;
  EXPECT_TRUE(named);
  const AssetId missing = load((mDir / "none.png").string());
  EXPECT_EQ(status(missing), EAssetStatus::Failed);
  EXPECT_EQ(db().get_asset_info(missing)->result, EAssetResult::UriNotFound);
}

// "arm_" plus '_' or 'm', then three uppercase 16-digit hex ids: 5 + 3 * 17 = 56 characters,
// matching kArmReferenceLength. The 80-byte buffer holds them with the terminator.
std::string arm_name(char metal, AssetId ao, AssetId rough, AssetId metalness) {
  char text[80];
  std::snprintf(text, sizeof(text), "arm_%c:%016llX:%016llX:%016llX", metal, (unsigned long long)ao,
                (unsigned long long)rough, (unsigned long long)metalness);
  return text;
}

TEST_F(TextureKindTest, ArmReferences) {
  const AssetId rough = load(write_flat_png("r.png", 2, 2, {10, 77, 30, 40}));
  const AssetId metal = load(write_flat_png("m.png", 4, 2, {1, 2, 99, 4}));
  ASSERT_EQ(status(rough), EAssetStatus::Ready);
  const uint32_t armFlag = uint32_t(ETextureFlags::ArmReference);

  // No AO or metalness source: red falls back to 255 and blue to 0, while green is the roughness
  // texture's green (77).
  const AssetId a = request(arm_name('_', 0, rough, 0).c_str(), EAssetType::Texture, true, armFlag);
  ASSERT_EQ(status(a), EAssetStatus::Ready);
  const TextureAsset* t = texture_of(a);
  EXPECT_EQ(t->format, ETextureFormat::RGBA8_UNorm);
  EXPECT_EQ(t->width, 2u);
  const uint8_t expectedA[4] = {255, 77, 0, 255};
  EXPECT_EQ(0, std::memcmp(t->pixels.data(), expectedA, 4));

  // The 'm' form makes a missing metalness default to 255 in blue.
  const AssetId b = request(arm_name('m', 0, rough, 0).c_str(), EAssetType::Texture, true, armFlag);
  EXPECT_EQ(texture_of(b)->pixels[2], 255);
  // The output takes the wider source's width (4). Red comes from the AO source's red (10), green
  // from the missing roughness (255) and blue from metalness's blue (99).
  const AssetId c = request(arm_name('_', rough, 0, metal).c_str(), EAssetType::Texture, true, armFlag);
  EXPECT_EQ(texture_of(c)->width, 4u);
  const uint8_t expectedC[4] = {10, 255, 99, 255};
  EXPECT_EQ(0, std::memcmp(texture_of(c)->pixels.data(), expectedC, 4));

  struct BadArm {
    std::string name;
    std::string message;
  };
  const AssetId srgb = load(write_flat_png("s.png", 2, 2, {1, 1, 1, 1}), uint32_t(ETextureFlags::SRGB));
  // The cases are: all-zero ids, a name shorter than 56 characters, an sRGB roughness source, and
  // an id that names nothing loaded. Each fails with InvalidData and an empty payload.
  const std::vector<BadArm> bad = {
      {arm_name('_', 0, 0, 0), "Invalid ARM texture reference: " + arm_name('_', 0, 0, 0)},
      {"arm__:00000000000000AB", "Invalid ARM texture reference: arm__:00000000000000AB"},
      {arm_name('_', 0, srgb, 0), "Roughness source texture is not in the expected format: " + (mDir / "s.png").string()},
      {arm_name('_', 0x1234, 0, 0), "AO source texture not ready: INVALID_REF"},
  };
  for (const BadArm& arm : bad) {
    CapturingLogger log;
    const AssetId id = request(arm.name.c_str(), EAssetType::Texture, true, armFlag);
    EXPECT_EQ(status(id), EAssetStatus::Failed) << arm.name;
    EXPECT_EQ(db().get_asset_info(id)->result, EAssetResult::InvalidData) << arm.name;
    EXPECT_EQ(db().get_asset_info(id)->payload.data, nullptr) << arm.name;
    EXPECT_TRUE(log.saw(arm.message)) << arm.name;
  }
}

TEST_F(TextureKindTest, ArmCombinationSizesAndNearestReads) {
  SystemAllocator heap;
  TextureAsset ao(&heap), rough(&heap);
  // Both sources store their column index, modulo the width, in red and green, so each output
  // texel shows which source column was read.
  for (auto [t, w, h] : {std::tuple{&ao, 512u, 512u}, std::tuple{&rough, 1024u, 256u}}) {
    t->format = ETextureFormat::RGBA8_UNorm;
    t->dimension = ETextureDimension::Tex2D;
    t->width = w;
    t->height = h;
    t->depth = 1;
    t->mips = 1;
    EXPECT_TRUE(t->pixels.resize(w * h * 4));
    for (uint32_t i = 0; i < w * h; ++i) t->pixels[i * 4] = t->pixels[i * 4 + 1] = uint8_t(i % w);  // column
  }
  ArmCombinData data;
  data.ao = &ao;
  data.roughness = &rough;
  TextureAsset out(&heap);
  // The output size is the largest width (1024) by the largest height (512) of the sources.
  ASSERT_EQ(combine_arm_textures(&data, out), EAssetResult::Success);
  EXPECT_EQ(out.width, 1024u);
  EXPECT_EQ(out.height, 512u);
  // Output column 301: AO (512 wide) read at column 150, roughness at 301.
  EXPECT_EQ(out.pixels[301 * 4], uint8_t(150));
  // Roughness is 1024 wide, so it is read at column 301 itself, which was stored truncated to 8
  // bits: 301 % 256 = 45.
  EXPECT_EQ(out.pixels[301 * 4 + 1], uint8_t(301 % 256));
  // With no metalness source and metallicDefault 0, blue is 0.
  EXPECT_EQ(out.pixels[301 * 4 + 2], 0);
  CapturingLogger log;
  EXPECT_EQ(combine_arm_textures(nullptr, out), EAssetResult::InvalidData);
  EXPECT_TRUE(log.saw("NULL ArmCombinData pointer"));

  const uint8_t img[2 * 2 * 4] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // Output texel (3, 3) of 4 x 4 maps to source texel (1, 1), bytes 12..15 of the 2 x 2 image, so
  // channel 2 is 15. Output (0, 0) maps to texel 0, so channel 1 is 2.
  EXPECT_EQ(sample_channel_nearest(img, 2, 2, 3, 3, 4, 4, 2, 0, 4), 15);
  EXPECT_EQ(sample_channel_nearest(img, 2, 2, 0, 0, 4, 4, 1, 0, 4), 2);
  EXPECT_EQ(sample_channel_nearest(nullptr, 2, 2, 0, 0, 4, 4, 1, 42, 4), 42);
  // A zero output width returns the fallback instead of dividing by it.
  EXPECT_EQ(sample_channel_nearest(img, 2, 2, 0, 0, 0, 4, 1, 42, 4), 42);
}

// For these cases the key equals the source file's size in bytes, or 0 when the file is missing.
// An embedded name resolves to the model file before its "_embed_3" suffix. The same path with the
// Embedded flag but no suffix gives 0.
TEST_F(TextureKindTest, SourceKeys) {
  const std::string model = (mDir / "model.glb").string();
  std::ofstream(model) << std::string(3000, 'x');
  const uint32_t embedded = uint32_t(ETextureFlags::Embedded);
  EXPECT_EQ(texture_source_key((model + "_embed_3").c_str(), EAssetType::Texture, embedded), 3000u);
  EXPECT_EQ(texture_source_key(model.c_str(), EAssetType::Texture, embedded), 0u);
  EXPECT_EQ(texture_source_key(model.c_str(), EAssetType::Texture, 0), 3000u);
  EXPECT_EQ(texture_source_key((mDir / "none.png").c_str(), EAssetType::Texture, 0), 0u);
  const std::string small = write_flat_png("k.png", 2, 2, {1, 2, 3, 4});
  const AssetId rough = load(small);
  const uint32_t arm = uint32_t(ETextureFlags::ArmReference);
  // The metalness id is built with make_asset_id and never loaded. The 3000-byte model behind it
  // still gives the reference a key of 3000.
  EXPECT_EQ(texture_source_key(arm_name('_', 0, rough, make_asset_id(model.c_str(), EAssetType::Texture, -1)).c_str(),
                               EAssetType::Texture, arm),
            3000u);
  EXPECT_EQ(texture_source_key(arm_name('_', 0, 0, 0).c_str(), EAssetType::Texture, arm), 0u);
  // A name shorter than the ARM layout yields no key.
  EXPECT_EQ(texture_source_key("arm__:0123", EAssetType::Texture, arm), 0u);
}

TEST_F(TextureKindTest, TexbinRoundTripThroughTheCache) {
  cache().set_root((mDir / "cache").c_str());
  db().set_cache_enabled(true);
  db().set_kind_flags(uint32_t(ETextureFlags::GenerateMips), EAssetType::Texture);
  // 8 x 4 gives levels of 32, 8, 2 and 1 texels (4 mips, 172 bytes).
  const std::string path = write_png("cached.png", 8, 4, [](uint32_t x, uint32_t y) {
    return std::array<uint8_t, 4>{uint8_t(x * 30), uint8_t(y * 60), 5, 255};
  });
  const AssetId id = load(path);
  ASSERT_EQ(status(id), EAssetStatus::Ready);
  std::vector<uint8_t> first(texture_of(id)->pixels.begin(), texture_of(id)->pixels.end());
  ASSERT_EQ(texture_of(id)->mips, 4u);
  String cacheFile(db().mAllocator);
  // The cache path depends on the id, the kind, the source size and the load flags, so the same
  // size and flags find the same file.
  cache().get_path(cacheFile, id, EAssetType::Texture, fs::file_size(path), uint32_t(ETextureFlags::GenerateMips));
  ASSERT_TRUE(fs::exists(cacheFile.c_str()));
  // The file holds the pixel bytes plus 26 bytes of header.
  EXPECT_EQ(fs::file_size(cacheFile.c_str()), first.size() + 26);
  // Passing true releases the asset fully, so the next load goes through the cache, not the live
  // record.
  db().release_asset(id, true);

  // The source replaced by garbage of the same size: the cache (keyed by size) still gives the texture.
  const uintmax_t size = fs::file_size(path);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(size, 'z');
  const AssetId again = load(path);
  ASSERT_EQ(status(again), EAssetStatus::Ready);
  const TextureAsset* t = texture_of(again);
  EXPECT_EQ(t->width, 8u);
  EXPECT_EQ(t->height, 4u);
  EXPECT_EQ(t->mips, 4u);
  EXPECT_EQ(t->format, ETextureFormat::RGBA8_UNorm);
  EXPECT_EQ(std::vector<uint8_t>(t->pixels.begin(), t->pixels.end()), first);
  EXPECT_EQ(db().get_asset_info(again)->payload.size, first.size() + 56);
  db().release_asset(again, true);

  // A truncated cache file does not read back: the steps run (and fail on the garbage source).
  fs::resize_file(cacheFile.c_str(), 40);
  CapturingLogger log;
  const AssetId third = load(path);
  EXPECT_EQ(status(third), EAssetStatus::Failed);
  EXPECT_EQ(db().get_asset_info(third)->payload.data, nullptr);
}

TEST_F(TextureKindTest, LongLatToCubeFaces) {
  SystemAllocator heap;
  TextureAsset longLat(&heap);
  testing::shape_texture(longLat, ETextureFormat::RGBA16_Float, ETextureDimension::Tex2D, 16, 8, 1, 1);
  // RGBA16 float is 8 bytes per texel: 16 * 8 * 8 bytes.
  EXPECT_TRUE(longLat.pixels.resize(16 * 8 * 8));
  for (uint32_t y = 0; y < 8; ++y)
    for (uint32_t x = 0; x < 16; ++x) store(longLat, {0.25f, 0.5f, float(y < 4), 1.0f}, x, y, 0);
  TextureAsset cube(&heap);
  ASSERT_EQ(cubemap_longlat_to_face_array(longLat, cube), EAssetResult::Success);
  EXPECT_EQ(cube.dimension, ETextureDimension::Cube);
  EXPECT_EQ(cube.width, 8u);
  EXPECT_EQ(cube.depth, 6u);
  EXPECT_EQ(cube.mips, 1u);
  // Each face is 8 x 8 (half of the map's width 16), with 6 layers of 8-byte texels.
  EXPECT_EQ(cube.pixels.size(), 8u * 8 * 6 * 8);
  // Red and green are constant everywhere; blue is 1 on the map's top half (v < 0.5, direction y < 0):
  // face 2 looks down (y = -1) and face 3 up. Near the poles the wrapping sampler also reaches the other
  // edge row of the map, so the centre texels are mostly, not wholly, one colour.
  const float4 down = load_f4(cube, 3, 3, 2), up = load_f4(cube, 3, 3, 3);
  EXPECT_EQ(down.x, 0.25f);
  EXPECT_GT(down.z, 0.9f);
  EXPECT_LT(up.z, 0.1f);
  EXPECT_LT(load_f4(cube, 0, 7, 0).z, 0.1f);  // a side face's last row looks up, towards the map's bottom
  EXPECT_GT(load_f4(cube, 0, 0, 0).z, 0.9f);
  // 0.5 and 0.25 are exact in half floats, so exact equality holds after conversion.
  for (uint32_t f = 0; f < 6; ++f) EXPECT_EQ(load_f4(cube, 7, 0, f).y, 0.5f) << f;

  CapturingLogger log;
  longLat.format = ETextureFormat::RGBA8_UNorm;
  // The same map relabelled RGBA8_UNorm is refused before any output is written.
  EXPECT_EQ(cubemap_longlat_to_face_array(longLat, cube), EAssetResult::InvalidData);
  EXPECT_TRUE(log.saw("cubemap_longlat_to_face_array Only support RGBA8_SRGB RGBA16_Float RGBA32_Float Textures."));

  EXPECT_EQ(cube_face_direction(1, {0, 0}), float3(0, 0, 1));
  EXPECT_EQ(cube_face_direction(2, {0, 0}), float3(0, -1, 0));
  // A face index outside 0..5 gives the zero vector.
  EXPECT_EQ(cube_face_direction(9, {0, 0}), float3());
  const float2 uv = direction_to_longlat({-1, 0, 0});
  EXPECT_FLOAT_EQ(uv.y, 0.5f);
  // Direction -x maps to the map's right edge (u near 1), halfway down.
  EXPECT_NEAR(uv.x, 1.0f, 1e-6f);
  // A non-unit direction straight along +y still maps to v = 1, the map's bottom row.
  EXPECT_FLOAT_EQ(direction_to_longlat({0, 2, 0}).y, 1.0f);
}

TEST_F(TextureKindTest, ImportTextureAsset) {
  // Embedded and Ready: the identifier at once, no reference taken.
  const std::string png = write_flat_png("e.png", 2, 2, {9, 9, 9, 9});
  std::ifstream in(png, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  const AssetPayload given{uint32_t(bytes.size()), bytes.data()};
  const uint32_t embedded = uint32_t(ETextureFlags::Embedded);
  const AssetId ready = request("scene.glb_embed_0.png", EAssetType::Texture, true, embedded, given);
  ASSERT_EQ(status(ready), EAssetStatus::Ready);
  // The base folder is ignored because the embedded name is found first.
  EXPECT_EQ(import_texture_asset("scene.glb_embed_0.png", "/any", false), ready);
  // The count stays 1, so no extra reference is taken for a Ready embedded texture.
  EXPECT_EQ(refs(ready), 1);
  // Embedded and still Created: loaded with the sRGB flag.
  const AssetId created = request("scene.glb_embed_1.png", EAssetType::Texture, false, embedded, given);
  // The created record is loaded by the import itself, and the sRGB flag makes an RGBA8_SRGB
  // texture.
  EXPECT_EQ(import_texture_asset("scene.glb_embed_1.png", "", true), created);
  EXPECT_EQ(texture_of(created)->format, ETextureFormat::RGBA8_SRGB);
  EXPECT_EQ(refs(created), 1);
  // Nothing for an empty or null uri.
  EXPECT_EQ(import_texture_asset("", mDir.c_str(), false), 0u);
  EXPECT_EQ(import_texture_asset(nullptr, mDir.c_str(), false), 0u);
  // A relative uri joined to the folder with one "/".
  write_flat_png("rel.png", 2, 2, {1, 2, 3, 4});
  const AssetId joined = import_texture_asset("rel.png", mDir.c_str(), false);
  ASSERT_NE(joined, 0u);
  EXPECT_EQ(std::string(parse_asset_id(joined).name.c_str()), (mDir / "rel.png").string());
  // A trailing "/" on the folder is not doubled, so the same id comes back, with a second
  // reference (2 below).
  EXPECT_EQ(import_texture_asset("rel.png", (mDir.string() + "/").c_str(), false), joined);
  EXPECT_EQ(refs(joined), 2);
  // A "\\" in the uri is a separator.
  const AssetId dotted = import_texture_asset(".\\rel.png", mDir.c_str(), false);
  ASSERT_NE(dotted, 0u);
  // Only the separator is rewritten. The "." stays in the path, so this is a different id from the
  // plain "rel.png" one.
  EXPECT_EQ(std::string(parse_asset_id(dotted).name.c_str()), mDir.string() + "/./rel.png");
  // An absolute uri is used as it stands, without the base folder.
  EXPECT_EQ(import_texture_asset(png.c_str(), "/elsewhere", false), make_asset_id(png.c_str(), EAssetType::Texture, -1));
  // A missing file: 0, the reference stays taken.
  CapturingLogger log;
  EXPECT_EQ(import_texture_asset("missing.png", mDir.c_str(), false), 0u);
  const AssetId missing = make_asset_id((mDir / "missing.png").c_str(), EAssetType::Texture, -1);
  EXPECT_EQ(status(missing), EAssetStatus::Failed);
  // The failed texture keeps the reference the import took.
  EXPECT_EQ(refs(missing), 1);
}

}  // namespace
}  // namespace qor
