// Internal to the scene JSON reader: the record readers. When a staged element closes, its members become a
// record of the scene's array (instance with its material override, camera, light, environment map,
// animation with its staged frames, light field), with the same conversions and warnings as the format
// gives them; an element a record cannot be made of (a missing or unknown type) is skipped.
#pragma once

#include <cstdint>

#include "core/scene_assets.h"
#include "core/scene_json_array_room.h"
#include "core/scene_json_intern.h"
#include "core/scene_json_keys.h"
#include "core/scene_json_stage.h"
#include "core/scene_json_warnings.h"
#include "core/vector.h"

namespace qor::scene_read {

// What a record reader needs of the read: the scene, the room of its appended arrays, the names interned,
// the warnings held back, and the staged element (its texts, its material override, its frames).
struct RecordContext {
  SceneAsset& scene;
  ArrayRoom& room;
  InternMemo& intern;
  DeferredWarnings& warnings;
  const Vector<char>& texts;         // texts of the element being read
  const ObjectStage& element;        // the element being read
  const ObjectStage& material;       // its material override (an instance's)
  const Vector<FrameStage>& frames;  // its frames (an animation's)
};

// Makes record `record` of a replaced array exist (defaults for a new one).
template <typename T>
bool ensure_record(Vector<T>& array, uint32_t record) {
  return record < array.size() || array.resize(record + 1);
}

// Turns the closed element of root array `array` into its record: appended to the instances, cameras,
// lights and environment maps; at `record` of the animations and light fields (then advanced past it when
// the element takes one). False when a record cannot be stored (out of memory).
bool read_element(RecordContext& context, scene_keys::RootKey array, uint32_t& record);

// The closed frame object of an animation's frame array as its animation reads it.
FrameStage read_frame(const ObjectStage& frame, const char* texts);

}  // namespace qor::scene_read
