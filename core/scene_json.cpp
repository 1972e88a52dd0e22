// Reader and writer of the scene JSON file. The reader streams the text through RapidJSON's SAX reader:
// top-level members are handled as they arrive, and each element of the six arrays is built into a small
// document in the thread's scratch memory, turned into a record and then given back, so memory follows the
// largest element rather than the file. Everything the read changed is undone, and its element warnings are
// dropped, when the read fails; on success the warnings are logged in the fixed order of the top-level
// members. The writer streams the members in their fixed order straight into the text.
#include "core/scene_json.h"

#include "core/json_helpers.h"

#include <rapidjson/encodedstream.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "core/allocators.h"
#include "core/file_utils.h"
#include "core/memory_globals.h"

namespace qor {

namespace {

constexpr const char* kSceneTag = "SceneAsset";
constexpr const char* kImporterTag = "SceneAssetImporter";
constexpr const char* kElementTag = "SceneAssetParser:";
constexpr const char* kParserTag = "SceneParser";
constexpr const char* kOutOfMemoryText = "Out of memory while storing the scene.";

// Texts of enumeration values, indexed by value.
constexpr const char* kInstanceTypeTexts[] = {"primitive", "dynamic_mesh", "mesh", "subscene"};
constexpr const char* kPrimitiveTypeTexts[] = {"plane", "sphere", "cylinder", "capsule", "box"};
constexpr const char* kAntiAliasingTexts[] = {"none", "fxaa", "smaa", "msaa_2x", "msaa_4x", "msaa_8x"};
constexpr const char* kLightUnitTexts[] = {"lux", "lumen", "candela", "nit", "ev100"};
constexpr const char* kLightFieldTypeTexts[] = {"gaussian_field", "sparse_grid"};
constexpr const char* kNormalModeTexts[] = {"flip", "mirror", "none"};
constexpr const char* kOpacityTexts[] = {"opaque", "transparent"};
constexpr const char* kLightTypeTexts[] = {"directional", "point", "spot", "area"};
constexpr const char* kParallaxTexts[] = {"none", "box"};
constexpr const char* kLayoutTexts[] = {"long_lat", "column", "row", "horizontal_cross", "vertical_cross"};

// Index of the text in a table (exact, case-sensitive, whole text); -1 when it is not there.
template <size_t N>
int find_text(const char* const (&table)[N], const char* text, uint32_t length) {
  for (size_t i = 0; i < N; ++i)
    if (std::strlen(table[i]) == length && std::memcmp(table[i], text, length) == 0) return static_cast<int>(i);
  return -1;
}

bool equals(const char* text, uint32_t length, const char* literal) {
  return std::strlen(literal) == length && std::memcmp(literal, text, length) == 0;
}

}  // namespace

#define QOR_ENUM_TO_TEXT(function, Enum, table, message)   \
  const char* function(Enum value) {                       \
    const uint32_t v = static_cast<uint32_t>(value);       \
    if (v < std::size(table)) return table[v];             \
    QOR_LOG_ERROR(kAssertTag, message, static_cast<int>(v)); \
    return "unknown";                                      \
  }
QOR_ENUM_TO_TEXT(instance_type_to_string, EInstanceType, kInstanceTypeTexts,
                 "instance_type_to_string: Unkown instance type %d")
QOR_ENUM_TO_TEXT(primitive_type_to_string, EPrimitiveType, kPrimitiveTypeTexts,
                 "primitive_type_to_string: Unkown primitive type %d")
QOR_ENUM_TO_TEXT(anti_aliasing_type_to_string, EAntiAliasing, kAntiAliasingTexts,
                 "anti_aliasing_type_to_string: Unkown anti aliasing type %d")
QOR_ENUM_TO_TEXT(light_units_type_to_string, ELightUnit, kLightUnitTexts,
                 "light_units_type_to_string: Unkown light units type %d")
QOR_ENUM_TO_TEXT(light_field_type_to_string, ELightFieldType, kLightFieldTypeTexts,
                 "light_field_type_to_string: Unkown light field type %d")
QOR_ENUM_TO_TEXT(normal_mode_to_string, ENormalMode, kNormalModeTexts, "normal_mode_to_string: Unkown normal mode %d")
QOR_ENUM_TO_TEXT(opacity_type_to_string, EMaterialOpacity, kOpacityTexts,
                 "opacity_type_to_string: Unkown opacity type %d")
#undef QOR_ENUM_TO_TEXT

namespace {

// ---------------------------------------------------------------------------------------------------------
// Reading

// Top-level members in the order their warnings are reported.
enum class ERootMember : uint32_t { Version, RootPath, Instances, Cameras, Lights, EnvMaps, Animations, LightFields, None };
constexpr const char* kRootKeys[] = {"version",     "asset_root_path",       "instance_array",  "camera_array",
                                     "light_array", "environment_map_array", "animation_array", "light_field_array"};
// Warning when the member is neither an array nor null, by member.
constexpr const char* kNotArrayMessages[] = {nullptr,
                                             nullptr,
                                             "instance_array field was not an array.",
                                             "camera_entities field was not an array.",
                                             "light_array field was not an array.",
                                             "environment_map_array field was not an array.",
                                             "animation_array field was not an array.",
                                             "light_field_array field was not an array."};

StringId intern_text(const char* text, uint32_t length) { return intern_string(text, length); }

// Warnings of one read, held back until the read is known to succeed and then logged grouped by top-level
// member (stable within a member).
class DeferredWarnings {
 public:
  explicit DeferredWarnings(Allocator* allocator) : mEntries(allocator), mTexts(allocator) {}

