// Tests of Vector: growth capacities, resizing with defaults, bad indices, erase, relocation of owning
// elements, copies and moves, and allocation failure.
#include "core/vector.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/str.h"
#include "core/testing/counting_allocator.h"
#include "core/testing/test_logger.h"

namespace qor {
namespace {

using testing::CapturingLogger;
using testing::CountingAllocator;

TEST(Vector, PushBackCapacities) {
  CountingAllocator a;
  Vector<int> v(&a);
  const struct { uint32_t pushes; uint32_t capacity; } cases[] = {{1, 10}, {10, 10}, {11, 30}, {31, 70}, {71, 150}};
  uint32_t pushed = 0;
  for (const auto& c : cases) {
    while (pushed < c.pushes) EXPECT_TRUE(v.push_back(int(pushed++)));
    EXPECT_EQ(v.mCapacity, c.capacity) << c.pushes << " pushes";
  }
  for (uint32_t i = 0; i < pushed; ++i) ASSERT_EQ(v[i], int(i));
  v.free();
  EXPECT_EQ(v.mData, nullptr);
  EXPECT_EQ(a.live, 0);
}

// Blocks from 8 MB on are advised to use huge pages as they are allocated: growth past that size, and an
// exact reallocation of it, keep every element and the growth rule's capacities.
TEST(Vector, LargeBlocksKeepEveryElement) {
  CountingAllocator a;
  Vector<uint64_t> v(&a);
  const uint32_t count = 3u << 20;  // 24 MB of elements
  for (uint32_t i = 0; i < count; ++i) ASSERT_TRUE(v.push_back(uint64_t(i) * 0x9E3779B97F4A7C15ull));
  EXPECT_EQ(v.mCapacity, 5242870u);  // 2 x capacity + 10, from 10
  ASSERT_TRUE(v.reallocate(count));
  uint32_t same = 0;
  for (uint32_t i = 0; i < count; ++i) same += v[i] == uint64_t(i) * 0x9E3779B97F4A7C15ull;
  EXPECT_EQ(same, count);
  v.free();
  EXPECT_EQ(a.live, 0);
}

// Growing for overwrite sets the size without writing the new elements, keeps the earlier ones and never
// shrinks; reserving a block written whole takes large blocks on whole 2 MB pages.
TEST(Vector, GrowForOverwriteAndReserveWrittenWhole) {
  CountingAllocator a;
  Vector<uint32_t> v(&a);
  ASSERT_TRUE(v.push_back(7u));
  ASSERT_TRUE(v.grow_for_overwrite(25));
  EXPECT_EQ(v.size(), 25u);
  EXPECT_EQ(v.capacity(), 30u);  // the growth rule: 2 x 10 + 10
  EXPECT_EQ(v[0], 7u);
  ASSERT_TRUE(v.grow_for_overwrite(3));
  EXPECT_EQ(v.size(), 25u);
  v.free();

  const struct { uint32_t count; uint32_t capacity; bool pageAligned; } cases[] = {
      {100, 100, false},                  // small: an exact reserve
      {(4u << 20) / 4, (4u << 20) / 4, true},  // 4 MB: whole pages already
      {(5u << 20) / 4, (6u << 20) / 4, true},  // 5 MB: rounded up to 6 MB
  };
  for (const auto& c : cases) {
    Vector<uint32_t> w(&a);
    w.reserve_written_whole(c.count);
    EXPECT_EQ(w.size(), 0u) << c.count;
    EXPECT_EQ(w.capacity(), c.capacity) << c.count;
    if (c.pageAligned) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(w.data()) % (2u << 20), 0u) << c.count;
    }
  }
  EXPECT_EQ(a.live, 0);
}

TEST(Vector, GrowthRule) {
  SystemAllocator a;
  Vector<uint8_t> v(&a);
  const struct { uint32_t capacity, need, expected; } cases[] = {
      {0, 1, 10}, {0, 25, 25}, {25, 26, 60}, {10, 11, 30}, {0x7FFFFFFA, 0x7FFFFFFB, 0xFFFFFFFE},
      {0x7FFFFFFB, 0x7FFFFFFC, 0xFFFFFFFF}, {0x80000000u, 0x90000000u, 0xFFFFFFFF}};
  for (const auto& c : cases) {
    v.mCapacity = c.capacity;
    EXPECT_EQ(v.growth_capacity(c.need), c.expected) << c.capacity << " for " << c.need;
  }
  v.mCapacity = 0;
}

