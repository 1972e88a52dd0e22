// Tests of the camera-profile JSON reader and writer: golden texts of a default profile, a round trip of a
// profile with every field set, the reader's edge cases as a table, malformed documents, the tone-mapper
// texts and the writer's refusal of non-finite values.
#include "core/camera_profile_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/testing/scene_test_env.h"
#include "core/testing/temp_path.h"

namespace qor {
namespace {

using testing::CapturingLogger;
using testing::expect_golden;
using testing::read_text_file;
using testing::saw_prefix;
using testing::to_std;

// Fixture over the engine test environment. Its two helpers go through the public reader and
// writer, so each test only states texts and profiles; `heap()` supplies the allocator for written
// strings.
class CameraProfileJson : public testing::EngineTest {
 protected:
  // Writes with the fixture's heap and returns a std::string. A refused write is recorded as a
  // test failure here, and the text of the untouched `out` is still returned, so callers only need
  // to check the text.
  static std::string write(const CameraProfileAsset& profile, bool pretty) {
    String out(heap());
    EXPECT_TRUE(write_camera_profile_json(profile, out, pretty));
    return to_std(out);
  }
  // Passes the byte length explicitly, so texts with stray or multi-byte bytes reach the reader
  // exactly as the case wrote them.
  static bool parse(const std::string& text, CameraProfileAsset& profile) {
    return parse_camera_profile_json(text.data(), text.size(), profile);
  }
};

TEST_F(CameraProfileJson, DefaultProfileGoldens) {
  const CameraProfileAsset profile;
  const std::string compact = write(profile, false);
  expect_golden("camera_profile_default_compact.json", compact);
  expect_golden("camera_profile_default_pretty.json", write(profile, true));
  // Member order is part of the format: "version" comes first, then "lens" opening with "fov_y".
  EXPECT_NE(compact.find(R"("version":1,"lens":{"fov_y":)"), std::string::npos);
  // The default vignette tint is written as floats with a decimal point, even for whole numbers.
  EXPECT_NE(compact.find(R"("tint":[1.0,1.0,1.0])"), std::string::npos);
  EXPECT_NE(compact.find(R"("sensor":{"height":24.0})"), std::string::npos);
  // Tone mapper Off is written as "none", and "color_management" is the last object, since the
  // root closes right after it.
  EXPECT_NE(compact.find(R"("color_management":{"tone_mapper":"none"}})"), std::string::npos);
}

TEST_F(CameraProfileJson, RoundTripOfEveryField) {
  CameraProfileAsset profile;
  // The profile stores 0.75 radians, but the file keeps degrees (0.75 × 180 / π ≈ 42.97). The
  // first read can therefore be off by rounding, hence the EXPECT_NEAR below.
  profile.lens.optical.fovY = 0.75f;
  profile.lens.distortion = {0.1f, -0.05f, 0.001f, 0, 0};
  profile.lens.chromaticAberration = {0.002f, -0.003f};
  profile.lens.vignette.strength = 0.5f;
  profile.lens.vignette.k1 = 1.0f;
  profile.lens.vignette.k2 = -2.0f;
  profile.lens.vignette.tint = {1.0f, 0.75f, 0.5f};
  profile.sensor.sensorHeight = 36.0f;
  profile.colorManagement.toneMapper = EToneMapper::LUT;
  // `lutURI` holds an interned string id; it is checked by looking the text back up, not by
  // comparing ids.
  profile.colorManagement.lutURI = intern_string("luts/film.cube");
  // Both compact and pretty texts must read back the same values.
  for (bool pretty : {false, true}) {
    const std::string first = write(profile, pretty);
    CameraProfileAsset read;
    ASSERT_TRUE(parse(first, read));
    const std::string second = write(read, pretty);
    // fov_y passes through degrees; a second trip is exact.
    CameraProfileAsset again;
    ASSERT_TRUE(parse(second, again));
    EXPECT_EQ(write(again, pretty), second);
    EXPECT_NEAR(read.lens.optical.fovY, 0.75f, 1e-6f);
    EXPECT_EQ(read.lens.distortion.k2, -0.05f);
    EXPECT_EQ(read.lens.vignette.tint, float3(1.0f, 0.75f, 0.5f));
    EXPECT_EQ(read.sensor.sensorHeight, 36.0f);
    EXPECT_EQ(read.colorManagement.toneMapper, EToneMapper::LUT);
    EXPECT_EQ(std::string(lookup_string(read.colorManagement.lutURI)), "luts/film.cube");
  }
}

// One row of the reader table: the input, whether the read must succeed, the exact logged messages
// in order, and an optional check of the profile after the read.
struct ProfileCase {
  const char* name;
  std::string text;
  bool ok;
  std::vector<std::string> messages;
  std::function<void(const CameraProfileAsset&)> check;
};

TEST_F(CameraProfileJson, ReaderEdgeCases) {
  // Logged when "lut" is named without a string "lut_uri". In those rows the tone mapper drops to
  // Off and `lutURI` keeps its value.
  const char* kLutWarning = "The camera profile specified a LUT as a tonemapper without an URI.";
  const ProfileCase cases[] = {
      {"empty", "", false, {"Error while parsing the json data: The document is empty."}, nullptr},
      {"syntax", R"({"lens":{"fov_y":90,}})", false,
       {"Error while parsing the json data: Missing a name for object member."}, nullptr},
      {"root array", "[]", false, {"Error while parsing the json data: The document root is not an object."},
       nullptr},
      {"fov 90", R"({"lens":{"fov_y":90}})", true, {},
       [](const CameraProfileAsset& p) {
         // 90 × 3.1415927 / 180 in float arithmetic rounds to 1.5707964. The two checks pin both
         // the formula and its rounded result.
         EXPECT_EQ(p.lens.optical.fovY, 90.0f * 3.1415927f / 180.0f);
         EXPECT_EQ(p.lens.optical.fovY, 1.5707964f);
       }},
      {"lens without fov", R"({"lens":{}})", true, {},
       [](const CameraProfileAsset& p) { EXPECT_EQ(p.lens.optical.fovY, 1.0471976f); }},
      // Numbers a float cannot hold read like members of the wrong kind.
      {"beyond the float range",
       R"({"lens":{"fov_y":1e39,"distortion":{"k1":-1e39,"k2":0.5},"vignette":{"tint":[1e39,0,0]}},)"
       R"("sensor":{"height":3.5e38}})",
       true, {},
       [](const CameraProfileAsset& p) {
         // 1e39 exceeds the float maximum (about 3.4028e38), so it reads like a mistyped member,
         // and fov_y falls back to 60 degrees.
         EXPECT_EQ(p.lens.optical.fovY, 1.0471976f);
         // The bad "k1" keeps the record's value, while "k2" beside it still reads. One bad member
         // does not spoil its siblings.
         EXPECT_EQ(p.lens.distortion.k1, CameraProfileAsset().lens.distortion.k1);
         EXPECT_EQ(p.lens.distortion.k2, 0.5f);
         // Only the x element is checked: it keeps the 0.25 the loop set, because its element 1e39
         // could not be held.
         EXPECT_EQ(p.lens.vignette.tint.x, 0.25f);  // as the case started
         // 3.5e38 is just above the float maximum, so the height keeps its default.
         EXPECT_EQ(p.sensor.sensorHeight, CameraProfileAsset().sensor.sensorHeight);
         // Whatever the reader kept must still write back.
         String out(memory_globals::get_system_allocator());
         EXPECT_TRUE(write_camera_profile_json(p, out, false));
       }},
      // A float fov_y whose radians overflow (degrees x pi passes the float range) is out of range too.
      {"fov near the top of the float range", R"({"lens":{"fov_y":3.4e38}})", true, {},
       [](const CameraProfileAsset& p) { EXPECT_EQ(p.lens.optical.fovY, 1.0471976f); }},
      {"negative fov near the bottom", R"({"lens":{"fov_y":-2e38}})", true, {},
       [](const CameraProfileAsset& p) { EXPECT_EQ(p.lens.optical.fovY, 1.0471976f); }},
      {"large fov that converts", R"({"lens":{"fov_y":1e38}})", true, {},
       [](const CameraProfileAsset& p) { EXPECT_EQ(p.lens.optical.fovY, 1e38f * 3.1415927f / 180.0f); }},
      // JSON text is UTF-8: anything else fails the read like a syntax error.
      {"overlong form in a string", "{\"color_management\":{\"tone_mapper\":\"lut\",\"lut_uri\":\"\xC0\xAF\"}}", false,
       {"Error while parsing the json data: Invalid encoding in string."}, nullptr},
      {"encoded surrogate in a key", "{\"lens\":{\"\xED\xA0\x80\":1,\"fov_y\":90}}", false,
       {"Error while parsing the json data: Invalid encoding in string."}, nullptr},
      {"escaped lone low surrogate", R"({"color_management":{"tone_mapper":"lut","lut_uri":"a\udc00"}})", false,
       {"Error while parsing the json data: Invalid encoding in string."}, nullptr},
      {"stray byte in an unread member", "{\"note\":\"\x80\",\"lens\":{\"fov_y\":90}}", false,
       {"Error while parsing the json data: Invalid encoding in string."}, nullptr},
      {"well-formed UTF-8", "{\"color_management\":{\"tone_mapper\":\"lut\",\"lut_uri\":\"\xC3\xA9\xF0\x9F\x98\x80\"}}",
       true, {},
       [](const CameraProfileAsset& p) {
         // Valid multi-byte sequences reach the interned URI byte for byte.
         EXPECT_EQ(std::string(lookup_string(p.colorManagement.lutURI)), "\xC3\xA9\xF0\x9F\x98\x80");
       }},
      {"fov as text", R"({"lens":{"fov_y":"90"}})", true, {},
       [](const CameraProfileAsset& p) { EXPECT_EQ(p.lens.optical.fovY, 1.0471976f); }},
      {"no lens", R"({"sensor":{"height":12}})", true, {},
       [](const CameraProfileAsset& p) {
         // Without a lens object, `fovY` keeps the loop's 0.5. A lens object without "fov_y"
         // instead resets it to 60 degrees.
         EXPECT_EQ(p.lens.optical.fovY, 0.5f);  // the value the profile had
         EXPECT_EQ(p.sensor.sensorHeight, 12.0f);
       }},
      {"lens not an object", R"({"lens":[1]})", true, {},
       [](const CameraProfileAsset& p) { EXPECT_EQ(p.lens.optical.fovY, 0.5f); }},
      {"two-number tint", R"({"lens":{"vignette":{"strength":0.5,"tint":[0.5,0.5]}}})", true, {},
       [](const CameraProfileAsset& p) {
         // Strength reads even though the tint beside it is rejected.
         EXPECT_EQ(p.lens.vignette.strength, 0.5f);
         // A two-number tint is not taken; all three elements keep the loop's 0.25.
         EXPECT_EQ(p.lens.vignette.tint, float3(0.25f, 0.25f, 0.25f));
       }},
      {"distortion and aberration", R"({"lens":{"distortion":{"k1":0.5,"k3":-1},
                                     "chromatic_aberration":{"lateral_r_scale":2,"lateral_b_scale":"x"}}})",
       true, {},
       [](const CameraProfileAsset& p) {
         EXPECT_EQ(p.lens.distortion.k1, 0.5f);
         // The absent "k2" keeps the record's value, which is 0 here because the loop leaves
         // distortion at its default.
         EXPECT_EQ(p.lens.distortion.k2, 0.0f);
         EXPECT_EQ(p.lens.distortion.k3, -1.0f);
         EXPECT_EQ(p.lens.chromaticAberration.lateralRScale, 2.0f);
         // The string "x" is mistyped, so the B scale keeps its 0 while the R scale beside it
         // reads 2.
         EXPECT_EQ(p.lens.chromaticAberration.lateralBScale, 0.0f);
       }},
      {"lut with empty uri", R"({"color_management":{"tone_mapper":"lut","lut_uri":""}})", true, {},
       [](const CameraProfileAsset& p) {
         EXPECT_EQ(p.colorManagement.toneMapper, EToneMapper::LUT);
         // An empty URI is accepted: LUT stays, and `lutURI` becomes 0, replacing the 99.
         EXPECT_EQ(p.colorManagement.lutURI, 0u);
       }},
      {"lut without uri", R"({"color_management":{"tone_mapper":"lut"}})", true, {kLutWarning},
       [](const CameraProfileAsset& p) {
         EXPECT_EQ(p.colorManagement.toneMapper, EToneMapper::Off);
         // With the warning, both the tone mapper (to Off) and the untouched `lutURI` show that
         // the LUT request was dropped.
         EXPECT_EQ(p.colorManagement.lutURI, 99u);
       }},
      {"lut uri not a string", R"({"color_management":{"tone_mapper":"lut","lut_uri":5}})", true, {kLutWarning},
       [](const CameraProfileAsset& p) { EXPECT_EQ(p.colorManagement.toneMapper, EToneMapper::Off); }},
      {"tone mapper number", R"({"color_management":{"tone_mapper":3,"lut_uri":"x"}})", true, {},
       [](const CameraProfileAsset& p) {
         // A numeric tone mapper is mistyped, so the loop's Neutral stays. The string "lut_uri"
         // beside it is not taken either: `lutURI` keeps 99.
         EXPECT_EQ(p.colorManagement.toneMapper, EToneMapper::Neutral);
         EXPECT_EQ(p.colorManagement.lutURI, 99u);
       }},
      {"tone mapper other case", R"({"color_management":{"tone_mapper":"ACES_1_3"}})", true, {},
       [](const CameraProfileAsset& p) { EXPECT_EQ(p.colorManagement.toneMapper, EToneMapper::Off); }},
      {"aces", "\xEF\xBB\xBF{\"color_management\":{\"tone_mapper\":\"aces_1_3\"}}", true, {},
       [](const CameraProfileAsset& p) { EXPECT_EQ(p.colorManagement.toneMapper, EToneMapper::ACES_1_3); }},
  };
  for (const ProfileCase& c : cases) {
    SCOPED_TRACE(c.name);
    CameraProfileAsset profile;
    // Each row starts from values that differ from the defaults and from any value a row writes,
    // so a check can tell "kept" from "reset".
    profile.lens.optical.fovY = 0.5f;
    profile.lens.vignette.tint = {0.25f, 0.25f, 0.25f};
    profile.colorManagement.toneMapper = EToneMapper::Neutral;
    // 99 is only a marker set here, used to see whether a row replaced `lutURI`.
    profile.colorManagement.lutURI = 99;
    // Captures only what this row's read logs.
    CapturingLogger log;
    EXPECT_EQ(parse(c.text, profile), c.ok);
    std::vector<std::string> messages;
    for (const testing::LoggedMessage& m : log.messages) messages.push_back(m.text);
    // Compared as a whole list, so rows with no messages prove the read was silent.
    EXPECT_EQ(messages, c.messages);
    for (const testing::LoggedMessage& m : log.messages) {
      // Successful reads log only warnings under the parser tag; failed reads log errors under the
      // asset tag.
      EXPECT_EQ(m.tag, c.ok ? "CameraProfileAssetParser:" : "CameraProfileAsset");
      EXPECT_EQ(m.level, c.ok ? ELogLevel::Warning : ELogLevel::Error);
    }
    if (c.check) c.check(profile);
  }
}