  void set_member(ERootMember member) { mRank = static_cast<uint32_t>(member); }

  __attribute__((format(printf, 3, 4))) void add(const char* tag, const char* format, ...) {
    char small[256];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(small, sizeof(small), format, args);
    va_end(args);
    if (n < 0) return;
    const uint32_t offset = mTexts.size();
    if (!mTexts.resize(offset + static_cast<uint32_t>(n) + 1)) return;
    if (static_cast<size_t>(n) < sizeof(small)) {
      std::memcpy(mTexts.data() + offset, small, static_cast<size_t>(n) + 1);
    } else {
      va_start(args, format);
      std::vsnprintf(mTexts.data() + offset, static_cast<size_t>(n) + 1, format, args);
      va_end(args);
    }
    mEntries.push_back({mRank, offset, tag});
  }

  void flush() {
    std::stable_sort(mEntries.begin(), mEntries.end(),
                     [](const Entry& a, const Entry& b) { return a.rank < b.rank; });
    for (const Entry& e : mEntries) QOR_LOG_WARNING(e.tag, "%s", mTexts.data() + e.offset);
  }

 private:
  struct Entry {
    uint32_t rank;
    uint32_t offset;  // of the text in mTexts
    const char* tag;
  };
  Vector<Entry> mEntries;
  Vector<char> mTexts;
  uint32_t mRank = 0;
};

// What a read needs to put the scene back as it found it.
struct SceneUndo {
  explicit SceneUndo(const SceneAsset& scene)
      : version(scene.version),
        rootFolder(scene.rootFolder),
        instances(scene.instanceArray.size()),
        cameras(scene.cameraArray.size()),
        lights(scene.lightArray.size()),
        envMaps(scene.envMapArray.size()),
        animations(scene.allocator),
        lightFields(scene.allocator) {}

  uint32_t version;
  StringId rootFolder;
  uint32_t instances, cameras, lights, envMaps;  // the appended arrays only grow
  Vector<AnimationAsset> animations;             // copies taken before the replaced arrays are touched
  Vector<LightFieldAsset> lightFields;
  bool animationsSaved = false;
  bool lightFieldsSaved = false;
};

enum class EStop { None, TooDeep, OutOfScratch, OutOfMemory };

// Gives back everything taken from `linear` since `marker`. Only this read's own memory lies above the
// marker (enclosing scopes took theirs before it), so this is sound even while an enclosing scope holds the
// allocator's lock.
void rewind_scratch(LinearAllocator& linear, uint32_t marker) {
  const bool locked = linear.is_locked();
  linear.set_locked(false);
  linear.reset(marker);
  linear.set_locked(locked);
}

struct TakeRoot {
  bool operator()(JsonDocument&) const { return true; }
};

// SAX handler of a scene text. Depth counts the containers open after an event: the root object is
// depth 1, a member's array depth 2, an element object depth 3. Element objects are captured into
// mElement and read when they close.
class SceneReader : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, SceneReader> {
 public:
  SceneReader(SceneAsset& scene, LinearAllocator& scratch)
      : mScene(scene),
        mLinear(scratch),
        mMarker(scratch.get_marker()),
        // A scene kept in this very allocator must not have its arrays rewound away.
        mRewind(scene.allocator != &scratch),
        mScratch(&scratch),
        mJson(&mScratch),
        mElement(&mJson, 1024, &mJson),
        mUndo(scene),
        mWarnings(scene.allocator) {}

  // SAX events.
  bool Null() { return mCapturing ? forward(mElement.Null()) : scalar(EKind::Null); }
  bool Bool(bool b) { return mCapturing ? forward(mElement.Bool(b)) : scalar(EKind::Other); }
  bool Int(int i) { return mCapturing ? forward(mElement.Int(i)) : scalar(i == 1 ? EKind::One : EKind::Other); }
  bool Uint(unsigned u) { return mCapturing ? forward(mElement.Uint(u)) : scalar(u == 1 ? EKind::One : EKind::Other); }
  bool Int64(int64_t i) { return mCapturing ? forward(mElement.Int64(i)) : scalar(i == 1 ? EKind::One : EKind::Other); }
  bool Uint64(uint64_t u) {
    return mCapturing ? forward(mElement.Uint64(u)) : scalar(u == 1 ? EKind::One : EKind::Other);
  }
  bool Double(double d) { return mCapturing ? forward(mElement.Double(d)) : scalar(EKind::Other); }
  bool String(const char* s, rapidjson::SizeType n, bool copy) {
    return mCapturing ? forward(mElement.String(s, n, copy)) : scalar(EKind::String, s);
  }
  bool Key(const char* s, rapidjson::SizeType n, bool copy) {
    if (mCapturing) return forward(mElement.Key(s, n, copy));
    if (mDepth == 1 && mRootIsObject) root_key(s, n);
    return true;
  }
  bool StartObject() { return start(false); }
  bool EndObject(rapidjson::SizeType n) { return end(false, n); }
  bool StartArray() { return start(true); }
  bool EndArray(rapidjson::SizeType n) { return end(true, n); }

