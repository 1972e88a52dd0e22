// Tests of the OBJ importer: welding per shape (the 8-position cube gives 24 vertices), v flipped, both axis
// permutations, vertex colours (grey 0.5) and white without them, fallback normals only for files without
// any normal, material slots and the "default" material, Pr/Pm absence marked -1, faces with a corner out
// of range (positive, negative, zero) or fewer than three corners skipped, the debug writer, and the real
// files (each loaded with the mesh invariants, or refused with a message).
#include "importers/obj_import.h"

#include <gtest/gtest.h>
#include <tiny_obj_loader.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "core/testing/math_test_helpers.h"
#include "core/testing/scene_test_env.h"
#include "core/testing/temp_path.h"
#include "core/testing/test_logger.h"
#include "core/vector_math.h"
#include "importers/primitives.h"
#include "importers/testing/material_db_test.h"
#include "importers/testing/mesh_invariants.h"

namespace qor {
namespace {

using testing::mesh_invariants_hold;
using testing::near3;

class ObjImport : public testing::MaterialDbTest {
 protected:
  // Parses and converts; null when the parser refused the text.
  MeshAsset* load(const std::string& obj, const std::string& mtl = "", bool convert = false) {
    // The MTL text stands for every mtllib line, so no file is opened.
    ObjFile* file = read_obj_text(obj.data(), obj.size(), mtl.data(), mtl.size(), heap());
    if (file == nullptr) return nullptr;
    MeshAsset* mesh = load_obj_mesh(file, "", convert, heap());
    if (mesh != nullptr) {
      // Every converted mesh is checked against the mesh invariants.
      EXPECT_TRUE(mesh_invariants_hold(*mesh));
    }
    return mesh;
  }
  void release(MeshAsset* mesh) { delete_object(heap(), mesh); }
};

// Six quads, each with its own normal. Triangulated, they give 12 triangles, and every corner is a
// distinct (position, normal) pair, so 6 × 4 = 24 vertices.
const char* kCube =
    "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nv 0 0 1\nv 1 0 1\nv 1 1 1\nv 0 1 1\n"
    "vn 0 0 -1\nvn 0 0 1\nvn 0 -1 0\nvn 0 1 0\nvn -1 0 0\nvn 1 0 0\n"
    "f 1//1 4//1 3//1 2//1\nf 5//2 6//2 7//2 8//2\nf 1//3 2//3 6//3 5//3\n"
    "f 4//4 8//4 7//4 3//4\nf 1//5 5//5 8//5 4//5\nf 2//6 3//6 7//6 6//6\n";

TEST_F(ObjImport, CubeOfEightPositionsAndSixNormalsGives24Vertices) {
  MeshAsset* mesh = load(kCube);
  ASSERT_NE(mesh, nullptr);
  EXPECT_EQ(mesh->triangle_count(), 12u);
  EXPECT_EQ(mesh->mVertices.size(), 24u);
  ASSERT_EQ(mesh->mMaterials.size(), 1u);
  // There is no mtllib, so the default material fills the only slot.
  EXPECT_EQ(mesh->mMaterials.data()[0], default_material());
  // Zero tolerance: the file's normals are unit axes, and with convert off the axis permutation
  // keeps their length.
  for (const MeshVertex& v : mesh->mVertices) EXPECT_NEAR(length(v.mNormal), 1.0f, 0.0f);
  release(mesh);
}

TEST_F(ObjImport, WeldingIsPerShape) {
  // Both objects use positions 1 to 3, but the key includes the shape, so each object gets its own
  // three vertices.
  MeshAsset* mesh = load("v 0 0 0\nv 1 0 0\nv 0 1 0\no a\nf 1 2 3\no b\nf 1 2 3\n");
  ASSERT_NE(mesh, nullptr);
  EXPECT_EQ(mesh->triangle_count(), 2u);
  EXPECT_EQ(mesh->mVertices.size(), 6u);
  release(mesh);
}

TEST_F(ObjImport, PositionsNormalsAndUvs) {
  struct Case {
    bool convert;
    float3 position;
    float3 normal;
  };
  // Position (1, 2, 3) becomes (-z, y, x) = (-3, 2, 1) without convert and (y, z, x) = (2, 3, 1)
  // with it. Normal (4, 5, 6) likewise becomes (-6, 5, 4) and (5, 6, 4).
  const Case cases[] = {{false, {-3, 2, 1}, {-6, 5, 4}}, {true, {2, 3, 1}, {5, 6, 4}}};
  for (const Case& c : cases) {
    MeshAsset* mesh = load("v 1 2 3\nv 0 0 0\nv 0 1 0\nvt 0.25 0.25\nvn 4 5 6\nf 1/1/1 2/1/1 3/1/1\n", "", c.convert);
    ASSERT_NE(mesh, nullptr);
    const MeshVertex& v = mesh->mVertices.data()[0];
    EXPECT_TRUE(near3(v.mPosition, c.position, 0.0f)) << c.convert;
    EXPECT_TRUE(near3(v.mNormal, c.normal, 0.0f)) << "normals are permuted, not normalised";
    EXPECT_EQ(v.mUv.x, 0.25f);
    // v flipped: 1 - 0.25.
    EXPECT_EQ(v.mUv.y, 0.75f);
    release(mesh);
  }
}

TEST_F(ObjImport, VertexColoursAreLinearisedAndWhiteWithout) {
  MeshAsset* grey = load("v 0 0 0 0.5 0.5 0.5\nv 1 0 0 0.5 0.5 0.5\nv 0 1 0 0.5 0.5 0.5\nf 1 2 3\n");
  ASSERT_NE(grey, nullptr);
  for (const MeshVertex& v : grey->mVertices) EXPECT_EQ(v.mColor, 0xFF363636u);  // 0.21404114 x 255 -> 54
  release(grey);
  MeshAsset* plain = load("v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
  ASSERT_NE(plain, nullptr);
  for (const MeshVertex& v : plain->mVertices) EXPECT_EQ(v.mColor, 0xFFFFFFFFu);
  release(plain);
}

TEST_F(ObjImport, FallbackNormalsOnlyWithoutAnyNormal) {
  MeshAsset* none = load("v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
  ASSERT_NE(none, nullptr);
  for (const MeshVertex& v : none->mVertices) EXPECT_NEAR(length(v.mNormal), 1.0f, 1e-5f);
  release(none);
  // The file has one normal, so no fallback runs. The second face's corners have no normal index,
  // so their keys differ and they become three new vertices; the first of these keeps a zero
  // normal.
  MeshAsset* some = load("v 0 0 0\nv 1 0 0\nv 0 1 0\nv 1 1 0\nvn 0 0 1\nf 1//1 2//1 3//1\nf 2 4 3\n");
  ASSERT_NE(some, nullptr);
  ASSERT_EQ(some->mVertices.size(), 6u);
  EXPECT_TRUE(near3(some->mVertices.data()[3].mNormal, {0, 0, 0}, 0.0f));
  release(some);
}

const char* kTwoMaterials = "newmtl red\nKd 1 0 0\nPr 0.5\nnewmtl blue\nKd 0 0 1\nPm 0\n";

TEST_F(ObjImport, MaterialSlotsFollowTheFacesAndUnusedFacesLandInSlotZero) {
  // Four faces. The first comes before any usemtl and lands in slot 0 along with the red face; the
  // two blue faces fill slot 1.
  MeshAsset* mesh = load(
      "mtllib x.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\nusemtl blue\nf 3 2 1\nusemtl red\nf 1 3 2\nusemtl blue\n"
      "f 2 1 3\n",
      kTwoMaterials);
  ASSERT_NE(mesh, nullptr);
  ASSERT_EQ(mesh->mSubmeshes.size(), 2u);
  EXPECT_EQ(mesh->mMaterials.data()[0], asset_id_of("mtl:red:", EAssetType::Material, -1));
  EXPECT_EQ(mesh->mMaterials.data()[1], asset_id_of("mtl:blue:", EAssetType::Material, -1));
  const MaterialAsset* red = material(mesh->mMaterials.data()[0]);
  const MaterialAsset* blue = material(mesh->mMaterials.data()[1]);
  ASSERT_NE(red, nullptr);
  ASSERT_NE(blue, nullptr);
  EXPECT_EQ(red->albedoColor.x, 1.0f);
  EXPECT_EQ(red->perceptualRoughness, 0.5f);
  EXPECT_EQ(blue->albedoColor.z, 1.0f);
  EXPECT_EQ(blue->metalness, 0.0f);
  EXPECT_EQ(mesh->mSubmeshes.data()[0].count, 2u);  // the face without material and the red one
  EXPECT_EQ(mesh->mSubmeshes.data()[1].count, 2u);
  release(mesh);
}

TEST_F(ObjImport, AbsentRoughnessAndMetalnessReadAsUnset) {
  const std::string obj = "mtllib x.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\nusemtl red\nf 1 2 3\n";
  // A third material with neither Pr nor Pm.
  const std::string mtl = std::string(kTwoMaterials) + "newmtl bare\nKd 0.5 0.5 0.5\n";
  ObjFile* file = read_obj_text(obj.data(), obj.size(), mtl.data(), mtl.size(), heap());
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(obj_material_count(*file), 3u);
  struct Case {
    const char* name;
    float roughness;
    float metallic;
  };
  // blue's Pm 0 is given, so it stays 0 rather than -1; each absent value reads -1.
  const Case cases[] = {{"red", 0.5f, -1.0f}, {"blue", -1.0f, 0.0f}, {"bare", -1.0f, -1.0f}};
  for (uint32_t i = 0; i < 3; ++i) {
    const tinyobj::material_t& m = obj_material(*file, i);
    EXPECT_EQ(m.name, cases[i].name);
    EXPECT_EQ(m.roughness, cases[i].roughness) << m.name;
    EXPECT_EQ(m.metallic, cases[i].metallic) << m.name;
  }
  destroy_obj_file(file, heap());
}

TEST_F(ObjImport, FacesWithACornerOutOfRangeOrTooFewCornersAreSkipped) {
  struct Case {
    const char* label;
    const char* face;
  };
  // Each bad face points outside three positions, one texcoord and one normal, or has only two
  // corners. Negative OBJ indices count back from the end, so -9 and -4 fall before the start.
  const Case cases[] = {
      {"position past the end", "f 1 2 9\n"},      {"negative position before the start", "f -9 1 2\n"},
      {"normal past the end", "f 1//7 2//1 3//1\n"}, {"uv past the end", "f 1/5 2/1 3/1\n"},
      {"negative uv", "f 1/-4 2/1 3/1\n"},           {"two corners", "f 1 2\n"},
  };
  for (const Case& c : cases) {
    testing::CapturingLogger log;
    // The valid first face is the one that must survive.
    const std::string obj = std::string("v 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0 0\nvn 0 0 1\nf 1 2 3\n") + c.face;
    ObjFile* file = read_obj_text(obj.data(), obj.size(), nullptr, 0, heap());
    if (file == nullptr) {  // the parser itself refused the face: a refusal with a message is fine too
      EXPECT_TRUE(testing::saw_prefix(log, "TinyObjReader: ")) << c.label;
      continue;
    }
    MeshAsset* mesh = load_obj_mesh(file, "", false, heap());
    ASSERT_NE(mesh, nullptr);
    EXPECT_TRUE(mesh_invariants_hold(*mesh)) << c.label;
    EXPECT_EQ(mesh->triangle_count(), 1u) << c.label;
    release(mesh);
  }
}

std::filesystem::path obj_dir() { return std::filesystem::path(QOR_SHARED_TESTDATA_DIR) / "obj"; }

TEST_F(ObjImport, RealFilesLoadWithInvariantsOrAreRefused) {
  struct Case {
    const char* file;
    int32_t triangles;  // -1: refused by the parser; -2: some; -3: refused or none
    uint32_t materials;
    const char* warning;  // a message expected, or null
  };
  const Case cases[] = {
      {"cornell_box.obj", 36, 5, nullptr},
      {"cornell_box_multimaterial.obj", 36, 5, nullptr},
      {"cube.obj", 12, 5, nullptr},
      {"cube-vertexcol.obj", 12, 5, nullptr},
      {"no_material.obj", -2, 1, nullptr},
      {"missing_material_file.obj", -2, 1, "TinyObjReader: "},
      {"line-prim.obj", 0, 5, nullptr},
      {"points-prim.obj", 0, 5, nullptr},
      {"pbr-mat-ext.obj", 2, 1, nullptr},
      {"invalid-face-definition.obj", 0, 5, nullptr},
      // Corners outside the arrays: refused by the parser or every bad face skipped, with a message either way.
      {"invalid-relative-vertex-index.obj", -3, 1, nullptr},
      {"invalid-relative-texture-index.obj", -3, 1, nullptr},
      {"issue-140-zero-face-idx.obj", -3, 1, nullptr},
  };
  for (const Case& c : cases) {
    const std::string path = (obj_dir() / c.file).string();
    ASSERT_TRUE(std::filesystem::exists(path)) << path;
    testing::CapturingLogger log;
    ObjFile* file = read_obj_file(path.c_str(), obj_dir().string().c_str(), heap());
    if (c.warning != nullptr) {
      EXPECT_TRUE(testing::saw_prefix(log, c.warning)) << c.file;
    }
    if (file == nullptr) {
      // A refusal is allowed only for -1 and -3, and it must come with the parser's message.
      EXPECT_TRUE(c.triangles == -1 || c.triangles == -3) << c.file << " was refused";
      EXPECT_TRUE(testing::saw_prefix(log, "TinyObjReader: ")) << c.file;
      continue;
    }
    EXPECT_NE(c.triangles, -1) << c.file << " was accepted";
    MeshAsset* mesh = load_obj_mesh(file, obj_dir().string().c_str(), false, heap());
    ASSERT_NE(mesh, nullptr);
    EXPECT_TRUE(mesh_invariants_hold(*mesh)) << c.file;
    if (c.triangles >= 0) {
      EXPECT_EQ(mesh->triangle_count(), uint32_t(c.triangles)) << c.file;
    }
    if (c.triangles == -3) {
      EXPECT_EQ(mesh->triangle_count(), 0u) << c.file;
      EXPECT_TRUE(testing::saw_prefix(log, "OBJ file: ") || testing::saw_prefix(log, "TinyObjReader: ")) << c.file;
    }
    if (c.triangles == -2) {
      EXPECT_GT(mesh->triangle_count(), 0u) << c.file;
    }
    // Files without materials get the single default one.
    EXPECT_EQ(mesh->mMaterials.size(), c.materials) << c.file;
    release(mesh);
  }
}

TEST_F(ObjImport, PbrExtensionValuesAreRead) {
  const std::string path = (obj_dir() / "pbr-mat-ext.obj").string();
  ObjFile* file = read_obj_file(path.c_str(), obj_dir().string().c_str(), heap());
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(obj_material_count(*file), 1u);
  const tinyobj::material_t& m = obj_material(*file, 0);
  EXPECT_FLOAT_EQ(m.roughness, 0.2f);
  EXPECT_FLOAT_EQ(m.metallic, 0.3f);
  EXPECT_EQ(m.metallic_texname, "metallic.tex");
  EXPECT_EQ(m.normal_texname, "normalmap.tex");
  destroy_obj_file(file, heap());
}

TEST_F(ObjImport, DebugWriterJoinsFolderAndNameAndReportsFailure) {
  MeshAsset* mesh = load("v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
  ASSERT_NE(mesh, nullptr);
  const std::string folder = testing::unique_temp_path("obj_debug").string();
  std::filesystem::create_directories(folder);
  EXPECT_TRUE(write_obj_debug("out.obj", folder.c_str(), *mesh));
  const std::string text = testing::read_text_file(folder + "/out.obj");
  // Three "v" lines and one "f" line.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);
  EXPECT_NE(text.find("f 1 2 3\n"), std::string::npos);
  {
    testing::CapturingLogger log;
    // The "missing" folder is never created, so fopen fails and the ERROR is logged.
    EXPECT_FALSE(write_obj_debug("out.obj", (folder + "/missing").c_str(), *mesh));
    EXPECT_TRUE(testing::saw_prefix(log, "Unable to write to. "));
  }
  std::filesystem::remove_all(folder);
  release(mesh);
}

}  // namespace
}  // namespace qor
