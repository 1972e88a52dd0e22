// Internal to the glTF importer: where the bake's triangles go so that the mesh's index list ends grouped by
// submesh, each submesh's triangles in the order they were baked. When the file's index counts bound every
// submesh's triangles (within what 32-bit arrays hold), the index list is made at that bound and each submesh
// writes into its own part of it, closed up at the end; otherwise (or without the memory, or when a
// primitive makes more triangles than its bound said) the triangles are listed aside in bake order with
// their runs and grouped at the end. Both give the same index list.
#pragma once

#include <cstdint>

#include "core/vector.h"
#include "importers/gltf_tinygltf.h"
#include "importers/mesh_asset.h"

namespace qor::gltf {

class SubmeshTriangles {
 public:
  // The triangles of `mesh`, whose submeshes are made (one per material, counts zero).
  SubmeshTriangles(MeshAsset& mesh, uint32_t submeshCount);

  // Reserves the per-file arrays once, from an upper bound of each submesh's triangles and of the vertices
  // (the index counts and modes of the primitives of every mesh, times `uses`, the placements of each mesh):
  // the mesh's vertices, and the index list at its bound (or the list aside).
  void reserve(const tinygltf::Model& model, const Vector<uint32_t>& uses);

  // Room for `count` more triangles of submesh `slot`: in its place in the index list (the placement turns
  // back into the list aside first when the place is too small), or at the end of the list aside. Null
  // when an array cannot grow. take() then keeps the first `used` of the `count`.
  uint32_t* room(uint32_t slot, uint64_t count);
  bool take(uint32_t slot, uint32_t used, uint64_t count);

  // Sets the submesh ranges and leaves the index list grouped by submesh; false when it cannot grow.
  bool finish();

 private:
  // Consecutive baked triangles of one submesh: `count` triangles from triangle `first` of the list aside.
  struct TriangleRun {
    uint32_t slot, first, count;
  };

  bool unplace();
  bool group_runs();

  MeshAsset& mMesh;
  uint32_t mSubmeshCount;
  Vector<uint32_t> mTriangles;  // the list aside, three corners per triangle
  Vector<TriangleRun> mRuns;
  // Where each submesh's next triangle goes in the index list when every submesh has its own place there
  // (`mPlaced`), and where its place starts; the index list's end.
  Vector<uint64_t> mPlaceStart, mPlaceCursor;
  bool mPlaced = false;
  uint64_t mPlaceEnd = 0;
};

}  // namespace qor::gltf
