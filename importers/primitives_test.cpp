// Tests of the built-in primitives: vertex and triangle counts (including raised segment counts and
// refused huge ones), the exact box and plane lists, outward winding of every face of all five shapes,
// extents, vertex attributes, the default material hand-off and the layout after the primitive load steps.
#include "importers/primitives.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "core/testing/math_test_helpers.h"
#include "core/testing/scene_test_env.h"
#include "core/testing/test_logger.h"
#include "core/vector_math.h"
#include "importers/testing/material_db_test.h"
#include "importers/testing/mesh_invariants.h"

namespace qor {
namespace {

using testing::mesh_invariants_hold;
using testing::near3;

// Tests use heap(), db() and default_material() from the MaterialDbTest base, which provides the
// heap and the asset database the generators hand the "default" material to.
class Primitives : public testing::MaterialDbTest {};

using Generator = std::function<void(MeshAsset&)>;

// One shape as the primitive kind builds it: its generator, the corners of the box its vertices
// must fill, and whether the outward check uses the face normal's y instead of its direction from
// the centre.
struct Shape {
  const char* name;
  Generator generate;
  float3 lo, hi;  // expected extents
  bool flat;      // the plane: faces point up instead of away from the centre
};

// The five shapes at the sizes the primitive asset kind uses.
std::vector<Shape> unit_shapes() {
  // The capsule's height is the straight middle only: radius 1 and height 2 put the equators at y
  // ±1 and the poles at ±2, hence the y extents of ±2.
  return {
      {"box", [](MeshAsset& m) { generate_box_mesh(m, 1.0f); }, {-0.5f, -0.5f, -0.5f}, {0.5f, 0.5f, 0.5f}, false},
      {"sphere", [](MeshAsset& m) { generate_sphere_mesh(m, 1.0f, 128); }, {-1, -1, -1}, {1, 1, 1}, false},
      {"plane", [](MeshAsset& m) { generate_plane_mesh(m, 1.0f, 1.0f); }, {-0.5f, 0, -0.5f}, {0.5f, 0, 0.5f}, true},
      {"cylinder", [](MeshAsset& m) { generate_cylinder_mesh(m, 1.0f, 2.0f, 64); }, {-1, -1, -1}, {1, 1, 1}, false},
      {"capsule", [](MeshAsset& m) { generate_capsule_mesh(m, 1.0f, 2.0f, 64); }, {-1, -2, -1}, {1, 2, 1}, false},
  };
}

// Worked counts: the sphere has segments/2 + 1 rings of segments + 1 vertices, so 128 gives 65 ×
// 129 = 8385 and 64 × 128 × 2 = 16384 triangles, and odd 7 gives 4 × 8 = 32 and 3 × 7 × 2 = 42.
// The cylinder has 6n + 4 vertices and 4n triangles (64 gives 388 and 256). The capsule has (2 ×
// s/4 + 2) × (s + 1) vertices, so 6 gives 4 × 7 = 28.
TEST_F(Primitives, VertexAndTriangleCounts) {
  struct Case {
    const char* name;
    Generator generate;
    uint32_t vertices, triangles;
  };
  const Case cases[] = {
      {"box", [](MeshAsset& m) { generate_box_mesh(m, 1.0f); }, 24, 12},
      {"sphere 128", [](MeshAsset& m) { generate_sphere_mesh(m, 1.0f, 128); }, 8385, 16384},
      {"sphere 7 (odd)", [](MeshAsset& m) { generate_sphere_mesh(m, 1.0f, 7); }, 32, 42},
      {"sphere 2", [](MeshAsset& m) { generate_sphere_mesh(m, 1.0f, 2); }, 6, 4},
      {"plane", [](MeshAsset& m) { generate_plane_mesh(m, 1.0f, 1.0f); }, 4, 2},
      {"cylinder 64", [](MeshAsset& m) { generate_cylinder_mesh(m, 1.0f, 2.0f, 64); }, 388, 256},
      {"cylinder 1", [](MeshAsset& m) { generate_cylinder_mesh(m, 1.0f, 2.0f, 1); }, 10, 4},
      {"capsule 64", [](MeshAsset& m) { generate_capsule_mesh(m, 1.0f, 2.0f, 64); }, 2210, 4224},
      {"capsule 6", [](MeshAsset& m) { generate_capsule_mesh(m, 1.0f, 2.0f, 6); }, 28, 36},
      // Large enough for the worker threads: (2 x 128 + 2) x 513 vertices, (4 x 128 + 2) x 512 triangles.
      {"capsule 512", [](MeshAsset& m) { generate_capsule_mesh(m, 1.0f, 2.0f, 512); }, 132354, 263168},
  };
  for (const Case& c : cases) {
    MeshAsset mesh(heap());
    c.generate(mesh);
    EXPECT_EQ(mesh.mVertices.size(), c.vertices) << c.name;
    EXPECT_EQ(mesh.triangle_count(), c.triangles) << c.name;
    // One submesh must cover every triangle, so its count equals the triangle count.
    ASSERT_EQ(mesh.mSubmeshes.size(), 1u) << c.name;
    EXPECT_EQ(mesh.mSubmeshes[0].count, c.triangles) << c.name;
    ASSERT_EQ(mesh.mMaterials.size(), 1u) << c.name;
    EXPECT_EQ(mesh.mMaterials[0], default_material()) << c.name;
    EXPECT_TRUE(mesh_invariants_hold(mesh)) << c.name;
    // ASSERT ends the case at the first vertex that is not opaque white, so a wrong colour is
    // reported once rather than once per vertex.
    for (const MeshVertex& v : mesh.mVertices) ASSERT_EQ(v.mColor, 0xFFFFFFFFu) << c.name;
  }
}

// Raised counts must give the same mesh as the minimum itself: sphere 1 and -5 match sphere 2 (6
// and 4), and capsule 3 matches capsule 4, (2 + 2) × 5 = 20 vertices and 6 × 4 = 24 triangles.
TEST_F(Primitives, SegmentCountsBelowAShapesMinimumAreRaised) {
  struct Case {
    const char* name;
    Generator generate;
    uint32_t vertices, triangles;
    const char* warning;
  };
  const Case cases[] = {
      {"sphere 1", [](MeshAsset& m) { generate_sphere_mesh(m, 1.0f, 1); }, 6, 4,
       "The sphere needs at least 2 segments; 1 raised to 2."},
      {"sphere -5", [](MeshAsset& m) { generate_sphere_mesh(m, 1.0f, -5); }, 6, 4,
       "The sphere needs at least 2 segments; -5 raised to 2."},
      {"cylinder 0", [](MeshAsset& m) { generate_cylinder_mesh(m, 1.0f, 2.0f, 0); }, 10, 4,
       "The cylinder needs at least 1 segments; 0 raised to 1."},
      {"capsule 3", [](MeshAsset& m) { generate_capsule_mesh(m, 1.0f, 2.0f, 3); }, 20, 24,
       "The capsule needs at least 4 segments; 3 raised to 4."},
  };
  for (const Case& c : cases) {
    testing::CapturingLogger log;
    MeshAsset mesh(heap());
    c.generate(mesh);
    EXPECT_TRUE(log.saw(c.warning)) << c.name;
    EXPECT_EQ(mesh.mVertices.size(), c.vertices) << c.name;
    EXPECT_EQ(mesh.triangle_count(), c.triangles) << c.name;
    // Beyond the counts, every coordinate must be finite, so the raised count is the one the
    // positions are computed from.
    for (const MeshVertex& v : mesh.mVertices)
      for (float x : {v.mPosition.x, v.mPosition.y, v.mPosition.z}) ASSERT_TRUE(std::isfinite(x)) << c.name;
  }
}

// Each case must leave both arrays empty with the mesh invariants still holding, and the last
// logged message must be an error.
TEST_F(Primitives, SegmentCountsTooLargeForAMeshAreRefused) {
  const Generator cases[] = {
      [](MeshAsset& m) { generate_sphere_mesh(m, 1.0f, 0x7FFFFFFF); },
      [](MeshAsset& m) { generate_cylinder_mesh(m, 1.0f, 2.0f, 0x7FFFFFFF); },
      [](MeshAsset& m) { generate_capsule_mesh(m, 1.0f, 2.0f, 0xFFFFFFFFu); },
  };
  for (const Generator& generate : cases) {
    testing::CapturingLogger log;
    MeshAsset mesh(heap());
    generate(mesh);
    EXPECT_TRUE(mesh.mVertices.empty());
    EXPECT_TRUE(mesh.mIndices.empty());
    EXPECT_TRUE(mesh_invariants_hold(mesh));
    ASSERT_FALSE(log.messages.empty());
    EXPECT_EQ(log.messages.back().level, ELogLevel::Error);
  }
}

// Each box face owns four consecutive vertices and two triangles sharing the diagonal b to b + 2:
// face 1 reads 4, 5, 6, 6, 7, 4.
TEST_F(Primitives, ExactBoxAndPlaneLists) {
  MeshAsset box(heap());
  generate_box_mesh(box, 1.0f);
  for (uint32_t f = 0; f < 6; ++f) {
    const uint32_t b = 4 * f;
    const uint32_t expected[6] = {b, b + 1, b + 2, b + 2, b + 3, b};
    for (uint32_t e = 0; e < 6; ++e) EXPECT_EQ(box.mIndices[6 * f + e], expected[e]) << "face " << f;
  }
  EXPECT_EQ(box.mVertices[0].position(), float3(-0.5f, -0.5f, 0.5f));
  EXPECT_EQ(box.mVertices[23].position(), float3(-0.5f, 0.5f, -0.5f));
  const float2 uvs[4] = {{0, 1}, {1, 1}, {1, 0}, {0, 0}};
  for (uint32_t v = 0; v < 24; ++v) {
    EXPECT_EQ(box.mVertices[v].uv(), uvs[v % 4]);
    EXPECT_EQ(box.mVertices[v].tangent(), float3(1, 0, 0));
    // Flat face normals: every vertex of a face shares the face's normal, which its position leans along.
    EXPECT_EQ(box.mVertices[v].normal(), box.mVertices[v - v % 4].normal());
    // With half-size 0.5 and axis-aligned normals the product is exactly 0.5, so exact equality is
    // expected.
    EXPECT_EQ(dot(box.mVertices[v].normal(), box.mVertices[v].position()), 0.5f);
  }

  MeshAsset plane(heap());
  generate_plane_mesh(plane, 1.0f, 1.0f);
  // Winding check for the first triangle: (v2 − v0) × (v1 − v0) = (1, 0, 1) × (1, 0, 0) = (0, 1,
  // 0), up, as the normal requires.
  const uint32_t planeIndices[6] = {0, 2, 1, 0, 3, 2};
  for (uint32_t e = 0; e < 6; ++e) EXPECT_EQ(plane.mIndices[e], planeIndices[e]);
  struct PlaneVertex {
    float3 position;
    float2 uv;
  };
  // The uv follows u = z + 0.5 and v = 0.5 − x, so vertex 1 at x = 0.5, z = −0.5 has uv (0, 0).
  const PlaneVertex vertices[4] = {{{-0.5f, 0, -0.5f}, {0, 1}}, {{0.5f, 0, -0.5f}, {0, 0}},
                                   {{0.5f, 0, 0.5f}, {1, 0}},   {{-0.5f, 0, 0.5f}, {1, 1}}};
  for (uint32_t v = 0; v < 4; ++v) {
    EXPECT_EQ(plane.mVertices[v].position(), vertices[v].position) << v;
    EXPECT_EQ(plane.mVertices[v].uv(), vertices[v].uv) << v;
    EXPECT_EQ(plane.mVertices[v].normal(), float3(0, 1, 0));
  }
}

// The face normal is cross(b − a, c − a), so counter-clockwise order seen from outside makes it
// point outward; it must also agree with the summed vertex normals.
TEST_F(Primitives, EveryFaceWindsOutwardAndMatchesItsVertexNormals) {
  for (const Shape& shape : unit_shapes()) {
    MeshAsset mesh(heap());
    shape.generate(mesh);
    uint32_t checked = 0;
    for (uint32_t t = 0; t < mesh.triangle_count(); ++t) {
      const MeshVertex &a = mesh.mVertices[mesh.mIndices[3 * t]], &b = mesh.mVertices[mesh.mIndices[3 * t + 1]],
                       &c = mesh.mVertices[mesh.mIndices[3 * t + 2]];
      const float3 n = cross(b.position() - a.position(), c.position() - a.position());
      if (length(n) < 1e-7f) continue;  // the poles' collapsed triangles
      ++checked;
      const float3 centroid = (a.position() + b.position() + c.position()) / 3.0f;
      // The shapes are convex around the origin: an outward face points away from it.
      const float away = shape.flat ? n.y : dot(n, centroid);
      EXPECT_GT(away, 0.0f) << shape.name << " triangle " << t;
      EXPECT_GT(dot(n, a.normal() + b.normal() + c.normal()), 0.0f) << shape.name << " triangle " << t;
    }
    // Requiring more than half the triangles to be checked keeps the degenerate-triangle skip from
    // passing a shape whose faces are all collapsed.
    EXPECT_GT(checked, mesh.triangle_count() / 2) << shape.name;
  }
}

TEST_F(Primitives, ExtentsAndUnitNormals) {
  for (const Shape& shape : unit_shapes()) {
    MeshAsset mesh(heap());
    shape.generate(mesh);
    // The bounds start inverted, so the first vertex replaces both.
    float3 lo(1e30f), hi(-1e30f);
    for (const MeshVertex& v : mesh.mVertices) {
      const float3 p = v.position();
      lo = {std::fmin(lo.x, p.x), std::fmin(lo.y, p.y), std::fmin(lo.z, p.z)};
      hi = {std::fmax(hi.x, p.x), std::fmax(hi.y, p.y), std::fmax(hi.z, p.z)};
      EXPECT_NEAR(length(v.normal()), 1.0f, 1e-6f) << shape.name;
      EXPECT_NEAR(length(v.tangent()), 1.0f, 1e-6f) << shape.name;
      EXPECT_TRUE(v.uv().x >= 0.0f && v.uv().x <= 1.0f && v.uv().y >= 0.0f && v.uv().y <= 1.0f) << shape.name;
    }
    EXPECT_TRUE(near3(lo, shape.lo, 1e-6f)) << shape.name;
    EXPECT_TRUE(near3(hi, shape.hi, 1e-6f)) << shape.name;
  }
}

// The sphere of radius 2 has 129 vertices per ring: ring 0 (indices 0 to 128) all sit at the top
// pole with v = 0, and ring 64 starts at 64 × 129 at the bottom pole.
TEST_F(Primitives, SphereRingsAndCapsuleBands) {
  MeshAsset sphere(heap());
  generate_sphere_mesh(sphere, 2.0f, 128);
  for (uint32_t k = 0; k <= 128; ++k) {
    const MeshVertex& top = sphere.mVertices[k];
    EXPECT_TRUE(near3(top.position(), {0, 2, 0}, 1e-6f)) << k;
    EXPECT_TRUE(near3(top.normal(), {0, 1, 0}, 1e-6f)) << k;
    EXPECT_EQ(top.uv().y, 0.0f);
    EXPECT_TRUE(near3(sphere.mVertices[64 * 129 + k].position(), {0, -2, 0}, 1e-6f)) << k;
  }
  // Column n repeats column 0 with u = 1 (the seam).
  EXPECT_TRUE(near3(sphere.mVertices[32 * 129 + 128].position(), sphere.mVertices[32 * 129].position(), 1e-6f));
  EXPECT_EQ(sphere.mVertices[32 * 129 + 128].uv().x, 1.0f);

  MeshAsset capsule(heap());
  generate_capsule_mesh(capsule, 1.0f, 2.0f, 64);
  // The capsule's bottom hemisphere comes first, with 17 rings of 65 vertices from its equator (v
  // = 0.75) to its pole (v = 1); the top hemisphere starts at T = 1105 with its equator at v =
  // 0.25.
  const uint32_t T = 17 * 65;
  EXPECT_TRUE(near3(capsule.mVertices[0].position(), {1, -1, 0}, 1e-6f));  // bottom equator
  EXPECT_EQ(capsule.mVertices[0].uv().y, 0.75f);
  EXPECT_TRUE(near3(capsule.mVertices[16 * 65].position(), {0, -2, 0}, 1e-6f));  // bottom pole
  EXPECT_EQ(capsule.mVertices[16 * 65].uv().y, 1.0f);
  EXPECT_TRUE(near3(capsule.mVertices[T].position(), {1, 1, 0}, 1e-6f));  // top equator
  EXPECT_EQ(capsule.mVertices[T].uv().y, 0.25f);
  EXPECT_TRUE(near3(capsule.mVertices[T + 16 * 65].position(), {0, 2, 0}, 1e-6f));
  EXPECT_EQ(capsule.mVertices[T + 16 * 65].uv().y, 0.0f);
  // 6144 = 16 bands × 64 columns × 2 triangles × 3 indices, the bottom hemisphere's indices, so
  // the side quads follow it and join equator column j to top column j.
  const uint32_t side = 6 * 16 * 64;  // first entry of the side block: j, T + j, j + 1, ...
  const uint32_t expected[6] = {0, T, 1, 1, T, T + 1};
  for (uint32_t e = 0; e < 6; ++e) EXPECT_EQ(capsule.mIndices[side + e], expected[e]);

  MeshAsset cylinder(heap());
  generate_cylinder_mesh(cylinder, 1.0f, 2.0f, 8);
  // With 8 segments, index 32 is the bottom centre, 33 to 41 its rim (41 repeating 33 at the
  // seam), and 42 the top centre.
  EXPECT_TRUE(near3(cylinder.mVertices[4 * 8 + 1 + 8].position(), cylinder.mVertices[4 * 8 + 1].position(), 1e-6f));
  EXPECT_EQ(cylinder.mVertices[4 * 8].position(), float3(0, -1, 0));
  EXPECT_EQ(cylinder.mVertices[5 * 8 + 2].position(), float3(0, 1, 0));
}

// A material load step that always fails: registered ahead of the material kind's own step, it keeps
// "default" from becoming Ready.
EAssetResult fail_material_load(const char*, AssetInfo*, uint32_t, uint32_t) { return EAssetResult::InvalidData; }

// Each case rebuilds the database from nothing: the failing step is registered before the material
// kind so it runs first, and the plane must store the "default" identifier even when that material
// ends Failed, or 0 with no database at all.
TEST_F(Primitives, DefaultMaterialThatIsNotReadyIsReportedAndStoredAnyway) {
  enum class EDatabase { Kinds, FailingMaterial, None };
  struct Case {
    const char* name;
    EDatabase database;
    bool expectDefault;  // the "default" identifier, or 0
    bool reported;
  };
  const Case cases[] = {
      {"material kind loads it", EDatabase::Kinds, true, false},
      {"its load fails", EDatabase::FailingMaterial, true, true},
      {"no asset database", EDatabase::None, false, true},
  };
  for (const Case& c : cases) {
    destroy_asset_db();
    if (c.database != EDatabase::None) {
      ASSERT_TRUE(create_asset_db(heap()));
      if (c.database == EDatabase::FailingMaterial)
        db().register_step(EAssetType::Material, "fail_material_load", &fail_material_load);
      ASSERT_TRUE(register_material_kind());
      ASSERT_TRUE(register_sampler_kind());
    }
    testing::CapturingLogger log;
    MeshAsset mesh(heap());
    generate_plane_mesh(mesh, 1.0f, 1.0f);
    ASSERT_EQ(mesh.mMaterials.size(), 1u) << c.name;
    EXPECT_EQ(mesh.mMaterials[0], c.expectDefault ? default_material() : AssetId(0)) << c.name;
    EXPECT_EQ(log.saw("Failed to create default material"), c.reported) << c.name;
    if (c.database != EDatabase::None) {
      const EAssetStatus status = db().get_asset_info(default_material())->status;
      EXPECT_EQ(status, c.reported ? EAssetStatus::Failed : EAssetStatus::Ready) << c.name;
    }
  }
  // The last case leaves no database, so one is created again before the test ends.
  if (Singleton<AssetDB>::try_get() == nullptr) ASSERT_TRUE(create_asset_db(heap()));
}

// Tangents and then meshlet packing, in the primitive load steps' order; packing can only raise
// the submesh count, and the plane's 2 triangles come out as 64.
TEST_F(Primitives, PrimitiveLoadStepsLeaveMeshletAlignedSubmeshes) {
  for (const Shape& shape : unit_shapes()) {
    MeshAsset mesh(heap());
    shape.generate(mesh);
    const uint32_t triangles = mesh.triangle_count();
    mesh.evaluate_tangents();
    mesh.repack_as_meshlets();
    EXPECT_TRUE(mesh_invariants_hold(mesh, testing::EMeshLayout::Meshlets)) << shape.name;
    EXPECT_GE(mesh.mSubmeshes[0].count, triangles) << shape.name;  // no primitive triangle repeats an index
    if (std::string(shape.name) == "plane") {
      EXPECT_EQ(mesh.mSubmeshes[0].count, 64u);
    }
  }
}

}  // namespace
}  // namespace qor
