// LightFieldAsset with ELightFieldType: the placement and tint of one captured radiance field and the
// interned path of its data file. Plain data: copies share nothing; only `uri` touches the string cache.
// ELightFieldType lists SparseGrid before GaussianField, so iteration yields them in that order.
#include "bindings/common/binding_conventions.h"
#include "bindings/sdk/sdk_bindings.h"

namespace qor::sdk {

void register_light_field_bindings(nb::module_& m) {
  def_enum<ELightFieldType>(m, "ELightFieldType", "Representation used by a LightFieldAsset.",
                            {{"SparseGrid", ELightFieldType::SparseGrid, "Volumetric sparse-grid radiance field."},
                             {"GaussianField", ELightFieldType::GaussianField, "Gaussian splat / 3DGS radiance field."}},
                            ExportMembers::No);

  using F = LightFieldAsset;
  nb::class_<F> cls(m, "LightFieldAsset", "A captured radiance field placed in the scene.");
  def_default_init(cls, "Construct a default-initialized light field asset.");
  def_value(cls, "uuid", &F::uuid, "Unique identifier of the light field asset.");
  def_value(cls, "type", &F::type, "Underlying representation of the light field.");
  def_value(cls, "position", &F::position, "World-space position of the light field.");
  def_value(cls, "rotation", &F::rotation, "World-space rotation of the light field.");
  def_value(cls, "scale", &F::scale, "World-space scale of the light field.");
  def_value(cls, "tint", &F::tint, "RGB tint multiplied with the light field radiance.");
  def_text(cls, "uri", &F::uri, "Path to the light field data file.");
}

}  // namespace qor::sdk
