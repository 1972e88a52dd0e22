// GPUCamera and CameraSet: the 384 packed bytes against bytes written by hand (a 1920x1080 camera without
// profile, a camera with every profile setting), resolutions at the edges (0 packs finite values, above
// 65535 is refused), planes and samples per pixel packed within their limits, accessors that touch only their
// bits, and on the software driver the camera buffers: sizes, re-creation when the camera count changes,
// uploaded bytes, and the slots and profiles build uses.
#include "rendering/scene/gpu_camera.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <vector>

#include "core/half_float.h"
#include "core/matrix.h"
#include "core/quaternion.h"
#include "core/testing/must.h"
#include "core/testing/test_logger.h"
#include "assets/lens_distortion.h"
#include "rendering/resources/testing/render_asset_test_env.h"
#include "rendering/resources/texture_manager.h"
#include "rendering/scene/scene_instance.h"
#include "rendering/scene/scene_value_limits.h"

namespace qor {
namespace {

using testing::CapturingLogger;
using testing::RenderAssetTest;

constexpr uint8_t kFill = 0xAB;  // bytes packing must leave as they were

#define QOR_CAMERA_FIELDS(X)                                                                            \
  X(rotationMatrix, 0) X(projectionMatrix, 64) X(viewProjectionMatrix, 128) X(invViewProjectionMatrix, 192) \
  X(invWidth, 256) X(invHeight, 260) X(nearFar, 264) X(resolution, 268) X(position, 272) X(rotationXY, 284) \
  X(rotationZW, 288) X(sppFrame, 292) X(fovSpread, 296) X(flags, 300) X(depthParams, 304) X(modes, 320)    \
  X(lutSlot, 324) X(samplerSlot, 328) X(chromaticAberration, 332) X(sensorVignette, 336) X(tintRG, 340)    \
  X(tintBVignetteK1, 344) X(distortionLutSlot, 348) X(vignetteK2, 352) X(reserved, 356)
#define QOR_PIN_CAMERA_FIELD(field, offset) static_assert(offsetof(GPUCamera, field) == (offset), #field);
QOR_CAMERA_FIELDS(QOR_PIN_CAMERA_FIELD)
#undef QOR_PIN_CAMERA_FIELD

// The expected record, built field by field at the byte offsets of the layout.
struct ExpectedBytes {
  uint8_t b[384];
  ExpectedBytes() { std::memset(b, kFill, sizeof(b)); }
  void u32(size_t offset, uint32_t v) { std::memcpy(b + offset, &v, 4); }
  void f32(size_t offset, float v) { std::memcpy(b + offset, &v, 4); }
  void halves(size_t offset, uint16_t low, uint16_t high) { u32(offset, uint32_t(low) | uint32_t(high) << 16); }
  void low_half(size_t offset, uint16_t low) { std::memcpy(b + offset, &low, 2); }
  void matrix(size_t offset, const float (&m)[16]) { std::memcpy(b + offset, m, 64); }
};

// The perspective matrix written out, and its inverse in closed form (for the identity rotation).
void projection_by_hand(float fov, float nearPlane, float farPlane, float aspect, float (&m)[16], float (&inv)[16]) {
  std::memset(m, 0, sizeof(m));
  std::memset(inv, 0, sizeof(inv));
  const float f = 1.0f / std::tan(fov / 2.0f);
  m[0] = f / aspect;
  m[5] = f;
  m[10] = farPlane / (nearPlane - farPlane);
  m[11] = -1.0f;
  m[14] = nearPlane * farPlane / (nearPlane - farPlane);
  inv[0] = 1.0f / m[0];
  inv[5] = 1.0f / m[5];
  inv[11] = 1.0f / m[14];
  inv[14] = -1.0f;
  inv[15] = m[10] / m[14];
}

void expect_record(const GPUCamera& g, const ExpectedBytes& e, const char* what) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(&g);
  // Matrices: the formula's floats, up to the rounding of the closed-form inverse.
  for (size_t i = 0; i < 64; ++i) {
    float got, want;
    std::memcpy(&got, bytes + 4 * i, 4);
    std::memcpy(&want, e.b + 4 * i, 4);
    EXPECT_NEAR(got, want, std::fabs(want) * 2e-6f + 1e-7f) << what << ": matrix float " << i;
  }
  for (size_t i = 256; i < 384; ++i)
    EXPECT_EQ(int(bytes[i]), int(e.b[i])) << what << ": byte " << i;
}

GPUCamera filled_record() {
  GPUCamera g;
  std::memset(static_cast<void*>(&g), kFill, sizeof(g));
  return g;
}

TEST(GPUCameraPack, A1920x1080CameraWithoutProfileByHand) {
  CameraAsset c;
  c.resolution = {1920, 1080};
  c.nearPlane = 0.1f;
  c.farPlane = 100.0f;
  c.position = {1.0f, 2.0f, -3.0f};
  c.spp = 0x12345;  // more than a frame takes: the record carries the maximum, 1024
  GPUCamera g = filled_record();
  ASSERT_TRUE(GPUCamera::pack(c, GPUCamera::default_profile(), g));

  ExpectedBytes e;
  const float aspect = 1920.0f / 1080.0f;
  const float fov = 1.046875f;  // half 0x3C30, the packed 1.0471976
  float proj[16], inv[16];
  projection_by_hand(fov, 0.0999755859375f /* half 0x2E66 */, 100.0f, aspect, proj, inv);
  const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  e.matrix(0, identity);
  e.matrix(64, proj);
  e.matrix(128, proj);
  e.matrix(192, inv);
  e.f32(256, 1.0f / 1920.0f);
  e.f32(260, 1.0f / 1080.0f);
  e.halves(264, 0x2E66, 0x5640);  // 0.1, 100
  e.halves(268, 1920, 1080);
  e.f32(272, 1.0f);
  e.f32(276, 2.0f);
  e.f32(280, -3.0f);
  e.halves(284, 0x0000, 0x0000);  // rotation x, y
  e.halves(288, 0x0000, 0x3C00);  // rotation z, w = 1
  e.halves(292, 1024, 0);         // spp, frame 0
  const float spread = std::atan(2.0f * std::tan(1.0471976f / 2.0f) / 1080.0f) * (0.5f / aspect + 0.5f);
  e.halves(296, 0x3C30, float_to_half(spread));
  e.u32(300, 0xABABABAAu);        // denoise off, other bits kept
  e.f32(304, -999.0f);
  e.f32(308, 1000.0f);
  e.f32(312, 0.01f - 1.0f / 0.1f);
  e.f32(316, 10.0f);
  e.u32(320, 0xABABAB80u);        // tone mapper Off, anti-aliasing Off, bits 6-31 kept
  // 324 lutSlot, 328 samplerSlot: untouched.
  e.halves(332, 0, 0);            // chromatic aberration
  e.halves(336, 0x4E00, 0);       // sensor height 24, vignette strength 0
  e.halves(340, 0x3C00, 0x3C00);  // tint red, green 1
  e.halves(344, 0x3C00, 0);       // tint blue 1, k1 0
  e.u32(348, 0xFFFFFFFFu);        // no distortion texture
  e.low_half(352, 0);             // k2; high half untouched
  // 356..383 reserved: untouched.
  expect_record(g, e, "1920x1080");
  EXPECT_FLOAT_EQ(half_to_float(0x2E66), 0.0999755859375f);
  EXPECT_EQ(float_to_half(spread), 0x12D8) << "the spread angle of 1080 rows, 0.000835 radians";
}

TEST(GPUCameraPack, EveryProfileSettingByHand) {
  CameraAsset c;
  c.resolution = {640, 480};
  c.rotation = {0.0f, 0.70710677f, 0.0f, 0.70710677f};
  c.nearPlane = 0.5f;
  c.farPlane = 64.0f;
  c.spp = 16;
  c.denoise = true;
  c.antiAliasing = EAntiAliasing::SMAA;
  CameraProfileAsset p;
  p.lens.optical.fovY = 0.75f;
  p.lens.distortion.k1 = -0.25f;  // barrel: the frame covers more
  p.lens.chromaticAberration = {0.5f, -0.25f};
  p.lens.vignette.strength = 0.5f;
  p.lens.vignette.k1 = 2.0f;
  p.lens.vignette.k2 = -1.0f;
  p.lens.vignette.tint = {1.0f, 0.5f, 0.25f};
  p.sensor.sensorHeight = 36.0f;
  p.colorManagement.toneMapper = EToneMapper::LUT;
  GPUCamera g = filled_record();
  ASSERT_TRUE(GPUCamera::pack(c, p, g));

  const float aspect = 640.0f / 480.0f;
  const float fov = LensDistortion{-0.25f, 0.0f, 0.0f}.distorted_fov(aspect, 0.75f);
  EXPECT_GT(fov, 0.75f) << "a distorted frame covers more";
  ExpectedBytes e;
  // A quarter turn about y (the halves are normalised again): x goes to -z, z to x.
  const float q[16] = {0, 0, -1, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1};
  e.matrix(0, q);
  EXPECT_EQ(float_to_half(0.70710677f), 0x39A8);
  const GPUCamera copy = g;  // matrices are compared through the formula below
  std::memcpy(e.b + 64, reinterpret_cast<const uint8_t*>(&copy) + 64, 192);
  e.f32(256, 1.0f / 640.0f);
  e.f32(260, 1.0f / 480.0f);
  e.halves(264, 0x3800, 0x5400);  // 0.5, 64
  e.halves(268, 640, 480);
  e.f32(272, 0.0f);
  e.f32(276, 0.0f);
  e.f32(280, 0.0f);
  e.halves(284, 0, 0x39A8);
  e.halves(288, 0, 0x39A8);
  e.halves(292, 16, 0);
  e.halves(296, float_to_half(fov), float_to_half(std::atan(2.0f * std::tan(fov / 2.0f) / 480.0f) *
                                                   (0.5f / aspect + 0.5f)));
  e.u32(300, 0xABABABABu);        // denoise on (bit 0 already set in the fill)
  e.f32(304, 1.0f - 64.0f / 0.5f);
  e.f32(308, 128.0f);
  e.f32(312, 1.0f / 64.0f - 2.0f);
  e.f32(316, 2.0f);
  e.u32(320, 0xABABAB80u | (2u << 3) | 4u);  // LUT tone mapper, SMAA
  e.halves(332, 0x3800, 0xB400);  // 0.5, -0.25
  e.halves(336, 0x5080, 0x3800);  // 36, 0.5
  e.halves(340, 0x3C00, 0x3800);  // 1, 0.5
  e.halves(344, 0x3400, 0x4000);  // 0.25, 2
  e.u32(348, 0xFFFFFFFFu);
  e.low_half(352, 0xBC00);        // -1
  expect_record(g, e, "profile");

  // The matrices come from the packed halves: projection and its product with the rotation.
  float proj[16], inv[16];
  projection_by_hand(half_to_float(float_to_half(fov)), 0.5f, 64.0f, aspect, proj, inv);
  for (int i = 0; i < 16; ++i)
    EXPECT_NEAR((&g.projectionMatrix.rows[0].x)[i], proj[i], std::fabs(proj[i]) * 1e-6f) << i;
  const float4x4 product = g.viewProjectionMatrix;
  const float4x4 back = g.invViewProjectionMatrix;
  for (int r = 0; r < 4; ++r)
    for (int col = 0; col < 4; ++col) {
      float sum = 0.0f;
      for (int k = 0; k < 4; ++k) sum += (&product.rows[r].x)[k] * (&back.rows[k].x)[col];
      EXPECT_NEAR(sum, r == col ? 1.0f : 0.0f, 1e-4f) << r << "," << col;
    }
}

// The rotation is the camera's orientation: a camera turned to look along +x sees a point ahead on +x at the
// centre of the image, and the ray through the centre points along +x.
TEST(GPUCameraPack, RotationIsTheCameraOrientation) {
  CameraAsset c{};
  c.rotation = quaternion_from_axis_y(-1.5707963f);
  c.resolution = uint2{64, 64};
  GPUCamera g{};
  ASSERT_TRUE(GPUCamera::pack(c, GPUCamera::default_profile(), g));
  const float4 clip = mul(float4(10.0f, 0.0f, 0.0f, 1.0f), g.viewProjectionMatrix);
  ASSERT_GT(clip.w, 0.0f);
  EXPECT_NEAR(clip.x / clip.w, 0.0f, 1e-3f);
  EXPECT_NEAR(clip.y / clip.w, 0.0f, 1e-3f);
  const float4 left = mul(float4(10.0f, 0.0f, -1.0f, 1.0f), g.viewProjectionMatrix);  // -z is left of +x view
  EXPECT_LT(left.x / left.w, 0.0f);
  const float4 up = mul(float4(10.0f, 1.0f, 0.0f, 1.0f), g.viewProjectionMatrix);
  EXPECT_GT(up.y / up.w, 0.0f);
  const float3 d = screen_ray_direction(float2(0.5f, 0.5f), g.invViewProjectionMatrix);
  EXPECT_NEAR(d.x, 1.0f, 1e-3f);
}

// A resolution of 0 packs finite values; above 65535 in either direction is refused and changes nothing.
TEST(GPUCameraPack, ResolutionsAtTheEdges) {
  const struct {
    uint32_t w, h;
    bool packed;
    float invWidth, invHeight;
  } kCases[] = {
      {0, 0, true, 0.0f, 0.0f},         {0, 1080, true, 0.0f, 1.0f / 1080.0f},
      {1920, 0, true, 1.0f / 1920.0f, 0.0f}, {65535, 65535, true, 1.0f / 65535.0f, 1.0f / 65535.0f},
      {65536, 1, false, 0, 0},          {1, 70000, false, 0, 0},
      {0xFFFFFFFFu, 0xFFFFFFFFu, false, 0, 0},
  };
  for (const auto& c : kCases) {
    CameraAsset camera;
    camera.resolution = {c.w, c.h};
    GPUCamera g = filled_record();
    CapturingLogger log;
    EXPECT_EQ(GPUCamera::pack(camera, GPUCamera::default_profile(), g), c.packed) << c.w << "x" << c.h;
    if (!c.packed) {
      EXPECT_EQ(log.messages.size(), 1u);
      const GPUCamera untouched = filled_record();
      EXPECT_EQ(std::memcmp(&g, &untouched, sizeof(g)), 0) << c.w << "x" << c.h;
      EXPECT_FALSE(g.set_resolution({c.w, c.h}));
      continue;
    }
    EXPECT_TRUE(log.messages.empty()) << log.messages[0].text;
    EXPECT_EQ(g.resolution_size().x, c.w);
    EXPECT_EQ(g.resolution_size().y, c.h);
    EXPECT_EQ(g.invWidth, c.invWidth);
    EXPECT_EQ(g.invHeight, c.invHeight);
    const float* floats = &g.rotationMatrix.rows[0].x;
    for (int i = 0; i < 64; ++i) EXPECT_TRUE(std::isfinite(floats[i])) << c.w << "x" << c.h << " float " << i;
    EXPECT_TRUE(std::isfinite(g.fov()) && std::isfinite(g.spread_angle())) << c.w << "x" << c.h;
  }
}

// Planes and samples per pixel the record cannot carry (an infinite half, a zero near plane) or a frame should
// not take are packed within their limits, silently, and every packed value is finite.
TEST(GPUCameraPack, PlanesAndSamplesArePackedWithinTheirLimits) {
  const float inf = INFINITY, nan = NAN;
  const struct {
    const char* what;
    float nearPlane, farPlane;
    uint32_t spp;
    float packedNear, packedFar;  // as the halves give them back
    uint16_t packedSpp;
    uint32_t limited;  // the ECameraLimit bits limit_camera_values answers
  } kCases[] = {
      {"the defaults", 0.1f, 100.0f, 1, 0.099975586f, 100.0f, 1, 0},
      {"the largest half", 0.1f, 65504.0f, 1024, 0.099975586f, 65504.0f, 1024, 0},
      {"a far plane that rounds to infinity", 0.1f, 65520.0f, 1, 0.099975586f, 65504.0f, 1, kFarPlaneLimited},
      {"a far plane of 1e5", 0.5f, 1e5f, 1, 0.5f, 65504.0f, 1, kFarPlaneLimited},
      {"an infinite far plane", 0.1f, inf, 1, 0.099975586f, 65504.0f, 1, kFarPlaneLimited},
      {"a far plane that is not a number", 0.1f, nan, 1, 0.099975586f, 65504.0f, 1, kFarPlaneLimited},
      {"a far plane before the near plane", 10.0f, 5.0f, 1, 10.0f, 65504.0f, 1, kFarPlaneLimited},
      {"a far plane equal to the near plane in halves", 0.1f, 0.100003f, 1, 0.099975586f, 65504.0f, 1,
       kFarPlaneLimited},
      {"a near plane of 0", 0.0f, 100.0f, 1, 0.0010004044f, 100.0f, 1, kNearPlaneLimited},
      {"a negative near plane", -1.0f, 100.0f, 1, 0.0010004044f, 100.0f, 1, kNearPlaneLimited},
      {"a near plane that is not a number", nan, 100.0f, 1, 0.0010004044f, 100.0f, 1, kNearPlaneLimited},
      {"a near plane past the far plane's range", 40000.0f, 65504.0f, 1, 32768.0f, 65504.0f, 1, kNearPlaneLimited},
      {"both planes", 0.0f, 1e6f, 1, 0.0010004044f, 65504.0f, 1, kNearPlaneLimited | kFarPlaneLimited},
      {"1025 samples per pixel", 0.1f, 100.0f, 1025, 0.099975586f, 100.0f, 1024, kSamplesLimited},
      {"65536 samples per pixel (0 in 16 bits)", 0.1f, 100.0f, 65536, 0.099975586f, 100.0f, 1024, kSamplesLimited},
      {"4294967295 samples per pixel", 0.1f, 100.0f, 0xFFFFFFFFu, 0.099975586f, 100.0f, 1024, kSamplesLimited},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    CameraAsset camera;
    camera.resolution = {64, 48};
    camera.nearPlane = c.nearPlane;
    camera.farPlane = c.farPlane;
    camera.spp = c.spp;
    CameraAsset limited = camera;
    EXPECT_EQ(limit_camera_values(limited), c.limited);
    GPUCamera g = filled_record();
    CapturingLogger log;
    ASSERT_TRUE(GPUCamera::pack(camera, GPUCamera::default_profile(), g));
    EXPECT_TRUE(log.messages.empty()) << log.messages[0].text;
    EXPECT_EQ(g.near_far().x, c.packedNear);
    EXPECT_EQ(g.near_far().y, c.packedFar);
    EXPECT_EQ(g.spp(), c.packedSpp);
    const float* floats = &g.rotationMatrix.rows[0].x;
    for (int i = 0; i < 64; ++i) EXPECT_TRUE(std::isfinite(floats[i])) << "matrix float " << i;
    bool inverted = false;  // a singular view-projection packs an all-zero inverse
    for (int i = 48; i < 64; ++i) inverted = inverted || floats[i] != 0.0f;
    EXPECT_TRUE(inverted);
    for (float d : {g.depthParams.x, g.depthParams.y, g.depthParams.z, g.depthParams.w}) EXPECT_TRUE(std::isfinite(d));
  }
}

TEST(GPUCameraPack, AccessorsTouchOnlyTheirBits) {
  GPUCamera g = filled_record();
  g.set_frame_index(65535);
  EXPECT_EQ(g.spp(), 0xABAB);
  g.set_frame_index(uint16_t(g.frame_index() + 1));
  EXPECT_EQ(g.frame_index(), 0);
  EXPECT_EQ(g.spp(), 0xABAB);
  g.set_spp(8);
  EXPECT_EQ(g.sppFrame, 8u);
  g.set_fov(0.5f);
  EXPECT_EQ(g.fovSpread >> 16, 0xABABu);
  EXPECT_FLOAT_EQ(g.fov(), 0.5f);
  g.set_spread_angle(0.25f);
  EXPECT_FLOAT_EQ(g.fov(), 0.5f);
  EXPECT_FLOAT_EQ(g.spread_angle(), 0.25f);
  g.set_vignette_k2(3.0f);
  EXPECT_EQ(g.vignetteK2 >> 16, 0xABABu);
  g.set_vignette_tint({0.5f, 0.25f, 2.0f});
  EXPECT_EQ(g.tintBVignetteK1 >> 16, 0xABABu);
  EXPECT_FLOAT_EQ(g.vignette_tint().z, 2.0f);
  g.set_denoise(false);
  EXPECT_EQ(g.flags, 0xABABABAAu);
  g.set_anti_aliasing(EAntiAliasing::MSAA_8x);
  g.set_tone_mapper(EToneMapper::Neutral);
  EXPECT_EQ(g.modes, 0xABABAB80u | (5u << 3) | 2u);
  EXPECT_EQ(g.anti_aliasing(), EAntiAliasing::MSAA_8x);
  EXPECT_TRUE(g.set_resolution({300, 200}));
  EXPECT_EQ(g.viewport().x, 300.0f);
  EXPECT_EQ(g.viewport().w, 1.0f / 200.0f);
  // A frame index restarts at 0 on every pack.
  g.set_frame_index(7);
  ASSERT_TRUE(GPUCamera::pack(CameraAsset{}, GPUCamera::default_profile(), g));
  EXPECT_EQ(g.frame_index(), 0);
}

// Profiles for the camera-set tests, by name ("profile:N" is profiles()[N]).
std::vector<CameraProfileAsset>& profiles() {
  static std::vector<CameraProfileAsset> p;
  return p;
}
EAssetResult load_listed_profile(const char* name, AssetInfo* info, uint32_t, uint32_t) {
  unsigned n = 0;
  if (std::sscanf(name, "profile:%u", &n) != 1 || n >= profiles().size()) return EAssetResult::UriNotFound;
  auto* p = new_object<CameraProfileAsset>(testing::db_alloc(), profiles()[n]);
  info->payload = {uint32_t(sizeof(CameraProfileAsset)), p};
  return EAssetResult::Success;
}

class CameraSetTest : public RenderAssetTest {
 protected:
  void SetUp() override {
    RenderAssetTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    register_asset_kind(EAssetType::CameraProfile, {{"load_listed_profile", load_listed_profile}},
                        testing::unload_db_record<CameraProfileAsset>);
  }
  void TearDown() override {
    profiles().clear();
    RenderAssetTest::TearDown();
  }
  static Allocator* alloc() { return memory_globals::get_system_allocator(); }
  // `count` cameras, each as wide as 100 + its index in the scene.
  static void add_cameras(SceneInstance& scene, uint32_t count, AssetId profile = 0) {
    for (uint32_t i = 0; i < count; ++i) {
      CameraNode* node = new_object<CameraNode>(alloc());
      node->asset.resolution = {100u + scene.camera_count(), 50u};
      node->asset.cameraProfileURI = profile;
      QOR_MUST(scene.add_camera(node));
    }
  }
};

TEST_F(CameraSetTest, BuffersFollowTheCameraCount) {
  CameraSet set(alloc());
  TextureManager textures(alloc());
  set.startup(device);
  EXPECT_EQ(set.camera(CameraSet::kViewCamera).resolution_size().x, 256u);
  EXPECT_NE(set.sampler_asset(), 0u);

  // No scene cameras: one record, the view camera at offset 0; upload_all writes nothing.
  run([&] { set.upload_all(cmd); });
  ASSERT_NE(set.camera_buffer(), nullptr);
  EXPECT_EQ(set.buffer_capacity(), 1u);
  run([&] { set.upload_view(cmd); });
  std::vector<uint8_t> bytes = read_device(set.camera_buffer(), 0, 384);
  EXPECT_EQ(std::memcmp(bytes.data(), &set.camera(CameraSet::kViewCamera), 384), 0);

  SceneInstance scene(alloc());
  add_cameras(scene, 2);
  EXPECT_TRUE(set.build(scene, textures));
  run([&] { set.upload_all(cmd); });
  EXPECT_EQ(set.buffer_capacity(), 3u);
  GraphicsBuffer* kept = set.camera_buffer();
  run([&] { set.upload_all(cmd); });
  EXPECT_EQ(set.camera_buffer(), kept) << "the same count keeps the buffers";

  add_cameras(scene, 1);
  EXPECT_TRUE(set.build(scene, textures));
  set.camera(CameraSet::kViewCamera).set_frame_index(9);
  run([&] {
    set.upload_all(cmd);
    set.upload_view(cmd);
  });
  EXPECT_EQ(set.buffer_capacity(), 4u);
  EXPECT_EQ(set.camera_buffer()->mSize, 1536u);
  bytes = read_device(set.camera_buffer(), 0, 1536);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(std::memcmp(bytes.data() + 384 * i, &set.camera(i), 384), 0) << "camera " << i;
    EXPECT_EQ(set.camera(i).resolution_size().x, 100u + i);
  }
  EXPECT_EQ(std::memcmp(bytes.data() + 1152, &set.camera(CameraSet::kViewCamera), 384), 0);
  EXPECT_EQ(set.camera(CameraSet::kViewCamera).frame_index(), 9);
  {
    CapturingLogger log;
    set.camera(3);
    EXPECT_TRUE(log.saw("Assertion failed: i < mSize"));
  }
  set.clear();
  set.shutdown();
  EXPECT_EQ(set.camera_buffer(), nullptr);
  EXPECT_EQ(set.sampler_asset(), 0u);
  EXPECT_EQ(status(asset_id_of("linear_clamp_sampler", EAssetType::Sampler, -1)), EAssetStatus::Failed)
      << "the sampler is released";
}

