// Tests of TextureAsset: the empty record and its blob, texel load and store per format (sRGB decode, the
// 8-bit store wrap), the transfer functions, both samplers, copies, and the texbin blob's round trips and
// refusals (short spans, pixel counts that disagree with the header).
#include "assets/texture_asset.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "core/half_float.h"
#include "core/testing/test_logger.h"
#include "assets/testing/texture_shape.h"

namespace qor {
namespace {

using testing::CapturingLogger;

// Builds a single-level 2D record through the shape helper and sizes its pixels to exactly the
// byte count texture_pixel_bytes reports, so the samplers, texel access and the blob reader all
// see sizes and pixels that agree.
TextureAsset make_texture(Allocator* a, ETextureFormat format, uint32_t w, uint32_t h, uint32_t d = 1) {
  TextureAsset t(a);
  testing::shape_texture(t, format, ETextureDimension::Tex2D, w, h, d, 1);
  EXPECT_TRUE(t.pixels.resize(uint32_t(texture_pixel_bytes(format, t.dimension, w, h, d, 1))));
  return t;
}

// Writes into a span of exactly serialized_size bytes and checks that the write used all of it, so
// every comparison covers the whole blob.
std::vector<uint8_t> blob_of(const TextureAsset& t) {
  std::vector<uint8_t> bytes(t.serialized_size());
  ByteStream stream(bytes.data(), uint32_t(bytes.size()));
  uint32_t offset = 0;
  EXPECT_TRUE(t.serialize(stream, offset));
  EXPECT_EQ(offset, bytes.size());
  return bytes;
}

TEST(TextureAsset, NewRecordAndItsBlob) {
  SystemAllocator heap;
  TextureAsset t(&heap);
  // The expectations fix format None at 62 and dimension None at 7, which is why the empty blob
  // carries 62 at byte 16 and 7 at byte 20.
  EXPECT_EQ(uint32_t(t.format), 62u);
  EXPECT_EQ(uint16_t(t.dimension), 7u);
  EXPECT_EQ(t.width + t.height + t.depth + t.mips, 0u);
  EXPECT_TRUE(t.pixels.empty());
  const std::vector<uint8_t> blob = blob_of(t);
  // 26 header bytes: four zero sizes in bytes 0 to 15, the format at 16, the two-byte dimension at
  // 20 and a zero pixel count in bytes 22 to 25; no pixel bytes follow.
  const std::vector<uint8_t> expected = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 62, 0, 0, 0, 7, 0, 0, 0, 0, 0};
  EXPECT_EQ(blob, expected);
  Vector<uint8_t> appended(&heap);
  ASSERT_TRUE(t.serialize_append(appended));
  EXPECT_EQ(std::vector<uint8_t>(appended.begin(), appended.end()), expected);
}

TEST(TextureAsset, BlobRoundTripKeepsEveryField) {
  SystemAllocator heap;
  TextureAsset t = make_texture(&heap, ETextureFormat::RGBA8_UNorm, 2, 2);
  for (uint32_t i = 0; i < 16; ++i) t.pixels[i] = uint8_t(i);
  const std::vector<uint8_t> blob = blob_of(t);
  // 2x2 RGBA8 is 2 * 2 * 4 = 16 pixel bytes, so the blob is 26 + 16 = 42 and the pixels start
  // right after the header.
  ASSERT_EQ(blob.size(), 42u);
  EXPECT_EQ(0, std::memcmp(blob.data() + 26, t.pixels.data(), 16));

  // Same bytes through the growable stream, after bytes already there.
  Vector<uint8_t> appended(&heap);
  // The leading 0xAA shows that serialize_append writes after the bytes already there: the blob
  // lands at index 1 and the size becomes 1 + 42 = 43.
  EXPECT_TRUE(appended.push_back(0xAA));
  ASSERT_TRUE(t.serialize_append(appended));
  ASSERT_EQ(appended.size(), 43u);
  EXPECT_EQ(0, std::memcmp(appended.data() + 1, blob.data(), blob.size()));

  TextureAsset back(&heap);
  std::vector<uint8_t> copy = blob;
  ByteStream stream(copy.data(), uint32_t(copy.size()));
  uint32_t offset = 0;
  ASSERT_TRUE(back.deserialize(stream, offset));
  EXPECT_EQ(offset, 42u);
  EXPECT_EQ(back.format, t.format);
  EXPECT_EQ(back.dimension, t.dimension);
  EXPECT_EQ(back.width, 2u);
  EXPECT_EQ(back.height, 2u);
  EXPECT_EQ(back.depth, 1u);
  EXPECT_EQ(back.mips, 1u);
  ASSERT_EQ(back.pixels.size(), 16u);
  EXPECT_EQ(0, std::memcmp(back.pixels.data(), t.pixels.data(), 16));

  // The cursor form reads the same bytes and must leave the cursor just past the 42-byte blob.
  const uint8_t* cursor = copy.data();
  TextureAsset raw(&heap);
  ASSERT_TRUE(raw.deserialize_raw(cursor, uint32_t(copy.size())));
  EXPECT_EQ(cursor, copy.data() + 42);
  EXPECT_EQ(raw.pixels.size(), 16u);
}

TEST(TextureAsset, ShortOrInconsistentBlobsAreRefusedAndChangeNothing) {
  SystemAllocator heap;
  TextureAsset t = make_texture(&heap, ETextureFormat::RGBA8_UNorm, 2, 2);
  std::vector<uint8_t> blob = blob_of(t);
  {
    CapturingLogger log;
    TextureAsset back(&heap);
    // Ten bytes short, the 32-byte span holds the header but ends inside the pixel bytes; the
    // stream's bounds check logs, and the read fails with offset 0 and the record still empty.
    ByteStream stream(blob.data(), uint32_t(blob.size() - 10));
    uint32_t offset = 0;
    EXPECT_FALSE(back.deserialize(stream, offset));
    EXPECT_EQ(offset, 0u);
    EXPECT_TRUE(log.saw("Assertion failed: offset < mBuff.size && (sizeof(T) * vecSize) <= (mBuff.size - offset)"));
    EXPECT_EQ(back.format, ETextureFormat::None);
    EXPECT_TRUE(back.pixels.empty());
  }
  struct Patch {
    uint32_t at;
    uint32_t value;
    const char* what;
  };
  // Each patch overwrites one four-byte header field at its byte offset (width at 0, mips at 12,
  // format at 16, pixel count at 22) so that the header no longer agrees with the 16 pixel bytes
  // or with the span; every case must fail, log something, and leave offset 0 and no pixels.
  const Patch patches[] = {
      {0, 3, "width disagrees with the pixel count"},
      {12, 2, "mip count disagrees"},
      {16, 43, "format of 16-byte texels"},
      {16, 99, "format out of range"},
      {16, 62, "no format but pixels"},
      {22, 0xFFFFFFF0u, "byte count beyond the span"},
  };
  for (const Patch& p : patches) {
    CapturingLogger log;
    std::vector<uint8_t> bad = blob;
    std::memcpy(bad.data() + p.at, &p.value, 4);
    TextureAsset back(&heap);
    ByteStream stream(bad.data(), uint32_t(bad.size()));
    uint32_t offset = 0;
    EXPECT_FALSE(back.deserialize(stream, offset)) << p.what;
    EXPECT_EQ(offset, 0u) << p.what;
    EXPECT_TRUE(back.pixels.empty()) << p.what;
    EXPECT_FALSE(log.messages.empty()) << p.what;
  }
  // A dimension beyond None.
  std::vector<uint8_t> bad = blob;
  // Byte 20 is the low byte of the dimension; 9 lies above None's 7, outside the range the reader
  // takes.
  bad[20] = 9;
  TextureAsset back(&heap);
  ByteStream stream(bad.data(), uint32_t(bad.size()));
  uint32_t offset = 0;
  CapturingLogger log;
  EXPECT_FALSE(back.deserialize(stream, offset));
  // A span too small for the blob is refused by serialize too.
  std::vector<uint8_t> small(30);
  ByteStream out(small.data(), uint32_t(small.size()));
  offset = 0;
  EXPECT_FALSE(t.serialize(out, offset));
}

TEST(TextureAsset, PixelByteCounts) {
  struct SizeCase {
    ETextureFormat format;
    ETextureDimension dim;
    uint32_t w, h, d, mips;
    uint64_t bytes;
  };
  using F = ETextureFormat;
  using D = ETextureDimension;
  // Worked counts: 4x4 RGBA8 over three levels is 64 + 16 + 4 = 84; 5x3 halves to 2x1 and then
  // 1x1, giving 60 + 8 + 4; BC1 64x64 counts 4x4 blocks of 8 bytes (16 * 16 * 8 = 2048), and the
  // levels below 4x4 still take one whole block each; the cube is six 8x8 faces of four 16-byte
  // blocks; the 3D levels halve depth as well. The all-maximum sizes, format None and the 65-level
  // request all answer UINT64_MAX.
  const SizeCase cases[] = {
      {F::RGBA8_UNorm, D::Tex2D, 4, 4, 1, 3, 84},
      {F::RGBA8_UNorm, D::Tex2D, 5, 3, 1, 3, 60 + 8 + 4},
      {F::BC1_RGBA_UNorm, D::Tex2D, 64, 64, 1, 7, 2048 + 512 + 128 + 32 + 8 + 8 + 8},
      {F::BC3_UNorm, D::Cube, 8, 8, 6, 1, 6 * 64},
      {F::RGBA16_Float, D::Tex3D, 4, 4, 4, 3, 4 * 4 * 4 * 8 + 2 * 2 * 2 * 8 + 8},
      {F::RGBA32_Float, D::Tex2D, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 1, UINT64_MAX},
      {F::None, D::Tex2D, 1, 1, 1, 1, UINT64_MAX},
      {F::RGBA8_UNorm, D::Tex2D, 1, 1, 1, 65, UINT64_MAX},
  };
  for (const SizeCase& c : cases)
    EXPECT_EQ(texture_pixel_bytes(c.format, c.dim, c.w, c.h, c.d, c.mips), c.bytes) << uint32_t(c.format);
}

TEST(TextureAsset, StoreOfEightBitTexelsWrapsAsSpecified) {
  SystemAllocator heap;
  TextureAsset t = make_texture(&heap, ETextureFormat::RGBA8_UNorm, 2, 1);
  // Worked bytes: 1.0 gives 255.5, truncated to 255; 0.5 gives 128; 2.0 gives 510.5, truncated to
  // 510, whose low 8 bits are 254. Texel 0 stays untouched.
  store(t, {1.0f, 0.5f, 0.0f, 2.0f}, 1, 0, 0);
  const std::vector<uint8_t> px(t.pixels.begin(), t.pixels.end());
  EXPECT_EQ(px, (std::vector<uint8_t>{0, 0, 0, 0, 255, 128, 0, 254}));
  struct ByteCase {
    float c;
    uint8_t byte;
  };
  // -1.0 gives -254.5, truncated to -254, whose low byte is 2; NaN gives 0, and the huge
  // magnitudes end at 255 and 0 as listed.
  const ByteCase cases[] = {{0.0f, 0}, {1.0f, 255}, {2.0f, 254}, {-1.0f, 2}, {NAN, 0}, {1e30f, 255}, {-1e30f, 0}};
  for (const ByteCase& c : cases) EXPECT_EQ(unorm8_from_float(c.c), c.byte) << c.c;
}

TEST(TextureAsset, LoadDecodesEachFormat) {
  SystemAllocator heap;
  TextureAsset srgb = make_texture(&heap, ETextureFormat::RGBA8_SRGB, 1, 1);
  // Only the colour channels are decoded from sRGB: 255 and 0 map to 1 and 0 and 188 to about
  // 0.503 linear, while alpha 128 is read as plain 128 / 255.
  const uint8_t texel[4] = {255, 0, 188, 128};
  std::memcpy(srgb.pixels.data(), texel, 4);
  const float4 v = load_f4(srgb, 0, 0, 0);
  EXPECT_FLOAT_EQ(v.x, 1.0f);
  EXPECT_FLOAT_EQ(v.y, 0.0f);
  EXPECT_NEAR(v.z, 0.503f, 0.001f);
  EXPECT_FLOAT_EQ(v.w, 128.0f / 255.0f);

  TextureAsset half = make_texture(&heap, ETextureFormat::RGBA16_Float, 1, 1);
  // Half-float bit patterns of 1.0, -2.0, 0.5 and 0.0; each value is exact, so the load compares
  // equal.
  const uint16_t h[4] = {0x3C00, 0xC000, 0x3800, 0x0000};
  std::memcpy(half.pixels.data(), h, 8);
  EXPECT_EQ(load_f4(half, 0, 0, 0), float4(1.0f, -2.0f, 0.5f, 0.0f));

  // Store then load returns the value for the float formats, in every layer.
  for (ETextureFormat f : {ETextureFormat::RGBA16_Float, ETextureFormat::RGBA32_Float}) {
    // 3x2 with two layers: the store into layer 1 must land there only, so the same texel of layer
    // 0 still reads zero.
    TextureAsset t = make_texture(&heap, f, 3, 2, 2);
    store(t, {0.25f, 4.0f, -1.5f, 1.0f}, 2, 1, 1);
    EXPECT_EQ(load_f4(t, 2, 1, 1), float4(0.25f, 4.0f, -1.5f, 1.0f)) << uint32_t(f);
    EXPECT_EQ(load_f4(t, 2, 1, 0), float4()) << uint32_t(f);
  }
}

TEST(TextureAsset, UnsupportedFormatsAndOutsideTexelsTouchNothing) {
  SystemAllocator heap;
  // R8_UNorm has no texel size in texture code, so both calls log through the assertion path, and
  // pixel 0 stays 0.
  TextureAsset t = make_texture(&heap, ETextureFormat::R8_UNorm, 2, 2);
  CapturingLogger log;
  EXPECT_EQ(load_f4(t, 0, 0, 0), float4());
  store(t, {1, 1, 1, 1}, 0, 0, 0);
  EXPECT_TRUE(log.saw("Texture Asset: Unsupported texture format for load_f4."));
  EXPECT_TRUE(log.saw("Texture Asset: Unsupported texture format for store."));
  EXPECT_EQ(t.pixels[0], 0);

  TextureAsset small = make_texture(&heap, ETextureFormat::RGBA8_UNorm, 2, 2);
  // The header now claims 100 rows while the pixels hold 2: row 50 lies past the pixels, so the
  // store writes nothing and the load gives zero; x = 2 lies past the width.
  small.height = 100;  // sizes that promise more than the pixels hold
  store(small, {1, 1, 1, 1}, 1, 50, 0);
  EXPECT_EQ(load_f4(small, 1, 50, 0), float4());
  EXPECT_EQ(load_f4(small, 2, 0, 0), float4());
}

TEST(TextureAsset, TransferFunctions) {
  // Below the knee both directions are linear with the slopes these expectations name; the round
  // trip over steps of 1/64 must hold to 1e-5.
  EXPECT_FLOAT_EQ(linear_to_srgb(0.003f), 0.003f * 12.92321f);
  EXPECT_FLOAT_EQ(srgb_to_linear(0.04045f), 0.04045f / 12.92f);
  EXPECT_FLOAT_EQ(linear_to_srgb(1.0f), 1.0f);
  EXPECT_NEAR(srgb_to_linear(188.0f / 255.0f), 0.503f, 0.001f);
  for (float x = 0.0f; x <= 1.0f; x += 1.0f / 64) EXPECT_NEAR(srgb_to_linear(linear_to_srgb(x)), x, 1e-5f) << x;
  const float4 c = linear_to_srgb4({0.5f, 0.0f, 1.0f, 0.25f});
  EXPECT_FLOAT_EQ(c.w, 0.25f);
  EXPECT_FLOAT_EQ(c.x, linear_to_srgb(0.5f));
  const float3 l = srgb_to_linear3({1.0f, 0.5f, 0.0f});
  EXPECT_FLOAT_EQ(l.y, srgb_to_linear(0.5f));
  EXPECT_FLOAT_EQ(srgb_to_linear4({0.5f, 0.5f, 0.5f, 0.5f}).w, 0.5f);
  EXPECT_FLOAT_EQ(linear_to_srgb3({0.5f, 0.5f, 0.5f}).z, linear_to_srgb(0.5f));
}

TEST(TextureAsset, Samplers) {
  SystemAllocator heap;
  // One row of four texels with red 0, 10, 20, 30.
  TextureAsset t = make_texture(&heap, ETextureFormat::RGBA32_Float, 4, 2);
  for (uint32_t y = 0; y < 2; ++y)
    for (uint32_t x = 0; x < 4; ++x) store(t, {float(10 * x), float(y), 0, 1}, x, y, 0);
  // Wrap at u = 0 blends the last column and the first with weight 0.5 each.
  EXPECT_FLOAT_EQ(sample_bilinear_wrap(t, {0.0f, 0.25f}).x, 15.0f);
  // Wrap puts texel centres at half texels: 0.375 * 4 - 0.5 = 1.0 lands on column 1 exactly (red
  // 10); 1.375 and -0.625 differ by whole periods and read the same place.
  EXPECT_FLOAT_EQ(sample_bilinear_wrap(t, {0.375f, 0.25f}).x, 10.0f);
  EXPECT_FLOAT_EQ(sample_bilinear_wrap(t, {1.375f, 0.25f}).x, 10.0f);
  EXPECT_FLOAT_EQ(sample_bilinear_wrap(t, {-0.625f, 0.25f}).x, 10.0f);
  // Clamp: texel corners at integers; u = 1 reads column w - 2 with weight 1.
  EXPECT_FLOAT_EQ(sample_bilinear_clamp(t, {0.0f, 0.0f}).x, 0.0f);
  // Clamp puts corners at integers: 0.125 * 4 = 0.5 blends columns 0 and 1 equally, giving 5.
  EXPECT_FLOAT_EQ(sample_bilinear_clamp(t, {0.125f, 0.0f}).x, 5.0f);
  EXPECT_FLOAT_EQ(sample_bilinear_clamp(t, {1.0f, 0.0f}).x, 20.0f);
  // v = 0.25 on two rows is 0.5 rows down, blending green 0 and 1 to 0.5.
  EXPECT_FLOAT_EQ(sample_bilinear_clamp(t, {0.0f, 0.25f}).y, 0.5f);
  // Outside [0, 1] and on one-texel textures the reads stay inside.
  TextureAsset one = make_texture(&heap, ETextureFormat::RGBA32_Float, 1, 1);
  store(one, {7, 7, 7, 7}, 0, 0, 0);
  EXPECT_FLOAT_EQ(sample_bilinear_clamp(one, {0.5f, 0.5f}).x, 7.0f);
  // (-3, 9) clamps to the first column, where red is 0 whichever row is read.
  EXPECT_FLOAT_EQ(sample_bilinear_clamp(t, {-3.0f, 9.0f}).x, 0.0f);
  // NaN and huge coordinates must still give a finite value read from inside the texture.
  EXPECT_TRUE(std::isfinite(sample_bilinear_wrap(t, {NAN, 1e30f}).x));
}

TEST(TextureAsset, CopyKeepsTheDestinationAllocator) {
  SystemAllocator a, b;
  TextureAsset src = make_texture(&a, ETextureFormat::RGBA8_SRGB, 2, 2);
  src.pixels[5] = 77;
  TextureAsset dst(&b);
  dst = src;
  EXPECT_EQ(dst.format, ETextureFormat::RGBA8_SRGB);
  EXPECT_EQ(dst.width, 2u);
  EXPECT_EQ(dst.pixels.size(), 16u);
  EXPECT_EQ(dst.pixels[5], 77);
  // The pixel vector keeps its own allocator b, while the record's allocator field is copied from
  // the source and so reads a.
  EXPECT_EQ(dst.pixels.allocator(), &b);
  EXPECT_EQ(dst.allocator, &a);
}

}  // namespace
}  // namespace qor
