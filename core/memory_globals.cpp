// Module-wide memory state: the system allocator (on the general heap) behind a mutex, and per-thread scratch
// allocators in thread-local slots. Each init starts a new generation; a thread's slots count only for the
// generation that filled them, so slots left on a thread by an earlier life cycle are never used or freed
// again. A registered thread that exits gives its allocators back on its way out. The getters take no lock:
// a flag test, a generation compare and a load. Misuse (double init or registration, calls before init) is
// reported and refused so no allocator is ever lost or freed into an allocator other than the one it came from.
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
// Life cycle counter: 0 before the first init, incremented by each init (under the mutex).
std::atomic<uint64_t> gGeneration{0};
// Threads whose slots belong to the current generation (under the mutex).
uint32_t gRegisteredThreads = 0;

// The calling thread's allocators and the generation that made them. Plain data, so the getters read it
// without a thread-local constructor or destructor in their way.
struct ThreadSlots {
  LinearAllocator* linear;
  StackAllocator* stack;
  BitmapAllocator* bitmap;
  uint64_t generation;
};
thread_local ThreadSlots tSlots = {nullptr, nullptr, nullptr, 0};

bool initialised_check() {
  return QOR_ASSERT_MSG(gInitialised.load(std::memory_order_acquire), "Memory Globals: Memory globals not initialized.");
}

// True when the calling thread's slots were filled in the current life cycle; stale slots read as empty.
bool slots_current() {
  return tSlots.generation != 0 && tSlots.generation == gGeneration.load(std::memory_order_acquire);
}

void forget_slots() { tSlots = {nullptr, nullptr, nullptr, 0}; }

// Destroys the calling thread's allocators into the system allocator; the mutex is held and the slots are
// current.
void destroy_slots_locked() {
  Allocator* system = gSystemAllocator.load(std::memory_order_relaxed);
  if (tSlots.stack != nullptr) delete_object(system, tSlots.stack);
  if (tSlots.linear != nullptr) {
    QOR_ASSERT_MSG(tSlots.linear->get_marker() == 0,
                   "Linear Allocator: Linear allocator has memory flagged as still in use.");
    delete_object(system, tSlots.linear);
  }
  if (tSlots.bitmap != nullptr) delete_object(system, tSlots.bitmap);
  forget_slots();
  --gRegisteredThreads;
}

// Gives a registered thread's allocators back when the thread ends without unregistering. Touched only by
// register_thread, so threads that never register carry no exit work.
struct ThreadExitRelease {
  bool armed = false;
  ~ThreadExitRelease() {
    if (!armed) return;
    std::lock_guard<std::mutex> lock(gMutex);
    if (gInitialised.load(std::memory_order_relaxed) && slots_current()) destroy_slots_locked();
  }
};
thread_local ThreadExitRelease tExitRelease;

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
  gGeneration.fetch_add(1, std::memory_order_acq_rel);
  gRegisteredThreads = 0;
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
  // the system allocator's bookkeeping. Their slots stay behind on their threads but belong to this
  // generation, which no later init reuses.
  forget_slots();
  gRegisteredThreads = 0;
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
  std::lock_guard<std::mutex> lock(gMutex);
  if (!initialised_check()) return;
  // Replacing live allocators would lose them and their buffers.
  if (!QOR_ASSERT_MSG(!slots_current(), "Memory Globals: Thread already registered.")) return;
  // Slots of an earlier life cycle point into memory that went with its system allocator.
  forget_slots();
  Allocator* system = gSystemAllocator.load(std::memory_order_relaxed);
  tSlots.stack = new_object<StackAllocator>(system, system, kThreadStackBytes);
  tSlots.linear = new_object<LinearAllocator>(system, system, kThreadLinearBytes);
  tSlots.bitmap = new_object<BitmapAllocator>(system, system, kThreadBitmapBlockSize, kThreadBitmapBlockCount);
  tSlots.generation = gGeneration.load(std::memory_order_relaxed);
  ++gRegisteredThreads;
  tExitRelease.armed = true;
}

void unregister_thread() {
  std::lock_guard<std::mutex> lock(gMutex);
  if (!initialised_check()) return;
  const bool current = slots_current();
  QOR_ASSERT_MSG(current && tSlots.stack != nullptr && tSlots.linear != nullptr && tSlots.bitmap != nullptr,
                 "Memory Globals: Thread hasn't registered prior to the unregister call.");
  if (current) destroy_slots_locked();
}

uint32_t registered_thread_count() {
  std::lock_guard<std::mutex> lock(gMutex);
  return gInitialised.load(std::memory_order_relaxed) ? gRegisteredThreads : 0;
}

LinearAllocator* get_thread_linear_allocator() {
  if (!initialised_check()) return nullptr;
  return slots_current() ? tSlots.linear : nullptr;
}

StackAllocator* get_thread_stack_allocator() {
  if (!initialised_check()) return nullptr;
  return slots_current() ? tSlots.stack : nullptr;
}

BitmapAllocator* get_thread_bitmap_allocator() {
  if (!initialised_check()) return nullptr;
  return slots_current() ? tSlots.bitmap : nullptr;
}

}  // namespace qor::memory_globals
