// GPU scene records: the packed records through which the shaders see materials, lights, environment maps,
// gaussian-splat light fields and the voxel light field, their packers, and the three owners of the light
// and light-field GPU buffers (SceneLights, SplatFields, VoxelLightField).
//
// Packing rules: little-endian; halves from float_to_half; unorm8(x) keeps the low 8 bits of trunc(x x 255),
// no clamping, computed through a signed 64-bit value (NaN gives 0, values past the 64-bit range saturate
// first); slots come from the TextureManager, 0xFFFFFFFF = none. Setters write only their own bits.
//
// Rules of use: main thread only. build reads the SceneInstance and the asset database; upload records copies
// into the caller's command buffer, which the caller submits. Assets that are not Ready contribute nothing
// (reported), never a read of an absent payload. All byte sizes are computed in 64 bits.
#pragma once

#include <cstddef>
#include <cstdint>

#include "assets/asset_types.h"
#include "core/allocator.h"
#include "core/math_types.h"
#include "core/scene_assets.h"
#include "core/vector.h"
#include "gfx/graphics_types.h"

namespace qor {

class SceneInstance;
class TextureManager;
class VoxelOctree;

inline constexpr uint32_t kNoSlot = 0xFFFFFFFFu;

// The low 8 bits of trunc(x x 255), through int64 (NaN 0, saturating outside the int64 range).
uint32_t pack_unorm8(float x);
// trunc(min(1, max(0, 0.5 a + 0.5)) x 255); NaN gives 0.
uint32_t pack_anisotropy_byte(float a);

// ---- GPUMaterial (64 bytes, "_MaterialBuffer") ----
struct GPUMaterial {
  uint32_t flags;          // 0: opacity; 1: clipping; 2: sidedness; 3-4: normal mode; 5: features
  uint32_t albedo;         // unorm8 R, G, B, A from the low byte up
  float3 emission;
  uint32_t surface;        // unorm8 roughness, metalness, cut-off, then the anisotropy byte
  uint32_t reserved0;
  uint32_t albedoSlot;
  uint32_t armSlot;
  uint32_t normalSlot;
  uint32_t emissionSlot;
  uint32_t samplerSlot;
  float2 uvScale;
  uint32_t reserved1[2];

  void set_opacity(uint32_t v) { flags = (flags & ~1u) | (v << 0); }
  void set_clipping(uint32_t v) { flags = (flags & ~2u) | (v << 1); }
  void set_sidedness(uint32_t v) { flags = (flags & ~4u) | (v << 2); }
  void set_normal_mode(uint32_t v) { flags = (flags & ~0x18u) | (v << 3); }
  void set_features(uint32_t v) { flags = (flags & ~0x20u) | (v << 5); }
  void set_albedo(const float4& c) {
    albedo = pack_unorm8(c.x) | pack_unorm8(c.y) << 8 | pack_unorm8(c.z) << 16 | pack_unorm8(c.w) << 24;
  }
  void set_roughness(float v) { surface = (surface & ~0xFFu) | pack_unorm8(v); }
  void set_metalness(float v) { surface = (surface & ~0xFF00u) | pack_unorm8(v) << 8; }
  void set_cut_off(float v) { surface = (surface & ~0xFF0000u) | pack_unorm8(v) << 16; }
  void set_anisotropy(float v) { surface = (surface & 0x00FFFFFFu) | pack_anisotropy_byte(v) << 24; }

