// Reader of the scene JSON file. It is a SAX handler over a private copy of the text read in place: each
// element object is staged member by member (first occurrence of a name counts) and becomes a record when it
// closes, so no document is built and scratch memory follows the largest element. Staged members are
// converted by the shared JSON conversion layer, exactly as the whole-document readers convert theirs. A
// failed read undoes its changes and drops its element warnings; a successful one logs them in member order.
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
#include "core/json_convert.h"
#include "core/memory_globals.h"
#include "core/quaternion.h"
#include "core/scene_enum_text.h"
#include "core/scene_json_keys.h"

namespace qor {

namespace {

using namespace scene_keys;

constexpr const char* kSceneTag = "SceneAsset";
constexpr const char* kImporterTag = "SceneAssetImporter";
constexpr const char* kElementTag = "SceneAssetParser:";
constexpr const char* kParserTag = "SceneParser";
constexpr const char* kOutOfMemoryText = "Out of memory while storing the scene.";

// The top-level member whose value comes next when it is none the reader knows.
constexpr RootKey kNoMember = RootKeyCount;

// Elements of an appended array read before its length is estimated (see reserve_estimate).
constexpr uint64_t kEstimateAfter = 256;

// Equality of n bytes, compared a word at a time (the last word overlapping the one before): member names
// are short, and a library call would cost more than the comparison.
inline bool same_bytes(const char* a, const char* b, uint32_t n) {
  const auto word = [](const char* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
  };
  const auto half = [](const char* p) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    return w;
  };
  if (n >= 8) {
    for (uint32_t i = 0; i + 8 < n; i += 8)
      if (word(a + i) != word(b + i)) return false;
    return word(a + n - 8) == word(b + n - 8);
  }
  if (n >= 4) return half(a) == half(b) && half(a + n - 4) == half(b + n - 4);
  for (uint32_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// Byte equality of a text with a known name (most candidates already differ in length).
inline bool same_text(std::string_view name, const char* text, uint32_t length) {
  return name.size() == length && same_bytes(name.data(), text, length);
}

// json_text_is_utf8 with the common case inline: a text of ASCII bytes only.
inline bool text_is_utf8(const char* text, uint32_t length) {
  uint64_t high = 0;
  uint32_t i = 0;
  for (; i + 8 <= length; i += 8) {
    uint64_t word;
    std::memcpy(&word, text + i, 8);
    high |= word;
  }
  for (; i < length; ++i) high |= static_cast<unsigned char>(text[i]);
  return (high & 0x8080808080808080ull) == 0 || json_text_is_utf8(text, length);
}

// Identifiers of the texts one read interned: a repeated path is hashed but not looked up again. A text is
// remembered only once the cache holds it.
class InternMemo {
 public:
  StringId intern(const char* text, uint32_t length) { return intern_hashed(text, length, 0); }
  // As intern, with the text's id when the caller has it already (0: not yet computed).
  StringId intern_hashed(const char* text, uint32_t length, StringId id) {
    if (length == 0) return 0;
    if (id == 0) id = string_id(text, length);
    StringId& known = mIds[(id ^ (id >> 29)) & (kSize - 1)];
    if (known == id) return id;
    const StringId stored = intern_string(text, length, id);
    if (stored == id) known = id;
    return stored;
  }
  // The id of a text that is interned a little later (when its element closes), after starting to load
  // its place in the cache so that the intern then waits less on memory; 0 for the empty text.
  StringId prefetch(const char* text, uint32_t length) {
    if (length == 0) return 0;
    const StringId id = string_id(text, length);
    if (mIds[(id ^ (id >> 29)) & (kSize - 1)] != id)
      if (const StringCache* cache = Singleton<StringCache>::try_get()) cache->prefetch(id);
    return id;
  }

 private:
  static constexpr uint32_t kSize = 512;
  StringId mIds[kSize] = {};
};

// Warnings of one read, held back until the read is known to succeed and then logged grouped by top-level
// member (stable within a member).
class DeferredWarnings {
 public:
  explicit DeferredWarnings(Allocator* allocator) : mEntries(allocator), mTexts(allocator) {}

  void set_member(RootKey member) { mRank = static_cast<uint32_t>(member); }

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
    if (!mEntries.push_back({mRank, offset, tag})) {  // cannot be held back: logged at once instead of lost
      QOR_LOG_WARNING(tag, "%s", mTexts.data() + offset);
      mTexts.shrink(offset);
    }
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

enum class EStop { None, TooDeep, OutOfScratch, OutOfMemory, BadEncoding };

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
constexpr uint32_t kMaxKeyLength = 32;

// Key names of one kind of object, by slot index, and for each name length the set of slots whose name has
// it (most lengths have one name or none), so a key is compared with at most a few candidates.
struct KeyTable {
  const std::string_view* names;
  uint32_t count;
  uint32_t byLength[kMaxKeyLength + 1];
};

template <size_t N>
constexpr KeyTable key_table(const std::string_view (&names)[N]) {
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
  Slot slots[kMaxKeys];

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

constexpr KeyTable kInstanceKeys = key_table(kInstanceKeyNames);
constexpr KeyTable kMaterialKeys = key_table(kMaterialKeyNames);
constexpr KeyTable kCameraKeys = key_table(kCameraKeyNames);
constexpr KeyTable kLightKeys = key_table(kLightKeyNames);
constexpr KeyTable kEnvMapKeys = key_table(kEnvMapKeyNames);
constexpr KeyTable kAnimationKeys = key_table(kAnimationKeyNames);
constexpr KeyTable kFrameKeys = key_table(kFrameKeyNames);
constexpr KeyTable kLightFieldKeys = key_table(kLightFieldKeyNames);
static_assert(names_fit(kInstanceKeyNames) && names_fit(kMaterialKeyNames) && names_fit(kCameraKeyNames) &&
                  names_fit(kLightKeyNames) && names_fit(kEnvMapKeyNames) && names_fit(kAnimationKeyNames) &&
                  names_fit(kFrameKeyNames) && names_fit(kLightFieldKeyNames),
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

// Where the reader is: one level per open container.
enum class ECtx : uint8_t { Skip, Root, RootArray, Element, Material, FrameArray, Frame, SlotArray };
struct Level {
  ECtx ctx;
  ObjectStage* stage;  // the object being staged (Element, Material, Frame)
  Slot* slot;          // the member an array is captured into (SlotArray)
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

// SAX handler of a scene text. Top-level members are handled as they arrive; each element object is
// staged member by member (first occurrence of a name only) and turned into a record when it closes.
class SceneReader : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, SceneReader> {
 public:
  // `inPlace`: the text the parser reads in place (its `size` bytes then a zero byte); null when it reads the
  // caller's text through `stream`.
  SceneReader(SceneAsset& scene, JsonScratch& scratch, const char* inPlace, const rapidjson::MemoryStream& stream,
              size_t size)
      : mScene(scene),
        mInPlace(inPlace),
        mLastKey(inPlace),
        mStream(stream),
        mTextSize(size),
        mScratch(scratch),
        mTexts(&scratch),
        mFrames(&scratch),
        mUndo(scene),
        mWarnings(scene.allocator) {}

  // The values as JsonScalar describes them (of_kind, of_bool, of_signed, of_unsigned, of_real, of_string).
  bool Null() { return value(EJsonKind::Null, false, false, false, 0, 0.0, nullptr, 0); }
  bool Bool(bool b) { return value(EJsonKind::Bool, b, false, false, 0, 0.0, nullptr, 0); }
  bool Int(int i) { return Int64(i); }
  bool Uint(unsigned u) { return Uint64(u); }
  bool Int64(int64_t i) {
    return value(EJsonKind::Number, false, true, i < 0, i < 0 ? 0 : static_cast<uint64_t>(i), static_cast<double>(i),
                 nullptr, 0);
  }
  bool Uint64(uint64_t u) {
    return value(EJsonKind::Number, false, true, false, u, static_cast<double>(u), nullptr, 0);
  }
  bool Double(double d) { return value(EJsonKind::Number, false, false, false, 0, d, nullptr, 0); }
  bool String(const char* text, rapidjson::SizeType length, bool) {
    if (!text_is_utf8(text, length)) return halt(EStop::BadEncoding);
    return value(EJsonKind::String, false, false, false, 0, 0.0, text, length);
  }
  bool Key(const char* name, rapidjson::SizeType length, bool) {
    mLastKey = name;
    if (mDepth != 0) {
      const Level& top = mLevels[mDepth - 1];
      // A name the object knows is plain ASCII: only other names need the encoding check.
      if (top.stage != nullptr) {
        if (top.stage->key(name, length)) return true;
      } else if (top.ctx == ECtx::Root) {
        if (root_key(name, length)) return true;
      }
    }
    if (!text_is_utf8(name, length)) return halt(EStop::BadEncoding);
    return true;
  }
  bool StartObject() { return open(true); }
  bool StartArray() { return open(false); }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool EndArray(rapidjson::SizeType) { return close(); }

  EStop stop_reason() const { return mStop; }
  bool root_is_object() const { return mRootIsObject; }
  bool version_refused() const { return mVersionRefused; }
  void flush_warnings() { mWarnings.flush(); }

  // Puts back every field and array this read changed.
  void undo() {
    mScene.version = mUndo.version;
    mScene.rootFolder = mUndo.rootFolder;
    mScene.instanceArray.shrink(mUndo.instances);  // the read only appended to these
    mScene.cameraArray.shrink(mUndo.cameras);
    mScene.lightArray.shrink(mUndo.lights);
    mScene.envMapArray.shrink(mUndo.envMaps);
    if (mUndo.animationsSaved) mScene.animationArray = std::move(mUndo.animations);
    if (mUndo.lightFieldsSaved) mScene.lightFieldArray = std::move(mUndo.lightFields);
  }

 private:
  bool halt(EStop why) {
    if (mStop == EStop::None) mStop = why;
    return false;
  }
  bool scratch_ok() { return !mScratch.exhausted() || halt(EStop::OutOfScratch); }

  // Copies a text into the element's text buffer; its offset, or UINT32_MAX when it did not fit.
  uint32_t keep_text(const char* text, uint32_t length) {
    const uint32_t offset = mTexts.size();
    const uint64_t end = uint64_t(offset) + length + 1;
    if (end > mTexts.capacity() && (end > 0xFFFFFFFEu || !mTexts.grow(static_cast<uint32_t>(end)))) return UINT32_MAX;
    if (length > 0) std::memcpy(mTexts.data() + offset, text, length);
    mTexts.data()[offset + length] = '\0';
    mTexts.mSize = static_cast<uint32_t>(end);  // plain bytes: nothing to construct
    return offset;
  }

  // A value that is not a container. The places most values go (a member of a staged object, an element of
  // a captured array) are written here member by member; the others take the general path.
  __attribute__((always_inline)) bool value(EJsonKind kind, bool boolean, bool integer, bool negative,
                                            uint64_t magnitude, double real, const char* text, uint32_t length) {
    if (mDepth == 0) return true;  // a root that is a single value
    const Level& top = mLevels[mDepth - 1];
    if (top.ctx == ECtx::SlotArray) {
      Slot& slot = *top.slot;
      // Elements are read as numbers only: their text is not kept.
      if (slot.value.length < 4)
        put_value(slot.first[slot.value.length], kind, boolean, integer, negative, magnitude, real, length);
      ++slot.value.length;
      return scratch_ok();
    }
    if (top.stage != nullptr) {
      Slot* slot = top.stage->take_pending();
      if (slot == nullptr) return scratch_ok();
      put_value(slot->value, kind, boolean, integer, negative, magnitude, real, length);
      slot->textId = 0;
      if (kind == EJsonKind::String) {
        // Copied: read from the caller's text, the parser's copy does not outlive this event.
        slot->textOffset = keep_text(text, length);
        if (slot->textOffset == UINT32_MAX) return halt(EStop::OutOfMemory);
        // An instance's name is a fresh text for the cache nearly every time: its cells are loaded while
        // the rest of the element is parsed.
        if (slot == &mElement.slots[kInstanceName] && mElement.keys == &kInstanceKeys) {
          slot->hashedLength = static_cast<uint32_t>(strnlen(text, length));
          slot->textId = mIntern.prefetch(text, slot->hashedLength);
        }
      }
      return scratch_ok();
    }
    JsonScalar v;
    put_value(v, kind, boolean, integer, negative, magnitude, real, length);
    v.text = text;
    return other_value(top.ctx, v);
  }

  // A value at the top level, as an element of a root array or of a frame array, or one skipped.
  bool other_value(ECtx ctx, const JsonScalar& v) {
    switch (ctx) {
      case ECtx::Root:
        root_value(v);
        break;
      case ECtx::RootArray:
        return plain_element();
      case ECtx::FrameArray:
        if (!mFrames.push_back(FrameStage())) return halt(EStop::OutOfMemory);
        break;
      default:
        break;
    }
    return scratch_ok();
  }

  bool open(bool isObject) {
    if (mDepth >= kJsonMaxDepth) return halt(EStop::TooDeep);
    Level next{ECtx::Skip, nullptr, nullptr};
    if (mDepth == 0) {
      mRootIsObject = isObject;
      if (isObject) next.ctx = ECtx::Root;
    } else {
      Level& top = mLevels[mDepth - 1];
      switch (top.ctx) {
        case ECtx::Root:
          next.ctx = root_container(isObject);
          if (mStop != EStop::None) return false;
          break;
        case ECtx::RootArray:
          if (isObject) {
            ++mElementsSeen;
            mElement.reset(element_keys());
            mTexts.clear();
            next = {ECtx::Element, &mElement, nullptr};
          } else if (!plain_element()) {
            return false;
          }
          break;
        case ECtx::Element:
        case ECtx::Material:
        case ECtx::Frame: {
          ObjectStage* stage = top.stage;
          const int key = stage->pending;
          Slot* slot = stage->take_pending();
          if (slot == nullptr) break;
          put_value(slot->value, isObject ? EJsonKind::Object : EJsonKind::Array, false, false, false, 0, 0.0, 0);
          if (top.ctx == ECtx::Element && mArray == kInstances && key == kMaterialOverride && isObject) {
            mMaterial.reset(kMaterialKeys);
            next = {ECtx::Material, &mMaterial, nullptr};
          } else if (top.ctx == ECtx::Element && mArray == kAnimations && key == kFrameArray &&
                     !isObject) {
            mFrames.clear();
            next.ctx = ECtx::FrameArray;
          } else if (!isObject) {
            next = {ECtx::SlotArray, nullptr, slot};
          }
          break;
        }
        case ECtx::SlotArray: {
          Slot& slot = *top.slot;  // a nested container is an element of the kind Array
          if (slot.value.length < 4)
            put_value(slot.first[slot.value.length], EJsonKind::Array, false, false, false, 0, 0.0, 0);
          ++slot.value.length;
          break;
        }
        case ECtx::FrameArray:
          if (isObject) {
            mFrame.reset(kFrameKeys);
            next = {ECtx::Frame, &mFrame, nullptr};
          } else if (!mFrames.push_back(FrameStage())) {
            return halt(EStop::OutOfMemory);
          }
          break;
        case ECtx::Skip:
          break;
      }
    }
    mLevels[mDepth++] = next;
    return scratch_ok();
  }

  bool close() {
    if (mDepth == 0) return true;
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

  const KeyTable& element_keys() const {
    switch (mArray) {
      case kInstances: return kInstanceKeys;
      case kCameras: return kCameraKeys;
      case kLights: return kLightKeys;
      case kEnvMaps: return kEnvMapKeys;
      case kAnimations: return kAnimationKeys;
      default: return kLightFieldKeys;
    }
  }

  // Notes the top-level member whose value comes next; true when the name is one the format knows.
  bool root_key(const char* name, uint32_t length) {
    mMember = kNoMember;
    for (uint32_t i = 0; i < RootKeyCount; ++i) {
      if (!same_text(kRootKeyNames[i], name, length)) continue;
      if (!mSeen[i]) {  // the first occurrence of a name counts
        mSeen[i] = true;
        mMember = static_cast<RootKey>(i);
        mWarnings.set_member(mMember);
      }
      return true;
    }
    return false;
  }

  void root_value(const JsonScalar& v) {
    const RootKey member = mMember;
    mMember = kNoMember;
    if (mVersionRefused || v.kind == EJsonKind::Null) return;  // a null member counts as absent
    switch (member) {
      case kVersion:
        if (v.kind == EJsonKind::Number && v.integer && !v.negative && v.magnitude == 1)
          mScene.version = 1;
        else
          mVersionRefused = true;
        break;
      case kRootPath:
        if (v.kind == EJsonKind::String)
          mScene.rootFolder = mIntern.intern(v.text, static_cast<uint32_t>(strnlen(v.text, v.length)));
        break;
      case kNoMember:
        break;
      default:
        mWarnings.add(kImporterTag, "%s", kNotArrayMessages[static_cast<uint32_t>(member)]);
        break;
    }
  }

  // The context of a container that is the value of a top-level member.
  ECtx root_container(bool isObject) {
    const RootKey member = mMember;
    mMember = kNoMember;
    if (mVersionRefused || member == kNoMember || member == kRootPath) return ECtx::Skip;
    if (member == kVersion) {
      mVersionRefused = true;
      return ECtx::Skip;
    }
    if (isObject) {
      mWarnings.add(kImporterTag, "%s", kNotArrayMessages[static_cast<uint32_t>(member)]);
      return ECtx::Skip;
    }
    mArray = member;
    mRecord = 0;
    mElementsSeen = 0;
    mArrayStart = position();
    mArrayCapacity = appended_capacity();
    mArraySize = appended_size();
    mEstimated = false;
    if (mArray == kAnimations && !mUndo.animationsSaved) {
      mUndo.animations = mScene.animationArray;
      mUndo.animationsSaved = true;
      if (mUndo.animations.size() != mScene.animationArray.size()) halt(EStop::OutOfMemory);
    }
    if (mArray == kLightFields && !mUndo.lightFieldsSaved) {
      mUndo.lightFields = mScene.lightFieldArray;
      mUndo.lightFieldsSaved = true;
      if (mUndo.lightFields.size() != mScene.lightFieldArray.size()) halt(EStop::OutOfMemory);
    }
    return ECtx::RootArray;
  }

  // The replaced arrays take the number of records the file gave. An appended array whose room came from an
  // estimate keeps at most twice the room the array's element count asks for.
  void end_array() {
    if (mEstimated) {
      switch (mArray) {
        case kInstances: trim_estimate(mScene.instanceArray); break;
        case kCameras: trim_estimate(mScene.cameraArray); break;
        case kLights: trim_estimate(mScene.lightArray); break;
        case kEnvMaps: trim_estimate(mScene.envMapArray); break;
        default: break;
      }
    }
    // Every element below mRecord was made by ensure_record, so this only drops the old array's tail.
    if (mArray == kAnimations) mScene.animationArray.shrink(mRecord);
    if (mArray == kLightFields) mScene.lightFieldArray.shrink(mRecord);
    mArray = kNoMember;
  }

  // Makes record `record` of a replaced array exist (defaults for a new one).
  template <typename T>
  bool ensure_record(Vector<T>& array, uint32_t record) {
    return record < array.size() || array.resize(record + 1);
  }

  // An element that is not an object adds no record. In the light-field array it keeps its index's record;
  // in the animation array it is skipped like an animation without a type (it has none).
  bool plain_element() {
    ++mElementsSeen;
    bool stored = true;
    if (mArray == kLightFields) stored = ensure_record(mScene.lightFieldArray, mRecord++);
    return stored || halt(EStop::OutOfMemory);
  }

  bool finish_frame() {
    const Fields f(mFrame, mTexts.data());
    FrameStage frame;
    frame.isObject = true;
    frame.hasTime = f.get_float(kTimeStamp, frame.timeStamp);
    frame.hasPosition = f.get_float3(kFramePosition, frame.position);
    frame.hasRotation = f.get_quaternion(kFrameRotation, frame.rotation);
    return mFrames.push_back(frame);
  }

  bool finish_element() {
    const Fields e(mElement, mTexts.data());
    bool stored = true;
    if (mArray == kAnimations) {
      // Only a typed animation takes the next record; one without a known type is skipped.
      if (animation_type_known(e)) {
        stored = ensure_record(mScene.animationArray, mRecord) &&
                 read_animation(e, mScene.animationArray.data()[mRecord]);
        ++mRecord;
      }
      return stored || halt(EStop::OutOfMemory);
    }
    switch (mArray) {
      case kInstances: stored = read_instance(e); break;
      case kCameras: stored = read_camera(e); break;
      case kLights: stored = read_light(e); break;
      case kEnvMaps: stored = read_env_map(e); break;
      case kLightFields:
        stored = ensure_record(mScene.lightFieldArray, mRecord);
        if (stored) read_light_field(e, mScene.lightFieldArray.data()[mRecord]);
        ++mRecord;
        break;
      default: break;
    }
    return stored || halt(EStop::OutOfMemory);
  }

  // Appends a default record; null when the array cannot grow.
  template <typename T>
  T* append(Vector<T>& array) {
    const uint32_t size = array.size();
    if (size == array.capacity()) reserve_estimate(array);
    if (!array.resize(size + 1)) return nullptr;
    return array.data() + size;
  }

  // Room for an appended array's records is reserved for its element count up front. A streaming reader
  // learns the count only at the array's end, so once enough elements were read the count is estimated
  // from the bytes they took and the bytes left, and the room is reserved in one step when the estimate
  // exceeds the next growth step (a refused block leaves the growth rule to go on). The intermediate
  // growth steps, each a fresh block and a copy of every record, are then not taken.
  template <typename T>
  void reserve_estimate(Vector<T>& array) {
    if (mElementsSeen < kEstimateAfter) return;
    const uint64_t at = position();
    if (at <= mArrayStart || at > mTextSize) return;
    const uint64_t used = at - mArrayStart;  // bytes of the elements seen so far
    // Every element takes at least "{}," (or a value and a comma): fewer bytes means the position is stale
    // (elements without names), and no more elements than that fit in the rest of the text.
    if (used < 2 * mElementsSeen) return;
    const uint64_t left = mTextSize - at;
    const uint64_t more = std::min<uint64_t>(
        static_cast<uint64_t>(static_cast<unsigned __int128>(left) * mElementsSeen / used), left / 2);
    const uint64_t wanted = uint64_t(array.size()) + more + more / 16 + 16;
    const uint32_t capacity = wanted < 0xFFFFFFFFull ? static_cast<uint32_t>(wanted) : 0xFFFFFFFFu;
    if (capacity > array.growth_capacity(array.size() + 1) && array.reallocate(capacity)) mEstimated = true;
  }

  // Where the parser is: in a text read in place, where the last member name stands (names and strings are
  // decoded where they stand); otherwise the position of the caller's text stream.
  uint64_t position() const {
    return mInPlace != nullptr ? static_cast<uint64_t>(mLastKey - mInPlace) : static_cast<uint64_t>(mStream.Tell());
  }

  // The room the array would have had from a reservation for its element count: the growth rule applied
  // once to the capacity it had when the array began.
  uint32_t counted_capacity() const {
    const uint64_t need = uint64_t(mArraySize) + mElementsSeen;
    if (need <= mArrayCapacity) return mArrayCapacity;
    const uint64_t doubled = 2ull * mArrayCapacity + 10;
    if (doubled < need) return need > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(need);
    return mArrayCapacity < 0x7FFFFFFBu ? static_cast<uint32_t>(doubled) : 0xFFFFFFFFu;
  }

  // An estimate far above the array's element count gives its surplus back (one more copy of the records).
  template <typename T>
  void trim_estimate(Vector<T>& array) {
    const uint32_t counted = counted_capacity();
    if (array.capacity() / 2 > counted && counted >= array.size()) static_cast<void>(array.reallocate(counted));
  }

  uint32_t appended_capacity() const {
    switch (mArray) {
      case kInstances: return mScene.instanceArray.capacity();
      case kCameras: return mScene.cameraArray.capacity();
      case kLights: return mScene.lightArray.capacity();
      case kEnvMaps: return mScene.envMapArray.capacity();
      default: return 0;
    }
  }
  uint32_t appended_size() const {
    switch (mArray) {
      case kInstances: return mScene.instanceArray.size();
      case kCameras: return mScene.cameraArray.size();
      case kLights: return mScene.lightArray.size();
      case kEnvMaps: return mScene.envMapArray.size();
      default: return 0;
    }
  }

  bool read_instance(const Fields& e) {
    const char* text;
    uint32_t length;
    if (!e.get_string(kInstanceType, text, length)) return true;
    InstanceData data;
    const int type = scene_text::find(scene_text::instance_type, text, length);
    switch (static_cast<EInstanceType>(type)) {
      case EInstanceType::Primitive: {
        if (!e.get_string(kPrimitiveType, text, length)) return true;
        const int primitive = scene_text::find(scene_text::primitive_type, text, length);
        if (primitive < 0) return true;
        data.primitive.type = static_cast<EPrimitiveType>(primitive);
        break;
      }
      case EInstanceType::Mesh:
      case EInstanceType::SubScene:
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
        data.dynamicMesh.dynamicConnectivity = false;
        e.get_bool(kDynamicConnectivity, data.dynamicMesh.dynamicConnectivity);
        break;
      default:
        return true;
    }
    InstanceAsset* instance = append(mScene.instanceArray);
    if (instance == nullptr) return false;
    instance->type = static_cast<EInstanceType>(type);
    instance->data = data;
    e.get_u64(kInstanceUuid, instance->uuid);
    if (e.get_string(kInstanceName, text, length))
      instance->name = mIntern.intern_hashed(text, length, e.text_id(kInstanceName, length));
    e.get_float3(kInstancePosition, instance->position);
    e.get_quaternion(kInstanceRotation, instance->rotation);
    e.get_float3(kInstanceScale, instance->scale);
    e.get_bool(kSmooth, instance->smooth);
    e.get_bool(kConvertAxis, instance->convertAxis);
    if (e.has(kMaterialOverride, EJsonKind::Object)) {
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
      out.normalMode = mode >= 0 ? static_cast<ENormalMode>(mode) : ENormalMode::Flip;
    }
    if (m.get_color_opacity(kAlbedoColor, kOpacity, out.albedoColor)) set(EMaterialProperty::AlbedoColor);
    if (m.get_color(kEmission, out.emission)) set(EMaterialProperty::Emission);
    if (m.get_float(kPerceptualRoughness, out.perceptualRoughness)) set(EMaterialProperty::PerceptualRoughness);
    if (m.get_float(kMetalness, out.metalness)) set(EMaterialProperty::Metalness);
    if (m.get_float(kCutoffValue, out.cutOff)) set(EMaterialProperty::CutOffValue);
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
      const int mode = scene_text::find(scene_text::anti_aliasing_type, text, length);
      camera->antiAliasing = mode >= 0 ? static_cast<EAntiAliasing>(mode) : EAntiAliasing::Off;
    }
    if (e.get_string(kCameraProfile, text, length)) camera->cameraProfileURI = mIntern.intern(text, length);
    return true;
  }

  bool read_light(const Fields& e) {
    const char* text;
    uint32_t length;
    if (!e.get_string(kLightType, text, length)) return true;
    const int type = scene_text::find(scene_text::light_type, text, length);
    if (type < 0) {  // a light without a known type could not be written back
      mWarnings.add(kParserTag, "parse_scene_light: Unknown light type %s; the light is skipped.", text);
      return true;
    }
    LightAsset* light = append(mScene.lightArray);
    if (light == nullptr) return false;
    LightData& d = light->data;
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
    if (e.get_string(kUnit, text, length)) {
      const int unit = scene_text::find(scene_text::light_units_type, text, length);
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
    map->parallax = EEnvMapParallax::None;
    if (e.get_string(kParallax, text, length)) {
      const int parallax = scene_text::find(scene_text::parallax, text, length);
      if (parallax == static_cast<int>(EEnvMapParallax::Box)) {
        map->parallax = EEnvMapParallax::Box;
        e.get_float3(kBoxExtent, map->parallaxBoxExtent);
        e.get_float3(kBoxCapturePosition, map->parallaxBoxCaptureOrigin);
        e.get_float3(kBoxWorldPosition, map->parallaxBoxWorldPosition);
      } else if (parallax < 0) {
        mWarnings.add(kParserTag, "parse_env_maps: Unkown environment map type %s", text);
      }
    }
    if (e.get_string(kTexture, text, length)) map->texture = mIntern.intern(text, length);
    if (e.get_string(kLayout, text, length)) {
      const int layout = scene_text::find(scene_text::layout, text, length);
      if (layout >= 0)
        map->layout = static_cast<EEnvMapLayout>(layout);
      else
        mWarnings.add(kParserTag, "parse_env_maps: Unkown environment map layout %s", text);
    }
    return true;
  }

  // Whether the animation element has the type "transform"; otherwise warns that it is skipped (an
  // animation without a known type could not be written back).
  bool animation_type_known(const Fields& e) {
    const char* text;
    uint32_t length;
    if (!e.get_string(kAnimationType, text, length)) {
      mWarnings.add(kParserTag, "parse_scene_animation: An animation without a type is skipped.");
      return false;
    }
    if (scene_text::find(scene_text::animation_type, text, length) != 0) {
      mWarnings.add(kParserTag, "parse_scene_animation: Unkown animation type %s", text);
      return false;
    }
    return true;
  }

  bool read_animation(const Fields& e, AnimationAsset& animation) {
    e.get_u64(kAnimationUuid, animation.uuid);
    e.get_u64(kTargetUuid, animation.targetUUID);
    animation.type = EAnimationType::Transform;
    if (e.find(kFrameArray) == nullptr) return true;
    if (!e.has(kFrameArray, EJsonKind::Array)) {
      mWarnings.add(kImporterTag, "animation frame_array field was not an array.");
      return true;
    }
    const uint32_t count = mFrames.size();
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
      const int type = scene_text::find(scene_text::light_field_type, text, length);
      if (type >= 0)
        field.type = static_cast<ELightFieldType>(type);
      else
        mWarnings.add(kParserTag, "parse_scene_light_field: Unkown light field type %s", text);
    }
    e.get_float3(kFieldPosition, field.position);
    e.get_quaternion(kFieldRotation, field.rotation);
    e.get_float3(kFieldScale, field.scale);
    e.get_float3(kFieldTint, field.tint);
    if (e.get_string(kFieldUri, text, length))
      field.uri = mIntern.intern(text, length);
    else
      mWarnings.add(kElementTag, "Light field provided without an URI.");
  }

  SceneAsset& mScene;
  const char* mInPlace;                   // the text read in place, or null
  const char* mLastKey;                   // the last member name the parser gave (in place only)
  const rapidjson::MemoryStream& mStream;  // the caller's text otherwise
  size_t mTextSize;
  JsonScratch& mScratch;
  Vector<char> mTexts;          // texts of the element being read
  Vector<FrameStage> mFrames;   // frames of the animation being read
  SceneUndo mUndo;
  DeferredWarnings mWarnings;
  InternMemo mIntern;
  ObjectStage mElement, mMaterial, mFrame;

  Level mLevels[kJsonMaxDepth];
  uint32_t mDepth = 0;
  bool mRootIsObject = false;
  bool mVersionRefused = false;
  bool mSeen[RootKeyCount] = {};
  RootKey mMember = kNoMember;  // the root member whose value comes next
  RootKey mArray = kNoMember;   // the root array whose elements are being read
  uint32_t mRecord = 0;                     // next record of a replaced array
  // The root array being read: elements seen, where its elements began, its array's capacity and size
  // then, and whether its room came from an estimate.
  uint64_t mElementsSeen = 0;
  uint64_t mArrayStart = 0;
  uint32_t mArrayCapacity = 0;
  uint32_t mArraySize = 0;
  bool mEstimated = false;
  EStop mStop = EStop::None;
};

}  // namespace

bool parse_scene_json(const char* text, size_t length, SceneAsset& scene) {
  LinearAllocator* linear = memory_globals::get_thread_linear_allocator();
  if (linear == nullptr) {
    QOR_LOG_ERROR(kSceneTag, "Error while parsing the json data: %s", kJsonNoScratchText);
    return false;
  }
  LinearAllocatorScope scope(linear, true);
  JsonScratch scratch(linear);
  JsonAllocator allocator(&scratch);
  if (text == nullptr) length = 0;
  // A byte-order mark is skipped: 0xEF, then 0xBB, then 0xBF, each only when it is the next byte.
  size_t start = 0;
  for (const unsigned char mark : {0xEFu, 0xBBu, 0xBFu})
    if (start < length && static_cast<unsigned char>(text[start]) == mark) ++start;
  // The parser reads a private copy of the text in place, so strings are decoded where they stand instead
  // of character by character onto its stack. The parser stops at the first zero byte as it does at the end
  // of the caller's text, so both read alike; when no copy can be had, it reads the caller's text.
  const size_t size = length - start;
  Allocator* heap = scene.allocator;
  char* inPlace = heap != nullptr && size < UINT64_MAX - 8 ? static_cast<char*>(heap->allocate(size + 1, 8)) : nullptr;
  rapidjson::MemoryStream memory(text + start, size);
  SceneReader reader(scene, scratch, inPlace, memory, size);
  // The parser's own stack (texts being unescaped when not in place) lives in the scratch too.
  rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, JsonAllocator> parser(&allocator, 256);
  rapidjson::ParseResult result;
  if (inPlace != nullptr) {
    if (size > 0) std::memcpy(inPlace, text + start, size);
    inPlace[size] = '\0';
    rapidjson::InsituStringStream stream(inPlace);
    result = parser.Parse<rapidjson::kParseDefaultFlags | rapidjson::kParseInsituFlag>(stream, reader);
  } else {
    result = parser.Parse<rapidjson::kParseDefaultFlags>(memory, reader);
  }

  const char* error = nullptr;
  switch (reader.stop_reason()) {
    case EStop::TooDeep: error = kJsonTooDeepText; break;
    case EStop::OutOfScratch: error = kJsonOutOfScratchText; break;
    case EStop::OutOfMemory: error = kOutOfMemoryText; break;
    case EStop::BadEncoding: error = json_parse_error_text(rapidjson::kParseErrorStringInvalidEncoding); break;
    case EStop::None:
      if (result.IsError())
        error = json_parse_error_text(result.Code());
      else if (!reader.root_is_object())
        error = kJsonRootNotObjectText;
      break;
  }
  if (inPlace != nullptr) heap->deallocate(inPlace);
  if (error != nullptr || reader.version_refused()) {
    reader.undo();
    if (error != nullptr) QOR_LOG_ERROR(kSceneTag, "Error while parsing the json data: %s", error);
    return false;
  }
  reader.flush_warnings();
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


}  // namespace qor
