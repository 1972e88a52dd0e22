// Tests of the radial distortion model: the forward polynomial, the inverse's fixed-point search, the widened
// field of view, and the inverse table with its corner WARNING, over the cases of a 90-degree 16:9 frame and
// by properties (inverse round trip, the widened field never narrower) on many coefficient sets.
#include "assets/lens_distortion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "assets/texture_asset.h"
#include "core/memory_globals.h"
#include "core/testing/test_logger.h"

namespace qor {
namespace {

using testing::CapturingLogger;

constexpr float kPi = 3.1415927f;
constexpr float kAspect = 16.0f / 9.0f;
constexpr float kFov90 = kPi / 2.0f;
const char* const kWarning90 =
    "The radial distortion could not be modeled for a 90 degree frame, the distortion will not be accurate.";

LensDistortion lens(float k1, float k2 = 0.0f, float k3 = 0.0f) {
  LensDistortion d;
  d.k1 = k1;
  d.k2 = k2;
  d.k3 = k3;
  return d;
}

float corner_error(const LensDistortion& d, float aspect, float fov) {
  const float R = std::tan(fov / 2.0f) * std::sqrt(aspect * aspect + 1.0f);
  return std::fabs(d.distort(d.undistort(R)) - R);
}

size_t warnings(const CapturingLogger& log) {
  size_t n = 0;
  for (const testing::LoggedMessage& m : log.messages) n += m.level == ELogLevel::Warning && m.tag == "LensDistortion";
  return n;
}

TEST(LensDistortion, DistortIsThePolynomial) {
  struct Case { float k1, k2, k3, r; };
  const Case cases[] = {{0, 0, 0, 0.7f}, {0.2f, 0, 0, 0.5f}, {-0.1f, 0.05f, 0.01f, 1.3f}, {5, -2, 1, 0.25f}};
  for (const Case& c : cases) {
    const double r = c.r;
    const double expected = r * (1 + c.k1 * r * r + c.k2 * std::pow(r, 4) + c.k3 * std::pow(r, 6));
    EXPECT_NEAR(lens(c.k1, c.k2, c.k3).distort(c.r), expected, 1e-5 * std::fabs(expected)) << c.k1 << " " << c.r;
  }
}

TEST(LensDistortion, IdentityKeepsFovAndBuildsOnes) {
  const LensDistortion d;
  EXPECT_TRUE(d.is_identity());
  CapturingLogger log;
  for (float fov : {0.3f, 1.0f, kFov90, 2.5f}) {
    EXPECT_EQ(d.distorted_fov(kAspect, fov), fov);
    float table[LensDistortion::kLutEntries];
    ASSERT_TRUE(d.compute_lut(kAspect, fov, table));
    for (uint32_t i = 0; i < LensDistortion::kLutEntries; ++i) ASSERT_FLOAT_EQ(table[i], 1.0f) << fov << " entry " << i;
  }
  EXPECT_TRUE(log.messages.empty());
}

TEST(LensDistortion, IdentityIsOnlyAllZero) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_TRUE(lens(-0.0f).is_identity());
  EXPECT_FALSE(lens(0.1f).is_identity());
  EXPECT_FALSE(lens(0, 0, 1e-9f).is_identity());
  EXPECT_FALSE(lens(nan).is_identity());
  EXPECT_FALSE(lens(0, nan).is_identity());
}

TEST(LensDistortion, UndistortOfZeroIsZero) {
  for (const LensDistortion& d : {lens(0), lens(0.2f), lens(-0.1f), lens(5, -3, 2)}) EXPECT_EQ(d.undistort(0.0f), 0.0f);
}

// The 90-degree 16:9 frame: the widened field, the inverse's error at the corner and the WARNING.
TEST(LensDistortion, NinetyDegreeFrameCases) {
  struct Case { float k1; float fovDegrees; float cornerError; bool warns; };
  const Case cases[] = {
      {0.2f, 90.0f, 3.5e-6f, false},  // every ratio below 1: the field stays
      {-0.1f, 112.2f, 0.85f, true},   // the corner lies beyond the polynomial's largest value
      {5.0f, 90.0f, 1.93f, true},     // the field stays, the inverse misses the corner
  };
  for (const Case& c : cases) {
    const LensDistortion d = lens(c.k1);
    const float fov = d.distorted_fov(kAspect, kFov90);
    EXPECT_NEAR(radians_to_degrees(fov), c.fovDegrees, 0.05f) << c.k1;
    EXPECT_NEAR(corner_error(d, kAspect, kFov90), c.cornerError, c.cornerError * 0.05f) << c.k1;
    CapturingLogger log;
    float table[LensDistortion::kLutEntries];
    EXPECT_TRUE(d.compute_lut(kAspect, kFov90, table)) << c.k1;
    EXPECT_EQ(warnings(log), c.warns ? 1u : 0u) << c.k1;
    EXPECT_EQ(log.saw(kWarning90), c.warns) << c.k1;
    // Entry 0 is the ratio of the two half-angle tangents, whatever the warning.
    EXPECT_FLOAT_EQ(table[0], std::tan(kFov90 / 2.0f) / std::tan(fov / 2.0f)) << c.k1;
    // Entry i holds the inverse at sqrt(i / 255) of the corner radius, scaled like entry 0.
    const float R = std::tan(kFov90 / 2.0f) * std::sqrt(kAspect * kAspect + 1.0f);
    for (uint32_t i : {1u, 64u, 255u}) {
      const float x = std::sqrt(float(i) / 255.0f) * R;
      EXPECT_FLOAT_EQ(table[i], d.undistort(x) / x * table[0]) << c.k1 << " entry " << i;
    }
  }
}

TEST(LensDistortion, WarningNamesTheFieldInDegrees) {
  CapturingLogger log;
  float table[LensDistortion::kLutEntries];
  EXPECT_TRUE(lens(5.0f).compute_lut(kAspect, 60.0f * kPi / 180.0f, table));
  EXPECT_TRUE(log.saw("The radial distortion could not be modeled for a 60 degree frame, the distortion will not be "
                      "accurate."));
}

// Properties over random coefficients: the widened field is never narrower, the table's entries are finite,
// and for mild distortion the inverse undoes the forward model.
TEST(LensDistortion, PropertiesOnRandomCoefficients) {
  std::mt19937 rng(1234);
  std::uniform_real_distribution<float> strong(-2.0f, 2.0f), mild(-0.05f, 0.05f), fovs(0.2f, 2.8f), aspects(0.5f, 3.0f);
  CapturingLogger log;  // strong coefficients warn; the messages are not the point here
  for (int n = 0; n < 200; ++n) {
    const LensDistortion d = lens(strong(rng), strong(rng), strong(rng));
    const float fov = fovs(rng), aspect = aspects(rng);
    // At least the input field, up to the rounding of 2 atan (tan (fov / 2)).
    EXPECT_GE(d.distorted_fov(aspect, fov), fov * (1.0f - 1e-6f)) << n;
    EXPECT_GE(d.max_ratio(aspect, std::tan(fov / 2.0f)), 1.0f) << n;
    const LensDistortion m = lens(mild(rng), mild(rng), mild(rng));
    for (float r : {0.01f, 0.3f, 0.8f}) EXPECT_NEAR(m.distort(m.undistort(r)), r, 1e-5f) << n << " r " << r;
    float table[LensDistortion::kLutEntries];
    ASSERT_TRUE(m.compute_lut(aspect, fov, table));
    for (float e : table) ASSERT_TRUE(std::isfinite(e)) << n;
  }
}

TEST(LensDistortion, FrameThatCannotExistIsRefused) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  struct Case { float aspect, fov; };
  const Case cases[] = {{0, kFov90}, {-1, kFov90}, {nan, kFov90}, {inf, kFov90},
                        {kAspect, 0}, {kAspect, -0.5f}, {kAspect, kPi}, {kAspect, nan}};
  for (const Case& c : cases) {
    CapturingLogger log;
    float table[LensDistortion::kLutEntries];
    for (float& e : table) e = 7.0f;
    EXPECT_FALSE(lens(0.2f).compute_lut(c.aspect, c.fov, table)) << c.aspect << " " << c.fov;
    ASSERT_EQ(log.messages.size(), 1u);
    EXPECT_EQ(log.messages[0].level, ELogLevel::Error);
    EXPECT_EQ(log.messages[0].tag, "LensDistortion");
    for (float e : table) ASSERT_EQ(e, 1.0f);
  }
}

