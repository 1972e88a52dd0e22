// Test helper: the system allocator refusing (null) every request above a size, so fuzz harnesses and tests
// of very large inputs stay within their memory limit and exercise the callers' allocation-failure paths.
#pragma once

#include <cstdint>

#include "core/allocator.h"

namespace qor::testing {

class CappedAllocator : public SystemAllocator {
 public:
  explicit CappedAllocator(uint64_t largestBlock) : mLargestBlock(largestBlock) {}
  void* allocate(uint64_t size, uint32_t alignment) override {
    return size > mLargestBlock ? nullptr : SystemAllocator::allocate(size, alignment);
  }
  void* reallocate(void* pointer, uint64_t size, uint32_t alignment) override {
    return size > mLargestBlock ? nullptr : SystemAllocator::reallocate(pointer, size, alignment);
  }

 private:
  uint64_t mLargestBlock;
};

}  // namespace qor::testing
