// TextureAsset: copy, texel load and store per format, bilinear samplers, sRGB transfer functions and the
// texbin blob. Texel addresses are computed in 64 bits and tested against the pixel byte count, so a record
// whose sizes and pixels disagree is never read or written outside its pixels.
#include "assets/texture_asset.h"

#include <cmath>
#include <cstring>

#include "core/half_float.h"
#include "core/log.h"

namespace qor {

namespace {

// Used only as the log tag of this file's messages.
constexpr const char* kTag = "Texture Asset";

enum class ESizeKind { Texel, Block, Nv12, None };

struct FormatSize {
  ESizeKind kind;
  uint32_t bytes;  // per texel or per 4x4 block
};

// One entry per texture format in enum order, built from the same X-macro list as the format enum;
// each stores the size kind and the copy byte count. The static_assert below fails the build if
// the list and the enum differ in length.
constexpr FormatSize kFormatSizes[] = {
#define QOR_TEXTURE_FORMAT(member, vkFormat, kind, uploadBytes, copyBytes) {ESizeKind::kind, copyBytes},
#include "gfx/texture_formats.inl"
#undef QOR_TEXTURE_FORMAT
};
static_assert(sizeof(kFormatSizes) / sizeof(kFormatSizes[0]) == uint32_t(ETextureFormat::None));

// Sentinel for sizes that cannot be represented or whose format is unknown; callers compare
// against it rather than getting a wrapped value.
constexpr uint64_t kTooLarge = UINT64_MAX;

// Bytes of one w x h surface; kTooLarge for formats of unknown size.
unsigned __int128 surface_bytes(ETextureFormat format, uint64_t w, uint64_t h) {
  // The arithmetic is done in 128 bits, so even 64-bit widths and heights times the per-unit bytes
  // cannot wrap. Block formats round each side up to whole 4x4 blocks, so 5x5 needs 2x2 blocks.
  // NV12 is a full-size plane plus a half-size plane of 2-byte pairs, so 3x3 gives 9 + 2*2*2 = 17
  // bytes.
  const uint32_t f = uint32_t(format);
  if (f >= uint32_t(ETextureFormat::None)) return kTooLarge;
  const FormatSize size = kFormatSizes[f];
  switch (size.kind) {
    case ESizeKind::Block:
      return (unsigned __int128)((w + 3) / 4) * ((h + 3) / 4) * size.bytes;
    case ESizeKind::Nv12:
      return (unsigned __int128)w * h + (unsigned __int128)((w + 1) / 2) * ((h + 1) / 2) * 2;
    case ESizeKind::Texel:
    case ESizeKind::None:
      return (unsigned __int128)w * h * size.bytes;
  }
  return kTooLarge;
}

// Byte offset of texel (x, y, z) of level 0, or -1 when it lies outside the sizes or the pixels.
int64_t texel_offset(const TextureAsset& t, uint32_t x, uint32_t y, uint32_t z, uint32_t texelBytes) {
  // A depth of 0 is treated as one slice, so 2D records may leave depth at zero.
  if (x >= t.width || y >= t.height || z >= (t.depth == 0 ? 1u : t.depth)) return -1;
  // Row-major, then slice-major. Example: width 4, height 2, texel (1, 1, 0) with 4-byte texels
  // gives index 5 and offset 20, and it is accepted only if pixels holds at least 24 bytes.
  const uint64_t index = uint64_t(x) + (uint64_t(y) + uint64_t(z) * t.height) * t.width;
  const unsigned __int128 offset = (unsigned __int128)index * texelBytes;
  if (offset + texelBytes > t.pixels.size()) return -1;
  return int64_t(offset);
}

float4 srgb_decode_bytes(const uint8_t* p) {
  return {p[0] / 255.0f, p[1] / 255.0f, p[2] / 255.0f, p[3] / 255.0f};
}

// Positive remainder of a into [0, n).
int64_t wrap_index(int64_t a, int64_t n) { return ((a % n) + n) % n; }

// fx weights the second column (t10, t11) and fy weights the second row (t01, t11). With fx = fy =
// 0 the result is exactly t00.
float4 blend(const float4& t00, const float4& t10, const float4& t01, const float4& t11, float fx, float fy) {
  auto lerp2 = [&](float a, float b, float c, float d) {
    return (a * (1.0f - fx) + b * fx) * (1.0f - fy) + (c * (1.0f - fx) + d * fx) * fy;
  };
  return {lerp2(t00.x, t10.x, t01.x, t11.x), lerp2(t00.y, t10.y, t01.y, t11.y), lerp2(t00.z, t10.z, t01.z, t11.z),
          lerp2(t00.w, t10.w, t01.w, t11.w)};
}

// A float floor as a 64-bit integer, NaN and values beyond the range of any texture giving bounded values.
// The fraction of a sample position; 0 where the position is not finite (NaN or infinite coordinates).
float fraction(float v) {
  // NaN input gives NaN, and infinite input gives inf - inf = NaN. Both fail the range test and
  // yield 0, so blend never receives a non-finite weight.
  const float f = v - std::floor(v);
  return f >= 0.0f && f < 1.0f ? f : 0.0f;
}

int64_t floor_index(float v) {
  // NaN maps to 0, and anything at or below -1e15 (including -inf) maps to -1e15. Larger values
  // are capped at 1e15, which keeps wrap_index and the following x0 + 1 far from int64 overflow.
  if (!(v > -1e15f)) return v != v ? 0 : -1000000000000000ll;
  if (v > 1e15f) return 1000000000000000ll;
  return int64_t(std::floor(v));
}

}  // namespace

uint8_t unorm8_from_float(float c) {
  // Rounds to nearest by adding 0.5 before truncation, so 0.5 becomes 128 and 1.0 becomes 255.
  const float v = c * 255.0f + 0.5f;
  if (v != v) return 0;
  // Beyond the signed 64-bit range the value saturates before its low byte is taken.
  if (v >= 9.2e18f) return 0xFF;
  if (v <= -9.2e18f) return 0;
  return static_cast<uint8_t>(static_cast<uint64_t>(static_cast<int64_t>(v)) & 0xFFu);
}

TextureAsset& TextureAsset::operator=(const TextureAsset& other) {
  if (this == &other) return *this;
  allocator = other.allocator;
  format = other.format;
  dimension = other.dimension;
  width = other.width;
  height = other.height;
  depth = other.depth;
  mips = other.mips;
  // The shape fields are copied before the pixel allocation. If the resize fails, the record keeps
  // the new sizes with no pixels, and texel_offset then refuses every texel access.
  if (!pixels.resize(other.pixels.size())) {
    QOR_LOG_ERROR(kTag, "Out of memory copying %u pixel bytes.", other.pixels.size());
    pixels.free();
    return *this;
  }
  if (other.pixels.size() != 0) std::memcpy(pixels.data(), other.pixels.data(), other.pixels.size());
  return *this;
}

// Only these four formats can be read or written texel by texel. A result of 0 makes load_f4 and
// store assert and do nothing.
uint32_t texel_size(const TextureAsset& texture) {
  switch (texture.format) {
    case ETextureFormat::RGBA8_UNorm:
    case ETextureFormat::RGBA8_SRGB:
      return 4;
    case ETextureFormat::RGBA16_Float:
      return 8;
    case ETextureFormat::RGBA32_Float:
      return 16;
    default:
      return 0;
  }
}

uint64_t texture_pixel_bytes(ETextureFormat format, ETextureDimension dimension, uint32_t width, uint32_t height,
                             uint32_t depth, uint32_t mips) {
  if (uint32_t(format) >= uint32_t(ETextureFormat::None)) return kTooLarge;
  if (mips > 64) return kTooLarge;  // more levels than any 32-bit size has
  // Two-dimensional levels are summed into one layer and multiplied by depth (the layer count) at
  // the end. Volume levels are multiplied by their own halving depth. Example with b-byte texels:
  // 4x4 with 3 mips gives (16 + 4 + 1) * b per layer. A mip count of 0, or depth 0 on a non-volume
  // record, gives 0.
  unsigned __int128 total = 0;
  const bool volume = dimension == ETextureDimension::Tex3D;
  uint64_t w = width, h = height, d = depth;
  unsigned __int128 layer = 0;
  for (uint32_t level = 0; level < mips; ++level) {
    const unsigned __int128 surface = surface_bytes(format, w, h);
    if (volume) {
      total += surface * d;
    } else {
      layer += surface;
    }
    // Checking after every level keeps both sums at or below 2^64, so the final layer * depth
    // (depth below 2^32) still fits in 128 bits.
    if (total > kTooLarge || layer > kTooLarge) return kTooLarge;
    w = w > 1 ? w / 2 : 1;
    h = h > 1 ? h / 2 : 1;
    d = d > 1 ? d / 2 : 1;
  }
  if (!volume) total = layer * depth;
  return total >= kTooLarge ? kTooLarge : uint64_t(total);
}

float4 load_f4(const TextureAsset& texture, uint32_t x, uint32_t y, uint32_t z) {
  const uint32_t bytes = texel_size(texture);
  if (bytes == 0) {
    QOR_ASSERT_MSG(false, "Texture Asset: Unsupported texture format for load_f4.");
    return {};
  }
  const int64_t offset = texel_offset(texture, x, y, z, bytes);
  // Out-of-range or out-of-pixel texels read as all zeros.
  if (offset < 0) return {};
  const uint8_t* p = texture.pixels.data() + offset;
  switch (texture.format) {
    case ETextureFormat::RGBA8_UNorm:
      return srgb_decode_bytes(p);
    case ETextureFormat::RGBA8_SRGB:
      return srgb_to_linear4(srgb_decode_bytes(p));
    case ETextureFormat::RGBA16_Float: {
      uint16_t h[4];
      std::memcpy(h, p, sizeof(h));
      return {half_to_float(h[0]), half_to_float(h[1]), half_to_float(h[2]), half_to_float(h[3])};
    }
    // texel_size returns nonzero only for the four handled formats, so this branch is reached only
    // for RGBA32_Float and copies four floats.
    default: {
      float4 v;
      std::memcpy(&v, p, sizeof(v));
      return v;
    }
  }
}

void store(TextureAsset& texture, const float4& value, uint32_t x, uint32_t y, uint32_t z) {
  const uint32_t bytes = texel_size(texture);
  if (bytes == 0) {
    QOR_ASSERT_MSG(false, "Texture Asset: Unsupported texture format for store.");
    return;
  }
  const int64_t offset = texel_offset(texture, x, y, z, bytes);
  if (offset < 0) return;
  uint8_t* p = texture.pixels.data() + offset;
  switch (texture.format) {
    case ETextureFormat::RGBA8_UNorm:
    case ETextureFormat::RGBA8_SRGB: {
      // For the sRGB format only RGB is encoded; linear_to_srgb4 passes alpha through unchanged.
      const float4 c = texture.format == ETextureFormat::RGBA8_SRGB ? linear_to_srgb4(value) : value;
      p[0] = unorm8_from_float(c.x);
      p[1] = unorm8_from_float(c.y);
      p[2] = unorm8_from_float(c.z);
      p[3] = unorm8_from_float(c.w);
      return;
    }
    case ETextureFormat::RGBA16_Float: {
      const uint16_t h[4] = {float_to_half(value.x), float_to_half(value.y), float_to_half(value.z),
                             float_to_half(value.w)};
      std::memcpy(p, h, sizeof(h));
      return;
    }
    default:
      std::memcpy(p, &value, sizeof(value));
      return;
  }
}

float4 sample_bilinear_wrap(const TextureAsset& texture, float2 uv) {
  const int64_t w = texture.width, h = texture.height;
  if (w == 0 || h == 0) return {};
  // The half-texel shift puts texel i's centre at u = (i + 0.5) / w. Example: w = 4, u = 0 gives
  // sx = -0.5, x0 = -1, so the sample blends column 3 and column 0 half and half.
  const float sx = float(w) * uv.x - 0.5f;
  const float sy = float(h) * uv.y - 0.5f;
  const int64_t x0 = floor_index(sx), y0 = floor_index(sy);
  const float fx = fraction(sx), fy = fraction(sy);
  const auto xa = uint32_t(wrap_index(x0, w)), xb = uint32_t(wrap_index(x0 + 1, w));
  const auto ya = uint32_t(wrap_index(y0, h)), yb = uint32_t(wrap_index(y0 + 1, h));
  return blend(load_f4(texture, xa, ya, 0), load_f4(texture, xb, ya, 0), load_f4(texture, xa, yb, 0),
               load_f4(texture, xb, yb, 0), fx, fy);
}

float4 sample_bilinear_clamp(const TextureAsset& texture, float2 uv) {
  const int64_t w = texture.width, h = texture.height;
  if (w == 0 || h == 0) return {};
  // No half-texel shift here. Example: w = 4, u = 0.3 gives sx = 1.2, which blends columns 1 and 2
  // with fx = 0.2.
  const float sx = float(w) * uv.x;
  const float sy = float(h) * uv.y;
  const float fx = fraction(sx), fy = fraction(sy);
  // Column x0 = min(w - 2, floor(sx)); outside [0, 1] and on 1-texel sizes both reads are clamped inside.
  auto clamp_index = [](int64_t v, int64_t n) { return uint32_t(v < 0 ? 0 : (v > n - 1 ? n - 1 : v)); };
  int64_t x0 = floor_index(sx), y0 = floor_index(sy);
  if (x0 > w - 2) x0 = w - 2;
  if (y0 > h - 2) y0 = h - 2;
  const uint32_t xa = clamp_index(x0, w), xb = clamp_index(x0 + 1, w);
  const uint32_t ya = clamp_index(y0, h), yb = clamp_index(y0 + 1, h);
  return blend(load_f4(texture, xa, ya, 0), load_f4(texture, xb, ya, 0), load_f4(texture, xa, yb, 0),
               load_f4(texture, xb, yb, 0), fx, fy);
}

float linear_to_srgb(float x) {
  if (x <= 0.0031308f) return x * 12.92321f;
  return 1.055f * std::pow(x, 0.41666666f) - 0.055f;
}

float srgb_to_linear(float x) {
  if (x <= 0.04045f) return x / 12.92f;
  return std::pow((x + 0.055f) / 1.055f, 2.4f);
}

float3 linear_to_srgb3(const float3& c) { return {linear_to_srgb(c.x), linear_to_srgb(c.y), linear_to_srgb(c.z)}; }
float3 srgb_to_linear3(const float3& c) { return {srgb_to_linear(c.x), srgb_to_linear(c.y), srgb_to_linear(c.z)}; }
float4 linear_to_srgb4(const float4& c) {
  return {linear_to_srgb(c.x), linear_to_srgb(c.y), linear_to_srgb(c.z), c.w};
}
float4 srgb_to_linear4(const float4& c) {
  return {srgb_to_linear(c.x), srgb_to_linear(c.y), srgb_to_linear(c.z), c.w};
}

bool TextureAsset::serialize(ByteStream& stream, uint32_t& offset) const {
  uint32_t at = offset;
  const uint32_t fmt = uint32_t(format);
  const uint16_t dim = uint16_t(dimension);
  // Writes go through a local cursor, so on failure the caller's offset is left unchanged. Fields
  // are written in the order deserialize reads them: width, height, depth, mips, 32-bit format,
  // 16-bit dimension, pixels.
  if (!stream.write(at, width) || !stream.write(at, height) || !stream.write(at, depth) || !stream.write(at, mips) ||
      !stream.write(at, fmt) || !stream.write(at, dim) || !stream.write_vector(at, pixels)) {
    return false;
  }
  offset = at;
  return true;
}

bool TextureAsset::serialize_append(Vector<uint8_t>& out) const {
  const uint32_t start = out.size();
  GrowableByteStream stream(out);
  const uint32_t fmt = uint32_t(format);
  const uint16_t dim = uint16_t(dimension);
  if (stream.write(width) && stream.write(height) && stream.write(depth) && stream.write(mips) && stream.write(fmt) &&
      stream.write(dim) && stream.write_vector(pixels)) {
    return true;
  }
  // Removes any partial record so a failed append leaves out as it was.
  out.shrink(start);
  return false;
}

bool TextureAsset::deserialize(const ByteStream& stream, uint32_t& offset) {
  uint32_t at = offset;
  uint32_t w = 0, h = 0, d = 0, m = 0, fmt = 0;
  uint16_t dim = 0;
  if (!stream.read(at, w) || !stream.read(at, h) || !stream.read(at, d) || !stream.read(at, m) ||
      !stream.read(at, fmt) || !stream.read(at, dim)) {
    return false;
  }
  // The value None is accepted for both dimension and format. A None format then requires zero
  // pixel bytes.
  if (dim > uint16_t(ETextureDimension::None) || fmt > uint32_t(ETextureFormat::None)) {
    QOR_LOG_WARNING(kTag, "texbin blob with dimension %u and format %u refused.", unsigned(dim), fmt);
    return false;
  }
  // The pixel count the header's sizes and format need; textures of no format carry no pixels.
  uint32_t count = 0;
  {
    // The count is read from a copy of the cursor, so read_vector below starts again at the count.
    // This lets a mismatched count be refused before any pixel memory is allocated.
    uint32_t countAt = at;
    if (!stream.read(countAt, count)) return false;
  }
  const uint64_t expected = fmt == uint32_t(ETextureFormat::None)
                                ? 0
                                : texture_pixel_bytes(ETextureFormat(fmt), ETextureDimension(dim), w, h, d, m);
  if (uint64_t(count) != expected) {
    QOR_LOG_WARNING(kTag, "texbin blob of %u pixel bytes refused: its sizes and format need %llu.", count,
                    static_cast<unsigned long long>(expected));
    return false;
  }
  // The record's fields change only after every read has succeeded; a refused or short blob leaves
  // the texture untouched.
  Vector<uint8_t> read(pixels.allocator());
  if (!stream.read_vector(at, read)) return false;
  pixels = static_cast<Vector<uint8_t>&&>(read);
  width = w;
  height = h;
  depth = d;
  mips = m;
  format = ETextureFormat(fmt);
  dimension = ETextureDimension(dim);
  offset = at;
  return true;
}

bool TextureAsset::deserialize_raw(const uint8_t*& cursor, uint32_t available) {
  // The cursor advances by the bytes consumed only on success. On failure it stays where it was.
  ByteStream stream(const_cast<uint8_t*>(cursor), available);
  uint32_t offset = 0;
  if (!deserialize(stream, offset)) return false;
  cursor += offset;
  return true;
}

}  // namespace qor
