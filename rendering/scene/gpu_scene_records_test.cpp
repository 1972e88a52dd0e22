// Tests of the GPU scene records: every packed record against bytes written out by hand (material, light,
// environment map, splat, chunk, voxel light-field properties), the unorm8 and anisotropy rules (wrap, NaN,
// infinities through a signed 64-bit value), override merging, and on the software driver the buffers of
// SceneLights, SplatFields and VoxelLightField with their sizes, offsets and device contents, assets that are
// not Ready left out with a report, buffers that grew for other counts copied within bounds, record lists
// that cannot grow failing build with nothing stale left, and a refused submission of each record upload
// (lights, environment maps, cameras, splats, chunks, voxel nodes and voxels) reported with nothing copied and
// the same records carried by the next submission.
#include "rendering/scene/gpu_scene_records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "assets/splat_field.h"
#include "assets/voxel_octree.h"
#include "core/half_float.h"
#include "core/quaternion.h"
#include "core/vector_math.h"
#include "core/testing/must.h"
#include "core/testing/test_logger.h"
#include "gfx/gpu_submit.h"
#include "gfx/testing/failing_allocator.h"
#include "gfx/vulkan/vk_test_hooks.h"
#include "rendering/resources/testing/render_asset_test_env.h"
#include "rendering/resources/texture_manager.h"
#include "rendering/scene/gpu_camera.h"
#include "rendering/scene/scene_instance.h"

