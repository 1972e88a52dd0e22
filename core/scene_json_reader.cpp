// The scene JSON reader's walk over the document: a SAX handler over a private copy of the text read in
// place (the caller's text when no copy can be had). Top-level members are handled as they arrive; each
// element object is staged member by member (first occurrence of a name counts, scene_json_stage.h) and
// becomes a record when it closes (scene_json_records.h), so no document is built and scratch memory
// follows the largest element. A failed read undoes its changes and drops its element warnings; a
// successful one logs them in member order (scene_json_warnings.h).
#include "core/scene_json.h"

#include "core/json_helpers.h"

#include <cstring>
#include <string_view>

#include "core/allocators.h"
#include "core/file_utils.h"
#include "core/json_convert.h"
#include "core/memory_globals.h"
#include "core/scene_json_array_room.h"
#include "core/scene_json_intern.h"
#include "core/scene_json_keys.h"
#include "core/scene_json_records.h"
#include "core/scene_json_stage.h"
#include "core/scene_json_text.h"
#include "core/scene_json_warnings.h"

namespace qor {

namespace {

using namespace scene_keys;
using namespace scene_read;

constexpr const char* kSceneTag = "SceneAsset";
constexpr const char* kImporterTag = "SceneAssetImporter";
constexpr const char* kOutOfMemoryText = "Out of memory while storing the scene.";

// The top-level member whose value comes next when it is none the reader knows.
constexpr RootKey kNoMember = RootKeyCount;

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

// Where the reader is: one level per open container.
enum class ECtx : uint8_t { Skip, Root, RootArray, Element, Material, FrameArray, Frame, SlotArray };
struct Level {
  ECtx ctx;
  ObjectStage* stage;  // the object being staged (Element, Material, Frame)
  Slot* slot;          // the member an array is captured into (SlotArray)
};

// SAX handler of a scene text. Top-level members are handled as they arrive; each element object is
// staged member by member (first occurrence of a name only) and turned into a record when it closes.
class SceneReader : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, SceneReader> {
 public:
  // `inPlace`: the text the parser reads in place (its `size` bytes then a zero byte); null when it reads the
  // caller's text through `stream`.
  SceneReader(SceneAsset& scene, JsonScratch& scratch, const char* inPlace, const rapidjson::MemoryStream& stream,
              size_t size)
      : mScene(scene),
        mText(inPlace, stream, size),
        mRoom(mText),
        mScratch(scratch),
        mTexts(&scratch),
        mFrames(&scratch),
        mUndo(scene),
        mWarnings(scene.allocator),
        mRecords{scene, mRoom, mIntern, mWarnings, mTexts, mElement, mMaterial, mFrames} {}

  // The values as JsonScalar describes them (of_kind, of_bool, of_signed, of_unsigned, of_real, of_string).
  bool Null() { return value(EJsonKind::Null, false, false, false, 0, 0.0, nullptr, 0); }
  bool Bool(bool b) { return value(EJsonKind::Bool, b, false, false, 0, 0.0, nullptr, 0); }
  bool Int(int i) { return Int64(i); }
  bool Uint(unsigned u) { return Uint64(u); }
  bool Int64(int64_t i) {
    return value(EJsonKind::Number, false, true, i < 0, i < 0 ? 0 : static_cast<uint64_t>(i), static_cast<double>(i),
                 nullptr, 0);
  }
  // Most numbers of a scene are unsigned: kept inside the parser's number loop.
  __attribute__((always_inline)) bool Uint64(uint64_t u) {
    return value(EJsonKind::Number, false, true, false, u, static_cast<double>(u), nullptr, 0);
  }
  bool Double(double d) { return value(EJsonKind::Number, false, false, false, 0, d, nullptr, 0); }
  bool String(const char* text, rapidjson::SizeType length, bool) {
    if (!text_is_utf8(text, length)) return halt(EStop::BadEncoding);
    return value(EJsonKind::String, false, false, false, 0, 0.0, text, length);
  }
  bool Key(const char* name, rapidjson::SizeType length, bool) {
    mText.lastKey = name;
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
            mRoom.count_element();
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
    mRoom.begin(mArray, mScene);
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

  // The replaced arrays take the number of records the file gave; an appended array whose room came from
  // an estimate gives back what it took beyond twice its element count's room.
  void end_array() {
    mRoom.end(mArray, mScene);
    // Every element below mRecord was made by ensure_record, so this only drops the old array's tail.
    if (mArray == kAnimations) mScene.animationArray.shrink(mRecord);
    if (mArray == kLightFields) mScene.lightFieldArray.shrink(mRecord);
    mArray = kNoMember;
  }

  // An element that is not an object adds no record. In the light-field array it keeps its index's record;
  // in the animation array it is skipped like an animation without a type (it has none).
  bool plain_element() {
    mRoom.count_element();
    bool stored = true;
    if (mArray == kLightFields) stored = ensure_record(mScene.lightFieldArray, mRecord++);
    return stored || halt(EStop::OutOfMemory);
  }

  bool finish_frame() { return mFrames.push_back(read_frame(mFrame, mTexts.data())); }

  // The closed element becomes its record (scene_json_records.h).
  bool finish_element() { return read_element(mRecords, mArray, mRecord) || halt(EStop::OutOfMemory); }

  SceneAsset& mScene;
  TextPosition mText;
  ArrayRoom mRoom;
  JsonScratch& mScratch;
  Vector<char> mTexts;          // texts of the element being read
  Vector<FrameStage> mFrames;   // frames of the animation being read
  SceneUndo mUndo;
  DeferredWarnings mWarnings;
  InternMemo mIntern;
  ObjectStage mElement, mMaterial, mFrame;
  RecordContext mRecords;

  Level mLevels[kJsonMaxDepth];
  uint32_t mDepth = 0;
  bool mRootIsObject = false;
  bool mVersionRefused = false;
  bool mSeen[RootKeyCount] = {};
  RootKey mMember = kNoMember;  // the root member whose value comes next
  RootKey mArray = kNoMember;   // the root array whose elements are being read
  uint32_t mRecord = 0;         // next record of a replaced array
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
