// MTL material conversion: one tinyobjloader material record (Pr and Pm -1 when the file does not give them,
// see obj_import.h) becomes a MaterialAsset, with its texture files imported as texture assets and the
// ambient-occlusion, roughness and metalness maps combined into one ARM texture.
//
// Rules of use: main thread, during the load of the material asset (the textures become its children); the
// asset database and the texture kind must exist. Texture fields of the result hold texture asset ids.
#pragma once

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

// Connects the OBJ importer to the material kind: the "mtl:" scheme builds its records with
// load_obj_material, and load_obj_mesh makes one "mtl" material asset per MTL material (import_material_asset
// with the MTL record as description). unregister_obj_material_scheme removes both.
void register_obj_material_scheme();
void unregister_obj_material_scheme();

}  // namespace qor