namespace qor {
namespace {

using testing::CapturingLogger;
using testing::RenderAssetTest;

// Little-endian bytes written field by field, the way the tables describe a record.
struct Bytes {
  // The record being assembled; every setter appends at the end and returns *this, so an expected
  // record reads as one chain in field order.
  std::vector<uint8_t> b;
  // Each fixed-size setter copies the value's bytes as the host stores them, so the expectation
  // matches a record packed on the same host.
  Bytes& u32(uint32_t v) { return raw(&v, 4); }
  Bytes& i32(int32_t v) { return raw(&v, 4); }
  Bytes& u16(uint16_t v) { return raw(&v, 2); }
  Bytes& f32(float v) { return raw(&v, 4); }
  Bytes& f3(float x, float y, float z) { return f32(x).f32(y).f32(z); }
  // Three half floats, six bytes in all, through the same float_to_half the packers use, so the
  // rounding agrees bit for bit.
  Bytes& h3(float x, float y, float z) { return u16(float_to_half(x)).u16(float_to_half(y)).u16(float_to_half(z)); }
  // Padding, appended as zero bytes where the packer is expected to leave zero-initialized gaps.
  Bytes& zeros(size_t n) {
    b.insert(b.end(), n, 0);
    return *this;
  }
  Bytes& raw(const void* p, size_t n) {
    const auto* c = static_cast<const uint8_t*>(p);
    b.insert(b.end(), c, c + n);
    return *this;
  }
};

// The whole object representation, padding and reserved words included, so a comparison against
// Bytes also catches a write to bytes no accessor reads.
template <typename T>
std::vector<uint8_t> bytes_of(const T& record) {
  const auto* c = reinterpret_cast<const uint8_t*>(&record);
  return std::vector<uint8_t>(c, c + sizeof(T));
}

// The expected bytes match truncating x * 255 into a signed 64-bit integer and keeping its low 8
// bits: 0.5 gives 127.5, so 127; 1.5 gives 382, whose low byte is 126; -0.5 gives -127, whose low
// byte is 129; 2.0 gives 510, so 254. Values too large for that integer and the infinities land on
// 255 or 0, and NaN lands on 0.
TEST(GpuRecordPacking, Unorm8WrapsThroughASigned64BitValue) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case { float x; uint32_t byte; };
  const Case cases[] = {{0.0f, 0},     {1.0f, 255},  {0.5f, 127},   {0.25f, 63},    {1.5f, 126},
                        {-0.5f, 129},  {2.0f, 254},  {1e30f, 255},  {-1e30f, 0},    {inf, 255},
                        {-inf, 0},     {std::nanf(""), 0}};
  for (const Case& c : cases) EXPECT_EQ(pack_unorm8(c.x), c.byte) << c.x;
}

TEST(GpuRecordPacking, AnisotropyByteIsClamped) {
  struct Case { float a; uint32_t byte; };
  // The byte maps -1..1 onto 0..255 with truncation, so 0 gives 127.5 and then 127. Outside that
  // range it clamps (3 gives 255, -5 gives 0), and NaN gives 0.
  const Case cases[] = {{-1.0f, 0}, {0.0f, 127}, {1.0f, 255}, {3.0f, 255}, {-5.0f, 0}, {std::nanf(""), 0}};
  for (const Case& c : cases) EXPECT_EQ(pack_anisotropy_byte(c.a), c.byte) << c.a;
}

// Every field of the 64-byte GPUMaterial is checked: the flags word, four unorm8 albedo bytes, the
// float emission, the roughness, metalness, cut-off and anisotropy bytes, one reserved word, five
// slots, the UV scale and two reserved words.
TEST(GpuRecordPacking, MaterialBytesByHand) {
  MaterialAsset m;
  m.opacity = EMaterialOpacity::Transparent;
  m.clipping = EMaterialClipping::On;
  m.sidedness = EMaterialSidedness::Double;
  m.normalMode = ENormalMode::Mirror;
  m.features = EMaterialFeatures::Anisotropy;
  m.albedoColor = {1.0f, 0.5f, 0.25f, 1.0f};
  m.emission = {1.0f, 2.0f, 3.0f};
  m.perceptualRoughness = 1.5f;  // the low 8 bits of 382
  m.metalness = 0.5f;
  m.cutOff = 0.25f;
  m.anisotropy = -1.0f;
  m.uvScale = {2.0f, 3.0f};
  GPUMaterial g;
  std::memset(static_cast<void*>(&g), 0xEE, sizeof(g));  // reserved words keep what they held
  // The five slot values come out unchanged, in order, as the words after the first reserved word.
  pack_material(m, {1, 2, 3, 4, 5}, g);
  Bytes want;
  // The low six bits come from the opacity, clipping, sidedness, normal-mode and
  // anisotropy-feature settings; 0xEE masked to bits 6 and 7 gives the 0xC0.
  want.u32(0xEEEEEEC0u | 0x1u | 0x2u | 0x4u | (1u << 3) | (1u << 5))  // bits 6-31 are no setter's
      .u32(255u | 127u << 8 | 63u << 16 | 255u << 24)
      .f3(1.0f, 2.0f, 3.0f)
      .u32(126u | 127u << 8 | 63u << 16 | 0u << 24)
      .u32(0xEEEEEEEEu)
      .u32(1).u32(2).u32(3).u32(4).u32(5)
      .f32(2.0f).f32(3.0f)
      .u32(0xEEEEEEEEu).u32(0xEEEEEEEEu);
  EXPECT_EQ(bytes_of(g), want.b);
  // An albedo of 0.5 went in as byte 127, so it reads back as 127/255 rather than 0.5: unorm8
  // packing loses precision.
  EXPECT_FLOAT_EQ(g.albedo_color().y, 127.0f / 255.0f);
  // Anisotropy byte 0 decodes back to exactly -1, the bottom of the -1..1 range.
  EXPECT_FLOAT_EQ(g.anisotropy(), -1.0f);
  EXPECT_EQ(g.normal_mode(), 1u);
}

// Each case sets the override's property mask and ARM texture; the override's metalness of 0.25 is
// taken only when its own bit is set.
TEST(GpuRecordPacking, OverrideMerge) {
  struct Case { uint32_t mask; StringId arm; float wantMetalness; StringId wantArm; };
  const uint32_t arm = material_bit(EMaterialProperty::ArmTexture);
  const uint32_t metal = material_bit(EMaterialProperty::Metalness);
  // With only the ARM bit and a nonzero texture, the merge sets metalness to 1. With texture 0 the
  // base's 0.5 stays and the texture becomes 0. An empty mask changes nothing and keeps texture 9.
  const Case cases[] = {{arm, 77, 1.0f, 77}, {arm | metal, 77, 0.25f, 77}, {arm, 0, 0.5f, 0}, {0, 77, 0.5f, 9}};
  for (const Case& c : cases) {
    MaterialAsset base;
    base.metalness = 0.5f;
    base.armTexture = 9;
    MaterialAsset o;
    o.properties = c.mask;
    o.armTexture = c.arm;
    o.metalness = 0.25f;
    merge_material_override(base, o);
    EXPECT_EQ(base.metalness, c.wantMetalness) << c.mask;
    EXPECT_EQ(base.armTexture, c.wantArm) << c.mask;
    // After any merge, the base's own property mask is 0.
    EXPECT_EQ(base.properties, 0u);
  }
  MaterialAsset base;
  MaterialAsset o;
  o.properties = material_bit(EMaterialProperty::EmissionTexture);
  o.emissionTexture = 5;
  merge_material_override(base, o);
  // An override of the emission texture alone turns the base emission white.
  EXPECT_EQ(base.emission, (float3{1.0f, 1.0f, 1.0f}));
}

// A spot light packs into 64 bytes: the flags, radiance as colour times intensity (10, 5, 0), the
// normalized direction, the position, the range, the two cone angles in radians and three reserved
// words.
TEST(GpuRecordPacking, LightBytesByHand) {
  LightAsset spot;
  spot.type = ELightType::Spot;
  spot.color = {1.0f, 0.5f, 0.0f};
  spot.intensity = 10.0f;
  spot.unit = ELightUnit::Candela;  // not read
  spot.shadow = true;
  // The angles are given in degrees; 45 comes out as the outer angle and 30 as the inner.
  spot.data.spot = {{1.0f, 2.0f, 3.0f}, 7.0f, {0.0f, -2.0f, 0.0f}, 45.0f, 30.0f};
  GPULight g{};
  // Reserved word 0 holds a marker before packing and still holds it afterwards, so the packer
  // leaves the reserved words alone.
  g.reserved[0] = 0xABCDu;
  pack_light(spot, g);
  Bytes want;
  // Flags 2 | 8 are the spot's type code in the low bits plus 8 for the shadow flag, which the
  // undefined-type case below shows on its own.
  want.u32(2u | 8u).f3(10.0f, 5.0f, 0.0f).f3(0.0f, -1.0f, 0.0f).f3(1.0f, 2.0f, 3.0f).f32(7.0f)
      .f32(30.0f * 3.1415927f / 180.0f).f32(45.0f * 3.1415927f / 180.0f).u32(0xABCDu).u32(0).u32(0);
  EXPECT_EQ(bytes_of(g), want.b);
  // 30 degrees times pi over 180 is 0.5235988; 45 degrees gives 0.7853982.
  EXPECT_FLOAT_EQ(g.innerAngle, 0.5235988f);
  EXPECT_FLOAT_EQ(g.outerAngle, 0.7853982f);

  // A directional light over that record: direction towards the light; the spot's other fields stay.
  LightAsset dir;
  dir.type = ELightType::Directional;
  dir.shadow = false;
  dir.data.directional.direction = {0.0f, -2.0f, 0.0f};
  // Packing into the same record writes only the directional light's fields, so the spot's range
  // and position remain.
  pack_light(dir, g);
  EXPECT_EQ(g.flags, 0u);
  // The input (0, -2, 0) is negated and normalized to (0, 1, 0).
  EXPECT_EQ(g.direction, (float3{0.0f, 1.0f, 0.0f}));
  EXPECT_EQ(g.range, 7.0f);
}

// An area light is logged as unsupported yet still gets its type and position; a
// default-constructed light carries only what its defaults give.
TEST(GpuRecordPacking, AreaAndUndefinedLightsWriteOnlyWhatTheyCan) {
  LightAsset area;
  area.type = ELightType::Area;
  area.data.area.position = {4.0f, 5.0f, 6.0f};
  GPULight g{};
  {
    CapturingLogger logger;
    pack_light(area, g);
    EXPECT_EQ(logger.count("Rendering Scene: Light type not supported."), 1u);
  }
  // Area lights have type code 3 in the packed flags.
  EXPECT_EQ(g.type(), 3u);
  EXPECT_EQ(g.position, (float3{4.0f, 5.0f, 6.0f}));
  // No direction is written for an area light, so the zero-initialized record keeps zeros there.
  EXPECT_EQ(g.direction, (float3{}));
  GPULight u{};
  LightAsset undefined;  // type 4
  pack_light(undefined, u);
  EXPECT_EQ(u.flags, 8u);  // shadow only
  // The default colour and intensity give a radiance of (1, 1, 1).
  EXPECT_EQ(u.radiance, (float3{1.0f, 1.0f, 1.0f}));
}

// A 100-byte environment map: multiplier and rotation as two halves of one word, tint and parallax
// mode as four unorm8 bytes, four slots, three half3 box vectors with 2 bytes of padding, then the
// 54 SH bytes and 2 more bytes of padding.
TEST(GpuRecordPacking, EnvironmentMapBytesByHand) {
  EnvironmentMapAsset a;
  a.rotation = 1.5f;  // radians, packed as they are
  a.multiplier = 2.0f;
  a.tint = {1.0f, 0.5f, 0.0f};
  a.parallax = EEnvMapParallax::Box;
  a.parallaxBoxExtent = {1.0f, 2.0f, 3.0f};
  a.parallaxBoxCaptureOrigin = {4.0f, 5.0f, 6.0f};
  a.parallaxBoxWorldPosition = {7.0f, 8.0f, 9.0f};
  // The distinct byte values 1 to 54 show that the SH block is copied in order.
  uint8_t sh[54];
  for (int i = 0; i < 54; ++i) sh[i] = uint8_t(i + 1);
  GPUEnvironmentMap g{};
  pack_environment_map(a, {10, 11, 12, 13}, sh, g);
  Bytes want;
  // The multiplier takes the low 16 bits and the rotation the high 16. The tint (1, 0.5, 0) packs
  // to 255, 127 and 0, and the top byte 1 goes with the Box parallax, where the default asset
  // below has 0.
  want.u32(uint32_t(float_to_half(2.0f)) | uint32_t(float_to_half(1.5f)) << 16)
      .u32(255u | 127u << 8 | 0u << 16 | 1u << 24)
      .u32(10).u32(11).u32(12).u32(13)
      .h3(1, 2, 3).h3(4, 5, 6).h3(7, 8, 9).zeros(2)
      .raw(sh, 54).zeros(2);
  EXPECT_EQ(bytes_of(g), want.b);
  EXPECT_FLOAT_EQ(g.rotation(), 1.5f);

  // Without an image-based-lighting asset and without parallax: no slots, SH and box untouched.
  EnvironmentMapAsset plain;
  // Null SH, no slots and a default asset: all four slots are kNoSlot, the multiplier is 1, the
  // tint is white, the parallax byte is 0 and the remaining 76 bytes stay zero.
  GPUEnvironmentMap p{};
  pack_environment_map(plain, {}, nullptr, p);
  Bytes plainWant;
  plainWant.u32(uint32_t(float_to_half(1.0f))).u32(255u | 255u << 8 | 255u << 16)
      .u32(kNoSlot).u32(kNoSlot).u32(kNoSlot).u32(kNoSlot).zeros(100 - 24);
  EXPECT_EQ(bytes_of(p), plainWant.b);
}

// The chunk is 84 bytes: the rotation rows scaled by the field's scale, the plain rotation rows,
// then the scale. Neither the field's position nor its tint appears in it.
TEST(GpuRecordPacking, ChunkAndSplatBytesByHand) {
  LightFieldAsset f;
  f.position = {10.0f, 0.0f, 0.0f};
  f.rotation = quaternion_from_axis_z(1.5707964f);
  f.scale = {2.0f, 2.0f, 2.0f};
  f.tint = {0.0f, 1.0f, 0.5f};
  const ChunkData c = make_chunk_data(f);
  const float3x3 r = quaternion_to_float3x3(f.rotation);
  Bytes want;
  // With a scale of 2 on every axis, each scaled row is twice the rotation row.
  for (int i = 0; i < 3; ++i) want.f3(2 * r.rows[i].x, 2 * r.rows[i].y, 2 * r.rows[i].z);
  for (int i = 0; i < 3; ++i) want.f3(r.rows[i].x, r.rows[i].y, r.rows[i].z);
  want.f3(2, 2, 2);
  EXPECT_EQ(bytes_of(c), want.b);

  GaussianSplat s;
  s.position = {1.0f, 0.0f, 0.0f};
  s.rotation = {0.0f, 0.0f, 0.0f, 1.0f};
  s.scale = {0.1f, 0.2f, 0.3f};
  for (int k = 0; k < 16; ++k)
    for (int ch = 0; ch < 3; ++ch) s.sh[k][ch] = float_to_half(0.5f + k);
  s.opacity = 0.75f;
  // The splat is moved into the field's space and tagged with instance index 3.
  transform_splat(f, 3, s);
  // (1, 0, 0) scaled by 2 is (2, 0, 0); a quarter turn about z takes it to (0, 2, 0), and the
  // field position adds 10 to x, giving (10, 2, 0).
  const float3 p = rotate(float3{2.0f, 0.0f, 0.0f}, f.rotation) + float3{10.0f, 0.0f, 0.0f};
  EXPECT_NEAR(p.x, 10.0f, 1e-6f);
  EXPECT_NEAR(p.y, 2.0f, 1e-6f);
  // The constant of the DC expectation: each DC channel c becomes (c + k) * tint - k.
  const float k = 1.7724538f;
  Bytes splat;
  // With tint (0, 1, 0.5) and a stored DC of 0.5, red becomes -k, green stays 0.5 and blue becomes
  // (0.5 + k) / 2 - k.
  splat.f3(p.x, p.y, p.z).f32(0).f32(0).f32(0).f32(1).f3(0.1f, 0.2f, 0.3f)
      .h3((0.5f + k) * 0.0f - k, (0.5f + k) * 1.0f - k, (0.5f + k) * 0.5f - k);
  // Bands 1 to 15 are only multiplied by the tint: red becomes 0, green keeps 0.5 + kk and blue is
  // halved.
  for (int kk = 1; kk < 16; ++kk) splat.h3(0.0f, 0.5f + kk, (0.5f + kk) * 0.5f);
  // The opacity and then the instance index close the 144-byte record.
  splat.f32(0.75f).u32(3);
  EXPECT_EQ(bytes_of(s), splat.b);
}

// The properties hold the world-to-grid and grid-to-world 4x4 float matrices, then the value
// range, the extent, the parameter and the tint.
TEST(GpuRecordPacking, VoxelLightFieldPropertiesBytesByHand) {
  VoxelOctree o(nullptr);
  o.mMinValue = 1.0f;
  o.mMaxValue = 52.0f;
  o.mExtent = 4.0f;
  o.mLightFieldParam = -7;
  o.mCenter = {1.0f, 2.0f, 3.0f};
  LightFieldAsset f;
  f.type = ELightFieldType::SparseGrid;
  f.position = {10.0f, 20.0f, 30.0f};
  f.tint = {0.5f, 0.25f, 1.0f};
  // The root corner is the center minus half the extent, (1, 2, 3) - 2 = (-1, 0, 1); adding the
  // field position gives (9, 20, 31).
  const VoxelLightFieldProperties p = make_voxel_light_field_properties(f, o);
  // Root cube corner (-1, 0, 1), edge 4: grid (0..1)^3 -> world corner + position + 4 g.
  Bytes want;
  // World to grid: a scale of 1/4 and a translation of minus the corner over 4, for example -9 / 4
  // for x.
  want.f32(0.25f).f32(0).f32(0).f32(0).f32(0).f32(0.25f).f32(0).f32(0).f32(0).f32(0).f32(0.25f).f32(0)
      .f32(-9.0f / 4).f32(-20.0f / 4).f32(-31.0f / 4).f32(1);
  // Grid to world: a scale of 4 and the corner (9, 20, 31) as the translation.
  want.f32(4).f32(0).f32(0).f32(0).f32(0).f32(4).f32(0).f32(0).f32(0).f32(0).f32(4).f32(0)
      .f32(9).f32(20).f32(31).f32(1);
  // 51/255 is the value range, max 52 minus min 1, over 255; it is followed by the min of 1, the
  // extent of 4, the parameter -7 and the tint, with zero padding in between.
  want.u32(0).u32(16).f32(51.0f / 255.0f).f32(1.0f).f32(4.0f).i32(-7).zeros(8).f3(0.5f, 0.25f, 1.0f).zeros(4);
  const std::vector<uint8_t> got = bytes_of(p);
  ASSERT_EQ(got.size(), want.b.size());
  for (size_t i = 0; i < 128; i += 4) {  // the matrices by value (the inverse may hold -0)
    float a, b;
    std::memcpy(&a, got.data() + i, 4);
    std::memcpy(&b, want.b.data() + i, 4);
    EXPECT_FLOAT_EQ(a, b) << "offset " << i;
  }
  // Everything after the 128 bytes of matrices must match byte for byte.
  EXPECT_TRUE(std::equal(got.begin() + 128, got.end(), want.b.begin() + 128));
}

// ---- on the device ----

class GpuSceneRecordsTest : public RenderAssetTest {
 protected:
  // The scene is made only when the base set-up came up; a skipped or failed set-up leaves it
  // null, which TearDown checks.
  void SetUp() override {
    RenderAssetTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    scene = new_object<SceneInstance>(memory_globals::get_system_allocator(), memory_globals::get_system_allocator());
  }
  void TearDown() override {
    // The scene is deleted before the base tear-down runs.
    if (scene != nullptr) delete_object(memory_globals::get_system_allocator(), scene);
    RenderAssetTest::TearDown();
  }
  Allocator* alloc() { return memory_globals::get_system_allocator(); }
  // Point lights sit at x = i with range 5, so each packed record can be matched to its node by
  // position.x.
  void add_lights(uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
      LightNode* n = new_object<LightNode>(alloc());
      n->asset.type = ELightType::Point;
      n->asset.data.point = {{float(i), 0.0f, 0.0f}, 5.0f};
      QOR_MUST(scene->add_light(n));
    }
  }
  // A multiplier of 3 marks these maps; ibl 0 leaves the map without an image-based-lighting
  // asset.
  EnvironmentMapNode* add_map(AssetId ibl = 0) {
    EnvironmentMapNode* n = new_object<EnvironmentMapNode>(alloc());
    n->asset.texture = ibl;
    n->asset.multiplier = 3.0f;
    QOR_MUST(scene->add_environment_map(n));
    return n;
  }
  // The field's type is set apart from its uri, so a test can pair any uri with any type.
  LightFieldNode* add_field(AssetId uri, ELightFieldType type) {
    LightFieldNode* n = new_object<LightFieldNode>(alloc());
    n->asset.uri = uri;
    n->asset.type = type;
    QOR_MUST(scene->add_light_field(n));
    return n;
  }
  // One upload recorded, submitted and waited for.
  void upload(SceneLights& lights) {
    // run records the lambda into cmd, submits it and waits.
    run([&] { lights.upload(cmd); });
  }