TEST(Vector, ResizeCapacities) {
  SystemAllocator a;
  Vector<uint32_t> v(&a);
  EXPECT_TRUE(v.resize(25));
  EXPECT_EQ(v.mCapacity, 25u);
  for (uint32_t x : v) EXPECT_EQ(x, 0u);
  EXPECT_TRUE(v.resize(26));
  EXPECT_EQ(v.mCapacity, 60u);
  EXPECT_TRUE(v.resize(3));
  EXPECT_EQ(v.mSize, 3u);
  EXPECT_EQ(v.mCapacity, 60u);  // resize never shrinks the storage
  Vector<uint32_t> sized(&a, 4);
  EXPECT_EQ(sized.mSize, 4u);
  EXPECT_EQ(sized.mCapacity, 10u);
  Vector<uint32_t> none(&a, 0);
  EXPECT_EQ(none.mData, nullptr);
}

TEST(Vector, ReallocateExactly) {
  CountingAllocator a;
  Vector<String> v(&a);
  EXPECT_TRUE(v.resize(5));
  for (uint32_t i = 0; i < 5; ++i) v[i].assign("abcdefghijklmnop");
  EXPECT_EQ(a.live, 6);
  EXPECT_TRUE(v.reallocate(3));
  EXPECT_EQ(v.mSize, 3u);
  EXPECT_EQ(v.mCapacity, 3u);
  EXPECT_EQ(a.live, 4);  // the two dropped strings released their buffers
  EXPECT_STREQ(v[2].c_str(), "abcdefghijklmnop");
  EXPECT_TRUE(v.reallocate(0));
  EXPECT_EQ(v.mData, nullptr);
  EXPECT_EQ(a.live, 0);
}

TEST(Vector, BadAccessIsReportedAndStaysInside) {
  CapturingLogger logger;
  SystemAllocator a;
  Vector<uint64_t> v(&a);
  EXPECT_TRUE(v.push_back(7));
  uint64_t& bad = v.at(1);
  EXPECT_TRUE(logger.saw("Assertion failed: i < mSize"));
  EXPECT_TRUE(&bad < v.mData || &bad >= v.mData + v.mCapacity);
  bad = 99;  // writes go to the scratch element, never the block
  EXPECT_EQ(v[0], 7u);
  Vector<uint64_t> empty(&a);
  empty.back();
  EXPECT_TRUE(logger.saw("Assertion failed: mSize > 0"));
  // A scratch String reads as empty and refuses to allocate (it has no allocator).
  Vector<String> strings(&a);
  String& s = strings.at(0);
  EXPECT_STREQ(s.c_str(), "");
  s.assign("abc");
  EXPECT_STREQ(s.c_str(), "");
}

// Each thread has its own scratch element: a bad access on one thread never hands out the element that
// another thread is writing through.
TEST(Vector, BadAccessScratchIsPerThread) {
  CapturingLogger quiet(0);
  SystemAllocator a;
  Vector<uint64_t> v(&a);
  uint64_t* mine = &v.at(5);
  *mine = 11;
  uint64_t* theirs = nullptr;
  uint64_t seenByThem = 1;
  std::thread other([&] {
    theirs = &v.at(5);
    seenByThem = *theirs;  // handed out zeroed, whatever this thread's scratch holds
    *theirs = 22;
  });
  other.join();
  EXPECT_NE(mine, theirs);
  EXPECT_EQ(seenByThem, 0u);
  EXPECT_EQ(*mine, 11u);
}