// 90 degrees becomes 1.5707964 radians, and converting back gives exactly 90.0, so a common angle
// survives a load and save unchanged.
TEST_F(CameraProfileJson, FovNinetyWritesBackAsNinety) {
  CameraProfileAsset profile;
  ASSERT_TRUE(parse(R"({"lens":{"fov_y":90}})", profile));
  EXPECT_NE(write(profile, false).find(R"("fov_y":90.0,)"), std::string::npos);
}

// Every float fov_y either reads and writes back, or reads as out of range (the default): a profile that was
// read can always be saved. Swept over the top of the float range, both signs.
TEST_F(CameraProfileJson, EveryReadFovWritesBack) {
  const float top = std::numeric_limits<float>::max();
  // The radians of a float fov_y overflow above roughly 3.4028e38 / π ≈ 1.0832e38 degrees, which
  // is why values on both sides of 1.0831e38 and 1.0832e38 are listed.
  std::vector<float> values = {top, -top, 1.0e38f, 1.08e38f, 1.0831e38f, 1.0832e38f, 1.1e38f, 2e38f, 180.0f};
  // Walks down from the float maximum to 1e38, moving at least one float per step, since
  // `nextafter` already steps down before the subtraction.
  for (float v = top; v > 1.0e38f; v = std::nextafter(v, 0.0f) - 1e31f) values.push_back(v);
  // Adds every float in the band around the overflow threshold, stopping once the list holds more
  // than 5000 values.
  for (float d = 1.0825e38f; d < 1.0840e38f; d = std::nextafter(d, top)) {
    if (values.size() > 5000) break;
    values.push_back(d);
  }
  uint32_t defaulted = 0;
  for (const float degrees : values) {
    for (const float signedDegrees : {degrees, -degrees}) {
      char text[96];
      // %.9g prints enough digits for the text to read back as the same float.
      std::snprintf(text, sizeof(text), "{\"lens\":{\"fov_y\":%.9g}}", double(signedDegrees));
      CameraProfileAsset profile;
      ASSERT_TRUE(parse(text, profile)) << text;
      ASSERT_TRUE(std::isfinite(profile.lens.optical.fovY)) << text;
      defaulted += profile.lens.optical.fovY == 1.0471976f;
      String out(heap());
      // Whichever branch was taken, the save must succeed: no value the reader keeps overflows
      // when converted back to degrees.
      EXPECT_TRUE(write_camera_profile_json(profile, out, false)) << text;
    }
  }
  EXPECT_GT(defaulted, 0u);
}

