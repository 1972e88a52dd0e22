// SPZ import and gzip inflation: version 2 and 3 streams built from the format's documented layout and
// decoded value by value (fixed-point signs, quaternion packings, colours, coefficients); every header
// refusal with its message; truncated, non-gzip and bomb-like inputs that end quickly with a message.
#include "assets/splat_field.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "assets/testing/splat_test_files.h"
#include "core/half_float.h"

namespace qor {
namespace {

using testing::CapturingLogger;
using testing::SpzSplatBytes;

class SpzTest : public testing::EngineTest {
 protected:
  // Gzips the decompressed SPZ layout with testing::gzip_bytes before importing, so most tests
  // describe the stream as a header and per-splat arrays; compress = false hands the bytes over as
  // they are.
  bool load(const std::string& stream, GaussianSplatAsset& out, bool compress = true) {
    const std::string bytes = compress ? testing::gzip_bytes(stream) : stream;
    return import_spz_splats(bytes.data(), static_cast<uint32_t>(bytes.size()), out);
  }
};

// Both versions share the 24-bit fixed-point position decode; y carries a fixed raw 256 so any
// change to that axis shows up.
TEST_F(SpzTest, PositionsAreSignedFixedPointWithoutAxisConversion) {
  struct Case {
    uint32_t raw;
    uint32_t fractionalBits;
    float expected;
  };
  // Bit 23 is the sign: 0x800000 becomes 8388608 - 16777216 = -8388608, and times 2^-12 that is
  // -2048; 0x7FFFFF gives 8388607 / 4096 = 2047.999755859375; 0xFFFFFF with no fractional bits is
  // -1; 0x10 with four bits is 16 / 16 = 1.
  const Case cases[] = {{0x800000, 12, -2048.0f}, {0x7FFFFF, 12, 2047.999755859375f}, {0xFFFFFF, 0, -1.0f},
                        {0x000001, 23, 1.0f / 8388608.0f}, {0x000000, 5, 0.0f}, {0x000010, 4, 1.0f}};
  for (uint32_t version : {2u, 3u}) {
    for (const Case& c : cases) {
      SpzSplatBytes s;
      s.position[0] = c.raw;
      s.position[1] = 0x000100;  // 256 raw
      s.position[2] = 0;
      GaussianSplatAsset asset(heap());
      ASSERT_TRUE(load(testing::spz_stream({s}, version, 0, c.fractionalBits), asset));
      ASSERT_EQ(asset.mSplats.size(), 1u);
      EXPECT_EQ(asset.mSplats[0].position.x, c.expected) << std::hex << c.raw << " v" << version;
      // The scale is 1 / 2^fractionalBits, so y is 256 / 4096 = 0.0625 at 12 bits; powers of two
      // keep the comparison exact.
      EXPECT_EQ(asset.mSplats[0].position.y, 256.0f / static_cast<float>(1u << c.fractionalBits));
      EXPECT_EQ(asset.mSplats[0].position.z, 0.0f);
    }
  }
}

TEST_F(SpzTest, RotationsOfBothVersions) {
  const float m = 0.70710677f;
  struct Case {
    uint32_t version;
    uint8_t bytes[4];
    quaternion expected;  // before normalisation checks: compared with a tolerance
  };
  // The decoder walks indices 3 down to 0, skips the largest, and takes the lowest 10 bits each
  // time, so a lands on the highest remaining index: with largest 3, a is z; with largest 1, a is
  // w, b is z and c is x.
  auto pack3 = [](uint32_t largest, uint32_t a, uint32_t b, uint32_t c) {  // a, b, c from the highest index down
    const uint32_t v = (largest << 30) | (c << 20) | (b << 10) | a;
    return std::vector<uint8_t>{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  };
  // Version 2 maps each byte b to b / 127.5 - 1 and derives w: 128 gives 0.0039215 and w near 1;
  // 255 gives x = 1, so the remainder is negative, w clamps to 0 and normalising leaves x near 1;
  // zeros give -1 each, w = 0, then -1 / sqrt(3).
  std::vector<Case> cases = {
      {2, {128, 128, 128, 0}, {0.0039215f, 0.0039215f, 0.0039215f, 0.99997f}},
      {2, {255, 128, 128, 0}, {1.0f, 0.0039215f, 0.0039215f, 0.0f}},  // w clamped to 0, then normalised
      {2, {0, 0, 0, 0}, {-0.57735f, -0.57735f, -0.57735f, 0.0f}},
  };
  auto add_v3 = [&](std::vector<uint8_t> b, quaternion q) {
    Case c{3, {b[0], b[1], b[2], b[3]}, q};
    cases.push_back(c);
  };
  add_v3(pack3(3, 0, 0, 0), {0, 0, 0, 1});                           // largest w, others zero
  add_v3(pack3(0, 0, 0, 0), {1, 0, 0, 0});                           // largest x
  // Magnitudes scale by 0.70710677 / 511, so 511 gives m, and the largest component then gets
  // sqrt(1 - m²) = m.
  add_v3(pack3(3, 511, 0, 0), {0, 0, m, m});                         // z = +max (index 2 in the lowest bits)
  add_v3(pack3(3, 511 | 512, 0, 0), {0, 0, -m, m});                  // sign bit set
  add_v3(pack3(1, 0, 0, 511 | 512), {-m, m, 0, 0});                  // largest y: w, z, x from the lowest bits
  // Three components at the maximum square to more than 1: the largest one is 0, never a NaN.
  add_v3(pack3(3, 511, 511, 511), {0.57735f, 0.57735f, 0.57735f, 0.0f});
  for (const Case& c : cases) {
    SpzSplatBytes s;
    for (int i = 0; i < 4; ++i) s.rotation[i] = c.bytes[i];
    GaussianSplatAsset asset(heap());
    ASSERT_TRUE(load(testing::spz_stream({s}, c.version, 0, 12), asset));
    const quaternion q = asset.mSplats[0].rotation;
    // Any non-zero decoded quaternion is normalised, so every case must come out at unit length
    // whichever clamping path it took.
    const float length = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
    EXPECT_NEAR(length, 1.0f, 1e-6f);
    EXPECT_NEAR(q.x, c.expected.x, 1e-4f) << "v" << c.version << " " << int(c.bytes[0]);
    EXPECT_NEAR(q.y, c.expected.y, 1e-4f);
    EXPECT_NEAR(q.z, c.expected.z, 1e-4f);
    EXPECT_NEAR(q.w, c.expected.w, 1e-4f);
  }
}

// Sweeps both versions and every degree, so the SH array's offset, which follows the 3- or 4-byte
// rotations, is exercised together with its per-splat width of 0, 9, 24 or 45 bytes.
TEST_F(SpzTest, ColoursScalesOpacityAndCoefficients) {
  for (uint32_t version : {2u, 3u}) {
    for (uint32_t degree : {0u, 1u, 2u, 3u}) {
      std::vector<SpzSplatBytes> splats(3);
      for (uint32_t i = 0; i < splats.size(); ++i) {
        SpzSplatBytes& s = splats[i];
        // Alphas 255, 17 and 34 decode to opacities 1, 1/15 and 2/15.
        s.alpha = static_cast<uint8_t>(i == 0 ? 255 : 17 * i);
        s.color[0] = 0, s.color[1] = 255, s.color[2] = static_cast<uint8_t>(40 + i);
        // Scale bytes decode as exp(b / 16 - 10): 160 gives exp(0) = 1, 0 gives exp(-10), and 200
        // + i gives exp(2.5 + i / 16). Colours decode as (c / 255 - 0.5) / 0.15, so 0 gives
        // -3.333.
        s.scale[0] = 160, s.scale[1] = 0, s.scale[2] = static_cast<uint8_t>(200 + i);
        // All 45 bytes are filled whatever the degree, so the importer must read only shBytes of
        // them; byte 0 is 128, so the first coefficient decodes to exactly 0.
        for (uint32_t j = 0; j < 45; ++j) s.sh[j] = static_cast<uint8_t>(j == 0 ? 128 : 3 * j + i);
      }
      GaussianSplatAsset asset(heap());
      ASSERT_TRUE(load(testing::spz_stream(splats, version, degree, 8), asset));
      ASSERT_EQ(asset.mSplats.size(), 3u);
      // Entries 1 to c come from the stream, with c = shBytes / 3 (3, 8 or 15); every later entry
      // must be zero.
      const uint32_t c = degree == 0 ? 0 : degree == 1 ? 3 : degree == 2 ? 8 : 15;
      for (uint32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(::testing::Message() << "v" << version << " degree " << degree << " splat " << i);
        const GaussianSplat& g = asset.mSplats[i];
        EXPECT_EQ(g.opacity, splats[i].alpha / 255.0f);
        EXPECT_EQ(g.scale, (float3{std::exp(0.0f), std::exp(-10.0f), std::exp((200.0f + i) / 16.0f - 10.0f)}));
        EXPECT_EQ(g.sh[0][0], float_to_half((0.0f - 0.5f) / 0.15f));
        EXPECT_EQ(g.sh[0][1], float_to_half((1.0f - 0.5f) / 0.15f));
        EXPECT_EQ(g.sh[0][2], float_to_half(((40.0f + i) / 255.0f - 0.5f) / 0.15f));
        for (uint32_t e = 1; e < 16; ++e)
          for (uint32_t ch = 0; ch < 3; ++ch) {
            const uint32_t j = 3 * (e - 1) + ch;  // byte j: coefficient j / 3 of channel j % 3
            const uint16_t expected = e <= c ? float_to_half((splats[i].sh[j] - 128.0f) / 128.0f) : 0;
            EXPECT_EQ(g.sh[e][ch], expected) << "entry " << e << " channel " << ch;
          }
        EXPECT_EQ(g.instanceIndex, 0u);
      }
      EXPECT_EQ(asset.mSplats[0].sh[1][0], 0u);  // byte 128 is the coefficient 0 (when present)
    }
  }
}

// Each stream differs from a valid one-splat stream in one header field, or is cut below the
// 16-byte header. The empty string still gzips into a member that ends with no output, so it
// reaches the header size check rather than a zlib failure.
TEST_F(SpzTest, HeaderRefusalsNameTheirCause) {
  const std::vector<SpzSplatBytes> one(1);
  struct Case {
    std::string stream;
    std::string message;
  };
  const Case cases[] = {
      {testing::spz_stream(one, 2, 0, 12, 0x12345678), "Invalid SPZ magic number."},
      {testing::spz_stream(one, 1, 0, 12), "Unsupported SPZ version: 1"},
      {testing::spz_stream(one, 4, 0, 12), "Unsupported SPZ version: 4"},
      {testing::spz_stream(one, 2, 4, 12), "The importer only supports up to 3 bands of spherical harmonics: 4."},
      {testing::spz_stream(one, 3, 0, 24), "Invalid fractional bits: 24"},
      {testing::spz_stream(one, 2, 0, 12).substr(0, 15), "Decompressed data too small for header."},
      {"", "Decompressed data too small for header."},
  };
  for (const Case& c : cases) {
    CapturingLogger log;
    GaussianSplatAsset asset(heap());
    EXPECT_FALSE(load(c.stream, asset)) << c.message;
    EXPECT_TRUE(log.saw(c.message)) << c.message;
    EXPECT_EQ(asset.mSplats.size(), 0u);
  }
}

TEST_F(SpzTest, StreamSizeIsCheckedAgainstTheHeader) {
  struct Case {
    uint32_t version, degree, cut;
    std::string message;  // empty: loads
  };
  // Ten splats take 9 + 1 + 3 + 3 bytes plus the rotation: version 3 is 20 bytes each, 16 + 200 =
  // 216; version 2 is 19, giving 206; version 2 at degree 3 adds 45, giving 656, and a 100-byte
  // cut leaves 556.
  const Case cases[] = {
      {3, 0, 0, ""},
      {3, 0, 1, "Decompressed data too small: expected 216 bytes, got 215."},
      {2, 0, 1, "Decompressed data too small: expected 206 bytes, got 205."},
      {2, 3, 100, "Decompressed data too small: expected 656 bytes, got 556."},
  };
  for (const Case& c : cases) {
    std::string stream = testing::spz_stream(std::vector<SpzSplatBytes>(10), c.version, c.degree, 12);
    stream.resize(stream.size() - c.cut);
    CapturingLogger log;
    GaussianSplatAsset asset(heap());
    const bool loaded = load(stream, asset);
    EXPECT_EQ(loaded, c.message.empty()) << c.message;
    if (!c.message.empty()) {
      EXPECT_TRUE(log.saw(c.message)) << c.message;
    }
    EXPECT_EQ(asset.mSplats.size(), c.message.empty() ? 10u : 0u);
  }
  // Bytes after the announced end are ignored.
  std::string longer = testing::spz_stream(std::vector<SpzSplatBytes>(2), 3, 1, 12) + std::string(1000, 'x');
  // Version 3 at degree 1 announces 16 + 2 × 29 = 74 bytes, and inflation stops there, so the
  // trailing bytes are never produced.
  GaussianSplatAsset asset(heap());
  EXPECT_TRUE(load(longer, asset));
  EXPECT_EQ(asset.mSplats.size(), 2u);
}

TEST_F(SpzTest, BrokenAndBombLikeInputsEndQuickly) {
  const auto started = std::chrono::steady_clock::now();
  const std::string good = testing::gzip_bytes(testing::spz_stream(std::vector<SpzSplatBytes>(50), 3, 3, 12));
  // A header announcing 2^32 - 1 splats behind a few compressed bytes.
  std::string huge = testing::spz_stream({}, 3, 3, 12);
  // Bytes 8 to 11 hold the splat count. At 65 bytes per splat, 16 + 4294967295 × 65 =
  // 279172874191, far beyond compressed size × 1032 + 1024, so the import stops right after the
  // header.
  huge[8] = huge[9] = huge[10] = huge[11] = static_cast<char>(0xFF);
  // A small valid stream followed by 64 MiB of zeros: only the announced bytes are inflated.
  const std::string padded = testing::spz_stream(std::vector<SpzSplatBytes>(4), 2, 0, 12) + std::string(64u << 20, '\0');
  struct Case {
    const char* what;
    std::string bytes;  // compressed
    bool loads;
    std::string message;
  };
  std::string corrupt = good;
  // Two flipped bytes near the middle must make inflation fail in the deflate data or at the gzip
  // check, not yield splats.
  corrupt[corrupt.size() / 2] ^= 0x5A;
  corrupt[corrupt.size() / 2 + 1] ^= 0xA5;
  // Uncompressed bytes fail at the gzip header. The padded stream inflates only 16 + 4 × 19 = 92
  // bytes of its 64 MiB.
  const Case cases[] = {
      {"not gzip", testing::spz_stream(std::vector<SpzSplatBytes>(1), 2, 0, 12), false, "Failed to decompress gzip data."},
      {"truncated gzip", good.substr(0, good.size() / 2), false, "Failed to decompress gzip data."},
      {"corrupt deflate data", corrupt, false, "Failed to decompress gzip data."},
      {"empty", "", false, "Failed to decompress gzip data."},
      {"announces too many splats", testing::gzip_bytes(huge), false,
       "The header announces 4294967295 splats (279172874191 bytes), more than " +
           std::to_string(testing::gzip_bytes(huge).size()) + " compressed bytes can hold."},
      {"zero tail", testing::gzip_bytes(padded), true, ""},
  };
  for (const Case& c : cases) {
    CapturingLogger log;
    GaussianSplatAsset asset(heap());
    EXPECT_EQ(import_spz_splats(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()), asset), c.loads) << c.what;
    if (!c.message.empty()) {
      EXPECT_TRUE(log.saw(c.message)) << c.what;
    }
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20)) << "bounded work only";
}

TEST_F(SpzTest, InflateAppendsCapsAndRestores) {
  std::string raw(3u << 20, '\0');  // three inflation steps
  // Each byte depends on its index, so output placed at the wrong offset across the three 1 MiB
  // steps fails the comparison.
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<char>((i * 2654435761u) >> 13);
  const std::string packed = testing::gzip_bytes(raw);
  Vector<uint8_t> out(heap());
  EXPECT_TRUE(out.push_back(7));
  ASSERT_TRUE(inflate_gzip(packed.data(), static_cast<uint32_t>(packed.size()), out));
  ASSERT_EQ(out.size(), raw.size() + 1);
  EXPECT_EQ(out[0], 7);
  EXPECT_EQ(std::memcmp(out.data() + 1, raw.data(), raw.size()), 0);

  struct Case {
    const char* what;
    std::string bytes;
    uint64_t cap;
    bool ok;
  };
  const std::string zeros = testing::gzip_bytes(std::string(32u << 20, '\0'));
  // The target is one byte past the cap. At the cap, the member ends exactly there and passes. At
  // raw.size() - 1, the full output exceeds the cap. The bomb stops at 1 MiB + 1 bytes without
  // ending. Dropping the trailer's last 4 bytes ends the input before the member ends.
  const Case cases[] = {
      {"at the cap", packed, raw.size(), true},
      {"one byte over the cap", packed, raw.size() - 1, false},
      {"bomb over the cap", zeros, 1u << 20, false},
      {"not gzip", raw.substr(0, 1000), 1u << 20, false},
      {"truncated", packed.substr(0, packed.size() - 4), raw.size() * 2, false},
  };
  for (const Case& c : cases) {
    CapturingLogger log;
    Vector<uint8_t> v(heap());
    EXPECT_TRUE(v.push_back(1));
    EXPECT_TRUE(v.push_back(2));
    EXPECT_EQ(inflate_gzip(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()), v, c.cap), c.ok) << c.what;
    if (!c.ok) {
      // On failure, inflate_gzip shrinks the vector back to the size it found, so only the two
      // pushed bytes remain.
      EXPECT_EQ(v.size(), 2u) << c.what << ": restored on failure";
      EXPECT_FALSE(log.messages.empty()) << c.what;
    }
  }
}

