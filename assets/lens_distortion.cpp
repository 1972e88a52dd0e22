// The radial distortion model and its inverse table. Every step runs in single precision in the order the
// model defines (polynomials in r^2 by Horner's rule), so tables built on any machine are identical.
#include "assets/lens_distortion.h"

#include <cmath>
#include <cstring>

#include "assets/texture_asset.h"
#include "core/log.h"
#include "core/scalar_math.h"

namespace qor {

namespace {

constexpr const char* kTag = "LensDistortion";
static_assert(uint32_t(ETextureFormat::R32_Float) == 34, "the look-up texture is format 34");

// 1 + k1 r^2 + k2 r^4 + k3 r^6 from r^2.
float radial_factor(const LensDistortion& d, float r2) { return ((d.k3 * r2 + d.k2) * r2 + d.k1) * r2 + 1.0f; }

// The larger of the two; a NaN candidate never replaces `a`.
float larger(float a, float candidate) { return candidate > a ? candidate : a; }

}  // namespace

float radians_to_degrees(float x) { return x * 180.0f / kPi; }

float LensDistortion::distort(float r) const { return radial_factor(*this, r * r) * r; }

float LensDistortion::undistort(float rd) const {
  float x = rd;
  float best = x;
  float bestError = std::fabs(distort(x) - rd);
  for (uint32_t step = 0; step < kInverseSteps; ++step) {
    x = rd / radial_factor(*this, x * x);
    const float error = std::fabs(x * radial_factor(*this, x * x) - rd);
    if (bestError > error) {  // false for a NaN error
      best = x;
      bestError = error;
    }
  }
  return best;
}

bool LensDistortion::is_identity() const { return k1 == 0.0f && k2 == 0.0f && k3 == 0.0f; }

float LensDistortion::max_ratio(float aspect, float tanHalfFov) const {
  float e = 1.0f;
  for (uint32_t i = 0; i < kBorderSamples; ++i) {
    const float f = float(i) / float(kBorderSamples - 1);
    // Top edge, from the centre column to the corner.
    float rho = std::sqrt((f * aspect) * (f * aspect) + 1.0f);
    float u = undistort(rho * tanHalfFov) / (rho * tanHalfFov);
    u = larger(u, u * f);
    // Side edge, from the centre row to the corner.
    rho = std::sqrt(aspect * aspect + f * f);
    float v = undistort(rho * tanHalfFov) / (rho * tanHalfFov);
    v = larger(v, v * f);
    e = larger(larger(e, u), v);
  }
  return e;
}

float LensDistortion::distorted_fov(float aspect, float fovY) const {
  if (is_identity()) return fovY;
  const float d = std::tan(fovY / 2.0f);
  return 2.0f * std::atan(max_ratio(aspect, d) * d);
}

bool LensDistortion::compute_lut(float aspect, float fovY, float (&entries)[kLutEntries]) const {
  if (!(aspect > 0.0f) || !std::isfinite(aspect) || !(fovY > 0.0f) || !(fovY < kPi)) {
    QOR_LOG_ERROR(kTag, "Cannot build the distortion table for aspect %g and field of view %g.", double(aspect),
                  double(fovY));
    for (float& entry : entries) entry = 1.0f;
    return false;
  }
  const float d = std::tan(fovY / 2.0f);
  const float corner = std::sqrt(aspect * aspect + 1.0f);
  const float effectiveFov = distorted_fov(aspect, fovY);
  const float dEffective = std::tan(effectiveFov / 2.0f);
  const float R = d * corner;  // distorted radius of the frame corner
  const float m = undistort(R);
  if (std::fabs(distort(m) - R) > kCornerTolerance) {
    QOR_LOG_WARNING(kTag,
                    "The radial distortion could not be modeled for a %.0f degree frame, the distortion will not be "
                    "accurate.",
                    double(radians_to_degrees(fovY)));
  }
  const float s = d / dEffective;
  entries[0] = s;
  for (uint32_t i = 1; i < kLutEntries; ++i) {
    const float x = std::sqrt(float(i) / 255.0f) * R;
    entries[i] = undistort(x) / x * s;
  }
  return true;
}

bool LensDistortion::build_lut(float aspect, float fovY, TextureAsset& out) const {
  out.format = ETextureFormat::R32_Float;
  out.dimension = ETextureDimension::Tex2D;
  out.width = kLutEntries;
  out.height = 1;
  out.depth = 1;
  out.mips = 1;
  constexpr uint32_t kBytes = kLutEntries * sizeof(float);
  if (!out.pixels.resize(kBytes)) {
    QOR_LOG_ERROR(kTag, "Failed to allocate the %u bytes of the distortion table.", kBytes);
    out.pixels.free();
    return false;
  }
  float entries[kLutEntries];
  const bool built = compute_lut(aspect, fovY, entries);
  std::memcpy(out.pixels.data(), entries, kBytes);  // the engine's targets are little-endian
  return built;
}

}  // namespace qor