TEST_F(CameraProfileJson, MalformedDocumentsReturnCleanly) {
  const char* documents[] = {
      "null", "\"profile\"", "42", "{\"lens\":null,\"sensor\":[],\"color_management\":\"aces\"}",
      "{\"lens\":{\"fov_y\":[],\"distortion\":[],\"chromatic_aberration\":1,\"vignette\":\"v\"}}",
      "{\"lens\":{\"distortion\":{\"k1\":{},\"k2\":[],\"k3\":null},\"vignette\":{\"tint\":{},\"k1\":\"1\"}}}",
      "{\"sensor\":{\"height\":\"24\"},\"color_management\":{\"tone_mapper\":null,\"lut_uri\":[]}}",
      "{\"lens\":{\"fov_y\":1e39}}", "{\"lens\":{\"fov_y\":1e400}}", "{\"lens\":{",
  };
  for (const char* text : documents) {
    SCOPED_TRACE(text);
    CapturingLogger log;
    CameraProfileAsset profile;
    // The result is ignored, since some of these texts fail and others succeed. Only the absence
    // of library checks and engine assertions is tested.
    parse(text, profile);
    EXPECT_FALSE(saw_prefix(log, "RapidJSON check failed"));
    EXPECT_FALSE(saw_prefix(log, "Assertion failed"));
  }
}

