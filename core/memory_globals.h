// The module-wide memory state: which system allocator serves long-lived objects, and the scratch
// allocators of each registered thread (a 64 MiB linear, a 16 MiB stack and a 256 x 4096-byte bitmap
// allocator, all taken from the system allocator).
//
// Rules of use: init first, shutdown last (after unregistering and destroying everything that holds
// system memory). A thread that needs scratch memory registers first; the thread getters answer null on a
// thread that never registered, and callers must cope with that. A thread's allocators belong to the life
// cycle (init to shutdown) in which it registered: after a shutdown they read as null on every thread, even
// one that never unregistered, and a registered thread that ends gives its allocators back as it exits.
// After shutdown (or before init) the system allocator is null. Misuse is reported through the assertion
// path and refused. Every function may be called from any thread.
#pragma once

#include <cstdint>

#include "core/allocator.h"

namespace qor {

class LinearAllocator;
class StackAllocator;
class BitmapAllocator;

enum class ESystemAllocatorType : uint32_t { System = 0, Track = 1, TrackDebug = 2 };

namespace memory_globals {

// Creates the system allocator of the type. False (nothing changed) when already initialised or the type
// is not one of the three.
bool init(ESystemAllocatorType type);
// Reports a leak when the tracking allocator still counts blocks, then destroys the system allocator.
// The calling thread's allocators, if it is still registered, are forgotten with it.
void shutdown();
// Track: no live block; TrackDebug: as many frees as allocations; System: always true.
bool is_leak_free();
// The tracking allocator's bytes in use; 0 for System.
uint64_t get_bytes_in_use();
// Null before init and after shutdown.
Allocator* get_system_allocator();
ESystemAllocatorType get_system_allocator_type();

// Gives the calling thread its three allocators (refused when it already has them in this life cycle).
void register_thread();
// Destroys the calling thread's allocators; refused (reported) on a thread without any of this life cycle.
void unregister_thread();
// How many threads hold allocators of the current life cycle (0 when not initialised).
uint32_t registered_thread_count();
// The calling thread's allocators; null on a thread that has not registered.
LinearAllocator* get_thread_linear_allocator();
StackAllocator* get_thread_stack_allocator();
BitmapAllocator* get_thread_bitmap_allocator();

inline constexpr uint32_t kThreadLinearBytes = 0x4000000;  // 64 MiB
inline constexpr uint32_t kThreadStackBytes = 0x1000000;   // 16 MiB
inline constexpr uint32_t kThreadBitmapBlockSize = 4096;
inline constexpr uint32_t kThreadBitmapBlockCount = 256;

}  // namespace memory_globals
}  // namespace qor
