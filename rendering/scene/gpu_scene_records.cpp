// GPU scene records: the packers (material override merge, material, light, environment map, splat, chunk,
// voxel properties) and the build and upload of SceneLights, SplatFields and VoxelLightField. The per-frame
// paths (pack_material, SceneLights build and upload) neither allocate once their vectors have grown nor
// hash beyond the texture manager's slot look-ups.
#include "rendering/scene/gpu_scene_records.h"

#include <cmath>
#include <cstring>

#include "assets/asset_db.h"
#include "assets/ibl_kind.h"
#include "assets/splat_field.h"
#include "assets/voxel_octree.h"
#include "core/half_float.h"
#include "core/log.h"
#include "core/matrix.h"
#include "core/quaternion.h"
#include "core/singleton.h"
#include "core/string_cache.h"
#include "core/transform.h"
#include "core/vector_math.h"
#include "gfx/graphics_api.h"
#include "rendering/resources/texture_manager.h"
#include "rendering/scene/scene_instance.h"
#include "rendering/scene/scene_value_limits.h"

namespace qor {
namespace {

constexpr const char* kTag = "Rendering Scene";
constexpr float kDegreesToRadians = 3.1415927f / 180.0f;
constexpr float kSqrtPi = 1.7724538f;

// The asset's info when it is Ready (or Complete) with a payload; null otherwise.
const AssetInfo* ready_info(AssetDB* db, AssetId id) {
  // An unset id or a missing database answers null without a look-up, so callers can pass
  // `AssetDB::get()` as it comes.
  if (db == nullptr || id == 0) return nullptr;
  const AssetInfo* info = db->get_asset_info(id);
  // The asset must have finished loading and carry a payload; a loaded asset without data counts
  // as absent.
  return is_loaded(info->status) && info->payload.data != nullptr ? info : nullptr;
}

// Returns the half's bits as uint32_t, so `set_rotation` shifts an unsigned 32-bit value by 16
// rather than a promoted int.
uint32_t half_bits(float f) { return float_to_half(f); }

}  // namespace

// Scales to 0..255, truncates toward zero and keeps only the low 8 bits; there is no clamp. For
// example, 1.0 gives 255, 0.5 gives 127, 1.5 gives 382 & 0xFF = 126, and NaN gives 0.
uint32_t pack_unorm8(float x) {
  const float v = x * 255.0f;
  if (std::isnan(v)) return 0;
  int64_t i;
  // A float-to-int64 conversion outside the int64 range is undefined, so values at or beyond the
  // int64 limit (infinities included) saturate first. +inf ends as INT64_MAX & 0xFF = 255 and -inf
  // as 0.
  if (v >= 9.2233715e18f)
    i = INT64_MAX;
  else if (v <= -9.2233715e18f)
    i = INT64_MIN;
  else
    i = static_cast<int64_t>(v);  // truncation toward zero, inside the range
  return static_cast<uint32_t>(static_cast<uint64_t>(i) & 0xFFu);
}

// Maps anisotropy from [-1, 1] onto [0, 1], clamps, then truncates to a byte. For example, -1
// gives 0, 0 gives 0.5 * 255 = 127.5 → 127, and 1 or more gives 255.
uint32_t pack_anisotropy_byte(float a) {
  float t = 0.5f * a + 0.5f;
  if (std::isnan(t)) return 0;
  t = t < 0.0f ? 0.0f : (t > 1.0f ? 1.0f : t);
  return static_cast<uint32_t>(static_cast<int64_t>(t * 255.0f));
}

// ---- materials ----

void merge_material_override(MaterialAsset& b, const MaterialAsset& o) {
  // Only properties whose bit is set in the override's mask are copied; every other field of `b`
  // keeps the base material's value.
  const uint32_t m = o.properties;
  auto has = [m](EMaterialProperty p) { return has_material_bit(m, p); };
  if (has(EMaterialProperty::Opacity)) b.opacity = o.opacity;
  if (has(EMaterialProperty::Clipping)) b.clipping = o.clipping;
  if (has(EMaterialProperty::Sidedness)) b.sidedness = o.sidedness;
  if (has(EMaterialProperty::NormalMode)) b.normalMode = o.normalMode;
  if (has(EMaterialProperty::Features)) b.features = o.features;
  if (has(EMaterialProperty::AlbedoColor)) b.albedoColor = o.albedoColor;
  if (has(EMaterialProperty::Emission)) b.emission = o.emission;
  if (has(EMaterialProperty::PerceptualRoughness)) b.perceptualRoughness = o.perceptualRoughness;
  if (has(EMaterialProperty::Metalness)) b.metalness = o.metalness;
  if (has(EMaterialProperty::CutOffValue)) b.cutOff = o.cutOff;
  if (has(EMaterialProperty::Anisotropy)) b.anisotropy = o.anisotropy;
  if (has(EMaterialProperty::UVScale)) b.uvScale = o.uvScale;
  if (has(EMaterialProperty::AlbedoTexture)) b.albedoTexture = o.albedoTexture;
  if (has(EMaterialProperty::NormalTexture)) b.normalTexture = o.normalTexture;
  if (has(EMaterialProperty::ArmTexture)) {
    b.armTexture = o.armTexture;
    // A non-zero ARM texture brought without a metalness of its own raises metalness to 1.0. If
    // the override sets Metalness too, that value, copied above, stands.
    if (!has(EMaterialProperty::Metalness) && o.armTexture != 0) b.metalness = 1.0f;
  }
  if (has(EMaterialProperty::EmissionTexture)) {
    b.emissionTexture = o.emissionTexture;
    // Likewise, a non-zero emission texture without an emission colour sets emission to white, (1,
    // 1, 1).
    if (!has(EMaterialProperty::Emission) && o.emissionTexture != 0) b.emission = {1.0f, 1.0f, 1.0f};
  }
  if (has(EMaterialProperty::Sampler)) b.sampler = o.sampler;
}

// Each of the five look-ups goes through the texture manager; `pack_material` only copies these
// slots, so they must be requested first.
MaterialSlots request_material_slots(const MaterialAsset& material, TextureManager& textures) {
  MaterialSlots slots;
  slots.albedo = textures.texture_2d_slot(material.albedoTexture);
  slots.arm = textures.texture_2d_slot(material.armTexture);
  slots.normal = textures.texture_2d_slot(material.normalTexture);
  slots.emission = textures.texture_2d_slot(material.emissionTexture);
  slots.sampler = textures.sampler_slot(material.sampler);
  return slots;
}

void pack_material(const MaterialAsset& a, const MaterialSlots& slots, GPUMaterial& g) {
  // The enum values go in unmasked at their shift, as the record's setters take them.
  g.set_opacity(uint32_t(a.opacity));
  g.set_clipping(uint32_t(a.clipping));
  g.set_sidedness(uint32_t(a.sidedness));
  g.set_normal_mode(uint32_t(a.normalMode));
  g.set_features(uint32_t(a.features));
  g.set_albedo(a.albedoColor);
  g.set_roughness(a.perceptualRoughness);
  g.set_metalness(a.metalness);
  // Emission and UV scale are copied as raw fields, without the conversions the setters apply to
  // the other values.
  g.emission = a.emission;
  g.set_cut_off(a.cutOff);
  g.set_anisotropy(a.anisotropy);
  g.uvScale = a.uvScale;
  g.albedoSlot = slots.albedo;
  g.armSlot = slots.arm;
  g.normalSlot = slots.normal;
  g.emissionSlot = slots.emission;
  g.samplerSlot = slots.sampler;
}

// ---- lights ----

void pack_light(const LightAsset& a, GPULight& g) {
  // `light_fault` returning a text marks a light that cannot be packed.
  if (light_fault(a) != nullptr) {
    // The scene instance leaves such a light out; one added by other means gives no light rather than NaN.
    LightAsset dark;
    // Zero intensity makes the radiance zero whatever the colour. The non-zero direction keeps
    // `normalize` finite.
    dark.type = ELightType::Directional;
    dark.intensity = 0.0f;
    dark.shadow = false;
    dark.data.directional.direction = float3{0.0f, -1.0f, 0.0f};
    pack_light(dark, g);
    return;
  }
  // Intensity is folded into the colour, so the record carries no separate intensity.
  g.radiance = a.color * a.intensity;
  g.set_shadow(a.shadow);
  // Only the fields of the given type are written; a record reused for another type keeps the old
  // values of the others.
  switch (a.type) {
    case ELightType::Directional:
      g.set_type(0);
      // Directional lights store the negated direction, pointing from the surface toward the
      // light. Spot lights, below, keep the light's own direction.
      g.direction = -normalize(a.data.directional.direction);
      break;
    case ELightType::Point:
      g.set_type(1);
      g.position = a.data.point.position;
      g.range = a.data.point.range;
      break;
    case ELightType::Spot:
      g.set_type(2);
      g.direction = normalize(a.data.spot.direction);
      g.position = a.data.spot.position;
      g.range = a.data.spot.range;
      // The asset gives cone angles in degrees; the record holds radians, so 45 becomes 0.7854.
      g.innerAngle = a.data.spot.innerAngle * kDegreesToRadians;
      g.outerAngle = a.data.spot.outerAngle * kDegreesToRadians;
      break;
    case ELightType::Area:
      g.set_type(3);
      g.position = a.data.area.position;
      QOR_LOG_ERROR(kAssertTag, "%s", "Rendering Scene: Light type not supported.");
      break;
    default:
      break;
  }
}

// ---- environment maps ----

void GPUEnvironmentMap::set_multiplier(float m) { multiplierRotation = (multiplierRotation & 0xFFFF0000u) | half_bits(m); }
// Rotation takes the high 16 bits and the multiplier the low 16. Each setter masks the other half,
// so the two can be set in any order.
void GPUEnvironmentMap::set_rotation(float r) { multiplierRotation = (multiplierRotation & 0xFFFFu) | half_bits(r) << 16; }
void GPUEnvironmentMap::set_tint(const float3& t) {
  // The three channels take bytes 0 to 2. The mask keeps the top byte, which the tint does not
  // own.
  tintParallax = (tintParallax & 0xFF000000u) | pack_unorm8(t.x) | pack_unorm8(t.y) << 8 | pack_unorm8(t.z) << 16;
}
float GPUEnvironmentMap::multiplier() const { return half_to_float(uint16_t(multiplierRotation & 0xFFFFu)); }
float GPUEnvironmentMap::rotation() const { return half_to_float(uint16_t(multiplierRotation >> 16)); }
// Decoding divides by 255, so a packed 1.0 comes back as exactly 1.0, but 0.5 comes back as 127 /
// 255 = 0.498.
float3 GPUEnvironmentMap::tint() const {
  return {float(tintParallax & 255u) / 255.0f, float((tintParallax >> 8) & 255u) / 255.0f,
          float((tintParallax >> 16) & 255u) / 255.0f};
}

void pack_environment_map(const EnvironmentMapAsset& a, const EnvironmentMapSlots& slots, const uint8_t* sh54,
                          GPUEnvironmentMap& g) {
  // The rotation is already in radians in the record; it is packed as it is.
  g.set_rotation(a.rotation);
  g.set_multiplier(a.multiplier);
  g.set_tint(a.tint);
  g.radianceSlot = slots.radiance;
  g.prefilteredSlot = slots.prefiltered;
  g.cdfSlot = slots.cdf;
  g.samplerSlot = slots.sampler;
  // Without harmonics, the record's `irradianceSH` keeps whatever it held before.
  if (sh54 != nullptr) std::memcpy(g.irradianceSH, sh54, sizeof(g.irradianceSH));
  g.set_parallax(uint32_t(a.parallax));
  // The box extents, origin and position are packed as halves only for Box parallax; for other
  // modes those arrays are left as they were.
  if (a.parallax == EEnvMapParallax::Box) {
    const float3* triples[3] = {&a.parallaxBoxExtent, &a.parallaxBoxCaptureOrigin, &a.parallaxBoxWorldPosition};
    uint16_t* out[3] = {g.boxExtent, g.captureOrigin, g.worldPosition};
    for (int i = 0; i < 3; ++i) {
      out[i][0] = float_to_half(triples[i]->x);
      out[i][1] = float_to_half(triples[i]->y);
      out[i][2] = float_to_half(triples[i]->z);
    }
  }
}

// ---- light fields ----

ChunkData make_chunk_data(const LightFieldAsset& f) {
  ChunkData c;
  c.rotation = quaternion_to_float3x3(f.rotation);
  const float3x3 s(f.scale.x, 0.0f, 0.0f, 0.0f, f.scale.y, 0.0f, 0.0f, 0.0f, f.scale.z);
  // Holds the diagonal scale multiplied by the rotation, next to the plain rotation and the scale
  // vector.
  c.scaleRotation = mul(s, c.rotation);
  c.scale = f.scale;
  return c;
}

void transform_splat(const LightFieldAsset& f, uint32_t fieldIndex, GaussianSplat& s) {
  // The same order as the voxel grid: scale, then rotate, then translate by the field's position.
  s.position = rotate(f.scale * s.position, f.rotation) + f.position;
  // `fieldIndex` is the field's index among all the scene's light fields, the same index the chunk
  // record uses.
  s.instanceIndex = fieldIndex;
  const float tint[3] = {f.tint.x, f.tint.y, f.tint.z};
  // The first coefficient is tinted around an offset of √π: (c + √π) · t − √π. For c = 0 and t =
  // 0.5, that gives 1.7725 · 0.5 − 1.7725 = −0.886. Higher coefficients are simply multiplied by
  // the tint.
  for (int ch = 0; ch < 3; ++ch)
    s.sh[0][ch] = float_to_half((half_to_float(s.sh[0][ch]) + kSqrtPi) * tint[ch] - kSqrtPi);
  for (int k = 1; k < 16; ++k)
    for (int ch = 0; ch < 3; ++ch) s.sh[k][ch] = float_to_half(half_to_float(s.sh[k][ch]) * tint[ch]);
}

VoxelLightFieldProperties make_voxel_light_field_properties(const LightFieldAsset& f, const VoxelOctree& o) {
  VoxelLightFieldProperties p{};
  // Grid space: the root cube as [0, 1]^3. Its corner, in the field's own space, is centre - edge / 2; the
  // field's scale and rotation apply to that corner as to every other grid point.
  const float3 corner = o.mCenter - float3(o.mExtent * 0.5f);
  const float3 translation = rotate(f.scale * corner, f.rotation) + f.position;
  // Scaling by `scale * mExtent` stretches the unit grid cube to the octree's edge length.
  p.gridToWorld = float4x4_from_trs(translation, f.rotation, f.scale * o.mExtent);
  p.worldToGrid = inverse(p.gridToWorld);
  p.zero0 = 0;
  p.sixteen = 16;
  // A stored 0..255 code maps to code · valueScale + valueOffset. With a minimum of 0 and a
  // maximum of 51, the scale is 0.2, so code 255 gives 51.
  p.valueScale = (o.mMaxValue - o.mMinValue) / 255.0f;
  p.valueOffset = o.mMinValue;
  p.cellSize = o.mExtent;
  p.param = o.mLightFieldParam;
  p.tint = f.tint;
  return p;
}

// ---- SceneLights ----

SceneLights::SceneLights(Allocator* allocator)
    : mAllocator(allocator), mLights(allocator), mEnvironmentMaps(allocator) {}

// The sampler request is held until `shutdown` releases it. Without an asset database, the device
// is still stored but no sampler is requested.
void SceneLights::startup(GraphicsDevice* device) {
  mDevice = device;
  AssetDB* db = AssetDB::get();
  if (db == nullptr) return;
  mSampler = db->request_asset("linear_clamp_sampler", EAssetType::Sampler, -1, kEmptyAssetPayload, 0, true);
}

bool SceneLights::build(const SceneInstance& scene, TextureManager& textures) {
  bool ok = true;
  const uint32_t lightCount = scene.light_count();
  // A failed resize leaves no light records. The environment maps are still built, and the result
  // reports the failure.
  if (!mLights.resize(lightCount)) {
    QOR_LOG_ERROR(kTag, "Rendering Scene: out of memory for %u light records.", lightCount);
    mLights.shrink(0);  // no stale records of an earlier build
    ok = false;
  }
  LightNode* const* lights = scene.lights();
  // The loop bound is the vector's size, so after a failed resize no light is packed.
  for (uint32_t i = 0; i < mLights.size(); ++i) pack_light(lights[i]->asset, mLights.data()[i]);

  const uint32_t mapCount = scene.environment_map_count();
  if (!mEnvironmentMaps.resize(mapCount)) {
    QOR_LOG_ERROR(kTag, "Rendering Scene: out of memory for %u environment-map records.", mapCount);
    mEnvironmentMaps.shrink(0);
    ok = false;
  }
  // The database is only fetched when there are maps to resolve.
  AssetDB* db = mEnvironmentMaps.size() > 0 ? AssetDB::get() : nullptr;
  EnvironmentMapNode* const* maps = scene.environment_maps();
  for (uint32_t i = 0; i < mEnvironmentMaps.size(); ++i) {
    const EnvironmentMapAsset& a = maps[i]->asset;
    EnvironmentMapSlots slots;
    const uint8_t* sh = nullptr;
    // A map with no texture packs the default slots silently. A texture that is not a loaded IBL
    // is logged and also packs the default slots.
    if (a.texture != 0) {
      const AssetInfo* info = ready_info(db, a.texture);
      if (info == nullptr || info->type != EAssetType::Ibl) {
        QOR_LOG_ERROR(kAssertTag, "Failed to load asset: %s", asset_text(a.texture));
      } else {
        const IblAsset* ibl = static_cast<const IblAsset*>(info->payload.data);
        slots.radiance = textures.texture_2d_slot(ibl->radiance);
        slots.prefiltered = textures.texture_2d_slot(ibl->prefiltered);
        slots.cdf = textures.cdf_slot(a.texture);
        slots.sampler = textures.sampler_slot(mSampler);
        // Harmonics shorter than the record's array are ignored rather than partly copied.
        if (ibl->sh.size() >= sizeof(GPUEnvironmentMap::irradianceSH)) sh = ibl->sh.data();
      }
    }
    pack_environment_map(a, slots, sh, mEnvironmentMaps.data()[i]);
  }
  return ok;
}

void SceneLights::upload(CommandBuffer* cmd) {
  if (mDevice == nullptr) {
    QOR_LOG_ERROR(kTag, "Rendering Scene: the lights are uploaded before startup.");
    return;
  }
  const uint64_t L = mLights.size(), N = mEnvironmentMaps.size();
  // Each recreation destroys the old buffer first. On failure the byte size drops to 0, so the
  // next upload tries again.
  auto recreate = [this](GraphicsBuffer*& buffer, uint64_t& bytes, uint64_t size, uint32_t stride, EBufferType type,
                         const char* name) {
    if (buffer != nullptr) destroy_buffer(buffer);
    buffer = create_buffer(mDevice, size, stride, type, 0, name);
    bytes = buffer != nullptr ? size : 0;
  };
  // With no records, this only makes sure one-record buffers exist. No copy is recorded.
  if (L == 0 && N == 0) {
    if (mLightBuffer == nullptr) recreate(mLightBuffer, mLightBufferBytes, 64, 64, EBufferType::DeviceLocal, "Lights");
    if (mEnvBuffer == nullptr) recreate(mEnvBuffer, mEnvBufferBytes, 100, 100, EBufferType::DeviceLocal, "Env Lights");
    return;
  }
  // The sizes needed, counting at least one record of each kind. For example, L = 3 and N = 0 give
  // c = 192 and d = 100.
  const uint64_t c = 64 * (L > 1 ? L : 1);
  const uint64_t d = 100 * (N > 1 ? N : 1);
  if (mUpdateBufferBytes < c + d)
    recreate(mUpdateBuffer, mUpdateBufferBytes, 64 * L + 100 * N + kSpareBytes, 64, EBufferType::Upload, "Update Buffer");
  // Device buffers get slack: for L = 3 they are 64 · 3 + 512 = 704 bytes, room for 11 lights
  // before they are made again. The environment-map buffer grows in the same way, by 200 bytes.
  if (mLightBufferBytes < c) recreate(mLightBuffer, mLightBufferBytes, 64 * L + 512, 64, EBufferType::DeviceLocal, "Lights");
  if (mEnvBufferBytes < d) recreate(mEnvBuffer, mEnvBufferBytes, 100 * N + 200, 100, EBufferType::DeviceLocal, "Env Lights");
  if (mUpdateBuffer == nullptr || mLightBuffer == nullptr || mEnvBuffer == nullptr) return;  // reported by gfx
  // Each copy moves exactly its records: the buffers only grow, so they may have been sized for other counts,
  // and a copy of a whole destination could then read past the staging buffer.
  if (L > 0) {
    set_buffer_data(mUpdateBuffer, mLights.data(), 64 * L, 0);
    cmdb_copy_buffer(cmd, mUpdateBuffer, 0, mLightBuffer, 0, 64 * L);
  }
  if (N > 0) {
    // Environment records sit after the light region, at offset c. With L = 0 and N = 2, they
    // occupy bytes 64 to 264 of the staging buffer.
    set_buffer_data(mUpdateBuffer, mEnvironmentMaps.data(), 100 * N, c);
    cmdb_copy_buffer(cmd, mUpdateBuffer, c, mEnvBuffer, 0, 100 * N);
  }
}

// Drops the records but keeps the buffers and the sampler, so a later build and upload reuse them.
void SceneLights::clear() {
  mLights.shrink(0);
  mEnvironmentMaps.shrink(0);
}

// Zeroing the sizes makes the next upload recreate every buffer.
void SceneLights::release() {
  for (GraphicsBuffer** b : {&mUpdateBuffer, &mLightBuffer, &mEnvBuffer}) {
    if (*b != nullptr) destroy_buffer(*b);
    *b = nullptr;
  }
  mUpdateBufferBytes = mLightBufferBytes = mEnvBufferBytes = 0;
}

// Records, then buffers, then the sampler request taken in `startup`.
void SceneLights::shutdown() {
  clear();
  release();
  if (mSampler != 0) {
    if (AssetDB* db = AssetDB::get()) db->release_asset(mSampler, true);
  }
  mSampler = 0;
}

// ---- SplatFields ----

namespace {

// The splat record of a Ready gaussian-field asset, or null after the report.
const GaussianSplatAsset* ready_splats(AssetDB* db, AssetId id, const char* report) {
  // `report` is a format string with one %s, which receives the asset's text.
  const AssetInfo* info = ready_info(db, id);
  if (info == nullptr || info->type != EAssetType::GaussianField) {
    QOR_LOG_ERROR(kAssertTag, report, asset_text(id));
    return nullptr;
  }
  return static_cast<const GaussianSplatAsset*>(info->payload.data);
}

// Only the asset's kind is checked, so fields of other kinds are skipped without a report;
// readiness is left to `ready_splats`.
bool is_gaussian_field(AssetDB* db, AssetId id) {
  return db != nullptr && db->get_asset_info(id)->type == EAssetType::GaussianField;
}

}  // namespace

void SplatFields::build(const SceneInstance& scene) {
  // Every build starts from no buffers and zero counts, so a failed build leaves nothing to
  // upload.
  release();
  if (mDevice == nullptr) {
    QOR_LOG_ERROR(kTag, "Rendering Scene: the splat fields are built before startup.");
    return;
  }
  AssetDB* db = AssetDB::get();
  LightFieldNode* const* fields = scene.light_fields();
  const uint32_t F = scene.light_field_count();
  // 1. Count in 64 bits; a field that is not Ready counts nothing, and the total stays a 32-bit count.
  uint64_t P = 0;
  // `ready_splats` runs in both passes, so a field that is not Ready is reported once in each
  // pass.
  for (uint32_t j = 0; j < F; ++j) {
    const AssetId id = fields[j]->asset.uri;
    if (!is_gaussian_field(db, id)) continue;
    const GaussianSplatAsset* splats = ready_splats(db, id, "Failed to load uri: %s");
    if (splats == nullptr) continue;
    // A field that would push the total past the 32-bit limit is skipped, but smaller fields after
    // it are still counted.
    if (P + splats->mSplats.size() > UINT32_MAX) {
      QOR_LOG_ERROR(kTag, "Rendering Scene: more than 2^32 - 1 splats; %s is left out.", asset_text(id));
      continue;
    }
    P += splats->mSplats.size();
  }
  mSplatCount = static_cast<uint32_t>(P);
  mLightFieldCount = F;
  // At least one record's bytes each, so that buffers are created even with no splats or fields.
  // For example, P = 0 gives 144 bytes.
  mSplatBytes = 144 * (P > 1 ? P : 1);
  mChunkBytes = 84 * uint64_t(F > 1 ? F : 1);

  // 4 (buffers first, so the records go straight into the mapped staging memory without a scratch copy).
  mSplatBuffer = create_buffer(mDevice, mSplatBytes, 144, EBufferType::DeviceLocal, 0, "");
  mChunkBuffer = create_buffer(mDevice, mChunkBytes, 84, EBufferType::DeviceLocal, 0, "");
  // The staging buffer holds splats first, then chunks at offset `mSplatBytes`, matching the two
  // copies in `upload`.
  mStaging = create_buffer(mDevice, mSplatBytes + mChunkBytes, 4, EBufferType::Upload, 0, "");
  uint8_t* mapped = mStaging != nullptr ? static_cast<uint8_t*>(map_buffer(mStaging)) : nullptr;
  if (mSplatBuffer == nullptr || mChunkBuffer == nullptr || mapped == nullptr) {
    QOR_LOG_ERROR(kTag, "Rendering Scene: the splat buffers could not be made.");
    if (mapped != nullptr) unmap_buffer(mStaging);
    release();
    return;
  }
  // Zeroing leaves the chunks of skipped or non-splat fields and any unused splat room as zeros.
  std::memset(mapped, 0, mSplatBytes + mChunkBytes);
  // 2, 3. Chunks per field (zero for other kinds), splats transformed and tinted in field order.
  auto* out = reinterpret_cast<GaussianSplat*>(mapped);
  auto* chunks = reinterpret_cast<ChunkData*>(mapped + mSplatBytes);
  uint64_t o = 0;
  for (uint32_t j = 0; j < F; ++j) {
    const LightFieldAsset& a = fields[j]->asset;
    if (!is_gaussian_field(db, a.uri)) continue;
    const GaussianSplatAsset* splats = ready_splats(db, a.uri, "Failed to load texture: %s");
    if (splats == nullptr) continue;
    const uint32_t count = splats->mSplats.size();
    // A field whose splats would run past the counted total is skipped here too, keeping every
    // write inside the mapped splat region.
    if (o + count > P) continue;  // left out by the count above
    chunks[j] = make_chunk_data(a);
    std::memcpy(static_cast<void*>(out + o), splats->mSplats.data(), uint64_t(count) * sizeof(GaussianSplat));
    for (uint32_t k = 0; k < count; ++k) transform_splat(a, j, out[o + k]);
    o += count;
  }
  unmap_buffer(mStaging);
}

void SplatFields::upload(CommandBuffer* cmd) {
  // After a successful build the staging buffer stays, so each call records the same two copies
  // again.
  if (mStaging == nullptr) return;
  cmdb_copy_buffer(cmd, mStaging, 0, mSplatBuffer, 0, mSplatBytes);
  cmdb_copy_buffer(cmd, mStaging, mSplatBytes, mChunkBuffer, 0, mChunkBytes);
}

// Destroys every buffer and zeroes the counts, so `upload` does nothing until the next build.
void SplatFields::release() {
  for (GraphicsBuffer** b : {&mStaging, &mSplatBuffer, &mChunkBuffer}) {
    if (*b != nullptr) destroy_buffer(*b);
    *b = nullptr;
  }
  mSplatCount = mLightFieldCount = 0;
  mSplatBytes = mChunkBytes = 0;
}

// ---- VoxelLightField ----

void VoxelLightField::build(const SceneInstance& scene) {
  // Only the first field of the SparseGrid type is used; a scene without one simply leaves the
  // field released.
  release();
  const LightFieldNode* node = nullptr;
  for (uint32_t j = 0; j < scene.light_field_count() && node == nullptr; ++j)
    if (scene.light_fields()[j]->asset.type == ELightFieldType::SparseGrid) node = scene.light_fields()[j];
  if (node == nullptr) return;
  if (mDevice == nullptr) {
    QOR_LOG_ERROR(kTag, "Rendering Scene: the voxel light field is built before startup.");
    return;
  }
  const AssetInfo* info = ready_info(AssetDB::get(), node->asset.uri);
  if (info == nullptr || info->type != EAssetType::SparseGrid) {
    QOR_LOG_ERROR(kAssertTag, "Failed to load uri: %s", asset_text(node->asset.uri));
    return;
  }
  const VoxelOctree* octree = static_cast<const VoxelOctree*>(info->payload.data);
  // Nodes are 8 bytes each and voxels 104 each, staged back to back with the voxels at offset
  // `mNodeBytes`.
  const uint64_t n = octree->mNodes.size(), v = octree->mVoxels.size();
  if (n == 0) {
    QOR_LOG_ERROR(kTag, "Rendering Scene: the voxel light field %s has no octree nodes.", asset_text(node->asset.uri));
    return;
  }
  mNodeBytes = 8 * n;
  mVoxelBytes = 104 * v;
  // For example, v = 0 still makes a 104-byte voxel buffer, but nothing is staged or copied into
  // it.
  const uint64_t voxelBufferBytes = mVoxelBytes > 0 ? mVoxelBytes : 104;  // a binding needs a buffer
  mStaging = create_buffer(mDevice, mNodeBytes + mVoxelBytes, 4, EBufferType::Upload, 0, "VLF Octree Upload");
  mNodeBuffer = create_buffer(mDevice, mNodeBytes, 8, EBufferType::DeviceLocal, 0, "VLF Octree Nodes GPU");
  mVoxelBuffer = create_buffer(mDevice, voxelBufferBytes, 104, EBufferType::DeviceLocal, 0, "VLF Voxel Data GPU");
  if (mStaging == nullptr || mNodeBuffer == nullptr || mVoxelBuffer == nullptr) {
    QOR_LOG_ERROR(kTag, "Rendering Scene: the voxel light-field buffers could not be made.");
    release();
    return;
  }
  set_buffer_data(mStaging, octree->mNodes.data(), mNodeBytes, 0);
  if (mVoxelBytes > 0) set_buffer_data(mStaging, octree->mVoxels.data(), mVoxelBytes, mNodeBytes);
  mOctree = octree;
  // Set only after every buffer was made and filled, so a failed build leaves `mPresent` at 0.
  mPresent = 1;
  mProperties = make_voxel_light_field_properties(node->asset, *octree);
}

void VoxelLightField::upload(CommandBuffer* cmd) {
  // Records nothing unless the last build succeeded. The voxel copy is left out when the octree
  // has no voxels.
  if (mOctree == nullptr || mStaging == nullptr) return;
  cmdb_copy_buffer(cmd, mStaging, 0, mNodeBuffer, 0, mNodeBytes);
  if (mVoxelBytes > 0) cmdb_copy_buffer(cmd, mStaging, mNodeBytes, mVoxelBuffer, 0, mVoxelBytes);
}

// Clears the octree pointer and the properties as well, so nothing from the previous field
// outlives a rebuild.
void VoxelLightField::release() {
  for (GraphicsBuffer** b : {&mStaging, &mNodeBuffer, &mVoxelBuffer}) {
    if (*b != nullptr) destroy_buffer(*b);
    *b = nullptr;
  }
  mPresent = 0;
  mOctree = nullptr;
  mProperties = {};
  mNodeBytes = mVoxelBytes = 0;
}

}  // namespace qor