TEST_F(CameraProfileJson, ToneMapperTexts) {
  const char* texts[] = {"none", "reinhard", "neutral", "aces_1_3", "lut"};
  // Enum values 0 to 4 map to the texts in this order, both ways.
  for (uint32_t i = 0; i < 5; ++i) {
    EXPECT_STREQ(tone_map_type_to_string(static_cast<EToneMapper>(i)), texts[i]);
    EXPECT_EQ(tone_map_type_from_string(texts[i], static_cast<uint32_t>(std::strlen(texts[i]))),
              static_cast<EToneMapper>(i));
  }
  // A prefix of "lut" is not accepted, because the match is exact over the given length.
  EXPECT_EQ(tone_map_type_from_string("lu", 2), EToneMapper::Off);
  CapturingLogger log;
  CameraProfileAsset profile;
  // 7 lies outside the named values. The write still succeeds, writing "unknown", and logs exactly
  // one assertion message.
  profile.colorManagement.toneMapper = static_cast<EToneMapper>(7);
  EXPECT_NE(write(profile, false).find(R"("tone_mapper":"unknown"})"), std::string::npos);
  ASSERT_EQ(log.messages.size(), 1u);
  EXPECT_EQ(log.messages[0].text, "tone_map_type_to_string: Unkown tone mapper type 7");
  EXPECT_EQ(log.messages[0].tag, kAssertTag);
}

