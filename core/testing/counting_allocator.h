// Test helper: an Allocator over the system allocator that counts live blocks and can be told to refuse
// requests, so tests can check that containers return every block and survive allocation failure.
#pragma once

#include "core/allocator.h"

namespace qor::testing {

class CountingAllocator : public Allocator {
 public:
  void* allocate(uint64_t size, uint32_t alignment) override {
    if (size == 0 || failNext > 0 || size > failAbove) {
      if (failNext > 0) --failNext;
      return nullptr;
    }
    void* p = mInner.allocate(size, alignment);
    if (p) ++live, ++allocations;
    return p;
  }
  void* reallocate(void* pointer, uint64_t size, uint32_t alignment) override {
    if (pointer == nullptr) return allocate(size, alignment);
    return mInner.reallocate(pointer, size, alignment);
  }
  void deallocate(void* pointer) override {
    if (pointer == nullptr) return;
    --live;
    mInner.deallocate(pointer);
  }
  uint64_t allocation_size(void* pointer) override { return mInner.allocation_size(pointer); }

  int live = 0;
  int allocations = 0;
  int failNext = 0;             // refuse this many requests
  uint64_t failAbove = ~0ull;   // refuse requests larger than this

 private:
  SystemAllocator mInner;
};

}  // namespace qor::testing
