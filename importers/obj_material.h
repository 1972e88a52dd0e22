// MTL material conversion: one tinyobjloader material record (Pr and Pm -1 when the file does not give them,
// see obj_import.h) becomes a MaterialAsset, with its texture files imported as texture assets and the
// ambient-occlusion, roughness and metalness maps combined into one ARM texture.
//
// Rules of use: main thread, during the load of the material asset (the textures become its children); the
// asset database and the texture kind must exist. Texture fields of the result hold texture asset ids.
#pragma once

#include "assets/asset_types.h"
#include "core/scene_assets.h"

namespace tinyobj {
struct material_t;
}

namespace qor {

// Fills `out` from the MTL record (every field reset to the material defaults first). `assetName` names the
// material in the UV-scale warning; `baseDir` is the folder the texture file names are relative to.
void load_obj_material(MaterialAsset& out, const char* assetName, const tinyobj::material_t& m, const char* baseDir);
// armTexture: the metallic map when one file packs all three maps (or none is given); otherwise the combined
// texture "arm_m:..." (Pm given) or "arm__:..." (Pm unset) of the AO, roughness (or specular-exponent) and
// metallic maps, falling back to the metallic map when the combination does not become ready.
void make_obj_arm_texture(const tinyobj::material_t& m, const char* baseDir, MaterialAsset& out);

// Installs the material kind's "mtl:" scheme loader, which builds its records with load_obj_material;
// unregister_obj_material_scheme removes it.
void register_obj_material_scheme();
void unregister_obj_material_scheme();

// The "mtl" material asset of one MTL material (import_material_asset with the record as description):
// its identifier, 0 without an asset database or when it did not end Ready. load_obj_mesh makes one per MTL
// material through it.
AssetId import_mtl_material(const tinyobj::material_t& m, const char* directory);

}  // namespace qor