// The look-up texture: R32_Float 2D 256 x 1, one level, 1024 bytes holding the table; a refused frame still
// leaves a complete texture (the table of ones), and a texture that held something else is replaced whole.
TEST(LensDistortion, BuildLutFillsTheTexture) {
  ASSERT_TRUE(memory_globals::init(ESystemAllocatorType::Track));
  {
    struct Case { float k1, aspect, fov; bool built; };
    const Case cases[] = {{0.2f, kAspect, kFov90, true}, {-0.1f, kAspect, kFov90, true}, {0, 1.0f, 1.0f, true},
                          {0.2f, 0.0f, kFov90, false}};
    for (const Case& c : cases) {
      TextureAsset texture(memory_globals::get_system_allocator());
      texture.format = ETextureFormat::RGBA32_Float;
      texture.dimension = ETextureDimension::Tex3D;
      texture.width = texture.height = texture.depth = 2;
      texture.mips = 3;
      ASSERT_TRUE(texture.pixels.resize(4096));
      CapturingLogger log;
      EXPECT_EQ(lens(c.k1).build_lut(c.aspect, c.fov, texture), c.built) << c.k1;
      EXPECT_EQ(uint32_t(texture.format), 34u);
      EXPECT_EQ(texture.dimension, ETextureDimension::Tex2D);
      EXPECT_EQ(texture.width, 256u);
      EXPECT_EQ(texture.height, 1u);
      EXPECT_EQ(texture.depth, 1u);
      EXPECT_EQ(texture.mips, 1u);
      ASSERT_EQ(texture.pixels.size(), 1024u);
      float table[LensDistortion::kLutEntries];
      EXPECT_EQ(lens(c.k1).compute_lut(c.aspect, c.fov, table), c.built);
      EXPECT_EQ(std::memcmp(texture.pixels.data(), table, sizeof(table)), 0) << c.k1;
      float entry0;
      std::memcpy(&entry0, texture.pixels.data(), 4);
      if (c.built)
        EXPECT_FLOAT_EQ(entry0, std::tan(c.fov / 2) / std::tan(lens(c.k1).distorted_fov(c.aspect, c.fov) / 2));
    }
  }
  EXPECT_TRUE(memory_globals::is_leak_free());
  memory_globals::shutdown();
}

TEST(LensDistortion, RadiansToDegrees) {
  EXPECT_FLOAT_EQ(radians_to_degrees(kPi), 180.0f);
  EXPECT_FLOAT_EQ(radians_to_degrees(kFov90), 90.0f);
  EXPECT_EQ(radians_to_degrees(0.0f), 0.0f);
}

}  // namespace
}  // namespace qor
