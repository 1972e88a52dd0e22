// Tests of the JSON layer: member readers over every kind of value (a wrong kind leaves the destination
// alone), the allocator adaptor, the scratch that turns exhaustion into a clean parse failure, the DOM
// member writers and the streaming writer's refusal of non-finite numbers.
#include "core/json_helpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "core/testing/counting_allocator.h"
#include "core/testing/scene_test_env.h"

namespace qor {
namespace {

using testing::CapturingLogger;
using testing::CountingAllocator;

// Fixture for the engine tests. Its helper parses each document inside a scope on the thread
// linear allocator, so every node and copied string lives in that scratch memory only until the
// helper returns.
class JsonHelpers : public testing::EngineTest {
 protected:
  // Parses `text` in the thread scratch and runs `body` on the root while the scratch is held.
  void with_document(const std::string& text, const std::function<void(const JsonValue&)>& body) {
    // Declared first so that it is destroyed last, after the document, the adaptor and the scratch
    // that draw from the thread allocator.
    LinearAllocatorScope scope(memory_globals::get_thread_linear_allocator(), true);
    JsonScratch scratch(memory_globals::get_thread_linear_allocator());
    JsonAllocator allocator(&scratch);
    // The same adaptor is passed as both allocator arguments, so all parse storage comes out of
    // the scratch.
    JsonDocument document(&allocator, 1024, &allocator);
    // ASSERT_TRUE in a void helper returns on failure, so `body` never runs on a document that
    // failed to parse. The streamed text names the input that failed.
    ASSERT_TRUE(json_parse_document(text.data(), text.size(), document, scratch, "Test")) << text;
    body(document);
  }
};

// Preloaded into each destination. A reader that refuses the member must leave it at -7.
constexpr float kUntouched = -7.0f;

struct FloatCase {
  const char* member;  // JSON text of the member value
  // Whether json_get_float should accept the member. `expected` is checked only when it does.
  bool found;
  float expected;
};

// Each case is wrapped as {"v":<member>}. Any JSON number is accepted and converted, including 1e3
// and an integer too large for 32 bits. Strings, booleans, null, arrays and objects are refused
// without writing.
TEST_F(JsonHelpers, FloatReaderAcceptsNumbersOnly) {
  // 18446744073709551615 is the largest u64 value. It is read as the nearest float, about
  // 1.8447e19.
  const FloatCase cases[] = {
      {"3", true, 3.0f},         {"-2.5", true, -2.5f},    {"1e3", true, 1000.0f},
      {"18446744073709551615", true, 18446744073709551615.0f},
      {"\"3\"", false, 0},       {"true", false, 0},        {"null", false, 0},
      {"[3]", false, 0},         {"{\"v\":3}", false, 0},
  };
  for (const FloatCase& c : cases) {
    with_document(std::string("{\"v\":") + c.member + "}", [&](const JsonValue& root) {
      float value = kUntouched;
      EXPECT_EQ(json_get_float(root, "v", value), c.found) << c.member;
      // On refusal the sentinel must survive, so a failed read never overwrites a default the
      // caller set.
      EXPECT_EQ(value, c.found ? c.expected : kUntouched) << c.member;
    });
  }
}

struct UnsignedCase {
  const char* member;
  // Expected results of json_get_u32 and json_get_u64. `expected` is what both write on success.
  bool asU32, asU64;
  uint64_t expected;
};

// 4294967295 fits both readers. 4294967296 is one past the u32 range, so only the 64-bit reader
// takes it. -1, the floating literal 1.0, strings and booleans are refused by both readers.
TEST_F(JsonHelpers, UnsignedReadersRefuseWhatDoesNotFit) {
  const UnsignedCase cases[] = {
      {"0", true, true, 0},
      {"4294967295", true, true, 4294967295u},
      {"4294967296", false, true, 4294967296u},
      {"18446744073709551615", false, true, 18446744073709551615ull},
      {"-1", false, false, 0},
      {"1.0", false, false, 0},
      {"\"5\"", false, false, 0},
      {"false", false, false, 0},
  };
  for (const UnsignedCase& c : cases) {
    with_document(std::string("{\"v\":") + c.member + "}", [&](const JsonValue& root) {
      // 99 marks a destination the reader did not touch.
      uint32_t u32 = 99;
      uint64_t u64 = 99;
      EXPECT_EQ(json_get_u32(root, "v", u32), c.asU32) << c.member;
      EXPECT_EQ(json_get_u64(root, "v", u64), c.asU64) << c.member;
      // Comparing the u32 with a 64-bit expectation is exact, because whenever asU32 holds the
      // value fits.
      EXPECT_EQ(u32, c.asU32 ? c.expected : 99u) << c.member;
      EXPECT_EQ(u64, c.asU64 ? c.expected : 99u) << c.member;
    });
  }
}

// One object holds a member of every JSON kind plus a repeated key, so each reader is tried
// against kinds it must refuse.
TEST_F(JsonHelpers, ScalarReadersOnEveryKind) {
  with_document(R"({"b":true,"s":"text","e":"","z":"ab\u0000cd","n":null,"o":{},"a":[],"dup":1,"dup":2})",
                [&](const JsonValue& root) {
                  bool b = false;
                  EXPECT_TRUE(json_get_bool(root, "b", b));
                  EXPECT_TRUE(b);
                  EXPECT_FALSE(json_get_bool(root, "s", b));
                  EXPECT_FALSE(json_get_bool(root, "n", b));
                  const char* text = nullptr;
                  uint32_t length = 99;
                  EXPECT_TRUE(json_get_string(root, "s", text, length));
                  EXPECT_EQ(std::string(text, length), "text");
                  EXPECT_TRUE(json_get_string(root, "e", text, length));
                  EXPECT_EQ(length, 0u);
                  // "z" holds an escaped zero byte between "ab" and "cd".
                  EXPECT_TRUE(json_get_string(root, "z", text, length));
                  EXPECT_EQ(length, 2u);  // the text up to its first zero byte
                  // Booleans, null, objects, arrays and absent names are all refused. `text` is
                  // reset before each try to show that a refusal leaves the pointer null.
                  for (const char* name : {"b", "n", "o", "a", "missing"}) {
                    text = nullptr;
                    EXPECT_FALSE(json_get_string(root, name, text, length)) << name;
                    EXPECT_EQ(text, nullptr) << name;
                  }
                  uint32_t dup = 0;
                  // The parsed object keeps both "dup" members, and the lookup stops at the first
                  // one.
                  EXPECT_TRUE(json_get_u32(root, "dup", dup));
                  EXPECT_EQ(dup, 1u);  // the first occurrence counts
                  // json_find_object returns the same node as json_find_member when the member is
                  // an object, and null for any other kind.
                  EXPECT_EQ(json_find_object(root, "o"), json_find_member(root, "o"));
                  EXPECT_EQ(json_find_object(root, "a"), nullptr);
                  // A value that is not an object has no members.
                  const JsonValue* array = json_find_member(root, "a");
                  ASSERT_NE(array, nullptr);
                  EXPECT_EQ(json_find_member(*array, "dup"), nullptr);
                  EXPECT_FALSE(json_get_u32(*array, "dup", dup));
                });
}

// Flags saying which fixed-size vector reader should accept the member.
struct VectorCase {
  const char* member;
  bool float2Ok, float3Ok, float4Ok, uint2Ok;
};

// Each reader needs an array of numbers with exactly its own element count. uint2 also needs
// non-negative integers, so [1.5,2] and [-1,2] pass only as float2. An array holding a string or
// null fails every reader.
TEST_F(JsonHelpers, VectorReadersNeedExactSizesOfNumbers) {
  const VectorCase cases[] = {
      {"[1,2]", true, false, false, true},
      {"[1,2,3]", false, true, false, false},
      {"[1,2,3,4]", false, false, true, false},
      {"[1.5,2]", true, false, false, false},
      {"[-1,2]", true, false, false, false},
      {"[1,\"2\"]", false, false, false, false},
      {"[1,null,3]", false, false, false, false},
      {"[]", false, false, false, false},
      {"{\"x\":1}", false, false, false, false},
      {"7", false, false, false, false},
  };
  for (const VectorCase& c : cases) {
    with_document(std::string("{\"v\":") + c.member + "}", [&](const JsonValue& root) {
      // The -1 and 9 sentinels reveal any partial write on refusal.
      float2 f2{-1, -1};
      float3 f3{-1, -1, -1};
      float4 f4{-1, -1, -1, -1};
      uint2 u2{9, 9};
      EXPECT_EQ(json_get_float2(root, "v", f2), c.float2Ok) << c.member;
      EXPECT_EQ(json_get_float3(root, "v", f3), c.float3Ok) << c.member;
      EXPECT_EQ(json_get_float4(root, "v", f4), c.float4Ok) << c.member;
      EXPECT_EQ(json_get_uint2(root, "v", u2), c.uint2Ok) << c.member;
      // For [1,"2"] the float2 reader must not have stored 1 in x before meeting the string.
      if (!c.float2Ok) { EXPECT_EQ(f2, float2(-1, -1)) << c.member; }
      if (!c.float3Ok) { EXPECT_EQ(f3, float3(-1, -1, -1)) << c.member; }
      if (!c.float4Ok) { EXPECT_EQ(f4, float4(-1, -1, -1, -1)) << c.member; }
      if (!c.uint2Ok) { EXPECT_EQ(u2, (uint2{9, 9})) << c.member; }
    });
  }
  // The fixed-size readers demand the exact count. json_get_floats and json_get_u32s succeed when
  // the array has at least the requested count: 3 of 4 elements pass, 5 fail.
  with_document(R"({"v":[1,2,3,4]})", [&](const JsonValue& root) {
    float3 f3;
    EXPECT_FALSE(json_get_float3(root, "v", f3));
    float4 f4;
    ASSERT_TRUE(json_get_float4(root, "v", f4));
    EXPECT_EQ(f4, float4(1, 2, 3, 4));
    float first3[3] = {};
    EXPECT_TRUE(json_get_floats(root, "v", first3, 3));
    // first3[2] being 3 shows that elements are taken from the start of the array.
    EXPECT_EQ(first3[2], 3.0f);
    float five[5] = {};
    EXPECT_FALSE(json_get_floats(root, "v", five, 5));
    uint32_t u[4] = {};
    EXPECT_TRUE(json_get_u32s(root, "v", u, 4));
    EXPECT_EQ(u[3], 4u);
  });
}

// The reader divides by the length. [0,0,0,2] has length 2 and gives (0,0,0,1). [0,0,3,4] has
// length 5 and gives (0,0,0.6,0.8). An all-zero array is returned unchanged. A three-element array
// is refused.
TEST_F(JsonHelpers, QuaternionsAreNormalisedUnlessZero) {
  with_document(R"({"a":[0,0,0,2],"b":[0,0,0,0],"c":[0,0,3,4],"d":[0,0,1]})", [&](const JsonValue& root) {
    quaternion q{9, 9, 9, 9};
    ASSERT_TRUE(json_get_quaternion(root, "a", q));
    EXPECT_EQ(q, quaternion(0, 0, 0, 1));
    ASSERT_TRUE(json_get_quaternion(root, "b", q));
    EXPECT_EQ(q, quaternion(0, 0, 0, 0));
    ASSERT_TRUE(json_get_quaternion(root, "c", q));
    EXPECT_EQ(q, quaternion(0, 0, 0.6f, 0.8f));
    EXPECT_FALSE(json_get_quaternion(root, "d", q));
    // The refused read leaves the result of "c" in place.
    EXPECT_EQ(q, quaternion(0, 0, 0.6f, 0.8f));
  });
}

// The colour reader takes the first three numbers of a longer array and ignores the fourth. It
// writes white for an array that is too short or holds non-numbers. A non-array is refused and
// leaves the destination alone.
TEST_F(JsonHelpers, ColoursFallBackToWhite) {
  with_document(R"({"four":[0.5,0.25,0.125,9],"two":[0.5,0.5],"strings":["a","b","c"],"num":3,
                    "half":0.5,"bad":"x"})",
                [&](const JsonValue& root) {
                  float3 c{-1, -1, -1};
                  ASSERT_TRUE(json_get_color(root, "four", c));
                  EXPECT_EQ(c, float3(0.5f, 0.25f, 0.125f));
                  ASSERT_TRUE(json_get_color(root, "two", c));
                  // "two" has only two elements, so white replaces the sentinel rather than a
                  // partial colour.
                  EXPECT_EQ(c, float3(1, 1, 1));
                  c = {-1, -1, -1};
                  ASSERT_TRUE(json_get_color(root, "strings", c));
                  EXPECT_EQ(c, float3(1, 1, 1));
                  c = {-1, -1, -1};
                  EXPECT_FALSE(json_get_color(root, "num", c));
                  EXPECT_EQ(c, float3(-1, -1, -1));

                  // json_get_color_opacity succeeds if either member is usable. An unusable colour
                  // counts as white and an unusable opacity as 1. With "num" and "bad" neither
                  // works, so it returns false and rgba keeps its sentinel.
                  float4 rgba{-1, -1, -1, -1};
                  EXPECT_FALSE(json_get_color_opacity(root, "missing", "absent", rgba));
                  EXPECT_FALSE(json_get_color_opacity(root, "num", "bad", rgba));
                  EXPECT_EQ(rgba, float4(-1, -1, -1, -1));
                  ASSERT_TRUE(json_get_color_opacity(root, "missing", "half", rgba));
                  EXPECT_EQ(rgba, float4(1, 1, 1, 0.5f));
                  ASSERT_TRUE(json_get_color_opacity(root, "four", "missing", rgba));
                  EXPECT_EQ(rgba, float4(0.5f, 0.25f, 0.125f, 1));
                  // "two" is too short, so the colour falls back to white while the opacity comes
                  // from "half".
                  ASSERT_TRUE(json_get_color_opacity(root, "two", "half", rgba));
                  EXPECT_EQ(rgba, float4(1, 1, 1, 0.5f));
                });
}

