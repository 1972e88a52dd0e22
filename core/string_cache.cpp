// StringCache: texts stored by StringId in one HashMap, lower-case aliases in a second. Interning copies
// exactly the bytes it is given straight into the map's String (the lower-case form is lowered in place
// there), so it needs no scratch memory. Every operation first checks that it runs on the owning thread. intern_format
// formats short texts on the stack and longer ones into a temporary on the cache's allocator.
#include "core/string_cache.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <utility>

#include "core/platform.h"

namespace qor {
namespace {

// Home buckets for `count` entries: max(26, trunc(count x 1.37)), the product in single precision.
uint32_t buckets_for(uint32_t count) {
  const float wanted = static_cast<float>(count) * 1.37f;
  if (wanted >= 1073741824.0f) return 0x40000000u;
  const uint32_t n = static_cast<uint32_t>(wanted);
  return n > 26 ? n : 26;
}

template <typename Map>
void presize(Map& map, uint32_t buckets) {
  if (buckets != map.mBuckets && buckets >= map.size()) map.rehash(buckets);
}

}  // namespace

StringCache::StringCache(Allocator* allocator, uint32_t capacity)
    : mAllocator(allocator), mStrings(allocator), mLowerAliases(allocator), mOwner(current_thread_serial()) {
  if (capacity != 0) reserve(capacity);
}

bool StringCache::check_owner() const {
  return QOR_ASSERT_MSG(current_thread_serial() == mOwner, "StringCache: used from a thread that does not own it.");
}

void StringCache::reserve(uint32_t capacity) {
  if (!check_owner()) return;
  presize(mStrings, buckets_for(capacity));
  presize(mLowerAliases, buckets_for(capacity / 4));
}

void StringCache::clear() {
  mStrings.clear();
  mLowerAliases.clear();
}

StringId StringCache::hash(const char* text, uint32_t length, bool caseInsensitive) const {
  if (text == nullptr) return 0;
  const uint32_t n = length != 0 ? length : checked_length(text);
  return caseInsensitive ? string_id_lower(text, n) : string_id(text, n);
}

StringId StringCache::intern(const char* text, uint32_t length, StringId id, bool caseInsensitive) {
  if (text == nullptr || !check_owner()) return 0;
  const uint32_t n = length != 0 ? length : checked_length(text);
  // No String holds a longer text; refused before a byte of it is read.
  if (!QOR_ASSERT_MSG(n <= kMaxStringLength, "StringCache: text too long.")) return 0;
  if (id == 0) id = string_id(text, n);

  String* entry = mStrings.try_find_or_insert(id);
  if (!QOR_ASSERT_MSG(entry != nullptr, "StringCache: out of memory.")) return id;
  // Already known (an alias is not added afterwards). The size alone tells, without touching the text.
  if (entry->mBuffer.mSize > 1) return id;
  if (!QOR_ASSERT_MSG(entry->assign(text, n), "StringCache: out of memory.")) {
    mStrings.erase(id);  // no empty entry stands for a text that was never stored: lookup answers null
    return id;
  }

  if (caseInsensitive) {
    const StringId lowerId = string_id_lower(text, n);
    if (lowerId != id) {
      if (StringId* alias = mLowerAliases.try_find_or_insert(id)) *alias = lowerId;
      // May move the map's String records (not their texts): `entry` is not used past this point.
      String* lower = mStrings.try_find_or_insert(lowerId);
      if (lower != nullptr && lower->empty()) {
        lower->assign(text, n);
        char* c = lower->data();
        for (uint32_t i = 0; c != nullptr && i < lower->length(); ++i) c[i] = to_lower_ascii(c[i]);
      }
    }
  }
  return id;
}

StringId StringCache::intern_format(const char* format, ...) {
  if (format == nullptr || !check_owner()) return 0;
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  if (length < 1) {
    va_end(again);
    return 0;
  }
  char local[256];
  if (length < static_cast<int>(sizeof(local))) {
    std::vsnprintf(local, sizeof(local), format, again);
    va_end(again);
    return intern(local, static_cast<uint32_t>(length));
  }
  String formatted(mAllocator);
  formatted.resize(static_cast<uint32_t>(length));
  if (formatted.length() != static_cast<uint32_t>(length)) {  // the allocator could not serve it
    va_end(again);
    return 0;
  }
  std::vsnprintf(formatted.data(), static_cast<size_t>(length) + 1, format, again);
  va_end(again);
  const StringId id = string_id(formatted.c_str(), formatted.length());
  String* entry = mStrings.try_find_or_insert(id);
  if (!QOR_ASSERT_MSG(entry != nullptr, "StringCache: out of memory.")) return id;
  if (entry->empty()) *entry = std::move(formatted);  // same allocator: the buffer changes hands
  return id;
}

const char* StringCache::intern_text(const char* text, uint32_t length, StringId* outId) {
  if (text == nullptr || !check_owner()) return nullptr;
  const StringId id = intern(text, length);
  if (outId != nullptr) *outId = id;
  return lookup(id);
}

const char* StringCache::lookup(StringId id) const {
  if (!check_owner()) return nullptr;
  const String* text = mStrings.find_value(id);
  return text != nullptr ? text->c_str() : nullptr;
}

bool StringCache::contains(StringId id, bool followAlias) const {
  if (!check_owner()) return false;
  if (mStrings.find_value(id) != nullptr) return true;
  if (!followAlias) return false;
  const StringId* alias = mLowerAliases.find_value(id);
  return alias != nullptr && mStrings.find_value(*alias) != nullptr;
}

bool StringCache::equals(StringId a, StringId b, bool caseInsensitive) const {
  if (a == b) return true;
  if (a == 0 || b == 0 || !caseInsensitive || !check_owner()) return false;
  const StringId* aliasA = mLowerAliases.find_value(a);
  const StringId* aliasB = mLowerAliases.find_value(b);
  return (aliasA != nullptr ? *aliasA : a) == (aliasB != nullptr ? *aliasB : b);
}

StringId intern_string(const char* text, uint32_t length, StringId id, bool caseInsensitive) {
  if (text == nullptr || (length == 0 && text[0] == 0)) return 0;
  StringCache* cache = Singleton<StringCache>::get();
  if (cache == nullptr) return 0;
  return cache->intern(text, length, id, caseInsensitive);
}

const char* lookup_string(StringId id) {
  if (id == 0) return empty_c_str();
  StringCache* cache = Singleton<StringCache>::get();
  if (cache == nullptr) return empty_c_str();
  const char* text = cache->lookup(id);
  return text != nullptr ? text : empty_c_str();
}

}  // namespace qor
