// Tests of the hash functions: published MurmurHash64A values, the inlined 8-byte form, the key mixes and
// the bucket examples of the engine's maps.
#include "core/hash.h"

#include <gtest/gtest.h>

#include <random>

namespace qor {
namespace {

// Each case is compared with a stored 64-bit result, covering empty input, non-zero seeds and
// bytes of 0x80 and above.
TEST(Hash, MurmurHash64AVectors) {
  const struct { const char* data; int32_t length; uint64_t seed; uint64_t expected; } cases[] = {
      {"", 0, 0, 0x0},
      {"a", 1, 0, 0x071717d2d36b6b11ull},
      {"abc", 3, 0, 0x9cc9c33498a95efbull},
      {"abcdefgh", 8, 0, 0xafdb0257ff41aa98ull},
      {"The quick brown fox jumps over the lazy dog", 43, 0, 0x5589ca33042a861bull},
      {"abc", 3, 666, 0xb88e2641267c77d3ull},
      {"\xff\x80\x01", 3, 0x123456789abcdef0ull, 0xb9ec6e5cba55fa1bull},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(murmur_hash64a(c.data, c.length, c.seed), c.expected) << c.data;
    // The high32 form takes no seed and must equal the top 32 bits of the seed-0 hash.
    EXPECT_EQ(murmur_hash64a_high32(c.data, c.length), uint32_t(murmur_hash64a(c.data, c.length, 0) >> 32));
  }
}

TEST(Hash, EightByteKeyMatchesTheByteForm) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 1000; ++i) {
    // Keys 0, 1 and 2 are checked first, then random ones; hashing the uint64_t must equal hashing
    // its 8 bytes as they lie in memory.
    const uint64_t key = i < 3 ? uint64_t(i) : rng();
    EXPECT_EQ(Hash64Key{}(key), murmur_hash64a_high32(&key, 8)) << key;
  }
}

TEST(Hash, KeyMixes) {
  // Zero hashes to zero in both mixes.
  EXPECT_EQ(Hash32Key{}(0), 0u);
  EXPECT_EQ(Hash32Key{}(1), ((0x5bd1e995u ^ (0x5bd1e995u >> 24)) * 0x5bd1e995u));
  EXPECT_EQ(hash_u32(0), 0u);
  uint32_t x = 1;
  // Reference for hash_u32(1), step by step with 32-bit wraparound.
  x *= 1025; x ^= x >> 6; x *= 9; x ^= x >> 11; x *= 32769;
  EXPECT_EQ(hash_u32(1), x);
}

TEST(Hash, BucketExamples) {
  // Fixed buckets in a 19-bucket map, the size a map takes at its first insertion.
  EXPECT_EQ(Hash64Key{}(0) % 19, 5u);
  EXPECT_EQ(HashText32{}("abc") % 19, 9u);
  EXPECT_EQ(HashText64{}("abc") % 19, 1u);
  SystemAllocator a;
  const String abc(&a, "abc");
  EXPECT_EQ(HashText32{}(abc), HashText32{}("abc"));
  EXPECT_EQ(HashText64{}(abc), HashText64{}("abc"));
  const String empty(&a);
  // An empty String and a null pointer both hash like zero bytes with seed 0.
  EXPECT_EQ(HashText64{}(empty), murmur_hash64a("", 0, 0));
  EXPECT_EQ(HashText64{}(static_cast<const char*>(nullptr)), murmur_hash64a("", 0, 0));
}

}  // namespace
}  // namespace qor
