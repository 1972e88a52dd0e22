// Bit manipulation on 32- and 64-bit words: alignment, bit scans, population count, byte swap, bit select
// and the 3-D Morton spread. Header-only and constexpr; each scan, count and swap is one compiler builtin,
// so it compiles to one instruction where the processor has one (tzcnt/bsf, lzcnt/bsr, popcnt, bswap).
// For 0, which has no set bit, `count_trailing_zeros` answers the word width (32 or 64) and
// `highest_bit_index` answers 0xFFFFFFFF ("no index", so highest_bit_index(0) + 1 is 0).
#pragma once

#include <cstdint>

namespace qor {

// Rounds value up to a multiple of alignment, which must be a power of two. Wraps past 0xFFFFFFFF.
constexpr uint32_t align_up(uint32_t value, uint32_t alignment) {
  return (value + alignment - 1) & ~(alignment - 1);
}

// True when at most one bit is set (so also true for 0).
constexpr bool is_power_of_two(uint32_t x) { return (x & (x - 1)) == 0; }

// Index of the lowest set bit; 32 for 0.
constexpr uint32_t count_trailing_zeros(uint32_t x) {
  return x == 0 ? 32u : static_cast<uint32_t>(__builtin_ctz(x));
}
// Index of the lowest set bit; 64 for 0.
constexpr uint32_t count_trailing_zeros(uint64_t x) {
  return x == 0 ? 64u : static_cast<uint32_t>(__builtin_ctzll(x));
}

// Index of the highest set bit; 0xFFFFFFFF for 0.
constexpr uint32_t highest_bit_index(uint32_t x) {
  return x == 0 ? 0xFFFFFFFFu : 31u - static_cast<uint32_t>(__builtin_clz(x));
}
// Index of the highest set bit; 0xFFFFFFFF for 0.
constexpr uint32_t highest_bit_index(uint64_t x) {
  return x == 0 ? 0xFFFFFFFFu : 63u - static_cast<uint32_t>(__builtin_clzll(x));
}

// Bits needed to hold n - 1, i.e. the smallest k with 2^k >= n; 0 for n <= 1.
constexpr uint32_t ceil_log2(uint32_t n) { return n <= 1 ? 0u : highest_bit_index(n - 1) + 1; }

constexpr uint32_t popcount(uint32_t x) { return static_cast<uint32_t>(__builtin_popcount(x)); }
constexpr uint32_t popcount(uint64_t x) { return static_cast<uint32_t>(__builtin_popcountll(x)); }

// Byte order reversed.
constexpr uint64_t byte_swap64(uint64_t x) { return __builtin_bswap64(x); }

// Bits of a where mask is set, bits of b elsewhere.
constexpr uint32_t bit_select(uint32_t mask, uint32_t a, uint32_t b) { return (mask & a) | (b & ~mask); }

// One component of a 3-D Morton code: bit i of the low 21 bits moves to bit 3i; higher bits are ignored.
constexpr uint64_t morton_spread3(uint32_t value) {
  uint64_t x = value & 0x1FFFFFu;
  x = (x | x << 16) & 0x3F0000FFFFull;
  x = (x | x << 16) & 0x3F0000FF0000FFull;
  x = (x | x << 8) & 0x300F00F00F00F00Full;
  x = (x | x << 4) & 0x30C30C30C30C30C3ull;
  x = (x | x << 2) & 0x9249249249249249ull;
  return x;
}

}  // namespace qor