TEST_F(CameraProfileJson, NonFiniteValuesFailTheWrite) {
  struct Case {
    const char* member;
    std::function<void(CameraProfileAsset&)> poison;
  };
  const float kNaN = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {"lens.fov_y", [&](CameraProfileAsset& p) { p.lens.optical.fovY = kNaN; }},
      {"lens.fov_y", [&](CameraProfileAsset& p) { p.lens.optical.fovY = 1e38f; }},  // overflows in degrees
      {"lens.vignette.tint", [&](CameraProfileAsset& p) { p.lens.vignette.tint.z = kNaN; }},
      {"sensor.height", [&](CameraProfileAsset& p) { p.sensor.sensorHeight = -std::numeric_limits<float>::infinity(); }},
  };
  // The 1e38 case overflows because 1e38 × 180 / π ≈ 5.73e39 is above the float maximum.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member);
    CameraProfileAsset profile;
    c.poison(profile);
    CapturingLogger log;
    // Preset text shows that a refused write leaves `out` as it was.
    String out(heap(), "kept");
    EXPECT_FALSE(write_camera_profile_json(profile, out, false));
    EXPECT_EQ(to_std(out), "kept");
    // The message names the member by its path in the JSON text.
    EXPECT_TRUE(log.saw(std::string("Cannot write the camera profile: the member \"") + c.member +
                        "\" is not a finite number."));
  }
}

