// Reader and writer of the camera-profile JSON file. The reader parses the whole (small) text into a
// document in the thread's scratch memory, given back when the call ends, and copies the members it knows
// into the record; angles convert between degrees in the file and radians in the record in single
// precision with pi = 3.1415927. The writer streams the members in their fixed order.
#include "core/camera_profile_json.h"

#include "core/json_helpers.h"

#include <cmath>
#include <iterator>

#include "core/allocators.h"
#include "core/file_utils.h"
#include "core/memory_globals.h"

namespace qor {

namespace {

constexpr const char* kProfileTag = "CameraProfileAsset";
constexpr const char* kProfileParserTag = "CameraProfileAssetParser:";
constexpr float kPi = 3.1415927f;
constexpr float kDefaultFovY = 1.0471976f;  // 60 degrees
constexpr const char* kToneMapperTexts[] = {"none", "reinhard", "neutral", "aces_1_3", "lut"};

// The field of view in radians of "fov_y" in degrees. Like any number a float cannot hold, an angle whose
// conversion overflows (near the top of the float range), or whose radians would overflow when written back
// as degrees, counts as out of range: false, and the caller takes the default.
bool fov_radians(float degrees, float& radians) {
  const float r = degrees * kPi / 180.0f;
  if (!std::isfinite(r) || !std::isfinite(r * 180.0f / kPi)) return false;
  radians = r;
  return true;
}

void read_lens(const JsonValue& lens, LensData& out) {
  float degrees = 0.0f, radians = 0.0f;
  const bool given = json_get_float(lens, "fov_y", degrees) && fov_radians(degrees, radians);
  out.optical.fovY = given ? radians : kDefaultFovY;
  if (const JsonValue* distortion = json_find_object(lens, "distortion")) {
    json_get_float(*distortion, "k1", out.distortion.k1);
    json_get_float(*distortion, "k2", out.distortion.k2);
    json_get_float(*distortion, "k3", out.distortion.k3);
  }
  if (const JsonValue* aberration = json_find_object(lens, "chromatic_aberration")) {
    json_get_float(*aberration, "lateral_r_scale", out.chromaticAberration.lateralRScale);
    json_get_float(*aberration, "lateral_b_scale", out.chromaticAberration.lateralBScale);
  }
  if (const JsonValue* vignette = json_find_object(lens, "vignette")) {
    json_get_float(*vignette, "strength", out.vignette.strength);
    json_get_float(*vignette, "k1", out.vignette.k1);
    json_get_float(*vignette, "k2", out.vignette.k2);
    json_get_float3(*vignette, "tint", out.vignette.tint);
  }
}

void read_color_management(const JsonValue& management, ColorManagementData& out) {
  const char* text;
  uint32_t length;
  if (!json_get_string(management, "tone_mapper", text, length)) return;
  out.toneMapper = tone_map_type_from_string(text, length);
  if (out.toneMapper != EToneMapper::LUT) return;
  if (json_get_string(management, "lut_uri", text, length)) {
    out.lutURI = intern_string(text, length);
  } else {
    QOR_LOG_WARNING(kProfileParserTag, "The camera profile specified a LUT as a tonemapper without an URI.");
    out.toneMapper = EToneMapper::Off;
  }
}

}  // namespace

const char* tone_map_type_to_string(EToneMapper toneMapper) {
  const uint32_t v = static_cast<uint32_t>(toneMapper);
  if (v < std::size(kToneMapperTexts)) return kToneMapperTexts[v];
  QOR_LOG_ERROR(kAssertTag, "tone_map_type_to_string: Unkown tone mapper type %d", static_cast<int>(v));
  return "unknown";
}

EToneMapper tone_map_type_from_string(const char* text, uint32_t length) {
  if (text == nullptr) return EToneMapper::Off;
  for (uint32_t i = 1; i < std::size(kToneMapperTexts); ++i)
    if (std::strlen(kToneMapperTexts[i]) == length && std::memcmp(kToneMapperTexts[i], text, length) == 0)
      return static_cast<EToneMapper>(i);
  return EToneMapper::Off;
}

bool parse_camera_profile_json(const char* text, size_t length, CameraProfileAsset& profile) {
  LinearAllocator* linear = memory_globals::get_thread_linear_allocator();
  if (linear == nullptr) {
    QOR_LOG_ERROR(kProfileTag, "Error while parsing the json data: %s", kJsonNoScratchText);
    return false;
  }
  LinearAllocatorScope scope(linear, true);
  JsonScratch scratch(linear);
  JsonAllocator allocator(&scratch);
  JsonDocument document(&allocator, 1024, &allocator);
  if (!json_parse_document(text, length, document, scratch, kProfileTag)) return false;
  if (!document.IsObject()) {
    QOR_LOG_ERROR(kProfileTag, "Error while parsing the json data: %s", kJsonRootNotObjectText);
    return false;
  }
  if (const JsonValue* lens = json_find_object(document, "lens")) read_lens(*lens, profile.lens);
  if (const JsonValue* sensor = json_find_object(document, "sensor"))
    json_get_float(*sensor, "height", profile.sensor.sensorHeight);
  if (const JsonValue* management = json_find_object(document, "color_management"))
    read_color_management(*management, profile.colorManagement);
  return true;
}

bool write_camera_profile_json(const CameraProfileAsset& profile, String& out, bool pretty) {
  const LensData& lens = profile.lens;
  Vector<char> text(out.allocator());
  text.reserve(256);  // a hint: the writer grows the text and reports a growth it cannot make
  JsonTextWriter w(text, pretty);
  w.start_object();
  w.member_u32("version", 1);
  w.key("lens");
  w.start_object();
  w.member_float("fov_y", lens.optical.fovY * 180.0f / kPi);
  w.key("distortion");
  w.start_object();
  w.member_float("k1", lens.distortion.k1);
  w.member_float("k2", lens.distortion.k2);
  w.member_float("k3", lens.distortion.k3);
  w.end_object();
  w.key("chromatic_aberration");
  w.start_object();
  w.member_float("lateral_r_scale", lens.chromaticAberration.lateralRScale);
  w.member_float("lateral_b_scale", lens.chromaticAberration.lateralBScale);
  w.end_object();
  w.key("vignette");
  w.start_object();
  w.member_float("strength", lens.vignette.strength);
  w.member_float("k1", lens.vignette.k1);
  w.member_float("k2", lens.vignette.k2);
  w.member_float3("tint", lens.vignette.tint);
  w.end_object();
  w.end_object();
  w.key("sensor");
  w.start_object();
  w.member_float("height", profile.sensor.sensorHeight);
  w.end_object();
  w.key("color_management");
  w.start_object();
  w.member_string("tone_mapper", tone_map_type_to_string(profile.colorManagement.toneMapper));
  if (profile.colorManagement.toneMapper == EToneMapper::LUT)
    w.member_string("lut_uri", lookup_string(profile.colorManagement.lutURI));
  w.end_object();
  w.end_object();
  return json_finish_text(w, text, out, kProfileTag, "camera profile");
}

bool read_camera_profile_json_file(const char* path, CameraProfileAsset& profile) {
  Allocator* heap = memory_globals::get_system_allocator();
  FileBlob blob;
  const bool read = path != nullptr && heap != nullptr && read_file(path, blob, heap) == EFileResult::Success;
  const bool parsed =
      parse_camera_profile_json(read ? static_cast<const char*>(blob.data) : nullptr, read ? blob.size : 0, profile);
  if (read) heap->deallocate(blob.data);
  return parsed;
}

bool write_camera_profile_json_file(const char* path, const CameraProfileAsset& profile, bool pretty) {
  String text(memory_globals::get_system_allocator());
  if (!write_camera_profile_json(profile, text, pretty)) return false;
  return json_write_text_file(path, text.c_str(), text.length(), kProfileTag);
}

}  // namespace qor
