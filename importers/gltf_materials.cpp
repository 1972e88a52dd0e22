// glTF materials: the bake's step that lists a material asset of the "gltf:" scheme per glTF material, the
// scheme's loader, and the conversion of a glTF material (alpha mode, metallic-roughness factors, emission,
// the four textures and the anisotropy extension) into a MaterialAsset.
#include "importers/gltf_materials.h"

#include <cmath>

#include "assets/asset_db.h"
#include "assets/material_kind.h"
#include "core/log.h"
#include "importers/gltf_images.h"
#include "importers/gltf_import.h"

namespace qor {

namespace gltf {

// Walks model.materials in file order, so each id's position in mesh.mMaterials equals the glTF
// material index.
bool add_materials(const tinygltf::Model& model, const char* directory, MeshAsset& mesh) {
  AssetDB* db = AssetDB::get();
  uint32_t materialCount = static_cast<uint32_t>(model.materials.size());
  AssetId defaultMaterial = 0;
  for (const tinygltf::Material& material : model.materials) {
    // The payload carries pointers into model rather than the material itself; gltf_scheme_loader
    // casts it back to GltfMaterialRef to read them.
    GltfMaterialRef ref{&material, &model};
    const AssetPayload description{static_cast<uint32_t>(sizeof(ref)), &ref};
    AssetId id = import_material_asset("gltf", material.name.c_str(), directory, description);
    if (id == 0) {
      // The default material is requested at most once per call, and its id is reused for every
      // failed material: three failures give three copies of one id.
      if (defaultMaterial == 0)
        defaultMaterial = db->request_asset("default", EAssetType::Material, -1, kEmptyAssetPayload, 0, true);
      id = defaultMaterial;
    }
    if (!mesh.mMaterials.push_back(id)) return false;
  }
  // A file without materials still gets one default material, so there is always at least one
  // submesh.
  if (materialCount == 0) {
    if (!mesh.mMaterials.push_back(db->request_asset("default", EAssetType::Material, -1, kEmptyAssetPayload, 0, true)))
      return false;
    materialCount = 1;
  }
  if (!mesh.mSubmeshes.resize(materialCount)) return false;
  for (uint32_t s = 0; s < materialCount; ++s) mesh.mSubmeshes.data()[s] = {0, 0, 0};
  return true;
}

}  // namespace gltf

namespace {

constexpr const char* kTag = "ASSETDB";

// Adapts the scheme loader's signature to load_gltf_material. The name argument is ignored, and
// description must be the GltfMaterialRef that add_materials packs.
void gltf_scheme_loader(MaterialAsset& out, const char*, const void* description, const char* baseDir) {
  const GltfMaterialRef* ref = static_cast<const GltfMaterialRef*>(description);
  load_gltf_material(&out, ref->material, ref->model, baseDir);
}

}  // namespace

void register_gltf_material_scheme() {
  // The registered payload size, sizeof(GltfMaterialRef), matches the size add_materials puts in
  // each payload.
  set_material_scheme_loader(EMaterialScheme::Gltf, sizeof(GltfMaterialRef), gltf_scheme_loader);
}

void load_gltf_material(MaterialAsset* out, const tinygltf::Material* material, const tinygltf::Model* model,
                        const char* baseDir) {
  if (out == nullptr || material == nullptr || model == nullptr) {
    QOR_LOG_ERROR(kTag, "NULL material or model passed to load_gltf_material");
    return;
  }
  MaterialAsset& m = *out;
  // Resetting first means any field the glTF material does not set keeps the MaterialAsset
  // default.
  m = MaterialAsset();
  if (material->doubleSided) m.sidedness = EMaterialSidedness::Double;
  if (material->alphaMode == "MASK") {
    m.clipping = EMaterialClipping::On;
    // A negative alphaCutoff keeps the default cutOff.
    if (material->alphaCutoff >= 0.0) m.cutOff = static_cast<float>(material->alphaCutoff);
  } else if (material->alphaMode == "BLEND") {
    m.opacity = EMaterialOpacity::Transparent;
  }
  const tinygltf::PbrMetallicRoughness& pbr = material->pbrMetallicRoughness;
  // A baseColorFactor with fewer than four values leaves the default albedo color.
  if (pbr.baseColorFactor.size() >= 4)
    m.albedoColor = {float(pbr.baseColorFactor[0]), float(pbr.baseColorFactor[1]), float(pbr.baseColorFactor[2]),
                     float(pbr.baseColorFactor[3])};
  m.metalness = static_cast<float>(pbr.metallicFactor);
  m.perceptualRoughness = static_cast<float>(pbr.roughnessFactor);
  const bool emissiveGiven = material->emissiveFactor.size() >= 3;
  if (emissiveGiven)
    m.emission = {float(material->emissiveFactor[0]), float(material->emissiveFactor[1]),
                  float(material->emissiveFactor[2])};
  const char* dir = baseDir != nullptr ? baseDir : "";
  // Only the base color texture is imported with the last flag true.
  m.albedoTexture = gltf::import_texture(*model, pbr.baseColorTexture.index, dir, true);
  m.normalTexture = gltf::import_texture(*model, material->normalTexture.index, dir, false);
  m.armTexture = gltf::import_texture(*model, pbr.metallicRoughnessTexture.index, dir, false);
  const int emissive = material->emissiveTexture.index;
  // The emission texture is used only when its texture index and that texture's image source are
  // both in range; otherwise emissionTexture and emission keep their earlier values.
  if (emissive >= 0 && static_cast<size_t>(emissive) < model->textures.size() &&
      model->textures[size_t(emissive)].source >= 0 &&
      static_cast<size_t>(model->textures[size_t(emissive)].source) < model->images.size()) {
    m.emissionTexture = gltf::import_texture(*model, emissive, dir, false);
    // A usable emission texture without an emissiveFactor gets emission (1, 1, 1), while a given
    // factor such as (0.5, 0, 0) is kept.
    if (!emissiveGiven) m.emission = {1.0f, 1.0f, 1.0f};
  }
  apply_gltf_anisotropy(*material, m);
  AssetDB* db = AssetDB::get();
  if (db != nullptr) m.sampler = db->request_asset("default_sampler", EAssetType::Sampler, -1, kEmptyAssetPayload, 0, true);
}

void apply_gltf_anisotropy(const tinygltf::Material& material, MaterialAsset& out) {
  const auto it = material.extensions.find("KHR_materials_anisotropy");
  // Without the extension as an object holding anisotropyStrength, nothing changes, not even for a
  // rotation.
  if (it == material.extensions.end() || !it->second.IsObject() || !it->second.Has("anisotropyStrength")) return;
  const tinygltf::Value& strength = it->second.Get("anisotropyStrength");
  if (strength.IsNumber() || strength.IsInt()) {
    const float s = static_cast<float>(strength.GetNumberAsDouble());
    if (s != 0.0f) {
      out.features = EMaterialFeatures::Anisotropy;
      // The strength is capped at 0.95, so 1.0 becomes 0.95 and 0.4 stays 0.4.
      out.anisotropy = s < 0.95f ? s : 0.95f;
    }
  }
  // The rotation check runs even when the strength was zero or not a number.
  if (!it->second.Has("anisotropyRotation")) return;
  const tinygltf::Value& rotation = it->second.Get("anisotropyRotation");
  if (!rotation.IsNumber() && !rotation.IsInt()) return;
  const float r = static_cast<float>(rotation.GetNumberAsDouble());
  // A rotation within 1e-6 of plus or minus 1.5707964 flips the sign of anisotropy, so 0.4 becomes
  // -0.4; any other rotation leaves it unchanged.
  if (std::fabs(r - 1.5707964f) <= 1e-6f || std::fabs(r + 1.5707964f) <= 1e-6f) out.anisotropy = -out.anisotropy;
}

}  // namespace qor
