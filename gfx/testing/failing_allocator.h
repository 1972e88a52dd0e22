// Test helper: an Allocator that forwards to another one and refuses every allocation and reallocation once
// a budget of granted requests is spent, so a test can fail each step of a creation in turn. Installed as the
// graphics allocator it sits behind the Vulkan allocation callbacks and the backend's own records. Frees are
// always forwarded. Safe on any thread (drivers allocate from their own threads).
#pragma once

#include <atomic>
#include <cstdint>

#include "core/allocator.h"

namespace qor::testing {

class FailingAllocator : public Allocator {
 public:
  static constexpr uint64_t kNever = ~0ull;

  explicit FailingAllocator(Allocator* inner) : mInner(inner) {}

  // Grants the next `granted` requests, refuses every one after them; kNever grants all.
  void fail_after(uint64_t granted) {
    mBudget.store(granted);
    mGranted.store(0);
    mRefused.store(0);
  }
  // Grants every request from now on; the counts stay as they are.
  void grant_all() { mBudget.store(kNever); }
  // Requests granted and refused since the last fail_after.
  uint64_t granted() const { return mGranted.load(); }
  uint64_t refused() const { return mRefused.load(); }

  void* allocate(uint64_t size, uint32_t alignment) override {
    if (!take()) return nullptr;
    return mInner->allocate(size, alignment);
  }
  void* reallocate(void* pointer, uint64_t size, uint32_t alignment) override {
    if (!take()) return nullptr;  // the block stays as it was
    return mInner->reallocate(pointer, size, alignment);
  }
  void deallocate(void* pointer) override { mInner->deallocate(pointer); }
  uint64_t allocation_size(void* pointer) override { return mInner->allocation_size(pointer); }

 private:
  bool take() {
    uint64_t budget = mBudget.load();
    while (budget != kNever) {
      if (budget == 0) {
        ++mRefused;
        return false;
      }
      if (mBudget.compare_exchange_weak(budget, budget - 1)) break;
    }
    ++mGranted;
    return true;
  }

  Allocator* mInner;
  std::atomic<uint64_t> mBudget{kNever};
  std::atomic<uint64_t> mGranted{0};
  std::atomic<uint64_t> mRefused{0};
};

}  // namespace qor::testing
