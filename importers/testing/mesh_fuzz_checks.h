// Checks and set-up the mesh importer fuzz harnesses share: an asset database with the material and sampler
// kinds and the "mtl" scheme for the length of one input (the importers request their materials from it),
// and the invariants every baked mesh keeps (indices below the vertex count, submeshes
// tiling the triangles in order, one material per submesh). A failed check traps, which the fuzzer reports
// as a crash.
#pragma once

#include <cstdint>

#include "importers/mesh_asset.h"
#include "assets/asset_db.h"
#include "assets/material_kind.h"
#include "importers/obj_material.h"

namespace qor::fuzzing {

// Starts the database on `heap` and registers the kinds; the destructor shuts it down (releasing what the
// input left requested), so every input starts from an empty database and memory stays flat.
class FuzzMaterialDb {
 public:
  explicit FuzzMaterialDb(Allocator* heap) {
    if (!create_asset_db(heap) || !register_material_kind() || !register_sampler_kind()) __builtin_trap();
    register_obj_material_scheme();
  }
  ~FuzzMaterialDb() {
    unregister_obj_material_scheme();
    destroy_asset_db();
  }
  FuzzMaterialDb(const FuzzMaterialDb&) = delete;
  FuzzMaterialDb& operator=(const FuzzMaterialDb&) = delete;
};

inline void check_mesh_invariants(const MeshAsset& mesh) {
  const uint32_t vertices = mesh.mVertices.size();
  if (mesh.mIndices.size() % 3 != 0) __builtin_trap();
  for (uint32_t i = 0; i < mesh.mIndices.size(); ++i)
    if (mesh.mIndices.data()[i] >= vertices) __builtin_trap();
  if (mesh.mMaterials.size() != mesh.mSubmeshes.size()) __builtin_trap();
  uint32_t start = 0;
  for (uint32_t s = 0; s < mesh.mSubmeshes.size(); ++s) {
    const SubmeshRange& r = mesh.mSubmeshes.data()[s];
    if (r.start != start || r.end != r.start + r.count) __builtin_trap();
    start = r.end;
  }
  if (start != mesh.triangle_count()) __builtin_trap();
}

}  // namespace qor::fuzzing
