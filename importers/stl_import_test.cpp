// Tests of the binary STL reader and conversion: the size rule (133, 134 and 135 bytes for one triangle, a
// count whose size passes 32 bits, short and empty files), the messages with their 64-bit sizes, the vertex
// layout (own vertices, uv corners, both axis permutations), fallback normals for zero facet normals, and
// the real files (binary loaded, ASCII refused).
#include "importers/stl_import.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/testing/math_test_helpers.h"
#include "core/testing/scene_test_env.h"
#include "core/testing/test_logger.h"
#include "core/vector_math.h"
#include "importers/primitives.h"
#include "importers/testing/material_db_test.h"
#include "importers/testing/mesh_invariants.h"

namespace qor {
namespace {

using testing::mesh_invariants_hold;
using testing::near3;

class StlImport : public testing::MaterialDbTest {};

// An STL image: header, count, then the records (normal, three vertices, attribute 0).
std::vector<uint8_t> make_stl(uint32_t count, const std::vector<std::vector<float>>& records) {
  std::vector<uint8_t> out(84 + 50 * records.size(), 0);
  std::memset(out.data(), ' ', 80);
  std::memcpy(out.data() + 80, &count, 4);
  for (size_t r = 0; r < records.size(); ++r) std::memcpy(out.data() + 84 + 50 * r, records[r].data(), 48);
  return out;
}

const std::vector<float> kTriangle = {0, 0, 1, 1, 2, 3, 4, 5, 6, 7, 8, 9};

struct SizeCase {
  const char* label;
  int64_t sizeChange;  // bytes added to (or cut from) a one-triangle file
  bool accepted;
};

TEST_F(StlImport, OneTriangleIsExactly134Bytes) {
  const SizeCase cases[] = {{"133 bytes", -1, false}, {"134 bytes", 0, true}, {"135 bytes", 1, false}};
  for (const SizeCase& c : cases) {
    std::vector<uint8_t> bytes = make_stl(1, {kTriangle});
    ASSERT_EQ(bytes.size(), 134u);
    bytes.resize(size_t(int64_t(bytes.size()) + c.sizeChange), 0);
    testing::CapturingLogger log;
    Vector<StlTriangle>* list = read_stl_bytes(bytes.data(), bytes.size(), "t.stl", heap());
    EXPECT_EQ(list != nullptr, c.accepted) << c.label;
    if (!c.accepted) {
      const std::string expected = "STL file size unexpected (" + std::to_string(bytes.size()) +
                                   " instead of 134): either it's an ASCII STL (unsupported) or corrupted binary: t.stl";
      EXPECT_TRUE(log.saw(expected)) << c.label;
    }
    destroy_stl_triangles(list, heap());
  }
}

TEST_F(StlImport, RefusedHeadersAndCounts) {
  struct Case {
    const char* label;
    std::vector<uint8_t> bytes;
    std::string message;
  };
  std::vector<uint8_t> huge = make_stl(0xFFFFFFFFu, {});
  const Case cases[] = {
      {"empty", {}, "Invalid STL data in file: t.stl"},
      {"83 bytes", std::vector<uint8_t>(83, 1), "Invalid STL data in file: t.stl"},
      {"no triangles", make_stl(0, {}), "STL file contains no triangles: t.stl"},
      // 84 + 50 x 0xFFFFFFFF passes 32 bits: the size check must not wrap round.
      {"count past 32 bits", huge,
       "STL file size unexpected (84 instead of 214748364834): either it's an ASCII STL (unsupported) or "
       "corrupted binary: t.stl"},
  };
  for (const Case& c : cases) {
    testing::CapturingLogger log;
    Vector<StlTriangle>* list = read_stl_bytes(c.bytes.data(), c.bytes.size(), "t.stl", heap());
    EXPECT_EQ(list, nullptr) << c.label;
    EXPECT_TRUE(log.saw(c.message)) << c.label;
    destroy_stl_triangles(list, heap());
  }
}

// Two records: the second starts at an odd offset (the packed 50-byte stride), which the conversion must
// read without misaligned float access (found by the fuzz harness; the sanitizer build checks it).
TEST_F(StlImport, EveryTriangleGetsItsOwnVerticesInBothAxisConventions) {
  const std::vector<uint8_t> bytes = make_stl(2, {kTriangle, {0, 1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9}});
  struct Case {
    bool convert;
    float3 firstPosition;
    float3 firstNormal;
  };
  const Case cases[] = {{false, {-3, 2, 1}, {-1, 0, 0}}, {true, {2, 3, 1}, {0, 1, 0}}};
  for (const Case& c : cases) {
    MeshAsset* mesh = load_stl_mesh(read_stl_bytes(bytes.data(), bytes.size(), "t.stl", heap()), c.convert, heap());
    ASSERT_NE(mesh, nullptr);
    EXPECT_TRUE(mesh_invariants_hold(*mesh));
    ASSERT_EQ(mesh->mVertices.size(), 6u);
    ASSERT_EQ(mesh->mIndices.size(), 6u);
    for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(mesh->mIndices.data()[i], i);
    EXPECT_TRUE(near3(mesh->mVertices.data()[0].mPosition, c.firstPosition, 0.0f)) << c.convert;
    EXPECT_TRUE(near3(mesh->mVertices.data()[0].mNormal, c.firstNormal, 0.0f)) << c.convert;
    EXPECT_TRUE(near3(mesh->mVertices.data()[3].mPosition, c.firstPosition, 0.0f)) << "second record";
    const float2 uvs[3] = {{0, 0}, {1, 0}, {0, 1}};
    for (uint32_t k = 0; k < 6; ++k) {
      EXPECT_EQ(mesh->mVertices.data()[k].mUv.x, uvs[k % 3].x);
      EXPECT_EQ(mesh->mVertices.data()[k].mUv.y, uvs[k % 3].y);
      EXPECT_EQ(mesh->mVertices.data()[k].mColor, 0u);
    }
    ASSERT_EQ(mesh->mSubmeshes.size(), 1u);
    EXPECT_EQ(mesh->mSubmeshes.data()[0].count, 2u);
    EXPECT_EQ(mesh->mMaterials.data()[0], default_material());
    delete_object(heap(), mesh);
  }
}

TEST_F(StlImport, ZeroFacetNormalsGetTheTrianglesOwnNormal) {
  // Counter-clockwise seen from +z in the file: the file normal would be +z, which maps to +x by default.
  const std::vector<uint8_t> bytes = make_stl(1, {{0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0}});
  MeshAsset* mesh = load_stl_mesh(read_stl_bytes(bytes.data(), bytes.size(), "t.stl", heap()), false, heap());
  ASSERT_NE(mesh, nullptr);
  for (uint32_t k = 0; k < 3; ++k) {
    const float3 n = mesh->mVertices.data()[k].mNormal;
    EXPECT_NEAR(length(n), 1.0f, 1e-5f);
    EXPECT_NEAR(std::abs(n.x), 1.0f, 1e-5f) << "the face lies in the engine's y-z plane";
  }
  delete_object(heap(), mesh);
}

std::filesystem::path stl_dir() { return std::filesystem::path(QOR_SHARED_TESTDATA_DIR) / "stl"; }

TEST_F(StlImport, RealFilesLoadOrAreRefusedWithAMessage) {
  struct Case {
    const char* file;
    bool loads;
  };
  const Case cases[] = {{"Spider_binary.stl", true},
                        {"triangle.stl", false},  // an ASCII file
                        {"Spider_ascii.stl", false},
                        {"sphereWithHole.stl", false}};
  for (const Case& c : cases) {
    const std::string path = (stl_dir() / c.file).string();
    ASSERT_TRUE(std::filesystem::exists(path)) << path;
    testing::CapturingLogger log;
    Vector<StlTriangle>* list = read_stl_file(path.c_str(), heap());
    EXPECT_EQ(list != nullptr, c.loads) << c.file;
    if (list == nullptr) {
      EXPECT_TRUE(testing::saw_prefix(log, "STL file size unexpected (")) << c.file;
      continue;
    }
    const uint32_t n = list->size();
    EXPECT_EQ(std::filesystem::file_size(path), 84 + 50ull * n);
    MeshAsset* mesh = load_stl_mesh(list, false, heap());
    ASSERT_NE(mesh, nullptr);
    EXPECT_TRUE(mesh_invariants_hold(*mesh)) << c.file;
    EXPECT_EQ(mesh->triangle_count(), n);
    delete_object(heap(), mesh);
  }
}

TEST_F(StlImport, MissingFileIsReported) {
  testing::CapturingLogger log;
  EXPECT_EQ(read_stl_file("/nonexistent/x.stl", heap()), nullptr);
  EXPECT_TRUE(log.saw("Failed to open STL file: /nonexistent/x.stl"));
}

}  // namespace
}  // namespace qor
