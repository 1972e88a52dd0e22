// MTL material conversion for the "mtl" material scheme: colours, dissolve, Pr/Pm with their unset forms,
// texture imports through the texture kind, the ARM combination request and the UV-scale consistency check.
#include "importers/obj_material.h"

#include <tiny_obj_loader.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "assets/asset_db.h"
#include "assets/material_kind.h"
#include "assets/texture_kind.h"
#include "core/log.h"

namespace qor {
namespace {

constexpr const char* kTag = "ASSETDB";
constexpr float kUvScaleTolerance = 1.1920929e-7f;  // 2^-23

// False for an id the database has no info for, as well as for one whose status is not a loaded
// one.
bool asset_ready(AssetDB* db, AssetId id) {
  const AssetInfo* info = db->get_asset_info(id);
  return info != nullptr && (is_loaded(info->status));
}

// The description is read as the tinyobj record that import_mtl_material packs, with the same size
// registered below.
void mtl_scheme_loader(MaterialAsset& out, const char* fullName, const void* description, const char* baseDir) {
  load_obj_material(out, fullName, *static_cast<const tinyobj::material_t*>(description), baseDir);
}

}  // namespace

void register_obj_material_scheme() {
  set_material_scheme_loader(EMaterialScheme::Mtl, sizeof(tinyobj::material_t), &mtl_scheme_loader);
}

void unregister_obj_material_scheme() {
  set_material_scheme_loader(EMaterialScheme::Mtl, 0, nullptr);
}

AssetId import_mtl_material(const tinyobj::material_t& m, const char* directory) {
  // The payload carries the record's size and address; the scheme loader casts it back to a
  // material_t.
  const AssetPayload description{static_cast<uint32_t>(sizeof(tinyobj::material_t)), const_cast<tinyobj::material_t*>(&m)};
  return import_material_asset("mtl", m.name.c_str(), directory, description);
}

void make_obj_arm_texture(const tinyobj::material_t& m, const char* baseDir, MaterialAsset& out) {
  const AssetId metal = import_texture_asset(m.metallic_texname.c_str(), baseDir, false);
  out.armTexture = metal;
  // Equal names mean one packed file, or no maps at all; the metallic map is then kept and no
  // combination is requested.
  if (m.ambient_texname == m.roughness_texname && m.roughness_texname == m.metallic_texname) return;
  const AssetId ao = import_texture_asset(m.ambient_texname.c_str(), baseDir, false);
  AssetId rough = import_texture_asset(m.roughness_texname.c_str(), baseDir, false);
  // Without a roughness map, the specular-exponent map stands in as the roughness source.
  if (rough == 0) rough = import_texture_asset(m.specular_highlight_texname.c_str(), baseDir, false);
  char name[64];
  // The prefix records whether Pm was given, and each id fills 16 hex digits; for example, ids 1,
  // 2, 3 give "arm_m:0000000000000001:0000000000000002:0000000000000003", 56 characters.
  std::snprintf(name, sizeof(name), m.metallic >= 0.0f ? "arm_m:%016llX:%016llX:%016llX" : "arm__:%016llX:%016llX:%016llX",
                static_cast<unsigned long long>(ao), static_cast<unsigned long long>(rough),
                static_cast<unsigned long long>(metal));
  AssetDB* db = AssetDB::get();
  if (db == nullptr) return;
  const AssetId arm = db->request_asset(name, EAssetType::Texture, -1, kEmptyAssetPayload,
                                        static_cast<uint32_t>(ETextureFlags::ArmReference), true);
  if (arm == 0) return;
  // Only a ready combination replaces the metallic map; otherwise the reference just taken is
  // released.
  if (asset_ready(db, arm)) {
    out.armTexture = arm;
  } else {
    db->release_asset(arm, true);
  }
}

void load_obj_material(MaterialAsset& out, const char* assetName, const tinyobj::material_t& m, const char* baseDir) {
  if (baseDir == nullptr) baseDir = "";
  // Fields not set below keep the MaterialAsset defaults, such as cutOff 0.5.
  out = MaterialAsset{};
  out.albedoColor = {m.diffuse[0], m.diffuse[1], m.diffuse[2], m.dissolve};
  // tinyobj leaves Pr at -1 when absent, giving full roughness.
  out.perceptualRoughness = m.roughness < 0.0f ? 1.0f : m.roughness;
  // With Pm absent, a metallic map alone gives metalness 1, so "map_Pm metal.png" yields 1.0 and
  // no map yields 0.0.
  out.metalness = m.metallic >= 0.0f ? m.metallic : (m.metallic_texname.empty() ? 0.0f : 1.0f);
  out.emission = {m.emission[0], m.emission[1], m.emission[2]};
  out.albedoTexture = import_texture_asset(m.diffuse_texname.c_str(), baseDir, true);
  out.uvScale = {m.diffuse_texopt.scale[0], m.diffuse_texopt.scale[1]};
  out.normalTexture = import_texture_asset(m.normal_texname.c_str(), baseDir, false);
  if (out.normalTexture == 0) out.normalTexture = import_texture_asset(m.bump_texname.c_str(), baseDir, false);
  make_obj_arm_texture(m, baseDir, out);
  if (AssetDB* db = AssetDB::get())
    out.sampler = db->request_asset("default_sampler", EAssetType::Sampler, -1, kEmptyAssetPayload, 0, true);
  // Dissolve below 1 wins, so an alpha map turns clipping on only for a fully opaque material.
  if (m.dissolve < 1.0f) {
    out.opacity = EMaterialOpacity::Transparent;
  } else if (!m.alpha_texname.empty()) {
    out.clipping = EMaterialClipping::On;
  }
  // The albedo options are left out because their scale is the reference stored in uvScale.
  const tinyobj::texture_option_t* options[] = {&m.normal_texopt, &m.bump_texopt, &m.ambient_texopt,
                                                &m.metallic_texopt, &m.roughness_texopt};
  bool inconsistent = false;
  for (const tinyobj::texture_option_t* o : options) {
    // Unused slots are skipped so their unset scales raise no warning.
    if (o->type == tinyobj::TEXTURE_TYPE_NONE) continue;
    inconsistent |= std::fabs(o->scale[0] - out.uvScale.x) > kUvScaleTolerance ||
                    std::fabs(o->scale[1] - out.uvScale.y) > kUvScaleTolerance;
  }
  // The flag gathers every mismatch, so the warning appears at most once per material, as with
  // albedo -s 2 2 against normal -s 1 1.
  if (inconsistent)
    QOR_LOG_WARNING(kTag, "Material '%s' has inconsistent UV scale values across its textures. Using albedo texture scale.",
                    assetName != nullptr ? assetName : "");
}

}  // namespace qor
