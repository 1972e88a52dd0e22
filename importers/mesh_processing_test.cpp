// Tests of the mesh operations: fallback normals, grouping by material, tangents, grouping by normal and
// smoothing, each checked against hand-computed cases and the shared mesh invariants.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <thread>

#include "core/testing/math_test_helpers.h"
#include "core/testing/scene_test_env.h"
#include "core/testing/test_logger.h"
#include "core/vector_math.h"
#include "importers/mesh_asset.h"
#include "importers/testing/mesh_invariants.h"

namespace qor {
namespace {

using testing::fill_mesh;
using testing::make_vertex;
using testing::mesh_invariants_hold;
using testing::near3;

constexpr float kPiF = 3.1415927f;
// The text of the bounds report, counted to check that each operation reports only once.
constexpr const char* kBoundsReport = "Assertion failed: i < mSize";

class MeshProcessing : public testing::EngineTest {};

// Vertex 0's given (1,0,0) survives although the quad gives +z. The edge from vertex 4 to 5 is at
// most 1e-8 long, under the threshold, and triangle 1,4,4 has two equal edges and a zero cross
// product. Vertices 4 and 5 therefore stay zero.
TEST_F(MeshProcessing, FallbackNormalsKeepGivenNormalsAndSkipDegenerateTriangles) {
  MeshAsset mesh(heap());
  // A quad in the xy plane (vertex 0 already has a normal), plus vertex 4 used only by degenerate triangles.
  fill_mesh(mesh,
            {make_vertex({0, 0, 0}, {1, 0, 0}), make_vertex({1, 0, 0}), make_vertex({1, 1, 0}),
             make_vertex({0, 1, 0}), make_vertex({5, 5, 5}), make_vertex({5, 5, 5 + 1e-8f})},
            {0, 1, 2, 2, 3, 0, 4, 5, 1, 1, 4, 4});
  generate_fallback_normals(mesh);
  EXPECT_EQ(mesh.mVertices[0].normal(), float3(1, 0, 0));
  for (uint32_t v : {1u, 2u, 3u}) EXPECT_TRUE(near3(mesh.mVertices[v].normal(), {0, 0, 1}, 1e-6f)) << v;
  EXPECT_EQ(mesh.mVertices[4].normal(), float3(0, 0, 0));
  EXPECT_EQ(mesh.mVertices[5].normal(), float3(0, 0, 0));
  EXPECT_TRUE(mesh_invariants_hold(mesh));
}

TEST_F(MeshProcessing, FallbackNormalsWeighCornersByAngleUpToARightAngle) {
  MeshAsset mesh(heap());
  // Vertex 0 is a 120-degree corner of a triangle in the xy plane (normal +z, weight pi/2, not 2pi/3) and a
  // 45-degree corner of a triangle in the xz plane (normal -y, weight pi/4).
  const float s3 = std::sqrt(3.0f);
  // Vertex 2 at (-1/2, sqrt3/2, 0) makes a 120-degree corner at the origin with +x. Vertex 3 at
  // (1,0,1) makes a 45-degree corner with +x.
  fill_mesh(mesh,
            {make_vertex({0, 0, 0}), make_vertex({1, 0, 0}), make_vertex({-0.5f, s3 / 2, 0}), make_vertex({1, 0, 1})},
            {0, 1, 2, 0, 1, 3});
  generate_fallback_normals(mesh);
  const float3 expected = normalize(float3(0, 0, 1) * (kPiF / 2) + float3(0, -1, 0) * (kPiF / 4));
  EXPECT_TRUE(near3(mesh.mVertices[0].normal(), expected, 1e-6f));
  EXPECT_TRUE(mesh_invariants_hold(mesh));
}

// Triangles 0,7,2 and 9,9,9 both name missing vertices, yet each call reports only once because
// each call makes one BoundsReport. The good triangle still gives vertex 0 its +z normal.
TEST_F(MeshProcessing, OutOfRangeIndicesAreSkippedAndReportedOnce) {
  testing::CapturingLogger log;
  MeshAsset mesh(heap());
  fill_mesh(mesh, {make_vertex({0, 0, 0}), make_vertex({1, 0, 0}), make_vertex({0, 1, 0})},
            {0, 1, 2, 0, 7, 2, 9, 9, 9});
  generate_fallback_normals(mesh);
  EXPECT_EQ(log.count(kBoundsReport), 1u);
  EXPECT_TRUE(near3(mesh.mVertices[0].normal(), {0, 0, 1}, 1e-6f));
  log.clear();
  mesh.evaluate_tangents();
  EXPECT_EQ(log.count(kBoundsReport), 1u);
  log.clear();
  mesh.smooth();  // the bad indices become 0, a vertex that exists
  // Indices 4 and 6 were 7 and 9 before smoothing.
  EXPECT_EQ(mesh.mIndices[4], 0u);
  EXPECT_EQ(mesh.mIndices[6], 0u);
  EXPECT_TRUE(mesh_invariants_hold(mesh));
}

// The expected tangents are the first column of orthonormal_basis for each normal, so they follow
// any change to that basis.
TEST_F(MeshProcessing, BasisTangentsWhereTrianglesGiveNone) {
  struct Case {
    float3 normal, tangent;
  };
  const Case cases[] = {
      {{0, 0, 1}, {-1, 0, 0}}, {{1, 0, 0}, {0, 0, 1}},       {{0, 1, 0}, {-1, 0, 0}},
      {{0, 0, -1}, {-1, 0, 0}}, {{0.6f, 0, 0.8f}, {-0.8f, 0, 0.6f}}, {{0, 0, 0}, {-1, 0, 0}},
  };
  MeshAsset mesh(heap());
  for (const Case& c : cases) EXPECT_TRUE(mesh.mVertices.push_back(make_vertex({0, 0, 0}, c.normal)));
  mesh.evaluate_tangents();  // no indices: every vertex takes its normal's basis tangent
  for (uint32_t i = 0; i < mesh.mVertices.size(); ++i)
    EXPECT_TRUE(near3(mesh.mVertices[i].tangent(), cases[i].tangent, 1e-6f)) << "normal " << i;

  // Collinear texture coordinates (det 0) add nothing either.
  MeshAsset flat(heap());
  // UVs (0,0), (1,1) and (2,2) give du1 = dv1 = 1 and du2 = dv2 = 2, so det = 2*1 - 1*2 = 0 and
  // the triangle is skipped.
  fill_mesh(flat,
            {make_vertex({0, 0, 0}, {0, 0, 1}, {0, 0}), make_vertex({1, 0, 0}, {0, 0, 1}, {1, 1}),
             make_vertex({0, 1, 0}, {0, 0, 1}, {2, 2})},
            {0, 1, 2});
  flat.evaluate_tangents();
  for (const MeshVertex& v : flat.mVertices) EXPECT_TRUE(near3(v.tangent(), {-1, 0, 0}, 1e-6f));
  EXPECT_TRUE(mesh_invariants_hold(flat));
}

// The positions fix e1 = +x and e2 = +y, so the tangent is the normalised (e1*dv2 - e2*dv1)/det.
// Example: uv1 (0,1) and uv2 (-1,0) give det 1 and tangent -y.
TEST_F(MeshProcessing, TangentsFollowIncreasingU) {
  struct Case {
    float2 uv1, uv2;
    float3 tangent;
  };
  const Case cases[] = {
      {{1, 0}, {0, 1}, {1, 0, 0}},
      {{0, 1}, {1, 0}, {0, 1, 0}},
      {{0, 1}, {-1, 0}, {0, -1, 0}},
      {{2, 0}, {0, 3}, {1, 0, 0}},  // scale does not matter after normalising
  };
  for (const Case& c : cases) {
    MeshAsset mesh(heap());
    fill_mesh(mesh,
              {make_vertex({0, 0, 0}, {0, 0, 1}, {0, 0}), make_vertex({1, 0, 0}, {0, 0, 1}, c.uv1),
               make_vertex({0, 1, 0}, {0, 0, 1}, c.uv2)},
              {0, 1, 2});
    mesh.evaluate_tangents();
    for (const MeshVertex& v : mesh.mVertices) EXPECT_TRUE(near3(v.tangent(), c.tangent, 1e-6f));
    EXPECT_TRUE(mesh_invariants_hold(mesh));
  }
}

// Three submeshes of 2, 2 and 1 triangles. Triangles 1 and 3 go to submesh 0, triangles 0 and 2 to
// submesh 1, and triangle 4 to submesh 2, each keeping its three indices in order.
TEST_F(MeshProcessing, GroupTrianglesByMaterialKeepsOrderAndWinding) {
  MeshAsset mesh(heap());
  EXPECT_TRUE(mesh.mVertices.resize(15));
  const uint32_t counts[3] = {2, 2, 1};
  uint32_t start = 0;
  for (uint32_t c : counts) {
    EXPECT_TRUE(mesh.mSubmeshes.push_back({start, start + c, c}));
    EXPECT_TRUE(mesh.mMaterials.push_back(7));
    start += c;
  }
  Vector<uint32_t> source(heap()), submeshOf(heap());
  for (uint32_t i = 0; i < 15; ++i) EXPECT_TRUE(source.push_back(i));
  for (uint32_t m : {1u, 0u, 1u, 0u, 2u}) EXPECT_TRUE(submeshOf.push_back(m));
  group_triangles_by_material(mesh, source, submeshOf);
  const uint32_t expected[15] = {3, 4, 5, 9, 10, 11, 0, 1, 2, 6, 7, 8, 12, 13, 14};
  ASSERT_EQ(mesh.mIndices.size(), 15u);
  for (uint32_t i = 0; i < 15; ++i) EXPECT_EQ(mesh.mIndices[i], expected[i]) << i;
  EXPECT_TRUE(mesh_invariants_hold(mesh));

  // A submesh number past the list is skipped and reported, not written anywhere.
  testing::CapturingLogger log;
  // Triangle 4 now names submesh 3 of 3 and fails the check; only the report count is asserted.
  submeshOf[4] = 3;
  group_triangles_by_material(mesh, source, submeshOf);
  EXPECT_EQ(log.count(kBoundsReport), 1u);
}

// The seed at 0 degrees takes 23 (cos about 0.921) and -20 (about 0.940) but not 46 (about 0.695).
// The NaN normal seeds group 2 alone, and 180 seeds group 3.
TEST_F(MeshProcessing, GroupByNormalMeasuresAgainstTheSeedOnly) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  auto at = [](float degrees) {
    const float r = degrees * kPiF / 180.0f;
    return float3(std::sin(r), 0, std::cos(r));
  };
  Vector<SmoothingRecord> records(heap());
  const float3 normals[] = {at(0), at(23), at(46), float3(nan, 0, 0), at(-20), at(180)};
  for (uint32_t i = 0; i < 6; ++i) EXPECT_TRUE(records.push_back({normals[i], i, 0, -1}));
  group_by_normal(records, 0.9f);
  const uint32_t expected[] = {0, 0, 1, 2, 0, 3};  // 46 is 23 from 23 but 46 from the seed
  for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(records[i].group, expected[i]) << i;
}

// Two triangles meeting at the origin, each with its own vertex there; their normals at the given dot.
void fill_two_fans(MeshAsset& mesh, float dotProduct) {
  // n2 is the unit normal whose dot with +z is the given value: (sqrt(1 - d*d), 0, d). The
  // distinct colours tell the six vertices apart.
  const float3 n1(0, 0, 1), n2(std::sqrt(1 - dotProduct * dotProduct), 0, dotProduct);
  fill_mesh(mesh,
            {make_vertex({0, 0, 0}, n1, {0.1f, 0.2f}, 0x11111111u), make_vertex({1, 0, 0}, n1, {}, 0x22222222u),
             make_vertex({0, 1, 0}, n1, {}, 0x33333333u), make_vertex({0, 0, 0}, n2, {0.7f, 0.8f}, 0x44444444u),
             make_vertex({-1, 0, 0}, n2, {}, 0x55555555u), make_vertex({0, -1, 0}, n2, {}, 0x66666666u)},
            {0, 1, 2, 3, 4, 5});
}

// The two origin vertices share a position key, so they weld exactly when their normals' dot
// reaches 0.9. Six vertices become five at 0.91 and above, and stay six at 0.85 and below.
TEST_F(MeshProcessing, SmoothWeldsByNormalSimilarity) {
  struct Case {
    float dotProduct;
    uint32_t vertices;
  };
  const Case cases[] = {{1.0f, 5}, {0.95f, 5}, {0.91f, 5}, {0.85f, 6}, {0.0f, 6}, {-1.0f, 6}};
  for (const Case& c : cases) {
    MeshAsset mesh(heap());
    fill_two_fans(mesh, c.dotProduct);
    mesh.smooth();
    EXPECT_EQ(mesh.mVertices.size(), c.vertices) << "dot " << c.dotProduct;
    EXPECT_EQ(mesh.triangle_count(), 2u);
    EXPECT_TRUE(mesh_invariants_hold(mesh)) << "dot " << c.dotProduct;
    EXPECT_EQ(mesh.mSubmeshes[0].count, 2u);
    EXPECT_EQ(mesh.mMaterials[0], 1u);
    // The corners of both triangles still sit where they were.
    const float3 corners[6] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 0}, {-1, 0, 0}, {0, -1, 0}};
    for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(mesh.mVertices[mesh.mIndices[i]].position(), corners[i]);
  }
}