TEST_F(CameraProfileJson, FileFunctions) {
  const std::filesystem::path dir = qor::testing::unique_temp_path("qor_profile_files");
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "cam.json").string();
  CameraProfileAsset profile;
  profile.sensor.sensorHeight = 18.0f;
  ASSERT_TRUE(write_camera_profile_json_file(path.c_str(), profile, true));
  // The file holds exactly the in-memory pretty text.
  EXPECT_EQ(read_text_file(path), write(profile, true));
  profile.sensor.sensorHeight = std::numeric_limits<float>::quiet_NaN();
  {
    // Scoped so the refused write's error does not reach the log checked below.
    CapturingLogger log;
    EXPECT_FALSE(write_camera_profile_json_file(path.c_str(), profile, true));
  }
  CameraProfileAsset read;
  ASSERT_TRUE(read_camera_profile_json_file(path.c_str(), read));
  // The refused write left the earlier file intact, with its height 18 readable.
  EXPECT_EQ(read.sensor.sensorHeight, 18.0f);
  CapturingLogger log;
  EXPECT_FALSE(read_camera_profile_json_file((dir / "none.json").string().c_str(), read));
  // A missing file reads as an empty document and reports the same error as empty text.
  EXPECT_TRUE(log.saw("Error while parsing the json data: The document is empty."));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qor
