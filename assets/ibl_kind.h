// The ibl asset kind (kind 3, "ibl"): an environment image (a long-lat panorama, or a column of six square
// cube faces) becomes a radiance texture, a prefiltered texture, the environment CDF and the diffuse SH
// coefficients, baked on the GPU by the TextureProcessor. Four steps ("read_ibl", "load_ibl", "convert_ibl",
// "process_ibl") and the unload callback. The asset's flags are the image's EEnvMapLayout.
//
// Rules of use: main thread only. The two textures are runtime texture assets named "ibl_rad:" and "ibl_pre:"
// followed by the ibl asset's identifier in 16 upper-case hex digits; they are children of the ibl asset and
// are released with it. A Ready ibl asset's payload is the IblAsset on the asset database's allocator. A
// failed step frees what the kind allocated and leaves an empty payload.
#pragma once

#include <cstdint>

#include "assets/asset_types.h"
#include "core/allocator.h"
#include "core/vector.h"

namespace qor {

struct IblAsset {
  explicit IblAsset(Allocator* alloc) : allocator(alloc), cdf(alloc), sh(alloc) {}
  IblAsset(const IblAsset&) = delete;
  IblAsset& operator=(const IblAsset&) = delete;

  Allocator* allocator;
  AssetId radiance = 0;     // texture asset of the radiance map
  AssetId prefiltered = 0;  // texture asset of the prefiltered map
  Vector<uint8_t> cdf;      // 34960 bytes, layout of shaders/ibl_common.glsl
  Vector<uint8_t> sh;       // 54 bytes: nine RGB half3 coefficients
};

// Payload sizes count the record as 72 bytes.
inline constexpr uint32_t kIblAssetRecordSize = 72;
static_assert(sizeof(IblAsset) == kIblAssetRecordSize, "payload sizes count the ibl record as 72 bytes");

// Registers the four steps and the unload callback; false when there is no AssetDB.
bool register_ibl_kind();

EAssetResult read_ibl(const char* name, AssetInfo* info, uint32_t kindFlags, uint32_t globalFlags);
EAssetResult load_ibl(const char* name, AssetInfo* info, uint32_t kindFlags, uint32_t globalFlags);
EAssetResult convert_ibl(const char* name, AssetInfo* info, uint32_t kindFlags, uint32_t globalFlags);
EAssetResult process_ibl(const char* name, AssetInfo* info, uint32_t kindFlags, uint32_t globalFlags);
EAssetResult unload_ibl(const char* name, AssetInfo* info);

// The names of an ibl asset's two textures ("ibl_rad:%016llX", "ibl_pre:%016llX"); `out` holds 25 bytes.
void ibl_radiance_name(AssetId iblId, char (&out)[25]);
void ibl_prefiltered_name(AssetId iblId, char (&out)[25]);

}  // namespace qor
