// DDS reader: header checks, the legacy pixel-format and DXGI tables, dimension and limit rules, and the
// surface copy. Limits: 2D, cube and cube-array layers at most 2048 (counted after the six faces), sizes at
// most 16384; volumes and 1D textures as their own rules say. Sizes are summed in 64 bits before copying.
#include "assets/dds_reader.h"

#include <cstring>

#include "core/log.h"

namespace qor {

namespace {

// The header-size field at offset 4 must hold kHeaderSize. The 4-byte magic plus the 124-byte
// header put the first surface at kDataStart (128). kDx10DataStart adds the 20-byte DX10 header,
// whose fields load_dds reads at 128, 132, 136 and 140.
constexpr uint32_t kHeaderSize = 124;
constexpr uint32_t kPixelFormatSize = 32;
constexpr uint32_t kDataStart = 128;
constexpr uint32_t kDx10DataStart = 148;

// The kPf* bits are tested against the pixel-format flags at offset 80. kFlagHeight and kFlagDepth
// are tested against the header flags at offset 8, kCaps2* against caps2 at offset 112, and
// kMiscTextureCube against the DX10 misc field.
constexpr uint32_t kPfAlpha = 0x2;
constexpr uint32_t kPfFourCC = 0x4;
constexpr uint32_t kPfRgb = 0x40;
constexpr uint32_t kPfLuminance = 0x20000;
constexpr uint32_t kFlagHeight = 0x2;
constexpr uint32_t kFlagDepth = 0x800000;
constexpr uint32_t kCaps2Cubemap = 0x200;
// The cube bit 0x200 plus the six face bits 0x400 through 0x8000 give 0xFE00. A legacy cube is
// accepted only when every one of these bits is set.
constexpr uint32_t kCaps2AllFaces = 0xFE00;
constexpr uint32_t kMiscTextureCube = 0x4;

// A cube's array size is multiplied by six before it is compared with kMaxLayers. So a cube array
// holds at most 341 cubes: 341 × 6 = 2046 passes, while 342 × 6 = 2052 fails.
constexpr uint32_t kMaxLayers = 2048;
constexpr uint32_t kMaxSize2D = 16384;
constexpr uint32_t kMaxSize3D = 2048;

// Packs the four characters little-endian, with the first character in the low byte, matching how
// read_u32 reads the FourCC field at offset 84. The uint8_t casts stop a negative char from
// sign-extending into the upper bytes.
constexpr uint32_t four_cc(char a, char b, char c, char d) {
  return uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 | uint32_t(uint8_t(d)) << 24;
}

constexpr const char* kTag = "DDS Loader";

// Logs why a file is refused and answers false.
bool refuse(const char* why) {
  QOR_LOG_WARNING(kTag, "DDS file refused: %s.", why);
  return false;
}

// Reads 4 bytes at `at` in host byte order through memcpy, so unaligned offsets need no special
// load. The caller must already know that at + 4 lies inside the buffer; load_dds reads only
// offsets below the length it has checked.
uint32_t read_u32(const uint8_t* bytes, uint32_t at) {
  uint32_t v = 0;
  std::memcpy(&v, bytes + at, 4);
  return v;
}

// DXGI formats with an engine format: DXGI value, engine member.
#define QOR_DDS_FORMATS(X) \
  X(2, RGBA32_Float) X(3, RGBA32_UInt) X(4, RGBA32_SInt) X(6, RGB32_Float) X(7, RGB32_UInt) X(8, RGB32_SInt) \
  X(10, RGBA16_Float) X(11, RGBA16_UNorm) X(12, RGBA16_UInt) X(13, RGBA16_SNorm) X(14, RGBA16_SInt)          \
  X(16, RG32_Float) X(17, RG32_UInt) X(18, RG32_SInt) X(28, RGBA8_UNorm) X(29, RGBA8_SRGB) X(30, RGBA8_UInt)  \
  X(31, RGBA8_SNorm) X(32, RGBA8_SInt) X(34, RG16_Float) X(35, RG16_UNorm) X(36, RG16_UInt) X(37, RG16_SNorm) \
  X(38, RG16_SInt) X(41, R32_Float) X(42, R32_UInt) X(43, R32_SInt) X(49, RG8_UNorm) X(50, RG8_UInt)          \
  X(51, RG8_SNorm) X(52, RG8_SInt) X(54, R16_Float) X(56, R16_UNorm) X(57, R16_UInt) X(58, R16_SNorm)         \
  X(59, R16_SInt) X(61, R8_UNorm) X(62, R8_UInt) X(63, R8_SNorm) X(64, R8_SInt) X(71, BC1_RGBA_UNorm)         \
  X(72, BC1_RGBA_SRGB) X(77, BC3_UNorm) X(78, BC3_SRGB) X(83, BC5_UNorm) X(84, BC5_SNorm)

// Legacy FourCC codes: code, DXGI format.
#define QOR_DDS_FOURCCS(X)                                                                                    \
  X(four_cc('D', 'X', 'T', '1'), 71) X(four_cc('D', 'X', 'T', '2'), 74) X(four_cc('D', 'X', 'T', '3'), 74)    \
  X(four_cc('D', 'X', 'T', '4'), 77) X(four_cc('D', 'X', 'T', '5'), 77) X(four_cc('A', 'T', 'I', '1'), 80)    \
  X(four_cc('B', 'C', '4', 'U'), 80) X(four_cc('B', 'C', '4', 'S'), 81) X(four_cc('A', 'T', 'I', '2'), 83)    \
  X(four_cc('B', 'C', '5', 'U'), 83) X(four_cc('B', 'C', '5', 'S'), 84) X(four_cc('R', 'G', 'B', 'G'), 68)    \
  X(four_cc('G', 'R', 'G', 'B'), 69) X(36, 11) X(110, 13) X(111, 54) X(112, 34) X(113, 10) X(114, 41)         \
  X(115, 16) X(116, 2)

// Legacy uncompressed layouts: flag, bit count, masks R, G, B, A, DXGI format. The last four rows are the
// luminance layouts as common writers emit them: luminance + alpha with a bit count of 8 (the masks span 16
// bits, which decide the texel size), and luminance described as RGB with only a red mask.
#define QOR_DDS_MASKS(X)                                                         \
  X(kPfRgb, 32, 0xFF, 0xFF00, 0xFF0000, 0xFF000000, 28)                          \
  X(kPfRgb, 32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000, 87)                          \
  X(kPfRgb, 32, 0xFF0000, 0xFF00, 0xFF, 0, 88)                                   \
  X(kPfRgb, 32, 0x3FF00000, 0xFFC00, 0x3FF, 0xC0000000, 24)                      \
  X(kPfRgb, 32, 0xFFFF, 0xFFFF0000, 0, 0, 35)                                    \
  X(kPfRgb, 32, 0xFFFFFFFF, 0, 0, 0, 41)                                         \
  X(kPfRgb, 16, 0x7C00, 0x3E0, 0x1F, 0x8000, 86)                                 \
  X(kPfRgb, 16, 0xF800, 0x7E0, 0x1F, 0, 85)                                      \
  X(kPfRgb, 16, 0xF00, 0xF0, 0xF, 0xF000, 115)                                   \
  X(kPfLuminance, 8, 0xFF, 0, 0, 0, 61)                                          \
  X(kPfLuminance, 16, 0xFFFF, 0, 0, 0, 56)                                       \
  X(kPfLuminance, 16, 0xFF, 0, 0, 0xFF00, 49)                                    \
  X(kPfLuminance, 8, 0xFF, 0, 0, 0xFF00, 49)                                     \
  X(kPfRgb, 8, 0xFF, 0, 0, 0, 61)                                                \
  X(kPfRgb, 16, 0xFFFF, 0, 0, 0, 56)                                             \
  X(kPfRgb, 16, 0xFF, 0, 0, 0xFF00, 49)

// The dimensions load_dds settles on before copying. For 1D, 2D and cube shapes `depth` carries
// the layer count, six per cube. For Tex3D it carries the slice count.
struct Shape {
  ETextureDimension dimension = ETextureDimension::Tex2D;
  uint32_t width = 0, height = 0, depth = 1, mips = 1;
};

// Layers arrive as uint64_t, so a DX10 cube array's arraySize × 6 is compared without wrapping.
// For example, 0x80000000 cubes give 12884901888 layers and fail here.
bool within_2d_limits(const Shape& s, uint64_t layers) {
  return layers <= kMaxLayers && s.width <= kMaxSize2D && s.height <= kMaxSize2D;
}
// A volume passes only with a depth of at most one slice. A header depth of 4 fails here even when
// the file holds all the data.
bool within_3d_limits(const Shape& s) { return s.depth <= 1 && s.width <= kMaxSize3D && s.height <= kMaxSize3D; }

// Bytes the surfaces of the shape take in the file.
uint64_t data_bytes(const Shape& s, uint32_t f) {
  uint64_t total = 0;
  uint32_t w = s.width, h = s.height, d = s.depth;
  for (uint32_t level = 0; level < s.mips; ++level) {
    const uint64_t surface = dds_surface_size(w, h, f);
    // For Tex3D, `d` halves with each mip. Every other dimension multiplies by s.depth, the layer
    // count, which stays the same on every level.
    total += s.dimension == ETextureDimension::Tex3D ? surface * d : surface * s.depth;
    w = w > 1 ? w / 2 : 1;
    h = h > 1 ? h / 2 : 1;
    d = d > 1 ? d / 2 : 1;
  }
  return total;
}

}  // namespace

// Block formats count 4×4 blocks, rounding up: 5×5 of format 77 is 2×2 blocks × 16 = 64 bytes.
// Formats 68 and 69 pack two pixels into 4 bytes, so 3×2 gives (3+1)/2 × 4 × 2 = 16. Every other
// format rounds each row up to whole bytes, so 8×1 of the 1-bit format 66 is 1 byte.
uint64_t dds_surface_size(uint32_t w, uint32_t h, uint32_t f) {
  if (w == 0 || h == 0) return 0;
  const uint64_t bw = (uint64_t(w) + 3) / 4, bh = (uint64_t(h) + 3) / 4;
  // 8-byte blocks cover formats 70–72 and 79–81, the same ranges dxgi_bits_per_pixel gives 4 bits.
  if ((f >= 70 && f <= 72) || (f >= 79 && f <= 81)) return bw * bh * 8;
  // 16-byte blocks cover formats 73–78, 82–84 and 94–99, the ranges dxgi_bits_per_pixel gives 8
  // bits.
  if ((f >= 73 && f <= 78) || (f >= 82 && f <= 84) || (f >= 94 && f <= 99)) return bw * bh * 16;
  if (f == 68 || f == 69) return (uint64_t(w) + 1) / 2 * 4 * h;
  return (uint64_t(w) * dxgi_bits_per_pixel(f) + 7) / 8 * h;
}

// Values outside every range (0, 100 through 114, and 116 and up) return 0. load_dds refuses such
// a format before any engine lookup.
uint32_t dxgi_bits_per_pixel(uint32_t f) {
  if (f >= 1 && f <= 4) return 128;
  if (f >= 5 && f <= 8) return 96;
  if (f >= 9 && f <= 22) return 64;
  if ((f >= 23 && f <= 47) || (f >= 67 && f <= 69) || (f >= 87 && f <= 93)) return 32;
  if ((f >= 48 && f <= 59) || f == 85 || f == 86 || f == 115) return 16;
  if ((f >= 60 && f <= 65) || (f >= 73 && f <= 78) || (f >= 82 && f <= 84) || (f >= 94 && f <= 99)) return 8;
  if (f == 66) return 1;
  if ((f >= 70 && f <= 72) || (f >= 79 && f <= 81)) return 4;
  return 0;
}

// One case is generated per row of QOR_DDS_FORMATS, so adding an engine format means adding a row
// there.
ETextureFormat dds_format_to_format(uint32_t f) {
  switch (f) {
#define QOR_DDS_FORMAT_CASE(dxgi, member) \
  case dxgi:                              \
    return ETextureFormat::member;
    QOR_DDS_FORMATS(QOR_DDS_FORMAT_CASE)
#undef QOR_DDS_FORMAT_CASE
    default:
      break;
  }
  // This set (1–99 and 115) is exactly the formats with a nonzero bit width. A value in it with no
  // case raises the "support me" report before None is returned, as BC7 (98) and BC4 (80) do. 0
  // and 100–114 return None silently.
  if (f >= 1 && f <= 115 && !(f >= 100 && f <= 114))
    QOR_ASSERT_MSG(false, "DDS Loader: Unsupported format encountered, support me.");
  return ETextureFormat::None;
}

// The RGB and luminance flags are checked before the alpha-only and FourCC flags. So a pixel
// format with RGB set is matched only by its masks, and RGB rows win when both flags are set. The
// alpha flag is never compared in the rows, so 0x41 and 0x40 headers match the same rows.
uint32_t dds_pixel_format_to_dxgi(const DdsPixelFormat& pf) {
  if ((pf.flags & kPfRgb) != 0 || (pf.flags & kPfLuminance) != 0) {
    const uint32_t kind = (pf.flags & kPfRgb) != 0 ? kPfRgb : kPfLuminance;
#define QOR_DDS_MASK_ROW(flag, bits, r, g, b, a, dxgi)                                                      \
  if (kind == (flag) && pf.rgbBitCount == (bits) && pf.rMask == (r) && pf.gMask == (g) && pf.bMask == (b) && \
      pf.aMask == (a))                                                                                      \
    return dxgi;
    QOR_DDS_MASKS(QOR_DDS_MASK_ROW)
#undef QOR_DDS_MASK_ROW
    return 0;
  }
  // An 8-bit alpha-only format maps to DXGI 65. That value has a bit width but no engine format,
  // so load_dds later refuses it with the "support me" report.
  if ((pf.flags & kPfAlpha) != 0) return pf.rgbBitCount == 8 ? 65 : 0;
  // FourCC values are compared as read from offset 84. Entries such as 36 or 113 are plain
  // numbers, not characters. Any code missing from the table gives 0.
  if ((pf.flags & kPfFourCC) != 0) {
    switch (pf.fourCC) {
#define QOR_DDS_FOURCC_CASE(code, dxgi) \
  case code:                            \
    return dxgi;
      QOR_DDS_FOURCCS(QOR_DDS_FOURCC_CASE)
#undef QOR_DDS_FOURCC_CASE
      default:
        return 0;
    }
  }
  return 0;
}

// The steps run in this order: header checks, pixel format, then the DX10 or legacy shape rules
// with their limits, then one size total and one copy. Every refusal before the resize returns
// without touching `out`.
bool load_dds(const uint8_t* bytes, uint32_t length, TextureAsset& out) {
  // 128 bytes cover the magic and the whole 124-byte header, so every fixed offset read below 128
  // lies inside the data.
  if (bytes == nullptr || length < kDataStart) return refuse("shorter than its header");
  if (read_u32(bytes, 0) != kDdsMagic || read_u32(bytes, 4) != kHeaderSize || read_u32(bytes, 76) != kPixelFormatSize)
    return refuse("not a DDS header");
  const uint32_t flags = read_u32(bytes, 8);
  DdsPixelFormat pf;
  pf.size = read_u32(bytes, 76);
  pf.flags = read_u32(bytes, 80);
  pf.fourCC = read_u32(bytes, 84);
  pf.rgbBitCount = read_u32(bytes, 88);
  pf.rMask = read_u32(bytes, 92);
  pf.gMask = read_u32(bytes, 96);
  pf.bMask = read_u32(bytes, 100);
  pf.aMask = read_u32(bytes, 104);
  const uint32_t caps2 = read_u32(bytes, 112);

  // A DX10 header is announced by FourCC 'DX10'. Its 20 extra bytes must be present before offsets
  // 128–140 are read.
  const bool dx10 = (pf.flags & kPfFourCC) != 0 && pf.fourCC == four_cc('D', 'X', '1', '0');
  if (dx10 && length < kDx10DataStart) return refuse("shorter than its DX10 header");
  const uint32_t dataStart = dx10 ? kDx10DataStart : kDataStart;

  Shape s;
  s.width = read_u32(bytes, 16);
  s.height = read_u32(bytes, 12);
  const uint32_t headerDepth = read_u32(bytes, 24);
  // A depth or mip count of 0 is read as one, so a header with zero mips still gives one level.
  s.depth = headerDepth == 0 ? 1 : headerDepth;
  const uint32_t headerMips = read_u32(bytes, 28);
  s.mips = headerMips == 0 ? 1 : headerMips;
  // Halving down to 1, a size of 16384 (2^14) has 15 levels. This check runs before the size
  // limits, so an oversized mip count is refused first.
  if (s.mips > kDdsMaxMips) return refuse("more than 15 mips");

  uint32_t f = 0;
  ETextureFormat format = ETextureFormat::None;
  if (dx10) {
    f = read_u32(bytes, 128);
    const uint32_t resourceDimension = read_u32(bytes, 132);
    const uint32_t misc = read_u32(bytes, 136);
    uint32_t arraySize = read_u32(bytes, 140);
    if (arraySize == 0) {
      // Writers leave the field 0 for a single texture; read as one.
      QOR_LOG_WARNING(kTag, "DDS file with array size 0 read as an array of one texture.");
      arraySize = 1;
    }
    // When both values exceed 1, the report is raised and loading goes on with the larger value as
    // the layer count. For example, arraySize 2 and depth 3 give 3 layers.
    if (arraySize != 1 && s.depth != 1)
      QOR_ASSERT_MSG(false, "DDS Loader: arraySize and depth cannot be superior to 1 at the same time.");
    uint64_t layers = s.depth > arraySize ? s.depth : arraySize;
    // The bit-width check comes first, so formats without a width (0, or 100 and above) are
    // refused without the "support me" report.
    if (dxgi_bits_per_pixel(f) == 0) return refuse("unknown DXGI format");
    format = dds_format_to_format(f);
    if (format == ETextureFormat::None) return refuse("no engine format for its DXGI format");
    switch (resourceDimension) {
      case 2:  // 1D
        // A 1D file may omit the height flag, or set it with a height of 1. Any other height is
        // refused, and the height is then forced to 1.
        if ((flags & kFlagHeight) != 0 && s.height != 1) return refuse("1D texture with a height");
        s.dimension = ETextureDimension::Tex1D;
        s.height = 1;
        if (layers > kMaxLayers || s.width > kMaxSize2D) return refuse("beyond the size limits");
        s.depth = 1;
        break;
      case 3:  // 2D
        // Here arraySize counts cubes, so the layers become six per cube: one cube gives Cube,
        // more give CubeArray.
        if ((misc & kMiscTextureCube) != 0) {
          s.dimension = layers == 1 ? ETextureDimension::Cube : ETextureDimension::CubeArray;
          layers *= 6;
        }
        if (!within_2d_limits(s, layers)) return refuse("beyond the size limits");
        // The narrowing fits because within_2d_limits has just capped layers at 2048. For a plain
        // 2D array, depth now holds the array size.
        s.depth = uint32_t(layers);
        break;
      case 4:  // 3D
        // s.depth keeps the header depth, which within_3d_limits then allows only up to 1.
        if ((flags & kFlagDepth) == 0 || arraySize > 1) return refuse("volume without depth or with an array");
        s.dimension = ETextureDimension::Tex3D;
        if (!within_3d_limits(s)) return refuse("beyond the volume limits");
        break;
      default:
        return refuse("unknown resource dimension");
    }
  } else {
    f = dds_pixel_format_to_dxgi(pf);
    if (f == 0 || dxgi_bits_per_pixel(f) == 0) return refuse("unknown pixel format");
    format = dds_format_to_format(f);
    if (format == ETextureFormat::None) return refuse("no engine format for its pixel format");
    // The depth flag alone makes a legacy file a volume, and caps2 is not consulted.
    if ((flags & kFlagDepth) != 0) {
      s.dimension = ETextureDimension::Tex3D;
      if (!within_3d_limits(s)) return refuse("beyond the volume limits");
    } else {
      s.dimension = ETextureDimension::Tex2D;
      if ((caps2 & kCaps2Cubemap) != 0) {
        // Partial cubes are refused. For example, caps2 0x7E00 has the cube bit but only five of
        // the six face bits.
        if ((caps2 & kCaps2AllFaces) != kCaps2AllFaces) return refuse("cube without all six faces");
        s.dimension = ETextureDimension::Cube;
        s.depth = 6;
      }
      if (!within_2d_limits(s, s.depth)) return refuse("beyond the size limits");
    }
  }

  // Every surface must lie inside the data; the total is known before anything is copied.
  const uint64_t total = data_bytes(s, f);
  // length ≥ dataStart was checked above, so the subtraction cannot wrap. Comparing in 64 bits
  // keeps a huge total from being truncated.
  if (total > uint64_t(length - dataStart)) return refuse("surfaces run past the end of the data");
  // The cast keeps every bit, because total is at most length − dataStart, which fits in uint32_t.
  if (!out.pixels.resize(uint32_t(total))) return refuse("out of memory");
  // Only the surfaces' total is copied; any bytes after the last surface stay behind.
  if (total != 0) std::memcpy(out.pixels.data(), bytes + dataStart, total);
  out.format = format;
  out.dimension = s.dimension;
  out.width = s.width;
  out.height = s.height;
  out.depth = s.depth;
  out.mips = s.mips;
  return true;
}

}  // namespace qor
