// The asset kind lut (13): a colour look-up table file (".cube" or ".smcube", the asset's name is its path)
// loaded in the one step "load_lut" into a TextureAsset of RGBA32_Float texels, 3D, one level, entry i of the
// file's first table at texel i with alpha 1. A Ready asset's payload is that texture (size: pixel bytes +
// 56) on the asset database's allocator, freed by unload_lut.
//
// A failed load logs at ERROR under "ASSETDB" (Out of Memory without a message), holds nothing and leaves
// the payload as the requester gave it.
#pragma once

#include <cstdint>

#include "assets/asset_types.h"

namespace qor {

// The load steps in the order they run; each step is registered under its function's name.
#define QOR_LUT_STEPS(X) X(load_lut)

QOR_LUT_STEPS(QOR_DECLARE_ASSET_STEP)

// Registers the step and the unload callback for kind 13. False when there is no AssetDB.
bool register_lut_kind();
// Frees the texture when the payload holds one and empties the payload; always Success.
EAssetResult unload_lut(const char* name, AssetInfo* info);

}  // namespace qor
