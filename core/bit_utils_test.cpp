// Tests of the bit utilities: tables of cases for each function (including the chosen results for 0), and
// the Morton spread against a bit-by-bit reference on random words. Most cases are also checked at compile
// time, since the functions are constexpr.
#include "core/bit_utils.h"

#include <gtest/gtest.h>

#include <random>

namespace qor {
namespace {

// align_up(13, 8) is (13 + 7) & ~7 = 16, ceil_log2(5) is highest_bit_index(4) + 1 = 3, and
// morton_spread3(2) moves bit 1 to bit 3, giving 8. A failure here stops the build rather than a
// test run.
static_assert(align_up(13, 8) == 16 && ceil_log2(5) == 3 && morton_spread3(2) == 8);
static_assert(count_trailing_zeros(uint32_t{0}) == 32 && count_trailing_zeros(uint64_t{0}) == 64);
static_assert(highest_bit_index(uint32_t{0}) == 0xFFFFFFFFu && highest_bit_index(uint64_t{0}) == 0xFFFFFFFFu);

TEST(BitUtils, AlignUp) {
  // For {0x7FFFFFFF, 0x80000000}: 0x7FFFFFFF + 0x7FFFFFFF = 0xFFFFFFFE, masked to 0x80000000. For
  // 0xFFFFFFF0 to 16, the sum 0xFFFFFFFF masks back to 0xFFFFFFF0, so an aligned value near the
  // top does not wrap.
  const struct { uint32_t value, alignment, expected; } cases[] = {
      {13, 8, 16}, {16, 8, 16}, {0, 16, 0}, {1, 16, 16}, {17, 16, 32}, {5, 1, 5},
      {0x7FFFFFFF, 0x80000000u, 0x80000000u}, {0xFFFFFFF0u, 16, 0xFFFFFFF0u}};
  for (const auto& c : cases)
    EXPECT_EQ(align_up(c.value, c.alignment), c.expected) << c.value << " to " << c.alignment;
}

TEST(BitUtils, IsPowerOfTwo) {
  const struct { uint32_t x; bool expected; } cases[] = {
      {0, true}, {1, true}, {2, true}, {3, false}, {64, true}, {96, false},
      {0x80000000u, true}, {0xFFFFFFFFu, false}};
  for (const auto& c : cases) EXPECT_EQ(is_power_of_two(c.x), c.expected) << c.x;
}

TEST(BitUtils, CountTrailingZeros) {
  // Each word is also checked truncated to 32 bits. 0x8000000000000000 truncates to 0, so it gives
  // 32 there but 63 in full.
  const struct { uint64_t x; uint32_t expected32, expected64; } cases[] = {
      {1, 0, 0}, {8, 3, 3}, {12, 2, 2}, {0x80000000u, 31, 31}, {0xFFFFFFFFu, 0, 0},
      {0x100000000ull, 32, 32}, {0x8000000000000000ull, 32, 63}, {0, 32, 64}};
  for (const auto& c : cases) {
    EXPECT_EQ(count_trailing_zeros(static_cast<uint32_t>(c.x)), c.expected32) << std::hex << c.x;
    EXPECT_EQ(count_trailing_zeros(c.x), c.expected64) << std::hex << c.x;
  }
}

TEST(BitUtils, HighestBitIndex) {
  // 0x100000001 truncates to 1, whose highest bit is 0, while the full word's highest bit is 32.
  const struct { uint64_t x; uint32_t expected32, expected64; } cases[] = {
      {1, 0, 0}, {2, 1, 1}, {3, 1, 1}, {0x80000000u, 31, 31}, {0xFFFFFFFFu, 31, 31},
      {0x100000001ull, 0, 32}, {0xFFFFFFFFFFFFFFFFull, 31, 63}, {0, 0xFFFFFFFFu, 0xFFFFFFFFu}};
  for (const auto& c : cases) {
    EXPECT_EQ(highest_bit_index(static_cast<uint32_t>(c.x)), c.expected32) << std::hex << c.x;
    EXPECT_EQ(highest_bit_index(c.x), c.expected64) << std::hex << c.x;
  }
}

TEST(BitUtils, CeilLog2) {
  // 0 takes the n <= 1 branch, so n - 1 never wraps. 0x80000001 gives
  // highest_bit_index(0x80000000) + 1 = 32.
  const struct { uint32_t n, expected; } cases[] = {
      {0, 0}, {1, 0}, {2, 1}, {3, 2}, {4, 2}, {5, 3}, {1024, 10}, {1025, 11},
      {0x80000000u, 31}, {0x80000001u, 32}, {0xFFFFFFFFu, 32}};
  for (const auto& c : cases) EXPECT_EQ(ceil_log2(c.n), c.expected) << c.n;
}

TEST(BitUtils, Popcount) {
  // 0xFFFFFFFF00000001 truncates to 1, giving one bit, while the full word has 32 + 1 = 33.
  const struct { uint64_t x; uint32_t expected32, expected64; } cases[] = {
      {0, 0, 0}, {1, 1, 1}, {0xF0F0, 8, 8}, {0xFFFFFFFFu, 32, 32},
      {0xFFFFFFFF00000001ull, 1, 33}, {0xFFFFFFFFFFFFFFFFull, 32, 64}};
  for (const auto& c : cases) {
    EXPECT_EQ(popcount(static_cast<uint32_t>(c.x)), c.expected32) << std::hex << c.x;
    EXPECT_EQ(popcount(c.x), c.expected64) << std::hex << c.x;
  }
}

TEST(BitUtils, ByteSwapAndBitSelect) {
  EXPECT_EQ(byte_swap64(0x0102030405060708ull), 0x0807060504030201ull);
  EXPECT_EQ(byte_swap64(0x00000000000000FFull), 0xFF00000000000000ull);
  EXPECT_EQ(byte_swap64(byte_swap64(0x123456789ABCDEF0ull)), 0x123456789ABCDEF0ull);

  // In the last case the mask keeps the low nibble of each byte of a (0x0A0A0A0A) and the high
  // nibble of b (0x50505050); these OR to 0x5A5A5A5A.
  const struct { uint32_t mask, a, b, expected; } cases[] = {
      {0xFFFFFFFFu, 0x12345678, 0x9ABCDEF0u, 0x12345678},
      {0, 0x12345678, 0x9ABCDEF0u, 0x9ABCDEF0u},
      {0xFFFF0000u, 0x12345678, 0x9ABCDEF0u, 0x1234DEF0},
      {0x0F0F0F0F, 0xAAAAAAAAu, 0x55555555, 0x5A5A5A5A}};
  for (const auto& c : cases) EXPECT_EQ(bit_select(c.mask, c.a, c.b), c.expected) << std::hex << c.mask;
}

// Bit i of the low 21 bits to bit 3i, one bit at a time.
uint64_t reference_spread3(uint32_t x) {
  uint64_t r = 0;
  // The bit is widened to 64 bits before the shift, since 3 * i reaches 60.
  for (uint32_t i = 0; i < 21; ++i) r |= uint64_t{(x >> i) & 1u} << (3 * i);
  return r;
}

TEST(BitUtils, MortonSpread3) {
  // 0x200000 is bit 21, outside the low 21 bits, so it spreads to 0. For the same reason,
  // 0xFFFFFFFF matches 0x1FFFFF.
  const struct { uint32_t x; uint64_t expected; } cases[] = {
      {0, 0}, {1, 1}, {2, 8}, {3, 9}, {0x100000, 1ull << 60}, {0x10000, 1ull << 48},
      {0x1FFFFF, 0x1249249249249249ull}, {0xFFFFFFFFu, 0x1249249249249249ull}, {0x200000, 0}};
  for (const auto& c : cases) EXPECT_EQ(morton_spread3(c.x), c.expected) << std::hex << c.x;

  // The fixed seed draws the same 2000 words each run, so a failure reproduces, and ASSERT stops
  // at the first mismatching word.
  std::mt19937 random(1234);
  for (int i = 0; i < 2000; ++i) {
    const uint32_t x = random();
    ASSERT_EQ(morton_spread3(x), reference_spread3(x)) << std::hex << x;
  }
}

}  // namespace
}  // namespace qor
