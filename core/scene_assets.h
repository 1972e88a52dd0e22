// The scene asset records: one SceneAsset holding six arrays of instances, lights, cameras, environment
// maps, animations (each with its frames) and light fields, plus the CameraProfileAsset that cameras name by
// path. They are plain records with fixed layouts (pinned below) shared with the Python bindings and the
// asset database; defaults are default member initialisers, so Vector::resize creates documented records.
// Text fields are StringIds; a record never owns text. Only SceneAsset and AnimationAsset own storage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/allocator.h"
#include "core/math_types.h"
#include "core/string_cache.h"
#include "core/vector.h"

namespace qor {

// The value of every uuid and targetUUID that has not been assigned.
inline constexpr uint64_t kUnassignedUuid = 0xFFFFFFFFFFFFFFFFull;

enum class EInstanceType : uint32_t { Primitive = 0, DynamicMesh = 1, Mesh = 2, SubScene = 3 };
enum class EPrimitiveType : uint32_t { Plane = 0, Sphere = 1, Cylinder = 2, Capsule = 3, Box = 4 };

// Bits of MaterialAsset::properties; bit n names the n-th field after `properties`.
enum class EMaterialProperty : uint32_t {
  Off = 0,
  Opacity = 1,
  Clipping = 2,
  Sidedness = 4,
  NormalMode = 8,
  Features = 16,
  AlbedoColor = 32,
  Emission = 64,
  PerceptualRoughness = 128,
  Metalness = 256,
  CutOffValue = 512,
  Anisotropy = 1024,
  UVScale = 2048,
  AlbedoTexture = 4096,
  NormalTexture = 8192,
  ArmTexture = 16384,
  EmissionTexture = 32768,
  Sampler = 65536,
};
constexpr uint32_t material_bit(EMaterialProperty p) { return static_cast<uint32_t>(p); }
constexpr bool has_material_bit(uint32_t properties, EMaterialProperty p) {
  return (properties & material_bit(p)) != 0;
}

enum class EMaterialOpacity : uint16_t { Opaque = 0, Transparent = 1 };
enum class EMaterialClipping : uint16_t { Off = 0, On = 1 };
enum class EMaterialSidedness : uint16_t { Single = 0, Double = 1 };
enum class ENormalMode : uint16_t { Flip = 0, Mirror = 1, Off = 2 };
enum class EMaterialFeatures : uint16_t { Standard = 0, Anisotropy = 1 };
enum class ELightType : uint32_t { Directional = 0, Point = 1, Spot = 2, Area = 3, Undefined = 4 };
enum class ELightUnit : uint32_t { Lux = 0, Lumen = 1, Candela = 2, Nit = 3, EV100 = 4 };
enum class EAreaShape : uint32_t { Rectangle = 0, Sphere = 1, Tube = 2, Disc = 3 };
enum class EAntiAliasing : uint32_t { Off = 0, FXAA = 1, SMAA = 2, MSAA_2x = 3, MSAA_4x = 4, MSAA_8x = 5 };
enum class EEnvMapLayout : uint32_t { LongLat = 0, Column = 1, Row = 2, HorizontalCross = 3, VerticalCross = 4 };
enum class EEnvMapParallax : uint32_t { None = 0, Box = 1 };
enum class EAnimationType : uint32_t { Transform = 0, Undefined = 1 };
enum class ELightFieldType : uint32_t { GaussianField = 0, SparseGrid = 1 };
enum class EToneMapper : uint32_t { Off = 0, Reinhard = 1, Neutral = 2, ACES_1_3 = 3, LUT = 4 };

// A physically based material; as an instance override only the fields whose bit is set apply. The texture
// and sampler fields hold interned paths / sampler descriptions in scene records, AssetIds once loaded.
struct MaterialAsset {
  uint32_t properties = 0;  // set of EMaterialProperty bits
  EMaterialOpacity opacity = EMaterialOpacity::Opaque;
  EMaterialClipping clipping = EMaterialClipping::Off;
  EMaterialSidedness sidedness = EMaterialSidedness::Single;
  ENormalMode normalMode = ENormalMode::Flip;
  EMaterialFeatures features = EMaterialFeatures::Standard;
  float4 albedoColor{1.0f, 1.0f, 1.0f, 1.0f};  // linear RGBA
  float3 emission{0.0f, 0.0f, 0.0f};           // linear RGB radiance
  float perceptualRoughness = 1.0f;
  float metalness = 0.0f;
  float cutOff = 0.5f;  // alpha threshold when clipping is on
  float anisotropy = 0.0f;
  float2 uvScale{1.0f, 1.0f};
  StringId albedoTexture = 0;
  StringId normalTexture = 0;
  StringId armTexture = 0;  // ambient occlusion, roughness, metalness
  StringId emissionTexture = 0;
  StringId sampler = 0;  // "<filter>_<mode>" or "default_sampler"
};

struct PrimitiveData {
  EPrimitiveType type;
};
struct DynamicMeshData {
  uint32_t numVertices;
  uint32_t numTriangles;
  bool dynamicConnectivity;  // triangle indices may change every frame
};
struct MeshData {
  StringId uri;  // mesh file
};
struct SubSceneData {
  StringId uri;  // scene file
};

// The type-specific data of an instance; all bytes start at zero.
union InstanceData {
  PrimitiveData primitive;
  DynamicMeshData dynamicMesh;
  MeshData mesh;
  SubSceneData subScene;
  InstanceData() { std::memset(static_cast<void*>(this), 0, sizeof(*this)); }
};

struct InstanceAsset {
  uint64_t uuid = kUnassignedUuid;
  StringId name = 0;
  float3 position{0.0f, 0.0f, 0.0f};
  quaternion rotation{0.0f, 0.0f, 0.0f, 1.0f};
  float3 scale{1.0f, 1.0f, 1.0f};
  EInstanceType type = EInstanceType::Mesh;  // selects the member of `data`
  InstanceData data;
  MaterialAsset matOverride;
  bool enabled = true;
  bool smooth = false;       // generate smooth normals on import
  bool convertAxis = false;  // convert Z-up sources to Y-up on import
};

struct DirectionalLightData {
  float3 direction;
};
struct PointLightData {
  float3 position;
  float range;
};
struct SpotLightData {
  float3 position;
  float range;
  float3 direction;
  float outerAngle;  // cone half-angles, degrees
  float innerAngle;
};
struct AreaLightData {
  float3 position;
  float range;
  quaternion rotation;
  EAreaShape shape;
};

// The type-specific data of a light. All members start at its first byte: position/direction and range
// coincide, the spot direction and outer angle overlay the area rotation, the inner angle the area shape.
// A new block holds (0, 1, 0) in its first float3 and zero everywhere else.
union LightData {
  DirectionalLightData directional;
  PointLightData point;
  SpotLightData spot;
  AreaLightData area;
  LightData() : spot{{0.0f, 1.0f, 0.0f}, 0.0f, {0.0f, 0.0f, 0.0f}, 0.0f, 0.0f} {}
};

struct LightAsset {
  uint64_t uuid = kUnassignedUuid;
  ELightType type = ELightType::Undefined;  // selects the member of `data`
  float3 color{1.0f, 1.0f, 1.0f};
  float intensity = 1.0f;
  ELightUnit unit = ELightUnit::Lux;
  bool shadow = true;
  LightData data;
};

struct CameraAsset {
  uint64_t uuid = kUnassignedUuid;
  float3 position{0.0f, 0.0f, 0.0f};
  quaternion rotation{0.0f, 0.0f, 0.0f, 1.0f};
  uint2 resolution{256, 256};
  float nearPlane = 0.1f;   // the renderer uses it within [0.001, 32768]
  float farPlane = 100.0f;  // the renderer uses at most 65504 (its camera record's half float)
  uint32_t spp = 1;         // samples per pixel of the path tracers; the renderer takes at most 1024 a frame
  bool denoise = false;
  EAntiAliasing antiAliasing = EAntiAliasing::Off;
  StringId cameraProfileURI = 0;
};

struct EnvironmentMapAsset {
  uint64_t uuid = kUnassignedUuid;
  float rotation = 0.0f;  // around the world up axis, radians
  float multiplier = 1.0f;
  float3 tint{1.0f, 1.0f, 1.0f};
  EEnvMapLayout layout = EEnvMapLayout::LongLat;
  StringId texture = 0;
  EEnvMapParallax parallax = EEnvMapParallax::None;
  float3 parallaxBoxExtent{0.0f, 0.0f, 0.0f};
  float3 parallaxBoxCaptureOrigin{0.0f, 0.0f, 0.0f};
  float3 parallaxBoxWorldPosition{0.0f, 0.0f, 0.0f};
};

struct TransformFrameData {
  float3 position{0.0f, 0.0f, 0.0f};
  quaternion rotation{0.0f, 0.0f, 0.0f, 1.0f};
};

struct FrameAsset {
  float timeStamp = 0.0f;  // seconds
  TransformFrameData transform;
};

// A keyframe track. Owns its frame storage on `allocator`; copies are deep. A move copies too and leaves
// the source intact, so a record relocated or handed out never shares frames with another.
struct AnimationAsset {
  Allocator* allocator = nullptr;
  uint64_t uuid = kUnassignedUuid;
  uint64_t targetUUID = kUnassignedUuid;  // uuid of the driven record
  EAnimationType type = EAnimationType::Undefined;
  Vector<FrameAsset> frameArray;