  uint32_t opacity() const { return flags & 1u; }
  uint32_t clipping() const { return (flags >> 1) & 1u; }
  uint32_t sidedness() const { return (flags >> 2) & 1u; }
  uint32_t normal_mode() const { return (flags >> 3) & 3u; }
  uint32_t features() const { return (flags >> 5) & 1u; }
  float4 albedo_color() const {
    return {float(albedo & 255u) / 255.0f, float((albedo >> 8) & 255u) / 255.0f,
            float((albedo >> 16) & 255u) / 255.0f, float(albedo >> 24) / 255.0f};
  }
  float roughness() const { return float(surface & 255u) / 255.0f; }
  float metalness() const { return float((surface >> 8) & 255u) / 255.0f; }
  float cut_off() const { return float((surface >> 16) & 255u) / 255.0f; }
  float anisotropy() const { return float(surface >> 24) / 127.5f - 1.0f; }
};
static_assert(sizeof(GPUMaterial) == 64 && offsetof(GPUMaterial, emission) == 8 &&
                  offsetof(GPUMaterial, surface) == 20 && offsetof(GPUMaterial, albedoSlot) == 28 &&
                  offsetof(GPUMaterial, samplerSlot) == 44 && offsetof(GPUMaterial, uvScale) == 48,
              "GPUMaterial layout");

// Texture and sampler slots of a material, as the TextureManager gave them.
struct MaterialSlots {
  uint32_t albedo = kNoSlot;
  uint32_t arm = kNoSlot;
  uint32_t normal = kNoSlot;
  uint32_t emission = kNoSlot;
  uint32_t sampler = kNoSlot;
};

// Copies into `base` the fields the override's property mask selects; the base's own mask is kept.
void merge_material_override(MaterialAsset& base, const MaterialAsset& override_);
// The slots of the material's four textures and its sampler, requested from the texture manager (in that
// order, so first requests number them as the scene meets them).
MaterialSlots request_material_slots(const MaterialAsset& material, TextureManager& textures);
// Writes every field of `out` from the material and the slots; reserved words keep what they held.
void pack_material(const MaterialAsset& material, const MaterialSlots& slots, GPUMaterial& out);

// ---- GPULight (64 bytes, "_LightBuffer") ----
struct GPULight {
  uint32_t flags;     // 0-2: type (0 directional, 1 point, 2 spot, 3 area); 3: casts shadows
  float3 radiance;    // colour x intensity
  float3 direction;   // directional: towards the light; spot: along the cone
  float3 position;
  float range;
  float innerAngle;   // radians
  float outerAngle;   // radians
  uint32_t reserved[3];

  void set_type(uint32_t t) { flags = (flags & ~7u) | (t & 7u); }
  void set_shadow(bool s) { flags = (flags & ~8u) | (s ? 8u : 0u); }
  uint32_t type() const { return flags & 7u; }
  bool shadow() const { return (flags & 8u) != 0; }
};
static_assert(sizeof(GPULight) == 64 && offsetof(GPULight, direction) == 16 && offsetof(GPULight, position) == 28 &&
                  offsetof(GPULight, range) == 40 && offsetof(GPULight, outerAngle) == 48,
              "GPULight layout");

// Updates the record in place from the light (fields its type does not write keep their value). An area
// light writes its type and position only and is reported ("Rendering Scene: Light type not supported.").
// A light the renderer cannot use (light_fault, scene_value_limits.h) packs as a dark directional light.
void pack_light(const LightAsset& light, GPULight& out);

// ---- GPUEnvironmentMap (100 bytes, "_EnvMapDataBuffer") ----
struct GPUEnvironmentMap {
  uint32_t multiplierRotation;  // low: half multiplier; high: half rotation (radians)
  uint32_t tintParallax;        // 0-23: unorm8 tint R, G, B; 24-31: parallax
  uint32_t radianceSlot;
  uint32_t prefilteredSlot;
  uint32_t cdfSlot;
  uint32_t samplerSlot;
  uint16_t boxExtent[3];
  uint16_t captureOrigin[3];
  uint16_t worldPosition[3];
  uint16_t reserved0;
  uint16_t irradianceSH[27];    // nine RGB coefficients
  uint16_t reserved1;

