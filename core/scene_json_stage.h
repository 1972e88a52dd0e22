// Internal to the scene JSON reader: the staging of an element's members. Each object the reader stages
// keeps the first occurrence of each member name it knows (found through a table of its names by length)
// in a slot: the value's description, a string's offset in the element's text buffer, an array's length and
// its first four elements. When the object closes, Fields reads the slots with the same kind tests and
// conversions as the JSON member readers. A frame of an animation is staged on its own (FrameStage).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/json_convert.h"
#include "core/math_types.h"
#include "core/quaternion.h"
#include "core/scene_json_keys.h"
#include "core/scene_json_text.h"
#include "core/string_cache.h"

namespace qor::scene_read {

// The first occurrence of one member of an object, kept until the object ends. A string's characters are
// copied into the reader's text buffer (at `textOffset`), zero-terminated; an array keeps its length and
// the description of its first four elements, which is all any member reader looks at.
struct Slot {
  JsonScalar value;
  uint32_t textOffset;
  uint32_t hashedLength;  // with textId: the id of the text's first hashedLength bytes (0: none computed)
  StringId textId;
  JsonScalar first[4];
};

// Longest member name of any element object.
inline constexpr uint32_t kMaxKeyLength = 32;

// Key names of one kind of object, by slot index, and for each name length the set of slots whose name has
// it (most lengths have one name or none), so a key is compared with at most a few candidates.
struct KeyTable {
  const std::string_view* names;
  uint32_t count;
  uint32_t byLength[kMaxKeyLength + 1];
};

template <size_t N>
inline constexpr KeyTable key_table(const std::string_view (&names)[N]) {
  KeyTable table{names, static_cast<uint32_t>(N), {}};
  for (uint32_t i = 0; i < N; ++i) table.byLength[names[i].size() <= kMaxKeyLength ? names[i].size() : 0] |= 1u << i;
  return table;
}
// Every name has a length the table holds (length 0 marks one that does not: no key of length 0 is looked up
// by its candidates, since no name is empty).
template <size_t N>
constexpr bool names_fit(const std::string_view (&names)[N]) {
  for (const std::string_view& name : names)
    if (name.empty() || name.size() > kMaxKeyLength) return false;
  return true;
}

// The members of the object being read: which keys were seen (only the first occurrence of a name
// counts) and their values. Resetting is constant time.
struct ObjectStage {
  const KeyTable* keys = nullptr;
  uint32_t seen = 0;
  int pending = -1;  // slot of the key whose value comes next
  Slot slots[scene_keys::kMaxKeys];

  void reset(const KeyTable& table) {
    keys = &table;
    seen = 0;
    pending = -1;
  }
  // Notes the slot whose value comes next; true when the name is one of the object's.
  bool key(const char* name, uint32_t length) {
    pending = -1;
    if (length > kMaxKeyLength) return false;
    for (uint32_t candidates = keys->byLength[length]; candidates != 0; candidates &= candidates - 1) {
      const uint32_t i = static_cast<uint32_t>(__builtin_ctz(candidates));
      if (!same_bytes(keys->names[i].data(), name, length)) continue;
      if ((seen & (1u << i)) == 0) {
        seen |= 1u << i;
        pending = static_cast<int>(i);
      }
      return true;
    }
    return false;
  }
  Slot* take_pending() {
    if (pending < 0) return nullptr;
    Slot* slot = &slots[pending];
    pending = -1;
    return slot;
  }
};

inline constexpr KeyTable kInstanceKeys = key_table(scene_keys::kInstanceKeyNames);
inline constexpr KeyTable kMaterialKeys = key_table(scene_keys::kMaterialKeyNames);
inline constexpr KeyTable kCameraKeys = key_table(scene_keys::kCameraKeyNames);
inline constexpr KeyTable kLightKeys = key_table(scene_keys::kLightKeyNames);
inline constexpr KeyTable kEnvMapKeys = key_table(scene_keys::kEnvMapKeyNames);
inline constexpr KeyTable kAnimationKeys = key_table(scene_keys::kAnimationKeyNames);
inline constexpr KeyTable kFrameKeys = key_table(scene_keys::kFrameKeyNames);
inline constexpr KeyTable kLightFieldKeys = key_table(scene_keys::kLightFieldKeyNames);
static_assert(names_fit(scene_keys::kInstanceKeyNames) && names_fit(scene_keys::kMaterialKeyNames) &&
                  names_fit(scene_keys::kCameraKeyNames) && names_fit(scene_keys::kLightKeyNames) &&
                  names_fit(scene_keys::kEnvMapKeyNames) && names_fit(scene_keys::kAnimationKeyNames) &&
                  names_fit(scene_keys::kFrameKeyNames) && names_fit(scene_keys::kLightFieldKeyNames),
              "member names are 1 to kMaxKeyLength bytes");

// Member readers over a finished object: the same kind tests and conversions as the JSON member readers
// (a member that is absent or of another kind leaves the destination alone and answers false).
class Fields {
 public:
  Fields(const ObjectStage& stage, const char* texts) : mStage(stage), mTexts(texts) {}

