// Writer of the scene JSON file: streams the members of every record in their fixed order straight into
// the text, with the member names of the reader's key lists. A float that is not finite, or an element the
// reader would drop (a light or animation without a type), fails the write naming the element, and no
// text is given out.
#include "core/scene_json.h"

#include "core/json_helpers.h"

#include <cstring>
#include <iterator>
#include <string_view>

#include "core/memory_globals.h"
#include "core/scene_enum_text.h"
#include "core/scene_json_keys.h"

namespace qor {

namespace {

using namespace scene_keys;

// Tag of the refusal errors logged in this file, and the tag handed to json_finish_text and
// json_write_text_file, so every message of a scene write carries the same tag.
constexpr const char* kSceneTag = "SceneAsset";

// Texts of the identifiers met in one write: a repeated path (meshes, textures, samplers) is looked up in
// the string cache once. The cache does not change while a scene is written.
class TextMemo {
 public:
  // Id 0 gives an empty view without a lookup, so an unset path is written as "". Any other id is
  // looked up once and kept in its slot; a later call with the same id returns the kept text and
  // length without calling lookup_string or strlen again.
  std::string_view get(StringId id) {
    if (id == 0) return {};
    // Direct-mapped slot: bits 29 and up are folded into the low bits before masking to 256 slots.
    // Example: id 300 gives 300 ^ 0 = 300, and 300 & 255 = 44, so slot 44; id 556 lands there too.
    Entry& e = mEntries[(id ^ (id >> 29)) & (kSize - 1)];
    // A slot that holds another id is overwritten. Two ids that share a slot and alternate are
    // each looked up again, which costs time but never gives a wrong text.
    if (e.id != id) {
      const char* text = lookup_string(id);
      e = {id, text, std::strlen(text)};
    }
    return {e.text, e.length};
  }