  void set_multiplier(float m);
  void set_rotation(float radians);
  void set_tint(const float3& t);
  void set_parallax(uint32_t p) { tintParallax = (tintParallax & 0x00FFFFFFu) | (p << 24); }
  float multiplier() const;
  float rotation() const;
  float3 tint() const;
  uint32_t parallax() const { return tintParallax >> 24; }
};
static_assert(sizeof(GPUEnvironmentMap) == 100 && offsetof(GPUEnvironmentMap, boxExtent) == 24 &&
                  offsetof(GPUEnvironmentMap, captureOrigin) == 30 && offsetof(GPUEnvironmentMap, worldPosition) == 36 &&
                  offsetof(GPUEnvironmentMap, irradianceSH) == 44,
              "GPUEnvironmentMap layout");

// Packs an environment map into `out` in place; `iblPresent` with the IBL's slots and its 54 SH bytes, or
// none (slots 0xFFFFFFFF, SH untouched).
struct EnvironmentMapSlots {
  uint32_t radiance = kNoSlot;
  uint32_t prefiltered = kNoSlot;
  uint32_t cdf = kNoSlot;
  uint32_t sampler = kNoSlot;
};
void pack_environment_map(const EnvironmentMapAsset& map, const EnvironmentMapSlots& slots, const uint8_t* sh54,
                          GPUEnvironmentMap& out);

// ---- Light-field records ----
// ChunkData (84 bytes, "_ChunkDataBuffer"): diag(scale) x R, R, scale.
struct ChunkData {
  float3x3 scaleRotation;
  float3x3 rotation;
  float3 scale;
};
static_assert(sizeof(ChunkData) == 84, "ChunkData layout");
ChunkData make_chunk_data(const LightFieldAsset& field);

// Transforms and tints one splat (144 bytes, the GaussianSplat layout) in place and stamps the field index.
struct GaussianSplat;
void transform_splat(const LightFieldAsset& field, uint32_t fieldIndex, GaussianSplat& splat);

// VoxelLightFieldProperties (176 bytes, "_VoxelLightFieldPropertiesCB"). Grid space is the octree's root cube
// scaled to [0, 1]^3: grid-to-world is the light field's transform applied to the root cube (its corner at
// centre - edge / 2, edge length `cellSize`).
struct VoxelLightFieldProperties {
  float4x4 worldToGrid;
  float4x4 gridToWorld;
  uint32_t zero0;
  uint32_t sixteen;
  float valueScale;   // (max - min) / 255
  float valueOffset;  // min
  float cellSize;     // edge length of the octree's root cube
  int32_t param;      // the octree's integer parameter
  uint32_t zero1[2];
  float3 tint;
  uint32_t zero2;
};
static_assert(sizeof(VoxelLightFieldProperties) == 176 && offsetof(VoxelLightFieldProperties, zero0) == 128 &&
                  offsetof(VoxelLightFieldProperties, param) == 148 && offsetof(VoxelLightFieldProperties, tint) == 160,
              "VoxelLightFieldProperties layout");
VoxelLightFieldProperties make_voxel_light_field_properties(const LightFieldAsset& field, const VoxelOctree& octree);

// ---- SceneLights: the "Lights" and "Env Lights" buffers and their staging buffer ----
class SceneLights {
 public:
  static constexpr uint64_t kSpareBytes = 712;

  explicit SceneLights(Allocator* allocator);
  ~SceneLights() = default;
  SceneLights(const SceneLights&) = delete;
  SceneLights& operator=(const SceneLights&) = delete;

  // Stores the device and requests the "linear_clamp_sampler" asset.
  void startup(GraphicsDevice* device);
  // Packs one record per light and environment-map node; records are updated in place. False (after an
  // ERROR) when a record list cannot grow to its node count: that list is then empty.
  bool build(const SceneInstance& scene, TextureManager& textures);
  // Grows the buffers when needed, writes the records into the staging buffer and records their copies.
  void upload(CommandBuffer* cmd);
  void clear();
  void release();
  void shutdown();