TEST_F(SpzTest, LargeFieldsDecodeEverySplatInItsPlace) {
  // Enough splats for the parallel decode; each splat's bytes are derived from its index.
  constexpr uint32_t kCount = 20000;
  std::vector<SpzSplatBytes> splats(kCount);
  for (uint32_t i = 0; i < kCount; ++i) {
    splats[i].position[0] = i;
    splats[i].position[1] = 0xFFFFFF - i;  // -1 - i
    splats[i].alpha = static_cast<uint8_t>(i);
    splats[i].scale[2] = static_cast<uint8_t>(i >> 8);
    splats[i].sh[3] = static_cast<uint8_t>(i * 7);
  }
  GaussianSplatAsset asset(heap());
  // Zero fractional bits make the position scale 1, so raw i decodes to i, and 0xFFFFFF - i, which
  // has bit 23 set, decodes to -1 - i. At degree 1, byte 3 goes to entry 2, channel 0.
  ASSERT_TRUE(load(testing::spz_stream(splats, 2, 1, 0), asset));
  ASSERT_EQ(asset.mSplats.size(), kCount);
  for (uint32_t i = 0; i < kCount; ++i) {
    const GaussianSplat& g = asset.mSplats[i];
    ASSERT_EQ(g.position.x, static_cast<float>(i)) << i;
    ASSERT_EQ(g.position.y, -1.0f - static_cast<float>(i)) << i;
    ASSERT_EQ(g.opacity, static_cast<uint8_t>(i) / 255.0f) << i;
    ASSERT_EQ(g.scale.z, std::exp(static_cast<uint8_t>(i >> 8) / 16.0f - 10.0f)) << i;
    ASSERT_EQ(g.sh[2][0], float_to_half((static_cast<uint8_t>(i * 7) - 128.0f) / 128.0f)) << i;
  }
}

}  // namespace
}  // namespace qor
