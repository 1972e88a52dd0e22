// Internal to the scene JSON reader: the staging of the names (paths, instance names, texture names) a read
// interns into the string cache. A repeated text is hashed but not looked up again, and an instance's name
// can have its place in the cache loaded while the rest of its element is parsed.
#pragma once

#include <cstdint>

#include "core/singleton.h"
#include "core/string_cache.h"

namespace qor::scene_read {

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

}  // namespace qor::scene_read