  SceneInstance* scene = nullptr;
};

TEST_F(GpuSceneRecordsTest, SceneLightsBufferSizesAndOffsets) {
  // update is the staging size, lightBytes and envBytes are the device buffer sizes, and envOffset
  // is where the environment maps start inside the staged data.
  struct Case { uint32_t lights, maps; uint64_t update, lightBytes, envBytes, envOffset; };
  // Even an empty scene gets a 64-byte light buffer and a 100-byte map buffer but stages nothing.
  // The staging size is the two buffer sizes added, 704 + 300 = 1004 and 512 + 300 = 812. Maps
  // follow the 3 * 64 = 192 bytes of lights, or 64 bytes when there are no lights.
  const Case cases[] = {{0, 0, 0, 64, 100, 0}, {3, 1, 1004, 704, 300, 192}, {0, 1, 812, 512, 300, 64}};
  for (const Case& c : cases) {
    scene->free_nodes();
    add_lights(c.lights);
    for (uint32_t i = 0; i < c.maps; ++i) add_map();
    TextureManager textures(alloc());
    SceneLights lights(alloc());
    lights.startup(device);
    EXPECT_TRUE(lights.build(*scene, textures));
    upload(lights);
    // Each case builds a fresh SceneLights, so the sizes are those of a first build.
    EXPECT_EQ(lights.mUpdateBufferBytes, c.update) << c.lights << "/" << c.maps;
    EXPECT_EQ(lights.mLightBufferBytes, c.lightBytes) << c.lights << "/" << c.maps;
    EXPECT_EQ(lights.mEnvBufferBytes, c.envBytes) << c.lights << "/" << c.maps;
    // Compared only when something was staged; the first case has no update buffer.
    if (c.update > 0) {
      const std::vector<uint8_t> staged = read(lights.mUpdateBuffer, c.update);
      // The staged maps sit at envOffset.
      EXPECT_EQ(std::memcmp(staged.data() + c.envOffset, &lights.mEnvironmentMaps[0], 100), 0);
      const std::vector<uint8_t> env = read_device(lights.environment_map_buffer(), 0, 100);
      EXPECT_EQ(std::memcmp(env.data(), &lights.mEnvironmentMaps[0], 100), 0);
      for (uint32_t i = 0; i < c.lights; ++i) {
        const std::vector<uint8_t> l = read_device(lights.light_buffer(), 64 * i, 64);
        EXPECT_EQ(std::memcmp(l.data(), &lights.mLights[i], 64), 0) << i;
        // Record i came from the light at x = i, so the order of the lights is kept.
        EXPECT_EQ(lights.mLights[i].position.x, float(i));
      }
    }
    lights.shutdown();
    // Shutdown frees every buffer SceneLights made.
    EXPECT_EQ(device->mLiveBuffers.load(), 0u);
  }
}