// The adaptor forwards requests to a delegate. Realloc returns a fresh block holding the first
// min(old, new) bytes, and zero sizes yield null without calling the delegate.
TEST_F(JsonHelpers, AllocatorAdaptor) {
  CapturingLogger log;
  CountingAllocator delegate;
  JsonAllocator allocator(&delegate);
  EXPECT_EQ(allocator.Malloc(0), nullptr);
  EXPECT_EQ(delegate.allocations, 0);  // a zero-size request never reaches the delegate
  char* block = static_cast<char*>(allocator.Malloc(8));
  ASSERT_NE(block, nullptr);
  std::memcpy(block, "abcdefgh", 8);
  // Growing 8 to 16 must keep all 8 original bytes at the front of the new block.
  char* grown = static_cast<char*>(allocator.Realloc(block, 8, 16));
  ASSERT_NE(grown, nullptr);
  EXPECT_EQ(std::memcmp(grown, "abcdefgh", 8), 0);
  char* shrunk = static_cast<char*>(allocator.Realloc(grown, 16, 3));
  EXPECT_EQ(std::memcmp(shrunk, "abc", 3), 0);
  // A zero new size gives null and allocates nothing, so the delegate holds three blocks: 8, 16
  // and 3 bytes.
  EXPECT_EQ(allocator.Realloc(shrunk, 3, 0), nullptr);
  EXPECT_EQ(delegate.live, 3);  // old blocks are not given back one by one
  // The test returns all three blocks itself, so the counting allocator ends balanced.
  for (void* p : {static_cast<void*>(block), static_cast<void*>(grown), static_cast<void*>(shrunk)})
    delegate.deallocate(p);
  EXPECT_TRUE(log.messages.empty());

  // A default-built adaptor has no delegate. Each request reports the failed assertion and returns
  // null.
  JsonAllocator orphan;
  EXPECT_EQ(orphan.Malloc(4), nullptr);
  EXPECT_EQ(orphan.Realloc(nullptr, 0, 4), nullptr);
  EXPECT_EQ(log.count("Assertion failed: mDelegate != nullptr"), 2u);
}

