// Benchmark helpers shared by the mesh benchmarks: copying a mesh's arrays into another (done before each
// timed step, untimed), and meshoptimizer's meshopt_buildMeshlets at the limits nearest to the engine's
// meshlets (64 triangles, 255 vertices, no cone weight) with its output buffers sized once for one mesh.
#pragma once

#include <meshoptimizer.h>

#include <vector>

#include "importers/mesh_asset.h"

namespace qor::testing {

inline void copy_mesh(const MeshAsset& from, MeshAsset& to) {
  to.mVertices = from.mVertices;
  to.mIndices = from.mIndices;
  to.mSubmeshes = from.mSubmeshes;
  to.mMaterials = from.mMaterials;
}

// meshopt_buildMeshlets on one mesh, which must outlive this object; build() answers the meshlet count.
class MeshoptMeshlets {
 public:
  static constexpr size_t kMaxVertices = 255, kMaxTriangles = 64;

  explicit MeshoptMeshlets(const MeshAsset& mesh)
      : mMesh(mesh),
        mBound(meshopt_buildMeshletsBound(mesh.mIndices.size(), kMaxVertices, kMaxTriangles)),
        mMeshlets(mBound),
        mVertices(mBound * kMaxVertices),
        mTriangles(mBound * kMaxTriangles * 3) {}

  size_t build() {
    return meshopt_buildMeshlets(mMeshlets.data(), mVertices.data(), mTriangles.data(), mMesh.mIndices.data(),
                                 mMesh.mIndices.size(), &mMesh.mVertices.data()->mPosition.x,
                                 mMesh.mVertices.size(), sizeof(MeshVertex), kMaxVertices, kMaxTriangles, 0.0f);
  }

 private:
  const MeshAsset& mMesh;
  size_t mBound;
  std::vector<meshopt_Meshlet> mMeshlets;
  std::vector<unsigned int> mVertices;
  std::vector<unsigned char> mTriangles;
};

}  // namespace qor::testing
