// CameraAsset and EAntiAliasing. The multisample values 3..5 have no Python member: Python cannot store
// them, a camera read from a scene file may hold them, reading the property then raises ValueError and the
// repr shows the engine's text.
#include "bindings/common/binding_conventions.h"
#include "bindings/sdk/sdk_bindings.h"
#include "core/scene_json.h"

namespace qor::sdk {
namespace {

// Builds the Python repr: each field goes through ReprWriter's stream operator, except the
// anti-aliasing value (turned to engine text) and the profile URI (written last).
void write_camera(ReprWriter& out, const CameraAsset& r) {
  out << "CameraAsset(uuid=" << r.uuid << ", position=(" << r.position << "), rotation=(" << r.rotation
      << "), resolution=(" << r.resolution << "), nearPlane=" << r.nearPlane << ", farPlane=" << r.farPlane
      << ", spp=" << r.spp << ", denoise=" << r.denoise
      << ", antiAliasing=" << anti_aliasing_type_to_string(r.antiAliasing) << ", cameraProfile=";
  // The URI goes through the writer's text() helper rather than the stream operator, matching the
  // def_text property below.
  out.text(r.cameraProfileURI) << ")";
}

}  // namespace

void register_camera_bindings(nb::module_& m) {
  // ExportMembers::Yes here, where the animation enum passes No; the camera enum is the one of the
  // two registered with its members exported.
  def_enum<EAntiAliasing>(m, "EAntiAliasing", "Post-process anti-aliasing technique.",
                          {{"Off", EAntiAliasing::Off, "Anti-aliasing disabled."},
                           {"FXAA", EAntiAliasing::FXAA, "Fast Approximate Anti-Aliasing."},
                           {"SMAA", EAntiAliasing::SMAA, "Subpixel Morphological Anti-Aliasing."}},
                          ExportMembers::Yes);

  using C = CameraAsset;
  nb::class_<C> cls(m, "CameraAsset",
                    "A view of the scene defined by a transform, projection and a referenced camera profile.");
  // The only constructor: values come from CameraAsset's own defaults, and fields are then set one
  // by one from Python.
  def_default_init(cls, "Construct a default-initialized camera asset.");
  def_value(cls, "uuid", &C::uuid, "Unique identifier of the camera asset.");
  def_value(cls, "position", &C::position, "World-space position of the camera.");
  def_value(cls, "rotation", &C::rotation, "World-space rotation of the camera.");
  def_value(cls, "resolution", &C::resolution, "Output image resolution in pixels (width, height).");
  // The ranges stated in this and the next two docstrings describe what the renderer does with the
  // value; nothing in this registration checks or clamps them.
  def_value(cls, "nearPlane", &C::nearPlane,
            "Near clipping plane distance. The renderer uses it within [0.001, 32768] (a value outside, or not a "
            "number, is clamped with a warning).");
  def_value(cls, "farPlane", &C::farPlane,
            "Far clipping plane distance. The renderer uses at most 65504, the largest its camera record holds; a "
            "larger one, or one not beyond the near plane, becomes 65504 with a warning.");
  def_value(cls, "spp", &C::spp,
            "Samples per pixel for path-traced rendering. The renderer takes at most 1024 per frame: a larger count "
            "is clamped to 1024 with a warning (more samples come from further frames).");
  def_value(cls, "denoise", &C::denoise, "If True, run the denoiser on the rendered output.");
  def_value(cls, "antiAliasing", &C::antiAliasing, "Post-process anti-aliasing technique.");
  // cameraProfileURI is bound with def_text rather than def_value, the only text field of this
  // class.
  def_text(cls, "cameraProfileURI", &C::cameraProfileURI, "URI of the camera profile asset file referenced by this camera.");
  // write_camera is the repr for every CameraAsset, including one whose anti-aliasing value has no
  // Python member.
  def_repr(cls, write_camera);
}

}  // namespace qor::sdk