// At dot 0.95, vertices 0 and 3 weld. Vertex 0 comes first and seeds the group, so its uv and
// colour win and index 3 now points where index 0 does.
TEST_F(MeshProcessing, SmoothKeepsTheSeedsUvAndColourAndClearsTangents) {
  MeshAsset mesh(heap());
  fill_two_fans(mesh, 0.95f);
  for (MeshVertex& v : mesh.mVertices) v.set_tangent({1, 0, 0});
  mesh.smooth();
  ASSERT_EQ(mesh.mVertices.size(), 5u);
  const MeshVertex& shared = mesh.mVertices[mesh.mIndices[0]];
  EXPECT_EQ(mesh.mIndices[0], mesh.mIndices[3]);
  EXPECT_EQ(shared.uv(), float2(0.1f, 0.2f));  // vertex 0 seeds the group
  EXPECT_EQ(shared.mColor, 0x11111111u);
  const uint32_t colors[6] = {0x11111111u, 0x22222222u, 0x33333333u, 0x11111111u, 0x55555555u, 0x66666666u};
  // The colour at each corner shows that every other vertex keeps its own data; only corner 3
  // takes vertex 0's.
  for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(mesh.mVertices[mesh.mIndices[i]].mColor, colors[i]) << i;
  for (const MeshVertex& v : mesh.mVertices) {
    // Smoothing clears the (1,0,0) tangents set above rather than carrying them over.
    EXPECT_EQ(v.tangent(), float3(0, 0, 0));
    EXPECT_NEAR(length(v.normal()), 1.0f, 1e-6f);
  }
  // Normals are recomputed from the faces (both lie in z = 0), not kept from the vertices.
  EXPECT_TRUE(near3(shared.normal(), {0, 0, 1}, 1e-6f));
}

