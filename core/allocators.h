// The engine's Allocator implementations beyond the plain SystemAllocator: two tracking variants of the
// system allocator (counters; the debug one also records an id and a call stack per live block) and four
// allocators that carve a fixed buffer taken from a parent allocator: linear (bump with markers), stack
// (strict last-in-first-out), bitmap (fixed-size blocks) and arena (bump, reset when empty, thread-safe).
// Misuse is reported through the assertion path and answered with null or no change, never with memory
// outside the allocator's own buffer.
//
// Rules of use:
// - An allocator returns its buffer to its parent when destroyed; blocks still handed out become invalid.
// - Tracking allocators and the arena may be used from any thread; linear, stack and bitmap allocators
//   belong to one thread (see memory_globals) and have no synchronisation.
// - Tracking, stack and arena blocks carry a 16-byte header just before the block (layouts below).
// - Sizes and offsets are compared in 64-bit arithmetic; carving allocators keep 32-bit offsets.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "core/allocator.h"
#include "core/hash_map.h"
#include "core/log.h"
#include "core/vector.h"

namespace qor {

// System allocator that counts bytes in use and live blocks with atomics; takes no lock.
// Header: bytes -16..-9 the owning allocator, -8..-5 the header size t = max(16, alignment).
class TrackAllocator : public Allocator {
 public:
  void* allocate(uint64_t size, uint32_t alignment) override;
  void* reallocate(void* pointer, uint64_t size, uint32_t alignment) override;
  // As reallocate, but a new block that does not fit is answered with null (the old one untouched)
  // without the out-of-memory report.
  void* try_reallocate(void* pointer, uint64_t size, uint32_t alignment);
  void deallocate(void* pointer) override;
  // Size of the inner system block: requested size + tracking header + system header.
  uint64_t allocation_size(void* pointer) override;

  int64_t get_bytes_in_use() const { return mBytesInUse.load(std::memory_order_relaxed); }
  int64_t get_live_allocations() const { return mLiveAllocations.load(std::memory_order_relaxed); }
  bool is_leak_free() const { return get_live_allocations() == 0; }

  SystemAllocator mInner;
  std::atomic<int64_t> mBytesInUse{0};
  std::atomic<int64_t> mLiveAllocations{0};
};

// Call stack captured when a block was (re)allocated by the TrackDebugAllocator.
struct AllocationRecord {
  uint64_t frames[16];
  uint16_t frameCount;  // how many of `frames` were captured
};

// TrackAllocator plus an allocation id per block (header bytes -4..-1, ids start at 0) and, under a mutex,
// a record of the call stack of every live block. Records live on the untracked inner allocator.
class TrackDebugAllocator : public Allocator {
 public:
  TrackDebugAllocator() : mRecords(&mInner) {}
  ~TrackDebugAllocator() override = default;

  void* allocate(uint64_t size, uint32_t alignment) override;
  void* reallocate(void* pointer, uint64_t size, uint32_t alignment) override;
  // As reallocate, but a new block that does not fit is answered with null (the old one untouched)
  // without the out-of-memory report.
  void* try_reallocate(void* pointer, uint64_t size, uint32_t alignment);
  void deallocate(void* pointer) override;
  uint64_t allocation_size(void* pointer) override;

  // The id stored in a block of this allocator.
  static uint32_t allocation_id(const void* pointer);
  // Copies the record of a live block's id into `out`; false when there is none.
  bool find_record(uint32_t id, AllocationRecord& out);
  // Number of records (live blocks).
  uint32_t record_count();
  // Logs every live block's id and call stack at `level` (tag "TrackDebugAllocator"); answers how many.
  uint32_t print_live_allocations(ELogLevel level);

  int64_t get_total_allocated() const { return mTotalAllocated.load(std::memory_order_relaxed); }
  int64_t get_total_freed() const { return mTotalFreed.load(std::memory_order_relaxed); }
  int64_t get_bytes_in_use() const { return mBytesInUse.load(std::memory_order_relaxed); }
  int64_t get_allocation_count() const { return mAllocationCount.load(std::memory_order_relaxed); }
  int64_t get_reallocation_count() const { return mReallocationCount.load(std::memory_order_relaxed); }
  int64_t get_free_count() const { return mFreeCount.load(std::memory_order_relaxed); }
  // Reallocations count on neither side.
  bool is_leak_free() const { return get_free_count() == get_allocation_count(); }