// build packs each camera with its profile and takes its slots from the texture manager; a profile that is
// not Ready is reported and a payload that is not a profile is never copied: both pack the default profile.
TEST_F(CameraSetTest, BuildResolvesProfilesAndSlots) {
  CameraSet set(alloc());
  TextureManager textures(alloc());
  set.startup(device);
  const AssetId lut = request("3d:4", EAssetType::Texture);
  const AssetId disto = request("2d:256:1", EAssetType::Texture);
  CameraProfileAsset p;
  p.lens.optical.fovY = 0.5f;
  p.colorManagement.lutURI = lut;
  p.lens.distortion.distortionLut = disto;
  p.sensor.sensorHeight = 12.0f;
  profiles().push_back(p);
  const AssetId profile = request("profile:0", EAssetType::CameraProfile);
  const AssetId absent = request("profile:7", EAssetType::CameraProfile);
  const AssetId notAProfile = request("2d:4:4", EAssetType::Texture);
  ASSERT_EQ(status(profile), EAssetStatus::Ready);
  EXPECT_EQ(textures.texture_2d_slot(notAProfile), 0u);  // takes 2D slot 0 before the cameras

  SceneInstance scene(alloc());
  add_cameras(scene, 1, profile);
  add_cameras(scene, 1, absent);
  add_cameras(scene, 1, notAProfile);
  add_cameras(scene, 1, profile);
  CapturingLogger log;
  EXPECT_TRUE(set.build(scene, textures));  // profiles that cannot be read pack the default one
  EXPECT_EQ(log.count("Failed to load asset: profile:7"), 1u);
  EXPECT_EQ(log.count("Camera profile 2d:4:4 holds 56 bytes, not a profile; the default profile is used."), 1u);

  const struct {
    float fov;
    float sensor;
    uint32_t lutSlot, distortionSlot;
  } kCameras[] = {{0.5f, 12.0f, 0, 1}, {1.0471976f, 24.0f, 0xFFFFFFFFu, 0xFFFFFFFFu},
                  {1.0471976f, 24.0f, 0xFFFFFFFFu, 0xFFFFFFFFu}, {0.5f, 12.0f, 0, 1}};
  for (uint32_t i = 0; i < 4; ++i) {
    const GPUCamera& g = set.camera(i);
    EXPECT_FLOAT_EQ(g.fov(), half_to_float(float_to_half(kCameras[i].fov))) << i;
    EXPECT_FLOAT_EQ(g.sensor_height(), kCameras[i].sensor) << i;
    EXPECT_EQ(g.lut_slot(), kCameras[i].lutSlot) << i;
    EXPECT_EQ(g.distortion_lut_slot(), kCameras[i].distortionSlot) << i;
    EXPECT_EQ(g.sampler_slot(), 0u) << i;
  }

  // pack_with_profile reads the same profile, silently falls back, and leaves the slots alone.
  GPUCamera g = set.camera(0);
  CameraAsset c;
  c.cameraProfileURI = absent;
  log.clear();
  ASSERT_TRUE(GPUCamera::pack_with_profile(c, g));
  EXPECT_TRUE(log.messages.empty());
  EXPECT_FLOAT_EQ(g.sensor_height(), 24.0f);
  EXPECT_EQ(g.lut_slot(), 0u);
  c.cameraProfileURI = profile;
  ASSERT_TRUE(GPUCamera::pack_with_profile(c, g));
  EXPECT_FLOAT_EQ(g.sensor_height(), 12.0f);

  // pack_with_profile packs the view camera, which draws no distortion: a distorting lens keeps its own field
  // of view there, while pack (the scene cameras) widens it.
  p.lens.distortion.k1 = -0.2f;
  profiles().push_back(p);
  c.cameraProfileURI = request("profile:1", EAssetType::CameraProfile);
  ASSERT_EQ(status(c.cameraProfileURI), EAssetStatus::Ready);
  ASSERT_TRUE(GPUCamera::pack_with_profile(c, g));
  EXPECT_FLOAT_EQ(g.fov(), half_to_float(float_to_half(0.5f)));
  EXPECT_FLOAT_EQ(g.sensor_height(), 12.0f);
  GPUCamera distorted = g;
  ASSERT_TRUE(GPUCamera::pack(c, p, distorted));
  EXPECT_GT(distorted.fov(), g.fov() + 0.01f);

  set.shutdown();
  textures.release();
}

}  // namespace
}  // namespace qor
