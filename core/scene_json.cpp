// Reader and writer of the scene JSON file. The reader is a SAX handler: each element object is staged
// member by member (first occurrence of a name counts) and becomes a record when it closes, so no document
// is built and memory follows the largest element. A failed read undoes its changes and drops its element
// warnings; a successful one logs them in the order of the top-level members. The writer streams the
// members in their fixed order straight into the text.
#include "core/scene_json.h"

#include "core/json_helpers.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string_view>

#include "core/allocators.h"
#include "core/file_utils.h"
#include "core/memory_globals.h"
#include "core/quaternion.h"

namespace qor {

namespace {

// Tag of the parse error message and of the write helpers' messages.
constexpr const char* kSceneTag = "SceneAsset";
// Tag of the "field was not an array" warnings.
constexpr const char* kImporterTag = "SceneAssetImporter";
// Tag of the warnings about an element that lacks its URI.
constexpr const char* kElementTag = "SceneAssetParser:";
// Tag of the warnings about an unknown enumeration text.
constexpr const char* kParserTag = "SceneParser";
// Logged when EStop::OutOfMemory ends a read.
constexpr const char* kOutOfMemoryText = "Out of memory while storing the scene.";

// Texts of enumeration values, indexed by value.
constexpr std::string_view kInstanceTypeTexts[] = {"primitive", "dynamic_mesh", "mesh", "subscene"};
// In every table the index is the enumerator's value, because find_text's result is cast straight
// to the enumeration; reordering a table changes what a file means.
constexpr std::string_view kPrimitiveTypeTexts[] = {"plane", "sphere", "cylinder", "capsule", "box"};
constexpr std::string_view kAntiAliasingTexts[] = {"none", "fxaa", "smaa", "msaa_2x", "msaa_4x", "msaa_8x"};
constexpr std::string_view kLightUnitTexts[] = {"lux", "lumen", "candela", "nit", "ev100"};
constexpr std::string_view kLightFieldTypeTexts[] = {"gaussian_field", "sparse_grid"};
constexpr std::string_view kNormalModeTexts[] = {"flip", "mirror", "none"};
constexpr std::string_view kOpacityTexts[] = {"opaque", "transparent"};
// read_light compares find_text's result with ELightType values, so this order must follow that
// enumeration too.
constexpr std::string_view kLightTypeTexts[] = {"directional", "point", "spot", "area"};
constexpr std::string_view kParallaxTexts[] = {"none", "box"};
// Used both ways: the reader maps text to value and write_env_map maps value to text, leaving out
// values past the table.
constexpr std::string_view kLayoutTexts[] = {"long_lat", "column", "row", "horizontal_cross", "vertical_cross"};

// Byte equality of a text with a known name (most candidates already differ in length or first byte).
inline bool same_text(std::string_view name, const char* text, uint32_t length) {
  // The length check comes first, so most candidates are rejected without touching their bytes.
  if (name.size() != length) return false;
  for (uint32_t i = 0; i < length; ++i)
    if (name[i] != text[i]) return false;
  return true;
}

// Index of the text in a table (exact, case-sensitive, whole text); -1 when it is not there.
template <size_t N>
int find_text(const std::string_view (&table)[N], const char* text, uint32_t length) {
  // The scan is linear and the first match wins; "Box" gives -1 because the comparison is
  // case-sensitive.
  for (size_t i = 0; i < N; ++i)
    if (same_text(table[i], text, length)) return static_cast<int>(i);
  return -1;
}

}  // namespace

// Values inside the table return its text, which is zero-terminated because it comes from a string
// literal; any other value logs the message with the number and answers "unknown", which the
// writer then puts into the file as is.
#define QOR_ENUM_TO_TEXT(function, Enum, table, message)   \
  const char* function(Enum value) {                       \
    const uint32_t v = static_cast<uint32_t>(value);       \
    if (v < std::size(table)) return table[v].data();      \
    QOR_LOG_ERROR(kAssertTag, message, static_cast<int>(v)); \
    return "unknown";                                      \
  }
// The expansions give the seven to_string functions that the writer uses for instance, primitive,
// anti-aliasing, light unit, light field, normal mode and opacity values.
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
// The index of a name is its ERootMember value, because root_key casts the loop index;
// kNotArrayMessages has null for Version and RootPath, since neither reaches the warning cases.
constexpr std::string_view kRootKeys[] = {"version",     "asset_root_path",       "instance_array",
                                          "camera_array", "light_array",          "environment_map_array",
                                          "animation_array", "light_field_array"};
// Warning when the member is neither an array nor null, by member.
constexpr const char* kNotArrayMessages[] = {nullptr,
                                             nullptr,
                                             "instance_array field was not an array.",
                                             "camera_entities field was not an array.",
                                             "light_array field was not an array.",
                                             "environment_map_array field was not an array.",
                                             "animation_array field was not an array.",
                                             "light_field_array field was not an array."};

// Identifiers of the texts one read interned: a repeated path is hashed but not looked up again. A text is
// remembered only once the cache holds it.
class InternMemo {
 public:
  // Empty text maps to 0 without hashing. Otherwise the hash picks one remembered id, and a match
  // skips the cache lookup.
  StringId intern(const char* text, uint32_t length) {
    if (length == 0) return 0;
    const StringId id = string_id(text, length);
    // The hash's high bits are folded in before masking with kSize - 1; a new id simply takes over
    // its slot.
    StringId& known = mIds[(id ^ (id >> 29)) & (kSize - 1)];
    if (known == id) return id;
    // The cache may answer with an id other than the hash, and that answer is returned, but it is
    // not remembered.
    const StringId stored = intern_string(text, length, id);
    if (stored == id) known = id;
    return stored;
  }

 private:
  // This must be a power of two for the mask in intern to pick a valid slot.
  static constexpr uint32_t kSize = 512;
  StringId mIds[kSize] = {};
};

// Warnings of one read, held back until the read is known to succeed and then logged grouped by top-level
// member (stable within a member).
class DeferredWarnings {
 public:
  // Both buffers come from the scene's allocator and not from the parse scratch.
  explicit DeferredWarnings(Allocator* allocator) : mEntries(allocator), mTexts(allocator) {}

  // Warnings added from now on carry this member's rank until the next top-level member is chosen.
  void set_member(ERootMember member) { mRank = static_cast<uint32_t>(member); }

  // The text is formatted once into a stack buffer. Because vsnprintf returns the full length, a
  // longer message is formatted a second time straight into mTexts; for example, 300 characters
  // resize mTexts by 301 and the second call writes all of them.
  __attribute__((format(printf, 3, 4))) void add(const char* tag, const char* format, ...) {
    char small[256];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(small, sizeof(small), format, args);
    va_end(args);
    // An encoding error from vsnprintf drops the warning.
    if (n < 0) return;
    const uint32_t offset = mTexts.size();
    // If the text buffer cannot grow, the warning is dropped and nothing else fails.
    if (!mTexts.resize(offset + static_cast<uint32_t>(n) + 1)) return;
    if (static_cast<size_t>(n) < sizeof(small)) {
      std::memcpy(mTexts.data() + offset, small, static_cast<size_t>(n) + 1);
    } else {
      va_start(args, format);
      std::vsnprintf(mTexts.data() + offset, static_cast<size_t>(n) + 1, format, args);
      va_end(args);
    }
    // An offset is stored rather than a pointer because a later resize of mTexts may move its
    // storage.
    mEntries.push_back({mRank, offset, tag});
  }