  EStop stop_reason() const { return mStop; }
  bool root_is_object() const { return mRootIsObject; }
  bool version_refused() const { return mVersionRefused; }
  void flush_warnings() { mWarnings.flush(); }

  // Puts back every field and array this read changed.
  void undo() {
    mScene.version = mUndo.version;
    mScene.rootFolder = mUndo.rootFolder;
    mScene.instanceArray.resize(mUndo.instances);
    mScene.cameraArray.resize(mUndo.cameras);
    mScene.lightArray.resize(mUndo.lights);
    mScene.envMapArray.resize(mUndo.envMaps);
    if (mUndo.animationsSaved) mScene.animationArray = std::move(mUndo.animations);
    if (mUndo.lightFieldsSaved) mScene.lightFieldArray = std::move(mUndo.lightFields);
  }

 private:
  enum class EKind { Null, One, String, Other };

  bool forward(bool result) {
    if (mScratch.exhausted()) return halt(EStop::OutOfScratch);
    return result;
  }
  bool halt(EStop why) {
    if (mStop == EStop::None) mStop = why;
    return false;
  }
  bool enter() { return ++mDepth <= kJsonMaxDepth || halt(EStop::TooDeep); }

  void root_key(const char* name, uint32_t length) {
    mMember = ERootMember::None;
    for (uint32_t i = 0; i < std::size(kRootKeys); ++i) {
      if (!equals(name, length, kRootKeys[i])) continue;
      if (!mSeen[i]) {  // the first occurrence of a name counts
        mSeen[i] = true;
        mMember = static_cast<ERootMember>(i);
        mWarnings.set_member(mMember);
      }
      return;
    }
  }

  // A value that is not a container, starting at depth mDepth.
  bool scalar(EKind kind, const char* text = nullptr) {
    if (!mRootIsObject) return true;  // also covers a root that is a single value
    if (mDepth == 1) {
      root_value(kind, text);
      return true;
    }
    if (mDepth == 2 && mArray != ERootMember::None) return plain_element();
    return true;
  }

  void root_value(EKind kind, const char* text) {
    if (mVersionRefused || kind == EKind::Null) return;  // a null member counts as absent
    switch (mMember) {
      case ERootMember::Version:
        if (kind == EKind::One)
          mScene.version = 1;
        else
          mVersionRefused = true;
        break;
      case ERootMember::RootPath:
        if (kind == EKind::String) mScene.rootFolder = intern_text(text, static_cast<uint32_t>(std::strlen(text)));
        break;
      case ERootMember::None:
        break;
      default:
        mWarnings.add(kImporterTag, "%s", kNotArrayMessages[static_cast<uint32_t>(mMember)]);
        break;
    }
  }

  bool start(bool isArray) {
    if (mCapturing) return enter() && forward(isArray ? mElement.StartArray() : mElement.StartObject());
    const uint32_t parent = mDepth;
    if (!enter()) return false;
    if (parent == 0) {
      mRootIsObject = !isArray;
      return true;
    }
    if (!mRootIsObject || mVersionRefused) return true;
    if (parent == 1) {
      if (mMember == ERootMember::Version) {
        mVersionRefused = true;
      } else if (mMember != ERootMember::RootPath && mMember != ERootMember::None) {
        if (isArray) return begin_array();
        mWarnings.add(kImporterTag, "%s", kNotArrayMessages[static_cast<uint32_t>(mMember)]);
      }
      return true;
    }
    if (parent == 2 && mArray != ERootMember::None) {
      if (isArray) return plain_element();
      mCapturing = true;
      return forward(mElement.StartObject());
    }
    return true;
  }

  bool end(bool isArray, rapidjson::SizeType count) {
    --mDepth;
    if (mCapturing) {
      if (!forward(isArray ? mElement.EndArray(count) : mElement.EndObject(count))) return false;
      if (mDepth > 2) return true;
      mCapturing = false;
      return finish_element();
    }
    if (mDepth == 1 && isArray && mArray != ERootMember::None) end_array();
    return true;
  }

  bool begin_array() {
    mArray = mMember;
    mIndex = 0;
    if (mArray == ERootMember::Animations && !mUndo.animationsSaved) {
      mUndo.animations = mScene.animationArray;
      mUndo.animationsSaved = true;
      if (mUndo.animations.size() != mScene.animationArray.size()) return halt(EStop::OutOfMemory);
    }
    if (mArray == ERootMember::LightFields && !mUndo.lightFieldsSaved) {
      mUndo.lightFields = mScene.lightFieldArray;
      mUndo.lightFieldsSaved = true;
      if (mUndo.lightFields.size() != mScene.lightFieldArray.size()) return halt(EStop::OutOfMemory);
    }
    return true;
  }

  // The replaced arrays take the file's length.
  void end_array() {
    if (mArray == ERootMember::Animations) mScene.animationArray.resize(mIndex);
    if (mArray == ERootMember::LightFields) mScene.lightFieldArray.resize(mIndex);
    mArray = ERootMember::None;
  }