TEST_F(MeshProcessing, SmoothWeldsAFlatPlane) {
  // A 3 x 3 grid of quads in the plane z = 5, each quad with its own four vertices.
  MeshAsset mesh(heap());
  for (uint32_t qy = 0; qy < 3; ++qy) {
    for (uint32_t qx = 0; qx < 3; ++qx) {
      const uint32_t base = mesh.mVertices.size();
      const float x = float(qx), y = float(qy);
      for (const float3& p : {float3(x, y, 5), float3(x + 1, y, 5), float3(x + 1, y + 1, 5), float3(x, y + 1, 5)})
        EXPECT_TRUE(mesh.mVertices.push_back(make_vertex(p, {0, 0, 1})));
      for (uint32_t c : {0u, 1u, 2u, 2u, 3u, 0u}) EXPECT_TRUE(mesh.mIndices.push_back(base + c));
    }
  }
  EXPECT_TRUE(mesh.mSubmeshes.push_back({0, 18, 18}));
  EXPECT_TRUE(mesh.mMaterials.push_back(3));
  mesh.smooth();
  // The 36 vertices weld to the 16 corners of a 4 x 4 lattice, since coincident corners share a
  // key and all normals are +z.
  EXPECT_EQ(mesh.mVertices.size(), 16u);
  EXPECT_EQ(mesh.triangle_count(), 18u);
  EXPECT_TRUE(mesh_invariants_hold(mesh));
  for (const MeshVertex& v : mesh.mVertices) {
    EXPECT_TRUE(near3(v.normal(), {0, 0, 1}, 1e-6f));
    EXPECT_EQ(v.position().z, 5.0f);
  }
}

