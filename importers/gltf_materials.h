// Internal to the glTF importer: the bake's material step. Every glTF material becomes a material asset of
// the "gltf:" scheme (converted by load_gltf_material when the asset loads), one submesh each.
#pragma once

#include "importers/gltf_tinygltf.h"
#include "importers/mesh_asset.h"

namespace qor::gltf {

// Lists one material asset per glTF material in file order, each id in place (the default material stands
// in for one that does not load, and for a file without materials), and makes one empty submesh per
// material, so submeshes and materials always match. False when an array cannot grow.
bool add_materials(const tinygltf::Model& model, const char* directory, MeshAsset& mesh);

}  // namespace qor::gltf