  const Slot* find(uint32_t key) const { return (mStage.seen >> key) & 1u ? &mStage.slots[key] : nullptr; }
  bool has(uint32_t key, EJsonKind kind) const {
    const Slot* s = find(key);
    return s != nullptr && s->value.kind == kind;
  }

  // The slot's value as the conversions see it (a string pointing at its copy in the text buffer).
  JsonScalar value(uint32_t key) const {
    const Slot* s = find(key);
    if (s == nullptr) return JsonScalar();
    JsonScalar v = s->value;
    if (v.kind == EJsonKind::String) v.text = mTexts + s->textOffset;
    return v;
  }
  // Element accessor of an array slot for the array conversions (at most its first four elements).
  struct Elements {
    const Slot* slot;
    JsonScalar operator()(uint32_t i) const { return i < 4 ? slot->first[i] : JsonScalar(); }
  };
  Elements elements(uint32_t key) const { return {&mStage.slots[key]}; }

  bool get_bool(uint32_t key, bool& out) const { return json_to_bool(value(key), out); }
  bool get_float(uint32_t key, float& out) const { return json_to_float(value(key), out); }
  bool get_u32(uint32_t key, uint32_t& out) const { return json_to_u32(value(key), out); }
  bool get_u64(uint32_t key, uint64_t& out) const { return json_to_u64(value(key), out); }
  bool get_string(uint32_t key, const char*& text, uint32_t& length) const {
    return json_to_string(value(key), text, length);
  }
  // The id computed for the string slot's first `length` bytes when it was staged; 0 when none was.
  StringId text_id(uint32_t key, uint32_t length) const {
    const Slot* s = find(key);
    return s != nullptr && s->textId != 0 && s->hashedLength == length ? s->textId : 0;
  }
  bool get_float2(uint32_t key, float2& out) const {
    return json_to_floats(value(key), elements(key), &out.x, 2, EJsonCount::kExact);
  }
  bool get_float3(uint32_t key, float3& out) const {
    return json_to_floats(value(key), elements(key), &out.x, 3, EJsonCount::kExact);
  }
  bool get_quaternion(uint32_t key, quaternion& out) const {
    return json_to_quaternion(value(key), elements(key), out);
  }
  bool get_uint2(uint32_t key, uint2& out) const {
    return json_to_u32s(value(key), elements(key), &out.x, 2, EJsonCount::kExact);
  }
  bool get_color(uint32_t key, float3& out) const { return json_to_color(value(key), elements(key), out); }
  bool get_color_opacity(uint32_t colorKey, uint32_t opacityKey, float4& out) const {
    return json_to_color_opacity(value(colorKey), elements(colorKey), value(opacityKey), out);
  }

 private:
  const ObjectStage& mStage;
  const char* mTexts;
};

// One element of a "frame_array": whether it was an object and the members it set.
struct FrameStage {
  FrameStage() = default;  // not an aggregate: Vector must not build one from its allocator pointer
  bool isObject = false;
  bool hasTime = false, hasPosition = false, hasRotation = false;
  float timeStamp = 0.0f;
  float3 position;
  quaternion rotation;
};

// Writes a value into its place member by member. A description built whole in a temporary and then copied
// would be read back with wider loads than the stores that made it, which the processor cannot forward.
__attribute__((always_inline)) inline void put_value(JsonScalar& d, EJsonKind kind, bool boolean, bool integer,
                                                     bool negative, uint64_t magnitude, double real, uint32_t length) {
  d.kind = kind;
  d.boolean = boolean;
  d.integer = integer;
  d.negative = negative;
  d.magnitude = magnitude;
  d.real = real;
  d.text = nullptr;
  d.length = length;
}

}  // namespace qor::scene_read
