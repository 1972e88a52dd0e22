// Internal to the scene JSON reader: the warnings of one read, held back until the read is known to succeed
// (a failed read drops them) and then logged grouped by top-level member, in member order within one.
#pragma once

#include <cstdint>

#include "core/allocator.h"
#include "core/scene_json_keys.h"
#include "core/vector.h"

namespace qor::scene_read {

// Warnings of one read, held back until the read is known to succeed and then logged grouped by top-level
// member (stable within a member).
class DeferredWarnings {
 public:
  explicit DeferredWarnings(Allocator* allocator) : mEntries(allocator), mTexts(allocator) {}

  void set_member(scene_keys::RootKey member) { mRank = static_cast<uint32_t>(member); }

  // Holds back one warning (logged at once when it cannot be held back).
  __attribute__((format(printf, 3, 4))) void add(const char* tag, const char* format, ...);
  // Logs the held warnings, grouped by top-level member.
  void flush();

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

}  // namespace qor::scene_read