  // The sort is stable, so warnings of one member keep the order they were added in. Light
  // warnings (rank 4) added before instance warnings (rank 2) are still logged after them.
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
  // The snapshot is taken when the reader is built, before any event. The two replaced arrays
  // start empty and are copied only when the file first opens them.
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
  // Appended arrays only grow during a read, so shrinking back to these counts drops exactly the
  // records the read added.
  uint32_t instances, cameras, lights, envMaps;  // the appended arrays only grow
  Vector<AnimationAsset> animations;             // copies taken before the replaced arrays are touched
  Vector<LightFieldAsset> lightFields;
  // undo moves an array back only when it was saved; an array the file never opened was never
  // touched.
  bool animationsSaved = false;
  bool lightFieldsSaved = false;
};

// halt keeps only the first reason; later failures during the unwinding do not replace it.
enum class EStop { None, TooDeep, OutOfScratch, OutOfMemory };

// One scalar event of the text, in the terms the member readers need: numbers keep what RapidJSON's DOM
// would know of them (integer or real, sign, value) so that the kind tests give the same answers.
struct Scalar {
  enum class EKind : uint8_t { Null, Bool, Number, String } kind;
  bool boolean = false;
  bool integer = false;    // an integer literal
  bool negative = false;   // an integer below zero
  uint64_t magnitude = 0;  // the integer when it is not negative
  double real = 0.0;       // the number as a double
  const char* text = nullptr;
  uint32_t length = 0;

  // All other fields keep their defaults, so a null or boolean can never pass a number test.
  static Scalar make(EKind kind) {
    Scalar s;
    s.kind = kind;
    return s;
  }
  // A negative value keeps magnitude 0 and sets negative. For example, -5 gives negative = true,
  // magnitude = 0, real = -5.0, so the unsigned readers refuse it while get_float accepts it.
  static Scalar signed_integer(int64_t v) {
    Scalar s = make(EKind::Number);
    s.integer = true;
    s.negative = v < 0;
    s.magnitude = v < 0 ? 0 : static_cast<uint64_t>(v);
    s.real = static_cast<double>(v);
    return s;
  }
  // Only integer literals set integer; a Double event leaves it false, so 3.0 is refused where an
  // integer is required.
  static Scalar unsigned_integer(uint64_t v) {
    Scalar s = make(EKind::Number);
    s.integer = true;
    s.magnitude = v;
    s.real = static_cast<double>(v);
    return s;
  }
};

// What an array member held, as far as any reader looks: its length and its first four elements.
struct ArrayElement {
  bool number;
  // Filled only from non-negative integer literals not above 0xFFFFFFFF.
  bool uint32;  // an integer in [0, 2^32)
  uint32_t u;
  double real;
};

// The first occurrence of one member of an object, kept until the object ends. Texts are copied into the
// reader's text buffer (at `textOffset`), zero-terminated; `textLength` counts up to the first zero byte.
struct Slot {
  enum class EKind : uint8_t { Null, Bool, Number, String, Array, Object } kind;
  bool boolean;
  bool integer, negative;
  uint64_t magnitude;
  double real;
  uint32_t textOffset, textLength;
  uint32_t arraySize;
  ArrayElement first[4];

  // Every element is counted, but only the first four are described; a nested container counts as
  // an element that is not a number.
  void add_element(const Scalar* scalar) {  // null: a container
    if (arraySize < 4) {
      ArrayElement& e = first[arraySize];
      e.number = scalar != nullptr && scalar->kind == Scalar::EKind::Number;
      // An element such as 4294967296 or 2.0 is still a number, but uint32 stays false.
      e.uint32 = e.number && scalar->integer && !scalar->negative && scalar->magnitude <= 0xFFFFFFFFu;
      e.u = e.uint32 ? static_cast<uint32_t>(scalar->magnitude) : 0;
      e.real = e.number ? scalar->real : 0.0;
    }
    // The count keeps rising past four, so the exact-size tests still refuse an array like [1, 2,
    // 3, 4, 5] where three floats are wanted.
    ++arraySize;
  }
};

// Key names of one kind of object, by slot index.
struct KeyTable {
  // The slot index of a name is its position in names and also its bit in ObjectStage::seen.
  const std::string_view* names;
  uint32_t count;
};

// This is the size of the largest table, the material override's 17 names. seen is a 32-bit mask,
// so a table may grow up to 32 names.
constexpr uint32_t kMaxKeys = 17;

// The members of the object being read: which keys were seen (only the first occurrence of a name
// counts) and their values. Resetting is constant time.
struct ObjectStage {
  // The key table of the object being read decides which names have slots.
  KeyTable keys{nullptr, 0};
  uint32_t seen = 0;
  int pending = -1;  // slot of the key whose value comes next
  Slot slots[kMaxKeys];

