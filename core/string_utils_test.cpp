// Tests of the text helpers: the UTF-8 cuts of bounded append and copy (with guard bytes past the buffer
// size, and exact-size heap buffers so the sanitizer sees any read or write past them), the UTF-16 forms,
// the searches as tables, and ASCII-only case mapping under a UTF-8 locale.
#include "core/string_utils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>

#include "core/testing/test_logger.h"

namespace qor {
namespace {

using testing::CapturingLogger;

// Fill byte for everything past the bound, so any write at or past `size` shows up as a changed
// guard.
constexpr char kGuard = '#';
// Larger than every case's `size`, so guard bytes always remain after the bound.
constexpr uint32_t kArray = 32;

// Every byte of [from, to) is zero.
bool all_zero(const char* bytes, uint32_t from, uint32_t to) {
  // An empty range (from == to) counts as all zero.
  for (uint32_t i = from; i < to; ++i)
    if (bytes[i] != 0) return false;
  return true;
}

// One append: the text already in the buffer, the appended text, the bound passed in, and the
// expected result.
struct AppendCase {
  const char* initial;
  const char* source;
  uint32_t size;
  const char* expected;
};

// Each case starts with `initial` in a 32-byte stack buffer and appends `source` with bound
// `size`. For the euro case the room after "abcde" is 3 bytes: strncpy writes E2 82 AC, then the
// cut clears AC and 82 as continuation bytes and clears the lead byte E2 where the walk stops,
// leaving "abcde".
TEST(StringUtils, AppendCutsWholeUtf8Characters) {
  const AppendCase cases[] = {
      {"abcde", "\xC3\xA9", 8, "abcde\xC3\xA9"},          // 2-byte character and terminator fit exactly
      {"abcde", "\xC3\xA9x", 8, "abcde\xC3\xA9"},         // the byte after it gives way to the terminator
      {"abcde", "\xE2\x82\xAC", 8, "abcde"},              // 3-byte character leaves no terminator room
      {"abcde", "xyz", 8, "abcdexy"},                     // last ASCII byte dropped for the terminator
      {"abcde", "xy", 8, "abcdexy"},
      {"", "hello", 4, "hel"},
      {"ab", "", 4, "ab"},
      {"ab", nullptr, 4, "ab"},
      {"abc", "d", 4, "abc"},                             // one byte of room: only the terminator
      {"a", "\xF0\x9F\x98\x80", 4, "a"},                  // 4-byte character cut after 3 bytes
      {"a", "\xF0\x9F\x98\x80", 6, "a\xF0\x9F\x98\x80"},
      {"ab", "\xC3\xA9\xC3\xA9", 5, "ab\xC3\xA9"},        // a lone lead byte at the end is dropped
      {"\xC3\xA9", "ab", 6, "\xC3\xA9" "ab"},
  };
  for (const AppendCase& c : cases) {
    SCOPED_TRACE(std::string(c.initial) + " + " + (c.source ? c.source : "(null)") + " in " +
                 std::to_string(c.size));
    CapturingLogger logger;
    char buffer[kArray];
    // The guard fills the whole array first; strcpy then overwrites only the initial text and its
    // terminator.
    std::memset(buffer, kGuard, sizeof(buffer));
    std::strcpy(buffer, c.initial);
    string_append(buffer, c.source, c.size);
    EXPECT_STREQ(buffer, c.expected);
    // Bytes from the text's end up to `size` must be zero, from strncpy's padding and the cut's
    // clearing.
    EXPECT_TRUE(all_zero(buffer, static_cast<uint32_t>(std::strlen(buffer)), c.size));
    // ASSERT stops the case at the first overwritten guard byte rather than reporting every later
    // one.
    for (uint32_t i = c.size; i < kArray; ++i) ASSERT_EQ(buffer[i], kGuard) << "byte " << i;
    // A successful append logs nothing; only the full-buffer case reports.
    EXPECT_TRUE(logger.messages.empty());
  }
}

TEST(StringUtils, AppendToFullBufferReportsAndLeavesItUnchanged) {
  CapturingLogger logger;
  // Exactly `size` bytes and no terminator inside: measuring must stop at the end of the buffer.
  const uint32_t size = 8;
  // No terminator within the 8 bytes, so the bounded measure returns 8, which equals `size` and
  // fails the check.
  std::unique_ptr<char[]> buffer(new char[size]);
  std::memcpy(buffer.get(), "abcdefgh", size);
  string_append(buffer.get(), "xyz", size);
  EXPECT_EQ(std::memcmp(buffer.get(), "abcdefgh", size), 0);
  ASSERT_EQ(logger.messages.size(), 1u);
  EXPECT_EQ(logger.messages[0].text, "Target string is too long.");
  // The report goes through the assertion path, so it carries the assert tag at error level.
  EXPECT_EQ(logger.messages[0].tag, kAssertTag);
  EXPECT_EQ(logger.messages[0].level, ELogLevel::Error);

  logger.clear();
  // With size 0 the measure returns 0, and 0 < 0 fails, so this is reported as too long as well.
  string_append(buffer.get(), "xyz", 0);
  EXPECT_TRUE(logger.saw("Target string is too long."));
  EXPECT_EQ(std::memcmp(buffer.get(), "abcdefgh", size), 0);
}

// Example: "a\xC3\xA9" in 3 bytes copies all three, the cut clears A9 and then C3, and only "a"
// remains.
TEST(StringUtils, CopyCutsWholeUtf8Characters) {
  const struct { const char* source; uint32_t size; const char* expected; } cases[] = {
      {"0123456789", 4, "012"},
      {"abc", 4, "abc"},
      {"abc", 3, "ab"},
      {"\xC3\xA9", 2, ""},
      {"\xC3\xA9", 3, "\xC3\xA9"},
      {"a\xC3\xA9", 3, "a"},
      {"\xE2\x82\xAC", 3, ""},
      {"\xE2\x82\xAC", 4, "\xE2\x82\xAC"},
      {"x\xE2\x82\xAC", 4, "x"},
      {"", 1, ""},
      {"abc", 1, ""},
      {nullptr, 4, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.source ? c.source : "(null)") + " in " + std::to_string(c.size));
    // Exact-size heap destination filled with garbage: nothing may be read or written past it.
    std::unique_ptr<char[]> destination(new char[c.size]);
    std::memset(destination.get(), kGuard, c.size);
    string_copy(destination.get(), c.source, c.size);
    EXPECT_STREQ(destination.get(), c.expected);
    // The expected text's length marks where the zero run must begin, up to the end of the block.
    EXPECT_TRUE(all_zero(destination.get(), static_cast<uint32_t>(std::strlen(c.expected)), c.size));
  }
}

TEST(StringUtils, CopyOfSizeZeroWritesNothing) {
  char destination[4] = {'a', 'b', 'c', 'd'};
  // Size 0 returns before the destination is checked or touched.
  string_copy(destination, "xyz", 0);
  EXPECT_EQ(std::memcmp(destination, "abcd", 4), 0);
}

TEST(StringUtils, NullDestinationIsReported) {
  CapturingLogger logger;
  string_copy(nullptr, "abc", 4);
  string_append(nullptr, "abc", 4);
  wstring_copy(nullptr, u"abc", 4);
  wstring_append(nullptr, u"abc", 4);
  // Each report names the parameter it checks: the copies check `destination`, the appends check
  // `buffer`.
  EXPECT_EQ(logger.count("Assertion failed: destination != nullptr"), 2u);
  EXPECT_EQ(logger.count("Assertion failed: buffer != nullptr"), 2u);
}

// Example: "abc" with "defgh" at count 6 leaves 3 units of room. The copy writes d, e, f without a
// terminator, then the last unit becomes 0, giving "abcde".
TEST(StringUtils, WideAppend) {
  const struct { const char16_t* initial; const char16_t* source; uint32_t count; const char16_t* expected; }
      cases[] = {
          {u"ab", u"cd", 8, u"abcd"},
          {u"abc", u"defgh", 6, u"abcde"},   // room ran out: the last unit is the terminator
          {u"abc", u"x", 4, u"abc"},
          {u"", u"\u00e9\u20ac", 3, u"\u00e9\u20ac"},
          {u"ab", nullptr, 4, u"ab"},
      };
  for (const auto& c : cases) {
    CapturingLogger logger;
    char16_t buffer[16];
    std::fill(std::begin(buffer), std::end(buffer), u'#');
    // The copy stops at the source's terminator, so units after it keep '#' and the check below
    // can see writes past `count`.
    wstring_copy(buffer, c.initial, 16);
    wstring_append(buffer, c.source, c.count);
    EXPECT_EQ(std::u16string(buffer), std::u16string(c.expected)) << c.count;
    for (uint32_t i = c.count; i < 16; ++i) ASSERT_EQ(buffer[i], u'#') << "unit " << i;
    EXPECT_TRUE(logger.messages.empty());
  }

  CapturingLogger logger;
  const uint32_t count = 4;
  // Four units with no terminator: the scan reaches `count`, so the append reports and writes
  // nothing.
  std::unique_ptr<char16_t[]> full(new char16_t[count]{u'a', u'b', u'c', u'd'});
  wstring_append(full.get(), u"x", count);
  EXPECT_TRUE(logger.saw("Target string is too long."));
  EXPECT_EQ(std::u16string(full.get(), count), u"abcd");
}

TEST(StringUtils, WideCopyAndLength) {
  const struct { const char16_t* source; uint32_t count; const char16_t* expected; } cases[] = {
      {u"hello", 3, u"he"}, {u"hi", 3, u"hi"}, {u"hi", 2, u"h"}, {u"", 1, u""}, {nullptr, 2, u""}};
  for (const auto& c : cases) {
    // Exact-size destination, so a write past `count` falls outside the block.
    std::unique_ptr<char16_t[]> destination(new char16_t[c.count]);
    wstring_copy(destination.get(), c.source, c.count);
    EXPECT_EQ(std::u16string(destination.get()), std::u16string(c.expected)) << c.count;
  }
  char16_t untouched[2] = {u'a', u'b'};
  // Count 0 returns before any unit is written.
  wstring_copy(untouched, u"xy", 0);
  EXPECT_EQ(untouched[0], u'a');
  EXPECT_EQ(untouched[1], u'b');

  EXPECT_EQ(wstring_length(nullptr), 0u);
  EXPECT_EQ(wstring_length(u""), 0u);
  EXPECT_EQ(wstring_length(u"abc\u00e9"), 4u);
}

// A null text or affix reads as empty, so a null affix is a match and a null text matches only an
// empty affix.
TEST(StringUtils, StartsAndEndsWith) {
  const struct { const char* text; const char* affix; bool starts, ends; } cases[] = {
      {"mesh.gltf", "mesh", true, false},
      {"mesh.gltf", ".gltf", false, true},
      {"mesh.gltf", "", true, true},
      {"mesh.gltf", "mesh.gltf", true, true},
      {"gltf", "x.gltf", false, false},  // affix longer than the text
      {"", "", true, true},
      {"", "a", false, false},
      {nullptr, "", true, true},
      {nullptr, "a", false, false},
      {"abc", nullptr, true, true},
  };
  for (const auto& c : cases) {
    const std::string trace = std::string(c.text ? c.text : "(null)") + " / " + (c.affix ? c.affix : "(null)");
    EXPECT_EQ(starts_with(c.text, c.affix), c.starts) << trace;
    EXPECT_EQ(ends_with(c.text, c.affix), c.ends) << trace;
  }

  const struct { const char16_t* text; const char16_t* suffix; bool expected; } wide[] = {
      {u"scene.json", u".json", true}, {u"scene.json", u".jso", false}, {u"scene.json", u"", true},
      {u"json", u"a.json", false}, {nullptr, u"", true}, {nullptr, u"a", false}, {u"\u00e9t\u00e9", u"t\u00e9", true}};
  for (const auto& c : wide) EXPECT_EQ(wstring_ends_with(c.text, c.suffix), c.expected);
}

TEST(StringUtils, FindSubstring) {
  const struct { const char* text; const char* pattern; uint32_t first, last; } cases[] = {
      {"hello world", "o", 4, 7},
      {"abab", "ab", 0, 2},
      {"aaa", "aa", 0, 1},
      {"abc", "abc", 0, 0},
      {"abc", "abcd", kNotFound, kNotFound},  // pattern longer than the text
      {"abc", "x", kNotFound, kNotFound},
      {"abc", "", 0, 3},
      {"", "", 0, 0},
      {nullptr, "a", kNotFound, kNotFound},
      {"textures/a.png|v2|ttex", "|", 14, 17},
  };
  // "aaa"/"aa" checks overlapping matches: the backward scan starts at index 1 and finds the match
  // there. An empty pattern gives 0 forward and the text's length backward.
  for (const auto& c : cases) {
    const std::string trace = std::string(c.text ? c.text : "(null)") + " / " + c.pattern;
    EXPECT_EQ(find_substring(c.text, c.pattern), c.first) << trace;
    EXPECT_EQ(find_last_substring(c.text, c.pattern), c.last) << trace;
  }
}

TEST(StringUtils, CharacterSets) {
  const struct { const char* text; char c; bool expected; } contains[] = {
      {"abc", 'b', true}, {"abc", 'x', false}, {"abc", 0, true}, {"", 0, true}, {nullptr, 'a', false}};
  // The terminator counts as found even in a null text, while any other character in a null text
  // is not found.
  for (const auto& c : contains) EXPECT_EQ(contains_char(c.text, c.c), c.expected) << int(c.c);

  const struct { const char* text; const char* set; bool expected; } allIn[] = {
      {"abc", "cba", true}, {"aaa", "a", true}, {"abd", "abc", false}, {"", "", true},
      {nullptr, "x", true}, {"a", "", false}, {"a", nullptr, false}, {"0123", "0123456789", true}};
  for (const auto& c : allIn)
    EXPECT_EQ(chars_all_in(c.text, c.set), c.expected)
        << (c.text ? c.text : "(null)") << " in " << (c.set ? c.set : "(null)");
}

// Case mapping must not follow the C locale: the embedding interpreter switches to a UTF-8 one.
class StringUtilsLocale : public ::testing::Test {
 protected:
  // The current locale is saved so TearDown can restore it for later tests; "C" is used when no
  // name is returned.
  void SetUp() override {
    const char* current = std::setlocale(LC_ALL, nullptr);
    mSaved = current ? current : "C";
    std::setlocale(LC_ALL, "C.UTF-8");
  }
  void TearDown() override { std::setlocale(LC_ALL, mSaved.c_str()); }
  std::string mSaved;
};

TEST_F(StringUtilsLocale, CaseMappingTouchesOnlyAsciiLetters) {
  char text[256];
  // Every byte value 1 to 255 in order; 0 is left out because it would end the text early.
  for (int i = 1; i < 256; ++i) text[i - 1] = static_cast<char>(i);
  text[255] = 0;
  char lower[256], upper[256];
  std::memcpy(lower, text, sizeof(text));
  std::memcpy(upper, text, sizeof(text));
  to_lower_in_place(lower);
  to_upper_in_place(upper);
  for (int i = 1; i < 256; ++i) {
    const char c = static_cast<char>(i);
    // Only 'A'-'Z' change, each by 32 to its lower-case form; every other byte, including
    // 0x80-0xFF, must come back unchanged.
    EXPECT_EQ(lower[i - 1], (c >= 'A' && c <= 'Z') ? char(c + 32) : c) << "byte " << i;
    EXPECT_EQ(upper[i - 1], (c >= 'a' && c <= 'z') ? char(c - 32) : c) << "byte " << i;
  }

  const struct { const char* text; bool expected; } cases[] = {
      {"abc", true}, {"aBc", false}, {"Z", false}, {"123_-.", true},
      {"\xC3\xA9t\xC3\xA9", true}, {"\xC3\x89t\xC3\xA9", true}, {"", true}, {nullptr, true}};
  for (const auto& c : cases) EXPECT_EQ(has_no_upper_case(c.text), c.expected) << (c.text ? c.text : "(null)");

  char mixed[] = "Mesh_\xC3\x89t\xC3\xA9.GLTF";
  to_lower_in_place(mixed);
  // Only the ASCII letters change; the two-byte characters keep their bytes in both directions.
  EXPECT_STREQ(mixed, "mesh_\xC3\x89t\xC3\xA9.gltf");
  to_upper_in_place(mixed);
  EXPECT_STREQ(mixed, "MESH_\xC3\x89T\xC3\xA9.GLTF");
  to_lower_in_place(nullptr);  // accepted, nothing to do
}

}  // namespace
}  // namespace qor
