// Binary STL import: a file of 84 + 50 n bytes read into a list of n triangle records, then turned into a
// MeshAsset with three vertices per triangle, one submesh and the "default" material. ASCII STL is refused
// by the size check.
//
// Rules of use: call on a registered engine thread. The triangle list returned by the readers lives on the
// allocator passed in; load_stl_mesh takes it over and frees it. All sizes are checked in 64 bits before
// anything is read; a refused file leaves nothing allocated.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/allocator.h"
#include "core/math_types.h"
#include "core/vector.h"
#include "importers/mesh_asset.h"

namespace qor {

// One binary STL record: 50 bytes, little-endian, no padding. Plain float triples: records sit at 50-byte
// strides, so no member may carry an alignment-bound constructor.
#pragma pack(push, 1)
struct StlTriangle {
  float normal[3];
  float vertex0[3];
  float vertex1[3];
  float vertex2[3];
  uint16_t attributeByteCount;  // ignored
};
#pragma pack(pop)
static_assert(sizeof(StlTriangle) == 50, "StlTriangle is the 50-byte STL record");

inline constexpr uint64_t kStlHeaderSize = 84;

// Reads the file; null after a WARNING (tag "ASSETDB") when it cannot be opened, is shorter than the header,
// holds no triangles or its size is not 84 + 50 n (ASCII STL lands here).
Vector<StlTriangle>* read_stl_file(const char* path, Allocator* allocator);
// The same checks over bytes in memory; `name` is the path used in the messages.
Vector<StlTriangle>* read_stl_bytes(const uint8_t* data, uint64_t size, const char* name, Allocator* allocator);
// Frees a list returned by the readers.
void destroy_stl_triangles(Vector<StlTriangle>* triangles, Allocator* allocator);

// Builds the mesh from the list (taken over and freed): vertex 3t + k carries the permuted vertex k of
// triangle t, the permuted facet normal and uv (0, 0), (1, 0) or (0, 1). A facet normal that is exactly zero
// is replaced by the triangle's own normal. Positions and normals use (x, y, z) -> (y, z, x) when `convert`
// is set, (-z, y, x) otherwise. Null only when the list is null or the mesh cannot be allocated.
MeshAsset* load_stl_mesh(Vector<StlTriangle>* triangles, bool convert, Allocator* allocator);

}  // namespace qor
