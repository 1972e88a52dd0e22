// Internal to the glTF importer: one primitive on its way from the file's accessors to the mesh. It is read
// (attributes as floats, corners as indices), welded (each source index that a drawable triangle uses
// becomes one new vertex, numbered in the order the triangles first use it), its new vertices' sources are
// staged in blocks, and each placement bakes them through its instance's matrices into mesh vertices and
// numbers the welded corners after the mesh's vertices so far.
#pragma once

#include <cstdint>

#include "core/allocator.h"
#include "core/vector.h"
#include "importers/gltf_import.h"
#include "importers/gltf_tinygltf.h"
#include "importers/mesh_asset.h"

namespace qor::gltf {

// A welded primitive's new vertices as the bake reads them: their sources gathered in vertex order into
// eight blocks of `stride` floats (position x, y, z, normal x, y, z, u, v; `stride` is the vertex count
// rounded up to four, zero past it), and per vertex all ones when it has a normal. A normal or uv past its
// data is zero, as is a vertex's normal when the primitive has none.
struct StagedVertices {
  explicit StagedVertices(Allocator* allocator) : values(allocator), hasNormal(allocator) {}
  Vector<float> values;
  Vector<uint32_t> hasNormal;
  uint32_t count = 0, stride = 0;
};

// A primitive's attributes as floats (three per position and normal, two per uv) and its corner list.
// After the weld (weld_primitive), its drawable triangles as corners numbered from the primitive's first
// new vertex, and the source index of each new vertex in that numbering; the same for every placement.
struct PrimitiveArrays {
  explicit PrimitiveArrays(Allocator* allocator)
      : positions(allocator), normals(allocator), uvs(allocator), indices(allocator), corners(allocator),
        fresh(allocator), staged(allocator) {}
  // Gives back what the read and the weld filled (attributes, corner list, sources of the new vertices).
  void free_reads() {
    positions.free();
    normals.free();
    uvs.free();
    indices.free();
    fresh.free();
  }
  Vector<float> positions, normals, uvs;
  Vector<uint32_t> indices;
  bool hasNormals = false, hasUvs = false;
  Vector<uint32_t> corners, fresh;
  uint64_t pastPositions = 0;  // triangles skipped: a corner lies past the POSITION data
  bool welded = false;         // corners, fresh and staged hold the weld (kept primitives only)
  StagedVertices staged;
};

enum class EPrimitiveRead { Read, Skipped, OutOfMemory };

// Reads the attributes and corners of primitive `p` of mesh `meshIndex` into `out`; Skipped (said in a
// warning) when one does not fit or has a type that cannot be read. `noNormals` is set when the primitive
// names no normals, whether or not it is read.
EPrimitiveRead read_primitive(const tinygltf::Model& model, const tinygltf::Primitive& primitive, int32_t meshIndex,
                              uint32_t p, PrimitiveArrays& out, bool& noNormals);

// Welds the read primitive: a table over the source indices that have a position gives each one used its
// vertex number (from 0, in the order triangles first use them) and lists its source in `fresh`. The corners
// of the drawable triangles go to `out`, which has room for every triangle of the mode; `written` tells how
// many corners. A triangle with a corner past the POSITION data has no place to be drawn and is skipped
// (counted). Skipped when the table cannot be made, OutOfMemory when the vertex list cannot.
EPrimitiveRead weld_primitive(int mode, PrimitiveArrays& a, Vector<uint32_t>& remap, uint32_t* out,
                              uint32_t& written);

// Writes `count` corners of welded triangles from `from` to `to` (which may be the same place), numbered from
// the vertex `base` on; a mirroring transform turns the winding over, and swapping two corners turns it back.
void number_corners(const uint32_t* from, uint32_t count, uint32_t base, bool mirrored, uint32_t* to);

// Gathers the sources of the welded primitive's new vertices (listed in `fresh`) into `staged`. False when
// the staging arrays cannot grow.
bool stage_vertices(PrimitiveArrays& a);

// Makes `count` vertices from the staged ones: the position placed by the instance's world matrix, the
// normal by its normal matrix and scaled to unit length (zero when it has no length or is not a number),
// the uv as it is; position and normal mapped to the engine's axes (`force`: (y, z, x), else (-z, y, x));
// tangent and colour zero. Every vertex is written whole.
void bake_staged_vertices(const StagedVertices& in, const GltfNodeInstance& instance, bool force, MeshVertex* out);

}  // namespace qor::gltf
