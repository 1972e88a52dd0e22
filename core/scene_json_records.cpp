// The scene reader's record readers: each closed element's staged members become one record (an instance
// of its type with its material override, a camera, a light of its type, an environment map with its
// parallax and layout, an animation with its staged frames, a light field), converted as the format says;
// an element without a known type is skipped, with a warning where the format asks for one, and a camera
// member that cannot be read keeps its default with one warning per camera.
#include "core/scene_json_records.h"

#include <cstdio>
#include <string_view>

#include "core/log.h"
#include "core/scene_enum_text.h"

namespace qor::scene_read {

using namespace scene_keys;

namespace {

// Tag passed as the first argument of every warning in the importer's voice; the three tags are
// chosen per message and are not interchangeable.
constexpr const char* kImporterTag = "SceneAssetImporter";
constexpr const char* kElementTag = "SceneAssetParser:";
constexpr const char* kParserTag = "SceneParser";

// Each member that converts sets both its field and its bit in out.properties, so the mask records
// exactly which members the override supplied. A member that is absent or of another kind leaves
// the field and the bit untouched.
void read_material_override(RecordContext& c, const Fields& m, MaterialAsset& out) {
  const char* text;
  uint32_t length;
  bool flag;
  auto set = [&out](EMaterialProperty bit) { out.properties |= material_bit(bit); };
  // The Opacity bit is set whenever the member is a string, even when the text names no known
  // opacity type; out.opacity then keeps its previous value.
  if (m.get_string(kOpacityType, text, length)) {
    set(EMaterialProperty::Opacity);
    const int opacity = scene_text::find(scene_text::opacity_type, text, length);
    if (opacity >= 0) out.opacity = static_cast<EMaterialOpacity>(opacity);
  }
  if (m.get_bool(kCutoff, flag)) {
    set(EMaterialProperty::Clipping);
    out.clipping = flag ? EMaterialClipping::On : EMaterialClipping::Off;
  }
  if (m.get_bool(kDoubleSided, flag)) {
    set(EMaterialProperty::Sidedness);
    out.sidedness = flag ? EMaterialSidedness::Double : EMaterialSidedness::Single;
  }
  if (m.get_string(kNormalMode, text, length)) {
    set(EMaterialProperty::NormalMode);
    const int mode = scene_text::find(scene_text::normal_mode, text, length);
    // Unlike opacity, a normal mode text that matches no known mode still sets the field, falling
    // back to Flip.
    out.normalMode = mode >= 0 ? static_cast<ENormalMode>(mode) : ENormalMode::Flip;
  }
  // The color and the separate opacity member are read together into one float4. Only the result
  // of get_color_opacity decides the bit.
  if (m.get_color_opacity(kAlbedoColor, kOpacity, out.albedoColor)) set(EMaterialProperty::AlbedoColor);
  if (m.get_color(kEmission, out.emission)) set(EMaterialProperty::Emission);
  if (m.get_float(kPerceptualRoughness, out.perceptualRoughness)) set(EMaterialProperty::PerceptualRoughness);
  if (m.get_float(kMetalness, out.metalness)) set(EMaterialProperty::Metalness);
  if (m.get_float(kCutoffValue, out.cutOff)) set(EMaterialProperty::CutOffValue);
  // Anisotropy also sets the Features bit and replaces features with Anisotropy alone, so any
  // earlier feature value is dropped.
  if (m.get_float(kAnisotropy, out.anisotropy)) {
    set(EMaterialProperty::Anisotropy);
    set(EMaterialProperty::Features);
    out.features = EMaterialFeatures::Anisotropy;
  }
  if (m.get_float2(kUvScale, out.uvScale)) set(EMaterialProperty::UVScale);
  // Each entry pairs a string member with the StringId field it is interned into and the property
  // bit it sets. The loop below handles all five the same way.
  struct TextureKey {
    uint32_t key;
    StringId MaterialAsset::*field;
    EMaterialProperty bit;
  };
  static constexpr TextureKey kTextures[] = {
      {kAlbedoTexture, &MaterialAsset::albedoTexture, EMaterialProperty::AlbedoTexture},
      {kNormalTexture, &MaterialAsset::normalTexture, EMaterialProperty::NormalTexture},
      {kArmTexture, &MaterialAsset::armTexture, EMaterialProperty::ArmTexture},
      {kEmissionTexture, &MaterialAsset::emissionTexture, EMaterialProperty::EmissionTexture},
      {kSampler, &MaterialAsset::sampler, EMaterialProperty::Sampler},
  };
  for (const TextureKey& t : kTextures) {
    if (!m.get_string(t.key, text, length)) continue;
    out.*t.field = c.intern.intern(text, length);
    set(t.bit);
  }
}

// Answers false only when the instance record cannot be appended. A missing or unknown type,
// primitive or URI skips the element and still answers true. The type-specific data is built in a
// local first, so a skipped element never appends a record.
bool read_instance(RecordContext& c, const Fields& e) {
  const char* text;
  uint32_t length;
  if (!e.get_string(kInstanceType, text, length)) return true;
  InstanceData data;
  const int type = scene_text::find(scene_text::instance_type, text, length);
  // An unknown type text gives a negative index, which matches no case and reaches the default,
  // skipping the element.
  switch (static_cast<EInstanceType>(type)) {
    case EInstanceType::Primitive: {
      if (!e.get_string(kPrimitiveType, text, length)) return true;
      const int primitive = scene_text::find(scene_text::primitive_type, text, length);
      // A missing or unknown primitive type skips the instance without a warning.
      if (primitive < 0) return true;
      data.primitive.type = static_cast<EPrimitiveType>(primitive);
      break;
    }
    case EInstanceType::Mesh:
    case EInstanceType::SubScene:
      // Only Mesh and SubScene need a URI. Both warn with their own message when it is absent and
      // skip the instance.
      if (!e.get_string(kInstanceUri, text, length)) {
        if (type == static_cast<int>(EInstanceType::Mesh))
          c.warnings.add(kElementTag, "Mesh instance provided without an URI.");
        else
          c.warnings.add(kElementTag, "SubScene instance provided without an URI.");
        return true;
      }
      // SubScene stores its URI in the same mesh.uri member as Mesh.
      data.mesh.uri = c.intern.intern(text, length);
      break;
    case EInstanceType::DynamicMesh:
      e.get_u32(kNumVertices, data.dynamicMesh.numVertices);
      e.get_u32(kNumTriangles, data.dynamicMesh.numTriangles);
      // Cleared before the optional read, so an absent member gives a static connectivity rather
      // than whatever InstanceData held.
      data.dynamicMesh.dynamicConnectivity = false;
      e.get_bool(kDynamicConnectivity, data.dynamicMesh.dynamicConnectivity);
      break;
    default:
      return true;
  }
  // Appending happens only after the data is known to be valid. A null return is the out-of-memory
  // case and is the only false answer.
  InstanceAsset* instance = c.room.append(c.scene.instanceArray);
  if (instance == nullptr) return false;
  instance->type = static_cast<EInstanceType>(type);
  instance->data = data;
  // The remaining members are optional. An absent one, or one of the wrong kind, keeps the value
  // the appended instance already has.
  e.get_u64(kInstanceUuid, instance->uuid);
  if (e.get_string(kInstanceName, text, length))
    instance->name = c.intern.intern_hashed(text, length, e.text_id(kInstanceName, length));
  e.get_float3(kInstancePosition, instance->position);
  e.get_quaternion(kInstanceRotation, instance->rotation);
  e.get_float3(kInstanceScale, instance->scale);
  e.get_bool(kSmooth, instance->smooth);
  e.get_bool(kConvertAxis, instance->convertAxis);
  // Only an object value counts as an override. It is reset to a default MaterialAsset so its
  // property mask starts empty. It is then read from the material stage, which shares the
  // element's text buffer.
  if (e.has(kMaterialOverride, EJsonKind::Object)) {
    instance->matOverride = MaterialAsset();
    read_material_override(c, Fields(c.material, c.texts.data()), instance->matOverride);
  }
  return true;
}

// One warning for camera `index` naming each member in `unread` (CameraKey bits) and what it must hold.
void warn_unread_camera_members(RecordContext& c, uint32_t index, uint32_t unread) {
  // Truncating snprintf raises used past the buffer size, which ends the loop. The text written so
  // far stays zero-terminated.
  char members[768] = "";
  size_t used = 0;
  for (uint32_t key = 0; key < CameraKeyCount && used < sizeof(members); ++key) {
    if ((unread & (1u << key)) == 0) continue;
    const std::string_view member = name(static_cast<CameraKey>(key));
    const int n = std::snprintf(members + used, sizeof(members) - used, "%s%.*s is not %s", used > 0 ? ", " : "",
                                static_cast<int>(member.size()), member.data(), kCameraMemberKinds[key]);
    if (n < 0) break;
    used += static_cast<size_t>(n);
  }
  // Clearing the lowest set bit leaves nonzero only when two or more bits were set. 0b1000 gives
  // 0, so the singular wording is used; 0b1010 gives 0b1000, so the plural is used.
  const bool several = (unread & (unread - 1)) != 0;
  c.warnings.add(kParserTag, "parse_scene_camera: Camera %u: %s; %s.", index, members,
                 several ? "their defaults are used" : "its default is used");
}

bool read_camera(RecordContext& c, const Fields& e) {
  // Taken before the append, so it is the new camera's position in cameraArray, which the warning
  // reports.
  const uint32_t index = c.scene.cameraArray.size();
  // The camera is appended before any member is read, so a camera element always yields a record,
  // whatever its members hold.
  CameraAsset* camera = c.room.append(c.scene.cameraArray);
  if (camera == nullptr) return false;
  const char* text;
  uint32_t length;
  // A member present (and not null) whose value cannot be read keeps the camera's default and is named in one
  // warning for the camera: the camera is still read.
  uint32_t unread = 0;
  // A key is marked unread only when its getter failed, the member was present, and it was not
  // null. Absent or null members keep their defaults silently.
  const auto read = [&](CameraKey key, bool ok) {
    if (!ok && e.find(key) != nullptr && !e.has(key, EJsonKind::Null)) unread |= 1u << key;
  };
  read(kCameraUuid, e.get_u64(kCameraUuid, camera->uuid));
  read(kCameraPosition, e.get_float3(kCameraPosition, camera->position));
  read(kCameraRotation, e.get_quaternion(kCameraRotation, camera->rotation));
  read(kNearPlane, e.get_float(kNearPlane, camera->nearPlane));
  read(kFarPlane, e.get_float(kFarPlane, camera->farPlane));
  read(kResolution, e.get_uint2(kResolution, camera->resolution));
  read(kSpp, e.get_u32(kSpp, camera->spp));
  read(kDenoise, e.get_bool(kDenoise, camera->denoise));
  // Stays false when the member is absent, of another kind, or an unknown text. An unknown text
  // also sets antiAliasing to Off before being counted as unread.
  bool knownMode = false;
  if (e.get_string(kAntiAliasing, text, length)) {
    const int mode = scene_text::find(scene_text::anti_aliasing_type, text, length);
    knownMode = mode >= 0;
    camera->antiAliasing = knownMode ? static_cast<EAntiAliasing>(mode) : EAntiAliasing::Off;
  }
  read(kAntiAliasing, knownMode);
  // The profile URI is interned only for a string. A present non-string member is reported as
  // unread.
  const bool hasProfile = e.get_string(kCameraProfile, text, length);
  if (hasProfile) camera->cameraProfileURI = c.intern.intern(text, length);
  read(kCameraProfile, hasProfile);
  // All unread members of this camera go into a single warning, never one warning per member.
  if (unread != 0) warn_unread_camera_members(c, index, unread);
  return true;
}

bool read_light(RecordContext& c, const Fields& e) {
  const char* text;
  uint32_t length;
  // A light with no type string is skipped without a warning. An unknown type string warns and
  // skips, with the staged text printed through its zero terminator.
  if (!e.get_string(kLightType, text, length)) return true;
  const int type = scene_text::find(scene_text::light_type, text, length);
  if (type < 0) {  // a light without a known type could not be written back
    c.warnings.add(kParserTag, "parse_scene_light: Unknown light type %s; the light is skipped.", text);
    return true;
  }
  LightAsset* light = c.room.append(c.scene.lightArray);
  if (light == nullptr) return false;
  LightData& d = light->data;
  // Each case reads only the members of its own LightData variant. Members belonging to other
  // variants are ignored.
  switch (type) {
    case static_cast<int>(ELightType::Directional):
      light->type = ELightType::Directional;
      e.get_float3(kDirection, d.directional.direction);
      break;
    case static_cast<int>(ELightType::Spot):
      light->type = ELightType::Spot;
      e.get_float3(kLightPosition, d.spot.position);
      e.get_float3(kDirection, d.spot.direction);
      e.get_float(kRange, d.spot.range);
      e.get_float(kInnerConeAngle, d.spot.innerAngle);
      e.get_float(kOuterConeAngle, d.spot.outerAngle);
      break;
    case static_cast<int>(ELightType::Area):
      light->type = ELightType::Area;
      e.get_float3(kLightPosition, d.area.position);
      e.get_quaternion(kLightRotation, d.area.rotation);
      e.get_float(kRange, d.area.range);
      break;
    case static_cast<int>(ELightType::Point):
      light->type = ELightType::Point;
      e.get_float3(kLightPosition, d.point.position);
      e.get_float(kRange, d.point.range);
      break;
    default:
      break;
  }
  e.get_u64(kLightUuid, light->uuid);
  e.get_color(kColor, light->color);
  e.get_float(kIntensity, light->intensity);
  e.get_bool(kShadow, light->shadow);
  // An unknown unit text leaves unit unchanged, with no warning.
  if (e.get_string(kUnit, text, length)) {
    const int unit = scene_text::find(scene_text::light_units_type, text, length);
    if (unit >= 0) light->unit = static_cast<ELightUnit>(unit);
  }
  return true;
}

bool read_env_map(RecordContext& c, const Fields& e) {
  // Every environment map element yields a record. Only the out-of-memory case answers false.
  EnvironmentMapAsset* map = c.room.append(c.scene.envMapArray);
  if (map == nullptr) return false;
  const char* text;
  uint32_t length;
  e.get_u64(kEnvUuid, map->uuid);
  e.get_float(kEnvRotation, map->rotation);
  e.get_float(kMultiplier, map->multiplier);
  e.get_float3(kEnvTint, map->tint);
  // Set explicitly so that an absent, known non-box, or unknown parallax all end as None. The box
  // members are read only for Box.
  map->parallax = EEnvMapParallax::None;
  if (e.get_string(kParallax, text, length)) {
    const int parallax = scene_text::find(scene_text::parallax, text, length);
    if (parallax == static_cast<int>(EEnvMapParallax::Box)) {
      map->parallax = EEnvMapParallax::Box;
      e.get_float3(kBoxExtent, map->parallaxBoxExtent);
      e.get_float3(kBoxCapturePosition, map->parallaxBoxCaptureOrigin);
      e.get_float3(kBoxWorldPosition, map->parallaxBoxWorldPosition);
    } else if (parallax < 0) {
      c.warnings.add(kParserTag, "parse_env_maps: Unkown environment map type %s", text);
    }
  }
  if (e.get_string(kTexture, text, length)) map->texture = c.intern.intern(text, length);
  if (e.get_string(kLayout, text, length)) {
    // An unknown layout warns and keeps the map's current layout.
    const int layout = scene_text::find(scene_text::layout, text, length);
    if (layout >= 0)
      map->layout = static_cast<EEnvMapLayout>(layout);
    else
      c.warnings.add(kParserTag, "parse_env_maps: Unkown environment map layout %s", text);
  }
  return true;
}

// Whether the animation element has the type "transform"; otherwise warns that it is skipped (an
// animation without a known type could not be written back).
bool animation_type_known(RecordContext& c, const Fields& e) {
  const char* text;
  uint32_t length;
  if (!e.get_string(kAnimationType, text, length)) {
    c.warnings.add(kParserTag, "parse_scene_animation: An animation without a type is skipped.");
    return false;
  }
  // Only index 0 of the animation type table is accepted; any other known type is rejected like an
  // unknown one.
  if (scene_text::find(scene_text::animation_type, text, length) != 0) {
    c.warnings.add(kParserTag, "parse_scene_animation: Unkown animation type %s", text);
    return false;
  }
  return true;
}

bool read_animation(RecordContext& c, const Fields& e, AnimationAsset& animation) {
  e.get_u64(kAnimationUuid, animation.uuid);
  e.get_u64(kTargetUuid, animation.targetUUID);
  animation.type = EAnimationType::Transform;
  // With no frame_array member, frameArray is left as it is.
  if (e.find(kFrameArray) == nullptr) return true;
  if (!e.has(kFrameArray, EJsonKind::Array)) {
    c.warnings.add(kImporterTag, "animation frame_array field was not an array.");
    return true;
  }
  // The count covers every staged element of frame_array, so frame i of the record matches
  // position i in the file.
  const uint32_t count = c.frames.size();
  if (!animation.frameArray.resize(count)) return false;
  for (uint32_t i = 0; i < count; ++i) {
    const FrameStage& staged = c.frames.data()[i];
    FrameAsset& frame = animation.frameArray.data()[i];
    // Only members the staged frame converted overwrite the frame; the others keep the frame's
    // existing values.
    if (staged.hasTime) frame.timeStamp = staged.timeStamp;
    if (staged.hasPosition) frame.transform.position = staged.position;
    if (staged.hasRotation) frame.transform.rotation = staged.rotation;
  }
  return true;
}

// The record already exists at this point, so nothing here can fail. A missing URI warns but the
// light field is kept.
void read_light_field(RecordContext& c, const Fields& e, LightFieldAsset& field) {
  const char* text;
  uint32_t length;
  e.get_u64(kFieldUuid, field.uuid);
  if (e.get_string(kFieldType, text, length)) {
    const int type = scene_text::find(scene_text::light_field_type, text, length);
    if (type >= 0)
      field.type = static_cast<ELightFieldType>(type);
    else
      c.warnings.add(kParserTag, "parse_scene_light_field: Unkown light field type %s", text);
  }
  e.get_float3(kFieldPosition, field.position);
  e.get_quaternion(kFieldRotation, field.rotation);
  e.get_float3(kFieldScale, field.scale);
  e.get_float3(kFieldTint, field.tint);
  if (e.get_string(kFieldUri, text, length))
    field.uri = c.intern.intern(text, length);
  else
    c.warnings.add(kElementTag, "Light field provided without an URI.");
}

}  // namespace

// Animations and light fields are written in place at index record. All other arrays append.
bool read_element(RecordContext& c, RootKey array, uint32_t& record) {
  const Fields e(c.element, c.texts.data());
  bool stored = true;
  if (array == kAnimations) {
    // Only a typed animation takes the next record; one without a known type is skipped.
    if (animation_type_known(c, e)) {
      // Short-circuit: read_animation runs only when the record exists. Example: with record 2 and
      // one stored animation, the array is resized to 3.
      stored = ensure_record(c.scene.animationArray, record) &&
               read_animation(c, e, c.scene.animationArray.data()[record]);
      // Advanced even when storing failed, so record still counts the typed animations seen.
      ++record;
    }
    return stored;
  }
  switch (array) {
    case kInstances: stored = read_instance(c, e); break;
    case kCameras: stored = read_camera(c, e); break;
    case kLights: stored = read_light(c, e); break;
    case kEnvMaps: stored = read_env_map(c, e); break;
    case kLightFields:
      stored = ensure_record(c.scene.lightFieldArray, record);
      if (stored) read_light_field(c, e, c.scene.lightFieldArray.data()[record]);
      // Every light field element advances record, including one whose record could not be made.
      ++record;
      break;
    // Any other root array stores nothing and answers true.
    default: break;
  }
  return stored;
}

// The has flags record which members converted, so read_animation copies only those into the
// frame.
FrameStage read_frame(const ObjectStage& stage, const char* texts) {
  const Fields f(stage, texts);
  FrameStage frame;
  frame.isObject = true;
  frame.hasTime = f.get_float(kTimeStamp, frame.timeStamp);
  frame.hasPosition = f.get_float3(kFramePosition, frame.position);
  frame.hasRotation = f.get_quaternion(kFrameRotation, frame.rotation);
  return frame;
}

}  // namespace qor::scene_read