// Buffers sized by the first build are kept by the second, even though the counts change, and each
// copy must move only the records in use.
TEST_F(GpuSceneRecordsTest, BuffersGrownForOtherCountsAreCopiedWithinBounds) {
  TextureManager textures(alloc());
  SceneLights lights(alloc());
  lights.startup(device);
  add_lights(1);
  for (int i = 0; i < 10; ++i) add_map();
  EXPECT_TRUE(lights.build(*scene, textures));
  upload(lights);
  // Ten maps take a 1200-byte map buffer; the staging buffer holds that and the lights, 1776 bytes
  // in all.
  EXPECT_EQ(lights.mEnvBufferBytes, 1200u);
  EXPECT_EQ(lights.mUpdateBufferBytes, 1776u);
  // Now 20 lights and 1 map: the update buffer (1776) still holds c + d = 1380, but a copy of the whole
  // 1200-byte "Env Lights" from offset 1280 would read past it.
  scene->free_nodes();
  // Twenty lights need 1280 bytes, more than the 1776 - 1200 = 576 bytes of light space the first
  // staging layout had.
  add_lights(20);
  add_map()->asset.multiplier = 4.0f;
  EXPECT_TRUE(lights.build(*scene, textures));
  upload(lights);
  // The staging buffer is not reallocated, since its 1776 bytes still hold 1280 + 100.
  EXPECT_EQ(lights.mUpdateBufferBytes, 1776u);
  const std::vector<uint8_t> env = read_device(lights.environment_map_buffer(), 0, 100);
  EXPECT_EQ(std::memcmp(env.data(), &lights.mEnvironmentMaps[0], 100), 0);
  // The new multiplier of 4 is in the record that reached the device, so the map region was not
  // stale.
  EXPECT_EQ(lights.mEnvironmentMaps[0].multiplier(), 4.0f);
  // The last of the 20 lights, at byte 19 * 64 = 1216.
  const std::vector<uint8_t> last = read_device(lights.light_buffer(), 64 * 19, 64);
  EXPECT_EQ(std::memcmp(last.data(), &lights.mLights[19], 64), 0);
  lights.shutdown();
}

