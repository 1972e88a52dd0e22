// Singleton<T>: one global pointer per engine singleton type, created and destroyed by explicit calls.
// T is constructed in memory of the allocator given to create, with that allocator as its first
// constructor argument, and must keep it in `mAllocator` (destroy returns the memory there).
// Optional hooks on T: `bool on_create()` runs after construction (its result is create's answer) and
// `void on_destroy()` runs before the destructor. Using the singleton before it exists reports
// "Singleton not initialized."; a second create reports "Singleton already initialized." and keeps the
// existing object. Not thread-safe: create and destroy belong to module start-up and shutdown.
#pragma once

#include <new>
#include <utility>

#include "core/allocator.h"
#include "core/log.h"

namespace qor {

namespace detail {
// Report helpers kept out of the template: false (after the report) when the check fails.
bool singleton_exists_check(const void* instance);
bool singleton_absent_check(const void* instance);
}  // namespace detail

template <typename T>
class Singleton {
 public:
  // False when one already exists, the allocator cannot serve it, or on_create fails.
  template <typename... Args>
  static bool create(Allocator* allocator, Args&&... args) {
    if (!detail::singleton_absent_check(sInstance)) return false;
    if (allocator == nullptr) return false;
    void* memory = allocator->allocate(sizeof(T), alignof(T) > 8 ? alignof(T) : 8);
    if (memory == nullptr) return false;
    sInstance = new (memory) T(allocator, std::forward<Args>(args)...);
    if constexpr (requires(T& t) { t.on_create(); })
      return sInstance->on_create();
    else
      return true;
  }

  // The instance; null (after the report) when there is none.
  static T* get() {
    detail::singleton_exists_check(sInstance);
    return sInstance;
  }

  // The instance or null, without a report.
  static T* try_get() { return sInstance; }

  static void destroy() {
    if (!detail::singleton_exists_check(sInstance)) return;
    T* instance = sInstance;
    if constexpr (requires(T& t) { t.on_destroy(); }) instance->on_destroy();
    Allocator* allocator = instance->mAllocator;
    instance->~T();
    allocator->deallocate(instance);
    sInstance = nullptr;
  }

 private:
  static inline T* sInstance = nullptr;
};

}  // namespace qor
