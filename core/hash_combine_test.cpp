// Tests of key mixing: FNV-1a reference vectors, pinned combined keys (they may be stored, so they must not
// drift), order dependence, and the refusal of null data with a size.
#include "core/hash_combine.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/testing/test_logger.h"

namespace qor {
namespace {

TEST(HashCombine, FnvReferenceVectors) {
  const struct { const char* text; uint64_t expected; } cases[] = {
      {"", 0xcbf29ce484222325ull}, {"a", 0xaf63dc4c8601ec8cull}, {"foobar", 0x85944171f73967e8ull}};
  for (const auto& c : cases) EXPECT_EQ(fnv1a64_bytes(c.text, std::strlen(c.text)), c.expected) << c.text;
  const unsigned char high[] = {0xFF, 0x80};  // bytes above 127 are taken unsigned
  EXPECT_EQ(fnv1a64_bytes(high, 2), ((0xcbf29ce484222325ull ^ 0xFF) * 0x100000001b3ull ^ 0x80) * 0x100000001b3ull);
}

TEST(HashCombine, PinnedKeys) {
  const struct { uint64_t a, b, expected; } cases[] = {
      {0, 0, 0x5e64b8bbcd0fec0aull},
      {1, 0, 0x7a2fffa9f7a994b1ull},
      {0, 1, 0xbf5e73acf818ba75ull},
      {0x0123456789abcdefull, 0xfedcba9876543210ull, 0xf9dff8eaaa849d8eull},
      {0xffffffffffffffffull, 42, 0x584e19d06abee8caull},
  };
  for (const auto& c : cases) EXPECT_EQ(hash_combine(c.a, c.b), c.expected) << std::hex << c.a << " " << c.b;
  EXPECT_EQ(hash_combine_step(0x46ff71eba764b5daull, 12345), 0x100df34f825a598dull);
  EXPECT_EQ(hash_combine(7, 9), hash_combine_step(hash_combine_step(0, 7), 9));
  EXPECT_NE(hash_combine(7, 9), hash_combine(9, 7));
}

TEST(HashCombine, NullDataWithASizeIsRefused) {
  testing::CapturingLogger logger;
  EXPECT_EQ(fnv1a64_bytes(nullptr, 0), 0xcbf29ce484222325ull);
  EXPECT_TRUE(logger.messages.empty());
  EXPECT_EQ(fnv1a64_bytes(nullptr, 4), 0xcbf29ce484222325ull);
  EXPECT_TRUE(logger.saw("fnv1a64_bytes: null data with a non-zero size."));
}

}  // namespace
}  // namespace qor