TEST(Vector, Erase) {
  CapturingLogger logger;
  SystemAllocator a;
  Vector<int> v(&a);
  for (int x : {1, 2, 3}) EXPECT_TRUE(v.push_back(x));
  int* p = v.erase(v.mData);
  EXPECT_EQ(p, v.mData);
  ASSERT_EQ(v.mSize, 2u);
  EXPECT_EQ(v[0], 2);
  EXPECT_EQ(v[1], 3);
  int outside = 0;
  v.erase(&outside);
  v.erase(v.mData + 2);  // one past the elements
  EXPECT_EQ(logger.count("Trying to remove outside vector."), 2u);
  EXPECT_EQ(v.mSize, 2u);
  v.erase(v.mData + 1);
  ASSERT_EQ(v.mSize, 1u);
  EXPECT_EQ(v[0], 2);
}

TEST(Vector, StringElementsBoundToTheVectorsAllocator) {
  CountingAllocator a;
  {
    Vector<String> v(&a);
    EXPECT_TRUE(v.resize(3));
    for (const String& s : v) {
      EXPECT_EQ(s.mAllocator, &a);
      EXPECT_STREQ(s.c_str(), "");
    }
    v[0].assign("first");
    for (int i = 0; i < 40; ++i) EXPECT_TRUE(v.push_back(String(&a, "relocated many times")));  // bytewise moves
    EXPECT_STREQ(v[0].c_str(), "first");
    EXPECT_STREQ(v[42].c_str(), "relocated many times");
    EXPECT_TRUE(v.push_back(v[0]));  // a reference into the block being grown
    EXPECT_STREQ(v.back().c_str(), "first");
  }
  EXPECT_EQ(a.live, 0);
}

TEST(Vector, CopiesAreDeepAndMovesTransfer) {
  CountingAllocator a;
  {
    Vector<String> v(&a);
    EXPECT_TRUE(v.push_back(String(&a, "x")));
    Vector<String> copy(v);
    copy[0].assign("changed");
    EXPECT_STREQ(v[0].c_str(), "x");
    Vector<String> moved(std::move(v));
    EXPECT_EQ(v.mData, nullptr);
    EXPECT_EQ(v.mSize, 0u);
    EXPECT_STREQ(moved[0].c_str(), "x");
    copy = moved;
    EXPECT_STREQ(copy[0].c_str(), "x");
    copy = std::move(moved);
    EXPECT_STREQ(copy[0].c_str(), "x");
  }
  EXPECT_EQ(a.live, 0);
}

TEST(Vector, AllocationFailureKeepsOldStorage) {
  CountingAllocator a;
  Vector<int> v(&a);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(v.push_back(i));
  a.failNext = 1;
  EXPECT_FALSE(v.push_back(10));
  EXPECT_EQ(v.mSize, 10u);
  EXPECT_EQ(v.mCapacity, 10u);
  a.failAbove = 1000;
  EXPECT_FALSE(v.resize(0xFFFFFFF0u));
  EXPECT_EQ(v.mSize, 10u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(v[i], i);
  Vector<int> failedSized(&a, 1000000);
  EXPECT_EQ(failedSized.mSize, 0u);
  EXPECT_EQ(failedSized.mData, nullptr);
}

// Growing calls must have their result used; the two that cannot fail report nothing: shrink only drops
// elements, and reserve is a hint (a refused reservation leaves the vector as it was and later growth checks).
TEST(Vector, ShrinkAndReserveNeverFailAndNeverMoveElements) {
  CountingAllocator a;
  Vector<String> v(&a);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(v.push_back(String(&a, "kept past a shrink")));
  const String* data = v.data();
  v.shrink(7);  // at or above the size: nothing changes
  EXPECT_EQ(v.size(), 5u);
  v.shrink(2);
  EXPECT_EQ(v.size(), 2u);
  EXPECT_EQ(v.data(), data);
  EXPECT_EQ(a.live, 3);  // the block and the two strings left
  EXPECT_STREQ(v[1].c_str(), "kept past a shrink");

  Vector<int> r(&a);
  r.reserve(100);
  EXPECT_EQ(r.capacity(), 100u);
  r.reserve(50);  // never shrinks
  EXPECT_EQ(r.capacity(), 100u);
  a.failNext = 1;
  r.reserve(200);  // refused: nothing changes
  EXPECT_EQ(r.capacity(), 100u);
  EXPECT_EQ(r.size(), 0u);
}

}  // namespace
}  // namespace qor
