// LightAsset with ELightType, ELightUnit and EAreaShape. The kind-specific fields share one union and are
// reached only through type-checked accessors; changing `type` relabels the union's bytes and touches
// nothing else. A fresh light holds the type value 4, which has no Python member: Python can never store it.
#include "bindings/common/binding_conventions.h"
#include "bindings/sdk/sdk_bindings.h"

namespace qor::sdk {
namespace {

// One message per light kind. Each is paired with the matching tag in the def_checked calls below.
constexpr const char* kNotDirectional = "LightAsset is not of type ELightType::Directional";
constexpr const char* kNotPoint = "LightAsset is not of type ELightType::Point";
constexpr const char* kNotSpot = "LightAsset is not of type ELightType::Spot";
constexpr const char* kNotArea = "LightAsset is not of type ELightType::Area";

}  // namespace

// The enums are registered first, because LightAsset's type, unit and area_shape properties use
// them.
void register_light_bindings(nb::module_& m) {
  // Not exported, so the kind names stay scoped to ELightType. They do not land on the module.
  def_enum<ELightType>(m, "ELightType", "Kind of light source.",
                       {{"Directional", ELightType::Directional, "Infinite directional light (e.g. sun)."},
                        {"Point", ELightType::Point, "Omnidirectional point light."},
                        {"Spot", ELightType::Spot, "Spot light with inner/outer cone angles."},
                        {"Area", ELightType::Area, "Area light with a shape and finite extent."}},
                       ExportMembers::No);
  // The unit only labels how intensity is read. Setting it here leaves the stored intensity number
  // as it was.
  def_enum<ELightUnit>(m, "ELightUnit", "Photometric unit used to interpret the light intensity.",
                       {{"Lux", ELightUnit::Lux, "Illuminance, lumens per square meter."},
                        {"Lumen", ELightUnit::Lumen, "Luminous flux."},
                        {"Candela", ELightUnit::Candela, "Luminous intensity."},
                        {"Nit", ELightUnit::Nit, "Luminance, candela per square meter."},
                        {"EV100", ELightUnit::EV100, "Exposure value at ISO 100."}},
                       ExportMembers::No);
  // Not exported, so Sphere here does not clash at module level with EPrimitiveType.Sphere.
  def_enum<EAreaShape>(m, "EAreaShape", "Shape of an area light.",
                       {{"Rectangle", EAreaShape::Rectangle, "Rectangular emitter."},
                        {"Sphere", EAreaShape::Sphere, "Spherical emitter."},
                        {"Tube", EAreaShape::Tube, "Tube/capsule emitter."},
                        {"Disc", EAreaShape::Disc, "Disc emitter."}},
                       ExportMembers::No);

  using L = LightAsset;
// The same literal-concatenation macro as the instance bindings. It is undefined at the end of
// this function.
#define QOR_TYPE_CHECKED(text) text " Raises RuntimeError if the object's 'type' does not match this property."
  nb::class_<L> cls(m, "LightAsset",
                    "A scene light. The active fields depend on 'type'; type-specific accessors raise RuntimeError "
                    "if used on the wrong type.");
  def_default_init(cls, "Construct a default-initialized light asset.");
  def_value(cls, "uuid", &L::uuid, "Unique identifier of the light asset.");
  // Changing type only changes which checked accessors pass. The union's stored values are left as
  // they were.
  def_value(cls, "type", &L::type, "Kind of light; determines which type-specific accessors are valid.");
  def_value(cls, "color", &L::color, "Linear RGB color of the light.");
  def_value(cls, "intensity", &L::intensity, "Intensity of the light, interpreted in the unit given by 'unit'.");
  def_value(cls, "unit", &L::unit, "Photometric unit used to interpret 'intensity'.");
  def_value(cls, "shadow", &L::shadow, "If True, this light casts shadows.");

  // Local copies of the four tags, which keep each def_checked call below to a single expected
  // value.
  const auto directional = ELightType::Directional, point = ELightType::Point, spot = ELightType::Spot,
             area = ELightType::Area;
  // A directional light exposes only a direction. It has no position or range accessor.
  def_checked(cls, "directional_direction", &L::type, directional,
              [](L& r) -> float3& { return r.data.directional.direction; }, kNotDirectional,
              QOR_TYPE_CHECKED("World-space direction the directional light points along."));
  // The spot accessors all require the Spot tag and reach into data.spot. They are position,
  // range, direction and the two cone angles.
  def_checked(cls, "spot_position", &L::type, spot, [](L& r) -> float3& { return r.data.spot.position; }, kNotSpot,
              QOR_TYPE_CHECKED("World-space position of the spot light."));
  def_checked(cls, "spot_range", &L::type, spot, [](L& r) -> float& { return r.data.spot.range; }, kNotSpot,
              QOR_TYPE_CHECKED("Maximum distance over which the spot light affects geometry."));
  def_checked(cls, "spot_direction", &L::type, spot, [](L& r) -> float3& { return r.data.spot.direction; },
              kNotSpot, QOR_TYPE_CHECKED("World-space direction the spot light points along."));
  // The cone angles are in degrees, whereas the camera's fovY is in radians.
  def_checked(cls, "spot_outerAngle", &L::type, spot, [](L& r) -> float& { return r.data.spot.outerAngle; },
              kNotSpot, QOR_TYPE_CHECKED("Outer cone half-angle, in degrees."));
  def_checked(cls, "spot_innerAngle", &L::type, spot, [](L& r) -> float& { return r.data.spot.innerAngle; },
              kNotSpot,
              QOR_TYPE_CHECKED("Inner cone half-angle, in degrees, where the light is at full intensity."));
  // A point light has only a position and a range, both read through data.point.
  def_checked(cls, "point_position", &L::type, point, [](L& r) -> float3& { return r.data.point.position; },
              kNotPoint, QOR_TYPE_CHECKED("World-space position of the point light."));
  def_checked(cls, "point_range", &L::type, point, [](L& r) -> float& { return r.data.point.range; }, kNotPoint,
              QOR_TYPE_CHECKED("Maximum distance over which the point light affects geometry."));
  // The area accessors require the Area tag. Only area lights carry a rotation and a shape.
  def_checked(cls, "area_position", &L::type, area, [](L& r) -> float3& { return r.data.area.position; }, kNotArea,
              QOR_TYPE_CHECKED("World-space position of the area light."));
  def_checked(cls, "area_rotation", &L::type, area, [](L& r) -> quaternion& { return r.data.area.rotation; },
              kNotArea, QOR_TYPE_CHECKED("World-space rotation of the area light."));
  def_checked(cls, "area_range", &L::type, area, [](L& r) -> float& { return r.data.area.range; }, kNotArea,
              QOR_TYPE_CHECKED("Maximum distance over which the area light affects geometry."));
  // Typed with EAreaShape, the enum registered at the top of this function.
  def_checked(cls, "area_shape", &L::type, area, [](L& r) -> EAreaShape& { return r.data.area.shape; }, kNotArea,
              QOR_TYPE_CHECKED("Shape of the area light emitter."));
#undef QOR_TYPE_CHECKED
}

}  // namespace qor::sdk