TEST_F(MeshProcessing, SmoothSurvivesNonFinitePositions) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  MeshAsset mesh(heap());
  // The positions hold inf, NaN and -inf, and smoothing must still keep keys that weld only the
  // two origins (vertices 0 and 4), leaving five vertices.
  fill_mesh(mesh,
            {make_vertex({0, 0, 0}, {0, 0, 1}), make_vertex({0, 1, 0}, {0, 0, 1}), make_vertex({inf, 2, 0}, {0, 0, 1}),
             make_vertex({nan, 3, 0}, {0, 0, 1}), make_vertex({0, 0, 0}, {0, 0, 1}), make_vertex({0, 4, -inf}, {0, 0, 1})},
            {0, 1, 2, 3, 4, 5});
  mesh.smooth();
  EXPECT_TRUE(mesh_invariants_hold(mesh));
  EXPECT_EQ(mesh.triangle_count(), 2u);
  EXPECT_EQ(mesh.mIndices[0], mesh.mIndices[4]);  // the two origins still weld
  EXPECT_NE(mesh.mIndices[0], mesh.mIndices[1]);  // y still tells the others apart
  EXPECT_EQ(mesh.mVertices.size(), 5u);
}

// Twenty seeded random meshes: smoothing keeps the triangle count, tangents come out unit or zero,
// and meshlet repacking keeps the meshlet-layout invariants.
TEST_F(MeshProcessing, RandomMeshesKeepTheirInvariantsThroughEveryOperation) {
  std::mt19937 rng(1234);
  for (uint32_t round = 0; round < 20; ++round) {
    MeshAsset mesh(heap());
    testing::fill_random_mesh(mesh, rng, 50 + round * 37, 40 + round * 61, 1 + round % 4, 0.05f);
    const uint32_t triangles = mesh.triangle_count();
    mesh.smooth();
    EXPECT_TRUE(mesh_invariants_hold(mesh)) << "round " << round;
    EXPECT_EQ(mesh.triangle_count(), triangles);
    mesh.evaluate_tangents();
    for (const MeshVertex& v : mesh.mVertices) {
      const float l = length(v.tangent());
      // Zero is allowed because a zero or NaN tangent sum normalises to zero.
      EXPECT_TRUE(l == 0.0f || std::fabs(l - 1.0f) < 1e-5f) << l;
    }
    mesh.repack_as_meshlets();
    EXPECT_TRUE(mesh_invariants_hold(mesh, testing::EMeshLayout::Meshlets)) << "round " << round;
  }
}

// A thread that never registered has no linear allocator: the operations take the system allocator instead.
TEST_F(MeshProcessing, OperationsRunOnAThreadWithoutScratch) {
  MeshAsset mesh(heap());
  std::mt19937 rng(5);
  testing::fill_random_mesh(mesh, rng, 400, 700, 2, 0.02f);
  // A fresh std::thread, so every operation runs without a thread linear allocator.
  std::thread worker([&mesh] {
    generate_fallback_normals(mesh);
    mesh.smooth();
    mesh.evaluate_tangents();
    mesh.repack_as_meshlets();
  });
  worker.join();
  EXPECT_TRUE(mesh_invariants_hold(mesh, testing::EMeshLayout::Meshlets));
  // At least one full 64-triangle meshlet remains after repacking.
  EXPECT_GE(mesh.triangle_count(), 64u);
}

}  // namespace
}  // namespace qor
