// Module-wide memory state: the system allocator (on the general heap) behind a mutex for init, shutdown
// and the leak queries, and per-thread scratch allocators in thread-local slots. The getters take no lock:
// a flag test and a load. Misuse (double init or registration, calls before init) is reported and refused
// so no allocator is ever lost or freed into an allocator other than the one it came from.
#include "core/memory_globals.h"

#include <atomic>
#include <mutex>

#include "core/allocators.h"
#include "core/log.h"

namespace qor::memory_globals {
namespace {

std::mutex gMutex;
std::atomic<bool> gInitialised{false};
std::atomic<ESystemAllocatorType> gType{ESystemAllocatorType::System};
std::atomic<Allocator*> gSystemAllocator{nullptr};

thread_local LinearAllocator* tLinear = nullptr;
thread_local StackAllocator* tStack = nullptr;
thread_local BitmapAllocator* tBitmap = nullptr;

bool initialised_check() {
  return QOR_ASSERT_MSG(gInitialised.load(std::memory_order_acquire), "Memory Globals: Memory globals not initialized.");
}

// Leak state of the current system allocator; the mutex is held.
bool leak_free_locked() {
  Allocator* allocator = gSystemAllocator.load(std::memory_order_relaxed);
  if (allocator == nullptr) return true;
  switch (gType.load(std::memory_order_relaxed)) {
    case ESystemAllocatorType::Track: return static_cast<TrackAllocator*>(allocator)->is_leak_free();
    case ESystemAllocatorType::TrackDebug: return static_cast<TrackDebugAllocator*>(allocator)->is_leak_free();
    default: return true;
  }
}

}  // namespace

bool init(ESystemAllocatorType type) {
  std::lock_guard<std::mutex> lock(gMutex);
  // A second system allocator would strand every block and thread allocator of the first.
  if (!QOR_ASSERT_MSG(!gInitialised.load(std::memory_order_relaxed), "Memory Globals: Memory globals already initialized."))
    return false;
  Allocator* allocator = nullptr;
  switch (type) {
    case ESystemAllocatorType::System: allocator = new SystemAllocator(); break;
    case ESystemAllocatorType::Track: allocator = new TrackAllocator(); break;
    case ESystemAllocatorType::TrackDebug: allocator = new TrackDebugAllocator(); break;
  }
  if (!QOR_ASSERT_MSG(allocator != nullptr, "Memory Globals: Invalid system allocator type.")) return false;
  gType.store(type, std::memory_order_relaxed);
  gSystemAllocator.store(allocator, std::memory_order_release);
  gInitialised.store(true, std::memory_order_release);
  return true;
}

void shutdown() {
  std::lock_guard<std::mutex> lock(gMutex);
  if (!initialised_check()) return;
  QOR_ASSERT_MSG(leak_free_locked(), "Memory Globals: Leak detected at shutdown.");
  gInitialised.store(false, std::memory_order_release);
  delete gSystemAllocator.exchange(nullptr, std::memory_order_acq_rel);
  // A thread that did not unregister had its allocators counted as a leak above; their memory went with
  // the system allocator's bookkeeping, so this thread's slots must not be used again.
  tLinear = nullptr;
  tStack = nullptr;
  tBitmap = nullptr;
}

bool is_leak_free() {
  std::lock_guard<std::mutex> lock(gMutex);
  if (!initialised_check()) return true;
  return leak_free_locked();
}

uint64_t get_bytes_in_use() {
  std::lock_guard<std::mutex> lock(gMutex);
  if (!initialised_check()) return 0;
  Allocator* allocator = gSystemAllocator.load(std::memory_order_relaxed);
  switch (gType.load(std::memory_order_relaxed)) {
    case ESystemAllocatorType::Track:
      return static_cast<uint64_t>(static_cast<TrackAllocator*>(allocator)->get_bytes_in_use());
    case ESystemAllocatorType::TrackDebug:
      return static_cast<uint64_t>(static_cast<TrackDebugAllocator*>(allocator)->get_bytes_in_use());
    default: return 0;
  }
}

Allocator* get_system_allocator() {
  if (!initialised_check()) return nullptr;
  return gSystemAllocator.load(std::memory_order_acquire);
}

ESystemAllocatorType get_system_allocator_type() { return gType.load(std::memory_order_relaxed); }

void register_thread() {
  if (!initialised_check()) return;
  // Replacing live allocators would lose them and their buffers.
  if (!QOR_ASSERT_MSG(tStack == nullptr && tLinear == nullptr && tBitmap == nullptr,
                      "Memory Globals: Thread already registered."))
    return;
  Allocator* system = gSystemAllocator.load(std::memory_order_acquire);
  tStack = new_object<StackAllocator>(system, system, kThreadStackBytes);
  tLinear = new_object<LinearAllocator>(system, system, kThreadLinearBytes);
  tBitmap = new_object<BitmapAllocator>(system, system, kThreadBitmapBlockSize, kThreadBitmapBlockCount);
}

void unregister_thread() {
  if (!initialised_check()) return;
  QOR_ASSERT_MSG(tStack != nullptr && tLinear != nullptr && tBitmap != nullptr,
                 "Memory Globals: Thread hasn't registered prior to the unregister call.");
  Allocator* system = gSystemAllocator.load(std::memory_order_acquire);
  if (tStack != nullptr) {
    delete_object(system, tStack);
    tStack = nullptr;
  }
  if (tLinear != nullptr) {
    QOR_ASSERT_MSG(tLinear->get_marker() == 0, "Linear Allocator: Linear allocator has memory flagged as still in use.");
    delete_object(system, tLinear);
    tLinear = nullptr;
  }
  if (tBitmap != nullptr) {
    delete_object(system, tBitmap);
    tBitmap = nullptr;
  }
}

LinearAllocator* get_thread_linear_allocator() {
  if (!initialised_check()) return nullptr;
  return tLinear;
}

StackAllocator* get_thread_stack_allocator() {
  if (!initialised_check()) return nullptr;
  return tStack;
}

BitmapAllocator* get_thread_bitmap_allocator() {
  if (!initialised_check()) return nullptr;
  return tBitmap;
}

}  // namespace qor::memory_globals