// One map with a Ready image-based-lighting asset gets slots from the texture manager; the map
// with no asset and the map whose asset never became Ready get kNoSlot in every slot.
TEST_F(GpuSceneRecordsTest, EnvironmentMapSlotsComeFromTheTextureManager) {
  const AssetId ibl = request("ibl:34960:3", EAssetType::Ibl);
  const AssetId notReady = request("nothing", EAssetType::Ibl);
  add_map(ibl);
  add_map(0);
  add_map(notReady);
  TextureManager textures(alloc());
  SceneLights lights(alloc());
  lights.startup(device);
  // Requesting the default sampler first gives it slot 0, so the map's own sampler lands at 1.
  EXPECT_EQ(textures.sampler_slot(request("default_sampler", EAssetType::Sampler)), 0u);
  CapturingLogger logger;
  EXPECT_TRUE(lights.build(*scene, textures));  // a map whose asset is not Ready is packed without it
  EXPECT_EQ(logger.count(std::string("Failed to load asset: ") + lookup_string(notReady)), 1u);
  const GPUEnvironmentMap& g = lights.mEnvironmentMaps[0];
  EXPECT_EQ(g.radianceSlot, 0u);
  EXPECT_EQ(g.prefilteredSlot, 1u);
  EXPECT_EQ(g.cdfSlot, 0u);
  EXPECT_EQ(g.samplerSlot, 1u);  // "linear_clamp_sampler", after the scene's default sampler
  // The SH bytes come from the asset payload, with byte i holding 100 + i.
  for (int i = 0; i < 54; ++i) EXPECT_EQ(reinterpret_cast<const uint8_t*>(g.irradianceSH)[i], uint8_t(100 + i));
  for (uint32_t m : {1u, 2u}) {
    const GPUEnvironmentMap& n = lights.mEnvironmentMaps[m];
    EXPECT_EQ(n.radianceSlot, kNoSlot);
    EXPECT_EQ(n.prefilteredSlot, kNoSlot);
    EXPECT_EQ(n.cdfSlot, kNoSlot);
    EXPECT_EQ(n.samplerSlot, kNoSlot);
  }
  // A rebuild with the same maps gives the same records.
  const std::vector<uint8_t> first = bytes_of(lights.mEnvironmentMaps[0]);
  // A second build requests the same assets and gets the same slots, so the record is identical
  // bit for bit.
  EXPECT_TRUE(lights.build(*scene, textures));
  EXPECT_EQ(bytes_of(lights.mEnvironmentMaps[0]), first);
  lights.shutdown();
  AssetDB::get()->release_asset(ibl, true);
  AssetDB::get()->release_asset(notReady, true);
}

