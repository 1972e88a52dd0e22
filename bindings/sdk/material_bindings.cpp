// MaterialAsset and its six enumerations. A material is plain data: the `properties` bits, reachable only
// through the three flag methods, mark which fields an instance override applies; no property setter
// touches them. Texture and sampler paths are interned texts.
#include "bindings/common/binding_conventions.h"
#include "bindings/sdk/sdk_bindings.h"

namespace qor::sdk {

// The enums are registered before MaterialAsset, whose fields and flag methods use them.
void register_material_bindings(nb::module_& m) {
  using P = EMaterialProperty;
  // IntFlags lets Python combine members with | and test them with &. Off is the empty set, and
  // each other member names one field of MaterialAsset.
  def_enum<P>(m, "EMaterialProperty",
              "Bit flags identifying which fields of a MaterialAsset are explicitly set. Used by "
              "MaterialAsset.matOverride to mark which overrides should be applied.",
              {{"Off", P::Off, "No property is set."},
               {"Opacity", P::Opacity, "The 'opacity' field is set."},
               {"Clipping", P::Clipping, "The 'clipping' field is set."},
               {"Sidedness", P::Sidedness, "The 'sidedness' field is set."},
               {"NormalMode", P::NormalMode, "The 'normalMode' field is set."},
               {"Features", P::Features, "The 'features' field is set."},
               {"AlbedoColor", P::AlbedoColor, "The 'albedoColor' field is set."},
               {"Emission", P::Emission, "The 'emission' field is set."},
               {"PerceptualRoughness", P::PerceptualRoughness, "The 'perceptualRoughness' field is set."},
               {"Metalness", P::Metalness, "The 'metalness' field is set."},
               {"CutOffValue", P::CutOffValue, "The 'cutOff' field is set."},
               {"Anisotropy", P::Anisotropy, "The 'anisotropy' field is set."},
               {"UVScale", P::UVScale, "The 'uvScale' field is set."},
               {"AlbedoTexture", P::AlbedoTexture, "The 'albedoTexture' field is set."},
               {"NormalTexture", P::NormalTexture, "The 'normalTexture' field is set."},
               {"ArmTexture", P::ArmTexture, "The 'armTexture' field is set."},
               {"EmissionTexture", P::EmissionTexture, "The 'emissionTexture' field is set."},
               {"Sampler", P::Sampler, "The 'sampler' field is set."}},
              ExportMembers::Yes, EnumKind::IntFlags);
  // Anisotropy here is a feature mode. The anisotropy factor set below is a separate numeric
  // field.
  def_enum<EMaterialFeatures>(
      m, "EMaterialFeatures", "Optional shading feature set enabled on a material.",
      {{"Standard", EMaterialFeatures::Standard, "Standard PBR shading."},
       {"Anisotropy", EMaterialFeatures::Anisotropy, "Standard PBR with anisotropic specular highlights."}},
      ExportMembers::Yes);
  def_enum<EMaterialOpacity>(m, "EMaterialOpacity", "Opacity mode used by a material.",
                             {{"Opaque", EMaterialOpacity::Opaque, "Fully opaque surface."},
                              {"Transparent", EMaterialOpacity::Transparent, "Alpha-blended transparent surface."}},
                             ExportMembers::Yes);
  // With clipping On, cutOff is the threshold tested against alpha.
  def_enum<EMaterialClipping>(m, "EMaterialClipping", "Alpha clipping mode used by a material.",
                              {{"Off", EMaterialClipping::Off, "No alpha clipping."},
                               {"On", EMaterialClipping::On, "Alpha test against 'cutOff'."}},
                              ExportMembers::Yes);
  def_enum<EMaterialSidedness>(
      m, "EMaterialSidedness", "Face culling mode used by a material.",
      {{"Single", EMaterialSidedness::Single, "Render front faces only (back-face culling)."},
       {"Double", EMaterialSidedness::Double, "Render both front and back faces."}},
      ExportMembers::Yes);
  // The three modes differ only in how back-face shading normals are derived. Off leaves the
  // normal as it is.
  def_enum<ENormalMode>(
      m, "ENormalMode", "How shading normals on back faces are derived from the front-face normal.",
      {{"Flip", ENormalMode::Flip, "Flip the normal on back faces."},
       {"Mirror", ENormalMode::Mirror, "Mirror the normal across the geometric normal on back faces."},
       {"Off", ENormalMode::Off, "Do not modify the normal on back faces."}},
      ExportMembers::Yes);

  // The same class serves as a stand-alone material and as InstanceAsset.matOverride.
  nb::class_<MaterialAsset> cls(m, "MaterialAsset",
                                "A physically-based material description. When used as 'InstanceAsset.matOverride', "
                                "only the fields whose 'EMaterialProperty' bit is set are applied.");
  def_default_init(cls, "Construct a default-initialized material asset.");
  // The three docstrings are consumed in order: enable, disable, query. The properties field
  // itself gets no property. For example, setting override.opacity has effect as an override only
  // after the Opacity flag is enabled.
  def_flag_methods<EMaterialProperty>(cls, &MaterialAsset::properties,
                                      {"Enable the given EMaterialProperty flag in 'properties'.",
                                       "Disable the given EMaterialProperty flag in 'properties'.",
                                       "Return True if the given EMaterialProperty flag is set in 'properties'."});
  def_value(cls, "opacity", &MaterialAsset::opacity, "Opacity mode (opaque or transparent).");
  def_value(cls, "clipping", &MaterialAsset::clipping, "Alpha clipping mode.");
  def_value(cls, "sidedness", &MaterialAsset::sidedness, "Face culling mode.");
  def_value(cls, "normalMode", &MaterialAsset::normalMode, "Back-face normal handling mode.");
  def_value(cls, "features", &MaterialAsset::features, "Optional shading feature set (e.g. anisotropy).");
  def_value(cls, "albedoColor", &MaterialAsset::albedoColor, "Linear RGBA base color factor.");
  def_value(cls, "emission", &MaterialAsset::emission, "Linear RGB emissive radiance factor.");
  // Ranges such as [0, 1] here and [-1, 1] for anisotropy are stated only in the docstrings.
  def_value(cls, "perceptualRoughness", &MaterialAsset::perceptualRoughness, "Perceptual roughness in [0, 1].");
  def_value(cls, "metalness", &MaterialAsset::metalness, "Metalness in [0, 1].");
  def_value(cls, "cutOff", &MaterialAsset::cutOff, "Alpha cutoff threshold used when clipping is enabled.");
  def_value(cls, "anisotropy", &MaterialAsset::anisotropy,
            "Anisotropy factor in [-1, 1] when the Anisotropy feature is enabled.");
  def_value(cls, "uvScale", &MaterialAsset::uvScale, "Per-channel UV scale applied to textures.");
  // The four texture paths and the sampler are texts exposed through def_text.
  def_text(cls, "albedoTexture", &MaterialAsset::albedoTexture, "Path to the albedo (base color) texture.");
  def_text(cls, "armTexture", &MaterialAsset::armTexture, "Path to the packed AO/roughness/metalness texture.");
  def_text(cls, "normalTexture", &MaterialAsset::normalTexture, "Path to the tangent-space normal texture.");
  def_text(cls, "emissionTexture", &MaterialAsset::emissionTexture, "Path to the emission texture.");
  // The sampler is a single text made of a filter name and an address mode joined by '_'. For
  // example, 'aniso8_clamp' pairs 8x anisotropic filtering with clamping.
  def_text(cls, "sampler", &MaterialAsset::sampler,
           "String describing the sampler state. The string is using this format: '<filter>_<mode>', where "
           "<filter> is one of ['linear', 'point'/'nearest', 'aniso4', 'aniso8', 'aniso16'] and <mode> is one of "
           "['clamp', 'wrap'/'repeat', 'mirror', 'mirror-once', 'border']. For example, 'linear_wrap' or "
           "'aniso16_mirror'. The special value 'default_sampler' can be used to request the default sampler "
           "state (linear_wrap).");
}

}  // namespace qor::sdk
