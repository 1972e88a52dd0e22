// Tests of String: construction sizes, assign/append/resize/extend, self-references, the shared empty
// text, and allocation failure.
#include "core/str.h"

#include <gtest/gtest.h>

#include "core/testing/counting_allocator.h"

namespace qor {
namespace {

using testing::CountingAllocator;

TEST(String, ConstructionSizes) {
  SystemAllocator a;
  String s(&a, "abcdef", 3);
  EXPECT_EQ(s.mBuffer.mSize, 4u);
  EXPECT_EQ(s.mBuffer.mCapacity, 10u);
  EXPECT_STREQ(s.c_str(), "abc");
  String longer(&a, "0123456789abcdef", 16);
  EXPECT_EQ(longer.mBuffer.mCapacity, 17u);
  String empty(&a, "abc", 0);
  EXPECT_EQ(empty.mBuffer.mData, nullptr);
  ASSERT_NE(empty.c_str(), nullptr);
  EXPECT_STREQ(empty.c_str(), "");
  EXPECT_EQ(empty.c_str(), String(&a).c_str());  // one shared empty buffer
}

TEST(String, AssignAndAppend) {
  SystemAllocator a;
  String s(&a, "abc");
  s.append("de");
  EXPECT_STREQ(s.c_str(), "abcde");
  EXPECT_EQ(s.mBuffer.mSize, 6u);
  const uint32_t capacity = s.mBuffer.mCapacity;
  s.assign("");
  EXPECT_EQ(s.mBuffer.mSize, 0u);
  EXPECT_EQ(s.mBuffer.mCapacity, capacity);
  s.append("xyz");
  EXPECT_STREQ(s.c_str(), "xyz");
  s.append(nullptr);
  EXPECT_STREQ(s.c_str(), "xyz");
  String other(&a, "a much longer text than before");
  s.assign(other);
  EXPECT_STREQ(s.c_str(), "a much longer text than before");
  s.append(s.c_str());  // appending itself while the buffer grows
  EXPECT_STREQ(s.c_str(), "a much longer text than beforea much longer text than before");
  s.assign(s.c_str() + 2);  // assigning a piece of itself
  EXPECT_STREQ(s.c_str(), "much longer text than beforea much longer text than before");
  s.assign(nullptr);
  EXPECT_STREQ(s.c_str(), "");
  EXPECT_TRUE(s == "");
}

TEST(String, ResizeAndExtend) {
  SystemAllocator a;
  String s(&a);
  char* end = s.resize(5);
  EXPECT_EQ(*end, 0);
  EXPECT_EQ(end - s.c_str(), 5);
  EXPECT_EQ(s.mBuffer.mSize, 6u);
  std::memcpy(s.data(), "hello", 5);
  char* tail = s.extend(3);
  EXPECT_EQ(tail - s.c_str(), 8);
  std::memcpy(tail - 3, "!!!", 3);
  EXPECT_STREQ(s.c_str(), "hello!!!");
  String fresh(&a);
  char* t = fresh.extend(2);
  EXPECT_EQ(fresh.c_str()[0], 0);
  EXPECT_EQ(t - fresh.c_str(), 2);
}

TEST(String, CopyMoveAndRelease) {
  CountingAllocator a;
  {
    String s(&a, "text");
    String copy(s);
    EXPECT_NE(copy.c_str(), s.c_str());
    EXPECT_TRUE(copy == s);
    String moved(std::move(s));
    EXPECT_STREQ(moved.c_str(), "text");
    EXPECT_STREQ(s.c_str(), "");
    copy = moved;
    moved = std::move(copy);
    EXPECT_STREQ(moved.c_str(), "text");
  }
  EXPECT_EQ(a.live, 0);
}

TEST(String, AllocationFailureKeepsText) {
  CountingAllocator a;
  String s(&a, "short");
  a.failNext = 1;
  s.append(" and a much longer tail");
  EXPECT_STREQ(s.c_str(), "short");
  a.failNext = 1;
  s.assign("another text that needs to grow");
  EXPECT_STREQ(s.c_str(), "short");
  a.failNext = 1;
  char* end = s.resize(100);
  EXPECT_EQ(end, s.c_str() + 5);
  EXPECT_STREQ(s.c_str(), "short");
}

// A text whose size with its terminator would not fit 32 bits is refused whole, before a byte of it is read
// (the source here is far shorter than the length claimed) and without touching the string.
TEST(String, LengthsBeyondTheLimitAreRefused) {
  CountingAllocator a;
  const char source[] = "xyz";
  String kept(&a, "abc");
  EXPECT_FALSE(kept.assign(source, 0xFFFFFFFFu));
  EXPECT_STREQ(kept.c_str(), "abc");
  String empty(&a);
  EXPECT_FALSE(empty.assign(source, 0xFFFFFFFFu));
  EXPECT_EQ(empty.mBuffer.mData, nullptr);
  EXPECT_STREQ(empty.c_str(), "");
  String constructed(&a, source, 0xFFFFFFFFu);
  EXPECT_STREQ(constructed.c_str(), "");
  EXPECT_EQ(a.live, 1);  // only "abc" holds storage
  EXPECT_TRUE(kept.assign(source, 3));  // the limit itself is kMaxStringLength; ordinary lengths still work
  EXPECT_STREQ(kept.c_str(), "xyz");
  EXPECT_EQ(kMaxStringLength, 0xFFFFFFFEu);
}

}  // namespace
}  // namespace qor
