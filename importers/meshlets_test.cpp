// Tests of meshlet packing: the batch's rules, a table of hand-checked layouts (empty, single, strips,
// unconnected triangles, degenerate triangles, repacking), clamping of ranges past the index list, and a
// property test on random meshes against the source triangles.
#include "importers/meshlets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <set>
#include <vector>

#include "core/testing/scene_test_env.h"
#include "core/testing/test_logger.h"
#include "importers/testing/mesh_invariants.h"

namespace qor {
namespace {

using testing::mesh_invariants_hold;
using Triangle = std::array<uint32_t, 3>;

class Meshlets : public testing::EngineTest {};

// The batch holds up to 64 triangles, and corners store local vertex slots. A triangle with a
// repeated corner is refused, and add_triangle ignores it. Worked: after (1, 2, 3) the locals are
// 1→0, 2→1 and 3→2; (3, 2, 4) then adds 4→3, so its corners are (2, 1, 3).
TEST_F(Meshlets, BatchRules) {
  MeshletBatch batch;
  batch.reset();
  EXPECT_TRUE(batch.is_empty());
  // reset fills the vertex slots with 0xFFFFFFFF and the corner bytes with 0xFF; the checks look
  // at the first and the last entry.
  EXPECT_EQ(batch.vertices[0], 0xFFFFFFFFu);
  EXPECT_EQ(batch.corners[63][2], 0xFFu);
  // A repeat in any corner position is refused, and so is the all-zero triangle.
  for (const Triangle& t : {Triangle{1, 1, 2}, Triangle{1, 2, 1}, Triangle{2, 1, 1}, Triangle{0, 0, 0}})
    EXPECT_FALSE(batch.can_add_triangle(t[0], t[1], t[2]));
  EXPECT_TRUE(batch.can_add_triangle(1, 2, 3));
  batch.add_triangle(1, 2, 3);
  batch.add_triangle(3, 2, 4);
  batch.add_triangle(5, 5, 6);  // no effect
  EXPECT_EQ(batch.triangleCount, 2u);
  EXPECT_EQ(batch.vertexCount, 4u);
  EXPECT_EQ(batch.corners[1][0], 2u);
  EXPECT_EQ(batch.corners[1][2], 3u);
  // Triangles 2 to 63 use fresh vertices from 106 upward. That fills all 64 triangle slots with 4
  // + 186 = 190 vertices, so the next refusal comes from the triangle count alone.
  for (uint32_t i = 2; i < 64; ++i) batch.add_triangle(100 + 3 * i, 101 + 3 * i, 102 + 3 * i);
  EXPECT_EQ(batch.triangleCount, 64u);
  EXPECT_FALSE(batch.can_add_triangle(1, 2, 3));  // triangle limit, even with known vertices

  // flush appends after what is already there. 77 stays first, then come 64 × 3 = 192 global
  // indices, 193 in all; the last is the third corner of triangle 63, 102 + 189.
  Vector<uint32_t> out(heap());
  EXPECT_TRUE(out.push_back(77));
  EXPECT_EQ(batch.flush(out), 64u);
  ASSERT_EQ(out.size(), 193u);
  EXPECT_EQ(out[0], 77u);
  const uint32_t firstTwo[6] = {1, 2, 3, 3, 2, 4};
  for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(out[1 + i], firstTwo[i]);
  EXPECT_EQ(out[192], 102u + 3 * 63);
  EXPECT_FALSE(batch.is_empty());  // flushing does not reset
}

// Triangle i = (i, i + 1, i + 2).
std::vector<Triangle> strip(uint32_t n) {
  // Neighbouring triangles share two vertices, so n triangles use n + 2 vertices; the "strip of
  // 64" case expects them in one meshlet.
  std::vector<Triangle> t;
  for (uint32_t i = 0; i < n; ++i) t.push_back({i, i + 1, i + 2});
  return t;
}
// Triangle i = (3i, 3i + 1, 3i + 2), with the listed triangles made degenerate (first corner twice).
std::vector<Triangle> unconnected(uint32_t n, std::set<uint32_t> degenerate = {}) {
  // No vertex is shared, so each non-degenerate triangle adds three new vertices to a batch.
  std::vector<Triangle> t;
  for (uint32_t i = 0; i < n; ++i)
    t.push_back(degenerate.count(i) ? Triangle{3 * i, 3 * i, 3 * i + 2} : Triangle{3 * i, 3 * i + 1, 3 * i + 2});
  return t;
}
// Copies triangles [from, to); it needs from ≤ to ≤ t.size().
std::vector<Triangle> slice(const std::vector<Triangle>& t, uint32_t from, uint32_t to) {
  return std::vector<Triangle>(t.begin() + from, t.begin() + to);
}

struct LayoutCase {
  const char* name;
  std::vector<std::vector<Triangle>> submeshes;  // source triangles per submesh
  // Each meshlet lists only its filled slots; the check pads the rest of its 64 slots with (0, 0,
  // 0).
  std::vector<std::vector<std::vector<Triangle>>> meshlets;  // expected meshlets (filled slots) per submesh
};

TEST_F(Meshlets, Layouts) {
  const std::vector<Triangle> s65 = strip(65), u100 = unconnected(100);
  const std::vector<Triangle> d1 = unconnected(10, {5}), d2 = unconnected(10, {5, 6});
  const std::vector<Triangle> none, one(1, Triangle{1, 2, 3}), other(1, Triangle{4, 5, 6});
  using MeshletList = std::vector<std::vector<Triangle>>;
  // The splits show the rules. A meshlet holds 64 triangles (65 → 64 + 1, 100 → 64 + 36). A
  // degenerate triangle closes the current meshlet and is dropped, two in a row leave an empty
  // meshlet between them, and an empty submesh gives none.
  const LayoutCase cases[] = {
      {"empty then one", {none, other}, {MeshletList{}, MeshletList{other}}},
      {"one triangle", {one}, {MeshletList{one}}},
      {"strip of 64", {strip(64)}, {MeshletList{strip(64)}}},
      {"strip of 65", {s65}, {MeshletList{slice(s65, 0, 64), slice(s65, 64, 65)}}},
      {"100 unconnected", {u100}, {MeshletList{slice(u100, 0, 64), slice(u100, 64, 100)}}},
      {"degenerate in the middle", {d1}, {MeshletList{slice(d1, 0, 5), slice(d1, 6, 10)}}},
      {"two degenerate in a row", {d2}, {MeshletList{slice(d2, 0, 5), none, slice(d2, 7, 10)}}},
      {"two submeshes", {strip(3), unconnected(2)}, {MeshletList{strip(3)}, MeshletList{unconnected(2)}}},
  };
  for (const LayoutCase& c : cases) {
    MeshAsset mesh(heap());
    // start counts triangles, so each range is {first, end, count} in triangles.
    uint32_t start = 0, maxIndex = 0;
    for (const std::vector<Triangle>& sub : c.submeshes) {
      for (const Triangle& t : sub)
        for (uint32_t v : t) {
          EXPECT_TRUE(mesh.mIndices.push_back(v));
          maxIndex = std::max(maxIndex, v);
        }
      const uint32_t n = uint32_t(sub.size());
      EXPECT_TRUE(mesh.mSubmeshes.push_back({start, start + n, n}));
      EXPECT_TRUE(mesh.mMaterials.push_back(start));
      start += n;
    }
    // One vertex for each index up to the largest, so the invariant check finds no index past the
    // vertex array.
    EXPECT_TRUE(mesh.mVertices.resize(maxIndex + 1));
    mesh.repack_as_meshlets();
    ASSERT_TRUE(mesh_invariants_hold(mesh, testing::EMeshLayout::Meshlets)) << c.name;
    // entry walks the whole index list across submeshes. Meshlets must therefore follow submesh
    // order with no gap, and the final check rules out trailing entries.
    uint32_t entry = 0;
    for (uint32_t s = 0; s < c.meshlets.size(); ++s) {
      const std::vector<std::vector<Triangle>>& expected = c.meshlets[s];
      // After repacking, a submesh's count is in triangle slots: 64 per meshlet, padding included.
      EXPECT_EQ(mesh.mSubmeshes[s].count, 64u * expected.size()) << c.name << " submesh " << s;
      for (uint32_t m = 0; m < expected.size(); ++m) {
        for (uint32_t slot = 0; slot < 64; ++slot, entry += 3) {
          const Triangle want = slot < expected[m].size() ? expected[m][slot] : Triangle{0, 0, 0};
          const Triangle got{mesh.mIndices[entry], mesh.mIndices[entry + 1], mesh.mIndices[entry + 2]};
          EXPECT_EQ(got, want) << c.name << " submesh " << s << " meshlet " << m << " slot " << slot;
        }
      }
    }
    EXPECT_EQ(entry, mesh.mIndices.size()) << c.name;
  }
}

TEST_F(Meshlets, RepackingAPackedListFlushesAtEveryZeroSlot) {
  MeshAsset mesh(heap());
  // A single triangle (1, 2, 3) over four vertices.
  testing::fill_mesh(mesh, {testing::make_vertex({}), {}, {}, {}}, {1, 2, 3});
  mesh.repack_as_meshlets();
  ASSERT_EQ(mesh.mSubmeshes[0].count, 64u);
  // The second pass reads the 63 padding slots (0, 0, 0) as degenerate triangles.
  mesh.repack_as_meshlets();
  // The first zero slot flushes the meshlet holding (1, 2, 3); each of the other 62 flushes an empty one.
  EXPECT_EQ(mesh.mSubmeshes[0].count, 64u * 63);
  EXPECT_EQ(mesh.mIndices[0], 1u);
  EXPECT_TRUE(mesh_invariants_hold(mesh, testing::EMeshLayout::Meshlets));
}

TEST_F(Meshlets, RangesPastTheIndexListAreClamped) {
  struct Case {
    SubmeshRange range;
    uint32_t expectedCount;
  };
  // Ten triangles exist. {0, 20}: the end is clamped to 10, giving one meshlet. {30, 40}: the
  // start is past the end, giving nothing. {8, 3}: a reversed range, giving nothing. {5, 12}:
  // clamped to 5..10, so five triangles fill one meshlet.
  const Case cases[] = {{{0, 20, 20}, 64}, {{30, 40, 10}, 0}, {{8, 3, 0}, 0}, {{5, 12, 7}, 64}};
  for (const Case& c : cases) {
    testing::CapturingLogger log;
    MeshAsset mesh(heap());
    EXPECT_TRUE(mesh.mVertices.resize(30));
    for (uint32_t i = 0; i < 30; ++i) EXPECT_TRUE(mesh.mIndices.push_back(i));  // ten unconnected triangles
    EXPECT_TRUE(mesh.mSubmeshes.push_back(c.range));
    EXPECT_TRUE(mesh.mMaterials.push_back(1));
    mesh.repack_as_meshlets();
    EXPECT_EQ(mesh.mSubmeshes[0].count, c.expectedCount) << c.range.start << ".." << c.range.end;
    // Each case, the reversed one included, is expected to log the bounds assertion exactly once.
    EXPECT_EQ(log.count("Assertion failed: i < mSize"), 1u) << c.range.start << ".." << c.range.end;
    EXPECT_TRUE(mesh_invariants_hold(mesh, testing::EMeshLayout::Meshlets));
  }
}

// Every non-degenerate source triangle of each submesh appears exactly once in that submesh's meshlets,
// corners in order; filled slots come first in each meshlet, which uses at most 256 vertices.
TEST_F(Meshlets, PropertyOnRandomMeshes) {
  std::mt19937 rng(99);
  struct Size {
    uint32_t vertices, triangles, submeshes;
  };
  // Rounds cycle through the five sizes, and the last argument of fill_random_mesh cycles through
  // 0, 0.02 and 0.04.
  const Size sizes[] = {{10, 5, 1}, {200, 300, 3}, {1000, 3000, 5}, {5000, 20000, 2}, {60000, 70000, 1}};
  for (uint32_t round = 0; round < 12; ++round) {
    const Size size = sizes[round % 5];
    MeshAsset mesh(heap());
    testing::fill_random_mesh(mesh, rng, size.vertices, size.triangles, size.submeshes, 0.02f * (round % 3));
    // Multisets, because a random mesh may repeat a triangle and each copy must survive. Triangles
    // with a repeated corner are left out, since the packer drops them.
    std::vector<std::multiset<Triangle>> expected(mesh.mSubmeshes.size());
    for (uint32_t s = 0; s < mesh.mSubmeshes.size(); ++s)
      for (uint32_t t = mesh.mSubmeshes[s].start; t < mesh.mSubmeshes[s].end; ++t) {
        const Triangle tri{mesh.mIndices[3 * t], mesh.mIndices[3 * t + 1], mesh.mIndices[3 * t + 2]};
        if (tri[0] != tri[1] && tri[0] != tri[2] && tri[1] != tri[2]) expected[s].insert(tri);
      }
    mesh.repack_as_meshlets();
    ASSERT_TRUE(mesh_invariants_hold(mesh, testing::EMeshLayout::Meshlets)) << "round " << round;
    ASSERT_EQ(mesh.mIndices.size() % kMeshletIndexEntries, 0u);
    for (uint32_t s = 0; s < mesh.mSubmeshes.size(); ++s) {
      std::multiset<Triangle> got;
      // After repacking, submesh bounds are in triangle slots, so dividing by 64 gives meshlet
      // numbers.
      for (uint32_t m = mesh.mSubmeshes[s].start / 64; m < mesh.mSubmeshes[s].end / 64; ++m) {
        std::set<uint32_t> used;
        bool ended = false;
        for (uint32_t slot = 0; slot < 64; ++slot) {
          const uint32_t e = m * kMeshletIndexEntries + 3 * slot;
          const Triangle tri{mesh.mIndices[e], mesh.mIndices[e + 1], mesh.mIndices[e + 2]};
          // (0, 0, 0) marks padding; no kept triangle can look like it, because its corners
          // repeat.
          if (tri == Triangle{0, 0, 0}) {
            ended = true;
            continue;
          }
          EXPECT_FALSE(ended) << "filled slot after an empty one, meshlet " << m;
          got.insert(tri);
          used.insert(tri.begin(), tri.end());
        }
        EXPECT_LE(used.size(), 256u);
      }
      EXPECT_TRUE(got == expected[s]) << "round " << round << " submesh " << s << ": " << got.size() << " vs "
                                      << expected[s].size();
    }
  }
}

// The packing depends only on which indices are equal: spreading the indices far apart (which takes the
// hash-map lookup instead of the direct table) gives the same meshlets with the indices mapped alike.
TEST_F(Meshlets, SparseIndicesPackLikeDenseOnes) {
  std::mt19937 rng(7);
  auto spread = [](uint32_t i) { return i * 2654435761u; };  // odd multiplier: one-to-one, 0 stays 0
  for (uint32_t round = 0; round < 4; ++round) {
    MeshAsset dense(heap()), sparse(heap());
    testing::fill_random_mesh(dense, rng, 300 + 900 * round, 500 + 2000 * round, 1 + round, 0.02f);
    // Only indices, ranges and materials are copied; sparse has no vertices, so no invariant check
    // runs on it.
    sparse.mIndices = dense.mIndices;
    sparse.mSubmeshes = dense.mSubmeshes;
    sparse.mMaterials = dense.mMaterials;
    for (uint32_t& i : sparse.mIndices) i = spread(i);
    dense.repack_as_meshlets();
    sparse.repack_as_meshlets();
    ASSERT_EQ(sparse.mIndices.size(), dense.mIndices.size()) << "round " << round;
    // Padding slots hold 0 in both meshes and spread(0) is 0, so this entry-by-entry comparison
    // covers padding as well.
    for (uint32_t e = 0; e < dense.mIndices.size(); ++e)
      ASSERT_EQ(sparse.mIndices[e], spread(dense.mIndices[e])) << "round " << round << " entry " << e;
    for (uint32_t s = 0; s < dense.mSubmeshes.size(); ++s) EXPECT_EQ(sparse.mSubmeshes[s].count, dense.mSubmeshes[s].count);
  }
}

}  // namespace
}  // namespace qor