// Four fields: two Ready Gaussian fields of 10 and 20 splats, one whose uri has no source, and one
// sparse grid. The splats of both Ready fields end up in one buffer.
TEST_F(GpuSceneRecordsTest, SplatFieldsGatherEveryReadyGaussianField) {
  GaussianSplat base;
  base.position = {1.0f, 2.0f, 3.0f};
  base.opacity = 0.5f;
  testing::splat_sources()["ten"] = std::vector<GaussianSplat>(10, base);
  testing::splat_sources()["twenty"] = std::vector<GaussianSplat>(20, base);
  const AssetId ten = request("ten", EAssetType::GaussianField);
  const AssetId twenty = request("twenty", EAssetType::GaussianField);
  // "absent" has no entry in splat_sources, so its asset never becomes Ready.
  const AssetId broken = request("absent", EAssetType::GaussianField);
  const AssetId grid = request("octree:3:2", EAssetType::SparseGrid);
  add_field(ten, ELightFieldType::GaussianField);
  add_field(broken, ELightFieldType::GaussianField);
  add_field(twenty, ELightFieldType::GaussianField)->asset.position = {100.0f, 0.0f, 0.0f};
  add_field(grid, ELightFieldType::SparseGrid);
  SplatFields splats(alloc());
  splats.startup(device);
  {
    CapturingLogger logger;
    // The broken field is reported twice, once for its uri and once for its texture.
    splats.build(*scene);
    EXPECT_EQ(logger.count(std::string("Failed to load uri: ") + lookup_string(broken)), 1u);
    EXPECT_EQ(logger.count(std::string("Failed to load texture: ") + lookup_string(broken)), 1u);
  }
  EXPECT_EQ(splats.splat_count(), 30u);
  // Every light field counts, the broken one and the sparse grid included, so there are four chunk
  // slots.
  EXPECT_EQ(splats.light_field_count(), 4u);
  // 144 bytes per splat and 84 per chunk.
  EXPECT_EQ(splats.splat_buffer()->mSize, 30u * 144);
  EXPECT_EQ(splats.chunk_buffer()->mSize, 4u * 84);
  run([&] { splats.upload(cmd); });
  const std::vector<uint8_t> out = read_device(splats.splat_buffer(), 0, 30 * 144);
  for (uint32_t i = 0; i < 30; ++i) {
    GaussianSplat s;
    std::memcpy(static_cast<void*>(&s), out.data() + 144 * i, 144);
    // A splat's instance index is its field's position in the scene: 0 for the first field, 2 for
    // the 20-splat field.
    EXPECT_EQ(s.instanceIndex, i < 10 ? 0u : 2u) << i;
    // The second field sits at x = 100, so its splats move from x = 1 to x = 101.
    EXPECT_EQ(s.position.x, i < 10 ? 1.0f : 101.0f) << i;
    EXPECT_EQ(s.opacity, 0.5f);
  }
  const std::vector<uint8_t> chunks = read_device(splats.chunk_buffer(), 0, 4 * 84);
  // Apart from uri and type, the first field is a default asset, so its chunk equals that of a
  // default LightFieldAsset.
  const ChunkData unit = make_chunk_data(LightFieldAsset{});
  EXPECT_EQ(std::memcmp(chunks.data(), &unit, 84), 0);
  // Slots 1 and 3, the broken field and the sparse grid, stay all zero.
  for (uint32_t j : {1u, 3u})
    for (uint32_t b = 0; b < 84; ++b) ASSERT_EQ(chunks[84 * j + b], 0u) << j;  // no chunk for these
  splats.release();

  // A scene without light fields still binds one record of each.
  scene->free_nodes();
  // With no light fields, the buffers still hold one record each, so they can always be bound.
  splats.build(*scene);
  EXPECT_EQ(splats.splat_buffer()->mSize, 144u);
  EXPECT_EQ(splats.chunk_buffer()->mSize, 84u);
  EXPECT_EQ(splats.splat_count(), 0u);
  splats.release();
  // release frees both buffers.
  EXPECT_EQ(device->mLiveBuffers.load(), 0u);
  for (AssetId id : {ten, twenty, broken, grid}) AssetDB::get()->release_asset(id, true);
}

