// Keeps non-finite vertex positions read from a model file (an infinity or a NaN) out of the engine: the mesh
// kind's load step drops every triangle with such a corner, for every format, before any later step (normals,
// tangents, meshlets, the renderer's bounds and acceleration structures) sees the mesh.
#pragma once

#include <cstdint>

namespace qor {

class MeshAsset;

// Removes every triangle that has a corner whose position is not finite, keeping the order and winding of
// the others and shrinking each submesh's range to the triangles it keeps; then removes the vertices whose
// position is not finite (no remaining triangle uses them) and renumbers the indices. An index at or past
// the vertex count stays past it; a normal left non-finite is made again from the kept triangles. Answers the number of triangles dropped; when it is not 0, one WARNING
// (tag "ASSETDB") names `name` and the count. A mesh whose positions are all finite is left untouched.
uint64_t drop_non_finite_triangles(MeshAsset& mesh, const char* name);

}  // namespace qor
