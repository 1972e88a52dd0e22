// Test helpers for the scene reader's private copy of the text it reads in place: the size of the block that
// copy takes, and the system allocator refusing the first block of one size, so that a read cannot have its
// copy and reads the caller's text instead.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/allocator.h"

namespace qor::testing {

// Bytes of the reader's copy of a text: the text after its byte-order mark (0xEF, 0xBB, 0xBF, each skipped
// when next) and a zero.
inline uint64_t scene_text_copy_bytes(const char* text, size_t size) {
  size_t start = 0;
  for (const char mark : {'\xEF', '\xBB', '\xBF'})
    if (start < size && text[start] == mark) ++start;
  return size - start + 1;
}

// Refuses (null) the first block of `refused` bytes asked for after it is set; serves every other block.
class RefusingOneSizeAllocator : public SystemAllocator {
 public:
  void* allocate(uint64_t size, uint32_t alignment) override {
    if (size == refused) {
      refused = 0;
      return nullptr;
    }
    return SystemAllocator::allocate(size, alignment);
  }
  uint64_t refused = 0;  // 0: none
};

}  // namespace qor::testing
