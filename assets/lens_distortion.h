// LensDistortion: the radial lens-distortion model of a camera profile, r (1 + k1 r^2 + k2 r^4 + k3 r^6) with
// radii in tangent units. It offers the forward model, its numeric inverse (24 fixed-point steps, the best
// candidate kept), the widened vertical field of view a distorted frame covers, and the 256-entry table of the
// inverse that the post-processing shaders sample.
//
// CPU only, no state beyond the three coefficients; callable from any thread (the table's WARNING goes
// through the engine logger). All-zero coefficients mean no distortion; a NaN coefficient counts as non-zero.
#pragma once

#include <cstdint>

namespace qor {

struct TextureAsset;

struct LensDistortion {
  static constexpr uint32_t kLutEntries = 256;      // entries of the inverse table
  static constexpr uint32_t kBorderSamples = 66;    // samples along each frame edge in the border search
  static constexpr uint32_t kInverseSteps = 24;     // fixed-point steps of the inverse
  static constexpr float kCornerTolerance = 0.001f; // largest accepted error of the inverse at the corner

  float k1 = 0.0f, k2 = 0.0f, k3 = 0.0f;

  // r (1 + k1 r^2 + k2 r^4 + k3 r^6).
  float distort(float r) const;
  // The radius whose distortion lies closest to rd among the 25 fixed-point candidates.
  float undistort(float rd) const;
  bool is_identity() const;
  // The largest ratio (at least 1) of undistorted to distorted radius along the top and side edges of a frame
  // spanning -aspect..aspect by -1..1, scaled by tanHalfFov into tangent units.
  float max_ratio(float aspect, float tanHalfFov) const;
  // The vertical field of view (radians) the distorted frame covers; the input when there is no distortion.
  float distorted_fov(float aspect, float fovY) const;
  // Fills the 256 entries of the inverse table: entry i belongs to the squared distorted radius i / 255 of
  // the corner's. Logs a WARNING under "LensDistortion" when the inverse misses the corner by more than
  // 0.001, and builds the table all the same. An aspect ratio that is not a positive finite number, or a
  // field of view outside (0, pi), is refused: ERROR, every entry 1 (no distortion), false.
  bool compute_lut(float aspect, float fovY, float (&entries)[kLutEntries]) const;
  // Makes `out` the look-up texture of that table: R32_Float, 2D, 256 x 1 x 1, one level, 1024 bytes of
  // little-endian floats. False when compute_lut refuses the frame (the texture then holds the table of
  // ones) or when the pixels cannot grow (ERROR; the texture is left without pixels).
  bool build_lut(float aspect, float fovY, TextureAsset& out) const;
};

// x * 180 / 3.1415927.
float radians_to_degrees(float x);

}  // namespace qor