// Each failed parse logs exactly one Error message. Its tag is the name passed to
// json_parse_document, and its text is the parser's error after a fixed prefix. Whitespace alone
// counts as empty, and 300 opening brackets are refused as nesting too deep.
TEST_F(JsonHelpers, ParseFailuresAreLoggedUnderTheTag) {
  struct Case {
    std::string text;
    const char* message;
  };
  const Case cases[] = {
      {"", "Error while parsing the json data: The document is empty."},
      {" \n\t ", "Error while parsing the json data: The document is empty."},
      {"{\"a\":1 \"b\":2}", "Error while parsing the json data: Missing a comma or '}' after an object member."},
      {"{} x", "Error while parsing the json data: The document root must not be followed by other values."},
      {std::string(300, '['), "Error while parsing the json data: The document nests values too deeply."},
  };
  for (const Case& c : cases) {
    // A fresh capturing logger per case, so each case counts only its own messages.
    CapturingLogger log;
    LinearAllocatorScope scope(memory_globals::get_thread_linear_allocator(), true);
    JsonScratch scratch(memory_globals::get_thread_linear_allocator());
    JsonAllocator allocator(&scratch);
    JsonDocument document(&allocator, 1024, &allocator);
    EXPECT_FALSE(json_parse_document(c.text.data(), c.text.size(), document, scratch, "Tag")) << c.message;
    ASSERT_EQ(log.messages.size(), 1u) << c.message;
    EXPECT_EQ(log.messages[0].text, c.message);
    EXPECT_EQ(log.messages[0].tag, "Tag");
    EXPECT_EQ(log.messages[0].level, ELogLevel::Error);
  }
}