  // Vector::resize of an animation array passes the array's allocator here.
  explicit AnimationAsset(Allocator* a = nullptr) : allocator(a), frameArray(a) {}
  AnimationAsset(const AnimationAsset& other) = default;  // frames are deep-copied by Vector
  AnimationAsset& operator=(const AnimationAsset& other) = default;
  ~AnimationAsset() = default;
};

struct LightFieldAsset {
  uint64_t uuid = kUnassignedUuid;
  StringId uri = 0;
  ELightFieldType type = ELightFieldType::GaussianField;
  float3 position{0.0f, 0.0f, 0.0f};
  quaternion rotation{0.0f, 0.0f, 0.0f, 1.0f};
  float3 scale{1.0f, 1.0f, 1.0f};
  float3 tint{1.0f, 1.0f, 1.0f};
};

// A scene. Every array lives on `allocator`; copies are deep and independent of their source. The arrays
// are released in the order light fields, animations (frames first), environment maps, cameras, lights,
// instances.
struct SceneAsset {
  Allocator* allocator;
  uint32_t version = 0xFFFFFFFFu;  // the reader sets 1
  StringId rootFolder = 0;         // folder of the scene's relative asset paths
  Vector<InstanceAsset> instanceArray;
  Vector<LightAsset> lightArray;
  Vector<CameraAsset> cameraArray;
  Vector<EnvironmentMapAsset> envMapArray;
  Vector<AnimationAsset> animationArray;
  Vector<LightFieldAsset> lightFieldArray;

