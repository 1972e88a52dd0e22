// CameraProfileAsset, its seven component records and EToneMapper, plus the camera-profile file functions.
// Nested records are views into their owner; assigning one copies the whole record, unexposed members
// included. The file functions use the engine's reader and writer on the thread that called startup().
#include "bindings/common/binding_conventions.h"
#include "bindings/sdk/sdk_bindings.h"
#include "bindings/common/engine_errors.h"
#include "core/camera_profile_json.h"

namespace qor::sdk {
namespace {

using namespace nb::literals;

// Builds the short repr from only two fields: the vertical field of view and the tone mapper's
// name. For example, a profile with fovY 1.0 and the Reinhard operator prints as
// "CameraProfileAsset(fovY=1.0..., toneMapper=...)", with the number and name formatted by
// ReprWriter and tone_map_type_to_string. Distortion, vignette, sensor and LUT settings never
// appear in the repr.
void write_profile(ReprWriter& out, const CameraProfileAsset& r) {
  out << "CameraProfileAsset(fovY=" << r.lens.optical.fovY
      << ", toneMapper=" << tone_map_type_to_string(r.colorManagement.toneMapper) << ")";
}

}  // namespace

// The leaf records are registered first. LensData and CameraProfileAsset then expose them as field
// types, and ColorManagementData exposes EToneMapper as a field type.
void register_camera_profile_bindings(nb::module_& m) {
  // Unlike the environment-map enums, this one is registered with ExportMembers::Yes, so its
  // member names are published on the module as well as on the enum.
  def_enum<EToneMapper>(m, "EToneMapper", "Tone mapping operator applied to the final image.",
                        {{"Off", EToneMapper::Off, "No tone mapping; output is linear HDR."},
                         {"Reinhard", EToneMapper::Reinhard, "Reinhard tone mapping operator."},
                         {"Neutral", EToneMapper::Neutral, "Neutral tone mapping operator."},
                         {"ACES_1_3", EToneMapper::ACES_1_3, "ACES 1.3 tone mapping operator."},
                         {"LUT", EToneMapper::LUT, "Use a Look Up Table for tone mapping and grading."}},
                        ExportMembers::Yes);

  // Only fovY is exposed on this record. It is in radians, while SensorData.sensorHeight is in
  // millimeters.
  nb::class_<LensOpticalData> optical(m, "LensOpticalData", "Lens optical settings of the camera profile.");
  def_default_init(optical, "Construct default-initialized lens optical settings.");
  def_value(optical, "fovY", &LensOpticalData::fovY, "Vertical field of view, in radians.");

  // Three radial coefficients, each exposed as a plain read/write value.
  nb::class_<LensDistortionData> distortion(m, "LensDistortionData", "Lens distortion (radial k1..k3).");
  def_default_init(distortion, "Construct default-initialized lens distortion settings.");
  def_value(distortion, "k1", &LensDistortionData::k1, "Radial lens distortion coefficient k1.");
  def_value(distortion, "k2", &LensDistortionData::k2, "Radial lens distortion coefficient k2.");
  def_value(distortion, "k3", &LensDistortionData::k3, "Radial lens distortion coefficient k3.");

  // Lateral scales exist only for the red and blue channels. No green scale is exposed here.
  nb::class_<ChromaticAberrationData> aberration(m, "ChromaticAberrationData",
                                                 "Chromatic aberration settings of the lens.");
  def_default_init(aberration, "Construct default-initialized chromatic aberration settings.");
  def_value(aberration, "lateralRScale", &ChromaticAberrationData::lateralRScale,
            "Lateral chromatic aberration scale for the red channel.");
  def_value(aberration, "lateralBScale", &ChromaticAberrationData::lateralBScale,
            "Lateral chromatic aberration scale for the blue channel.");

  // The vignette combines two parts: a chromatic tint scaled by strength, and an achromatic radial
  // polynomial in k1 and k2.
  nb::class_<LensVignetteData> vignette(m, "LensVignetteData", "Vignetting settings of the lens.");
  def_default_init(vignette, "Construct default-initialized vignetting settings.");
  def_value(vignette, "tint", &LensVignetteData::tint,
            "Vignette chromatic tint color (RGB). Realistic values are close to cyan.");
  def_value(vignette, "strength", &LensVignetteData::strength, "Controls the strength vignette effect.");
  def_value(vignette, "k1", &LensVignetteData::k1, "Achromatic barrel occlusion, radial polynomial coefficient 1.");
  def_value(vignette, "k2", &LensVignetteData::k2, "Achromatic barrel occlusion, radial polynomial coefficient 2.");

  // Each field of this class is one of the four record classes registered above.
  nb::class_<LensData> lens(m, "LensData", "Lens settings of the camera profile.");
  def_default_init(lens, "Construct default-initialized lens settings.");
  def_value(lens, "optical", &LensData::optical, "Optical parameters of the lens system.");
  def_value(lens, "distortion", &LensData::distortion, "Lens distortion settings.");
  def_value(lens, "chromaticAberration", &LensData::chromaticAberration, "Chromatic aberration settings.");
  def_value(lens, "vignette", &LensData::vignette, "Vignetting settings.");

  nb::class_<SensorData> sensor(m, "SensorData", "Sensor settings of the camera profile.");
  def_default_init(sensor, "Construct default-initialized sensor settings.");
  def_value(sensor, "sensorHeight", &SensorData::sensorHeight, "Physical sensor height, in millimeters.");

  nb::class_<ColorManagementData> color(m, "ColorManagementData", "Color management settings of the camera profile.");
  def_default_init(color, "Construct default-initialized color management settings.");
  def_value(color, "toneMapper", &ColorManagementData::toneMapper, "Tone mapping operator applied to the final image.");
  def_text(color, "lutURI", &ColorManagementData::lutURI, "Look up table to be used for tone mapping and grading.");

  // The Python-facing root of the profile. Its three fields are the lens, sensor and
  // color-management records.
  nb::class_<CameraProfileAsset> profile(m, "CameraProfileAsset",
                                         "Optical and imaging settings of a camera, stored as a reusable asset.");
  def_default_init(profile, "Construct a default-initialized camera profile asset.");
  def_value(profile, "lens", &CameraProfileAsset::lens, "Lens optical settings.");
  def_value(profile, "sensor", &CameraProfileAsset::sensor, "Sensor settings.");
  def_value(profile, "colorManagement", &CameraProfileAsset::colorManagement, "Color management settings.");
  // Hooks write_profile in as __repr__.
  def_repr(profile, write_profile);

  m.def(
      "import_camera_profile_file",
      [](std::string_view path, CameraProfileAsset& cameraProfile) {
        // The path is validated before the thread check. A bad path therefore raises before any
        // engine work, and the returned std::string stays alive for the c_str() call below.
        const std::string file = checked_path(path);
        // Raises unless the caller is on the thread that called startup(), where the engine's
        // reader may be used.
        require_file_thread();
        // The reader's boolean is returned as is. A failed read reports False to Python rather
        // than raising.
        return read_camera_profile_json_file(file.c_str(), cameraProfile);
      },
      "path"_a, "camera_profile"_a,
      "Load a JSON camera profile file from 'path' into the given CameraProfileAsset. Returns True on success.");
  m.def(
      "export_camera_profile_file",
      [](std::string_view path, const CameraProfileAsset& cameraProfile) {
        // The same path validation and thread check as the import, done in the same order.
        const std::string file = checked_path(path);
        require_file_thread();
        // As the scene export: ValueError or OSError with the engine's message, the old file untouched.
        String text(run_allocator());
        {
          // The capture is scoped to the serialization call alone, so the engine messages gathered
          // here belong only to write_camera_profile_json.
          EngineErrorCapture capture;
          // A false return raises ValueError with the captured engine message. Control then never
          // reaches the file write.
          if (!write_camera_profile_json(cameraProfile, text, true))
            raise_engine_error(PyExc_ValueError, capture, "Cannot write the camera profile.");
        }
        // Runs only after serialization has fully succeeded.
        write_text_file(file.c_str(), text, "CameraProfileAsset");
      },
      "path"_a, "camera_profile"_a, "Serialize 'camera_profile' to JSON and write it to 'path'.");
}

}  // namespace qor::sdk
