// Interned texts. A StringId is the 64-bit FNV-1a hash of a text's bytes, each byte sign-extended to 64
// bits before it is combined (so bytes >= 0x80 give ids that differ from textbook FNV-1a); 0 means "no
// text". The StringCache keeps one copy of each text under its id and can record, for a text with
// upper-case letters, an alias to the id of its lower-case form. Case mapping is ASCII only (A-Z).
//
// Rules of use: the rest of the engine goes through intern_string / lookup_string, which use the cache
// singleton; for them the empty text is id 0 and id 0 is "". Texts answered by lookup stay valid until
// the cache is cleared or destroyed. Hash collisions are not detected: the first text stored under an id
// wins.
//
// Threads: the cache takes no lock and belongs to the thread that created it (the module's main thread,
// registered with the memory globals). Workers of parallel loops and other threads never intern or look up
// texts; such a call is reported through the assertion path ("StringCache: used from a thread that does
// not own it.") and refused (0, null or false), so it cannot race with the owner. The owner is known by its
// thread serial number, never by a system thread id: once the owner ends, a new thread that the system
// gives the same id is still a stranger, and every thread is refused from then on, unless one is handed the
// cache (hand_over_to_calling_thread: the thread that ends a module's run after its starting thread ended).
#pragma once

#include <cstdint>

#include "core/allocator.h"
#include "core/hash_map.h"
#include "core/platform.h"
#include "core/singleton.h"
#include "core/str.h"

namespace qor {

using StringId = uint64_t;

inline constexpr StringId kFnvOffsetBasis = 0xcbf29ce484222325ull;
inline constexpr StringId kFnvPrime = 0x100000001b3ull;

// ASCII lower case: only 'A'..'Z' change, whatever the C locale.
constexpr char to_lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// FNV-1a 64 continued from `h` over exactly `length` bytes, each byte sign-extended before the XOR. Each
// byte waits on the previous product; unrolled, the chain takes fewer instructions, so more of the work
// around it (the look-up that follows a hash) overlaps with it.
constexpr StringId string_id_continue(StringId h, const char* text, uint64_t length) {
#pragma GCC unroll 8
  for (uint64_t i = 0; i < length; ++i) {
    h ^= static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(text[i])));
    h *= kFnvPrime;
  }
  return h;
}

// FNV-1a 64 over exactly `length` bytes, each byte sign-extended before the XOR. Length 0 gives the
// offset basis.
constexpr StringId string_id(const char* text, uint32_t length) {
  return string_id_continue(kFnvOffsetBasis, text, length);
}

// The id of the text's ASCII lower-case form.
constexpr StringId string_id_lower(const char* text, uint32_t length) {
  StringId h = kFnvOffsetBasis;
  for (uint32_t i = 0; i < length; ++i) {
    h ^= static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(to_lower_ascii(text[i]))));
    h *= kFnvPrime;
  }
  return h;
}

class StringCache {
 public:
  // Both maps on `allocator`; a non-zero capacity presizes them (see reserve). The calling thread owns it.
  explicit StringCache(Allocator* allocator, uint32_t capacity = 0);
  virtual ~StringCache() = default;
  StringCache(const StringCache&) = delete;
  StringCache& operator=(const StringCache&) = delete;

  bool init() { return true; }
  // Singleton hooks.
  bool on_create() { return init(); }
  void on_destroy() { clear(); }

  // Presizes the texts map to max(26, capacity x 1.37) buckets and the alias map to a quarter of that.
  void reserve(uint32_t capacity);
  // Empties both maps, releasing the texts; the maps keep their storage. Not checked against the owner:
  // module shutdown may run on another thread once the owning thread has ended.
  void clear();

  // Id of the text (length 0: up to its terminator), or of its lower-case form; 0 for null.
  StringId hash(const char* text, uint32_t length = 0, bool caseInsensitive = false) const;
  // Stores the first `length` bytes of the text (length 0: up to the terminator) and answers its id; a
  // non-zero id from the caller is trusted as the text's id. With caseInsensitive, a text with upper-case
  // letters also gets its lower-case form stored and an alias recorded. Null text, or one longer than
  // kMaxStringLength: 0 (the latter reported, none of its bytes read). When the allocator cannot store it the
  // id is answered all the same (reported) and lookup answers null. Reads exactly the bytes it is given and
  // needs no scratch memory.
  StringId intern(const char* text, uint32_t length = 0, StringId id = 0, bool caseInsensitive = false);
  // printf-formats, then interns the result; 0 when it formats to nothing or fails.
  StringId intern_format(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Interns (case-sensitive) and answers the stored copy; the id goes to outId when given. Null for null.
  const char* intern_text(const char* text, uint32_t length = 0, StringId* outId = nullptr);
  // A hint for a text about to be interned or looked up: starts loading the map cells of its id, so that
  // call waits less on memory. Changes nothing; ignored (silently) off the owning thread.
  void prefetch(StringId id) const {
    if (id != 0 && current_thread_serial() == mOwner) mStrings.prefetch(id);
  }
  // The stored text, or null when the id is unknown.
  const char* lookup(StringId id) const;
  // True when the id is stored; with followAlias also when its lower-case alias is.
  bool contains(StringId id, bool followAlias = false) const;
  // Same id; or, with caseInsensitive, the same after each id is replaced by its lower-case alias.
  bool equals(StringId a, StringId b, bool caseInsensitive = false) const;

  // True on the owning thread; otherwise reported (the caller then refuses).
  bool check_owner() const;
  // Makes the calling thread the owner, and the previous owner a stranger. Only for a cache whose owning thread
  // has ended (the caller knows it; the cache cannot tell an ended thread from a live one).
  void hand_over_to_calling_thread() { mOwner = current_thread_serial(); }

  Allocator* mAllocator;
  HashMap<StringId, String> mStrings;
  HashMap<StringId, StringId> mLowerAliases;
  uint64_t mOwner;  // serial number of the thread that created it (current_thread_serial)
};

// Through the cache singleton. 0 for a null or empty text (the cache is not touched); otherwise
// StringCache::intern. Without the singleton: "Singleton not initialized." and 0.
StringId intern_string(const char* text, uint32_t length = 0, StringId id = 0, bool caseInsensitive = false);
// The text of an id; "" for 0, for an unknown id and when the singleton does not exist. Never null.
const char* lookup_string(StringId id);

}  // namespace qor
