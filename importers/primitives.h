// The engine's five built-in shapes, generated into a MeshAsset: box, sphere, plane, cylinder and capsule,
// centred at the origin, +y up, every face wound counter-clockwise seen from outside, every vertex opaque
// white. Each generator sizes every array once, writes every vertex and index, sets one submesh over all
// triangles and, last, stores the "default" material as the only material.
//
// Rules of use: call on a registered engine thread with an empty mesh (the arrays are resized and
// overwritten). Segment counts below a shape's minimum are raised to it with a warning (sphere 2, cylinder
// 1, capsule 4); counts whose arrays would not fit 32-bit sizes are refused with an ERROR and leave the mesh
// empty. The capsule is written by OpenMP worker threads, which only store into the pre-sized arrays.
#pragma once

#include <cstdint>

#include "importers/mesh_asset.h"

namespace qor {

void generate_box_mesh(MeshAsset& mesh, float size);
void generate_sphere_mesh(MeshAsset& mesh, float radius, int32_t segments);
void generate_plane_mesh(MeshAsset& mesh, float width, float depth);
void generate_cylinder_mesh(MeshAsset& mesh, float radius, float height, int32_t segments);
void generate_capsule_mesh(MeshAsset& mesh, float radius, float height, uint32_t segments);

// How the generators obtain the "default" material: the asset system installs a source that requests the
// material asset "default" (loaded now) and answers its identifier and whether it is Ready. Without a
// source, or when the material is not Ready, the generators report "Failed to create default material" and
// store the identifier they were given all the same (0 without a source).
struct DefaultMaterialRequest {
  AssetId id;
  bool ready;
};
using DefaultMaterialSource = DefaultMaterialRequest (*)();
// Asks the installed source for the "default" material; reports "Failed to create default material" when
// there is none or the material is not Ready. The file importers use it too.
DefaultMaterialRequest query_default_material();
// Installs the source (null removes it); answers the previous one.
DefaultMaterialSource set_default_material_source(DefaultMaterialSource source);

}  // namespace qor
