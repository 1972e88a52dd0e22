// Tests of the system allocator: header sizes, alignment, reallocation keeping contents, bad alignments
// and requests too large to represent.
#include <gtest/gtest.h>

#include <cstring>

#include "core/allocator.h"
#include "core/testing/test_logger.h"

namespace qor {
namespace {

TEST(SystemAllocator, SizesIncludeTheHeader) {
  SystemAllocator a;
  // Each expected total is the size plus a header of the larger of the alignment and 16 bytes: 100
  // at 64 gives 164, while 10 at 8 gives 26 because the header never drops below 16.
  const struct { uint64_t size; uint32_t alignment; uint64_t total; } cases[] = {
      {100, 64, 164}, {10, 8, 26}, {1, 16, 17}, {1, 256, 257}, {4096, 4096, 8192}};
  for (const auto& c : cases) {
    void* p = a.allocate(c.size, c.alignment);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % c.alignment, 0u) << c.alignment;
    EXPECT_EQ(a.allocation_size(p), c.total) << c.size << "/" << c.alignment;
    a.deallocate(p);
  }
}

TEST(SystemAllocator, ZeroSizeAndNullPointer) {
  SystemAllocator a;
  // A zero-size request gets no block, and a null pointer reallocated to size zero must also
  // answer null.
  EXPECT_EQ(a.allocate(0, 8), nullptr);
  a.deallocate(nullptr);
  EXPECT_EQ(a.reallocate(nullptr, 0, 8), nullptr);
}

TEST(SystemAllocator, NonPowerOfTwoAlignmentIsReportedAndServed) {
  testing::CapturingLogger logger;
  SystemAllocator a;
  // Alignment 3 is reported through the logger, then rounded up to 4, the next power of two, so
  // the block must still be 4-aligned.
  void* p = a.allocate(10, 3);
  EXPECT_TRUE(logger.saw("System allocator: Non power of two alignment not allowed."));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 4, 0u);
  a.deallocate(p);
}

TEST(SystemAllocator, ReallocationKeepsContentsAcrossAlignments) {
  SystemAllocator a;
  auto* p = static_cast<uint8_t*>(a.allocate(100, 8));
  for (int i = 0; i < 100; ++i) p[i] = static_cast<uint8_t>(i);
  const uint32_t alignments[] = {256, 16, 4096, 8};
  for (uint32_t alignment : alignments) {
    // Each step copies the smaller of the old usable size and 1000 bytes, so the 100 bytes written
    // before the loop must survive every alignment change.
    p = static_cast<uint8_t*>(a.reallocate(p, 1000, alignment));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignment, 0u);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(p[i], i) << "alignment " << alignment;
  }
  p = static_cast<uint8_t*>(a.reallocate(p, 10, 8));  // shrinking keeps the first bytes
  for (int i = 0; i < 10; ++i) ASSERT_EQ(p[i], i);
  // 10 usable bytes plus the 16-byte minimum header give 26.
  EXPECT_EQ(a.allocation_size(p), 26u);
  // Size zero on a live pointer still yields a new block holding only the 16-byte header, unlike
  // allocate(0).
  p = static_cast<uint8_t*>(a.reallocate(p, 0, 8));  // header-only block
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(a.allocation_size(p), 16u);
  a.deallocate(p);
}

TEST(SystemAllocator, HugeRequestsFailCleanly) {
  SystemAllocator a;
  // Adding the 16-byte header to UINT64_MAX - 4 would wrap, and UINT64_MAX / 2 plus the header
  // exceeds PTRDIFF_MAX, so both are refused before the heap is asked.
  EXPECT_EQ(a.allocate(UINT64_MAX - 4, 16), nullptr);
  EXPECT_EQ(a.allocate(UINT64_MAX / 2, 16), nullptr);
  void* p = a.allocate(8, 8);
  EXPECT_EQ(a.reallocate(p, UINT64_MAX - 1, 8), nullptr);  // old block stays valid
  // 8 bytes plus the 16-byte header.
  EXPECT_EQ(a.allocation_size(p), 24u);
  a.deallocate(p);
}

TEST(Allocator, NewAndDeleteObject) {
  SystemAllocator a;
  struct Probe { explicit Probe(int* c) : counter(c) { ++*counter; } ~Probe() { --*counter; } int* counter; };
  int live = 0;
  Probe* p = new_object<Probe>(&a, &live);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(live, 1);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
  delete_object(&a, p);
  EXPECT_EQ(live, 0);
  EXPECT_EQ(new_object<Probe>(nullptr, &live), nullptr);
}

}  // namespace
}  // namespace qor
