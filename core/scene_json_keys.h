// Member names of the scene file, for its reader and writer only: one list per kind of object, each
// expanded into an enumeration of slot indices (the reader's staging order) and the array of names, so a
// name is written once and every count is derived. name(k) gives the writer the text of a key.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string_view>

namespace qor::scene_keys {

#define QOR_SCENE_ROOT_KEYS(X)                                                                        \
  X(kVersion, "version", nullptr)                                                                     \
  X(kRootPath, "asset_root_path", nullptr)                                                            \
  X(kInstances, "instance_array", "instance_array field was not an array.")                          \
  X(kCameras, "camera_array", "camera_entities field was not an array.")                             \
  X(kLights, "light_array", "light_array field was not an array.")                                   \
  X(kEnvMaps, "environment_map_array", "environment_map_array field was not an array.")              \
  X(kAnimations, "animation_array", "animation_array field was not an array.")                       \
  X(kLightFields, "light_field_array", "light_field_array field was not an array.")

#define QOR_SCENE_INSTANCE_KEYS(X)                                                                  \
  X(kInstanceType, "instance_type") X(kPrimitiveType, "primitive_type") X(kNumVertices, "num_vertices") \
  X(kNumTriangles, "num_triangles") X(kDynamicConnectivity, "dynamic_connectivity")                 \
  X(kInstanceUri, "uri") X(kInstanceUuid, "uuid") X(kInstanceName, "name")                          \
  X(kInstancePosition, "position") X(kInstanceRotation, "rotation") X(kInstanceScale, "scale")      \
  X(kSmooth, "smooth") X(kConvertAxis, "convert_axis") X(kMaterialOverride, "material_override")

#define QOR_SCENE_MATERIAL_KEYS(X)                                                                     \
  X(kOpacityType, "opacity_type") X(kCutoff, "cutoff") X(kDoubleSided, "double_sided")                 \
  X(kNormalMode, "normal_mode") X(kAlbedoColor, "albedo_color") X(kOpacity, "opacity")                 \
  X(kEmission, "emission") X(kPerceptualRoughness, "perceptual_roughness") X(kMetalness, "metalness")  \
  X(kCutoffValue, "cutoff_value") X(kAnisotropy, "anisotropy") X(kUvScale, "uv_scale")                 \
  X(kAlbedoTexture, "albedo_texture") X(kNormalTexture, "normal_texture") X(kArmTexture, "arm_texture") \
  X(kEmissionTexture, "emission_texture") X(kSampler, "sampler")

// With what each member's value must be, for the reader's warning about members it could not read.
#define QOR_SCENE_CAMERA_KEYS(X)                                                          \
  X(kCameraUuid, "uuid", "an unsigned 64-bit integer")                                    \
  X(kCameraPosition, "position", "3 numbers a float holds")                               \
  X(kCameraRotation, "rotation", "4 numbers a float holds")                               \
  X(kNearPlane, "near_plane", "a number a float holds")                                   \
  X(kFarPlane, "far_plane", "a number a float holds")                                     \
  X(kResolution, "resolution", "2 unsigned 32-bit integers")                              \
  X(kSpp, "spp", "an unsigned 32-bit integer")                                            \
  X(kDenoise, "denoise", "true or false")                                                 \
  X(kAntiAliasing, "anti_aliasing", "the name of an anti-aliasing mode")                  \
  X(kCameraProfile, "camera_profile", "a text")

#define QOR_SCENE_LIGHT_KEYS(X)                                                                      \
  X(kLightType, "type") X(kDirection, "direction") X(kLightPosition, "position") X(kRange, "range") \
  X(kInnerConeAngle, "inner_cone_angle") X(kOuterConeAngle, "outer_cone_angle")                     \
  X(kLightRotation, "rotation") X(kLightUuid, "uuid") X(kColor, "color") X(kIntensity, "intensity") \
  X(kShadow, "shadow") X(kUnit, "unit")

#define QOR_SCENE_ENV_MAP_KEYS(X)                                                                   \
  X(kEnvUuid, "uuid") X(kEnvRotation, "rotation") X(kMultiplier, "multiplier") X(kEnvTint, "tint") \
  X(kParallax, "parallax") X(kBoxExtent, "parallax_box_extent")                                    \
  X(kBoxCapturePosition, "parallax_box_capture_position")                                          \
  X(kBoxWorldPosition, "parallax_box_world_position") X(kTexture, "texture") X(kLayout, "layout")

#define QOR_SCENE_ANIMATION_KEYS(X) \
  X(kAnimationUuid, "uuid") X(kTargetUuid, "target_uuid") X(kAnimationType, "type") X(kFrameArray, "frame_array")

#define QOR_SCENE_FRAME_KEYS(X) X(kTimeStamp, "time_stamp") X(kFramePosition, "position") X(kFrameRotation, "rotation")

#define QOR_SCENE_LIGHT_FIELD_KEYS(X)                                                             \
  X(kFieldUuid, "uuid") X(kFieldType, "type") X(kFieldPosition, "position")                       \
  X(kFieldRotation, "rotation") X(kFieldScale, "scale") X(kFieldTint, "tint") X(kFieldUri, "uri")

// Expands one list into `enum Name : uint32_t { keys..., Name##Count }`, `k<Name>Names[]` and name().
#define QOR_SCENE_KEY_ENUM(id, text, ...) id,
#define QOR_SCENE_KEY_NAME(id, text, ...) text,
#define QOR_SCENE_KEY_SET(Name, LIST)                                                          \
  enum Name : uint32_t { LIST(QOR_SCENE_KEY_ENUM) Name##Count };                               \
  inline constexpr std::string_view k##Name##Names[] = {LIST(QOR_SCENE_KEY_NAME)};             \
  static_assert(std::size(k##Name##Names) == Name##Count, "one name per key");                 \
  constexpr std::string_view name(Name key) { return k##Name##Names[key]; }

QOR_SCENE_KEY_SET(RootKey, QOR_SCENE_ROOT_KEYS)
QOR_SCENE_KEY_SET(InstanceKey, QOR_SCENE_INSTANCE_KEYS)
QOR_SCENE_KEY_SET(MaterialKey, QOR_SCENE_MATERIAL_KEYS)
QOR_SCENE_KEY_SET(CameraKey, QOR_SCENE_CAMERA_KEYS)
QOR_SCENE_KEY_SET(LightKey, QOR_SCENE_LIGHT_KEYS)
QOR_SCENE_KEY_SET(EnvMapKey, QOR_SCENE_ENV_MAP_KEYS)
QOR_SCENE_KEY_SET(AnimationKey, QOR_SCENE_ANIMATION_KEYS)
QOR_SCENE_KEY_SET(FrameKey, QOR_SCENE_FRAME_KEYS)
QOR_SCENE_KEY_SET(LightFieldKey, QOR_SCENE_LIGHT_FIELD_KEYS)

// Warning when a top-level member is neither an array nor null, by member (null: not an array member).
#define QOR_SCENE_ROOT_MESSAGE(id, text, message) message,
inline constexpr const char* kNotArrayMessages[] = {QOR_SCENE_ROOT_KEYS(QOR_SCENE_ROOT_MESSAGE)};
#undef QOR_SCENE_ROOT_MESSAGE
static_assert(std::size(kNotArrayMessages) == RootKeyCount, "one message per top-level member");

// What the value of each camera member must be, by member.
#define QOR_SCENE_CAMERA_KIND(id, text, kind) kind,
inline constexpr const char* kCameraMemberKinds[] = {QOR_SCENE_CAMERA_KEYS(QOR_SCENE_CAMERA_KIND)};
#undef QOR_SCENE_CAMERA_KIND
static_assert(std::size(kCameraMemberKinds) == CameraKeyCount, "one kind per camera member");

// Most keys one kind of element object has: the reader stages an object's members in this many slots and
// marks the ones it has seen in one 32-bit word.
inline constexpr uint32_t kMaxKeys =
    std::max({uint32_t(InstanceKeyCount), uint32_t(MaterialKeyCount), uint32_t(CameraKeyCount),
              uint32_t(LightKeyCount), uint32_t(EnvMapKeyCount), uint32_t(AnimationKeyCount),
              uint32_t(FrameKeyCount), uint32_t(LightFieldKeyCount)});
static_assert(kMaxKeys <= 32, "the seen-mask of an object holds one bit per key");

#undef QOR_SCENE_KEY_SET
#undef QOR_SCENE_KEY_ENUM
#undef QOR_SCENE_KEY_NAME

}  // namespace qor::scene_keys
