// The values of a scene's cameras and lights that the renderer can use. A camera's clipping planes travel to the
// shaders as half floats and its samples per pixel bound the path tracers' work per frame, so each is brought
// within limits; a light whose direction has no length or is not finite, or whose colour, intensity or position
// is not finite, would turn every lit pixel into NaN, and one with a negative intensity or colour component would
// darken every lit pixel, so it is not used at all.
// The checks are pure; the `report_` functions also log one WARNING per camera or light (the scene instance
// calls them once, when a scene is read into the renderer); GPU packing applies the same rules silently.
#pragma once

#include <cstdint>

#include "core/scene_assets.h"

namespace qor {

namespace camera_limits {
// The smallest near plane used (a plane at 0 gives an infinite depth range).
constexpr float kMinNearPlane = 0.001f;
// The largest near plane used, so a far plane beyond it always exists.
constexpr float kMaxNearPlane = 32768.0f;
// The largest far plane the camera record's half float holds (65504; 65520 and up round to infinity).
constexpr float kMaxFarPlane = 65504.0f;
// The most samples per pixel a path tracer takes in one frame; more samples come from further frames.
constexpr uint32_t kMaxSamplesPerPixel = 1024;
}  // namespace camera_limits

// Bits of what limit_camera_values changed.
enum ECameraLimit : uint32_t { kNearPlaneLimited = 1u, kFarPlaneLimited = 2u, kSamplesLimited = 4u };

// Brings the camera's near plane into [kMinNearPlane, kMaxNearPlane] (a non-finite one becomes kMinNearPlane),
// its far plane to at most kMaxFarPlane and beyond the near plane as the half floats hold them (else
// kMaxFarPlane), and its samples per pixel to at most kMaxSamplesPerPixel. Answers the ECameraLimit bits.
uint32_t limit_camera_values(CameraAsset& camera);
// limit_camera_values, with one WARNING naming camera `index` and each value it changed.
void report_camera_limits(CameraAsset& camera, uint32_t index);

// Why a light cannot be used (nullptr when it can): a directional or spot light whose direction is not finite
// or too short to normalise, a colour x intensity that is not finite, a negative intensity or colour component,
// or a point or spot position that is not finite.
const char* light_fault(const LightAsset& light);
// True when the light can be used; otherwise false after one WARNING naming light `index` and its fault.
bool report_light_usable(const LightAsset& light, uint32_t index);

}  // namespace qor