  // Makes record mIndex of a replaced array exist (defaults for a new one).
  template <typename T>
  bool ensure_record(Vector<T>& array) {
    return mIndex < array.size() || array.resize(mIndex + 1);
  }

  // An element that is not an object adds no record; in a replaced array it keeps its index's record.
  bool plain_element() {
    bool stored = true;
    if (mArray == ERootMember::Animations) stored = ensure_record(mScene.animationArray);
    if (mArray == ERootMember::LightFields) stored = ensure_record(mScene.lightFieldArray);
    ++mIndex;
    return stored || halt(EStop::OutOfMemory);
  }

  bool finish_element() {
    TakeRoot take;
    mElement.Populate(take);
    if (mScratch.exhausted()) return halt(EStop::OutOfScratch);
    const JsonValue& element = mElement;
    bool stored = true;
    switch (mArray) {
      case ERootMember::Instances: stored = read_instance(element); break;
      case ERootMember::Cameras: stored = read_camera(element); break;
      case ERootMember::Lights: stored = read_light(element); break;
      case ERootMember::EnvMaps: stored = read_env_map(element); break;
      case ERootMember::Animations:
        stored = ensure_record(mScene.animationArray) && read_animation(element, mScene.animationArray[mIndex]);
        break;
      case ERootMember::LightFields:
        stored = ensure_record(mScene.lightFieldArray);
        if (stored) read_light_field(element, mScene.lightFieldArray[mIndex]);
        break;
      default: break;
    }
    ++mIndex;
    if (mRewind) rewind_scratch(mLinear, mMarker);
    return stored || halt(EStop::OutOfMemory);
  }

  // Appends a default record; null when the array cannot grow.
  template <typename T>
  T* append(Vector<T>& array) {
    if (!array.resize(array.size() + 1)) return nullptr;
    return array.data() + array.size() - 1;
  }

  bool read_instance(const JsonValue& e) {
    const char* text;
    uint32_t length;
    if (!json_get_string(e, "instance_type", text, length)) return true;
    InstanceData data;
    const int type = find_text(kInstanceTypeTexts, text, length);
    switch (static_cast<EInstanceType>(type)) {
      case EInstanceType::Primitive: {
        if (!json_get_string(e, "primitive_type", text, length)) return true;
        const int primitive = find_text(kPrimitiveTypeTexts, text, length);
        if (primitive < 0) return true;
        data.primitive.type = static_cast<EPrimitiveType>(primitive);
        break;
      }
      case EInstanceType::Mesh:
      case EInstanceType::SubScene:
        if (!json_get_string(e, "uri", text, length)) {
          if (type == static_cast<int>(EInstanceType::Mesh))
            mWarnings.add(kElementTag, "Mesh instance provided without an URI.");
          else
            mWarnings.add(kElementTag, "SubScene instance provided without an URI.");
          return true;
        }
        data.mesh.uri = intern_text(text, length);
        break;
      case EInstanceType::DynamicMesh:
        json_get_u32(e, "num_vertices", data.dynamicMesh.numVertices);
        json_get_u32(e, "num_triangles", data.dynamicMesh.numTriangles);
        data.dynamicMesh.dynamicConnectivity = false;
        json_get_bool(e, "dynamic_connectivity", data.dynamicMesh.dynamicConnectivity);
        break;
      default:
        return true;
    }
    InstanceAsset* instance = append(mScene.instanceArray);
    if (instance == nullptr) return false;
    instance->type = static_cast<EInstanceType>(type);
    instance->data = data;
    json_get_u64(e, "uuid", instance->uuid);
    if (json_get_string(e, "name", text, length)) instance->name = intern_text(text, length);
    json_get_float3(e, "position", instance->position);
    json_get_quaternion(e, "rotation", instance->rotation);
    json_get_float3(e, "scale", instance->scale);
    json_get_bool(e, "smooth", instance->smooth);
    json_get_bool(e, "convert_axis", instance->convertAxis);
    if (const JsonValue* material = json_find_object(e, "material_override")) {
      instance->matOverride = MaterialAsset();
      read_material_override(*material, instance->matOverride);
    }
    return true;
  }