  SystemAllocator mInner;
  std::atomic<int64_t> mTotalAllocated{0};
  std::atomic<int64_t> mTotalFreed{0};
  std::atomic<int64_t> mBytesInUse{0};
  std::atomic<int64_t> mAllocationCount{0};
  std::atomic<int64_t> mReallocationCount{0};
  std::atomic<int64_t> mFreeCount{0};
  std::mutex mMutex;
  HashMap<uint32_t, AllocationRecord> mRecords;
  std::atomic<uint32_t> mNextAllocationId{0};
};

// Bump allocator over one buffer. Blocks are never freed one by one: the owner rewinds to a marker
// (usually through LinearAllocatorScope). No headers; allocation_size answers 0. An allocation that would
// reach the buffer's end is refused with "LinearAllocator: linear allocator out of memory.".
class LinearAllocator final : public Allocator {
 public:
  LinearAllocator(Allocator* parent, uint32_t size);
  ~LinearAllocator() override = default;
  LinearAllocator(const LinearAllocator&) = delete;
  LinearAllocator& operator=(const LinearAllocator&) = delete;

  // Inline fast path for the common case (a power-of-two alignment and room left); everything else, the
  // reports included, goes through allocate_checked.
  void* allocate(uint64_t size, uint32_t alignment) override {
    const uint64_t address = reinterpret_cast<uintptr_t>(mBuffer.mData) + mOffset;
    const uint64_t padding = (0 - address) & (uint64_t(alignment) - 1);
    const uint64_t end = uint64_t(mOffset) + padding + size;
    if (size - 1 < mBuffer.mSize && alignment != 0 && (alignment & (alignment - 1)) == 0 && end < mBuffer.mSize) {
      mOffset = static_cast<uint32_t>(end);
      return reinterpret_cast<void*>(address + padding);
    }
    return allocate_checked(size, alignment);
  }
  void* allocate_checked(uint64_t size, uint32_t alignment);
  void* reallocate(void* pointer, uint64_t size, uint32_t alignment) override;  // refused: null
  void deallocate(void* pointer) override {}
  uint64_t allocation_size(void* pointer) override { return 0; }

  uint32_t get_marker() const { return mOffset; }
  // Rewinds to a marker; refused (reported) while locked.
  void reset(uint32_t marker);
  uint32_t get_size() const { return mBuffer.mSize; }
  // Lock flag, changed only by LinearAllocatorScope.
  bool is_locked() const { return mLocked; }
  void set_locked(bool locked) { mLocked = locked; }

  Allocator* mParent;
  uint32_t mOffset = 0;
  bool mLocked = false;
  Vector<uint8_t> mBuffer;
};

// Remembers a linear allocator's offset and rewinds to it when the scope ends. The locking form locks the
// allocator when it is not locked yet; while a lock is held, inner scopes (locking or not) leave the
// allocator alone, so everything taken inside survives until the lock owner ends. A null allocator makes
// the scope do nothing (a thread that never registered has none).
class LinearAllocatorScope {
 public:
  explicit LinearAllocatorScope(LinearAllocator* allocator, bool lock = false);
  ~LinearAllocatorScope();
  LinearAllocatorScope(const LinearAllocatorScope&) = delete;
  LinearAllocatorScope& operator=(const LinearAllocatorScope&) = delete;

  LinearAllocator* mAllocator;
  uint32_t mMarker = 0;
  bool mOwnsLock = false;
};

// Last-in-first-out allocator over one buffer. Header: bytes -16..-13 the top before this block,
// -12..-9 the distance from that top to the block, -8..-5 the footprint (size + padding + 16).
// Freeing a block releases it and every block pushed after it.
class StackAllocator : public Allocator {
 public:
  StackAllocator(Allocator* parent, uint32_t size);
  ~StackAllocator() override = default;
  StackAllocator(const StackAllocator&) = delete;
  StackAllocator& operator=(const StackAllocator&) = delete;

