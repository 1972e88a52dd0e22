// Mesh and primitive kinds through the started asset system: folder names, the five shapes and an unknown
// name, refused and missing files, the glTF axis rules, and the steps' refusal of a payload without a mesh.
#include "importers/mesh_kind.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <string>

#include "importers/testing/asset_system_fixture.h"
#include "core/testing/test_logger.h"
#include "importers/mesh_asset.h"
#include "importers/testing/mesh_invariants.h"

namespace qor {
namespace {

using testing::AssetSystemTest;
using testing::CapturingLogger;

// Path of the textured box used by the axis test, whose materials must survive the load; it comes
// from the shared test data folder.
const std::string kBoxGltf = std::string(QOR_SHARED_TESTDATA_DIR) + "/gltf/BoxTextured-glTF/BoxTextured.gltf";

// Reads an asset's payload as a MeshAsset; the cast holds because mesh and primitive payloads are
// MeshAssets of kMeshAssetPayloadSize bytes. It returns whatever get_asset_data gives, so the
// tests that may see a failed load check for nullptr first.
const MeshAsset* mesh_of(AssetId id) { return static_cast<const MeshAsset*>(AssetDB::get()->get_asset_data(id)); }

// After repacking, each submesh count is a whole number of 64-triangle meshlets, so 12 triangles
// show up as 64. An empty submesh list fails outright, since the loop would otherwise pass with
// nothing checked.
void expect_meshlet_sized(const MeshAsset& mesh) {
  ASSERT_FALSE(mesh.mSubmeshes.empty());
  for (uint32_t i = 0; i < mesh.mSubmeshes.size(); ++i) EXPECT_EQ(mesh.mSubmeshes[i].count % 64, 0u);
}

// Beyond the header's three cases: a doubled separator collapses ("a//b.obj" gives "a"),
// backslashes separate too, an empty path gives an empty folder, and a trailing separator is
// stripped ("dir/" gives "dir").
TEST(MeshKindPaths, ParentDirectory) {
  SystemAllocator heap;
  const struct {
    const char* path;
    const char* dir;
  } kCases[] = {{"a/b/c.obj", "a/b"}, {"c.obj", ""}, {"/c.obj", "/"}, {"a//b.obj", "a"},
                {"a\\b\\c.obj", "a\\b"}, {"", ""}, {"dir/", "dir"}};
  for (const auto& c : kCases) {
    // A fresh String for each case, so one case's output cannot carry over into the next
    // comparison.
    String out(&heap);
    parent_directory(c.path, out);
    EXPECT_STREQ(out.c_str(), c.dir) << c.path;
  }
}

// Primitive names are matched case-sensitively. Each of the five lowercase names loads Ready with
// a non-empty, meshlet-sized MeshAsset, while "Box" fails.
TEST_F(AssetSystemTest, PrimitivesByExactName) {
  for (const char* name : {"box", "sphere", "plane", "cylinder", "capsule"}) {
    const AssetId id = load(name, EAssetType::Primitive);
    ASSERT_EQ(status(id), EAssetStatus::Ready) << name;
    EXPECT_EQ(db().get_asset_info(id)->payload.size, kMeshAssetPayloadSize);
    const MeshAsset* mesh = mesh_of(id);
    EXPECT_FALSE(mesh->mVertices.empty()) << name;
    expect_meshlet_sized(*mesh);
  }
  // The logger is created only after the good loads, so the message it captures belongs to the
  // failing load.
  CapturingLogger log;
  const AssetId bad = load("Box", EAssetType::Primitive);
  EXPECT_EQ(status(bad), EAssetStatus::Failed);
  EXPECT_EQ(db().get_asset_info(bad)->result, EAssetResult::InvalidData);
  // A failed step must leave an empty payload, not a partly built mesh.
  EXPECT_EQ(db().get_asset_info(bad)->payload.data, nullptr);
  EXPECT_TRUE(log.saw("Unknown primitive type: Box. Supported types: box, sphere, plane, cylinder and capsule."));
}

TEST_F(AssetSystemTest, RefusedAndMissingMeshFiles) {
  // The .ply file really exists on disk, so its failure must come from the extension check and not
  // the existence check. The absent .gltf takes the other branch and gives UriNotFound.
  const std::string ply = path("cloud.ply");
  std::ofstream(ply) << "ply\n";
  const struct {
    std::string name;
    EAssetResult result;
    std::string message;
  } kCases[] = {
      {ply, EAssetResult::InvalidData, "Unsupported mesh file extension: .ply for file: " + ply},
      {path("absent.gltf"), EAssetResult::UriNotFound, "Mesh file does not exist: " + path("absent.gltf")},
  };
  // Each case gets its own logger, so a message from the first load cannot satisfy the second.
  for (const auto& c : kCases) {
    CapturingLogger log;
    const AssetId id = load(c.name, EAssetType::Mesh);
    EXPECT_EQ(status(id), EAssetStatus::Failed) << c.name;
    EXPECT_EQ(db().get_asset_info(id)->result, c.result) << c.name;
    EXPECT_TRUE(log.saw(c.message)) << c.name;
  }
}

// For glTF, ConvertAxis passed with the load is ignored with a warning, while ForceAxisConversion
// set as the kind's default flags converts. The first vertex's position is compared between the
// two loads.
TEST_F(AssetSystemTest, GltfConvertsOnlyWhenForced) {
  float3 plain{};
  float3 forced{};
  {
    CapturingLogger log;
    const AssetId id = load(kBoxGltf, EAssetType::Mesh, uint32_t(EMeshFlags::ConvertAxis));
    ASSERT_EQ(status(id), EAssetStatus::Ready);
    EXPECT_TRUE(log.saw("Mesh asset: " + kBoxGltf + " - Direct aixs conversion not allowed for GLTF/GLB files."));
    expect_meshlet_sized(*mesh_of(id));
    EXPECT_FALSE(mesh_of(id)->mMaterials.empty());
    plain = mesh_of(id)->mVertices[0].position();
    db().release_asset(id, true);
  }
  {
    CapturingLogger log;
    // The load below passes no flags of its own, so the forced conversion can only come from these
    // kind flags.
    db().set_kind_flags(uint32_t(EMeshFlags::ForceAxisConversion), EAssetType::Mesh);
    const AssetId id = load(kBoxGltf, EAssetType::Mesh);
    ASSERT_EQ(status(id), EAssetStatus::Ready);
    EXPECT_TRUE(log.saw("Mesh asset: " + kBoxGltf + " - Axis conversion has been forced on this GLTF/GLB file."));
    forced = mesh_of(id)->mVertices[0].position();
    // Reset to 0 so later tests load with no default flags.
    db().set_kind_flags(0, EAssetType::Mesh);
  }
  // The box's corners sit at +-0.5 on every axis: a converted corner is a permutation with one sign flip
  // at most, never the same triple when the axes differ.
  EXPECT_FALSE(plain.x == forced.x && plain.y == forced.y && plain.z == forced.z);
}

// OBJ (with its MTL materials through the "mtl:" scheme) and binary STL load through the kind's table; the
// ASCII STL files are refused by the importer and leave an empty payload.
TEST_F(AssetSystemTest, ObjAndStlFilesLoadThroughTheKind) {
  const std::string root = QOR_SHARED_TESTDATA_DIR;
  // Each file is loaded with ConvertAxis and must come out Ready, meshlet-sized and satisfying the
  // meshlet-layout invariants. It is released before the next file is loaded.
  for (const char* file : {"/obj/cornell_box.obj", "/obj/cube.obj", "/stl/Spider_binary.stl"}) {
    const AssetId id = load(root + file, EAssetType::Mesh, uint32_t(EMeshFlags::ConvertAxis));
    ASSERT_EQ(status(id), EAssetStatus::Ready) << file;
    const MeshAsset* mesh = mesh_of(id);
    ASSERT_NE(mesh, nullptr) << file;
    expect_meshlet_sized(*mesh);
    EXPECT_TRUE(testing::mesh_invariants_hold(*mesh, testing::EMeshLayout::Meshlets)) << file;
    db().release_asset(id, true);
  }
  // Only "not Ready" is asserted, not Failed, and only a substring of the importer's message is
  // matched, so the rest of its wording is free.
  for (const char* file : {"/stl/Spider_ascii.stl", "/stl/triangle.stl", "/stl/sphereWithHole.stl"}) {
    CapturingLogger log;
    const AssetId ascii = load(root + file, EAssetType::Mesh);
    EXPECT_NE(status(ascii), EAssetStatus::Ready) << file;
    EXPECT_EQ(db().get_asset_data(ascii), nullptr) << file;
    bool reported = false;
    // One matching message anywhere in the capture is enough.
    for (const auto& m : log.messages) reported |= m.text.find("either it's an ASCII STL") != std::string::npos;
    EXPECT_TRUE(reported) << file;
  }
}

// Triangles with a non-finite corner are dropped by the load step whatever the format, with one WARNING per
// mesh: every triangle of the third-party box whose x coordinates are all infinite, and the one infinite
// triangle of an STL file beside a finite one (the mesh keeps that one, meshlet-packed).
TEST_F(AssetSystemTest, NonFiniteTrianglesAreDroppedAtImport) {
  const std::string box =
      std::string(QOR_SHARED_TESTDATA_DIR) + "/gltf/BoxWithInfinites-glTF-Binary/BoxWithInfinites.glb";
  // A binary STL written by hand below: an 80-byte header, a 32-bit triangle count, then for each
  // triangle twelve floats and a 16-bit attribute word.
  const std::string stl = path("half_infinite.stl");
  {
    const float inf = std::numeric_limits<float>::infinity();
    // Each record is a normal followed by three corners. The second record's middle corner has an
    // infinite x, so exactly one of the two triangles must be dropped.
    const float records[2][12] = {{0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 0, 1, 0, 0, 0, inf, 0, 0, 0, 1, 0}};
    std::ofstream out(stl, std::ios::binary);
    const std::string header(80, ' ');
    const uint32_t count = 2;
    const uint16_t attribute = 0;
    out.write(header.data(), 80);
    out.write(reinterpret_cast<const char*>(&count), 4);
    for (const auto& record : records) {
      // sizeof(record) is 48 bytes, the twelve floats of a binary STL record before its attribute
      // word.
      out.write(reinterpret_cast<const char*>(record), sizeof(record));
      out.write(reinterpret_cast<const char*>(&attribute), 2);
    }
  }
  const struct {
    std::string file;
    uint32_t dropped;
    uint32_t kept;
  } kCases[] = {{box, 12, 0}, {stl, 1, 1}};
  for (const auto& c : kCases) {
    CapturingLogger log;
    const AssetId id = load(c.file, EAssetType::Mesh);
    ASSERT_EQ(status(id), EAssetStatus::Ready) << c.file;
    const MeshAsset* mesh = mesh_of(id);
    ASSERT_NE(mesh, nullptr) << c.file;
    // count rather than saw: the drop message must appear exactly once per mesh and carry the
    // number of dropped triangles.
    EXPECT_EQ(log.count("Mesh " + c.file + ": " + std::to_string(c.dropped) +
                        " triangle(s) dropped: a corner position is not finite."),
              1u)
        << c.file;
    uint32_t triangles = 0;
    for (const SubmeshRange& r : mesh->mSubmeshes) triangles += r.count;
    // Kept triangles are padded to whole meshlets, so 1 kept gives 64 while 0 kept gives 0, not
    // one empty meshlet.
    EXPECT_EQ(triangles, c.kept == 0 ? 0u : 64u * ((c.kept + 63) / 64)) << c.file;  // meshlet-sized
    // No non-finite position or normal may survive in the vertex array.
    for (const MeshVertex& v : mesh->mVertices) {
      EXPECT_TRUE(std::isfinite(v.mPosition.x) && std::isfinite(v.mPosition.y) && std::isfinite(v.mPosition.z))
          << c.file;
      EXPECT_TRUE(std::isfinite(v.mNormal.x) && std::isfinite(v.mNormal.y) && std::isfinite(v.mNormal.z)) << c.file;
    }
    db().release_asset(id, true);
  }
}

// Each step is called directly with a default AssetInfo, whose payload holds no mesh. The Smooth
// flag is set on the info, and every step must still answer InvalidData with a message naming the
// asset "m".
TEST_F(AssetSystemTest, ProcessingStepsRefuseAPayloadWithoutMesh) {
  const struct {
    AssetStepFn step;
    const char* message;
  } kCases[] = {{smooth_mesh, "Invalid mesh asset for smoothing: m"},
                {evaluate_mesh_tangents, "Invalid mesh asset for tangent evaluation: m"},
                {repack_mesh_as_meshlets, "Invalid mesh asset for meshlet creation: m"}};
  for (const auto& c : kCases) {
    CapturingLogger log;
    AssetInfo info;
    info.flags = uint32_t(EMeshFlags::Smooth);
    EXPECT_EQ(c.step("m", &info, 0, 0), EAssetResult::InvalidData);
    EXPECT_TRUE(log.saw(c.message));
  }
}

}  // namespace
}  // namespace qor
