// Internal to the glTF importer: the bake of a parsed model into one MeshAsset (see load_gltf_mesh).
#pragma once

#include "importers/gltf_tinygltf.h"
#include "importers/mesh_asset.h"

namespace qor::gltf {

// Bakes every placed primitive of the model into `mesh`: its materials and submeshes, then world-space
// vertices welded per primitive and triangles grouped by submesh; the model's node records are freed on
// the way. May throw (std containers of the model); the caller catches. False when an array could not grow
// (out of memory): the caller then refuses the mesh.
bool bake_model(tinygltf::Model& file, const char* directory, bool force, MeshAsset& mesh);

}  // namespace qor::gltf
