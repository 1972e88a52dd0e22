// TextureAsset: the engine's CPU-side image (format, dimension, sizes, mip count and the pixel bytes), with
// texel load and store for the four formats texture code handles, the two bilinear samplers, the sRGB
// transfer functions, and the texbin blob (26-byte header, then the pixel bytes) written and read through a
// bounds-tested ByteStream.
//
// Rules of use: a record owns its pixels on its own allocator. Pixel layout: layer by layer, within a layer
// mip level by mip level, within a level rows from the top, texels tightly packed (a 3D texture stores each
// level's slices together instead). Texel access works on level 0 of single-level textures and stays inside
// the pixels whatever the coordinates; reads of a texture whose pixels are too short answer zero. Reading a
// blob checks every length against the span and the pixel count against sizes and format; a blob that does
// not fit leaves the record as it was.
#pragma once

#include <cstdint>

#include "assets/byte_stream.h"
#include "core/allocator.h"
#include "core/math_types.h"
#include "core/vector.h"
#include "gfx/graphics_types.h"

namespace qor {

struct TextureAsset {
  explicit TextureAsset(Allocator* alloc) : allocator(alloc), pixels(alloc) {}
  TextureAsset(const TextureAsset&) = delete;
  TextureAsset(TextureAsset&&) noexcept = default;
  // Copies every field and the pixel bytes; the destination's pixels keep their own allocator. When the
  // pixels cannot grow, the destination keeps the source's description with no pixels (ERROR logged).
  TextureAsset& operator=(const TextureAsset& other);

  // Bytes of the texbin blob: pixel bytes + 26.
  uint64_t serialized_size() const { return kHeaderBytes + uint64_t(pixels.size()); }
  // Writes the blob at `offset`; false (offset unchanged after the failing access) when it does not fit.
  bool serialize(ByteStream& stream, uint32_t& offset) const;
  // Appends the blob; false when the vector cannot grow (it then keeps its old bytes).
  bool serialize_append(Vector<uint8_t>& out) const;
  // Reads a blob at `offset`. False, with the record and `offset` untouched, when a field runs past the span,
  // when the dimension is out of range, or when the pixel count differs from what sizes and format need.
  bool deserialize(const ByteStream& stream, uint32_t& offset);
  // The same read from a cursor over `available` bytes, advanced past the blob on success.
  bool deserialize_raw(const uint8_t*& cursor, uint32_t available);

  static constexpr uint32_t kHeaderBytes = 26;

  Allocator* allocator;
  ETextureFormat format = ETextureFormat::None;
  ETextureDimension dimension = ETextureDimension::None;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t depth = 0;  // layers: 1 for 2D, 6 per cube, the slice count of a volume
  uint32_t mips = 0;
  Vector<uint8_t> pixels;
};

// The record's own size, counted with the pixel bytes in an asset payload's size.
inline constexpr uint32_t kTextureAssetRecordSize = 56;
static_assert(sizeof(TextureAsset) == kTextureAssetRecordSize, "payload sizes count the record as 56 bytes");

// Bytes one level-0 texel of the format takes in texture code: 4 (RGBA8 UNorm and sRGB), 8 (RGBA16 float),
// 16 (RGBA32 float), 0 for every other format.
uint32_t texel_size(const TextureAsset& texture);
// Bytes the pixels of such a texture need in the engine's layout (any format with a known size, block
// formats in 4x4 blocks); UINT64_MAX when the format has no known size or the count does not fit 64 bits.
uint64_t texture_pixel_bytes(ETextureFormat format, ETextureDimension dimension, uint32_t width, uint32_t height,
                             uint32_t depth, uint32_t mips);

// Texel (x, y, z) of level 0. Unsupported formats log through the assertion path and give zero / write
// nothing; coordinates outside the texture give zero / write nothing.
float4 load_f4(const TextureAsset& texture, uint32_t x, uint32_t y, uint32_t z);
void store(TextureAsset& texture, const float4& value, uint32_t x, uint32_t y, uint32_t z);

// Bilinear reads of layer 0, level 0: wrapping (texel centres at half texels) and clamping (texel corners
// at integers, the last column and row read with weight 1 at u, v = 1; reads stay inside the texture).
float4 sample_bilinear_wrap(const TextureAsset& texture, float2 uv);
float4 sample_bilinear_clamp(const TextureAsset& texture, float2 uv);

float linear_to_srgb(float x);
float srgb_to_linear(float x);
float3 linear_to_srgb3(const float3& c);
float3 srgb_to_linear3(const float3& c);
float4 linear_to_srgb4(const float4& c);  // alpha passes through
float4 srgb_to_linear4(const float4& c);  // alpha passes through

// A float channel as an 8-bit unsigned normalised byte: c * 255 + 0.5 truncated through a signed 64-bit
// integer, NaN giving 0, low 8 bits kept (2.0 gives 254).
uint8_t unorm8_from_float(float c);

}  // namespace qor
