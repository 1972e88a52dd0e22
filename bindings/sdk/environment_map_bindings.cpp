// EnvironmentMapAsset with EEnvMapLayout and EEnvMapParallax. The parallax mode selects whether the three
// box fields are valid: they are type-checked accessors on `parallax`. EEnvMapParallax is published (value
// 0 as `Off`, the module's name for a disabled mode; not exported, so the module attribute `Off` keeps
// naming the anti-aliasing member) so that `parallax` can be read and set from Python.
#include "bindings/common/binding_conventions.h"
#include "bindings/sdk/sdk_bindings.h"

namespace qor::sdk {
namespace {

constexpr const char* kNotBox = "EnvironmentMapAsset is not of type EEnvMapParallax::Box";

}  // namespace

void register_environment_map_bindings(nb::module_& m) {
  def_enum<EEnvMapLayout>(
      m, "EEnvMapLayout", "Pixel layout used by an environment map texture.",
      {{"LongLat", EEnvMapLayout::LongLat, "Equirectangular (longitude/latitude) panorama."},
       {"Column", EEnvMapLayout::Column, "Vertical strip of cube faces."},
       {"Row", EEnvMapLayout::Row, "Horizontal strip of cube faces."},
       {"HorizontalCross", EEnvMapLayout::HorizontalCross, "Horizontal cube cross layout."},
       {"VerticalCross", EEnvMapLayout::VerticalCross, "Vertical cube cross layout."}},
      ExportMembers::No);
  def_enum<EEnvMapParallax>(
      m, "EEnvMapParallax", "Parallax correction applied when sampling an environment map.",
      {{"Off", EEnvMapParallax::None, "No parallax correction."},
       {"Box", EEnvMapParallax::Box, "Parallax correction against a box given by the parallax_box_* fields."}},
      ExportMembers::No);

  using E = EnvironmentMapAsset;
#define QOR_TYPE_CHECKED(text) text " Raises RuntimeError if the object's 'type' does not match this property."
  nb::class_<E> cls(m, "EnvironmentMapAsset", "Image-based environment map providing infinite-distance lighting.");
  def_default_init(cls, "Construct a default-initialized environment map asset.");
  def_value(cls, "uuid", &E::uuid, "Unique identifier of the environment map asset.");
  def_value(cls, "layout", &E::layout, "Pixel layout of the source texture.");
  def_value(cls, "multiplier", &E::multiplier, "Scalar multiplier applied to the environment radiance.");
  def_value(cls, "tint", &E::tint, "RGB tint multiplied with the environment radiance.");
  def_value(cls, "rotation", &E::rotation, "Rotation around the world up axis, in radians.");
  def_value(cls, "parallax", &E::parallax, "Parallax mode of the environment map.");
  def_checked(cls, "parallax_box_extent", &E::parallax, EEnvMapParallax::Box, &E::parallaxBoxExtent, kNotBox,
              QOR_TYPE_CHECKED("Extent of the parallax correction box, in world units."));
  def_checked(cls, "parallax_box_capture_origin", &E::parallax, EEnvMapParallax::Box, &E::parallaxBoxCaptureOrigin,
              kNotBox, QOR_TYPE_CHECKED("Local-space position from which the environment map was captured."));
  def_checked(cls, "parallax_box_world_position", &E::parallax, EEnvMapParallax::Box, &E::parallaxBoxWorldPosition,
              kNotBox, QOR_TYPE_CHECKED("World-space center of the parallax correction box."));
  def_text(cls, "texture", &E::texture, "Path to the environment map texture file.");
#undef QOR_TYPE_CHECKED
}

}  // namespace qor::sdk
