// Test helpers shared by every mesh test (processing, primitives and the file importers): the invariants a
// MeshAsset must keep (indices in range, submesh ranges tiling the triangles in order, one material per
// submesh; after meshlet packing also 64-triangle alignment), small mesh builders and a seeded source of
// random meshes for property tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <random>

#include "core/allocators.h"
#include "core/memory_globals.h"
#include "importers/mesh_asset.h"
#include "core/testing/must.h"

namespace qor::testing {

enum class EMeshLayout { Any, Meshlets };

// Checks the invariants every mesh operation and importer keeps; names the first one broken.
inline ::testing::AssertionResult mesh_invariants_hold(const MeshAsset& mesh, EMeshLayout layout = EMeshLayout::Any) {
  const uint32_t vertexCount = mesh.mVertices.size();
  if (mesh.mIndices.size() % 3 != 0)
    return ::testing::AssertionFailure() << "index count " << mesh.mIndices.size() << " is not a multiple of 3";
  for (uint32_t i = 0; i < mesh.mIndices.size(); ++i)
    if (mesh.mIndices.data()[i] >= vertexCount)
      return ::testing::AssertionFailure() << "index " << i << " = " << mesh.mIndices.data()[i]
                                           << " is not below the vertex count " << vertexCount;
  if (mesh.mMaterials.size() != mesh.mSubmeshes.size())
    return ::testing::AssertionFailure() << mesh.mMaterials.size() << " materials for " << mesh.mSubmeshes.size()
                                         << " submeshes";
  uint32_t expectedStart = 0;
  for (uint32_t s = 0; s < mesh.mSubmeshes.size(); ++s) {
    const SubmeshRange& r = mesh.mSubmeshes.data()[s];
    if (r.start != expectedStart)
      return ::testing::AssertionFailure() << "submesh " << s << " starts at " << r.start << ", expected "
                                           << expectedStart;
    if (r.end != r.start + r.count)
      return ::testing::AssertionFailure() << "submesh " << s << ": end " << r.end << " != start " << r.start
                                           << " + count " << r.count;
    if (layout == EMeshLayout::Meshlets && (r.start % 64 != 0 || r.count % 64 != 0))
      return ::testing::AssertionFailure() << "submesh " << s << " (" << r.start << ", " << r.count
                                           << ") is not aligned to 64 triangles";
    expectedStart = r.end;
  }
  if (!mesh.mSubmeshes.empty() && expectedStart != mesh.triangle_count())
    return ::testing::AssertionFailure() << "submeshes cover " << expectedStart << " of " << mesh.triangle_count()
                                         << " triangles";
  return ::testing::AssertionSuccess();
}

// A vertex at p with normal n, uv and colour as given (tangent zero).
inline MeshVertex make_vertex(const float3& p, const float3& n = {}, const float2& uv = {}, uint32_t color = 0) {
  MeshVertex v{};
  v.mPosition = p;
  v.mNormal = n;
  v.mUv = uv;
  v.mColor = color;
  return v;
}

// Fills a mesh with the vertices and indices given, as one submesh with material 1.
inline void fill_mesh(MeshAsset& mesh, std::initializer_list<MeshVertex> vertices,
                      std::initializer_list<uint32_t> indices) {
  mesh.mVertices.clear();
  for (const MeshVertex& v : vertices) QOR_MUST(mesh.mVertices.push_back(v));
  mesh.mIndices.clear();
  for (uint32_t i : indices) QOR_MUST(mesh.mIndices.push_back(i));
  const uint32_t t = mesh.mIndices.size() / 3;
  mesh.mSubmeshes.clear();
  QOR_MUST(mesh.mSubmeshes.push_back({0, t, t}));
  mesh.mMaterials.clear();
  QOR_MUST(mesh.mMaterials.push_back(1));
}

// A random mesh: vertexCount vertices on a small grid (so positions repeat), triangles whose corners are
// near each other in index order (so they share vertices), a share of degenerate triangles, and submeshes
// of random sizes (some empty).
inline void fill_random_mesh(MeshAsset& mesh, std::mt19937& rng, uint32_t vertexCount, uint32_t triangleCount,
                             uint32_t submeshCount, float degenerateShare) {
  std::uniform_int_distribution<int> grid(-4, 4);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f), share(0.0f, 1.0f);
  QOR_MUST(mesh.mVertices.resize(vertexCount));
  for (uint32_t v = 0; v < vertexCount; ++v) {
    MeshVertex& vertex = mesh.mVertices.data()[v];
    vertex.mPosition = {float(grid(rng)), float(grid(rng)), float(grid(rng))};
    vertex.mNormal = {unit(rng), unit(rng), unit(rng)};
    vertex.mUv = {unit(rng), unit(rng)};
    vertex.mColor = static_cast<uint32_t>(rng());
  }
  std::uniform_int_distribution<int> offset(-20, 20);
  QOR_MUST(mesh.mIndices.resize(triangleCount * 3));
  for (uint32_t t = 0; t < triangleCount; ++t) {
    const uint32_t base = uint32_t(uint64_t(t) * vertexCount / (triangleCount ? triangleCount : 1));
    for (uint32_t c = 0; c < 3; ++c) {
      const int64_t v = int64_t(base) + offset(rng);
      mesh.mIndices.data()[3 * t + c] = uint32_t(v < 0 ? -v : v) % vertexCount;
    }
    if (share(rng) < degenerateShare) mesh.mIndices.data()[3 * t + 2] = mesh.mIndices.data()[3 * t];
  }
  mesh.mSubmeshes.clear();
  mesh.mMaterials.clear();
  uint32_t start = 0;
  for (uint32_t s = 0; s < submeshCount; ++s) {
    uint32_t count = s + 1 == submeshCount ? triangleCount - start
                                          : std::uniform_int_distribution<uint32_t>(0, triangleCount - start)(rng);
    QOR_MUST(mesh.mSubmeshes.push_back({start, start + count, count}));
    QOR_MUST(mesh.mMaterials.push_back(100 + s));
    start += count;
  }
}

}  // namespace qor::testing