  static void read_material_override(const JsonValue& m, MaterialAsset& out) {
    const char* text;
    uint32_t length;
    bool flag;
    auto set = [&out](EMaterialProperty bit) { out.properties |= material_bit(bit); };
    if (json_get_string(m, "opacity_type", text, length)) {
      set(EMaterialProperty::Opacity);
      const int opacity = find_text(kOpacityTexts, text, length);
      if (opacity >= 0) out.opacity = static_cast<EMaterialOpacity>(opacity);
    }
    if (json_get_bool(m, "cutoff", flag)) {
      set(EMaterialProperty::Clipping);
      out.clipping = flag ? EMaterialClipping::On : EMaterialClipping::Off;
    }
    if (json_get_bool(m, "double_sided", flag)) {
      set(EMaterialProperty::Sidedness);
      out.sidedness = flag ? EMaterialSidedness::Double : EMaterialSidedness::Single;
    }
    if (json_get_string(m, "normal_mode", text, length)) {
      set(EMaterialProperty::NormalMode);
      const int mode = find_text(kNormalModeTexts, text, length);
      out.normalMode = mode >= 0 ? static_cast<ENormalMode>(mode) : ENormalMode::Flip;
    }
    if (json_get_color_opacity(m, "albedo_color", "opacity", out.albedoColor)) set(EMaterialProperty::AlbedoColor);
    if (json_get_color(m, "emission", out.emission)) set(EMaterialProperty::Emission);
    if (json_get_float(m, "perceptual_roughness", out.perceptualRoughness))
      set(EMaterialProperty::PerceptualRoughness);
    if (json_get_float(m, "metalness", out.metalness)) set(EMaterialProperty::Metalness);
    if (json_get_float(m, "cutoff_value", out.cutOff)) set(EMaterialProperty::CutOffValue);
    if (json_get_float(m, "anisotropy", out.anisotropy)) {
      set(EMaterialProperty::Anisotropy);
      set(EMaterialProperty::Features);
      out.features = EMaterialFeatures::Anisotropy;
    }
    if (json_get_float2(m, "uv_scale", out.uvScale)) set(EMaterialProperty::UVScale);
    struct TextureKey {
      const char* key;
      StringId MaterialAsset::*field;
      EMaterialProperty bit;
    };
    static constexpr TextureKey kTextures[] = {
        {"albedo_texture", &MaterialAsset::albedoTexture, EMaterialProperty::AlbedoTexture},
        {"normal_texture", &MaterialAsset::normalTexture, EMaterialProperty::NormalTexture},
        {"arm_texture", &MaterialAsset::armTexture, EMaterialProperty::ArmTexture},
        {"emission_texture", &MaterialAsset::emissionTexture, EMaterialProperty::EmissionTexture},
        {"sampler", &MaterialAsset::sampler, EMaterialProperty::Sampler},
    };
    for (const TextureKey& t : kTextures) {
      if (!json_get_string(m, t.key, text, length)) continue;
      out.*t.field = intern_text(text, length);
      set(t.bit);
    }
  }

  bool read_camera(const JsonValue& e) {
    CameraAsset* camera = append(mScene.cameraArray);
    if (camera == nullptr) return false;
    const char* text;
    uint32_t length;
    json_get_u64(e, "uuid", camera->uuid);
    json_get_float3(e, "position", camera->position);
    json_get_quaternion(e, "rotation", camera->rotation);
    json_get_float(e, "near_plane", camera->nearPlane);
    json_get_float(e, "far_plane", camera->farPlane);
    json_get_uint2(e, "resolution", camera->resolution);
    json_get_u32(e, "spp", camera->spp);
    json_get_bool(e, "denoise", camera->denoise);
    if (json_get_string(e, "anti_aliasing", text, length)) {
      const int mode = find_text(kAntiAliasingTexts, text, length);
      camera->antiAliasing = mode >= 0 ? static_cast<EAntiAliasing>(mode) : EAntiAliasing::Off;
    }
    if (json_get_string(e, "camera_profile", text, length)) camera->cameraProfileURI = intern_text(text, length);
    return true;
  }

  bool read_light(const JsonValue& e) {
    const char* text;
    uint32_t length;
    if (!json_get_string(e, "type", text, length)) return true;
    LightAsset* light = append(mScene.lightArray);
    if (light == nullptr) return false;
    LightData& d = light->data;
    switch (find_text(kLightTypeTexts, text, length)) {
      case static_cast<int>(ELightType::Directional):
        light->type = ELightType::Directional;
        json_get_float3(e, "direction", d.directional.direction);
        break;
      case static_cast<int>(ELightType::Spot):
        light->type = ELightType::Spot;
        json_get_float3(e, "position", d.spot.position);
        json_get_float3(e, "direction", d.spot.direction);
        json_get_float(e, "range", d.spot.range);
        json_get_float(e, "inner_cone_angle", d.spot.innerAngle);
        json_get_float(e, "outer_cone_angle", d.spot.outerAngle);
        break;
      case static_cast<int>(ELightType::Area):
        light->type = ELightType::Area;
        json_get_float3(e, "position", d.area.position);
        json_get_quaternion(e, "rotation", d.area.rotation);
        json_get_float(e, "range", d.area.range);
        break;
      case static_cast<int>(ELightType::Point):
        light->type = ELightType::Point;
        json_get_float3(e, "position", d.point.position);
        json_get_float(e, "range", d.point.range);
        break;
      default:  // kept, with no type
        break;
    }
    json_get_u64(e, "uuid", light->uuid);
    json_get_color(e, "color", light->color);
    json_get_float(e, "intensity", light->intensity);
    json_get_bool(e, "shadow", light->shadow);
    if (json_get_string(e, "unit", text, length)) {
      const int unit = find_text(kLightUnitTexts, text, length);
      if (unit >= 0) light->unit = static_cast<ELightUnit>(unit);
    }
    return true;
  }

