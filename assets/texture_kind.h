// The texture asset kind (kind 2, "texture"): a TextureAsset made from an image file, from image bytes an
// importer holds in memory, from three other textures combined into one ambient-occlusion / roughness /
// metalness (ARM) texture, or an empty runtime texture its creator fills. Three load steps ("read_texture",
// "load_texture", "mip_generation") and the callbacks deserialize, serialize (texbin blobs for the asset
// cache), unload and source_key. Also the CPU texture processing the steps use (8-bit mip chains, the ARM
// combination), the long-lat to cube-face conversion, and import_texture_asset for the mesh importers.
//
// Rules of use: main thread only. A Ready texture's payload is the TextureAsset (size: pixel bytes + 56) on
// the asset database's allocator, freed by unload_texture. A failed step leaves an empty payload (an
// embedded image keeps the requester's bytes, which stay the requester's). The parallel loops of the
// processing functions write only rows of arrays sized before the loop and never allocate.
#pragma once

#include <cstdint>

#include "assets/asset_types.h"
#include "assets/texture_asset.h"
#include "core/math_types.h"

namespace qor {

// Load flags of a texture asset: value, member.
#define QOR_TEXTURE_FLAGS(X) \
  X(0x1, GenerateMips)       \
  X(0x2, NoMips)             \
  X(0x4, SRGB)               \
  X(0x8, Embedded)           \
  X(0x10, ArmReference)      \
  X(0x20, Runtime)

#define QOR_TEXTURE_FLAG_MEMBER(value, member) member = value,
enum class ETextureFlags : uint32_t { QOR_TEXTURE_FLAGS(QOR_TEXTURE_FLAG_MEMBER) };
#undef QOR_TEXTURE_FLAG_MEMBER
constexpr bool has_flag(uint32_t flags, ETextureFlags f) { return (flags & uint32_t(f)) != 0; }

// Payload of an ARM reference between its two steps (payload size 32). Sources are looked up, not owned.
struct ArmCombinData {
  TextureAsset* ao = nullptr;
  TextureAsset* roughness = nullptr;
  TextureAsset* metalness = nullptr;
  uint8_t metallicDefault = 0;  // 0xFF for "arm_m:" names
};
inline constexpr uint32_t kArmCombinDataSize = 32;
static_assert(sizeof(ArmCombinData) == kArmCombinDataSize);
// "arm_m:" or "arm__:", then three 16-digit identifiers separated by ":" starting at characters 6, 23, 40.
inline constexpr uint32_t kArmReferenceLength = 56;

// Registers the three steps and the four callbacks; false when there is no AssetDB.
bool register_texture_kind();

EAssetResult read_texture(const char* name, AssetInfo* info, uint32_t kindFlags, uint32_t globalFlags);
EAssetResult load_texture(const char* name, AssetInfo* info, uint32_t kindFlags, uint32_t globalFlags);
EAssetResult mip_generation(const char* name, AssetInfo* info, uint32_t kindFlags, uint32_t globalFlags);
EAssetResult deserialize_texture(const char* name, AssetInfo* info);
EAssetResult serialize_texture(const char* name, AssetInfo* info);
EAssetResult unload_texture(const char* name, AssetInfo* info);
uint64_t texture_source_key(const char* name, EAssetType kind, uint32_t flags);
// The payload size of a loaded texture record: the record and its pixel bytes, clamped to 32 bits.
uint32_t texture_payload_size(const TextureAsset& t);

// Builds the mip chain of a single-layer RGBA8 (UNorm or sRGB) 2D texture of one level whose sizes are both
// above 1, in place; false (texture untouched) for anything else.
bool generate_mips(TextureAsset& texture);
// The ARM texture of the sources (red of AO, green of roughness, blue of metalness, alpha 255).
EAssetResult combine_arm_textures(ArmCombinData* data, TextureAsset& out);
// The Ready (or Complete) texture of `id` in `out`; 3 with a WARNING when it is not loaded or, for
// get_source_texture, not of the expected format.
EAssetResult get_source_texture(AssetId id, TextureAsset*& out, const char* channelName, ETextureFormat expected);
EAssetResult get_ready_texture(AssetId id, TextureAsset*& out, const char* channelName);
// Reads an ARM reference name; names shorter than the layout are refused.
EAssetResult parse_arm_reference(const char* name, ArmCombinData& out);
// A long-lat map (RGBA8 sRGB, RGBA16 or RGBA32 float) as the six faces of a cube of half its width.
EAssetResult cubemap_longlat_to_face_array(const TextureAsset& longLat, TextureAsset& out);
float3 cube_face_direction(uint32_t face, float2 uv);
float2 direction_to_longlat(float3 direction);
// Byte `channel` of the texel of a w x h image nearest to output texel (x, y) of an outW x outH image;
// `fallback` for null data or zero sizes.
uint8_t sample_channel_nearest(const uint8_t* data, uint32_t w, uint32_t h, uint32_t x, uint32_t y, uint32_t outW,
                               uint32_t outH, uint32_t channel, uint8_t fallback, uint32_t stride);

// The texture `uri` names (relative to `baseDir`, joined with "/"; "\" in the uri read as "/"), requested
// and loaded as a child of the asset being loaded, with the sRGB flag when asked; an image an importer
// registered from memory (Embedded) under that uri is used first. 0 unless the texture ends Ready.
AssetId import_texture_asset(const char* uri, const char* baseDir, bool srgb);

}  // namespace qor