// Two Ready grids, of which only the first, with its tint, becomes the voxel light field.
TEST_F(GpuSceneRecordsTest, VoxelLightFieldUsesTheFirstReadySparseGrid) {
  const AssetId first = request("octree:3:2", EAssetType::SparseGrid);
  const AssetId second = request("octree:5:5", EAssetType::SparseGrid);
  add_field(first, ELightFieldType::SparseGrid)->asset.tint = {0.5f, 0.5f, 0.5f};
  add_field(second, ELightFieldType::SparseGrid);
  VoxelLightField vlf(alloc());
  vlf.startup(device);
  vlf.build(*scene);
  ASSERT_TRUE(vlf.is_present());
  // Three nodes of 8 bytes and 208 bytes of voxels, both staged from one buffer of 232 bytes.
  EXPECT_EQ(vlf.node_buffer()->mSize, 24u);
  EXPECT_EQ(vlf.voxel_buffer()->mSize, 208u);
  EXPECT_EQ(vlf.mStaging->mSize, 24u + 208u);
  EXPECT_EQ(vlf.properties().tint, (float3{0.5f, 0.5f, 0.5f}));
  // The parameter comes from the octree asset, not from the field.
  EXPECT_EQ(vlf.properties().param, -7);
  run([&] { vlf.upload(cmd); });
  const std::vector<uint8_t> nodes = read_device(vlf.node_buffer(), 0, 24);
  for (uint32_t i = 0; i < 3; ++i) {
    uint32_t link, content;
    std::memcpy(&link, nodes.data() + 8 * i, 4);
    std::memcpy(&content, nodes.data() + 8 * i + 4, 4);
    // Node i holds link i and content 2 * i.
    EXPECT_EQ(link, i);
    EXPECT_EQ(content, 2 * i);
  }
  const std::vector<uint8_t> voxels = read_device(vlf.voxel_buffer(), 0, 208);
  // Voxel byte i is i * 3 truncated to 8 bits.
  for (uint32_t i = 0; i < 208; ++i) ASSERT_EQ(voxels[i], uint8_t(i * 3)) << i;
  vlf.release();
  // After release, nothing is present.
  EXPECT_FALSE(vlf.is_present());

  // A sparse grid that is not Ready is reported and gives no voxel light field.
  scene->free_nodes();
  // This uri has no test source, so the asset never becomes Ready.
  const AssetId absent = request("absent grid", EAssetType::SparseGrid);
  add_field(absent, ELightFieldType::SparseGrid);
  CapturingLogger logger;
  vlf.build(*scene);
  // With no Ready grid, the build leaves nothing present.
  EXPECT_FALSE(vlf.is_present());
  EXPECT_EQ(logger.count(std::string("Failed to load uri: ") + lookup_string(absent)), 1u);
  // The failed build made no buffer, and the release above freed the earlier ones.
  EXPECT_EQ(device->mLiveBuffers.load(), 0u);
  for (AssetId id : {first, second, absent}) AssetDB::get()->release_asset(id, true);
}

// A list that cannot grow fails build with its ERROR and is left empty (never the records of an earlier
// build, which would then be uploaded as this scene's); the other list is still packed.
TEST_F(GpuSceneRecordsTest, ARefusedRecordListFailsBuildAndLeavesItEmpty) {
  // FailingAllocator passes requests to the system allocator until fail_after is armed; grant_all
  // lets them through again.
  testing::FailingAllocator failing(alloc());
  TextureManager textures(alloc());
  struct Case {
    const char* what;
    uint32_t lights, maps;  // the second build's counts; the first has 2 of each
    const char* error;
    uint32_t lightsAfter, mapsAfter;
  };
  // The first build's lists hold 10 records (the growth rule), so 11 needs a new block.
  const Case cases[] = {{"lights", 11, 2, "Rendering Scene: out of memory for 11 light records.", 0, 2},
                        {"environment maps", 2, 11, "Rendering Scene: out of memory for 11 environment-map records.", 2, 0}};
  for (const Case& c : cases) {
    SceneLights lights(&failing);
    lights.startup(device);
    scene->free_nodes();
    add_lights(2);
    add_map();
    add_map();
    ASSERT_TRUE(lights.build(*scene, textures)) << c.what;
    scene->free_nodes();
    add_lights(c.lights);
    for (uint32_t i = 0; i < c.maps; ++i) add_map();
    CapturingLogger logger;
    // Only allocations from here on are refused, so the first build's lists were made normally.
    failing.fail_after(0);
    EXPECT_FALSE(lights.build(*scene, textures)) << c.what;
    failing.grant_all();
    EXPECT_EQ(logger.count(c.error), 1u) << c.what;
    // The refused list reports zero records, and the other list reports its 2.
    EXPECT_EQ(lights.light_count(), c.lightsAfter) << c.what;
    EXPECT_EQ(lights.environment_map_count(), c.mapsAfter) << c.what;
    EXPECT_TRUE(lights.build(*scene, textures)) << c.what;  // with memory again, every record
    EXPECT_EQ(lights.light_count(), c.lights) << c.what;
    EXPECT_EQ(lights.environment_map_count(), c.maps) << c.what;
    lights.shutdown();
  }
}

// The same for the cameras: a scene whose camera list cannot grow leaves no camera of the earlier scene.
TEST_F(GpuSceneRecordsTest, ARefusedCameraListFailsBuildAndLeavesNoCamera) {
  // The camera set draws from the failing allocator, while the scene's nodes come from the system
  // one.
  testing::FailingAllocator failing(alloc());
  TextureManager textures(alloc());
  CameraSet cameras(&failing);
  cameras.startup(device);
  auto add_cameras = [&](uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) QOR_MUST(scene->add_camera(new_object<CameraNode>(alloc())));
  };
  // Two cameras fit the list the first build makes.
  add_cameras(2);
  ASSERT_TRUE(cameras.build(*scene, textures));
  ASSERT_EQ(cameras.scene_camera_count(), 2u);
  add_cameras(9);  // 11 cameras: past the 10 records the first build's list holds
  CapturingLogger logger;
  failing.fail_after(0);
  EXPECT_FALSE(cameras.build(*scene, textures));
  failing.grant_all();
  EXPECT_TRUE(logger.saw("Out of memory: the 11 scene cameras were not packed."));
  // No camera of the two-camera build remains.
  EXPECT_EQ(cameras.scene_camera_count(), 0u);
  // With memory available again, all 11 cameras are packed.
  EXPECT_TRUE(cameras.build(*scene, textures));
  EXPECT_EQ(cameras.scene_camera_count(), 11u);
  cameras.shutdown();
  textures.release();
}