  // The slots are not cleared: a seen bit of zero hides whatever a slot still holds from the
  // previous object, which keeps the reset constant time.
  void reset(const KeyTable& table) {
    keys = table;
    seen = 0;
    pending = -1;
  }
  // The previous pending slot is dropped first. An unknown name, or a name met a second time,
  // leaves pending at -1, so its value is read and discarded; with two "uuid" keys only the first
  // value counts.
  void key(const char* name, uint32_t length) {
    pending = -1;
    for (uint32_t i = 0; i < keys.count; ++i) {
      if (!same_text(keys.names[i], name, length)) continue;
      if ((seen & (1u << i)) == 0) {
        seen |= 1u << i;
        pending = static_cast<int>(i);
      }
      return;
    }
  }
  // Taking the slot clears pending, so one key can store at most one value.
  Slot* take_pending() {
    if (pending < 0) return nullptr;
    Slot* slot = &slots[pending];
    pending = -1;
    return slot;
  }
};

#define QOR_KEY_TABLE(name, ...)                              \
  constexpr std::string_view name##Names[] = {__VA_ARGS__};   \
  constexpr KeyTable name = {name##Names, std::size(name##Names)}

// The enumerator order must match the names in the table below, because Fields uses the enumerator
// both as a slot index and as a bit of seen.
enum InstanceKey : uint32_t {
  kInstanceType, kPrimitiveType, kNumVertices, kNumTriangles, kDynamicConnectivity, kInstanceUri, kInstanceUuid,
  kInstanceName, kInstancePosition, kInstanceRotation, kInstanceScale, kSmooth, kConvertAxis, kMaterialOverride
};
// Keys of an instance; only one of the type-dependent members is read, depending on instance_type.
QOR_KEY_TABLE(kInstanceKeys, "instance_type", "primitive_type", "num_vertices", "num_triangles",
              "dynamic_connectivity", "uri", "uuid", "name", "position", "rotation", "scale", "smooth",
              "convert_axis", "material_override");

enum MaterialKey : uint32_t {
  kOpacityType, kCutoff, kDoubleSided, kNormalMode, kAlbedoColor, kOpacity, kEmission, kPerceptualRoughness,
  kMetalness, kCutoffValue, kAnisotropy, kUvScale, kAlbedoTexture, kNormalTexture, kArmTexture,
  kEmissionTexture, kSampler
};
// Keys of a material override; every member that is present sets its own property bit.
QOR_KEY_TABLE(kMaterialKeys, "opacity_type", "cutoff", "double_sided", "normal_mode", "albedo_color", "opacity",
              "emission", "perceptual_roughness", "metalness", "cutoff_value", "anisotropy", "uv_scale",
              "albedo_texture", "normal_texture", "arm_texture", "emission_texture", "sampler");

// Keys of a camera record; every camera element appends a record, whichever of them are present.
enum CameraKey : uint32_t {
  kCameraUuid, kCameraPosition, kCameraRotation, kNearPlane, kFarPlane, kResolution, kSpp, kDenoise,
  kAntiAliasing, kCameraProfile
};
QOR_KEY_TABLE(kCameraKeys, "uuid", "position", "rotation", "near_plane", "far_plane", "resolution", "spp",
              "denoise", "anti_aliasing", "camera_profile");

// Keys of a light; position, direction and the angles land in whichever LightData alternative the
// type picks.
enum LightKey : uint32_t {
  kLightType, kDirection, kLightPosition, kRange, kInnerConeAngle, kOuterConeAngle, kLightRotation, kLightUuid,
  kColor, kIntensity, kShadow, kUnit
};
QOR_KEY_TABLE(kLightKeys, "type", "direction", "position", "range", "inner_cone_angle", "outer_cone_angle",
              "rotation", "uuid", "color", "intensity", "shadow", "unit");

// Keys of an environment map; the three box members are read only with "parallax": "box".
enum EnvMapKey : uint32_t {
  kEnvUuid, kEnvRotation, kMultiplier, kEnvTint, kParallax, kBoxExtent, kBoxCapturePosition, kBoxWorldPosition,
  kTexture, kLayout
};
QOR_KEY_TABLE(kEnvMapKeys, "uuid", "rotation", "multiplier", "tint", "parallax", "parallax_box_extent",
              "parallax_box_capture_position", "parallax_box_world_position", "texture", "layout");

// Keys of an animation; frame_array gets its own context and is staged in mFrames instead of a
// slot.
enum AnimationKey : uint32_t { kAnimationUuid, kTargetUuid, kAnimationType, kFrameArray };
QOR_KEY_TABLE(kAnimationKeys, "uuid", "target_uuid", "type", "frame_array");

// Keys of one frame inside frame_array.
enum FrameKey : uint32_t { kTimeStamp, kFramePosition, kFrameRotation };
QOR_KEY_TABLE(kFrameKeys, "time_stamp", "position", "rotation");

// Keys of a light field; a missing "uri" warns but still keeps the record.
enum LightFieldKey : uint32_t {
  kFieldUuid, kFieldType, kFieldPosition, kFieldRotation, kFieldScale, kFieldTint, kFieldUri
};
QOR_KEY_TABLE(kLightFieldKeys, "uuid", "type", "position", "rotation", "scale", "tint", "uri");
#undef QOR_KEY_TABLE

// Member readers over a finished object: the same kind tests and conversions as the JSON member readers
// (a member that is absent or of another kind leaves the destination alone and answers false).
class Fields {
 public:
  // Reads one finished stage. texts is the base of the element's text buffer, into which string
  // slots hold offsets.
  Fields(const ObjectStage& stage, const char* texts) : mStage(stage), mTexts(texts) {}

  // A slot counts only when its bit is set in seen, which also hides stale slots from earlier
  // objects.
  const Slot* find(uint32_t key) const { return (mStage.seen >> key) & 1u ? &mStage.slots[key] : nullptr; }
  bool has(uint32_t key, Slot::EKind kind) const {
    const Slot* s = find(key);
    return s != nullptr && s->kind == kind;
  }

  bool get_bool(uint32_t key, bool& out) const {
    if (!has(key, Slot::EKind::Bool)) return false;
    out = mStage.slots[key].boolean;
    return true;
  }
  // Integers and reals are both accepted and narrowed from the stored double.
  bool get_float(uint32_t key, float& out) const {
    if (!has(key, Slot::EKind::Number)) return false;
    out = static_cast<float>(mStage.slots[key].real);
    return true;
  }
  // Refuses reals, negatives and anything above 0xFFFFFFFF; the destination keeps its old value.
  bool get_u32(uint32_t key, uint32_t& out) const {
    const Slot* s = find(key);
    if (s == nullptr || s->kind != Slot::EKind::Number || !s->integer || s->negative || s->magnitude > 0xFFFFFFFFu)
      return false;
    out = static_cast<uint32_t>(s->magnitude);
    return true;
  }
  bool get_u64(uint32_t key, uint64_t& out) const {
    const Slot* s = find(key);
    if (s == nullptr || s->kind != Slot::EKind::Number || !s->integer || s->negative) return false;
    out = s->magnitude;
    return true;
  }
  bool get_string(uint32_t key, const char*& text, uint32_t& length) const {
    if (!has(key, Slot::EKind::String)) return false;
    text = mTexts + mStage.slots[key].textOffset;
    length = mStage.slots[key].textLength;
    return true;
  }
  // The first `count` elements as floats when the array has exactly `count` elements, all numbers.
  bool get_floats(uint32_t key, float* out, uint32_t count) const {
    // Every element is checked before anything is written, so a failed read leaves out unchanged;
    // count can be at most four because only four elements are described.
    const Slot* s = find(key);
    if (s == nullptr || s->kind != Slot::EKind::Array || s->arraySize != count) return false;
    for (uint32_t i = 0; i < count; ++i)
      if (!s->first[i].number) return false;
    for (uint32_t i = 0; i < count; ++i) out[i] = static_cast<float>(s->first[i].real);
    return true;
  }
  bool get_float2(uint32_t key, float2& out) const { return get_floats(key, &out.x, 2); }
  bool get_float3(uint32_t key, float3& out) const { return get_floats(key, &out.x, 3); }
  // A four-element rotation is normalized before it is stored, so [0, 0, 0, 2] becomes (0, 0, 0,
  // 1).
  bool get_quaternion(uint32_t key, quaternion& out) const {
    float v[4];
    if (!get_floats(key, v, 4)) return false;
    out = normalize(quaternion{v[0], v[1], v[2], v[3]});
    return true;
  }
  // Both elements must be integer literals that fit in 32 bits; [256, 256.0] is refused as a
  // whole.
  bool get_uint2(uint32_t key, uint2& out) const {
    const Slot* s = find(key);
    if (s == nullptr || s->kind != Slot::EKind::Array || s->arraySize != 2 || !s->first[0].uint32 ||
        !s->first[1].uint32)
      return false;
    out = {s->first[0].u, s->first[1].u};
    return true;
  }
  // Any array: its first three elements when they are numbers, (1, 1, 1) otherwise.
  bool get_color(uint32_t key, float3& out) const {
    // Any array answers true. An empty array, or one like [0.5, "x", 1], sets white instead of
    // leaving the color alone.
    const Slot* s = find(key);
    if (s == nullptr || s->kind != Slot::EKind::Array) return false;
    if (s->arraySize >= 3 && s->first[0].number && s->first[1].number && s->first[2].number)
      out = {static_cast<float>(s->first[0].real), static_cast<float>(s->first[1].real),
             static_cast<float>(s->first[2].real)};
    else
      out = {1.0f, 1.0f, 1.0f};
    return true;
  }
  // Either member alone counts: with only "opacity": 0.3 the result is (1, 1, 1, 0.3), and with
  // only a color the alpha is 1.
  bool get_color_opacity(uint32_t colorKey, uint32_t opacityKey, float4& out) const {
    const bool hasColor = has(colorKey, Slot::EKind::Array);
    const bool hasOpacity = has(opacityKey, Slot::EKind::Number);
    if (!hasColor && !hasOpacity) return false;
    float3 rgb{1.0f, 1.0f, 1.0f};
    if (hasColor) get_color(colorKey, rgb);
    out = {rgb, hasOpacity ? static_cast<float>(mStage.slots[opacityKey].real) : 1.0f};
    return true;
  }

 private:
  const ObjectStage& mStage;
  const char* mTexts;
};

// One element of a "frame_array": whether it was an object and the members it set.
struct FrameStage {
  // Default member values give a frame that sets nothing, which is what a non-object element of
  // frame_array becomes.
  FrameStage() = default;  // not an aggregate: Vector must not build one from its allocator pointer
  bool isObject = false;
  // Each flag says whether the frame set that member; read_animation copies only the flagged
  // values into the record.
  bool hasTime = false, hasPosition = false, hasRotation = false;
  float timeStamp = 0.0f;
  float3 position;
  quaternion rotation;
};

// Where the reader is: one level per open container.
enum class ECtx : uint8_t { Skip, Root, RootArray, Element, Material, FrameArray, Frame, SlotArray };
// ctx says what the events inside this container mean; Skip swallows everything down to its close.
struct Level {
  ECtx ctx;
  // The slot is used only by SlotArray levels; elsewhere it is null.
  Slot* slot;  // the member an array is captured into (SlotArray)
};

// SAX handler of a scene text. Top-level members are handled as they arrive; each element object is
// staged member by member (first occurrence of a name only) and turned into a record when it closes.
class SceneReader : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, SceneReader> {
 public:
  // mUndo snapshots the scene here, so a reader must be built before the parse starts. mTexts and
  // mFrames draw on the scratch, and mWarnings draws on the scene's allocator.
  SceneReader(SceneAsset& scene, JsonScratch& scratch)
      : mScene(scene),
        mScratch(scratch),
        mTexts(&scratch),
        mFrames(&scratch),
        mUndo(scene),
        mWarnings(scene.allocator) {}

  // Each value event becomes one Scalar and goes through scalar(), wherever it appears.
  bool Null() { return scalar(Scalar::make(Scalar::EKind::Null)); }
  bool Bool(bool b) {
    Scalar s = Scalar::make(Scalar::EKind::Bool);
    s.boolean = b;
    return scalar(s);
  }
  bool Int(int i) { return scalar(Scalar::signed_integer(i)); }
  bool Uint(unsigned u) { return scalar(Scalar::unsigned_integer(u)); }
  bool Int64(int64_t i) { return scalar(Scalar::signed_integer(i)); }
  bool Uint64(uint64_t u) { return scalar(Scalar::unsigned_integer(u)); }
  // A real keeps integer false, so get_u32 and get_u64 refuse it even when the value is whole.
  bool Double(double d) {
    Scalar s = Scalar::make(Scalar::EKind::Number);
    s.real = d;
    return scalar(s);
  }
  // Only the pointer and length are taken; store() copies the bytes into mTexts, since only an
  // offset is kept in the slot.
  bool String(const char* text, rapidjson::SizeType length, bool) {
    Scalar s = Scalar::make(Scalar::EKind::String);
    s.text = text;
    s.length = length;
    return scalar(s);
  }
  // A key is matched only by the object that directly holds it; keys inside Skip objects and
  // arrays are ignored.
  bool Key(const char* name, rapidjson::SizeType length, bool) {
    if (mDepth == 0) return true;
    switch (mLevels[mDepth - 1].ctx) {
      case ECtx::Root: root_key(name, length); break;
      case ECtx::Element: mElement.key(name, length); break;
      case ECtx::Material: mMaterial.key(name, length); break;
      case ECtx::Frame: mFrame.key(name, length); break;
      default: break;
    }
    return true;
  }
  // Objects and arrays share open and close; the pushed context records which one it was.
  bool StartObject() { return open(true); }
  bool StartArray() { return open(false); }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool EndArray(rapidjson::SizeType) { return close(); }

  // Read by parse_scene_json after Parse returns, to choose the error to report.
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
  // The first reason sticks. Returning false makes RapidJSON end the parse at this event.
  bool halt(EStop why) {
    if (mStop == EStop::None) mStop = why;
    return false;
  }
  // Checked after every event, because the parser's stack, mTexts and mFrames all draw on the same
  // scratch.
  bool scratch_ok() { return !mScratch.exhausted() || halt(EStop::OutOfScratch); }

  // Only the three staged object kinds have key tables; other contexts get null.
  ObjectStage* stage_of(ECtx ctx) {
    switch (ctx) {
      case ECtx::Element: return &mElement;
      case ECtx::Material: return &mMaterial;
      case ECtx::Frame: return &mFrame;
      default: return nullptr;
    }
  }

  // Copies a text into the element's text buffer; its offset, or UINT32_MAX when it did not fit.
  uint32_t keep_text(const char* text, uint32_t length) {
    // The text and a zero byte are appended. For example, with 10 bytes held, "abc" lands at
    // offset 10 and the size becomes 14.
    const uint32_t offset = mTexts.size();
    // The end is computed in 64 bits so that offset + length + 1 cannot wrap.
    const uint64_t end = uint64_t(offset) + length + 1;
    // Anything ending past 0xFFFFFFFE is refused, so offsets fit in 32 bits and UINT32_MAX stays
    // free to mean failure.
    if (end > mTexts.capacity() && (end > 0xFFFFFFFEu || !mTexts.grow(static_cast<uint32_t>(end)))) return UINT32_MAX;
    if (length > 0) std::memcpy(mTexts.data() + offset, text, length);
    mTexts.data()[offset + length] = '\0';
    // The size is set directly after the bytes are written, instead of growing the vector element
    // by element.
    mTexts.mSize = static_cast<uint32_t>(end);  // plain bytes: nothing to construct
    return offset;
  }

  // A value goes where the innermost container says it belongs.
  bool scalar(const Scalar& v) {
    if (mDepth == 0) return true;  // a root that is a single value
    Level& top = mLevels[mDepth - 1];
    switch (top.ctx) {
      case ECtx::Root:
        root_value(v);
        break;
      case ECtx::RootArray:
        // A scalar in a top-level array is an element that is not an object.
        return plain_element();
      case ECtx::Element:
      case ECtx::Material:
      case ECtx::Frame:
        // A value whose key was unknown or repeated finds no pending slot and is dropped.
        if (Slot* slot = stage_of(top.ctx)->take_pending()) {
          if (!store(*slot, v)) return halt(EStop::OutOfMemory);
        }
        break;
      case ECtx::SlotArray:
        top.slot->add_element(&v);
        break;
      case ECtx::FrameArray:
        // A scalar frame adds an empty frame, so frame i in the file stays frame i of the record.
        if (!mFrames.push_back(FrameStage())) return halt(EStop::OutOfMemory);
        break;
      case ECtx::Skip:
        break;
    }
    return scratch_ok();
  }

  // Every field is copied, since a reused slot may hold data from an earlier object; the first
  // four Scalar kinds line up with Slot's, so the cast keeps the kind.
  bool store(Slot& slot, const Scalar& v) {
    slot.kind = static_cast<Slot::EKind>(v.kind);
    slot.boolean = v.boolean;
    slot.integer = v.integer;
    slot.negative = v.negative;
    slot.magnitude = v.magnitude;
    slot.real = v.real;
    if (v.kind != Scalar::EKind::String) return true;
    slot.textOffset = keep_text(v.text, v.length);
    // The length stops at the first zero byte even though every byte was copied.
    slot.textLength = static_cast<uint32_t>(strnlen(v.text, v.length));
    return slot.textOffset != UINT32_MAX;
  }

  bool open(bool isObject) {
    // The depth is checked before anything else, so mLevels never overflows.
    if (mDepth >= kJsonMaxDepth) return halt(EStop::TooDeep);
    Level next{ECtx::Skip, nullptr};
    // Only an object at the top level is read; an array root is skipped and later reported through
    // root_is_object.
    if (mDepth == 0) {
      mRootIsObject = isObject;
      if (isObject) next.ctx = ECtx::Root;
    } else {
      Level& top = mLevels[mDepth - 1];
      switch (top.ctx) {
        case ECtx::Root:
          // root_container may halt when saving a replaced array fails; the stop is passed on
          // here.
          next.ctx = root_container(isObject);
          if (mStop != EStop::None) return false;
          break;
        case ECtx::RootArray:
          if (isObject) {
            // Each element object starts a fresh stage and empties the text buffer, so texts never
            // build up across elements.
            mElement.reset(element_keys());
            mTexts.clear();
            next.ctx = ECtx::Element;
          } else if (!plain_element()) {
            return false;
          }
          break;
        case ECtx::Element:
        case ECtx::Material:
        case ECtx::Frame: {
          ObjectStage* stage = stage_of(top.ctx);
          // The key is read before take_pending clears it; it picks the nested context below.
          const int key = stage->pending;
          Slot* slot = stage->take_pending();
          if (slot == nullptr) break;
          // The slot remembers only the container's kind and, for arrays, an element summary;
          // object contents are skipped unless they are a material override.
          slot->kind = isObject ? Slot::EKind::Object : Slot::EKind::Array;
          slot->arraySize = 0;
          // material_override gets a staged object only for instances and only when it is an
          // object; an array there is summarized like any other array.
          if (top.ctx == ECtx::Element && mArray == ERootMember::Instances && key == kMaterialOverride && isObject) {
            mMaterial.reset(kMaterialKeys);
            next.ctx = ECtx::Material;
          } else if (top.ctx == ECtx::Element && mArray == ERootMember::Animations && key == kFrameArray &&
                     !isObject) {
            mFrames.clear();
            next.ctx = ECtx::FrameArray;
          } else if (!isObject) {
            next = {ECtx::SlotArray, slot};
          }
          break;
        }
        case ECtx::SlotArray:
          // A nested container inside a captured array counts as one element that is not a number;
          // its contents are skipped.
          top.slot->add_element(nullptr);
          break;
        case ECtx::FrameArray:
          // An object frame is staged by keys; any other container adds an empty frame and its
          // contents are skipped.
          if (isObject) {
            mFrame.reset(kFrameKeys);
            next.ctx = ECtx::Frame;
          } else if (!mFrames.push_back(FrameStage())) {
            return halt(EStop::OutOfMemory);
          }
          break;
        case ECtx::Skip:
          break;
      }
    }
    // Every container pushes a level, Skip ones included, so close() always pops the level that
    // open() pushed.
    mLevels[mDepth++] = next;
    return scratch_ok();
  }

  bool close() {
    if (mDepth == 0) return true;
    // Elements turn into records, frames into staged frames, and the end of a top-level array
    // settles the replaced arrays.
    const ECtx ctx = mLevels[--mDepth].ctx;
    switch (ctx) {
      case ECtx::Element:
        return finish_element() && scratch_ok();
      case ECtx::Frame:
        if (!finish_frame()) return halt(EStop::OutOfMemory);
        break;
      case ECtx::RootArray:
        end_array();
        break;
      default:
        break;
    }
    return scratch_ok();
  }

  // Only reached with mArray set to one of the six arrays, so the default branch serves light
  // fields alone.
  const KeyTable& element_keys() const {
    switch (mArray) {
      case ERootMember::Instances: return kInstanceKeys;
      case ERootMember::Cameras: return kCameraKeys;
      case ERootMember::Lights: return kLightKeys;
      case ERootMember::EnvMaps: return kEnvMapKeys;
      case ERootMember::Animations: return kAnimationKeys;
      default: return kLightFieldKeys;
    }
  }

  // mMember is reset first, so the value of an unknown or repeated top-level name is ignored.
  void root_key(const char* name, uint32_t length) {
    mMember = ERootMember::None;
    for (uint32_t i = 0; i < std::size(kRootKeys); ++i) {
      if (!same_text(kRootKeys[i], name, length)) continue;
      if (!mSeen[i]) {  // the first occurrence of a name counts
        mSeen[i] = true;
        mMember = static_cast<ERootMember>(i);
        // Later warnings rank under this member, so they are logged in the order of kRootKeys.
        mWarnings.set_member(mMember);
      }
      return;
    }
  }

  // mMember is consumed so it applies to one value only. After a refused version, no other
  // top-level value is stored.
  void root_value(const Scalar& v) {
    const ERootMember member = mMember;
    mMember = ERootMember::None;
    if (mVersionRefused || v.kind == Scalar::EKind::Null) return;  // a null member counts as absent
    switch (member) {
      case ERootMember::Version:
        // Only the integer literal 1 is accepted; 1.0, "1" and 2 all refuse the version, which
        // makes the read fail without an error message.
        if (v.kind == Scalar::EKind::Number && v.integer && !v.negative && v.magnitude == 1)
          mScene.version = 1;
        else
          mVersionRefused = true;
        break;
      case ERootMember::RootPath:
        if (v.kind == Scalar::EKind::String)
          mScene.rootFolder = mIntern.intern(v.text, static_cast<uint32_t>(strnlen(v.text, v.length)));
        break;
      case ERootMember::None:
        break;
      // A scalar where an array was expected only warns; the member's array stays as it was.
      default:
        mWarnings.add(kImporterTag, "%s", kNotArrayMessages[static_cast<uint32_t>(member)]);
        break;
    }
  }

  // The context of a container that is the value of a top-level member.
  ECtx root_container(bool isObject) {
    const ERootMember member = mMember;
    mMember = ERootMember::None;
    // A container under an unknown name, a repeated name or asset_root_path is skipped without a
    // warning.
    if (mVersionRefused || member == ERootMember::None || member == ERootMember::RootPath) return ECtx::Skip;
    // A version given as an object or array refuses the version, just as a wrong number does.
    if (member == ERootMember::Version) {
      mVersionRefused = true;
      return ECtx::Skip;
    }
    if (isObject) {
      mWarnings.add(kImporterTag, "%s", kNotArrayMessages[static_cast<uint32_t>(member)]);
      return ECtx::Skip;
    }
    // The element index restarts for each top-level array.
    mArray = member;
    mIndex = 0;
    if (mArray == ERootMember::Animations && !mUndo.animationsSaved) {
      // The first time, a copy of the animations is taken before any element touches them; a copy
      // shorter than the original halts the read as out of memory.
      mUndo.animations = mScene.animationArray;
      mUndo.animationsSaved = true;
      if (mUndo.animations.size() != mScene.animationArray.size()) halt(EStop::OutOfMemory);
    }
    if (mArray == ERootMember::LightFields && !mUndo.lightFieldsSaved) {
      mUndo.lightFields = mScene.lightFieldArray;
      mUndo.lightFieldsSaved = true;
      if (mUndo.lightFields.size() != mScene.lightFieldArray.size()) halt(EStop::OutOfMemory);
    }
    return ECtx::RootArray;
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
    // Records are visited in index order, so the array grows by one at a time, keeping existing
    // records and making new ones with defaults.
    return mIndex < array.size() || array.resize(mIndex + 1);
  }

  // An element that is not an object adds no record; in a replaced array it keeps its index's record.
  bool plain_element() {
    // In a replaced array, a scalar or array element still takes up its index, so the file's
    // length decides the array's length.
    bool stored = true;
    if (mArray == ERootMember::Animations) stored = ensure_record(mScene.animationArray);
    if (mArray == ERootMember::LightFields) stored = ensure_record(mScene.lightFieldArray);
    ++mIndex;
    return stored || halt(EStop::OutOfMemory);
  }

  // A frame never has strings, so sharing the element's text buffer does no harm; the staged frame
  // records which members it set.
  bool finish_frame() {
    const Fields f(mFrame, mTexts.data());
    FrameStage frame;
    frame.isObject = true;
    frame.hasTime = f.get_float(kTimeStamp, frame.timeStamp);
    frame.hasPosition = f.get_float3(kFramePosition, frame.position);
    frame.hasRotation = f.get_quaternion(kFrameRotation, frame.rotation);
    return mFrames.push_back(frame);
  }

  // Instance, camera, light and env-map elements append records, while animation and light-field
  // elements write the record at their index.
  bool finish_element() {
    const Fields e(mElement, mTexts.data());
    bool stored = true;
    switch (mArray) {
      case ERootMember::Instances: stored = read_instance(e); break;
      case ERootMember::Cameras: stored = read_camera(e); break;
      case ERootMember::Lights: stored = read_light(e); break;
      case ERootMember::EnvMaps: stored = read_env_map(e); break;
      case ERootMember::Animations:
        stored = ensure_record(mScene.animationArray) && read_animation(e, mScene.animationArray.data()[mIndex]);
        break;
      case ERootMember::LightFields:
        stored = ensure_record(mScene.lightFieldArray);
        if (stored) read_light_field(e, mScene.lightFieldArray.data()[mIndex]);
        break;
      default: break;
    }
    // The index rises for every element, even one that made no record; only the replaced arrays
    // use it.
    ++mIndex;
    return stored || halt(EStop::OutOfMemory);
  }

  // Appends a default record; null when the array cannot grow.
  template <typename T>
  T* append(Vector<T>& array) {
    // The pointer is taken after the resize, because growing may move the array's storage.
    if (!array.resize(array.size() + 1)) return nullptr;
    return array.data() + array.size() - 1;
  }

  bool read_instance(const Fields& e) {
    const char* text;
    uint32_t length;
    // Without an instance_type string, the element makes no record and no warning.
    if (!e.get_string(kInstanceType, text, length)) return true;
    InstanceData data;
    const int type = find_text(kInstanceTypeTexts, text, length);
    // An unknown type gives -1, which matches no case and falls to default.
    switch (static_cast<EInstanceType>(type)) {
      case EInstanceType::Primitive: {
        if (!e.get_string(kPrimitiveType, text, length)) return true;
        const int primitive = find_text(kPrimitiveTypeTexts, text, length);
        if (primitive < 0) return true;
        data.primitive.type = static_cast<EPrimitiveType>(primitive);
        break;
      }
      case EInstanceType::Mesh:
      case EInstanceType::SubScene:
        // Mesh and subscene instances need a uri: without one, a warning is stored and no record
        // is made.
        if (!e.get_string(kInstanceUri, text, length)) {
          if (type == static_cast<int>(EInstanceType::Mesh))
            mWarnings.add(kElementTag, "Mesh instance provided without an URI.");
          else
            mWarnings.add(kElementTag, "SubScene instance provided without an URI.");
          return true;
        }
        data.mesh.uri = mIntern.intern(text, length);
        break;
      case EInstanceType::DynamicMesh:
        e.get_u32(kNumVertices, data.dynamicMesh.numVertices);
        e.get_u32(kNumTriangles, data.dynamicMesh.numTriangles);
        // Set before the optional read, so an absent member means false.
        data.dynamicMesh.dynamicConnectivity = false;
        e.get_bool(kDynamicConnectivity, data.dynamicMesh.dynamicConnectivity);
        break;
      default:
        return true;
    }
    // The record is appended only after its type-specific data is known to be complete, so refused
    // elements leave the array untouched.
    InstanceAsset* instance = append(mScene.instanceArray);
    if (instance == nullptr) return false;
    instance->type = static_cast<EInstanceType>(type);
    instance->data = data;
    e.get_u64(kInstanceUuid, instance->uuid);
    if (e.get_string(kInstanceName, text, length)) instance->name = mIntern.intern(text, length);
    e.get_float3(kInstancePosition, instance->position);
    e.get_quaternion(kInstanceRotation, instance->rotation);
    e.get_float3(kInstanceScale, instance->scale);
    e.get_bool(kSmooth, instance->smooth);
    e.get_bool(kConvertAxis, instance->convertAxis);
    if (e.has(kMaterialOverride, Slot::EKind::Object)) {
      // An object override replaces the default material, and only the members present set
      // property bits; without one, matOverride keeps its default.
      instance->matOverride = MaterialAsset();
      read_material_override(Fields(mMaterial, mTexts.data()), instance->matOverride);
    }
    return true;
  }

  void read_material_override(const Fields& m, MaterialAsset& out) {
    const char* text;
    uint32_t length;
    bool flag;
    auto set = [&out](EMaterialProperty bit) { out.properties |= material_bit(bit); };
    // The opacity bit is set even for an unknown text, with opacity then keeping its default
    // value.
    if (m.get_string(kOpacityType, text, length)) {
      set(EMaterialProperty::Opacity);
      const int opacity = find_text(kOpacityTexts, text, length);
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
      const int mode = find_text(kNormalModeTexts, text, length);
      // Unlike opacity, an unknown normal mode text is stored as Flip.
      out.normalMode = mode >= 0 ? static_cast<ENormalMode>(mode) : ENormalMode::Flip;
    }
    if (m.get_color_opacity(kAlbedoColor, kOpacity, out.albedoColor)) set(EMaterialProperty::AlbedoColor);
    if (m.get_color(kEmission, out.emission)) set(EMaterialProperty::Emission);
    if (m.get_float(kPerceptualRoughness, out.perceptualRoughness)) set(EMaterialProperty::PerceptualRoughness);
    if (m.get_float(kMetalness, out.metalness)) set(EMaterialProperty::Metalness);
    if (m.get_float(kCutoffValue, out.cutOff)) set(EMaterialProperty::CutOffValue);
    // Anisotropy also sets the Features bit and changes the feature set from Standard.
    if (m.get_float(kAnisotropy, out.anisotropy)) {
      set(EMaterialProperty::Anisotropy);
      set(EMaterialProperty::Features);
      out.features = EMaterialFeatures::Anisotropy;
    }
    if (m.get_float2(kUvScale, out.uvScale)) set(EMaterialProperty::UVScale);
    struct TextureKey {
      uint32_t key;
      StringId MaterialAsset::*field;
      EMaterialProperty bit;
    };
    // Each texture key is paired with its field and its property bit, so one loop reads all five
    // strings.
    static constexpr TextureKey kTextures[] = {
        {kAlbedoTexture, &MaterialAsset::albedoTexture, EMaterialProperty::AlbedoTexture},
        {kNormalTexture, &MaterialAsset::normalTexture, EMaterialProperty::NormalTexture},
        {kArmTexture, &MaterialAsset::armTexture, EMaterialProperty::ArmTexture},
        {kEmissionTexture, &MaterialAsset::emissionTexture, EMaterialProperty::EmissionTexture},
        {kSampler, &MaterialAsset::sampler, EMaterialProperty::Sampler},
    };
    for (const TextureKey& t : kTextures) {
      if (!m.get_string(t.key, text, length)) continue;
      out.*t.field = mIntern.intern(text, length);
      set(t.bit);
    }
  }

  bool read_camera(const Fields& e) {
    // Every camera element appends a record, even an empty object, which gives a camera with all
    // defaults.
    CameraAsset* camera = append(mScene.cameraArray);
    if (camera == nullptr) return false;
    const char* text;
    uint32_t length;
    e.get_u64(kCameraUuid, camera->uuid);
    e.get_float3(kCameraPosition, camera->position);
    e.get_quaternion(kCameraRotation, camera->rotation);
    e.get_float(kNearPlane, camera->nearPlane);
    e.get_float(kFarPlane, camera->farPlane);
    e.get_uint2(kResolution, camera->resolution);
    e.get_u32(kSpp, camera->spp);
    e.get_bool(kDenoise, camera->denoise);
    if (e.get_string(kAntiAliasing, text, length)) {
      const int mode = find_text(kAntiAliasingTexts, text, length);
      // An unknown anti-aliasing text sets Off instead of keeping the old value.
      camera->antiAliasing = mode >= 0 ? static_cast<EAntiAliasing>(mode) : EAntiAliasing::Off;
    }
    if (e.get_string(kCameraProfile, text, length)) camera->cameraProfileURI = mIntern.intern(text, length);
    return true;
  }

  bool read_light(const Fields& e) {
    const char* text;
    uint32_t length;
    // A light without a type string is dropped; a light with an unknown type string is kept.
    if (!e.get_string(kLightType, text, length)) return true;
    LightAsset* light = append(mScene.lightArray);
    if (light == nullptr) return false;
    LightData& d = light->data;
    // Each type writes into its own LightData alternative; since the alternatives overlap, the
    // members of the other types are not meaningful afterwards.
    switch (find_text(kLightTypeTexts, text, length)) {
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
      default:  // kept, with no type
        break;
    }
    e.get_u64(kLightUuid, light->uuid);
    e.get_color(kColor, light->color);
    e.get_float(kIntensity, light->intensity);
    e.get_bool(kShadow, light->shadow);
    if (e.get_string(kUnit, text, length)) {
      const int unit = find_text(kLightUnitTexts, text, length);
      // An unknown unit text keeps the default unit.
      if (unit >= 0) light->unit = static_cast<ELightUnit>(unit);
    }
    return true;
  }

  bool read_env_map(const Fields& e) {
    EnvironmentMapAsset* map = append(mScene.envMapArray);
    if (map == nullptr) return false;
    const char* text;
    uint32_t length;
    e.get_u64(kEnvUuid, map->uuid);
    e.get_float(kEnvRotation, map->rotation);
    e.get_float(kMultiplier, map->multiplier);
    e.get_float3(kEnvTint, map->tint);
    // Parallax is set to None before the text is read, so "none", an unknown text or no member at
    // all all give None.
    map->parallax = EEnvMapParallax::None;
    if (e.get_string(kParallax, text, length)) {
      const int parallax = find_text(kParallaxTexts, text, length);
      if (parallax == static_cast<int>(EEnvMapParallax::Box)) {
        map->parallax = EEnvMapParallax::Box;
        e.get_float3(kBoxExtent, map->parallaxBoxExtent);
        e.get_float3(kBoxCapturePosition, map->parallaxBoxCaptureOrigin);
        e.get_float3(kBoxWorldPosition, map->parallaxBoxWorldPosition);
      } else if (parallax < 0) {
        // %s prints the text copied by keep_text, which is zero-terminated within the element's
        // buffer.
        mWarnings.add(kParserTag, "parse_env_maps: Unkown environment map type %s", text);
      }
    }
    if (e.get_string(kTexture, text, length)) map->texture = mIntern.intern(text, length);
    if (e.get_string(kLayout, text, length)) {
      const int layout = find_text(kLayoutTexts, text, length);
      // An unknown layout warns and keeps the record's current layout.
      if (layout >= 0)
        map->layout = static_cast<EEnvMapLayout>(layout);
      else
        mWarnings.add(kParserTag, "parse_env_maps: Unkown environment map layout %s", text);
    }
    return true;
  }

  bool read_animation(const Fields& e, AnimationAsset& animation) {
    const char* text;
    uint32_t length;
    e.get_u64(kAnimationUuid, animation.uuid);
    e.get_u64(kTargetUuid, animation.targetUUID);
    if (e.get_string(kAnimationType, text, length)) {
      // Only "transform" is known; any other text warns and keeps the record's type.
      if (same_text("transform", text, length))
        animation.type = EAnimationType::Transform;
      else
        mWarnings.add(kParserTag, "parse_scene_animation: Unkown animation type %s", text);
    }
    // Without frame_array the record keeps its frames; with a non-array value it warns and keeps
    // them as well.
    if (e.find(kFrameArray) == nullptr) return true;
    if (!e.has(kFrameArray, Slot::EKind::Array)) {
      mWarnings.add(kImporterTag, "animation frame_array field was not an array.");
      return true;
    }
    const uint32_t count = mFrames.size();
    // The frame count follows the file; reused frames keep members their staged frame lacks, so a
    // frame with only time_stamp 2 keeps its old position and rotation.
    if (!animation.frameArray.resize(count)) return false;
    for (uint32_t i = 0; i < count; ++i) {
      const FrameStage& staged = mFrames.data()[i];
      FrameAsset& frame = animation.frameArray.data()[i];
      if (staged.hasTime) frame.timeStamp = staged.timeStamp;
      if (staged.hasPosition) frame.transform.position = staged.position;
      if (staged.hasRotation) frame.transform.rotation = staged.rotation;
    }
    return true;
  }

  void read_light_field(const Fields& e, LightFieldAsset& field) {
    const char* text;
    uint32_t length;
    e.get_u64(kFieldUuid, field.uuid);
    if (e.get_string(kFieldType, text, length)) {
      const int type = find_text(kLightFieldTypeTexts, text, length);
      if (type >= 0)
        field.type = static_cast<ELightFieldType>(type);
      else
        mWarnings.add(kParserTag, "parse_scene_light_field: Unkown light field type %s", text);
    }
    e.get_float3(kFieldPosition, field.position);
    e.get_quaternion(kFieldRotation, field.rotation);
    e.get_float3(kFieldScale, field.scale);
    e.get_float3(kFieldTint, field.tint);
    // Unlike a mesh instance, a light field without a uri is kept, with only a warning.
    if (e.get_string(kFieldUri, text, length))
      field.uri = mIntern.intern(text, length);
    else
      mWarnings.add(kElementTag, "Light field provided without an URI.");
  }

  SceneAsset& mScene;
  JsonScratch& mScratch;
  // Emptied when each element object opens.
  Vector<char> mTexts;          // texts of the element being read
  // Emptied when each frame_array opens.
  Vector<FrameStage> mFrames;   // frames of the animation being read
  SceneUndo mUndo;
  DeferredWarnings mWarnings;
  InternMemo mIntern;
  // One stage per kind is enough, since an element holds at most one material override or frame
  // being read at a time.
  ObjectStage mElement, mMaterial, mFrame;

  // open() refuses to go deeper than this, so the stack can be a fixed array.
  Level mLevels[kJsonMaxDepth];
  uint32_t mDepth = 0;
  bool mRootIsObject = false;
  bool mVersionRefused = false;
  // Marks the top-level names already met; only the first occurrence of each is read.
  bool mSeen[std::size(kRootKeys)] = {};
  // Set by root_key and consumed by the next value or container.
  ERootMember mMember = ERootMember::None;  // the root member whose value comes next
  ERootMember mArray = ERootMember::None;   // the root array whose elements are being read
  uint32_t mIndex = 0;                      // element index within mArray
  EStop mStop = EStop::None;
};

// ---------------------------------------------------------------------------------------------------------
// Writing

// Texts of the identifiers met in one write: a repeated path (meshes, textures, samplers) is looked up in
// the string cache once. The cache does not change while a scene is written.
class TextMemo {
 public:
  // Id 0 gives an empty text without a lookup. Otherwise the slot is checked by id, and a
  // different id takes the slot over.
  std::string_view get(StringId id) {
    if (id == 0) return {};
    Entry& e = mEntries[(id ^ (id >> 29)) & (kSize - 1)];
    if (e.id != id) {
      const char* text = lookup_string(id);
      // The length is measured once per lookup, so repeated paths skip strlen as well.
      e = {id, text, std::strlen(text)};
    }
    return {e.text, e.length};
  }

 private:
  // This must be a power of two for the mask in get.
  static constexpr uint32_t kSize = 256;
  struct Entry {
    StringId id = 0;
    const char* text = "";
    size_t length = 0;
  };
  Entry mEntries[kSize];
};

// The override is always written, possibly as an empty object; each member appears only when its
// property bit is set, which matches what the reader sets.
void write_material_override(JsonTextWriter& w, TextMemo& texts, const MaterialAsset& m) {
  const uint32_t p = m.properties;
  auto has = [p](EMaterialProperty bit) { return has_material_bit(p, bit); };
  w.key("material_override");
  w.start_object();
  if (has(EMaterialProperty::Opacity)) w.member_string("opacity_type", opacity_type_to_string(m.opacity));
  if (has(EMaterialProperty::Clipping)) w.member_bool("cutoff", m.clipping == EMaterialClipping::On);
  if (has(EMaterialProperty::Sidedness)) w.member_bool("double_sided", m.sidedness == EMaterialSidedness::Double);
  if (has(EMaterialProperty::NormalMode)) w.member_string("normal_mode", normal_mode_to_string(m.normalMode));
  // Color and opacity are written together because the reader fills both from either member.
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
  if (has(EMaterialProperty::AlbedoTexture)) w.member_string("albedo_texture", texts.get(m.albedoTexture));
  if (has(EMaterialProperty::NormalTexture)) w.member_string("normal_texture", texts.get(m.normalTexture));
  if (has(EMaterialProperty::ArmTexture)) w.member_string("arm_texture", texts.get(m.armTexture));
  if (has(EMaterialProperty::EmissionTexture))
    w.member_string("emission_texture", texts.get(m.emissionTexture));
  if (has(EMaterialProperty::Sampler)) w.member_string("sampler", texts.get(m.sampler));
  w.end_object();
}

// An unknown instance type is written as "unknown" by instance_type_to_string, and the reader
// drops such an element.
void write_instance(JsonTextWriter& w, TextMemo& texts, const InstanceAsset& instance) {
  w.start_object();
  w.member_u64("uuid", instance.uuid);
  w.member_string("name", texts.get(instance.name));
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
      // Written only when true; the reader treats an absent member as false.
      if (instance.data.dynamicMesh.dynamicConnectivity) w.member_bool("dynamic_connectivity", true);
      break;
    case EInstanceType::Mesh:
    case EInstanceType::SubScene:
      w.member_string("uri", texts.get(instance.data.mesh.uri));
      break;
    default:
      break;
  }
  write_material_override(w, texts, instance.matOverride);
  w.end_object();
}

void write_camera(JsonTextWriter& w, TextMemo& texts, const CameraAsset& camera) {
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
  // A zero profile id writes no member at all rather than an empty string.
  if (camera.cameraProfileURI != 0) w.member_string("camera_profile", texts.get(camera.cameraProfileURI));
  w.end_object();
}

void write_light(JsonTextWriter& w, TextMemo& texts, const LightAsset& light) {
  const LightData& d = light.data;
  w.start_object();
  w.member_u64("uuid", light.uuid);
  w.member_float3("color", light.color);
  w.member_float("intensity", light.intensity);
  w.member_bool("shadow", light.shadow);
  w.member_string("unit", light_units_type_to_string(light.unit));
  // A light with no type writes no "type" member, and the reader drops a light without a type
  // string.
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

void write_env_map(JsonTextWriter& w, TextMemo& texts, const EnvironmentMapAsset& map) {
  w.start_object();
  w.member_u64("uuid", map.uuid);
  w.member_float("rotation", map.rotation);
  w.member_float("multiplier", map.multiplier);
  w.member_float3("tint", map.tint);
  // Any parallax other than Box is written as "none".
  if (map.parallax == EEnvMapParallax::Box) {
    w.member_string("parallax", "box");
    w.member_float3("parallax_box_extent", map.parallaxBoxExtent);
    w.member_float3("parallax_box_capture_position", map.parallaxBoxCaptureOrigin);
    w.member_float3("parallax_box_world_position", map.parallaxBoxWorldPosition);
  } else {
    w.member_string("parallax", "none");
  }
  w.member_string("texture", texts.get(map.texture));
  const uint32_t layout = static_cast<uint32_t>(map.layout);
  // A layout past the table writes no member, and the reader then keeps its default.
  if (layout < std::size(kLayoutTexts)) w.member_string("layout", kLayoutTexts[layout].data());
  w.end_object();
}

void write_animation(JsonTextWriter& w, TextMemo& texts, const AnimationAsset& animation) {
  w.start_object();
  w.member_u64("uuid", animation.uuid);
  w.member_u64("target_uuid", animation.targetUUID);
  // Only Transform is written; any other type writes no member.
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

void write_light_field(JsonTextWriter& w, TextMemo& texts, const LightFieldAsset& field) {
  w.start_object();
  w.member_u64("uuid", field.uuid);
  const uint32_t type = static_cast<uint32_t>(field.type);
  // A light-field type past the table writes no type member.
  if (type < std::size(kLightFieldTypeTexts)) w.member_string("type", kLightFieldTypeTexts[type].data());
  w.member_string("uri", texts.get(field.uri));
  w.member_float3("position", field.position);
  w.member_float4("rotation", field.rotation);
  w.member_float3("scale", field.scale);
  w.member_float3("tint", field.tint);
  w.end_object();
}

template <typename T>
void write_array(JsonTextWriter& w, TextMemo& texts, std::string_view name, const Vector<T>& records,
                 void (*write)(JsonTextWriter&, TextMemo&, const T&)) {
  w.key(name);
  w.start_array();
  for (const T& record : records) {
    // A failed writer stops writing records, but the array is still closed.
    if (!w.ok()) break;
    write(w, texts, record);
  }
  w.end_array();
}

}  // namespace

bool parse_scene_json(const char* text, size_t length, SceneAsset& scene) {
  // Scratch comes from the thread's linear allocator; without one the read fails before the scene
  // is touched.
  LinearAllocator* linear = memory_globals::get_thread_linear_allocator();
  if (linear == nullptr) {
    QOR_LOG_ERROR(kSceneTag, "Error while parsing the json data: %s", kJsonNoScratchText);
    return false;
  }
  // Staging buffers, staged frames and the parser's stack all come from the scratch within this
  // scope.
  LinearAllocatorScope scope(linear, true);
  JsonScratch scratch(linear);
  JsonAllocator allocator(&scratch);
  SceneReader reader(scene, scratch);
  // A null text is parsed as empty, which fails like any empty document, and the scene is put back
  // as it was.
  if (text == nullptr) length = 0;
  rapidjson::MemoryStream memory(text, length);
  // Skips 0xEF, then 0xBB, then 0xBF, each only when it is the next byte.
  rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> stream(memory);
  // The parser's own stack (texts being unescaped) lives in the scratch too.
  rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, JsonAllocator> parser(&allocator, 256);
  const rapidjson::ParseResult result = parser.Parse<rapidjson::kParseDefaultFlags>(stream, reader);

  const char* error = nullptr;
  // The handler's own reason is checked before the parse result, because a handler that returns
  // false also makes RapidJSON report an error.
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
  // A refused version fails the read and puts the scene back, but logs no error; held warnings are
  // dropped in every failure.
  if (error != nullptr || reader.version_refused()) {
    reader.undo();
    if (error != nullptr) QOR_LOG_ERROR(kSceneTag, "Error while parsing the json data: %s", error);
    return false;
  }
  // Warnings are logged only once the read is known to succeed.
  reader.flush_warnings();
  return true;
}

bool write_scene_json(const SceneAsset& scene, String& out, bool pretty) {
  // The text is built with the output string's allocator.
  Vector<char> text(out.allocator());
  text.reallocate(256);
  JsonTextWriter w(text, pretty);
  TextMemo texts;
  w.start_object();
  // The version written is always 1, the only one the reader accepts.
  w.member_u32("version", 1);
  w.member_string("asset_root_path", texts.get(scene.rootFolder));
  // The arrays follow in a fixed order; a reader takes each by name, so the order affects only the
  // text.
  write_array(w, texts, "instance_array", scene.instanceArray, &write_instance);
  write_array(w, texts, "camera_array", scene.cameraArray, &write_camera);
  write_array(w, texts, "light_array", scene.lightArray, &write_light);
  write_array(w, texts, "environment_map_array", scene.envMapArray, &write_env_map);
  write_array(w, texts, "animation_array", scene.animationArray, &write_animation);
  write_array(w, texts, "light_field_array", scene.lightFieldArray, &write_light_field);
  w.end_object();
  return json_finish_text(w, text, out, kSceneTag, "scene");
}

bool read_scene_json_file(const char* path, SceneAsset& scene) {
  FileBlob blob;
  // The file is read with the scene's allocator, so a scene without one cannot be read.
  const bool read = path != nullptr && scene.allocator != nullptr &&
                    read_file(path, blob, scene.allocator) == EFileResult::Success;
  // A file that cannot be read still goes through parse_scene_json as an empty text, so the
  // failure is logged as a parse error and the scene stays unchanged.
  const bool parsed = parse_scene_json(read ? static_cast<const char*>(blob.data) : nullptr, read ? blob.size : 0, scene);
  // The blob is freed whether or not the parse succeeded.
  if (read) scene.allocator->deallocate(blob.data);
  return parsed;
}

bool write_scene_json_file(const char* path, const SceneAsset& scene, bool pretty) {
  // The text is built with the system allocator, independent of the scene's own allocator.
  String text(memory_globals::get_system_allocator());
  if (!write_scene_json(scene, text, pretty)) return false;
  return json_write_text_file(path, text.c_str(), text.length(), kSceneTag);
}

}  // namespace qor
