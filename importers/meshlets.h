// Meshlet packing: rewrites a mesh's index list, submesh by submesh, into meshlets of exactly 64 triangle
// slots (192 index entries; unused slots hold (0, 0, 0)), each grown breadth-first across shared vertices
// and using at most 256 distinct vertices. Afterwards every submesh starts at and counts a multiple of 64
// triangles. Corners keep their order, so winding is kept; a triangle with two equal indices is dropped and
// ends the meshlet being filled.
//
// Everything here runs on the calling thread with its linear allocator as scratch (the system allocator for
// submeshes of 65536 triangles or more); nothing is kept between calls. Packing reads indices only as
// numbers, so their values need no check; ranges past the index list are clamped to it and reported.
#pragma once

#include <cstdint>

#include "core/allocator.h"
#include "core/hash_map.h"
#include "core/vector.h"
#include "importers/mesh_asset.h"

namespace qor {

inline constexpr uint32_t kMeshletTriangles = 64;
inline constexpr uint32_t kMeshletVertices = 256;
inline constexpr uint32_t kMeshletIndexEntries = kMeshletTriangles * 3;

// The meshlet under construction.
struct MeshletBatch {
  uint8_t corners[kMeshletTriangles][3];   // local vertex numbers per stored triangle
  uint32_t vertices[kMeshletVertices];     // global vertex index of each local number
  uint32_t triangleCount;
  uint32_t vertexCount;

  // Counts 0, corner bytes 0xFF, vertex slots 0xFFFFFFFF.
  void reset();
  // False for a triangle with two equal corners or one that would pass 64 triangles or 256 vertices.
  bool can_add_triangle(uint32_t a, uint32_t b, uint32_t c) const;
  // Stores the triangle (no effect when two corners are equal); the caller asked can_add_triangle first.
  void add_triangle(uint32_t a, uint32_t b, uint32_t c);
  // Appends 192 entries: the stored triangles' global indices in order, then zeros. Answers 64. The batch
  // itself is not reset.
  uint32_t flush(Vector<uint32_t>& out) const;
  bool is_empty() const { return vertexCount == 0; }
};

struct MeshletTriangleRecord {
  uint32_t triangle;     // the triangle's number in the mesh's index list
  uint32_t corners[3];   // vertex record numbers, in corner order
  uint32_t placed;       // 1 once handed to a meshlet, all ones before
};

// One distinct vertex of a submesh. Its triangles are mVertexTriangles[first, first + count) of the builder:
// the triangle records using the vertex, in triangle order (twice when a triangle names it twice).
struct MeshletVertexRecord {
  uint32_t first;
  uint32_t count;
  uint32_t vertex;  // the vertex index
};

// The adjacency of one submesh and the flood that packs it.
class MeshletBuilder {
 public:
  explicit MeshletBuilder(Allocator* allocator);
  MeshletBuilder(const MeshletBuilder&) = delete;
  MeshletBuilder& operator=(const MeshletBuilder&) = delete;

  // Room for the triangle records, 3 vertex records per triangle and the lookup, so nothing grows later.
  bool reserve(const Vector<uint32_t>& indices, const SubmeshRange& range);
  // Fills the records from the submesh's triangles (the range must lie inside the index list).
  bool build_adjacency(const Vector<uint32_t>& indices, const SubmeshRange& range);
  // Fills and flushes meshlets into `out`; answers the triangle slots appended. The expanded set and the
  // work list live on `scratch`.
  uint32_t build(Vector<uint32_t>& out, Allocator* scratch);

  Allocator* mAllocator;
  Vector<MeshletTriangleRecord> mTriangles;
  Vector<MeshletVertexRecord> mVertices;       // in order of first use
  Vector<uint32_t> mVertexTriangles;           // the vertex records' triangle lists, one after another
  // Vertex index -> vertex record number: a direct table over the submesh's index span when that span is
  // small (mLookupBase = its lowest index), else the hash map.
  Vector<uint32_t> mLookupTable;
  uint32_t mLookupBase = 0;
  HashMap<uint32_t, uint32_t> mVertexLookup;
};

// Appends the meshlets of one submesh to `out`; answers the triangle slots appended (64 per meshlet).
uint32_t build_submesh_meshlets(const Vector<uint32_t>& indices, const SubmeshRange& range, Vector<uint32_t>& out);

}  // namespace qor