// 2000 strings too long to be stored inline must each be copied into storage, but the linear
// allocator has only 4096 bytes. The scratch records that it ran out, and the parse fails with
// both the allocator's and the parser's message.
TEST_F(JsonHelpers, ExhaustedScratchFailsTheParseCleanly) {
  CapturingLogger log;
  LinearAllocator small(heap(), 4096);
  LinearAllocatorScope scope(&small, true);
  JsonScratch scratch(&small);
  JsonAllocator allocator(&scratch);
  JsonDocument document(&allocator, 1024, &allocator);
  std::string text = "[";
  // Each element is about 40 characters, so the text is near 80 KB against 4 KB of scratch.
  for (int i = 0; i < 2000; ++i) text += "\"a string too long to be stored inline\",";
  text += "1]";
  EXPECT_FALSE(json_parse_document(text.data(), text.size(), document, scratch, "Tag"));
  // exhausted() lets a caller tell running out of scratch apart from malformed text.
  EXPECT_TRUE(scratch.exhausted());
  EXPECT_TRUE(log.saw("LinearAllocator: linear allocator out of memory."));
  EXPECT_TRUE(log.saw("Error while parsing the json data: The document does not fit in the thread's scratch memory."));
}

// Members appear in call order. The float 0.1 prints as its double widening 0.10000000149011612,
// and the repeated "u" is appended at the end rather than replacing the first.
TEST_F(JsonHelpers, DomWritersAppendMembersInOrder) {
  LinearAllocatorScope scope(memory_globals::get_thread_linear_allocator(), true);
  JsonScratch scratch(memory_globals::get_thread_linear_allocator());
  JsonAllocator allocator(&scratch);
  JsonValue object(rapidjson::kObjectType);
  std::string name = "b";
  json_add_bool_member(object, name.c_str(), true, allocator);
  name = "X";  // names are copied, not referenced
  json_add_float_member(object, "f", 0.1f, allocator);
  json_add_string_member(object, "s", "t\"x", allocator);
  json_add_u32_member(object, "u", 4294967295u, allocator);
  json_add_u64_member(object, "w", 18446744073709551615ull, allocator);
  json_add_float2_member(object, "f2", float2(1, 2), allocator);
  json_add_float3_member(object, "f3", float3(1, 2, 3), allocator);
  json_add_float4_member(object, "f4", float4(1, 2, 3, 4), allocator);
  // A quaternion written through the float4 writer keeps its components in order, giving
  // [0,0,0,1].
  json_add_float4_member(object, "q", quaternion(0, 0, 0, 1), allocator);
  json_add_uint2_member(object, "u2", uint2{7, 8}, allocator);
  json_add_u32_member(object, "u", 5, allocator);  // no check for an existing name
  JsonValue array(rapidjson::kArrayType);
  json_push_u32(array, 3, allocator);
  // rapidjson's AddMember moves `array` into the object.
  object.AddMember("arr", array, allocator);

  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  object.Accept(writer);
  EXPECT_EQ(std::string(buffer.GetString()),
            R"({"b":true,"f":0.10000000149011612,"s":"t\"x","u":4294967295,"w":18446744073709551615,)"
            R"("f2":[1.0,2.0],"f3":[1.0,2.0,3.0],"f4":[1.0,2.0,3.0,4.0],"q":[0.0,0.0,0.0,1.0],"u2":[7,8],)"
            R"("u":5,"arr":[3]})");

  // Adding a member to an array and pushing onto an object each report one assertion and change
  // nothing.
  CapturingLogger log;
  JsonValue notObject(rapidjson::kArrayType);
  json_add_u32_member(notObject, "u", 1, allocator);
  json_push_u32(object, 1, allocator);
  EXPECT_EQ(notObject.Size(), 0u);
  EXPECT_EQ(log.count("Assertion failed: object.IsObject()"), 1u);
  EXPECT_EQ(log.count("Assertion failed: array.IsArray()"), 1u);
}

