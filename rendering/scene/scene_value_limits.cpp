// The limits of a scene's camera values and the usability of its lights, with the WARNINGs the scene instance
// logs once per camera or light when a scene is read into the renderer.
#include "rendering/scene/scene_value_limits.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <string>

#include "core/half_float.h"
#include "core/log.h"
#include "core/scene_enum_text.h"
#include "core/vector_math.h"

namespace qor {
namespace {

constexpr const char* kTag = "Scene Instance";

// The value a half float of the camera record gives back for f.
float as_half(float f) { return half_to_float(float_to_half(f)); }

// A direction that normalises to a finite unit vector in float.
bool usable_direction(const float3& d) {
  if (!is_finite(d)) return false;
  const float lengthSquared = d.x * d.x + d.y * d.y + d.z * d.z;
  return std::isfinite(lengthSquared) && lengthSquared >= FLT_MIN;
}

const char* light_type_text(ELightType type) {
  const uint32_t i = uint32_t(type);
  return i < std::size(scene_text::light_type) ? scene_text::light_type[i].data() : "undefined";
}

void append(std::string& text, const char* format, double a, double b) {
  char part[160];
  std::snprintf(part, sizeof(part), format, a, b);
  if (!text.empty()) text += "; ";
  text += part;
}

}  // namespace

uint32_t limit_camera_values(CameraAsset& c) {
  using namespace camera_limits;
  uint32_t changed = 0;
  if (!(c.nearPlane >= kMinNearPlane)) {  // also NaN
    c.nearPlane = kMinNearPlane;
    changed |= kNearPlaneLimited;
  } else if (c.nearPlane > kMaxNearPlane) {
    c.nearPlane = kMaxNearPlane;
    changed |= kNearPlaneLimited;
  }
  if (!(c.farPlane <= kMaxFarPlane) || !(as_half(c.farPlane) > as_half(c.nearPlane))) {
    c.farPlane = kMaxFarPlane;
    changed |= kFarPlaneLimited;
  }
  if (c.spp > kMaxSamplesPerPixel) {
    c.spp = kMaxSamplesPerPixel;
    changed |= kSamplesLimited;
  }
  return changed;
}

void report_camera_limits(CameraAsset& camera, uint32_t index) {
  using namespace camera_limits;
  const CameraAsset before = camera;
  const uint32_t changed = limit_camera_values(camera);
  if (changed == 0) return;
  std::string text;
  if (changed & kNearPlaneLimited)
    append(text, "near plane %g is outside [0.001, 32768]; %g is used", before.nearPlane, camera.nearPlane);
  if (changed & kFarPlaneLimited) {
    if (!(before.farPlane <= kMaxFarPlane))
      append(text, "far plane %g is past %g, the largest the camera record holds; it is used instead",
             before.farPlane, kMaxFarPlane);
    else
      append(text, "far plane %g is not beyond the near plane; %g is used", before.farPlane, kMaxFarPlane);
  }
  if (changed & kSamplesLimited)
    append(text, "%.0f samples per pixel are more than the %.0f a frame takes; the frame takes the maximum",
           double(before.spp), double(kMaxSamplesPerPixel));
  QOR_LOG_WARNING(kTag, "Camera %u: %s.", index, text.c_str());
}

const char* light_fault(const LightAsset& light) {
  const float3 radiance = light.color * light.intensity;
  if (!is_finite(radiance)) return "its colour times its intensity is not finite";
  // Negative light would subtract from what the other lights give and darken the whole frame.
  if (light.intensity < 0.0f) return "its intensity is negative";
  if (light.color.x < 0.0f || light.color.y < 0.0f || light.color.z < 0.0f) return "its colour has a negative component";
  switch (light.type) {
    case ELightType::Directional:
      return usable_direction(light.data.directional.direction) ? nullptr
                                                               : "its direction is zero, too short or not finite";
    case ELightType::Spot:
      if (!is_finite(light.data.spot.position)) return "its position is not finite";
      return usable_direction(light.data.spot.direction) ? nullptr : "its direction is zero, too short or not finite";
    case ELightType::Point:
      return is_finite(light.data.point.position) ? nullptr : "its position is not finite";
    default:
      return nullptr;
  }
}

bool report_light_usable(const LightAsset& light, uint32_t index) {
  const char* fault = light_fault(light);
  if (fault == nullptr) return true;
  QOR_LOG_WARNING(kTag, "Light %u (%s): %s; the light is skipped.", index, light_type_text(light.type), fault);
  return false;
}

}  // namespace qor