  bool read_env_map(const JsonValue& e) {
    EnvironmentMapAsset* map = append(mScene.envMapArray);
    if (map == nullptr) return false;
    const char* text;
    uint32_t length;
    json_get_u64(e, "uuid", map->uuid);
    json_get_float(e, "rotation", map->rotation);
    json_get_float(e, "multiplier", map->multiplier);
    json_get_float3(e, "tint", map->tint);
    map->parallax = EEnvMapParallax::None;
    if (json_get_string(e, "parallax", text, length)) {
      const int parallax = find_text(kParallaxTexts, text, length);
      if (parallax == static_cast<int>(EEnvMapParallax::Box)) {
        map->parallax = EEnvMapParallax::Box;
        json_get_float3(e, "parallax_box_extent", map->parallaxBoxExtent);
        json_get_float3(e, "parallax_box_capture_position", map->parallaxBoxCaptureOrigin);
        json_get_float3(e, "parallax_box_world_position", map->parallaxBoxWorldPosition);
      } else if (parallax < 0) {
        mWarnings.add(kParserTag, "parse_env_maps: Unkown environment map type %s", text);
      }
    }
    if (json_get_string(e, "texture", text, length)) map->texture = intern_text(text, length);
    if (json_get_string(e, "layout", text, length)) {
      const int layout = find_text(kLayoutTexts, text, length);
      if (layout >= 0)
        map->layout = static_cast<EEnvMapLayout>(layout);
      else
        mWarnings.add(kParserTag, "parse_env_maps: Unkown environment map layout %s", text);
    }
    return true;
  }

  bool read_animation(const JsonValue& e, AnimationAsset& animation) {
    const char* text;
    uint32_t length;
    json_get_u64(e, "uuid", animation.uuid);
    json_get_u64(e, "target_uuid", animation.targetUUID);
    if (json_get_string(e, "type", text, length)) {
      if (equals(text, length, "transform"))
        animation.type = EAnimationType::Transform;
      else
        mWarnings.add(kParserTag, "parse_scene_animation: Unkown animation type %s", text);
    }
    const JsonValue* frames = json_find_member(e, "frame_array");
    if (frames == nullptr) return true;
    if (!frames->IsArray()) {
      mWarnings.add(kImporterTag, "animation frame_array field was not an array.");
      return true;
    }
    const uint32_t count = frames->Size();
    if (!animation.frameArray.resize(count)) return false;
    for (uint32_t i = 0; i < count; ++i) {
      const JsonValue& f = (*frames)[i];
      if (!f.IsObject()) continue;
      FrameAsset& frame = animation.frameArray.data()[i];
      json_get_float(f, "time_stamp", frame.timeStamp);
      json_get_float3(f, "position", frame.transform.position);
      json_get_quaternion(f, "rotation", frame.transform.rotation);
    }
    return true;
  }

  void read_light_field(const JsonValue& e, LightFieldAsset& field) {
    const char* text;
    uint32_t length;
    json_get_u64(e, "uuid", field.uuid);
    if (json_get_string(e, "type", text, length)) {
      const int type = find_text(kLightFieldTypeTexts, text, length);
      if (type >= 0)
        field.type = static_cast<ELightFieldType>(type);
      else
        mWarnings.add(kParserTag, "parse_scene_light_field: Unkown light field type %s", text);
    }
    json_get_float3(e, "position", field.position);
    json_get_quaternion(e, "rotation", field.rotation);
    json_get_float3(e, "scale", field.scale);
    json_get_float3(e, "tint", field.tint);
    if (json_get_string(e, "uri", text, length))
      field.uri = intern_text(text, length);
    else
      mWarnings.add(kElementTag, "Light field provided without an URI.");
  }

  SceneAsset& mScene;
  LinearAllocator& mLinear;
  uint32_t mMarker;
  bool mRewind;
  JsonScratch mScratch;
  JsonAllocator mJson;
  JsonDocument mElement;
  SceneUndo mUndo;
  DeferredWarnings mWarnings;