 private:
  static constexpr uint32_t kSize = 256;
  struct Entry {
    // An untouched slot holds id 0, and get returns before reaching a slot for id 0, so a default
    // slot can never be taken for a hit.
    StringId id = 0;
    const char* text = "";
    size_t length = 0;
  };
  Entry mEntries[kSize];
};

// Only members whose bit is set in properties are written, in this fixed order. With no bit set
// the result is "material_override":{}. A set bit with no branch here, such as Features, writes
// nothing.
void write_material_override(JsonTextWriter& w, TextMemo& texts, const MaterialAsset& m) {
  const uint32_t p = m.properties;
  auto has = [p](EMaterialProperty bit) { return has_material_bit(p, bit); };
  w.key(name(kMaterialOverride));
  w.start_object();
  if (has(EMaterialProperty::Opacity)) w.member_string(name(kOpacityType), opacity_type_to_string(m.opacity));
  if (has(EMaterialProperty::Clipping)) w.member_bool(name(kCutoff), m.clipping == EMaterialClipping::On);
  if (has(EMaterialProperty::Sidedness)) w.member_bool(name(kDoubleSided), m.sidedness == EMaterialSidedness::Double);
  if (has(EMaterialProperty::NormalMode)) w.member_string(name(kNormalMode), normal_mode_to_string(m.normalMode));
  if (has(EMaterialProperty::AlbedoColor)) {
    w.member_float3(name(kAlbedoColor), m.albedoColor.xyz());
    // The alpha of albedoColor is written as its own "opacity" member under the same AlbedoColor
    // bit. A non-finite alpha is therefore named ".material_override.opacity".
    w.member_float(name(kOpacity), m.albedoColor.w);
  }
  if (has(EMaterialProperty::Emission)) w.member_float3(name(kEmission), m.emission);
  if (has(EMaterialProperty::PerceptualRoughness)) w.member_float(name(kPerceptualRoughness), m.perceptualRoughness);
  if (has(EMaterialProperty::Metalness)) w.member_float(name(kMetalness), m.metalness);
  if (has(EMaterialProperty::CutOffValue)) w.member_float(name(kCutoffValue), m.cutOff);
  if (has(EMaterialProperty::Anisotropy)) w.member_float(name(kAnisotropy), m.anisotropy);
  if (has(EMaterialProperty::UVScale)) w.member_float2(name(kUvScale), m.uvScale);
  if (has(EMaterialProperty::AlbedoTexture)) w.member_string(name(kAlbedoTexture), texts.get(m.albedoTexture));
  if (has(EMaterialProperty::NormalTexture)) w.member_string(name(kNormalTexture), texts.get(m.normalTexture));
  if (has(EMaterialProperty::ArmTexture)) w.member_string(name(kArmTexture), texts.get(m.armTexture));
  if (has(EMaterialProperty::EmissionTexture))
    w.member_string(name(kEmissionTexture), texts.get(m.emissionTexture));
  if (has(EMaterialProperty::Sampler)) w.member_string(name(kSampler), texts.get(m.sampler));
  w.end_object();
}

// The common members are always written first. The members that depend on the type follow, chosen
// by the switch. An unknown type matches no case, so only the common members and the override are
// written, with the type text taken from instance_type_to_string.
void write_instance(JsonTextWriter& w, TextMemo& texts, const InstanceAsset& instance) {
  w.start_object();
  w.member_u64(name(kInstanceUuid), instance.uuid);
  w.member_string(name(kInstanceName), texts.get(instance.name));
  w.member_float3(name(kInstancePosition), instance.position);
  w.member_float4(name(kInstanceRotation), instance.rotation);
  w.member_float3(name(kInstanceScale), instance.scale);
  w.member_bool(name(kSmooth), instance.smooth);
  w.member_bool(name(kConvertAxis), instance.convertAxis);
  w.member_string(name(kInstanceType), instance_type_to_string(instance.type));
  switch (instance.type) {
    case EInstanceType::Primitive:
      w.member_string(name(kPrimitiveType), primitive_type_to_string(instance.data.primitive.type));
      break;
    case EInstanceType::DynamicMesh:
      w.member_u32(name(kNumVertices), instance.data.dynamicMesh.numVertices);
      w.member_u32(name(kNumTriangles), instance.data.dynamicMesh.numTriangles);
      // The member is written only when it is true, so a false value leaves it out of the text.
      if (instance.data.dynamicMesh.dynamicConnectivity) w.member_bool(name(kDynamicConnectivity), true);
      break;
    // Mesh and SubScene both keep their path in data.mesh.uri and write it under the same member.
    case EInstanceType::Mesh:
    case EInstanceType::SubScene:
      w.member_string(name(kInstanceUri), texts.get(instance.data.mesh.uri));
      break;
    default:
      break;
  }
  // The override is written for every instance, even an empty one, so the member is always present
  // after the members of the type.
  write_material_override(w, texts, instance.matOverride);
  w.end_object();
}

void write_camera(JsonTextWriter& w, TextMemo& texts, const CameraAsset& camera) {
  w.start_object();
  w.member_u64(name(kCameraUuid), camera.uuid);
  w.member_float3(name(kCameraPosition), camera.position);
  w.member_float4(name(kCameraRotation), camera.rotation);
  w.member_uint2(name(kResolution), camera.resolution);
  w.member_float(name(kNearPlane), camera.nearPlane);
  w.member_float(name(kFarPlane), camera.farPlane);
  w.member_u32(name(kSpp), camera.spp);
  w.member_bool(name(kDenoise), camera.denoise);
  w.member_string(name(kAntiAliasing), anti_aliasing_type_to_string(camera.antiAliasing));
  // A profile id of 0 leaves the member out entirely, not even as "". A default camera therefore
  // writes no "camera_profile".
  if (camera.cameraProfileURI != 0) w.member_string(name(kCameraProfile), texts.get(camera.cameraProfileURI));
  w.end_object();
}

void write_light(JsonTextWriter& w, TextMemo& texts, const LightAsset& light) {
  const LightData& d = light.data;
  w.start_object();
  w.member_u64(name(kLightUuid), light.uuid);
  w.member_float3(name(kColor), light.color);
  w.member_float(name(kIntensity), light.intensity);
  w.member_bool(name(kShadow), light.shadow);
  w.member_string(name(kUnit), light_units_type_to_string(light.unit));
  // A light without a known type never gets here (the scene is refused first).
  if (const char* type = scene_text::text_of(scene_text::light_type, light.type)) w.member_string(name(kLightType), type);
  // Each case reads only its own union member of d. Point, Spot and Area write position and range,
  // and Spot adds its direction and two cone angles. The Area shape is not written.
  switch (light.type) {
    case ELightType::Directional:
      w.member_float3(name(kDirection), d.directional.direction);
      break;
    case ELightType::Point:
      w.member_float3(name(kLightPosition), d.point.position);
      w.member_float(name(kRange), d.point.range);
      break;
    case ELightType::Spot:
      w.member_float3(name(kLightPosition), d.spot.position);
      w.member_float3(name(kDirection), d.spot.direction);
      w.member_float(name(kRange), d.spot.range);
      w.member_float(name(kInnerConeAngle), d.spot.innerAngle);
      w.member_float(name(kOuterConeAngle), d.spot.outerAngle);
      break;
    case ELightType::Area:
      w.member_float3(name(kLightPosition), d.area.position);
      w.member_float4(name(kLightRotation), d.area.rotation);
      w.member_float(name(kRange), d.area.range);
      break;
    default:  // no type: nothing type-specific
      break;
  }
  w.end_object();
}

// Only a Box parallax writes the box members. Every other value, including an out-of-range one,
// writes "none" without box members and logs nothing.
void write_env_map(JsonTextWriter& w, TextMemo& texts, const EnvironmentMapAsset& map) {
  w.start_object();
  w.member_u64(name(kEnvUuid), map.uuid);
  w.member_float(name(kEnvRotation), map.rotation);
  w.member_float(name(kMultiplier), map.multiplier);
  w.member_float3(name(kEnvTint), map.tint);
  if (map.parallax == EEnvMapParallax::Box) {
    // For Box, text_of gives the table text of Box, so the member names its parallax mode the same
    // way the other cases do.
    w.member_string(name(kParallax), scene_text::text_of(scene_text::parallax, map.parallax));
    w.member_float3(name(kBoxExtent), map.parallaxBoxExtent);
    w.member_float3(name(kBoxCapturePosition), map.parallaxBoxCaptureOrigin);
    w.member_float3(name(kBoxWorldPosition), map.parallaxBoxWorldPosition);
  } else {
    w.member_string(name(kParallax), scene_text::parallax[static_cast<uint32_t>(EEnvMapParallax::None)]);
  }
  w.member_string(name(kTexture), texts.get(map.texture));
  // The layout is used as an index only after it is checked against the table size. An
  // out-of-range value, such as 9, leaves the "layout" member out and logs nothing.
  const uint32_t layout = static_cast<uint32_t>(map.layout);
  if (layout < std::size(scene_text::layout)) w.member_string(name(kLayout), scene_text::layout[layout]);
  w.end_object();
}

void write_animation(JsonTextWriter& w, TextMemo& texts, const AnimationAsset& animation) {
  w.start_object();
  w.member_u64(name(kAnimationUuid), animation.uuid);
  w.member_u64(name(kTargetUuid), animation.targetUUID);
  // An unknown type gives null here and the member is left out. every_element_has_a_type has
  // already refused such a scene, so in practice the member is always written.
  if (const char* type = scene_text::text_of(scene_text::animation_type, animation.type))
    w.member_string(name(kAnimationType), type);
  w.key(name(kFrameArray));
  w.start_array();
  // Frames are written in their stored order, each with its time stamp, position and rotation and
  // nothing else of the frame.
  for (const FrameAsset& frame : animation.frameArray) {
    w.start_object();
    w.member_float(name(kTimeStamp), frame.timeStamp);
    w.member_float3(name(kFramePosition), frame.transform.position);
    w.member_float4(name(kFrameRotation), frame.transform.rotation);
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

void write_light_field(JsonTextWriter& w, TextMemo& texts, const LightFieldAsset& field) {
  w.start_object();
  w.member_u64(name(kFieldUuid), field.uuid);
  const uint32_t type = static_cast<uint32_t>(field.type);
  // As for the env map layout, an out-of-range type leaves "type" out of the record and logs
  // nothing.
  if (type < std::size(scene_text::light_field_type)) w.member_string(name(kFieldType), scene_text::light_field_type[type]);
  w.member_string(name(kFieldUri), texts.get(field.uri));
  w.member_float3(name(kFieldPosition), field.position);
  w.member_float4(name(kFieldRotation), field.rotation);
  w.member_float3(name(kFieldScale), field.scale);
  w.member_float3(name(kFieldTint), field.tint);
  w.end_object();
}

// The key and the brackets are always written. Once w.ok() is false, after a non-finite float or a
// failed growth, no further record is written, so a failed write does no more work. The array is
// still closed.
template <typename T>
void write_array(JsonTextWriter& w, TextMemo& texts, std::string_view member, const Vector<T>& records,
                 void (*write)(JsonTextWriter&, TextMemo&, const T&)) {
  w.key(member);
  w.start_array();
  for (const T& record : records) {
    if (!w.ok()) break;
    write(w, texts, record);
  }
  w.end_array();
}

// A light or an animation without a known type would be written without its "type" member, and the
// reader drops such a light (an animation would come back without its type): the scene is refused,
// naming the first such element.
bool every_element_has_a_type(const SceneAsset& scene) {
  for (uint32_t i = 0; i < scene.lightArray.size(); ++i) {
    const LightAsset& light = scene.lightArray.data()[i];
    if (scene_text::text_of(scene_text::light_type, light.type) != nullptr) continue;
    QOR_LOG_ERROR(kSceneTag, "Cannot write the scene: the light %s[%u] (uuid %llu) has no type.",
                  name(kLights).data(), i, static_cast<unsigned long long>(light.uuid));
    return false;
  }
  for (uint32_t i = 0; i < scene.animationArray.size(); ++i) {
    const AnimationAsset& animation = scene.animationArray.data()[i];
    if (scene_text::text_of(scene_text::animation_type, animation.type) != nullptr) continue;
    QOR_LOG_ERROR(kSceneTag, "Cannot write the scene: the animation %s[%u] (uuid %llu) has no type.",
                  name(kAnimations).data(), i, static_cast<unsigned long long>(animation.uuid));
    return false;
  }
  return true;
}

}  // namespace

// The refusal comes before anything is built, and the text is built in its own buffer with out's
// allocator, so a refused or failed write leaves out as it was. json_finish_text gets the writer
// and decides the result.
bool write_scene_json(const SceneAsset& scene, String& out, bool pretty) {
  if (!every_element_has_a_type(scene)) return false;
  Vector<char> text(out.allocator());
  text.reserve(256);  // a hint: the writer grows the text and reports a growth it cannot make
  JsonTextWriter w(text, pretty);
  // One memo per write: the pointers it keeps are used only while this scene is written, during
  // which the cache does not change.
  TextMemo texts;
  w.start_object();
  // Version 1 is always written. The reader gives it back as the scene's version.
  w.member_u32(name(kVersion), 1);
  w.member_string(name(kRootPath), texts.get(scene.rootFolder));
  // The top-level arrays follow this fixed order, which the golden texts and the round-trip
  // comparisons depend on. An empty array is still written as [].
  write_array(w, texts, name(kInstances), scene.instanceArray, &write_instance);
  write_array(w, texts, name(kCameras), scene.cameraArray, &write_camera);
  write_array(w, texts, name(kLights), scene.lightArray, &write_light);
  write_array(w, texts, name(kEnvMaps), scene.envMapArray, &write_env_map);
  write_array(w, texts, name(kAnimations), scene.animationArray, &write_animation);
  write_array(w, texts, name(kLightFields), scene.lightFieldArray, &write_light_field);
  w.end_object();
  return json_finish_text(w, text, out, kSceneTag, "scene");
}

// The whole text is formed in memory first, so a refused or failed scene returns before
// json_write_text_file and leaves any existing file untouched.
bool write_scene_json_file(const char* path, const SceneAsset& scene, bool pretty) {
  String text(memory_globals::get_system_allocator());
  if (!write_scene_json(scene, text, pretty)) return false;
  return json_write_text_file(path, text.c_str(), text.length(), kSceneTag);
}

}  // namespace qor
