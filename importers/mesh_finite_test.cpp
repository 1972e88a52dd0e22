// Dropping triangles with a non-finite corner: a table of meshes (infinities and NaNs in one, several or all
// triangles, over two submeshes, shared corners, unused non-finite vertices, indices past the vertices) with
// the triangles, ranges and vertices that remain, one WARNING when something was dropped, and normals the
// dropped corners had poisoned made again.
#include "importers/mesh_finite.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/testing/scene_test_env.h"
#include "core/testing/test_logger.h"
#include "importers/mesh_asset.h"
#include "importers/testing/mesh_invariants.h"

namespace qor {
namespace {

using testing::CapturingLogger;
using testing::make_vertex;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr const char* kWarning = "Mesh m.glb: ";
constexpr const char* kWarningEnd = " triangle(s) dropped: a corner position is not finite.";

class MeshFinite : public testing::EngineTest {};

struct FiniteCase {
  const char* name;
  std::vector<float3> positions;
  std::vector<uint32_t> indices;
  std::vector<uint32_t> submeshTriangles;  // triangles of each submesh, in order
  uint64_t dropped;
  std::vector<float> keptX;                 // x of each remaining triangle's corners, in order
  std::vector<uint32_t> keptSubmeshTriangles;
  uint32_t vertices;                        // vertices left
};

// Four finite points on the x axis at 0..3 (y = corner number so no two triangles look alike), and the bad ones.
const float3 P0{0, 0, 0}, P1{1, 1, 0}, P2{2, 2, 0}, P3{3, 3, 0};
const float3 Inf{kInf, 0, 0}, NegInf{0, -kInf, 0}, NaN{0, 0, kNaN};

TEST_F(MeshFinite, TrianglesWithANonFiniteCornerAreDropped) {
  const FiniteCase kCases[] = {
      {"all finite", {P0, P1, P2, P3}, {0, 1, 2, 1, 2, 3}, {2}, 0, {0, 1, 2, 1, 2, 3}, {2}, 4},
      {"one infinite corner", {P0, P1, P2, Inf}, {0, 1, 2, 1, 2, 3}, {2}, 1, {0, 1, 2}, {1}, 3},
      {"minus infinity and NaN", {NegInf, P1, P2, NaN, P0}, {0, 1, 2, 4, 1, 2, 1, 2, 3}, {3}, 2, {0, 1, 2}, {1}, 3},
      {"every corner", {Inf, Inf, NaN}, {0, 1, 2, 2, 1, 0}, {2}, 2, {}, {0}, 0},
      {"two submeshes", {P0, P1, Inf, P2, P3}, {0, 1, 2, 0, 1, 3, 1, 3, 4, 2, 3, 4}, {2, 2}, 2, {0, 1, 2, 1, 2, 3},
       {1, 1}, 4},
      {"a submesh left empty", {Inf, P1, P2, P3}, {0, 1, 2, 1, 2, 3}, {1, 1}, 1, {1, 2, 3}, {0, 1}, 3},
      {"an unused infinite vertex", {P0, Inf, P1, P2}, {0, 2, 3}, {1}, 0, {0, 1, 2}, {1}, 3},
  };
  for (const FiniteCase& c : kCases) {
    MeshAsset mesh(heap());
    for (const float3& p : c.positions) ASSERT_TRUE(mesh.mVertices.push_back(make_vertex(p, {0, 0, 1})));
    for (uint32_t i : c.indices) ASSERT_TRUE(mesh.mIndices.push_back(i));
    uint32_t start = 0;
    for (uint32_t t : c.submeshTriangles) {
      ASSERT_TRUE(mesh.mSubmeshes.push_back({start, start + t, t}));
      ASSERT_TRUE(mesh.mMaterials.push_back(7));
      start += t;
    }
    CapturingLogger log;
    EXPECT_EQ(drop_non_finite_triangles(mesh, "m.glb"), c.dropped) << c.name;
    const std::string warning = kWarning + std::to_string(c.dropped) + kWarningEnd;
    EXPECT_EQ(log.count(warning), c.dropped > 0 ? 1u : 0u) << c.name;
    EXPECT_EQ(log.messages.size(), c.dropped > 0 ? 1u : 0u) << c.name;

    std::vector<float> keptX;
    for (uint32_t index : mesh.mIndices) {
      ASSERT_LT(index, mesh.mVertices.size()) << c.name;
      keptX.push_back(mesh.mVertices[index].mPosition.y == 0.0f ? mesh.mVertices[index].mPosition.x
                                                                 : mesh.mVertices[index].mPosition.y);
    }
    EXPECT_EQ(keptX, c.keptX) << c.name;
    EXPECT_EQ(mesh.mVertices.size(), c.vertices) << c.name;
    for (const MeshVertex& v : mesh.mVertices) {
      EXPECT_TRUE(std::isfinite(v.mPosition.x) && std::isfinite(v.mPosition.y) && std::isfinite(v.mPosition.z))
          << c.name;
    }
    ASSERT_EQ(mesh.mSubmeshes.size(), c.keptSubmeshTriangles.size()) << c.name;
    uint32_t at = 0;
    for (uint32_t s = 0; s < mesh.mSubmeshes.size(); ++s) {
      const SubmeshRange& r = mesh.mSubmeshes[s];
      EXPECT_EQ(r.count, c.keptSubmeshTriangles[s]) << c.name << ", submesh " << s;
      EXPECT_EQ(r.start, at) << c.name << ", submesh " << s;
      EXPECT_EQ(r.end, at + r.count) << c.name << ", submesh " << s;
      at += r.count;
    }
    EXPECT_EQ(at, mesh.triangle_count()) << c.name;
  }
}

// An index past the vertices stays past them after the renumbering (the later steps report it).
TEST_F(MeshFinite, IndicesPastTheVerticesStayPast) {
  MeshAsset mesh(heap());
  for (const float3& p : {Inf, P0, P1, P2}) ASSERT_TRUE(mesh.mVertices.push_back(make_vertex(p)));
  for (uint32_t i : {0u, 1u, 2u, 1u, 2u, 3u, 1u, 2u, 9u}) ASSERT_TRUE(mesh.mIndices.push_back(i));
  ASSERT_TRUE(mesh.mSubmeshes.push_back({0, 3, 3}));
  CapturingLogger log;
  EXPECT_EQ(drop_non_finite_triangles(mesh, "m.glb"), 1u);
  const std::vector<uint32_t> indices(mesh.mIndices.begin(), mesh.mIndices.end());
  EXPECT_EQ(indices, (std::vector<uint32_t>{0, 1, 2, 0, 1, 8}));
  EXPECT_EQ(mesh.mVertices.size(), 3u);
}

// Normals a loader computed from an infinite corner are not finite; they are made again from what is kept.
TEST_F(MeshFinite, PoisonedNormalsAreMadeAgain) {
  MeshAsset mesh(heap());
  const float3 poisoned{kNaN, kNaN, kNaN};
  for (const float3& p : {P0, float3{1, 0, 0}, float3{0, 1, 0}, Inf})
    ASSERT_TRUE(mesh.mVertices.push_back(make_vertex(p, poisoned)));
  for (uint32_t i : {0u, 1u, 2u, 1u, 3u, 2u}) ASSERT_TRUE(mesh.mIndices.push_back(i));
  ASSERT_TRUE(mesh.mSubmeshes.push_back({0, 2, 2}));
  CapturingLogger log;
  EXPECT_EQ(drop_non_finite_triangles(mesh, "m.glb"), 1u);
  ASSERT_EQ(mesh.mVertices.size(), 3u);
  for (const MeshVertex& v : mesh.mVertices) {
    EXPECT_FLOAT_EQ(v.mNormal.z, 1.0f);
    EXPECT_FLOAT_EQ(v.mNormal.x, 0.0f);
  }
}

}  // namespace
}  // namespace qor