// The writer keeps the path of the first non-finite number. The infinity sits in member v of
// "inner" inside the second element of "list", giving list[1].inner.v. The whole float3 is
// refused.
TEST_F(JsonHelpers, TextWriterRefusesNonFiniteNumbersAndNamesThePath) {
  const float kNaN = std::numeric_limits<float>::quiet_NaN();
  const float kInf = std::numeric_limits<float>::infinity();
  Vector<char> text(heap());
  JsonTextWriter w(text, false);
  w.start_object();
  w.member_float("ok", 1.5f);
  w.key("list");
  w.start_array();
  w.start_object();
  w.end_object();
  w.start_object();
  w.key("inner");
  w.start_object();
  w.member_float3("v", float3(1, kInf, 3));
  w.member_float("after", kNaN);  // ignored: the first failure is kept
  w.end_object();
  w.end_object();
  w.end_array();
  w.end_object();
  // finish() reports false once any value has been refused, even though every container was
  // closed.
  EXPECT_FALSE(w.finish());
  EXPECT_TRUE(w.non_finite());
  EXPECT_STREQ(w.failed_member(), "list[1].inner.v");
  // Nothing of the refused member reached the text.
  EXPECT_EQ(std::string(text.data(), text.size()), R"({"ok":1.5,"list":[{},{"inner":{)");

  Vector<char> root(heap());
  JsonTextWriter top(root, true);
  top.start_object();
  top.member_float("x", -kInf);
  // A member at the root reports its bare name as the path.
  EXPECT_STREQ(top.failed_member(), "x");
}

// Runs without the engine fixture, using a counting allocator with failAbove set to 64. A hundred
// six-digit values need about 700 bytes, so growth fails.
TEST(JsonHelpersNoEngine, TextBufferReportsFailedGrowth) {
  CountingAllocator allocator;
  allocator.failAbove = 64;
  {
    Vector<char> text(&allocator);
    JsonTextWriter w(text, false);
    w.start_array();
    for (int i = 0; i < 100; ++i) w.value_u32(123456);
    w.end_array();
    EXPECT_FALSE(w.finish());
    // The failure is not a non-finite number, so a caller can tell the two causes apart.
    EXPECT_FALSE(w.non_finite());
    EXPECT_LE(text.size(), 64u);
  }
  // Once the vector leaves scope, every block it allocated has been returned.
  EXPECT_EQ(allocator.live, 0);
}

}  // namespace
}  // namespace qor
