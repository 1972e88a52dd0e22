// Tests of the JSON conversion layer: one table of literals fed through both readers that use it, the
// whole-document member readers (json_get_*) and the streaming scene reader, which must give the same
// result for every literal; and the float range rule (a number a float cannot hold is a wrong kind).
#include "core/json_convert.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>

#include "core/json_helpers.h"
#include "core/scene_json.h"
#include "core/testing/scene_test_env.h"

namespace qor {
namespace {

using testing::CapturingLogger;

uint32_t bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

// What a set of member readers made of one literal, each destination starting at the record defaults.
struct Outcome {
  bool parsed = false;
  CameraAsset camera;  // near_plane float, spp u32, uuid u64, denoise bool, camera_profile string,
                       // position float3, rotation quaternion, resolution uint2
  LightAsset light;    // color (colour rule), intensity float
  bool gotFloat = false, gotU32 = false, gotU64 = false;  // answers of the scalar readers (document path)
};

void expect_same(const Outcome& a, const Outcome& b, const char* literal) {
  SCOPED_TRACE(literal);
  ASSERT_EQ(a.parsed, b.parsed);
  EXPECT_EQ(bits(a.camera.nearPlane), bits(b.camera.nearPlane));
  EXPECT_EQ(a.camera.spp, b.camera.spp);
  EXPECT_EQ(a.camera.uuid, b.camera.uuid);
  EXPECT_EQ(a.camera.denoise, b.camera.denoise);
  EXPECT_EQ(a.camera.cameraProfileURI, b.camera.cameraProfileURI);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(bits((&a.camera.position.x)[i]), bits((&b.camera.position.x)[i])) << i;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(bits((&a.camera.rotation.x)[i]), bits((&b.camera.rotation.x)[i])) << i;
  EXPECT_EQ(a.camera.resolution.x, b.camera.resolution.x);
  EXPECT_EQ(a.camera.resolution.y, b.camera.resolution.y);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(bits((&a.light.color.x)[i]), bits((&b.light.color.x)[i])) << i;
  EXPECT_EQ(bits(a.light.intensity), bits(b.light.intensity));
}

class JsonConvert : public testing::EngineTest {
 protected:
  // The literal as the value of member "v", read by the whole-document readers.
  static Outcome through_document(const std::string& literal) {
    Outcome o;
    LinearAllocatorScope scope(memory_globals::get_thread_linear_allocator(), true);
    JsonScratch scratch(memory_globals::get_thread_linear_allocator());
    JsonAllocator allocator(&scratch);
    JsonDocument document(&allocator, 1024, &allocator);
    const std::string text = "{\"v\":" + literal + "}";
    CapturingLogger quiet;
    o.parsed = json_parse_document(text.data(), text.size(), document, scratch, "Test");
    if (!o.parsed) return o;
    o.gotFloat = json_get_float(document, "v", o.camera.nearPlane);
    o.gotU32 = json_get_u32(document, "v", o.camera.spp);
    o.gotU64 = json_get_u64(document, "v", o.camera.uuid);
    json_get_bool(document, "v", o.camera.denoise);
    const char* s;
    uint32_t length;
    if (json_get_string(document, "v", s, length)) o.camera.cameraProfileURI = intern_string(s, length);
    json_get_float3(document, "v", o.camera.position);
    json_get_quaternion(document, "v", o.camera.rotation);
    json_get_uint2(document, "v", o.camera.resolution);
    json_get_color(document, "v", o.light.color);
    json_get_float(document, "v", o.light.intensity);
    return o;
  }
  // The literal as the value of every member of one camera and one light, read by the scene reader.
  static Outcome through_scene(const std::string& literal) {
    Outcome o;
    const std::string& v = literal;
    const std::string text = "{\"camera_array\":[{\"near_plane\":" + v + ",\"spp\":" + v + ",\"uuid\":" + v +
                             ",\"denoise\":" + v + ",\"camera_profile\":" + v + ",\"position\":" + v +
                             ",\"rotation\":" + v + ",\"resolution\":" + v +
                             "}],\"light_array\":[{\"type\":\"point\",\"color\":" + v + ",\"intensity\":" + v +
                             "}]}";
    SceneAsset scene(heap());
    CapturingLogger quiet;
    o.parsed = parse_scene_json(text.data(), text.size(), scene);
    if (!o.parsed) return o;
    EXPECT_EQ(scene.cameraArray.size(), 1u);
    EXPECT_EQ(scene.lightArray.size(), 1u);
    if (scene.cameraArray.size() == 1) o.camera = scene.cameraArray[0];
    if (scene.lightArray.size() == 1) o.light = scene.lightArray[0];
    return o;
  }
};

struct ConvertCase {
  const char* literal;
  bool parses, asFloat, asU32, asU64;
};

TEST_F(JsonConvert, BothReadersConvertEveryLiteralAlike) {
  const ConvertCase cases[] = {
      {"3", true, true, true, true},
      {"3.0", true, true, false, false},
      {"-0", true, true, true, true},
      {"-0.0", true, true, false, false},
      {"-1", true, true, false, false},
      {"4294967295", true, true, true, true},
      {"4294967296", true, true, false, true},
      {"18446744073709551615", true, true, false, true},
      {"18446744073709551616", true, true, false, false},  // beyond 64 bits: a real
      {"-9223372036854775808", true, true, false, false},
      {"1e-50", true, true, false, false},                  // underflows to zero: a float can hold it
      {"3.4028234663852886e38", true, true, false, false},  // the largest float
      {"3.4028236e38", true, false, false, false},          // rounds beyond it
      {"1e39", true, false, false, false},
      {"-1e39", true, false, false, false},
      {"1e308", true, false, false, false},
      {"1e400", false, false, false, false},  // beyond a double: the text fails to parse
      {"[1,2,\"x\"]", true, false, false, false},
      {"[1,2,3]", true, false, false, false},
      {"[0,0,0,2]", true, false, false, false},
      {"[1,2]", true, false, false, false},
      {"[1e39,0,0]", true, false, false, false},
      {"[1,2,3,1e39]", true, false, false, false},
      {"[-1,4294967296]", true, false, false, false},
      {"[[1],2,3]", true, false, false, false},
      {"[]", true, false, false, false},
      {"true", true, false, false, false},
      {"false", true, false, false, false},
      {"null", true, false, false, false},
      {"\"x\"", true, false, false, false},
      {"\"\"", true, false, false, false},
      {"\"a\\u0000b\"", true, false, false, false},
      {"{}", true, false, false, false},
      {"{\"v\":1}", true, false, false, false},
  };
  for (const ConvertCase& c : cases) {
    const Outcome document = through_document(c.literal);
    const Outcome scene = through_scene(c.literal);
    expect_same(document, scene, c.literal);
    EXPECT_EQ(document.parsed, c.parses) << c.literal;
    EXPECT_EQ(document.gotFloat, c.asFloat) << c.literal;
    EXPECT_EQ(document.gotU32, c.asU32) << c.literal;
    EXPECT_EQ(document.gotU64, c.asU64) << c.literal;
  }
}

// The UTF-8 check against the well-formed byte sequences of Unicode (every boundary of each sequence length)
// and the ill-formed ones: stray and missing continuation bytes, overlong forms, surrogates, values past
// U+10FFFF and bytes that never occur.
TEST(JsonTextIsUtf8, WellFormedSequencesOnly) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {std::string("a\0b", 3), true},
      {"\x7F", true},
      {"\xC2\x80", true},
      {"\xDF\xBF", true},
      {"\xE0\xA0\x80", true},
      {"\xED\x9F\xBF", true},
      {"\xEE\x80\x80", true},
      {"\xEF\xBF\xBF", true},
      {"\xF0\x90\x80\x80", true},
      {"\xF4\x8F\xBF\xBF", true},
      {"\x80", false},
      {"\xBF", false},
      {"\xC0\x80", false},
      {"\xC1\xBF", false},
      {"\xC2", false},
      {"\xC2\x41", false},
      {"\xE0\x9F\xBF", false},
      {"\xE1\x80", false},
      {"\xED\xA0\x80", false},
      {"\xED\xBF\xBF", false},
      {"\xF0\x8F\xBF\xBF", false},
      {"\xF4\x90\x80\x80", false},
      {"\xF1\x80\x80", false},
      {"\xF1\x80\x80\xC0", false},
      {"\xF5\x80\x80\x80", false},
      {"\xFE", false},
      {"\xFF", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json_text_is_utf8(c.bytes.data(), c.bytes.size()), c.valid) << ::testing::PrintToString(c.bytes);
    // The same inside ASCII text, and only the given length is looked at.
    const std::string framed = "ab" + c.bytes + "cd";
    EXPECT_EQ(json_text_is_utf8(framed.data(), framed.size()), c.valid) << ::testing::PrintToString(c.bytes);
    // Long ASCII runs (read eight bytes at a time) around it, at every offset within a word.
    for (size_t lead = 0; lead < 9; ++lead) {
      const std::string wide = std::string(lead, 'a') + c.bytes + std::string(17, 'z');
      EXPECT_EQ(json_text_is_utf8(wide.data(), wide.size()), c.valid) << lead << ::testing::PrintToString(c.bytes);
    }
    const std::string cut = "x\xC3";
    EXPECT_TRUE(json_text_is_utf8(cut.data(), 1));
  }
  EXPECT_TRUE(json_text_is_utf8(nullptr, 0));
  EXPECT_FALSE(json_text_is_utf8(nullptr, 1));
}

}  // namespace
}  // namespace qor
