// Tests of the tracking, linear, stack, bitmap and arena allocators: counters and headers, refusals with
// their exact messages, buffer bounds, scopes and locks, and that every allocator gives its memory back.
#include "core/allocators.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "core/testing/counting_allocator.h"
#include "core/testing/test_logger.h"

namespace qor {
namespace {

using testing::CapturingLogger;
using testing::CountingAllocator;

// Reads a 32-bit header field at a byte offset from a block; negative offsets reach the header in
// front of it, and memcpy avoids an unaligned load.
uint32_t header_u32(const void* block, int offset) {
  uint32_t v;
  std::memcpy(&v, static_cast<const uint8_t*>(block) + offset, 4);
  return v;
}

// True when the address is a multiple of `alignment`, which must be nonzero, so callers pass at
// least 1.
bool aligned(const void* p, uint64_t alignment) { return reinterpret_cast<uintptr_t>(p) % alignment == 0; }

// Every allocator answers a zero-size request with null and a null free with nothing: no log
// message, and no counter, marker, top or live count moves.
TEST(Allocators, SizeZeroIsNullEverywhere) {
  CountingAllocator parent;
  TrackAllocator track;
  TrackDebugAllocator trackDebug;
  LinearAllocator linear(&parent, 1024);
  StackAllocator stack(&parent, 1024);
  BitmapAllocator bitmap(&parent, 64, 16);
  ArenaAllocator arena(&parent, 1024);
  Allocator* all[] = {&track, &trackDebug, &linear, &stack, &bitmap, &arena};
  CapturingLogger log;
  for (Allocator* a : all) {
    EXPECT_EQ(a->allocate(0, 8), nullptr);
    a->deallocate(nullptr);  // does nothing
  }
  EXPECT_TRUE(log.messages.empty());
  EXPECT_EQ(track.get_live_allocations(), 0);
  EXPECT_EQ(trackDebug.get_allocation_count(), 0);
  EXPECT_EQ(linear.get_marker(), 0u);
  EXPECT_EQ(stack.get_top(), 0u);
  EXPECT_EQ(arena.live_allocations(), 0u);
}

// Each carving allocator takes its buffer from the parent when built and gives it back when
// destroyed, even while blocks are still handed out.
TEST(Allocators, CarvingAllocatorsReturnTheirMemoryToTheParent) {
  CountingAllocator parent;
  {
    LinearAllocator linear(&parent, 4096);
    StackAllocator stack(&parent, 4096);
    BitmapAllocator bitmap(&parent, 64, 100);
    ArenaAllocator arena(&parent, 4096);
    EXPECT_EQ(parent.live, 5);  // three buffers, the bitmap's words and its block region
    EXPECT_NE(linear.allocate(10, 8), nullptr);
    EXPECT_NE(stack.allocate(10, 8), nullptr);
    EXPECT_NE(bitmap.allocate(10, 8), nullptr);
    EXPECT_NE(arena.allocate(10, 8), nullptr);
  }
  // None of the blocks carved above was freed one by one; destroying the allocators alone brings
  // the parent's live count to zero.
  EXPECT_EQ(parent.live, 0);
}

// The parent refuses its next four requests, so the carving allocators are left without working
// buffers: each must then answer every request with null, and the parent ends with nothing live.
TEST(Allocators, FailedBufferMeansEveryRequestIsRefused) {
  CountingAllocator parent;
  parent.failNext = 4;
  LinearAllocator linear(&parent, 4096);
  StackAllocator stack(&parent, 4096);
  BitmapAllocator bitmap(&parent, 64, 100);
  ArenaAllocator arena(&parent, 4096);
  CapturingLogger log;
  EXPECT_EQ(linear.allocate(8, 8), nullptr);
  EXPECT_EQ(stack.allocate(8, 8), nullptr);
  EXPECT_EQ(bitmap.allocate(8, 8), nullptr);
  EXPECT_EQ(arena.allocate(8, 8), nullptr);
  EXPECT_EQ(parent.live, 0);
}

// ---- TrackAllocator ----

TEST(TrackAllocator, CountsBytesAndLiveBlocksWithHeader) {
  // Each case lists the request, the header size t and the expected inner block; e.g. 100 bytes at
  // alignment 64 gives 100 + 64 + 64 = 228, while alignment 0 behaves like 8: 100 + 16 + 16 = 132.
  struct Case { uint64_t size; uint32_t alignment; uint32_t t; uint64_t inner; };
  // inner block = size + t (tracking header) + h (system header), t = h = max(16, alignment)
  const Case cases[] = {{100, 8, 16, 132}, {100, 64, 64, 228}, {1, 1, 16, 33}, {100, 0, 16, 132}};
  for (const Case& c : cases) {
    TrackAllocator track;
    void* p = track.allocate(c.size, c.alignment);
    ASSERT_NE(p, nullptr);
    // Alignments below 8, including 0 and 1, are checked against 8.
    EXPECT_TRUE(aligned(p, c.alignment < 8 ? 8 : c.alignment)) << c.alignment;
    Allocator* owner;
    // The first header field is the owning allocator's pointer; memcpy reads it without relying on
    // the header's alignment.
    std::memcpy(&owner, static_cast<uint8_t*>(p) - 16, sizeof(owner));
    EXPECT_EQ(owner, &track);
    EXPECT_EQ(header_u32(p, -8), c.t);
    EXPECT_EQ(track.allocation_size(p), c.inner);
    EXPECT_EQ(track.get_live_allocations(), 1);
    // Bytes in use count the whole inner block, both headers included, not just the requested
    // size.
    EXPECT_EQ(track.get_bytes_in_use(), int64_t(c.inner));
    EXPECT_FALSE(track.is_leak_free());
    track.deallocate(p);
    EXPECT_EQ(track.get_live_allocations(), 0);
    EXPECT_EQ(track.get_bytes_in_use(), 0);
    EXPECT_TRUE(track.is_leak_free());
  }
}

TEST(TrackAllocator, ReallocationKeepsContentsAndRecountsBytes) {
  TrackAllocator track;
  char* p = static_cast<char*>(track.allocate(16, 8));
  std::memcpy(p, "0123456789abcdef", 16);
  // Growing, changing the alignment (header size 16 -> 128 -> 16), and shrinking all keep the contents.
  const uint32_t alignments[] = {8, 128, 16, 8};
  const uint64_t sizes[] = {1000, 2000, 300, 10};
  for (int i = 0; i < 4; ++i) {
    p = static_cast<char*>(track.reallocate(p, sizes[i], alignments[i]));
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(aligned(p, alignments[i]));
    // Only the first ten bytes are compared because the last step shrinks the block to 10.
    EXPECT_EQ(std::memcmp(p, "0123456789", 10), 0) << i;
    EXPECT_EQ(track.get_live_allocations(), 1);
    // After each move the byte count equals the current block's inner size alone, so the old
    // block's bytes were taken off.
    EXPECT_EQ(track.get_bytes_in_use(), int64_t(track.allocation_size(p)));
  }
  track.deallocate(p);
  EXPECT_TRUE(track.is_leak_free());
  EXPECT_EQ(track.get_bytes_in_use(), 0);
}

TEST(TrackAllocator, ReportsMisuseAndRefusesForeignBlocks) {
  TrackAllocator track, other;
  CapturingLogger log;
  // Alignment 3 is not a power of two: it is reported, yet a block aligned to at least 4 still
  // comes back.
  void* odd = track.allocate(10, 3);
  EXPECT_TRUE(log.saw("Track allocator: Non power of two alignment not allowed."));
  ASSERT_NE(odd, nullptr);
  EXPECT_TRUE(aligned(odd, 4));

  log.clear();
  // A reallocation of null behaves like an allocation and logs nothing.
  void* fresh = track.reallocate(nullptr, 32, 8);  // a new live block
  EXPECT_TRUE(log.messages.empty());
  EXPECT_EQ(track.get_live_allocations(), 2);
  // A zero-size reallocation is reported but still answers a block, and the live count stays at 2,
  // so nothing was freed.
  void* shrunk = track.reallocate(fresh, 0, 8);
  EXPECT_TRUE(log.saw("Track allocator: Null reallocation not supported."));
  ASSERT_NE(shrunk, nullptr);
  EXPECT_EQ(track.get_live_allocations(), 2);

  log.clear();
  const int64_t bytes = track.get_bytes_in_use();
  // Freeing through the other tracking allocator fails the header's owner check: reported, and
  // neither allocator's counters change.
  other.deallocate(odd);
  EXPECT_TRUE(log.saw("Track allocator: Memory was not allocated by this allocator."));
  EXPECT_EQ(other.get_live_allocations(), 0);
  EXPECT_EQ(track.get_bytes_in_use(), bytes);

  // A size whose header would wrap the 64-bit total is refused and counts nothing.
  EXPECT_EQ(track.allocate(UINT64_MAX - 4, 8), nullptr);
  EXPECT_EQ(track.get_live_allocations(), 2);
  // The block survived the refused foreign free and is released by its own allocator.
  track.deallocate(odd);
  track.deallocate(shrunk);
  EXPECT_TRUE(track.is_leak_free());
}

// Four threads each allocate, grow and free 2000 blocks; the counters are lock-free atomics and
// must come back to exactly zero.
TEST(TrackAllocator, CountsExactlyUnderConcurrentUse) {
  TrackAllocator track;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&track] {
      for (int i = 0; i < 2000; ++i) {
        // Sizes cycle from 1 to 200, so the reallocation to 300 always grows the block.
        void* p = track.allocate(1 + i % 200, 16);
        p = track.reallocate(p, 300, 16);
        track.deallocate(p);
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(track.get_live_allocations(), 0);
  EXPECT_EQ(track.get_bytes_in_use(), 0);
}

// ---- TrackDebugAllocator ----

TEST(TrackDebugAllocator, IdsRecordsAndReallocationCounts) {
  TrackDebugAllocator debug;
  void* a = debug.allocate(100, 8);
  void* b = debug.allocate(50, 32);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // Ids come from a counter starting at 0, so the first two blocks get 0 and 1.
  EXPECT_EQ(TrackDebugAllocator::allocation_id(a), 0u);
  EXPECT_EQ(TrackDebugAllocator::allocation_id(b), 1u);
  // The header size field follows t = max(16, alignment), so alignment 32 stores 32.
  EXPECT_EQ(header_u32(b, -8), 32u);
  EXPECT_EQ(debug.record_count(), 2u);
  // Bytes in use are the sum of both inner block sizes.
  EXPECT_EQ(debug.get_bytes_in_use(), int64_t(debug.allocation_size(a) + debug.allocation_size(b)));

  AllocationRecord before{};
  ASSERT_TRUE(debug.find_record(0, before));
  // A capture holds between 1 and 16 frames, and its first frame is nonzero.
  EXPECT_GT(before.frameCount, 0);
  EXPECT_LE(before.frameCount, 16);
  EXPECT_NE(before.frames[0], 0u);

  std::memset(a, 0x5A, 100);
  // Growing keeps the id and all 100 bytes; it counts as a reallocation, so the allocation count
  // stays at 2.
  a = debug.reallocate(a, 400, 8);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(static_cast<uint8_t*>(a)[99], 0x5A);
  EXPECT_EQ(TrackDebugAllocator::allocation_id(a), 0u);
  EXPECT_EQ(debug.get_reallocation_count(), 1);
  EXPECT_EQ(debug.get_allocation_count(), 2);
  // The record was captured again, from inside reallocate this time.
  AllocationRecord after{};
  ASSERT_TRUE(debug.find_record(0, after));
  // The record for id 0 was replaced, so its first frame differs from the one captured in
  // allocate.
  EXPECT_NE(after.frames[0], before.frames[0]);

  a = debug.reallocate(a, 40, 64);  // a different header size keeps the id and the contents too
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(TrackDebugAllocator::allocation_id(a), 0u);
  EXPECT_EQ(static_cast<uint8_t*>(a)[39], 0x5A);
  EXPECT_EQ(debug.get_reallocation_count(), 2);

  // Two allocations against no frees yet.
  EXPECT_FALSE(debug.is_leak_free());
  debug.deallocate(a);
  debug.deallocate(b);
  // Two frees balance two allocations; the two reallocations are on neither side.
  EXPECT_TRUE(debug.is_leak_free());
  EXPECT_EQ(debug.get_free_count(), 2);
  EXPECT_EQ(debug.get_bytes_in_use(), 0);
  // Totals balance once every block is gone, and every record was removed with its block.
  EXPECT_EQ(debug.get_total_allocated(), debug.get_total_freed());
  EXPECT_EQ(debug.record_count(), 0u);
  EXPECT_FALSE(debug.find_record(0, after));
  void* later = debug.allocate(1, 8);
  EXPECT_EQ(TrackDebugAllocator::allocation_id(later), 2u);  // ids are never reused
  debug.deallocate(later);
}

TEST(TrackDebugAllocator, MessagesAndLiveBlockReport) {
  TrackDebugAllocator debug;
  CapturingLogger log;
  // Alignment 24 is not a power of two and is reported; a block is still handed out and later
  // freed.
  void* p = debug.allocate(8, 24);
  EXPECT_TRUE(log.saw("Track debug allocator: Non power of two alignment not allowed."));
  void* q = debug.reallocate(nullptr, 8, 8);
  q = debug.reallocate(q, 8, 5);
  ASSERT_NE(q, nullptr);
  EXPECT_TRUE(log.saw("Track debug allocator: Null reallocation not supported."));
  log.clear();
  // One "Live allocation <id>:" line per live block, each followed by at least one line tagged
  // "Callstack".
  EXPECT_EQ(debug.print_live_allocations(ELogLevel::Error), 2u);
  EXPECT_TRUE(log.saw("Live allocation 0:"));
  EXPECT_TRUE(log.saw("Live allocation 1:"));
  size_t stackLines = 0;
  for (const auto& m : log.messages) stackLines += m.tag == "Callstack";
  EXPECT_GE(stackLines, 2u);
  debug.deallocate(p);
  debug.deallocate(q);
  EXPECT_TRUE(debug.is_leak_free());
  EXPECT_EQ(debug.get_bytes_in_use(), 0);
}

// ---- LinearAllocator and its scopes ----

TEST(LinearAllocator, BoundsOfA64ByteBuffer) {
  CountingAllocator parent;
  struct Case { uint64_t size; uint32_t alignment; bool granted; };
  // A block must end strictly before the buffer's end, so a 64-byte buffer hands out at most 63
  // bytes.
  const Case cases[] = {
      {64, 1, false},  // would end exactly at the buffer's end
      {63, 1, true},   {1, 1, true},   {65, 1, false},
      {UINT64_MAX, 1, false},  // compared in 64 bits: no wrap-around
      {0x100000040ull, 1, false},
  };
  for (const Case& c : cases) {
    LinearAllocator linear(&parent, 64);
    CapturingLogger log;
    void* p = linear.allocate(c.size, c.alignment);
    EXPECT_EQ(p != nullptr, c.granted) << c.size;
    // At alignment 1 no padding is needed, so a granted request moves the marker by exactly its
    // size; a refusal leaves it at 0.
    EXPECT_EQ(linear.get_marker(), c.granted ? c.size : 0u) << c.size;
    // Only refusals log the out-of-memory message.
    EXPECT_EQ(log.saw("LinearAllocator: linear allocator out of memory."), !c.granted) << c.size;
  }
}

TEST(LinearAllocator, AlignsTheAbsoluteAddress) {
  CountingAllocator parent;
  LinearAllocator linear(&parent, 256);
  uint8_t* start = linear.mBuffer.mData;
  // Three bytes at alignment 1 leave the offset at 3.
  ASSERT_NE(linear.allocate(3, 1), nullptr);
  // Alignment is applied to the absolute address, so the block starts at the first 16-byte
  // boundary at or after start + 3, i.e. somewhere in start + 3 to start + 18.
  void* p = linear.allocate(8, 16);
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(aligned(p, 16));
  EXPECT_GT(static_cast<uint8_t*>(p), start + 2);
  EXPECT_LT(static_cast<uint8_t*>(p), start + 3 + 16);
  // The marker sits right after the block: its offset from the start plus its 8 bytes.
  EXPECT_EQ(linear.get_marker(), uint32_t(static_cast<uint8_t*>(p) - start) + 8);
  EXPECT_EQ(linear.allocation_size(p), 0u);
  linear.deallocate(p);  // nothing happens
  EXPECT_EQ(linear.get_marker(), uint32_t(static_cast<uint8_t*>(p) - start) + 8);
}

TEST(LinearAllocator, RefusesReallocationLockedResetAndOffsetsPastTheEnd) {
  CountingAllocator parent;
  LinearAllocator linear(&parent, 64);
  CapturingLogger log;
  void* p = linear.allocate(8, 8);
  // Reallocation is refused with null and its own message; the block stays where it is.
  EXPECT_EQ(linear.reallocate(p, 16, 8), nullptr);
  EXPECT_TRUE(log.saw("Linear allocator doesn't allow reallocations."));

  // Locking by hand here; a reset while locked is reported and the marker stays at 8.
  linear.set_locked(true);
  linear.reset(0);
  EXPECT_TRUE(log.saw("Linear Allocator: Cannot reset a locked linear allocator."));
  EXPECT_EQ(linear.get_marker(), 8u);
  linear.set_locked(false);

  log.clear();
  // With the marker past the 64-byte buffer the next allocation is refused through the assertion
  // path, and a reset to 0 brings normal service back.
  linear.reset(1000);  // a marker beyond the buffer: nothing is handed out past it
  EXPECT_EQ(linear.allocate(1, 1), nullptr);
  EXPECT_TRUE(log.saw("Assertion failed: i < mSize"));
  linear.reset(0);
  EXPECT_NE(linear.allocate(1, 1), nullptr);
}

TEST(LinearAllocatorScope, PlainLockingAndNestedScopes) {
  CountingAllocator parent;
  LinearAllocator linear(&parent, 1024);
  CapturingLogger log;
  // Ten bytes taken before any scope, so every rewinding scope below returns to marker 10.
  linear.allocate(10, 1);
  {
    LinearAllocatorScope plain(&linear);
    // Marker 110 = 10 + 100.
    linear.allocate(100, 1);
    EXPECT_EQ(linear.get_marker(), 110u);
  }
  EXPECT_EQ(linear.get_marker(), 10u);  // a plain scope outside any lock rewinds

  {
    // The outer scope records marker 10 and takes the lock because none is held yet.
    LinearAllocatorScope outer(&linear, true);
    EXPECT_TRUE(outer.mOwnsLock);
    EXPECT_TRUE(linear.is_locked());
    linear.allocate(20, 1);
    {
      LinearAllocatorScope inner(&linear);
      linear.allocate(30, 1);
      {
        LinearAllocatorScope innerLock(&linear, true);  // the lock is taken: does not own it
        EXPECT_FALSE(innerLock.mOwnsLock);
        linear.allocate(40, 1);
      }
      // 10 + 20 + 30 + 40 = 100: neither inner scope rewinds while the outer one holds the lock.
      EXPECT_EQ(linear.get_marker(), 100u);
    }
    EXPECT_EQ(linear.get_marker(), 100u);  // inner scopes left everything in place
    EXPECT_TRUE(linear.is_locked());
  }
  EXPECT_FALSE(linear.is_locked());
  // The lock owner's end rewinds to its own marker and unlocks.
  EXPECT_EQ(linear.get_marker(), 10u);  // back to the locking scope's marker
  EXPECT_TRUE(log.messages.empty());   // no scope tried to reset a locked allocator

  LinearAllocatorScope none(nullptr, true);  // a thread without an allocator: nothing happens
  EXPECT_EQ(none.mAllocator, nullptr);
}

// ---- StackAllocator ----

TEST(StackAllocator, LastInFirstOutWithHeaders) {
  CountingAllocator parent;
  StackAllocator stack(&parent, 1024);
  // Each block starts after a 16-byte header plus whatever padding its alignment needs.
  void* a = stack.allocate(10, 8);
  const uint32_t afterA = stack.get_top();
  void* b = stack.allocate(100, 64);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(aligned(a, 8));
  EXPECT_TRUE(aligned(b, 64));
  // header: previous top, distance to the block, footprint
  EXPECT_EQ(header_u32(b, -16), afterA);
  // The previous top plus the distance gives the block's offset in the buffer.
  EXPECT_EQ(header_u32(b, -16) + header_u32(b, -12), uint32_t(static_cast<uint8_t*>(b) - stack.mBuffer.mData));
  EXPECT_EQ(stack.allocation_size(b), header_u32(b, -8));
  EXPECT_EQ(stack.get_top(), afterA + header_u32(b, -8));
  // The distance covers padding and header, so footprint = size + distance.
  EXPECT_EQ(header_u32(b, -8), 100 + header_u32(b, -12));
  stack.deallocate(b);
  // Freeing b restores the top to the value stored in b's header.
  EXPECT_EQ(stack.get_top(), afterA);
  stack.deallocate(a);
  EXPECT_EQ(stack.get_top(), 0u);
}

TEST(StackAllocator, WrongOrderForeignPointersAndExhaustion) {
  CountingAllocator parent;
  StackAllocator stack(&parent, 64);
  CapturingLogger log;
  // An 8-byte block at alignment 1 takes 16 + 8 = 24 bytes: a spans 0..24, b spans 24..48.
  void* a = stack.allocate(8, 1);
  void* b = stack.allocate(8, 1);
  stack.deallocate(a);  // releases b as well
  EXPECT_TRUE(log.saw("StackAllocator: deallocate called in the wrong order."));
  EXPECT_EQ(stack.get_top(), 0u);
  log.clear();
  stack.deallocate(b);  // no longer on the stack: refused without reading past the top
  EXPECT_TRUE(log.saw("StackAllocator: Memory was not allocated by this allocator."));
  EXPECT_EQ(stack.get_top(), 0u);

  int onTheHeap = 0;
  // c occupies 0..24 again, so the top is 24.
  void* c = stack.allocate(8, 1);
  log.clear();
  stack.deallocate(&onTheHeap);
  stack.deallocate(static_cast<uint8_t*>(c) + 1);  // inside the block but not its start
  EXPECT_EQ(log.count("StackAllocator: Memory was not allocated by this allocator."), 2u);
  // Neither refused free moves the top off c's end.
  EXPECT_EQ(stack.get_top(), 24u);
  stack.deallocate(c);

  log.clear();
  EXPECT_EQ(stack.allocate(49, 1), nullptr);  // 16 + 49 > 64
  EXPECT_NE(stack.allocate(48, 1), nullptr);  // exact fit
  EXPECT_EQ(stack.get_top(), 64u);
  EXPECT_EQ(stack.allocate(1, 1), nullptr);   // full
  // A maximal size is compared in 64 bits and refused instead of wrapping.
  EXPECT_EQ(stack.allocate(UINT64_MAX, 1), nullptr);
  EXPECT_TRUE(log.messages.empty());          // exhaustion is answered silently

  // Reallocation is refused with null and its own message.
  EXPECT_EQ(stack.reallocate(c, 8, 1), nullptr);
  EXPECT_TRUE(log.saw("Stack allocator doesn't allow reallocations."));
}

// ---- BitmapAllocator ----

TEST(BitmapAllocator, LowestFreeBlockAndRefusals) {
  CountingAllocator parent;
  // 256 blocks of 4096 bytes, one occupancy bit each.
  BitmapAllocator bitmap(&parent, 4096, 256);
  // A request filling a whole block at the maximum alignment 64 is granted at the region's start.
  uint8_t* first = static_cast<uint8_t*>(bitmap.allocate(4096, 64));
  // A one-byte request still takes a full block, the lowest one free.
  uint8_t* second = static_cast<uint8_t*>(bitmap.allocate(1, 1));
  EXPECT_EQ(first, bitmap.mBlocks);
  EXPECT_EQ(second, bitmap.mBlocks + 4096);
  EXPECT_TRUE(aligned(first, 64));
  EXPECT_EQ(bitmap.allocation_size(second), 4096u);

  struct Refused { uint64_t size; uint32_t alignment; };
  // Refused: more bytes than a block, alignment above 64, and a size that must not wrap.
  const Refused refused[] = {{4097, 8}, {1, 128}, {UINT64_MAX, 8}};
  for (const Refused& r : refused) EXPECT_EQ(bitmap.allocate(r.size, r.alignment), nullptr) << r.size;

  bitmap.deallocate(first + 100);  // a pointer inside a block frees that block
  // The freed block is the lowest free one again, so it is handed out next.
  EXPECT_EQ(bitmap.allocate(8, 8), first);

  CapturingLogger log;
  int elsewhere = 0;
  // A stack variable, the byte before the region, and the byte just past its 256 blocks.
  const void* outside[] = {&elsewhere, bitmap.mBlocks - 1, bitmap.mBlocks + 256 * 4096};
  for (const void* p : outside) bitmap.deallocate(const_cast<void*>(p));
  EXPECT_EQ(log.count("BitmapAllocator: Memory was not allocated by this allocator."), 3u);
  EXPECT_EQ(bitmap.reallocate(first, 8, 8), nullptr);
  EXPECT_TRUE(log.saw("BitmapAllocator doesn't allow for reallocations"));
}

TEST(BitmapAllocator, HandsOutExactlyBlockCountBlocks) {
  CountingAllocator parent;
  // Counts around the 64-bit word boundary: a partly used last word must not offer bits past the
  // last block.
  const uint32_t counts[] = {1, 63, 64, 65, 130};
  for (uint32_t count : counts) {
    BitmapAllocator bitmap(&parent, 64, count);
    std::vector<uint8_t*> blocks;
    for (uint32_t i = 0; i < count; ++i) {
      uint8_t* p = static_cast<uint8_t*>(bitmap.allocate(64, 64));
      ASSERT_EQ(p, bitmap.mBlocks + uint64_t(i) * 64) << count;
      blocks.push_back(p);
    }
    EXPECT_EQ(bitmap.allocate(1, 1), nullptr) << count;  // never a block past the region
    // Every lower block is taken, so the freed middle block becomes the lowest free one and is
    // handed out next.
    bitmap.deallocate(blocks[count / 2]);
    EXPECT_EQ(bitmap.allocate(1, 1), blocks[count / 2]) << count;
  }
  // With zero blocks every request is refused.
  BitmapAllocator empty(&parent, 64, 0);
  EXPECT_EQ(empty.allocate(1, 1), nullptr);
  BitmapAllocator odd(&parent, 100, 4);  // blocks at multiples of 100: 8-byte alignment cannot be kept
  EXPECT_EQ(odd.allocate(8, 8), nullptr);
  // 100 is a multiple of 4, so 4-byte alignment is granted where 8 was refused.
  EXPECT_NE(odd.allocate(8, 4), nullptr);
}

// ---- ArenaAllocator ----

TEST(ArenaAllocator, ResetsWhenTheLastBlockIsFreed) {
  CountingAllocator parent;
  ArenaAllocator arena(&parent, 1024);
  CapturingLogger log;
  void* blocks[3];
  // Three 40-byte blocks at alignment 16, each with its 16-byte header in front.
  for (void*& p : blocks) p = arena.allocate(40, 16);
  for (void* p : blocks) EXPECT_TRUE(aligned(p, 16));
  EXPECT_EQ(arena.live_allocations(), 3u);
  // allocation_size answers the footprint stored at header bytes -8..-5.
  EXPECT_EQ(arena.allocation_size(blocks[1]), header_u32(blocks[1], -8));
  arena.deallocate(blocks[0]);
  arena.deallocate(blocks[2]);
  // With one block still live the bump offset does not move back.
  EXPECT_GT(arena.get_offset(), 0u);
  arena.deallocate(blocks[1]);
  // The last free starts the arena over at offset 0.
  EXPECT_EQ(arena.get_offset(), 0u);
  EXPECT_EQ(arena.live_allocations(), 0u);
  EXPECT_TRUE(log.messages.empty());

  // A free with nothing live is reported and the count stays at 0 instead of wrapping.
  arena.deallocate(blocks[0]);
  EXPECT_TRUE(log.saw("ArenaAllocator: deallocate called with no live allocations."));
  EXPECT_EQ(arena.live_allocations(), 0u);
}

TEST(ArenaAllocator, OwnershipAndForeignPointers) {
  CountingAllocator parent;
  ArenaAllocator arena(&parent, 256);
  void* p = arena.allocate(8, 8);
  uint8_t* start = arena.mBuffer.mData;
  EXPECT_TRUE(arena.owns(p));
  // owns tests the range [start, start + 256), whether or not a block was carved there.
  EXPECT_TRUE(arena.owns(start));
  EXPECT_TRUE(arena.owns(start + 255));
  EXPECT_FALSE(arena.owns(start + 256));  // the byte just past the buffer
  int elsewhere = 0;
  EXPECT_FALSE(arena.owns(&elsewhere));

  CapturingLogger log;
  arena.deallocate(&elsewhere);  // would otherwise uncount a live block and reset the arena under it
  EXPECT_EQ(arena.reallocate(&elsewhere, 16, 8), nullptr);
  EXPECT_EQ(arena.allocation_size(&elsewhere), 0u);
  EXPECT_EQ(arena.block_size(&elsewhere), 0u);
  // Free, reallocate, allocation_size and block_size each report the foreign pointer once.
  EXPECT_EQ(log.count("ArenaAllocator: Memory was not allocated by this allocator."), 4u);
  // The foreign free left the live block counted.
  EXPECT_EQ(arena.live_allocations(), 1u);
}

// A block's own size excludes the header and the alignment padding in front of it, whatever the offset.
TEST(ArenaAllocator, BlockSizeIsWhatTheBlockWasCarvedFor) {
  struct SizeCase { uint64_t size; uint32_t alignment; };
  const SizeCase cases[] = {{1, 1}, {8, 8}, {13, 64}, {100, 16}, {3, 256}};
  CountingAllocator parent;
  ArenaAllocator arena(&parent, 4096);
  void* odd = arena.allocate(5, 1);  // an odd offset, so later blocks need padding
  for (const SizeCase& c : cases) {
    void* p = arena.allocate(c.size, c.alignment);
    ASSERT_NE(p, nullptr) << c.size;
    // block_size answers the carved size; the footprint adds at least the 16-byte header.
    EXPECT_EQ(arena.block_size(p), c.size) << c.size << " aligned to " << c.alignment;
    EXPECT_GE(arena.allocation_size(p), c.size + 16);
    // The new block takes over the old one's count, so only `moved` is freed afterwards.
    void* moved = arena.reallocate(p, c.size + 7, c.alignment);
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(arena.block_size(moved), c.size + 7);
    arena.deallocate(moved);
  }
  // Null is not a block of this arena, so its size is 0.
  EXPECT_EQ(arena.block_size(nullptr), 0u);
  arena.deallocate(odd);
}

TEST(ArenaAllocator, OutOfMemoryLeavesTheArenaAsItWas) {
  CountingAllocator parent;
  ArenaAllocator arena(&parent, 64);
  CapturingLogger log;
  EXPECT_EQ(arena.allocate(48, 1), nullptr);  // 16 + 48 reaches the end
  // Adding the header to a near-maximal size must not wrap, so this is refused too.
  EXPECT_EQ(arena.allocate(UINT64_MAX - 8, 1), nullptr);
  EXPECT_EQ(log.count("Arena Allocator: Out of memory."), 2u);
  // Refusals leave both the offset and the live count untouched.
  EXPECT_EQ(arena.get_offset(), 0u);
  EXPECT_EQ(arena.live_allocations(), 0u);
  // 16 + 47 = 63 fits, one byte short of the end.
  void* p = arena.allocate(47, 1);
  ASSERT_NE(p, nullptr);
  log.clear();
  EXPECT_EQ(arena.reallocate(p, 40, 1), nullptr);  // no room for the copy: p stays as it was
  EXPECT_TRUE(log.saw("Arena Allocator: Out of memory."));
  EXPECT_EQ(arena.live_allocations(), 1u);
  // A zero-size reallocation answers null and leaves p counted.
  EXPECT_EQ(arena.reallocate(p, 0, 1), nullptr);
  EXPECT_EQ(arena.live_allocations(), 1u);
}

TEST(ArenaAllocator, ReallocationCopiesOnlyTheOldBlock) {
  CountingAllocator parent;
  ArenaAllocator arena(&parent, 1024);
  // Mark the whole buffer, then start over.
  void* whole = arena.allocate(1000, 1);
  std::memset(whole, 0x5A, 1000);
  // Freeing the only block resets the offset, so later blocks reuse the 0x5A bytes.
  arena.deallocate(whole);

  char* p = static_cast<char*>(arena.allocate(8, 8));
  std::memset(p, 'A', 8);
  char* q = static_cast<char*>(arena.allocate(32, 8));
  std::memset(q, 'Z', 32);
  char* r = static_cast<char*>(arena.reallocate(p, 64, 8));
  ASSERT_NE(r, nullptr);
  EXPECT_GT(r, q + 31);  // carved after everything live: no overlap
  for (int i = 0; i < 8; ++i) EXPECT_EQ(r[i], 'A');
  // Bytes 8..63 still hold the marking: the copy read only p's 8 bytes, though 64 were requested.
  for (int i = 8; i < 64; ++i) ASSERT_EQ(static_cast<uint8_t>(r[i]), 0x5A) << i;  // nothing read past p
  EXPECT_EQ(arena.live_allocations(), 2u);  // p is still counted

  // A reallocation of null carves a fresh block and adds one to the count.
  char* fresh = static_cast<char*>(arena.reallocate(nullptr, 8, 8));
  EXPECT_NE(fresh, nullptr);
  EXPECT_EQ(arena.live_allocations(), 3u);
  // Shrinking copies only as many bytes as the new size.
  char* smaller = static_cast<char*>(arena.reallocate(q, 4, 8));
  EXPECT_EQ(std::memcmp(smaller, "ZZZZ", 4), 0);
}

// Freeing a block twice (or the old block of a reallocation, whose count moved to the new one) must not
// count down again: the arena would start over and hand out memory that live blocks still use.
TEST(ArenaAllocator, DoubleFreeDoesNotResetALiveArena) {
  CountingAllocator parent;
  ArenaAllocator arena(&parent, 1024);
  CapturingLogger log;
  void* a = arena.allocate(32, 16);
  char* b = static_cast<char*>(arena.allocate(32, 16));
  std::memset(b, 'B', 32);
  arena.deallocate(a);
  // The first free cleared a's live mark, so the second is refused and the count stays at 1
  // instead of reaching 0 and resetting under b.
  arena.deallocate(a);
  EXPECT_EQ(log.count("ArenaAllocator: block was already freed."), 1u);
  EXPECT_EQ(arena.live_allocations(), 1u);
  // b is still live, so the offset did not return to 0.
  const uint32_t offset = arena.get_offset();
  EXPECT_GT(offset, 0u);
  char* c = static_cast<char*>(arena.allocate(32, 16));
  EXPECT_GT(c, b + 31);  // carved after the live block, never over it
  std::memset(c, 'C', 32);
  // c was carved after b, so b's bytes are intact.
  for (int i = 0; i < 32; ++i) ASSERT_EQ(b[i], 'B') << i;

  char* moved = static_cast<char*>(arena.reallocate(b, 64, 16));
  ASSERT_NE(moved, nullptr);
  log.clear();
  arena.deallocate(b);  // its count belongs to `moved` now
  // Reallocating the freed old block is refused with the same message.
  EXPECT_EQ(arena.reallocate(b, 8, 16), nullptr);
  EXPECT_EQ(log.count("ArenaAllocator: block was already freed."), 2u);
  EXPECT_EQ(arena.live_allocations(), 2u);
  arena.deallocate(c);
  arena.deallocate(moved);
  EXPECT_EQ(arena.live_allocations(), 0u);
  EXPECT_EQ(arena.get_offset(), 0u);
  // Only the two refusals after the clear were logged; the last two frees were silent and reset
  // the arena.
  EXPECT_EQ(log.messages.size(), 2u);
}

// try_allocate tests the fit and takes the block under one lock: threads racing for the last room get
// disjoint blocks or null, and nobody is told the arena is out of memory.
TEST(ArenaAllocator, TryAllocateDecidesTheFitUnderTheLock) {
  CountingAllocator parent;
  ArenaAllocator arena(&parent, 4096);
  CapturingLogger log;
  std::vector<std::vector<uint8_t*>> got(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&arena, &got, t] {
      // Each thread takes 100-byte blocks until try_allocate answers null.
      while (uint8_t* p = static_cast<uint8_t*>(arena.try_allocate(100, 16))) {
        std::memset(p, t, 100);
        got[t].push_back(p);
      }
    });
  for (std::thread& t : threads) t.join();
  std::vector<uint8_t*> all;
  for (int t = 0; t < 4; ++t)
    for (uint8_t* p : got[t]) {
      // Each block still holds only its own thread's byte.
      for (int i = 0; i < 100; ++i) ASSERT_EQ(p[i], t);  // nobody else wrote into it
      all.push_back(p);
    }
  std::sort(all.begin(), all.end());
  // Neighbours are at least 116 bytes apart: 100 bytes plus the next block's 16-byte header.
  for (size_t i = 1; i < all.size(); ++i) EXPECT_GE(all[i] - all[i - 1], 116);
  ASSERT_EQ(arena.live_allocations(), all.size());
  // A footprint is at most 100 + 16 + 16 = 132 bytes, so at least 4096 / 132 = 31 blocks fit.
  EXPECT_GE(all.size(), 4096u / 132u);  // at most 16 header and 16 padding bytes per block
  EXPECT_EQ(arena.try_allocate(100, 16), nullptr);  // full: refused quietly
  EXPECT_EQ(arena.try_reallocate(all[0], 200, 16), nullptr);  // the old block stays as it was
  // The old block still holds its thread's byte from first to last.
  EXPECT_EQ(all[0][0], all[0][99]);
  arena.deallocate(all[0]);  // still live: freed normally
  EXPECT_EQ(arena.live_allocations(), all.size() - 1);
  // No try_ call logged an out-of-memory report.
  EXPECT_TRUE(log.messages.empty());
  EXPECT_EQ(arena.try_allocate(0, 16), nullptr);
}

TEST(ArenaAllocator, ConcurrentUseEndsEmpty) {
  CountingAllocator parent;
  ArenaAllocator arena(&parent, 1 << 20);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&arena, t] {
      for (int i = 0; i < 2000; ++i) {
        // Sizes from 16 to 63 at alignment 16; each block is freed right away, so the arena resets
        // whenever the count drops to zero.
        uint8_t* p = static_cast<uint8_t*>(arena.allocate(16 + i % 48, 16));
        if (p == nullptr) continue;
        std::memset(p, t, 16);
        arena.deallocate(p);
      }
    });
  for (std::thread& t : threads) t.join();
  // With every block freed, the count is 0 and the last free reset the offset.
  EXPECT_EQ(arena.live_allocations(), 0u);
  EXPECT_EQ(arena.get_offset(), 0u);
}

}  // namespace
}  // namespace qor
