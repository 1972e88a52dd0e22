// Checks and set-up the mesh importer fuzz harnesses share: a default-material source that answers a Ready
// material at once, and the invariants every baked mesh keeps (indices below the vertex count, submeshes
// tiling the triangles in order, one material per submesh). A failed check traps, which the fuzzer reports
// as a crash.
#pragma once

#include <cstdint>

#include "importers/mesh_asset.h"
#include "importers/primitives.h"

namespace qor::fuzzing {

inline DefaultMaterialRequest ready_default_material() { return {1, true}; }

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
