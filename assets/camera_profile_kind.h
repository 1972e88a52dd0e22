// The asset kind camera_profile (8): a camera-profile JSON file loaded in two steps, "read_camera_profile"
// (the file's bytes) and "load_camera_profile" (the CameraProfileAsset, 96 bytes, on the asset database's
// allocator). The asset's name is the file's path, optionally followed by ":" and a suffix of digits and
// dots that keeps profiles for different aspect ratios apart; the asset's flags are that aspect ratio as the
// bits of a float (not above 0: none).
//
// Loading also requests, as children of the profile, the look-up table its lutURI names (kind lut), whose id
// replaces lutURI, and, when the lens distorts and the aspect ratio is known, the runtime texture
// "camera_disto_lut:<16 hex digits of the profile's id>" filled with the inverse-distortion table, whose id
// goes into distortionLut. A failed step logs at ERROR under "ASSETDB" and leaves nothing allocated.
#pragma once

#include <cstdint>

#include "assets/asset_types.h"

namespace qor {

// The load steps in the order they run; each step is registered under its function's name.
#define QOR_CAMERA_PROFILE_STEPS(X) \
  X(read_camera_profile)            \
  X(load_camera_profile)

QOR_CAMERA_PROFILE_STEPS(QOR_DECLARE_ASSET_STEP)

// Registers the steps, in order, and the unload callback for kind 8. False when there is no AssetDB.
bool register_camera_profile_kind();
// Frees the record of a Ready or Complete profile and empties the payload; always Success.
EAssetResult unload_camera_profile(const char* name, AssetInfo* info);

// The file path of a profile asset's name: the text before the last ":" when what follows it is not empty
// and made only of "0123456789."; otherwise the whole name. Answers the path's length.
uint32_t camera_profile_path_length(const char* name);

}  // namespace qor
