// Internal to the scene JSON reader: the room of the arrays a read appends to (instances, cameras, lights,
// environment maps). A reader of a whole document would reserve an array's room for its element count up
// front; a streaming reader learns the count only at the array's end. So once enough elements were read,
// the count is estimated from the bytes they took and the bytes left, and the room is reserved in one step
// when the estimate exceeds the next growth step; at the array's end an estimate far above the count gives
// its surplus back. The intermediate growth steps, each a fresh block and a copy of every record, are then
// not taken.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "core/json_helpers.h"
#include "core/scene_assets.h"
#include "core/scene_json_keys.h"
#include "core/vector.h"

namespace qor::scene_read {

// Where the parser is: in a text read in place, where the last member name stands (names and strings are
// decoded where they stand); otherwise the position of the caller's text stream.
struct TextPosition {
  TextPosition(const char* inPlaceText, const rapidjson::MemoryStream& textStream, size_t textSize)
      : inPlace(inPlaceText), lastKey(inPlaceText), stream(textStream), size(textSize) {}

  uint64_t at() const {
    return inPlace != nullptr ? static_cast<uint64_t>(lastKey - inPlace) : static_cast<uint64_t>(stream.Tell());
  }

  const char* inPlace;                    // the text read in place, or null
  const char* lastKey;                    // the last member name the parser gave (in place only)
  const rapidjson::MemoryStream& stream;  // the caller's text otherwise
  size_t size;                            // of the text
};

// The root array being read: elements seen, where its elements began, its array's capacity and size then,
// and whether its room came from an estimate.
class ArrayRoom {
 public:
  // Elements of an appended array read before its length is estimated.
  static constexpr uint64_t kEstimateAfter = 256;

  explicit ArrayRoom(const TextPosition& position) : mPosition(position) {}

  // A root array of `array` begins (any root array: the replaced ones only count their elements).
  void begin(scene_keys::RootKey array, const SceneAsset& scene) {
    mElementsSeen = 0;
    mArrayStart = mPosition.at();
    mArrayCapacity = appended_capacity(array, scene);
    mArraySize = appended_size(array, scene);
    mEstimated = false;
  }
  // One more element of the array was met.
  void count_element() { ++mElementsSeen; }

  // Appends a default record; null when the array cannot grow.
  template <typename T>
  T* append(Vector<T>& array) {
    const uint32_t size = array.size();
    if (size == array.capacity()) reserve_estimate(array);
    if (!array.resize(size + 1)) return nullptr;
    return array.data() + size;
  }

  // The root array of `array` ends: an appended array whose room came from an estimate keeps at most twice
  // the room the array's element count asks for.
  void end(scene_keys::RootKey array, SceneAsset& scene) {
    if (!mEstimated) return;
    switch (array) {
      case scene_keys::kInstances: trim_estimate(scene.instanceArray); break;
      case scene_keys::kCameras: trim_estimate(scene.cameraArray); break;
      case scene_keys::kLights: trim_estimate(scene.lightArray); break;
      case scene_keys::kEnvMaps: trim_estimate(scene.envMapArray); break;
      default: break;
    }
  }

 private:
  // Reserves the estimated room (a refused block leaves the growth rule to go on).
  template <typename T>
  void reserve_estimate(Vector<T>& array) {
    if (mElementsSeen < kEstimateAfter) return;
    const uint64_t at = mPosition.at();
    if (at <= mArrayStart || at > mPosition.size) return;
    const uint64_t used = at - mArrayStart;  // bytes of the elements seen so far
    // Every element takes at least "{}," (or a value and a comma): fewer bytes means the position is stale
    // (elements without names), and no more elements than that fit in the rest of the text.
    if (used < 2 * mElementsSeen) return;
    const uint64_t left = mPosition.size - at;
    const uint64_t more = std::min<uint64_t>(
        static_cast<uint64_t>(static_cast<unsigned __int128>(left) * mElementsSeen / used), left / 2);
    const uint64_t wanted = uint64_t(array.size()) + more + more / 16 + 16;
    const uint32_t capacity = wanted < 0xFFFFFFFFull ? static_cast<uint32_t>(wanted) : 0xFFFFFFFFu;
    if (capacity > array.growth_capacity(array.size() + 1) && array.reallocate(capacity)) mEstimated = true;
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

  static uint32_t appended_capacity(scene_keys::RootKey array, const SceneAsset& scene) {
    switch (array) {
      case scene_keys::kInstances: return scene.instanceArray.capacity();
      case scene_keys::kCameras: return scene.cameraArray.capacity();
      case scene_keys::kLights: return scene.lightArray.capacity();
      case scene_keys::kEnvMaps: return scene.envMapArray.capacity();
      default: return 0;
    }
  }
  static uint32_t appended_size(scene_keys::RootKey array, const SceneAsset& scene) {
    switch (array) {
      case scene_keys::kInstances: return scene.instanceArray.size();
      case scene_keys::kCameras: return scene.cameraArray.size();
      case scene_keys::kLights: return scene.lightArray.size();
      case scene_keys::kEnvMaps: return scene.envMapArray.size();
      default: return 0;
    }
  }

  const TextPosition& mPosition;
  uint64_t mElementsSeen = 0;
  uint64_t mArrayStart = 0;
  uint32_t mArrayCapacity = 0;
  uint32_t mArraySize = 0;
  bool mEstimated = false;
};

}  // namespace qor::scene_read