  void* allocate(uint64_t size, uint32_t alignment) override;  // null when it does not fit
  void* reallocate(void* pointer, uint64_t size, uint32_t alignment) override;  // refused: null
  void deallocate(void* pointer) override;
  uint64_t allocation_size(void* pointer) override;  // footprint; 0 for a pointer not of this stack

  uint32_t get_top() const { return mTop; }
  uint32_t get_size() const { return mBuffer.mSize; }

  Allocator* mParent;
  uint32_t mTop = 0;
  Vector<uint8_t> mBuffer;
};

// Fixed-size blocks (alignment up to 64) from one region, one occupancy bit per block; the lowest free
// block is handed out. Freeing a free block is not detected.
class BitmapAllocator : public Allocator {
 public:
  BitmapAllocator(Allocator* parent, uint32_t blockSize, uint32_t blockCount);
  ~BitmapAllocator() override;
  BitmapAllocator(const BitmapAllocator&) = delete;
  BitmapAllocator& operator=(const BitmapAllocator&) = delete;

  void* allocate(uint64_t size, uint32_t alignment) override;  // null when full or the request is too big
  void* reallocate(void* pointer, uint64_t size, uint32_t alignment) override;  // refused: null
  void deallocate(void* pointer) override;
  uint64_t allocation_size(void* pointer) override { return mBlockSize; }

  Allocator* mParent;
  uint32_t mBlockSize;
  uint32_t mBlockCount;
  Vector<uint64_t> mOccupancy;
  uint8_t* mBlocks = nullptr;
};

// Thread-safe bump allocator that counts live blocks and starts over when the last one is freed.
// Blocks carry the stack allocator's header plus a live mark (bytes -4 to -1), so a block freed twice, or
// freed after a reallocation moved it, is refused instead of counting down under live blocks. Every
// operation holds the mutex, including every test of the offset.
class ArenaAllocator : public Allocator {
 public:
  ArenaAllocator(Allocator* parent, uint32_t size);
  ~ArenaAllocator() override = default;
  ArenaAllocator(const ArenaAllocator&) = delete;
  ArenaAllocator& operator=(const ArenaAllocator&) = delete;

  void* allocate(uint64_t size, uint32_t alignment) override;
  // As allocate, but a block that does not fit is answered with null without the out-of-memory report
  // (callers with a fallback); the fit is decided under the lock.
  void* try_allocate(uint64_t size, uint32_t alignment);
  // A new block holding the old block's contents (up to the new size), which takes over the old block's
  // count: the old pointer must not be freed afterwards (its bytes return when the arena empties).
  void* reallocate(void* pointer, uint64_t size, uint32_t alignment) override;
  // As reallocate, but a new block that does not fit is answered with null (the old one untouched)
  // without the out-of-memory report.
  void* try_reallocate(void* pointer, uint64_t size, uint32_t alignment);
  void deallocate(void* pointer) override;
  uint64_t allocation_size(void* pointer) override;  // footprint; 0 for a pointer not of this arena
  // The bytes the block itself holds (the size it was carved for), without header or padding; 0 for a
  // pointer not of this arena. What a copy of the block may read: the bytes after it may be another
  // thread's block.
  uint64_t block_size(void* pointer);

  // True when the pointer lies inside the arena's buffer.
  bool owns(const void* pointer);
  uint32_t live_allocations();
  uint32_t get_offset();

  Allocator* mParent;
  std::mutex mMutex;
  uint32_t mOffset = 0;
  uint32_t mLiveCount = 0;
  Vector<uint8_t> mBuffer;

 private:
  void* carve(uint64_t size, uint32_t alignment, bool report);  // the mutex is held
  void* move_block(void* pointer, uint64_t size, uint32_t alignment, bool report);
  bool owns_locked(const void* pointer) const;
};

}  // namespace qor