  uint32_t mDepth = 0;
  bool mRootIsObject = false;
  bool mVersionRefused = false;
  bool mCapturing = false;
  bool mSeen[std::size(kRootKeys)] = {};
  ERootMember mMember = ERootMember::None;  // the root member whose value comes next
  ERootMember mArray = ERootMember::None;   // the root array whose elements are being read
  uint32_t mIndex = 0;                      // element index within mArray
  EStop mStop = EStop::None;
};

// ---------------------------------------------------------------------------------------------------------
// Writing

void write_material_override(JsonTextWriter& w, const MaterialAsset& m) {
  const uint32_t p = m.properties;
  auto has = [p](EMaterialProperty bit) { return has_material_bit(p, bit); };
  w.key("material_override");
  w.start_object();
  if (has(EMaterialProperty::Opacity)) w.member_string("opacity_type", opacity_type_to_string(m.opacity));
  if (has(EMaterialProperty::Clipping)) w.member_bool("cutoff", m.clipping == EMaterialClipping::On);
  if (has(EMaterialProperty::Sidedness)) w.member_bool("double_sided", m.sidedness == EMaterialSidedness::Double);
  if (has(EMaterialProperty::NormalMode)) w.member_string("normal_mode", normal_mode_to_string(m.normalMode));
  if (has(EMaterialProperty::AlbedoColor)) {
    w.member_float3("albedo_color", m.albedoColor.xyz());
    w.member_float("opacity", m.albedoColor.w);
  }
  if (has(EMaterialProperty::Emission)) w.member_float3("emission", m.emission);
  if (has(EMaterialProperty::PerceptualRoughness)) w.member_float("perceptual_roughness", m.perceptualRoughness);
  if (has(EMaterialProperty::Metalness)) w.member_float("metalness", m.metalness);
  if (has(EMaterialProperty::CutOffValue)) w.member_float("cutoff_value", m.cutOff);
  if (has(EMaterialProperty::Anisotropy)) w.member_float("anisotropy", m.anisotropy);
  if (has(EMaterialProperty::UVScale)) w.member_float2("uv_scale", m.uvScale);
  if (has(EMaterialProperty::AlbedoTexture)) w.member_string("albedo_texture", lookup_string(m.albedoTexture));
  if (has(EMaterialProperty::NormalTexture)) w.member_string("normal_texture", lookup_string(m.normalTexture));
  if (has(EMaterialProperty::ArmTexture)) w.member_string("arm_texture", lookup_string(m.armTexture));
  if (has(EMaterialProperty::EmissionTexture))
    w.member_string("emission_texture", lookup_string(m.emissionTexture));
  if (has(EMaterialProperty::Sampler)) w.member_string("sampler", lookup_string(m.sampler));
  w.end_object();
}

void write_instance(JsonTextWriter& w, const InstanceAsset& instance) {
  w.start_object();
  w.member_u64("uuid", instance.uuid);
  w.member_string("name", lookup_string(instance.name));
  w.member_float3("position", instance.position);
  w.member_float4("rotation", instance.rotation);
  w.member_float3("scale", instance.scale);
  w.member_bool("smooth", instance.smooth);
  w.member_bool("convert_axis", instance.convertAxis);
  w.member_string("instance_type", instance_type_to_string(instance.type));
  switch (instance.type) {
    case EInstanceType::Primitive:
      w.member_string("primitive_type", primitive_type_to_string(instance.data.primitive.type));
      break;
    case EInstanceType::DynamicMesh:
      w.member_u32("num_vertices", instance.data.dynamicMesh.numVertices);
      w.member_u32("num_triangles", instance.data.dynamicMesh.numTriangles);
      if (instance.data.dynamicMesh.dynamicConnectivity) w.member_bool("dynamic_connectivity", true);
      break;
    case EInstanceType::Mesh:
    case EInstanceType::SubScene:
      w.member_string("uri", lookup_string(instance.data.mesh.uri));
      break;
    default:
      break;
  }
  write_material_override(w, instance.matOverride);
  w.end_object();
}

void write_camera(JsonTextWriter& w, const CameraAsset& camera) {
  w.start_object();
  w.member_u64("uuid", camera.uuid);
  w.member_float3("position", camera.position);
  w.member_float4("rotation", camera.rotation);
  w.member_uint2("resolution", camera.resolution);
  w.member_float("near_plane", camera.nearPlane);
  w.member_float("far_plane", camera.farPlane);
  w.member_u32("spp", camera.spp);
  w.member_bool("denoise", camera.denoise);
  w.member_string("anti_aliasing", anti_aliasing_type_to_string(camera.antiAliasing));
  if (camera.cameraProfileURI != 0) w.member_string("camera_profile", lookup_string(camera.cameraProfileURI));
  w.end_object();
}

void write_light(JsonTextWriter& w, const LightAsset& light) {
  const LightData& d = light.data;
  w.start_object();
  w.member_u64("uuid", light.uuid);
  w.member_float3("color", light.color);
  w.member_float("intensity", light.intensity);
  w.member_bool("shadow", light.shadow);
  w.member_string("unit", light_units_type_to_string(light.unit));
  switch (light.type) {
    case ELightType::Directional:
      w.member_string("type", "directional");
      w.member_float3("direction", d.directional.direction);
      break;
    case ELightType::Point:
      w.member_string("type", "point");
      w.member_float3("position", d.point.position);
      w.member_float("range", d.point.range);
      break;
    case ELightType::Spot:
      w.member_string("type", "spot");
      w.member_float3("position", d.spot.position);
      w.member_float3("direction", d.spot.direction);
      w.member_float("range", d.spot.range);
      w.member_float("inner_cone_angle", d.spot.innerAngle);
      w.member_float("outer_cone_angle", d.spot.outerAngle);
      break;
    case ELightType::Area:
      w.member_string("type", "area");
      w.member_float3("position", d.area.position);
      w.member_float4("rotation", d.area.rotation);
      w.member_float("range", d.area.range);
      break;
    default:  // no type: nothing type-specific
      break;
  }
  w.end_object();
}

void write_env_map(JsonTextWriter& w, const EnvironmentMapAsset& map) {
  w.start_object();
  w.member_u64("uuid", map.uuid);
  w.member_float("rotation", map.rotation);
  w.member_float("multiplier", map.multiplier);
  w.member_float3("tint", map.tint);
  if (map.parallax == EEnvMapParallax::Box) {
    w.member_string("parallax", "box");
    w.member_float3("parallax_box_extent", map.parallaxBoxExtent);
    w.member_float3("parallax_box_capture_position", map.parallaxBoxCaptureOrigin);
    w.member_float3("parallax_box_world_position", map.parallaxBoxWorldPosition);
  } else {
    w.member_string("parallax", "none");
  }
  w.member_string("texture", lookup_string(map.texture));
  const uint32_t layout = static_cast<uint32_t>(map.layout);
  if (layout < std::size(kLayoutTexts)) w.member_string("layout", kLayoutTexts[layout]);
  w.end_object();
}

void write_animation(JsonTextWriter& w, const AnimationAsset& animation) {
  w.start_object();
  w.member_u64("uuid", animation.uuid);
  w.member_u64("target_uuid", animation.targetUUID);
  if (animation.type == EAnimationType::Transform) w.member_string("type", "transform");
  w.key("frame_array");
  w.start_array();
  for (const FrameAsset& frame : animation.frameArray) {
    w.start_object();
    w.member_float("time_stamp", frame.timeStamp);
    w.member_float3("position", frame.transform.position);
    w.member_float4("rotation", frame.transform.rotation);
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

void write_light_field(JsonTextWriter& w, const LightFieldAsset& field) {
  w.start_object();
  w.member_u64("uuid", field.uuid);
  const uint32_t type = static_cast<uint32_t>(field.type);
  if (type < std::size(kLightFieldTypeTexts)) w.member_string("type", kLightFieldTypeTexts[type]);
  w.member_string("uri", lookup_string(field.uri));
  w.member_float3("position", field.position);
  w.member_float4("rotation", field.rotation);
  w.member_float3("scale", field.scale);
  w.member_float3("tint", field.tint);
  w.end_object();
}

template <typename T>
void write_array(JsonTextWriter& w, const char* name, const Vector<T>& records,
                 void (*write)(JsonTextWriter&, const T&)) {
  w.key(name);
  w.start_array();
  for (const T& record : records) {
    if (!w.ok()) break;
    write(w, record);
  }
  w.end_array();
}

}  // namespace

bool parse_scene_json(const char* text, size_t length, SceneAsset& scene) {
  LinearAllocator* linear = memory_globals::get_thread_linear_allocator();
  if (linear == nullptr) {
    QOR_LOG_ERROR(kSceneTag, "Error while parsing the json data: %s", kJsonNoScratchText);
    return false;
  }
  LinearAllocatorScope scope(linear, true);
  SceneReader reader(scene, *linear);
  if (text == nullptr) length = 0;
  rapidjson::MemoryStream memory(text, length);
  // Skips 0xEF, then 0xBB, then 0xBF, each only when it is the next byte.
  rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> stream(memory);
  rapidjson::Reader parser;
  const rapidjson::ParseResult result = parser.Parse<rapidjson::kParseDefaultFlags>(stream, reader);

  const char* error = nullptr;
  switch (reader.stop_reason()) {
    case EStop::TooDeep: error = kJsonTooDeepText; break;
    case EStop::OutOfScratch: error = kJsonOutOfScratchText; break;
    case EStop::OutOfMemory: error = kOutOfMemoryText; break;
    case EStop::None:
      if (result.IsError())
        error = json_parse_error_text(result.Code());
      else if (!reader.root_is_object())
        error = kJsonRootNotObjectText;
      break;
  }
  if (error != nullptr || reader.version_refused()) {
    reader.undo();
    if (error != nullptr) QOR_LOG_ERROR(kSceneTag, "Error while parsing the json data: %s", error);
    return false;
  }
  reader.flush_warnings();
  return true;
}

bool write_scene_json(const SceneAsset& scene, String& out, bool pretty) {
  Vector<char> text(out.allocator());
  text.reallocate(256);
  JsonTextWriter w(text, pretty);
  w.start_object();
  w.member_u32("version", 1);
  w.member_string("asset_root_path", lookup_string(scene.rootFolder));
  write_array(w, "instance_array", scene.instanceArray, &write_instance);
  write_array(w, "camera_array", scene.cameraArray, &write_camera);
  write_array(w, "light_array", scene.lightArray, &write_light);
  write_array(w, "environment_map_array", scene.envMapArray, &write_env_map);
  write_array(w, "animation_array", scene.animationArray, &write_animation);
  write_array(w, "light_field_array", scene.lightFieldArray, &write_light_field);
  w.end_object();
  if (w.non_finite()) {
    QOR_LOG_ERROR(kSceneTag, "Cannot write the scene: the member \"%s\" is not a finite number.", w.failed_member());
    return false;
  }
  if (!w.ok() || !text.push_back('\0')) {
    QOR_LOG_ERROR(kSceneTag, "Cannot write the scene: out of memory.");
    return false;
  }
  out.mBuffer = std::move(text);
  return true;
}

bool read_scene_json_file(const char* path, SceneAsset& scene) {
  FileBlob blob;
  const bool read = path != nullptr && scene.allocator != nullptr &&
                    read_file(path, blob, scene.allocator) == EFileResult::Success;
  const bool parsed = parse_scene_json(read ? static_cast<const char*>(blob.data) : nullptr, read ? blob.size : 0, scene);
  if (read) scene.allocator->deallocate(blob.data);
  return parsed;
}

bool write_scene_json_file(const char* path, const SceneAsset& scene, bool pretty) {
  String text(memory_globals::get_system_allocator());
  if (!write_scene_json(scene, text, pretty)) return false;
  return json_write_text_file(path, text.c_str(), text.length(), kSceneTag);
}

}  // namespace qor
