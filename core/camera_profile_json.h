// The camera-profile JSON file: "version" 1 and the objects "lens" (field of view in degrees, distortion,
// chromatic aberration, vignette), "sensor" and "color_management" of a CameraProfileAsset. The reader is
// lenient per member (absent or mistyped members keep the record's values); only a text that is not a JSON
// object fails it. The writer refuses non-finite numbers. Callers: a thread registered with the memory
// globals and an existing string cache.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/scene_assets.h"
#include "core/str.h"

namespace qor {

// Fills `profile` from `length` bytes of text (a leading UTF-8 byte-order mark is skipped). A "lens" object
// always sets fovY: from "fov_y" (degrees) or, when that is absent or out of range (also an angle whose
// radians overflow), to 60 degrees. False, profile unchanged, when the text is not
// JSON or its root is not an object.
bool parse_camera_profile_json(const char* text, size_t length, CameraProfileAsset& profile);

// Replaces `out` by the profile's text, compact or pretty. False, with an ERROR naming the member and `out`
// unchanged, when a float is not finite.
bool write_camera_profile_json(const CameraProfileAsset& profile, String& out, bool pretty);

// Whole-file forms; the writer replaces the file through a temporary, so a failure leaves it intact.
bool read_camera_profile_json_file(const char* path, CameraProfileAsset& profile);
bool write_camera_profile_json_file(const char* path, const CameraProfileAsset& profile, bool pretty);

// "none", "reinhard", "neutral", "aces_1_3", "lut"; any other value is reported through the assertion path
// and answered with "unknown".
const char* tone_map_type_to_string(EToneMapper toneMapper);
// The tone mapper of a text (exact, case-sensitive); Off for anything else.
EToneMapper tone_map_type_from_string(const char* text, uint32_t length);

}  // namespace qor
