// Tests of the DDS reader over generated headers (legacy FourCC and mask formats, DX10 2D arrays, cubes, cube
// arrays, 1D and volume rules, limits, short data) and over the real DDS files, whose formats, sizes and mip
// counts must be what their headers state.
#include "assets/dds_reader.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "assets/testing/image_fixtures.h"
#include "core/testing/test_logger.h"

namespace qor {
namespace {

using testing::CapturingLogger;
using testing::DdsSpec;
using testing::fourcc;
using testing::make_dds;

// The text dds_format_to_format reports for formats with a bit width but no engine format. The
// cases check it through CapturingLogger.
constexpr const char* kSupportMe = "DDS Loader: Unsupported format encountered, support me.";

bool load(const std::vector<uint8_t>& bytes, TextureAsset& out) {
  return load_dds(bytes.data(), uint32_t(bytes.size()), out);
}

// Uses the default spec, which loads as BC1 at 4×4 elsewhere. Here it is widened to 64×64 with a
// full chain of 7 mips.
TEST(DdsReader, LegacyDxt1WithMips) {
  SystemAllocator heap;
  DdsSpec s;
  s.width = s.height = 64;
  s.mips = 7;
  // 64×64 DXT1 is 16×16 blocks of 8 bytes, which is 2048. Then come 512, 128 and 32. The 4×4, 2×2
  // and 1×1 levels each round up to one 8-byte block.
  s.dataBytes = 2048 + 512 + 128 + 32 + 8 + 8 + 8;
  const std::vector<uint8_t> file = make_dds(s);
  TextureAsset t(&heap);
  ASSERT_TRUE(load(file, t));
  EXPECT_EQ(t.format, ETextureFormat::BC1_RGBA_UNorm);
  EXPECT_EQ(t.dimension, ETextureDimension::Tex2D);
  EXPECT_EQ(t.width, 64u);
  EXPECT_EQ(t.depth, 1u);
  EXPECT_EQ(t.mips, 7u);
  ASSERT_EQ(t.pixels.size(), s.dataBytes);
  // The surfaces start right after the 128-byte legacy header.
  EXPECT_EQ(0, std::memcmp(t.pixels.data(), file.data() + 128, s.dataBytes));
  // One byte short of the last mip: refused, nothing kept.
  s.dataBytes -= 1;
  TextureAsset shortOne(&heap);
  // The data now ends one byte before data_bytes' total of 2744.
  EXPECT_FALSE(load(make_dds(s), shortOne));
  EXPECT_TRUE(shortOne.pixels.empty());
}

// Each case breaks one header rule of load_dds, starting from a valid 4×4 file. Every refusal must
// leave the pixels empty.
TEST(DdsReader, HeaderRefusals) {
  SystemAllocator heap;
  DdsSpec good;
  // A 4×4 DXT1 surface is one 8-byte block.
  good.dataBytes = 8;
  std::vector<uint8_t> ok = make_dds(good);
  struct Bad {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  std::vector<Bad> cases;
  // One byte below the 128-byte minimum.
  cases.push_back({"127 bytes", std::vector<uint8_t>(ok.begin(), ok.begin() + 127)});
  cases.push_back({"magic DDS?", ok});
  // Changing the fourth magic byte fails the magic comparison.
  cases.back().bytes[3] = 'X';
  cases.push_back({"header size 123", ok});
  testing::set_u32(cases.back().bytes, 4, 123);
  cases.push_back({"pixel format size 31", ok});
  testing::set_u32(cases.back().bytes, 76, 31);
  DdsSpec dx10 = good;
  dx10.dx10 = true;
  dx10.dxgi = 28;
  dx10.dataBytes = 0;
  std::vector<uint8_t> shortDx10 = make_dds(dx10);
  // 147 bytes hold the legacy header but end one byte before the DX10 header ends at 148.
  shortDx10.resize(147);
  cases.push_back({"DX10 header cut", shortDx10});
  DdsSpec mips16 = good;
  // A width of 32768 would also exceed the 2D size limit. The mip count is checked first, so this
  // file is refused for its 16 mips.
  mips16.width = mips16.height = 1 << 15;
  mips16.mips = 16;
  cases.push_back({"16 mips", make_dds(mips16)});
  for (const Bad& c : cases) {
    TextureAsset t(&heap);
    EXPECT_FALSE(load(c.bytes, t)) << c.what;
    EXPECT_TRUE(t.pixels.empty()) << c.what;
  }
  TextureAsset t(&heap);
  EXPECT_TRUE(load(ok, t));
  // Null bytes are refused even with a length of 200.
  EXPECT_FALSE(load_dds(nullptr, 200, t));
}

TEST(DdsReader, LegacyFormatsByFourCCAndMasks) {
  SystemAllocator heap;
  struct FormatCase {
    const char* what;
    uint32_t pfFlags, fourCC, bits;
    uint32_t masks[4];
    bool loads;
    ETextureFormat format;
    bool supportMe;
  };
  // supportMe marks the mappings that reach a DXGI format with a bit width but no engine format:
  // DXT3 → 74, ATI1 → 80, BGRA8 → 87, A8 → 65. Unknown FourCC, A4L4, R3G3B2 and 24-bit RGB match
  // no table row, so they give 0 and are refused without the report.
  const FormatCase cases[] = {
      {"DXT1", 0x4, fourcc("DXT1"), 0, {}, true, ETextureFormat::BC1_RGBA_UNorm, false},
      {"DXT5", 0x4, fourcc("DXT5"), 0, {}, true, ETextureFormat::BC3_UNorm, false},
      {"ATI2", 0x4, fourcc("ATI2"), 0, {}, true, ETextureFormat::BC5_UNorm, false},
      {"BC5S", 0x4, fourcc("BC5S"), 0, {}, true, ETextureFormat::BC5_SNorm, false},
      {"DXT3", 0x4, fourcc("DXT3"), 0, {}, false, ETextureFormat::None, true},
      {"ATI1", 0x4, fourcc("ATI1"), 0, {}, false, ETextureFormat::None, true},
      {"code 113", 0x4, 113, 0, {}, true, ETextureFormat::RGBA16_Float, false},
      {"code 116", 0x4, 116, 0, {}, true, ETextureFormat::RGBA32_Float, false},
      {"unknown FourCC", 0x4, fourcc("ABCD"), 0, {}, false, ETextureFormat::None, false},
      {"RGBA8", 0x41, 0, 32, {0xFF, 0xFF00, 0xFF0000, 0xFF000000}, true, ETextureFormat::RGBA8_UNorm, false},
      {"BGRA8", 0x41, 0, 32, {0xFF0000, 0xFF00, 0xFF, 0xFF000000}, false, ETextureFormat::None, true},
      {"RG16", 0x40, 0, 32, {0xFFFF, 0xFFFF0000, 0, 0}, true, ETextureFormat::RG16_UNorm, false},
      {"R32F", 0x40, 0, 32, {0xFFFFFFFF, 0, 0, 0}, true, ETextureFormat::R32_Float, false},
      {"L8", 0x20000, 0, 8, {0xFF, 0, 0, 0}, true, ETextureFormat::R8_UNorm, false},
      {"L16", 0x20000, 0, 16, {0xFFFF, 0, 0, 0}, true, ETextureFormat::R16_UNorm, false},
      {"L8A8", 0x20001, 0, 16, {0xFF, 0, 0, 0xFF00}, true, ETextureFormat::RG8_UNorm, false},
      // Luminance as common writers emit it: L8A8 with a bit count of 8, luminance described as RGB.
      {"L8A8 counted as 8 bits", 0x20001, 0, 8, {0xFF, 0, 0, 0xFF00}, true, ETextureFormat::RG8_UNorm, false},
      {"L8 as RGB", 0x40, 0, 8, {0xFF, 0, 0, 0}, true, ETextureFormat::R8_UNorm, false},
      {"L16 as RGB", 0x40, 0, 16, {0xFFFF, 0, 0, 0}, true, ETextureFormat::R16_UNorm, false},
      {"L8A8 as RGB with alpha", 0x41, 0, 16, {0xFF, 0, 0, 0xFF00}, true, ETextureFormat::RG8_UNorm, false},
      {"A4L4", 0x20001, 0, 8, {0x0F, 0, 0, 0xF0}, false, ETextureFormat::None, false},
      {"R3G3B2", 0x40, 0, 8, {0xE0, 0x1C, 0x03, 0}, false, ETextureFormat::None, false},
      {"A8", 0x2, 0, 8, {}, false, ETextureFormat::None, true},
      {"RGB 24 bits", 0x40, 0, 24, {0xFF, 0xFF00, 0xFF0000, 0}, false, ETextureFormat::None, false},
  };
  for (const FormatCase& c : cases) {
    CapturingLogger log;
    DdsSpec s;
    s.pfFlags = c.pfFlags;
    s.fourCC = c.fourCC;
    s.bitCount = c.bits;
    std::copy(std::begin(c.masks), std::end(c.masks), s.masks);
    // The 256 bytes fit a 4×4 surface of the widest format here, RGBA32_Float. An accepted file
    // keeps only what its format needs, which is compared with texture_pixel_bytes below.
    s.dataBytes = 4 * 4 * 16;  // enough for every format here
    TextureAsset t(&heap);
    EXPECT_EQ(load(make_dds(s), t), c.loads) << c.what;
    if (c.loads) {
      EXPECT_EQ(t.format, c.format) << c.what;
      // texture_pixel_bytes is an engine-side computation, so this cross-checks data_bytes against
      // it for one 4×4 level.
      EXPECT_EQ(uint64_t(t.pixels.size()), texture_pixel_bytes(t.format, t.dimension, 4, 4, 1, 1)) << c.what;
    }
    EXPECT_EQ(log.saw(kSupportMe), c.supportMe) << c.what;
  }
}

TEST(DdsReader, LegacyCubesAndVolumes) {
  SystemAllocator heap;
  DdsSpec cube;
  cube.width = cube.height = 8;
  cube.mips = 2;
  // Only 0x8000 is missing from the face bits 0x400–0x8000.
  cube.caps2 = 0x7E00;  // the cube bit and five faces
  // 8×8 DXT1 is 2×2 blocks = 32 bytes, and its 4×4 mip is 8 bytes. Six faces of 40 bytes give 240.
  cube.dataBytes = 6 * (32 + 8);
  TextureAsset five(&heap);
  EXPECT_FALSE(load(make_dds(cube), five));
  cube.caps2 = 0x200 | 0xFE00;
  const std::vector<uint8_t> file = make_dds(cube);
  TextureAsset six(&heap);
  ASSERT_TRUE(load(file, six));
  EXPECT_EQ(six.dimension, ETextureDimension::Cube);
  EXPECT_EQ(six.depth, 6u);
  EXPECT_EQ(six.mips, 2u);
  ASSERT_EQ(six.pixels.size(), 240u);
  // Face by face, each with its mips, in file order.
  EXPECT_EQ(0, std::memcmp(six.pixels.data(), file.data() + 128, 240));

  DdsSpec volume;
  // The depth flag makes this legacy file a volume. The RGBA8 masks give 4 bytes per texel, so the
  // 4×4×1 volume needs 64 bytes.
  volume.flags |= 0x800000;
  volume.pfFlags = 0x41;
  volume.fourCC = 0;
  volume.bitCount = 32;
  volume.masks[0] = 0xFF;
  volume.masks[1] = 0xFF00;
  volume.masks[2] = 0xFF0000;
  volume.masks[3] = 0xFF000000;
  volume.depth = 1;
  volume.dataBytes = 64;
  TextureAsset vol(&heap);
  ASSERT_TRUE(load(make_dds(volume), vol));
  EXPECT_EQ(vol.dimension, ETextureDimension::Tex3D);
  EXPECT_EQ(vol.pixels.size(), 64u);
  volume.depth = 4;
  volume.dataBytes = 256;
  TextureAsset deep(&heap);
  EXPECT_FALSE(load(make_dds(volume), deep));  // volumes of more than one slice are beyond the limits
}

TEST(DdsReader, Dx10DimensionsAndLimits) {
  SystemAllocator heap;
  struct Dx10Case {
    const char* what;
    uint32_t dxgi, resourceDimension, misc, arraySize, depth, width, height, flags;
    bool loads;
    ETextureDimension dimension;
    uint32_t layers;
    bool supportMe;
  };
  using D = ETextureDimension;
  // flags 0x1007 include the height bit 0x2, which is why "1D with height 4" is refused. 0x801007
  // adds the depth flag the 3D case needs. The huge cube array overflows only if the ×6 were done
  // in 32 bits. BC7 (98), BC4 (80) and BC6H (95) have bit widths but no engine format. Formats 0
  // and 120 have no width.
  const Dx10Case cases[] = {
      {"2D array of 3", 28, 3, 0, 3, 0, 4, 4, 0x1007, true, D::Tex2D, 3, false},
      {"cube", 28, 3, 4, 1, 0, 4, 4, 0x1007, true, D::Cube, 6, false},
      {"cube array of 2", 28, 3, 4, 2, 0, 4, 4, 0x1007, true, D::CubeArray, 12, false},
      {"cube array beyond 2048 layers", 28, 3, 4, 342, 0, 1, 1, 0x1007, false, D::None, 0, false},
      {"cube array of 341", 28, 3, 4, 341, 0, 1, 1, 0x1007, true, D::CubeArray, 2046, false},
      {"huge cube array", 28, 3, 4, 0x80000000u, 0, 1, 1, 0x1007, false, D::None, 0, false},
      {"array size 0 (read as 1)", 28, 3, 0, 0, 0, 4, 4, 0x1007, true, D::Tex2D, 1, false},
      {"cube of array size 0", 28, 3, 4, 0, 0, 4, 4, 0x1007, true, D::Cube, 6, false},
      {"1D", 28, 2, 0, 1, 0, 8, 1, 0x1007, true, D::Tex1D, 1, false},
      {"1D with height 4", 28, 2, 0, 1, 0, 8, 4, 0x1007, false, D::None, 0, false},
      {"3D", 28, 4, 0, 1, 1, 4, 4, 0x801007, true, D::Tex3D, 1, false},
      {"3D without the depth flag", 28, 4, 0, 1, 1, 4, 4, 0x1007, false, D::None, 0, false},
      {"resource dimension 0", 28, 0, 0, 1, 0, 4, 4, 0x1007, false, D::None, 0, false},
      {"width 16385", 61, 3, 0, 1, 0, 16385, 1, 0x1007, false, D::None, 0, false},
      {"BC7", 98, 3, 0, 1, 0, 4, 4, 0x1007, false, D::None, 0, true},
      {"BC4", 80, 3, 0, 1, 0, 4, 4, 0x1007, false, D::None, 0, true},
      {"BC6H", 95, 3, 0, 1, 0, 4, 4, 0x1007, false, D::None, 0, true},
      {"format 0", 0, 3, 0, 1, 0, 4, 4, 0x1007, false, D::None, 0, false},
      {"format 120", 120, 3, 0, 1, 0, 4, 4, 0x1007, false, D::None, 0, false},
  };
  for (const Dx10Case& c : cases) {
    CapturingLogger log;
    DdsSpec s;
    s.dx10 = true;
    s.dxgi = c.dxgi;
    s.resourceDimension = c.resourceDimension;
    s.misc = c.misc;
    s.arraySize = c.arraySize;
    s.depth = c.depth;
    s.width = c.width;
    s.height = c.height;
    s.flags = c.flags;
    // Every loading case uses DXGI 28 at 4 bytes per texel, so width × height × 4 × layers is the
    // exact size. For example, a cube array of 2 needs 4×4×4×12 = 768 bytes. Refused cases get
    // 4096 bytes, so short data is never why they fail.
    s.dataBytes = c.loads ? uint64_t(c.width) * c.height * 4 * c.layers : 4096;
    TextureAsset t(&heap);
    EXPECT_EQ(load(make_dds(s), t), c.loads) << c.what;
    EXPECT_EQ(log.saw(kSupportMe), c.supportMe) << c.what;
    if (!c.loads) {
      EXPECT_TRUE(t.pixels.empty()) << c.what;
      continue;
    }
    EXPECT_EQ(t.dimension, c.dimension) << c.what;
    // t.depth carries the layer count, six per cube, rather than the header depth.
    EXPECT_EQ(t.depth, c.layers) << c.what;
    EXPECT_EQ(t.pixels.size(), s.dataBytes) << c.what;
  }
  // Array size and depth both above 1: reported, the larger wins.
  CapturingLogger log;
  DdsSpec both;
  both.dx10 = true;
  both.dxgi = 28;
  both.arraySize = 2;
  both.depth = 3;
  // 64 bytes per 4×4 RGBA8 layer, times the 3 layers taken from depth.
  both.dataBytes = 4 * 4 * 4 * 3;
  TextureAsset t(&heap);
  EXPECT_TRUE(load(make_dds(both), t));
  EXPECT_EQ(t.depth, 3u);
  EXPECT_TRUE(log.saw("DDS Loader: arraySize and depth cannot be superior to 1 at the same time."));
}

// The variants writers emit for a single texture or for luminance data read as the format defines them:
// array size 0 is one texture (with a WARNING), and luminance texels are the file's bytes in the red (and,
// with alpha, green) channel, in file order.
TEST(DdsReader, ArraySizeZeroAndLuminanceVariantsReadTheFileBytes) {
  SystemAllocator heap;
  {
    CapturingLogger log;
    DdsSpec s;
    s.dx10 = true;
    s.dxgi = 61;  // R8_UNORM
    s.arraySize = 0;
    // A 4×4 R8 surface is 16 bytes.
    s.dataBytes = 16;
    const std::vector<uint8_t> bytes = make_dds(s);
    TextureAsset t(&heap);
    ASSERT_TRUE(load(bytes, t));
    EXPECT_EQ(t.format, ETextureFormat::R8_UNorm);
    EXPECT_EQ(t.dimension, ETextureDimension::Tex2D);
    EXPECT_EQ(t.depth, 1u);
    // With the DX10 header present, the surfaces start at byte 148.
    EXPECT_EQ(std::vector<uint8_t>(t.pixels.begin(), t.pixels.end()), std::vector<uint8_t>(bytes.begin() + 148, bytes.end()));
    // The substitution must be logged exactly once per load.
    ASSERT_EQ(log.count("DDS file with array size 0 read as an array of one texture."), 1u);
    for (const auto& m : log.messages) {
      if (m.text.find("array size 0") != std::string::npos) {
        EXPECT_EQ(m.level, ELogLevel::Warning);
      }
    }
  }
  struct LuminanceCase {
    const char* what;
    uint32_t pfFlags, bits;
    uint32_t masks[4];
    ETextureFormat format;
    uint32_t texelBytes;
  };
  // texelBytes is 2 for "L8A8 counted as 8 bits". Its masks map to DXGI 49, whose 16-bit width
  // sets the size, not the header bit count.
  const LuminanceCase cases[] = {
      {"L8", 0x20000, 8, {0xFF, 0, 0, 0}, ETextureFormat::R8_UNorm, 1},
      {"L8 as RGB", 0x40, 8, {0xFF, 0, 0, 0}, ETextureFormat::R8_UNorm, 1},
      {"L16 as RGB", 0x40, 16, {0xFFFF, 0, 0, 0}, ETextureFormat::R16_UNorm, 2},
      {"L8A8", 0x20001, 16, {0xFF, 0, 0, 0xFF00}, ETextureFormat::RG8_UNorm, 2},
      {"L8A8 counted as 8 bits", 0x20001, 8, {0xFF, 0, 0, 0xFF00}, ETextureFormat::RG8_UNorm, 2},
      {"L8A8 as RGB with alpha", 0x41, 16, {0xFF, 0, 0, 0xFF00}, ETextureFormat::RG8_UNorm, 2},
  };
  for (const LuminanceCase& c : cases) {
    CapturingLogger log;
    DdsSpec s;
    s.width = 3;  // rows of an odd width are not padded
    s.height = 2;
    s.pfFlags = c.pfFlags;
    s.bitCount = c.bits;
    std::copy(std::begin(c.masks), std::end(c.masks), s.masks);
    // dds_surface_size rounds each row only up to whole bytes, so L8 needs 3×2 = 6 bytes and the
    // 16-bit layouts need 12.
    s.dataBytes = 3 * 2 * c.texelBytes;
    const std::vector<uint8_t> bytes = make_dds(s);
    TextureAsset t(&heap);
    ASSERT_TRUE(load(bytes, t)) << c.what;
    EXPECT_EQ(t.format, c.format) << c.what;
    EXPECT_EQ(t.width, 3u) << c.what;
    EXPECT_EQ(t.height, 2u) << c.what;
    // Luminance byte first, then alpha: the byte order of the little-endian masks.
    EXPECT_EQ(std::vector<uint8_t>(t.pixels.begin(), t.pixels.end()), std::vector<uint8_t>(bytes.begin() + 128, bytes.end()))
        << c.what;
    // One texel short of the data is refused.
    std::vector<uint8_t> shortBytes(bytes.begin(), bytes.end() - c.texelBytes);
    TextureAsset refused(&heap);
    // Removing one texel puts the data below data_bytes' total, so the load must fail.
    EXPECT_FALSE(load(shortBytes, refused)) << c.what;
  }
}

TEST(DdsReader, SurfaceSizesAndBitWidths) {
  struct SizeCase {
    uint32_t w, h, f;
    uint64_t bytes;
  };
  // {5,5,77} is 2×2 blocks × 16 = 64. {3,2,68} packs pixel pairs into 16 bytes. {3,3,2} is 3 × 16
  // bytes per row × 3 rows = 144. {0,4,71} has a zero width and gives 0.
  const SizeCase cases[] = {
      {64, 64, 71, 2048}, {1, 1, 71, 8},   {5, 5, 77, 64},       {0, 4, 71, 0},       {3, 2, 68, 16},
      {4, 4, 28, 64},     {3, 3, 2, 144},  {8, 1, 66, 1},        {16384, 16384, 2, 16384ull * 16384 * 16},
      {0xFFFFFFFFu, 0xFFFFFFFFu, 2, 0xFFFFFFFFull * 16 * 0xFFFFFFFFull},
  };
  for (const SizeCase& c : cases) EXPECT_EQ(dds_surface_size(c.w, c.h, c.f), c.bytes) << c.w << "x" << c.h << " f" << c.f;
  // 98 has 8 bits as a 16-byte block format. 100 falls in the gap of values 100–114 without a
  // width. 115 is 16 bits. 116 is past the table.
  const std::pair<uint32_t, uint32_t> bits[] = {{0, 0},  {2, 128}, {6, 96}, {10, 64}, {28, 32}, {49, 16}, {61, 8},
                                                {66, 1}, {71, 4},  {98, 8}, {100, 0}, {115, 16}, {116, 0}};
  for (const auto& [f, b] : bits) EXPECT_EQ(dxgi_bits_per_pixel(f), b) << f;
}

// An unopened file gives an empty vector, which the size assertion below then reports.
std::vector<uint8_t> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

TEST(DdsReader, RealFilesGiveWhatTheirHeadersState) {
  SystemAllocator heap;
  struct FileCase {
    const char* file;
    bool loads;
    ETextureFormat format;
    uint32_t width, height, mips;
  };
  using F = ETextureFormat;
  const FileCase cases[] = {
      {"DXGI_FORMAT_R8G8B8A8_UNORM_SRGB.dds", true, F::RGBA8_SRGB, 16, 16, 1},
      {"argb-32bpp_MipMaps-1.dds", true, F::RGBA8_UNorm, 256, 256, 1},
      {"bc5_unorm.dds", true, F::BC5_UNorm, 256, 256, 9},
      {"bc1.dds", false, F::None, 0, 0, 0},  // DX10 header with array size 0 and resource dimension 0 (unknown)
      {"bc4_unorm.dds", false, F::None, 0, 0, 0},
      {"bc6h.dds", false, F::None, 0, 0, 0},
      {"bc7-argb-8bpp_MipMaps-1.dds", false, F::None, 0, 0, 0},
  };
  for (const FileCase& c : cases) {
    CapturingLogger log;
    const std::vector<uint8_t> bytes = read_bytes(std::string(QOR_SHARED_TESTDATA_DIR) + "/images/dds/" + c.file);
    // 148 bytes cover the legacy header plus the DX10 header.
    ASSERT_GE(bytes.size(), 148u) << c.file;
    TextureAsset t(&heap);
    ASSERT_EQ(load(bytes, t), c.loads) << c.file;
    if (!c.loads) continue;
    EXPECT_EQ(t.format, c.format) << c.file;
    EXPECT_EQ(t.dimension, ETextureDimension::Tex2D) << c.file;
    EXPECT_EQ(t.width, c.width) << c.file;
    EXPECT_EQ(t.height, c.height) << c.file;
    EXPECT_EQ(t.depth, 1u) << c.file;
    EXPECT_EQ(t.mips, c.mips) << c.file;
    // The whole file after the headers is the surfaces.
    EXPECT_EQ(t.pixels.size(), bytes.size() - 148) << c.file;
    // Cross-checks the copied size against the engine's own size computation for the whole mip
    // chain of a single layer.
    EXPECT_EQ(uint64_t(t.pixels.size()), texture_pixel_bytes(t.format, t.dimension, t.width, t.height, 1, t.mips));
  }
}

}  // namespace
}  // namespace qor
