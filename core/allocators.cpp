// Tracking, linear, stack, bitmap and arena allocators. Block headers are read and written with memcpy
// (blocks of small alignment may put them at any address). Every size, offset and padding test is done in
// 64-bit arithmetic, so no request can wrap around and be granted memory outside the buffer. Pointers
// handed to the stack and arena allocators are checked against their buffers before a header is read.
#include "core/allocators.h"

#include <cstring>

#include "core/bit_utils.h"
#include "core/platform.h"

namespace qor {
namespace {

uint32_t load_u32(const uint8_t* at) {
  uint32_t v;
  std::memcpy(&v, at, 4);
  return v;
}
void store_u32(uint8_t* at, uint32_t v) { std::memcpy(at, &v, 4); }

bool is_pow2(uint32_t alignment) { return (alignment & (alignment - 1)) == 0; }

// A bad alignment goes on as the next power of two above it (after the caller's report).
uint32_t round_up_pow2(uint32_t alignment) {
  uint32_t a = 1;
  while (a < alignment && a < 0x80000000u) a <<= 1;
  return a;
}

// ---- tracking header: -16 owner, -8 header size t, -4 allocation id (debug only) ----

uint32_t track_header_size(uint32_t alignment) { return alignment > 16 ? alignment : 16; }

uint8_t* bytes(void* p) { return static_cast<uint8_t*>(p); }

Allocator* tracked_owner(void* p) {
  Allocator* owner;
  std::memcpy(&owner, bytes(p) - 16, sizeof(owner));
  return owner;
}
uint32_t tracked_header_size(void* p) { return load_u32(bytes(p) - 8); }
uint8_t* tracked_base(void* p) { return bytes(p) - tracked_header_size(p); }

void write_tracked_header(uint8_t* block, Allocator* owner, uint32_t t) {
  std::memcpy(block - 16, &owner, sizeof(owner));
  store_u32(block - 8, t);
}

// An inner block of size + t bytes with the tracking header written; null when the inner allocator fails.
void* new_tracked_block(SystemAllocator& inner, Allocator* owner, uint64_t size, uint32_t alignment) {
  const uint32_t t = track_header_size(alignment);
  if (size > UINT64_MAX - t) return nullptr;
  uint8_t* base = static_cast<uint8_t*>(inner.allocate(size + t, alignment));
  if (base == nullptr) return nullptr;
  write_tracked_header(base + t, owner, t);
  return base + t;
}

// Bytes the caller may use in a tracked block: the inner total less the system header and t.
uint64_t tracked_usable(SystemAllocator& inner, void* p) {
  uint8_t* base = tracked_base(p);
  const uint32_t systemHeader = load_u32(base - 8);  // the system allocator's own header size
  return inner.allocation_size(base) - systemHeader - tracked_header_size(p);
}

// Moves a tracked block to `size` bytes. With the same header size the inner block is reallocated in
// place; otherwise the contents would shift, so a new block is taken and the old contents copied. Null
// (old block untouched) when the inner allocator fails.
void* resize_tracked_block(SystemAllocator& inner, Allocator* owner, void* p, uint64_t size, uint32_t alignment) {
  const uint32_t oldT = tracked_header_size(p);
  const uint32_t newT = track_header_size(alignment);
  if (size > UINT64_MAX - newT) return nullptr;
  if (oldT == newT) {
    uint8_t* base = static_cast<uint8_t*>(inner.reallocate(tracked_base(p), size + newT, alignment));
    if (base == nullptr) return nullptr;
    write_tracked_header(base + newT, owner, newT);
    return base + newT;
  }
  void* fresh = new_tracked_block(inner, owner, size, alignment);
  if (fresh == nullptr) return nullptr;
  const uint64_t old = tracked_usable(inner, p);
  const uint64_t keep = old < size ? old : size;
  if (keep > 0) std::memcpy(fresh, p, static_cast<size_t>(keep));
  inner.deallocate(tracked_base(p));
  return fresh;
}

// ---- carving allocators ----

// Gives the buffer `size` bytes (capacity at least 10, alignment 8), not cleared. On failure it stays
// empty and every allocation from it is refused.
void init_buffer(Vector<uint8_t>& buffer, uint32_t size) {
  if (!buffer.reallocate(size < 10 ? 10 : size)) return;
  buffer.mSize = size;
}

// The check made when the current address is taken: the offset must lie inside the buffer.
bool offset_inside(const Vector<uint8_t>& buffer, uint64_t i) {
  const uint64_t mSize = buffer.mSize;
  return QOR_ASSERT(i < mSize);
}

// Padding that makes `address + extra` a multiple of the alignment (0 counts as 1).
uint64_t padding_for(uintptr_t address, uint32_t extra, uint32_t alignment) {
  if (alignment <= 1) return 0;
  if ((alignment & (alignment - 1)) == 0) return (0 - (uint64_t(address) + extra)) & (alignment - 1);
  const uint64_t rem = (uint64_t(address) + extra) % alignment;
  return rem == 0 ? 0 : alignment - rem;
}

// Stack/arena header: -16 offset before the block, -12 distance from that offset to the block (padding +
// 16), -8 footprint (size + padding + 16).
struct CarvedHeader {
  uint32_t previous;
  uint32_t distance;
  uint32_t footprint;
};

// Bytes -4 to -1 of an arena block: whether it still counts as live (the stack allocator leaves them alone).
constexpr uint32_t kArenaLiveTag = 0x4C495645u;
constexpr uint32_t kArenaFreedTag = 0x46524545u;

// A block carved at `offset` with `padding`: writes the header and answers the block.
uint8_t* place_carved_block(Vector<uint8_t>& buffer, uint32_t offset, uint64_t padding, uint64_t footprint) {
  uint8_t* block = buffer.mData + offset + padding + 16;
  store_u32(block - 16, offset);
  store_u32(block - 12, static_cast<uint32_t>(padding + 16));
  store_u32(block - 8, static_cast<uint32_t>(footprint));
  return block;
}

// Reads the header of a block handed out below `top`. False, with nothing read, when the pointer is not
// such a block: outside [buffer + 16, buffer + top) or a header that does not describe it.
bool read_carved_header(const Vector<uint8_t>& buffer, uint32_t top, const void* p, CarvedHeader& out) {
  const uintptr_t start = reinterpret_cast<uintptr_t>(buffer.mData);
  const uintptr_t a = reinterpret_cast<uintptr_t>(p);
  if (buffer.mData == nullptr || a < start + 16 || a >= start + top) return false;
  const uint8_t* block = static_cast<const uint8_t*>(p);
  out.previous = load_u32(block - 16);
  out.distance = load_u32(block - 12);
  out.footprint = load_u32(block - 8);
  return uint64_t(out.previous) + out.distance == a - start && out.distance >= 16 &&
         out.footprint > out.distance && uint64_t(out.previous) + out.footprint <= top;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// TrackAllocator

void* TrackAllocator::allocate(uint64_t size, uint32_t alignment) {
  if (size == 0) return nullptr;
  if (!QOR_ASSERT_MSG(is_pow2(alignment), "Track allocator: Non power of two alignment not allowed."))
    alignment = round_up_pow2(alignment);
  void* p = new_tracked_block(mInner, this, size, alignment);
  if (p == nullptr) return nullptr;
  mBytesInUse.fetch_add(static_cast<int64_t>(allocation_size(p)), std::memory_order_relaxed);
  mLiveAllocations.fetch_add(1, std::memory_order_relaxed);
  return p;
}

void* TrackAllocator::reallocate(void* pointer, uint64_t size, uint32_t alignment) {
  const bool alignmentOk = is_pow2(alignment);
  QOR_ASSERT_MSG(size != 0 && alignmentOk, "Track allocator: Null reallocation not supported.");
  if (!alignmentOk) alignment = round_up_pow2(alignment);
  if (pointer == nullptr) return allocate(size, alignment);
  if (!QOR_ASSERT_MSG(tracked_owner(pointer) == this, "Track allocator: Memory was not allocated by this allocator."))
    return nullptr;
  const uint64_t oldSize = allocation_size(pointer);
  void* p = resize_tracked_block(mInner, this, pointer, size, alignment);
  if (p == nullptr) return nullptr;
  mBytesInUse.fetch_add(static_cast<int64_t>(allocation_size(p)) - static_cast<int64_t>(oldSize),
                        std::memory_order_relaxed);
  return p;
}

void TrackAllocator::deallocate(void* pointer) {
  if (pointer == nullptr) return;
  if (!QOR_ASSERT_MSG(tracked_owner(pointer) == this, "Track allocator: Memory was not allocated by this allocator."))
    return;
  const uint64_t n = allocation_size(pointer);
  mInner.deallocate(tracked_base(pointer));
  mBytesInUse.fetch_sub(static_cast<int64_t>(n), std::memory_order_relaxed);
  mLiveAllocations.fetch_sub(1, std::memory_order_relaxed);
}

uint64_t TrackAllocator::allocation_size(void* pointer) {
  if (pointer == nullptr) return 0;
  return mInner.allocation_size(tracked_base(pointer));
}

// ---------------------------------------------------------------------------------------------------------
// TrackDebugAllocator

uint32_t TrackDebugAllocator::allocation_id(const void* pointer) {
  return load_u32(static_cast<const uint8_t*>(pointer) - 4);
}

void* TrackDebugAllocator::allocate(uint64_t size, uint32_t alignment) {
  if (size == 0) return nullptr;
  if (!QOR_ASSERT_MSG(is_pow2(alignment), "Track debug allocator: Non power of two alignment not allowed."))
    alignment = round_up_pow2(alignment);
  void* p = new_tracked_block(mInner, this, size, alignment);
  if (p == nullptr) return nullptr;
  const uint32_t id = mNextAllocationId.fetch_add(1, std::memory_order_relaxed);
  store_u32(bytes(p) - 4, id);
  {
    std::lock_guard<std::mutex> lock(mMutex);
    if (AllocationRecord* record = mRecords.try_find_or_insert(id))
      record->frameCount = capture_call_stack(record->frames, 16);
  }
  const int64_t n = static_cast<int64_t>(allocation_size(p));
  mTotalAllocated.fetch_add(n, std::memory_order_relaxed);
  mBytesInUse.fetch_add(n, std::memory_order_relaxed);
  mAllocationCount.fetch_add(1, std::memory_order_relaxed);
  return p;
}

void* TrackDebugAllocator::reallocate(void* pointer, uint64_t size, uint32_t alignment) {
  const bool alignmentOk = is_pow2(alignment);
  QOR_ASSERT_MSG(size != 0 && alignmentOk, "Track debug allocator: Null reallocation not supported.");
  if (!alignmentOk) alignment = round_up_pow2(alignment);
  if (pointer == nullptr) return allocate(size, alignment);
  if (!QOR_ASSERT_MSG(tracked_owner(pointer) == this,
                      "Track debug allocator: Memory was not allocated by this allocator."))
    return nullptr;
  const uint32_t id = allocation_id(pointer);
  const int64_t oldSize = static_cast<int64_t>(allocation_size(pointer));
  void* p = resize_tracked_block(mInner, this, pointer, size, alignment);
  if (p == nullptr) return nullptr;
  store_u32(bytes(p) - 4, id);
  {
    std::lock_guard<std::mutex> lock(mMutex);
    if (AllocationRecord* record = mRecords.try_find_or_insert(id))
      record->frameCount = capture_call_stack(record->frames, 16);
  }
  const int64_t newSize = static_cast<int64_t>(allocation_size(p));
  mTotalFreed.fetch_add(oldSize, std::memory_order_relaxed);
  mTotalAllocated.fetch_add(newSize, std::memory_order_relaxed);
  mBytesInUse.fetch_add(newSize - oldSize, std::memory_order_relaxed);
  mReallocationCount.fetch_add(1, std::memory_order_relaxed);
  return p;
}

void TrackDebugAllocator::deallocate(void* pointer) {
  if (pointer == nullptr) return;
  if (!QOR_ASSERT_MSG(tracked_owner(pointer) == this,
                      "Track debug allocator: Memory was not allocated by this allocator."))
    return;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mRecords.mBuckets > 0) mRecords.erase(allocation_id(pointer));
  }
  const int64_t n = static_cast<int64_t>(allocation_size(pointer));
  mInner.deallocate(tracked_base(pointer));
  mTotalFreed.fetch_add(n, std::memory_order_relaxed);
  mBytesInUse.fetch_sub(n, std::memory_order_relaxed);
  mFreeCount.fetch_add(1, std::memory_order_relaxed);
}

uint64_t TrackDebugAllocator::allocation_size(void* pointer) {
  if (pointer == nullptr) return 0;
  return mInner.allocation_size(tracked_base(pointer));
}

bool TrackDebugAllocator::find_record(uint32_t id, AllocationRecord& out) {
  std::lock_guard<std::mutex> lock(mMutex);
  const AllocationRecord* record = mRecords.find_value(id);
  if (record == nullptr) return false;
  out = *record;
  return true;
}

uint32_t TrackDebugAllocator::record_count() {
  std::lock_guard<std::mutex> lock(mMutex);
  return mRecords.size();
}

uint32_t TrackDebugAllocator::print_live_allocations(ELogLevel level) {
  std::lock_guard<std::mutex> lock(mMutex);
  uint32_t n = 0;
  for (auto& entry : mRecords) {
    QOR_LOG(level, "TrackDebugAllocator", "Live allocation %u:", entry.key);
    print_call_stack(entry.value.frames, entry.value.frameCount, level);
    ++n;
  }
  return n;
}

// ---------------------------------------------------------------------------------------------------------
// LinearAllocator

LinearAllocator::LinearAllocator(Allocator* parent, uint32_t size) : mParent(parent), mBuffer(parent) {
  init_buffer(mBuffer, size);
}

void* LinearAllocator::allocate_checked(uint64_t size, uint32_t alignment) {
  if (size == 0) return nullptr;
  if (!offset_inside(mBuffer, mOffset)) return nullptr;
  const uintptr_t address = reinterpret_cast<uintptr_t>(mBuffer.mData) + mOffset;
  const uint64_t padding = padding_for(address, 0, alignment);
  // An allocation that would end exactly at the buffer's end counts as too large.
  if (!QOR_ASSERT_MSG(size < mBuffer.mSize && mOffset + padding + size < mBuffer.mSize,
                      "LinearAllocator: linear allocator out of memory."))
    return nullptr;
  mOffset += static_cast<uint32_t>(padding + size);
  return reinterpret_cast<void*>(address + padding);
}

void* LinearAllocator::reallocate(void* pointer, uint64_t size, uint32_t alignment) {
  QOR_ASSERT_MSG(false, "Linear allocator doesn't allow reallocations.");
  return nullptr;
}

void LinearAllocator::reset(uint32_t marker) {
  if (!QOR_ASSERT_MSG(!mLocked, "Linear Allocator: Cannot reset a locked linear allocator.")) return;
  mOffset = marker;
}

LinearAllocatorScope::LinearAllocatorScope(LinearAllocator* allocator, bool lock) : mAllocator(allocator) {
  if (allocator == nullptr) return;
  mMarker = allocator->get_marker();
  if (lock && !allocator->is_locked()) {
    allocator->set_locked(true);
    mOwnsLock = true;
  }
}

LinearAllocatorScope::~LinearAllocatorScope() {
  if (mAllocator == nullptr) return;
  if (mAllocator->is_locked()) {
    if (!mOwnsLock) return;  // an outer scope holds the lock: everything survives until it ends
    mAllocator->set_locked(false);
  }
  mAllocator->reset(mMarker);
}

// ---------------------------------------------------------------------------------------------------------
// StackAllocator

StackAllocator::StackAllocator(Allocator* parent, uint32_t size) : mParent(parent), mBuffer(parent) {
  init_buffer(mBuffer, size);
}

void* StackAllocator::allocate(uint64_t size, uint32_t alignment) {
  if (size == 0 || mTop == mBuffer.mSize) return nullptr;
  if (!offset_inside(mBuffer, mTop)) return nullptr;
  const uintptr_t address = reinterpret_cast<uintptr_t>(mBuffer.mData) + mTop;
  const uint64_t padding = padding_for(address, 16, alignment);
  if (size > mBuffer.mSize) return nullptr;
  const uint64_t footprint = size + padding + 16;
  if (mTop + footprint > mBuffer.mSize) return nullptr;  // an exact fit is allowed
  uint8_t* block = place_carved_block(mBuffer, mTop, padding, footprint);
  mTop += static_cast<uint32_t>(footprint);
  return block;
}

void* StackAllocator::reallocate(void* pointer, uint64_t size, uint32_t alignment) {
  QOR_ASSERT_MSG(false, "Stack allocator doesn't allow reallocations.");
  return nullptr;
}

void StackAllocator::deallocate(void* pointer) {
  if (pointer == nullptr) return;
  CarvedHeader h;
  if (!QOR_ASSERT_MSG(read_carved_header(mBuffer, mTop, pointer, h),
                      "StackAllocator: Memory was not allocated by this allocator."))
    return;
  QOR_ASSERT_MSG(uint64_t(h.previous) + h.footprint == mTop, "StackAllocator: deallocate called in the wrong order.");
  mTop = h.previous;  // also releases every block pushed after this one
}

uint64_t StackAllocator::allocation_size(void* pointer) {
  if (pointer == nullptr) return 0;
  CarvedHeader h;
  if (!QOR_ASSERT_MSG(read_carved_header(mBuffer, mTop, pointer, h),
                      "StackAllocator: Memory was not allocated by this allocator."))
    return 0;
  return h.footprint;
}

// ---------------------------------------------------------------------------------------------------------
// BitmapAllocator

BitmapAllocator::BitmapAllocator(Allocator* parent, uint32_t blockSize, uint32_t blockCount)
    : mParent(parent), mBlockSize(blockSize), mBlockCount(blockCount), mOccupancy(parent) {
  const uint32_t words = static_cast<uint32_t>((uint64_t(blockCount) + 63) / 64);
  const uint64_t regionBytes = uint64_t(blockSize) * blockCount;
  if (words == 0 || regionBytes == 0 || parent == nullptr) {
    mBlockCount = 0;
    return;
  }
  if (mOccupancy.resize(words)) mBlocks = static_cast<uint8_t*>(parent->allocate(regionBytes, 64));
  if (mBlocks == nullptr) {  // hand out nothing rather than blocks without a region or bits
    mOccupancy.free();
    mBlockCount = 0;
  }
}

BitmapAllocator::~BitmapAllocator() {
  if (mParent != nullptr && mBlocks != nullptr) mParent->deallocate(mBlocks);
}

void* BitmapAllocator::allocate(uint64_t size, uint32_t alignment) {
  if (size == 0 || size > mBlockSize || alignment > 64) return nullptr;
  // Blocks sit at multiples of the block size from a 64-aligned region.
  if (alignment > 1 && mBlockSize % alignment != 0) return nullptr;
  for (uint32_t w = 0; w < mOccupancy.mSize; ++w) {
    const uint64_t word = mOccupancy.mData[w];
    if (word == ~0ull) continue;
    const uint32_t bit = count_trailing_zeros(~word);
    const uint64_t index = uint64_t(w) * 64 + bit;
    if (index >= mBlockCount) return nullptr;  // bits past the count stay clear: all blocks are taken
    mOccupancy.mData[w] = word | (1ull << bit);
    return mBlocks + index * mBlockSize;
  }
  return nullptr;
}

void* BitmapAllocator::reallocate(void* pointer, uint64_t size, uint32_t alignment) {
  QOR_ASSERT_MSG(false, "BitmapAllocator doesn't allow for reallocations");
  return nullptr;
}

void BitmapAllocator::deallocate(void* pointer) {
  if (pointer == nullptr) return;
  const uintptr_t start = reinterpret_cast<uintptr_t>(mBlocks);
  const uintptr_t a = reinterpret_cast<uintptr_t>(pointer);
  if (!QOR_ASSERT_MSG(mBlocks != nullptr && a >= start && a - start < uint64_t(mBlockSize) * mBlockCount,
                      "BitmapAllocator: Memory was not allocated by this allocator."))
    return;
  const uint64_t index = (a - start) / mBlockSize;
  mOccupancy.mData[index / 64] &= ~(1ull << (index % 64));
}

// ---------------------------------------------------------------------------------------------------------
// ArenaAllocator

ArenaAllocator::ArenaAllocator(Allocator* parent, uint32_t size) : mParent(parent), mBuffer(parent) {
  init_buffer(mBuffer, size);
}

void* ArenaAllocator::carve(uint64_t size, uint32_t alignment, bool report) {
  if (!offset_inside(mBuffer, mOffset)) return nullptr;
  const uintptr_t address = reinterpret_cast<uintptr_t>(mBuffer.mData) + mOffset;
  const uint64_t padding = padding_for(address, 16, alignment);
  const bool fits = size < mBuffer.mSize && mOffset + size + padding + 16 < mBuffer.mSize;
  if (!fits) {
    if (report) QOR_ASSERT_MSG(false, "Arena Allocator: Out of memory.");
    return nullptr;
  }
  const uint64_t footprint = size + padding + 16;
  uint8_t* block = place_carved_block(mBuffer, mOffset, padding, footprint);
  store_u32(block - 4, kArenaLiveTag);
  mOffset += static_cast<uint32_t>(footprint);
  return block;
}

bool ArenaAllocator::owns_locked(const void* pointer) const {
  const uintptr_t start = reinterpret_cast<uintptr_t>(mBuffer.mData);
  const uintptr_t a = reinterpret_cast<uintptr_t>(pointer);
  return mBuffer.mData != nullptr && a >= start && a - start < mBuffer.mSize;
}

void* ArenaAllocator::allocate(uint64_t size, uint32_t alignment) {
  if (size == 0) return nullptr;
  std::lock_guard<std::mutex> lock(mMutex);
  void* p = carve(size, alignment, true);
  if (p != nullptr) ++mLiveCount;
  return p;
}

void* ArenaAllocator::try_allocate(uint64_t size, uint32_t alignment) {
  if (size == 0) return nullptr;
  std::lock_guard<std::mutex> lock(mMutex);  // the fit is tested and the block taken under one lock
  void* p = carve(size, alignment, false);
  if (p != nullptr) ++mLiveCount;
  return p;
}

void* ArenaAllocator::move_block(void* pointer, uint64_t size, uint32_t alignment, bool report) {
  if (size == 0) return nullptr;  // the old block stays allocated
  if (pointer == nullptr) return report ? allocate(size, alignment) : try_allocate(size, alignment);
  std::lock_guard<std::mutex> lock(mMutex);
  CarvedHeader h;
  if (!QOR_ASSERT_MSG(read_carved_header(mBuffer, mOffset, pointer, h),
                      "ArenaAllocator: Memory was not allocated by this allocator."))
    return nullptr;
  if (!QOR_ASSERT_MSG(load_u32(static_cast<uint8_t*>(pointer) - 4) == kArenaLiveTag,
                      "ArenaAllocator: block was already freed."))
    return nullptr;
  void* p = carve(size, alignment, report);
  if (p == nullptr) return nullptr;  // the old block stays allocated and unchanged
  // Only the old block's own bytes; the new block lies after it, so the two never overlap.
  const uint64_t oldBytes = h.footprint - h.distance;
  std::memcpy(p, pointer, static_cast<size_t>(oldBytes < size ? oldBytes : size));
  store_u32(static_cast<uint8_t*>(pointer) - 4, kArenaFreedTag);  // its count now belongs to the new block
  return p;
}

void* ArenaAllocator::reallocate(void* pointer, uint64_t size, uint32_t alignment) {
  return move_block(pointer, size, alignment, true);
}

void* ArenaAllocator::try_reallocate(void* pointer, uint64_t size, uint32_t alignment) {
  return move_block(pointer, size, alignment, false);
}

void ArenaAllocator::deallocate(void* pointer) {
  if (pointer == nullptr) return;
  std::lock_guard<std::mutex> lock(mMutex);
  if (!QOR_ASSERT_MSG(mLiveCount > 0, "ArenaAllocator: deallocate called with no live allocations.")) return;
  CarvedHeader h;
  if (!QOR_ASSERT_MSG(read_carved_header(mBuffer, mOffset, pointer, h),
                      "ArenaAllocator: Memory was not allocated by this allocator."))
    return;
  // A block freed twice (or one whose count a reallocation took over) must not count down again: the
  // arena would start over under blocks that are still live.
  uint8_t* tag = static_cast<uint8_t*>(pointer) - 4;
  if (!QOR_ASSERT_MSG(load_u32(tag) == kArenaLiveTag, "ArenaAllocator: block was already freed.")) return;
  store_u32(tag, kArenaFreedTag);
  if (--mLiveCount == 0) mOffset = 0;
}

namespace {
// The header of a live arena block, read under the arena's lock; false (reported) for a foreign pointer.
bool arena_block_header(ArenaAllocator& arena, const void* pointer, CarvedHeader& h) {
  std::lock_guard<std::mutex> lock(arena.mMutex);
  return QOR_ASSERT_MSG(read_carved_header(arena.mBuffer, arena.mOffset, pointer, h),
                        "ArenaAllocator: Memory was not allocated by this allocator.");
}
}  // namespace

uint64_t ArenaAllocator::allocation_size(void* pointer) {
  CarvedHeader h;
  return pointer != nullptr && arena_block_header(*this, pointer, h) ? h.footprint : 0;
}

uint64_t ArenaAllocator::block_size(void* pointer) {
  CarvedHeader h;
  return pointer != nullptr && arena_block_header(*this, pointer, h) ? h.footprint - h.distance : 0;
}

bool ArenaAllocator::owns(const void* pointer) {
  std::lock_guard<std::mutex> lock(mMutex);
  return owns_locked(pointer);
}

uint32_t ArenaAllocator::live_allocations() {
  std::lock_guard<std::mutex> lock(mMutex);
  return mLiveCount;
}

uint32_t ArenaAllocator::get_offset() {
  std::lock_guard<std::mutex> lock(mMutex);
  return mOffset;
}

}  // namespace qor