  // Six empty arrays on `a`; allocates nothing.
  explicit SceneAsset(Allocator* a);
  SceneAsset(const SceneAsset& other) = default;  // every array deep-copied by Vector
  SceneAsset(SceneAsset&& other) noexcept = default;
  SceneAsset& operator=(const SceneAsset& other);
  SceneAsset& operator=(SceneAsset&& other) noexcept;
  ~SceneAsset();

  // Frees every array (in the release order), keeping allocator, version and rootFolder.
  void release_arrays();
};

struct LensOpticalData {
  float fovY = 1.0471976f;  // vertical field of view, radians (60 degrees)
};

struct LensDistortionData {
  float k1 = 0.0f, k2 = 0.0f, k3 = 0.0f;  // radial coefficients
  uint32_t reserved = 0;
  uint64_t distortionLut = 0;  // AssetId of the distortion look-up texture once loaded
};

struct ChromaticAberrationData {
  float lateralRScale = 0.0f;
  float lateralBScale = 0.0f;
};

struct LensVignetteData {
  float strength = 0.0f;
  float k1 = 0.0f, k2 = 0.0f;  // radial polynomial of the occlusion
  float3 tint{1.0f, 1.0f, 1.0f};
};

struct LensData {
  LensOpticalData optical;
  LensDistortionData distortion;
  ChromaticAberrationData chromaticAberration;
  LensVignetteData vignette;
  uint64_t reserved = 0;
};

struct SensorData {
  float sensorHeight = 24.0f;  // millimetres
  uint32_t reserved = 0;
};

struct ColorManagementData {
  EToneMapper toneMapper = EToneMapper::Off;
  StringId lutURI = 0;  // look-up table used by EToneMapper::LUT
};

// Optical and imaging settings of a camera, kept in a file of its own.
struct CameraProfileAsset {
  LensData lens;
  SensorData sensor;
  ColorManagementData colorManagement;
};

// Layouts shared with the bindings and the asset database's payload sizes.
#define QOR_PIN(T, field, offset) static_assert(offsetof(T, field) == (offset), #T "::" #field " moved")
static_assert(sizeof(MaterialAsset) == 112 && alignof(MaterialAsset) == 8);
QOR_PIN(MaterialAsset, opacity, 4);
QOR_PIN(MaterialAsset, features, 12);
QOR_PIN(MaterialAsset, albedoColor, 16);
QOR_PIN(MaterialAsset, perceptualRoughness, 44);
QOR_PIN(MaterialAsset, uvScale, 60);
QOR_PIN(MaterialAsset, albedoTexture, 72);
QOR_PIN(MaterialAsset, sampler, 104);
static_assert(sizeof(InstanceData) == 16);
static_assert(sizeof(InstanceAsset) == 200 && alignof(InstanceAsset) == 8);
QOR_PIN(InstanceAsset, name, 8);
QOR_PIN(InstanceAsset, position, 16);
QOR_PIN(InstanceAsset, rotation, 28);
QOR_PIN(InstanceAsset, scale, 44);
QOR_PIN(InstanceAsset, type, 56);
QOR_PIN(InstanceAsset, data, 64);
QOR_PIN(InstanceAsset, matOverride, 80);
QOR_PIN(InstanceAsset, enabled, 192);
QOR_PIN(InstanceAsset, convertAxis, 194);
static_assert(sizeof(LightData) == 36);
QOR_PIN(SpotLightData, direction, offsetof(AreaLightData, rotation));
QOR_PIN(SpotLightData, outerAngle, offsetof(AreaLightData, rotation) + 12);
QOR_PIN(SpotLightData, innerAngle, offsetof(AreaLightData, shape));
static_assert(sizeof(LightAsset) == 72);
QOR_PIN(LightAsset, type, 8);
QOR_PIN(LightAsset, color, 12);
QOR_PIN(LightAsset, shadow, 32);
QOR_PIN(LightAsset, data, 36);
static_assert(sizeof(CameraAsset) == 72);
QOR_PIN(CameraAsset, resolution, 36);
QOR_PIN(CameraAsset, spp, 52);
QOR_PIN(CameraAsset, antiAliasing, 60);
QOR_PIN(CameraAsset, cameraProfileURI, 64);
static_assert(sizeof(EnvironmentMapAsset) == 80);
QOR_PIN(EnvironmentMapAsset, layout, 28);
QOR_PIN(EnvironmentMapAsset, texture, 32);
QOR_PIN(EnvironmentMapAsset, parallax, 40);
QOR_PIN(EnvironmentMapAsset, parallaxBoxWorldPosition, 68);
static_assert(sizeof(FrameAsset) == 32);
QOR_PIN(FrameAsset, transform, 4);
static_assert(sizeof(AnimationAsset) == 56);
QOR_PIN(AnimationAsset, type, 24);
QOR_PIN(AnimationAsset, frameArray, 32);
static_assert(sizeof(LightFieldAsset) == 72);
QOR_PIN(LightFieldAsset, type, 16);
QOR_PIN(LightFieldAsset, rotation, 32);
QOR_PIN(LightFieldAsset, tint, 60);
static_assert(sizeof(SceneAsset) == 168);
QOR_PIN(SceneAsset, rootFolder, 16);
QOR_PIN(SceneAsset, instanceArray, 24);
QOR_PIN(SceneAsset, lightArray, 48);
QOR_PIN(SceneAsset, cameraArray, 72);
QOR_PIN(SceneAsset, envMapArray, 96);
QOR_PIN(SceneAsset, animationArray, 120);
QOR_PIN(SceneAsset, lightFieldArray, 144);
static_assert(sizeof(LensDistortionData) == 24);
static_assert(sizeof(LensData) == 72);
QOR_PIN(LensData, distortion, 8);
QOR_PIN(LensData, chromaticAberration, 32);
QOR_PIN(LensData, vignette, 40);
QOR_PIN(LensData, reserved, 64);
static_assert(sizeof(CameraProfileAsset) == 96);
QOR_PIN(CameraProfileAsset, sensor, 72);
QOR_PIN(CameraProfileAsset, colorManagement, 80);
#undef QOR_PIN

}  // namespace qor