// Every record upload recorded into a submission the GPU refuses: submit_and_wait answers false after the
// backend's ERROR, the destination keeps what it held (a paint of 0xEE), and the next submission of the same
// upload carries exactly the bytes a first, successful one did.
TEST_F(GpuSceneRecordsTest, ARefusedSubmissionOfEachUploadCopiesNothingAndTheNextCarriesTheRecords) {
  // Two lights, one map, two cameras, a 3-splat Gaussian field and a sparse grid give every upload
  // something to carry.
  add_lights(2);
  add_map();
  for (uint32_t i = 0; i < 2; ++i) {
    CameraNode* node = new_object<CameraNode>(alloc());
    // The resolutions differ, so the two camera records differ.
    node->asset.resolution = {64u + i, 32u};
    QOR_MUST(scene->add_camera(node));
  }
  GaussianSplat base;
  base.position = {1.0f, 2.0f, 3.0f};
  testing::splat_sources()["three"] = std::vector<GaussianSplat>(3, base);
  const AssetId field = request("three", EAssetType::GaussianField);
  const AssetId grid = request("octree:3:2", EAssetType::SparseGrid);
  add_field(field, ELightFieldType::GaussianField);
  add_field(grid, ELightFieldType::SparseGrid);

  TextureManager textures(alloc());
  SceneLights lights(alloc());
  CameraSet cameras(alloc());
  SplatFields splats(alloc());
  VoxelLightField voxels(alloc());
  lights.startup(device);
  cameras.startup(device);
  splats.startup(device);
  voxels.startup(device);
  ASSERT_TRUE(lights.build(*scene, textures));
  ASSERT_TRUE(cameras.build(*scene, textures));
  splats.build(*scene);
  voxels.build(*scene);
  // The voxel light field must exist, or its two cases would have no destination.
  ASSERT_TRUE(voxels.is_present());

  // record puts one upload into cmd; destination is read after that upload has made it; offset and
  // bytes cover just the records in use.
  struct Case {
    const char* what;
    std::function<void()> record;
    std::function<GraphicsBuffer*()> destination;
    uint64_t offset, bytes;
  };
  // The view camera sits after the two scene cameras, at 2 * 384. The chunks hold the two light
  // fields' 84-byte records, and the voxels take 2 * 104 = 208 bytes.
  const Case cases[] = {
      {"lights", [&] { lights.upload(cmd); }, [&] { return lights.light_buffer(); }, 0, 2 * 64},
      {"environment maps", [&] { lights.upload(cmd); }, [&] { return lights.environment_map_buffer(); }, 0, 100},
      {"scene cameras", [&] { cameras.upload_all(cmd); }, [&] { return cameras.camera_buffer(); }, 0, 2 * 384},
      {"view camera", [&] { cameras.upload_view(cmd); }, [&] { return cameras.camera_buffer(); }, 2 * 384, 384},
      {"splats", [&] { splats.upload(cmd); }, [&] { return splats.splat_buffer(); }, 0, 3 * 144},
      {"chunks", [&] { splats.upload(cmd); }, [&] { return splats.chunk_buffer(); }, 0, 2 * 84},
      {"voxel nodes", [&] { voxels.upload(cmd); }, [&] { return voxels.node_buffer(); }, 0, 3 * 8},
      {"voxels", [&] { voxels.upload(cmd); }, [&] { return voxels.voxel_buffer(); }, 0, 2 * 104},
  };
  // 4096 bytes of 0xEE cover the largest range, the 768 bytes of scene cameras.
  const std::vector<uint8_t> paint(4096, 0xEE);
  GraphicsBuffer* painter = upload_buffer(paint);
  ASSERT_NE(painter, nullptr);
  for (const Case& c : cases) {
    run(c.record);  // the first upload makes the buffers and carries the records
    GraphicsBuffer* destination = c.destination();
    ASSERT_NE(destination, nullptr) << c.what;
    // The bytes a successful upload carried, kept to compare with the retried upload.
    const std::vector<uint8_t> carried = read_device(destination, c.offset, c.bytes);
    const std::vector<uint8_t> painted(paint.begin(), paint.begin() + c.bytes);
    // If the records were themselves 0xEE, the paint would hide a copy that still ran.
    ASSERT_NE(carried, painted) << c.what;
    // The records are overwritten with the paint, so any copy that runs during the refused
    // submission would show.
    run([&] { cmdb_copy_buffer(cmd, painter, 0, destination, c.offset, c.bytes); });

    {
      CapturingLogger logger;
      vk_backend::testing::fail_next_submission();
      // Recorded by hand instead of through run, so the false result of submit_and_wait can be
      // checked.
      begin_command_buffer(cmd);
      c.record();
      end_command_buffer(cmd);
      EXPECT_FALSE(submit_and_wait(queue, cmd)) << c.what;
      EXPECT_TRUE(logger.saw("Vulkan API: Failed to submit command buffer.")) << c.what;
    }
    // The refused submission does not replace the destination buffer.
    EXPECT_EQ(c.destination(), destination) << c.what;
    EXPECT_EQ(read_device(destination, c.offset, c.bytes), painted) << c.what << ": the refused copy ran";

    // The next normal upload must carry the records again, so the refused one left nothing marked
    // as uploaded.
    run(c.record);
    EXPECT_EQ(read_device(destination, c.offset, c.bytes), carried) << c.what;
  }
  destroy_buffer(painter);
  lights.shutdown();
  cameras.shutdown();
  splats.release();
  voxels.shutdown();
  for (AssetId id : {field, grid}) AssetDB::get()->release_asset(id, true);
}

}  // namespace
}  // namespace qor