  uint32_t light_count() const { return mLights.size(); }
  // The records whose light casts shadows.
  uint32_t shadow_light_count() const {
    uint32_t n = 0;
    for (const GPULight& light : mLights) n += light.shadow() ? 1u : 0u;
    return n;
  }
  uint32_t environment_map_count() const { return mEnvironmentMaps.size(); }
  GraphicsBuffer* light_buffer() const { return mLightBuffer; }
  GraphicsBuffer* environment_map_buffer() const { return mEnvBuffer; }

  Allocator* mAllocator;
  GraphicsDevice* mDevice = nullptr;
  Vector<GPULight> mLights;
  Vector<GPUEnvironmentMap> mEnvironmentMaps;
  AssetId mSampler = 0;
  GraphicsBuffer* mLightBuffer = nullptr;
  GraphicsBuffer* mEnvBuffer = nullptr;
  GraphicsBuffer* mUpdateBuffer = nullptr;
  uint64_t mLightBufferBytes = 0;
  uint64_t mEnvBufferBytes = 0;
  uint64_t mUpdateBufferBytes = 0;
};

// ---- SplatFields: every gaussian-field light field's splats, transformed, plus one chunk per field ----
class SplatFields {
 public:
  explicit SplatFields(Allocator* allocator) : mAllocator(allocator) {}
  ~SplatFields() = default;
  SplatFields(const SplatFields&) = delete;
  SplatFields& operator=(const SplatFields&) = delete;

  void startup(GraphicsDevice* device) { mDevice = device; }
  void build(const SceneInstance& scene);
  void upload(CommandBuffer* cmd);
  void release();

  uint32_t splat_count() const { return mSplatCount; }
  uint32_t light_field_count() const { return mLightFieldCount; }
  GraphicsBuffer* splat_buffer() const { return mSplatBuffer; }
  GraphicsBuffer* chunk_buffer() const { return mChunkBuffer; }

  Allocator* mAllocator;
  GraphicsDevice* mDevice = nullptr;
  uint32_t mSplatCount = 0;
  uint32_t mLightFieldCount = 0;
  GraphicsBuffer* mStaging = nullptr;
  GraphicsBuffer* mSplatBuffer = nullptr;
  GraphicsBuffer* mChunkBuffer = nullptr;
  uint64_t mSplatBytes = 0;  // 144 max(P, 1)
  uint64_t mChunkBytes = 0;  // 84 max(F, 1)
};

// ---- VoxelLightField: the octree of the scene's first sparse-grid light field ----
class VoxelLightField {
 public:
  explicit VoxelLightField(Allocator* allocator) : mAllocator(allocator) {}
  ~VoxelLightField() = default;
  VoxelLightField(const VoxelLightField&) = delete;
  VoxelLightField& operator=(const VoxelLightField&) = delete;

  void startup(GraphicsDevice* device) { mDevice = device; }
  void build(const SceneInstance& scene);
  void upload(CommandBuffer* cmd);
  void release();
  void shutdown() { release(); }

  bool is_present() const { return mPresent != 0; }
  const VoxelLightFieldProperties& properties() const { return mProperties; }
  GraphicsBuffer* node_buffer() const { return mNodeBuffer; }
  GraphicsBuffer* voxel_buffer() const { return mVoxelBuffer; }

  Allocator* mAllocator;
  GraphicsDevice* mDevice = nullptr;
  const VoxelOctree* mOctree = nullptr;
  VoxelLightFieldProperties mProperties{};
  uint32_t mPresent = 0;
  GraphicsBuffer* mStaging = nullptr;
  GraphicsBuffer* mNodeBuffer = nullptr;
  GraphicsBuffer* mVoxelBuffer = nullptr;
  uint64_t mNodeBytes = 0;   // 8 n
  uint64_t mVoxelBytes = 0;  // 104 v
};

}  // namespace qor
