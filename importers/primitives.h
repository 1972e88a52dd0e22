// The engine's five built-in shapes, generated into a MeshAsset: box, sphere, plane, cylinder and capsule,
// centred at the origin, +y up, every face wound counter-clockwise seen from outside, every vertex opaque
// white. Each generator sizes every array once, writes every vertex and index, sets one submesh over all
// triangles and, last, stores the "default" material as the only material.
//
// Rules of use: call on the asset database's thread with an empty mesh (the arrays are resized and
// overwritten). Segment counts below a shape's minimum are raised to it with a warning (sphere 2, cylinder
// 1, capsule 4); counts whose arrays would not fit 32-bit sizes are refused with an ERROR and leave the mesh
// empty. A large capsule (from 65536 vertices) is written by OpenMP worker threads, which only store into
// the pre-sized arrays; smaller shapes by the calling thread.
#pragma once

#include <cstdint>

#include "importers/mesh_asset.h"

namespace qor {

void generate_box_mesh(MeshAsset& mesh, float size);
void generate_sphere_mesh(MeshAsset& mesh, float radius, int32_t segments);
void generate_plane_mesh(MeshAsset& mesh, float width, float depth);
void generate_cylinder_mesh(MeshAsset& mesh, float radius, float height, int32_t segments);
void generate_capsule_mesh(MeshAsset& mesh, float radius, float height, uint32_t segments);

// The "default" material of the generators and the file importers: the material asset "default",
// requested (and loaded) from the asset database now, so it becomes a child of the asset that is loading.
// Without a database, or when the material is not Ready, "Failed to create default material" is reported and
// the identifier is stored all the same (0 without a database).
struct DefaultMaterialRequest {
  AssetId id;
  bool ready;
};
DefaultMaterialRequest query_default_material();

}  // namespace qor
