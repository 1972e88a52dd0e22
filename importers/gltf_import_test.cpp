// Tests of the glTF importer: every third-party test file loads or is refused with a message (mesh
// invariants on every mesh), the three forms of the textured box agree, and generated files cover scenes,
// node transforms (matrix, TRS, tiny scale, mirroring), index types, non-indexed input, missing normals,
// primitive modes (lists, strips and fans as glTF defines them; points and lines skipped), corner indices past
// the positions, an embedded PNG in a GLB, axis mappings and the anisotropy extension.
#include "importers/gltf_import.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <cmath>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "assets/asset_db.h"
#include "assets/material_kind.h"
#include "assets/texture_kind.h"
#include "assets/testing/fake_kinds.h"
#include "core/axis_convention.h"
#include "core/testing/temp_path.h"
#include "importers/gltf_tinygltf.h"
#include "importers/mesh_asset.h"
#include "importers/testing/gltf_builder.h"
#include "importers/testing/mesh_invariants.h"

namespace qor {
namespace {

namespace fs = std::filesystem;
using testing::CapturingLogger;

class GltfImportTest : public testing::AssetTest {
 protected:
  void SetUp() override {
    AssetTest::SetUp();
    ASSERT_TRUE(register_material_kind());
    ASSERT_TRUE(register_sampler_kind());
    register_gltf_material_scheme();
    ASSERT_TRUE(register_texture_kind());
    mDir = testing::unique_temp_path("qor_gltf");
    fs::create_directories(mDir);
  }
  void TearDown() override {
    for (MeshAsset* mesh : mMeshes) delete_object(mesh->mAllocator, mesh);
    set_material_scheme_loader(EMaterialScheme::Gltf, 0, nullptr);
    fs::remove_all(mDir);
    AssetTest::TearDown();
  }

  // Reads and bakes a file; null when the read refused it.
  MeshAsset* import(const std::string& path, bool force = false) {
    AssetPayload payload;
    const std::string dir = fs::path(path).parent_path().string();
    if (!read_gltf_file(path.c_str(), dir.c_str(), payload)) return nullptr;
    EXPECT_TRUE(load_gltf_mesh(dir.c_str(), force, payload));
    MeshAsset* mesh = static_cast<MeshAsset*>(payload.data);
    mMeshes.push_back(mesh);
    EXPECT_TRUE(testing::mesh_invariants_hold(*mesh)) << path;
    return mesh;
  }
  std::string write(const std::string& name, const std::string& text) {
    const std::string path = (mDir / name).string();
    testing::write_file(path, text);
    return path;
  }
  std::string write(const std::string& name, const std::vector<uint8_t>& bytes) {
    const std::string path = (mDir / name).string();
    testing::write_file(path, bytes);
    return path;
  }

  fs::path mDir;
  std::vector<MeshAsset*> mMeshes;
};

const fs::path kShared = fs::path(QOR_SHARED_TESTDATA_DIR) / "gltf";

TEST_F(GltfImportTest, EveryThirdPartyFileLoadsOrIsRefusedWithAMessage) {
  ASSERT_TRUE(fs::is_directory(kShared)) << kShared;
  uint32_t files = 0, loaded = 0;
  for (const auto& entry : fs::recursive_directory_iterator(kShared)) {
    const std::string ext = entry.path().extension().string();
    if (ext != ".gltf" && ext != ".glb") continue;
    ++files;
    CapturingLogger log;
    MeshAsset* mesh = import(entry.path().string());
    if (mesh == nullptr) {
      bool warned = false;
      for (const auto& m : log.messages) warned |= m.level == ELogLevel::Warning && m.text.rfind("TinyGLTF: ", 0) == 0;
      EXPECT_TRUE(warned) << entry.path() << " refused without a message";
    } else {
      ++loaded;
    }
  }
  EXPECT_GE(files, 25u);
  EXPECT_GE(loaded, 8u);
}

TEST_F(GltfImportTest, RefusedAndCutFiles) {
  struct Case {
    const char* file;
    bool loads;
    const char* message;  // a message that must appear (prefix), or null
  };
  const Case cases[] = {
      {"MissingBin/BoxTextured.gltf", false, "TinyGLTF: "},
      {"RecursiveNodes/RecursiveNodes.gltf", true, nullptr},
      {"TestNoRootNode/NoScene.gltf", true, nullptr},
      {"tinygltf/BoundsChecking/invalid-buffer-view-index.gltf", false, "TinyGLTF: "},
      {"IndexOutOfRange/IndexOutOfRange.gltf", true, nullptr},
  };
  for (const Case& c : cases) {
    CapturingLogger log;
    MeshAsset* mesh = import((kShared / c.file).string());
    EXPECT_EQ(mesh != nullptr, c.loads) << c.file;
    if (c.message != nullptr) {
      bool seen = false;
      for (const auto& m : log.messages) seen |= m.text.rfind(c.message, 0) == 0;
      EXPECT_TRUE(seen) << c.file;
    }
  }
}

TEST_F(GltfImportTest, ThreeFormsOfTheBoxAgree) {
  const char* files[] = {"BoxTextured-glTF/BoxTextured.gltf", "BoxTextured-glTF-Binary/BoxTextured.glb",
                         "BoxTextured-glTF-Embedded/BoxTextured.gltf"};
  std::vector<MeshAsset*> meshes;
  for (const char* f : files) {
    MeshAsset* mesh = import((kShared / f).string());
    ASSERT_NE(mesh, nullptr) << f;
    meshes.push_back(mesh);
  }
  const MeshAsset& a = *meshes[0];
  EXPECT_EQ(a.triangle_count(), 12u);
  for (MeshAsset* m : meshes) {
    ASSERT_EQ(m->mVertices.size(), a.mVertices.size());
    ASSERT_EQ(m->mIndices.size(), a.mIndices.size());
    for (uint32_t i = 0; i < a.mIndices.size(); ++i) EXPECT_EQ(m->mIndices.data()[i], a.mIndices.data()[i]);
    for (uint32_t v = 0; v < a.mVertices.size(); ++v) {
      EXPECT_TRUE(nearly_equal(m->mVertices.data()[v].mPosition, a.mVertices.data()[v].mPosition, 0.0f));
      EXPECT_TRUE(nearly_equal(m->mVertices.data()[v].mNormal, a.mVertices.data()[v].mNormal, 0.0f));
      EXPECT_TRUE(nearly_equal(m->mVertices.data()[v].mUv, a.mVertices.data()[v].mUv, 0.0f));
    }
    ASSERT_EQ(m->mMaterials.size(), 1u);
    const auto* mat = static_cast<const MaterialAsset*>(db().get_asset_payload(m->mMaterials.data()[0])->data);
    const auto* ref = static_cast<const MaterialAsset*>(db().get_asset_payload(a.mMaterials.data()[0])->data);
    ASSERT_NE(mat, nullptr);
    ASSERT_NE(mat->albedoTexture, 0u);
    // The image decodes to the same texels in every form (external file, GLB chunk, data uri).
    const auto* tex = static_cast<const TextureAsset*>(db().get_asset_payload(mat->albedoTexture)->data);
    const auto* refTex = static_cast<const TextureAsset*>(db().get_asset_payload(ref->albedoTexture)->data);
    ASSERT_NE(tex, nullptr);
    EXPECT_EQ(tex->format, ETextureFormat::RGBA8_SRGB);
    EXPECT_EQ(tex->width, refTex->width);
    EXPECT_EQ(tex->height, refTex->height);
    ASSERT_EQ(tex->pixels.size(), refTex->pixels.size());
    EXPECT_EQ(std::memcmp(tex->pixels.data(), refTex->pixels.data(), tex->pixels.size()), 0);
    EXPECT_TRUE(nearly_equal(mat->albedoColor, ref->albedoColor, 0.0f));
    EXPECT_EQ(mat->metalness, ref->metalness);
    EXPECT_EQ(mat->perceptualRoughness, ref->perceptualRoughness);
  }
}

// One triangle (positions, normals, uvs) plus the given index bytes as accessor 3.
struct TriangleFile {
  std::vector<uint8_t> buffer;
  std::string accessors, views;
};

TriangleFile triangle_file() {
  TriangleFile f;
  testing::append_values<float>(f.buffer, {1, 2, 3, 2, 2, 3, 1, 3, 3});       // 0: positions, 36 bytes
  testing::append_values<float>(f.buffer, {0, 0, 1, 0, 0, 1, 0, 0, 1});       // 36: normals
  testing::append_values<float>(f.buffer, {0, 0, 1, 0, 0, 1});                // 72: uvs, 24 bytes
  f.views = "{\"buffer\":0,\"byteOffset\":0,\"byteLength\":36},{\"buffer\":0,\"byteOffset\":36,\"byteLength\":36},"
            "{\"buffer\":0,\"byteOffset\":72,\"byteLength\":24}";
  f.accessors = "{\"bufferView\":0,\"componentType\":5126,\"count\":3,\"type\":\"VEC3\"},"
                "{\"bufferView\":1,\"componentType\":5126,\"count\":3,\"type\":\"VEC3\"},"
                "{\"bufferView\":2,\"componentType\":5126,\"count\":3,\"type\":\"VEC2\"}";
  return f;
}

std::string one_mesh(const TriangleFile& f, const std::string& nodes, const std::string& scenes,
                     const std::string& primitiveExtra = ",\"indices\":3", const std::string& extraAccessor = "",
                     const std::string& extraView = "") {
  return testing::gltf_json(
      f.buffer, "\"bufferViews\":[" + f.views + extraView + "],\"accessors\":[" + f.accessors + extraAccessor +
                    "],\"meshes\":[{\"primitives\":[{\"attributes\":{\"POSITION\":0,\"NORMAL\":1,\"TEXCOORD_0\":2}" +
                    primitiveExtra + "}]}],\"nodes\":[" + nodes + "],\"scenes\":[" + scenes + "]");
}

TEST_F(GltfImportTest, IndexTypesGiveTheSameMesh) {
  struct Case {
    int type;
    std::vector<uint8_t> bytes;
  };
  std::vector<Case> cases = {{5121, {0, 1, 2}}, {5123, {}}, {5125, {}}};
  testing::append_values<uint16_t>(cases[1].bytes, {0, 1, 2});
  testing::append_values<uint32_t>(cases[2].bytes, {0, 1, 2});
  for (const Case& c : cases) {
    TriangleFile f = triangle_file();
    const size_t offset = f.buffer.size();
    f.buffer.insert(f.buffer.end(), c.bytes.begin(), c.bytes.end());
    const std::string view = ",{\"buffer\":0,\"byteOffset\":" + std::to_string(offset) +
                             ",\"byteLength\":" + std::to_string(c.bytes.size()) + "}";
    const std::string accessor = ",{\"bufferView\":3,\"componentType\":" + std::to_string(c.type) +
                                 ",\"count\":3,\"type\":\"SCALAR\"}";
    MeshAsset* mesh = import(write("idx" + std::to_string(c.type) + ".gltf",
                                   one_mesh(f, "{\"mesh\":0}", "{\"nodes\":[0]}", ",\"indices\":3", accessor, view)));
    ASSERT_NE(mesh, nullptr) << c.type;
    ASSERT_EQ(mesh->triangle_count(), 1u) << c.type;
    // Identity world, default mapping (x, y, z) -> (-z, y, x).
    EXPECT_TRUE(nearly_equal(mesh->mVertices.data()[0].mPosition, float3{-3, 2, 1}, 0.0f)) << c.type;
    EXPECT_TRUE(nearly_equal(mesh->mVertices.data()[0].mNormal, float3{-1, 0, 0}, 0.0f)) << c.type;
  }
}

TEST_F(GltfImportTest, ForcedAxisMapping) {
  const TriangleFile f = triangle_file();
  MeshAsset* mesh = import(write("force.gltf", one_mesh(f, "{\"mesh\":0}", "{\"nodes\":[0]}", "")), true);
  ASSERT_NE(mesh, nullptr);
  EXPECT_TRUE(nearly_equal(mesh->mVertices.data()[0].mPosition, float3{2, 3, 1}, 0.0f));
}

TEST_F(GltfImportTest, NodeTransformsAndScenes) {
  const TriangleFile f = triangle_file();
  struct Case {
    const char* name;
    std::string nodes, scenes;
    uint32_t triangles;
    float3 firstPosition;  // before the axis mapping, node space (1, 2, 3) transformed
    bool mirrored;
  };
  const Case cases[] = {
      {"trs", "{\"mesh\":0,\"translation\":[10,0,0]}", "{\"nodes\":[0]}", 1, {11, 2, 3}, false},
      {"matrix", "{\"mesh\":0,\"matrix\":[1,0,0,0,0,1,0,0,0,0,1,0,10,0,0,1],\"translation\":[5,5,5]}",
       "{\"nodes\":[0]}", 1, {11, 2, 3}, false},
      {"two scenes", "{\"mesh\":0}", "{\"nodes\":[0]},{\"nodes\":[0]}", 2, {1, 2, 3}, false},
      {"no scene places a mesh", "{}", "{\"nodes\":[0]}", 1, {1, 2, 3}, false},
      {"child of parent", "{\"children\":[1],\"scale\":[2,2,2]},{\"mesh\":0}", "{\"nodes\":[0]}", 1, {2, 4, 6}, false},
      {"tiny scale", "{\"mesh\":0,\"scale\":[0.001,0.001,0.001]}", "{\"nodes\":[0]}", 1, {0.001f, 0.002f, 0.003f}, false},
      {"mirrored", "{\"mesh\":0,\"scale\":[-1,1,1]}", "{\"nodes\":[0]}", 1, {-1, 2, 3}, true},
      {"own child", "{\"mesh\":0,\"children\":[0]}", "{\"nodes\":[0]}", 1, {1, 2, 3}, false},
  };
  for (const Case& c : cases) {
    MeshAsset* mesh = import(write("t.gltf", one_mesh(f, c.nodes, c.scenes, "")));
    ASSERT_NE(mesh, nullptr) << c.name;
    ASSERT_EQ(mesh->triangle_count(), c.triangles) << c.name;
    const MeshVertex* v = mesh->mVertices.data();
    EXPECT_TRUE(nearly_equal(v[0].mPosition, float3_y_up_to_y_up_a(c.firstPosition), 1e-6f)) << c.name;
    // Normals stay unit length and face +z in node space, whatever the scale.
    EXPECT_TRUE(nearly_equal(v[0].mNormal, float3{-1, 0, 0}, 1e-6f)) << c.name;
    // The winding agrees with the normal: the geometric normal of the first triangle points the same way.
    const uint32_t* t = mesh->mIndices.data();
    const float3 a = v[t[0]].mPosition, b = v[t[1]].mPosition, d = v[t[2]].mPosition;
    const float3 e1{b.x - a.x, b.y - a.y, b.z - a.z}, e2{d.x - a.x, d.y - a.y, d.z - a.z};
    const float3 g{e1.y * e2.z - e1.z * e2.y, e1.z * e2.x - e1.x * e2.z, e1.x * e2.y - e1.y * e2.x};
    EXPECT_GT(g.x * v[0].mNormal.x + g.y * v[0].mNormal.y + g.z * v[0].mNormal.z, 0.0f) << c.name;
    (void)c.mirrored;
  }
}

TEST_F(GltfImportTest, NonIndexedAndMissingNormals) {
  std::vector<uint8_t> buffer;
  for (int i = 0; i < 10; ++i) testing::append_values<float>(buffer, {float(i % 3 == 1), float(i % 3 == 2), float(i / 3)});
  const std::string members =
      "\"bufferViews\":[{\"buffer\":0,\"byteLength\":120}],\"accessors\":[{\"bufferView\":0,\"componentType\":5126,"
      "\"count\":10,\"type\":\"VEC3\"}],\"meshes\":[{\"primitives\":[{\"attributes\":{\"POSITION\":0}}]}],"
      "\"nodes\":[{\"mesh\":0}],\"scenes\":[{\"nodes\":[0]}]";
  CapturingLogger log;
  MeshAsset* mesh = import(write("noindex.gltf", testing::gltf_json(buffer, members)));
  ASSERT_NE(mesh, nullptr);
  EXPECT_EQ(mesh->triangle_count(), 3u);
  EXPECT_EQ(mesh->mVertices.size(), 9u);
  EXPECT_TRUE(log.saw("Some meshes in the gltf file had missing normals, generating fallback normals."));
  for (uint32_t v = 0; v < mesh->mVertices.size(); ++v) {
    const float3 n = mesh->mVertices.data()[v].mNormal;
    EXPECT_NEAR(n.x * n.x + n.y * n.y + n.z * n.z, 1.0f, 1e-4f) << v;
  }
  ASSERT_EQ(mesh->mMaterials.size(), 1u);
  EXPECT_EQ(mesh->mMaterials.data()[0], make_asset_id("default", EAssetType::Material, -1));
}

TEST_F(GltfImportTest, AccessorOutsideItsBufferSkipsThePrimitive) {
  const TriangleFile f = triangle_file();
  struct Case {
    const char* name;
    std::string accessor, view;
  };
  const Case cases[] = {
      {"count past the view", ",{\"bufferView\":3,\"componentType\":5125,\"count\":1000,\"type\":\"SCALAR\"}",
       ",{\"buffer\":0,\"byteOffset\":0,\"byteLength\":12}"},
      {"view past the buffer", ",{\"bufferView\":3,\"componentType\":5125,\"count\":3,\"type\":\"SCALAR\"}",
       ",{\"buffer\":0,\"byteOffset\":90,\"byteLength\":12}"},
      {"huge offset", ",{\"bufferView\":3,\"byteOffset\":4294967290,\"componentType\":5125,\"count\":3,\"type\":\"SCALAR\"}",
       ",{\"buffer\":0,\"byteOffset\":0,\"byteLength\":12}"},
  };
  for (const Case& c : cases) {
    CapturingLogger log;
    MeshAsset* mesh = import(write("oob.gltf", one_mesh(f, "{\"mesh\":0}", "{\"nodes\":[0]}", ",\"indices\":3",
                                                        c.accessor, c.view)));
    if (mesh == nullptr) continue;  // the parser may refuse it first
    EXPECT_EQ(mesh->triangle_count(), 0u) << c.name;
    EXPECT_EQ(mesh->mMaterials.size(), mesh->mSubmeshes.size()) << c.name;
  }
}

// Five positions (s, s % 2, 0) for source index s (a zigzag, so strips and fans make real triangles), then
// one uint8 index list per entry of `indexLists` as accessors 1, 2, ...; `primitives` are the primitives'
// JSON objects over them. `moreAccessors` follow the index lists (",{...}"); `moreMembers` (",\"name\":...")
// and `nodes` complete the file.
std::string five_points_file(const std::string& primitives, const std::vector<std::vector<uint8_t>>& indexLists,
                             const std::string& moreAccessors = "", const std::string& moreMembers = "",
                             const std::string& nodes = "{\"mesh\":0}") {
  std::vector<uint8_t> buffer;
  for (int s = 0; s < 5; ++s) testing::append_values<float>(buffer, {float(s), float(s % 2), 0.0f});
  std::string views = "{\"buffer\":0,\"byteOffset\":0,\"byteLength\":60}";
  std::string accessors = "{\"bufferView\":0,\"componentType\":5126,\"count\":5,\"type\":\"VEC3\"}";
  for (size_t i = 0; i < indexLists.size(); ++i) {
    views += ",{\"buffer\":0,\"byteOffset\":" + std::to_string(buffer.size()) +
             ",\"byteLength\":" + std::to_string(indexLists[i].size()) + "}";
    accessors += ",{\"bufferView\":" + std::to_string(i + 1) + ",\"componentType\":5121,\"count\":" +
                 std::to_string(indexLists[i].size()) + ",\"type\":\"SCALAR\"}";
    buffer.insert(buffer.end(), indexLists[i].begin(), indexLists[i].end());
  }
  std::string roots;
  for (size_t n = 0, count = std::count(nodes.begin(), nodes.end(), '{'); n < count; ++n)
    roots += (n == 0 ? "" : ",") + std::to_string(n);
  return testing::gltf_json(buffer, "\"bufferViews\":[" + views + "],\"accessors\":[" + accessors + moreAccessors +
                                        "],\"meshes\":[{\"primitives\":[" + primitives + "]}],\"nodes\":[" + nodes +
                                        "],\"scenes\":[{\"nodes\":[" + roots + "]}]" + moreMembers);
}

// The mesh's triangles as source indices of five_points_file (the default mapping puts source x on z).
std::vector<std::array<int, 3>> source_triangles(const MeshAsset& mesh) {
  std::vector<std::array<int, 3>> out;
  for (uint32_t t = 0; t < mesh.triangle_count(); ++t) {
    std::array<int, 3> corners{};
    for (uint32_t k = 0; k < 3; ++k)
      corners[k] = int(std::lround(mesh.mVertices.data()[mesh.mIndices.data()[3 * t + k]].mPosition.z));
    out.push_back(corners);
  }
  return out;
}

constexpr const char* kNotTrianglesWarning =
    " glTF primitive(s) of points, lines or an unknown mode skipped; only triangles, triangle strips and triangle "
    "fans are read";
constexpr const char* kPastPositionsWarning = " glTF triangle(s) skipped: a corner index lies past the POSITION data";

// A case of the five-points file: its primitives and index lists, the source triangles the mesh must hold, and
// the count the one warning of the file gives (0: no warning).
struct FivePointsCase {
  const char* name;
  std::string primitives;
  std::vector<std::vector<uint8_t>> indexLists;
  std::vector<std::array<int, 3>> triangles;
  uint32_t warned;
};

// The mesh imported from the case's file holds the case's triangles, and the import's log holds the warning
// ending in `warning` once, with the case's count, or not at all.
void expect_five_points_mesh(const MeshAsset& mesh, const CapturingLogger& log, const FivePointsCase& c,
                             const char* warning) {
  EXPECT_EQ(source_triangles(mesh), c.triangles) << c.name;
  uint32_t warnings = 0;
  for (const auto& m : log.messages) warnings += m.text.find(warning) != std::string::npos;
  EXPECT_EQ(warnings, c.warned > 0 ? 1u : 0u) << c.name;
  if (c.warned > 0) EXPECT_TRUE(log.saw(std::to_string(c.warned) + warning)) << c.name;
}

// glTF defines strip triangle i as (v_i, v_(i+1+i%2), v_(i+2-i%2)) and fan triangle i as (v_(i+1), v_(i+2), v_0);
// points and lines (modes 0 to 3) and modes the format does not define make no triangles.
TEST_F(GltfImportTest, PrimitiveModesAsTheFormatDefinesThem) {
  const std::string p = "{\"attributes\":{\"POSITION\":0}";
  const FivePointsCase cases[] = {  // warned: primitives that make no triangles
      {"list without mode", p + "}", {}, {{0, 1, 2}}, 0},
      {"list", p + ",\"mode\":4,\"indices\":1}", {{0, 1, 2, 2, 1, 3, 4}}, {{0, 1, 2}, {2, 1, 3}}, 0},
      {"strip", p + ",\"mode\":5}", {}, {{0, 1, 2}, {1, 3, 2}, {2, 3, 4}}, 0},
      {"indexed strip", p + ",\"mode\":5,\"indices\":1}", {{4, 3, 2, 1}}, {{4, 3, 2}, {3, 1, 2}}, 0},
      {"strip with a repeated corner", p + ",\"mode\":5,\"indices\":1}", {{0, 1, 2, 2, 3, 4}},
       {{0, 1, 2}, {1, 2, 2}, {2, 2, 3}, {2, 4, 3}}, 0},
      {"fan", p + ",\"mode\":6}", {}, {{1, 2, 0}, {2, 3, 0}, {3, 4, 0}}, 0},
      {"indexed fan", p + ",\"mode\":6,\"indices\":1}", {{4, 0, 1, 2}}, {{0, 1, 4}, {1, 2, 4}}, 0},
      {"two corners", p + ",\"mode\":5,\"indices\":1}," + p + ",\"mode\":6,\"indices\":1}", {{0, 1}}, {}, 0},
      {"points and lines", p + ",\"mode\":0}," + p + ",\"mode\":1}," + p + ",\"mode\":2}," + p + ",\"mode\":3}",
       {}, {}, 4},
      {"lines beside a list", p + ",\"mode\":1}," + p + ",\"mode\":4}", {}, {{0, 1, 2}}, 1},
      {"unknown mode", p + ",\"mode\":7}", {}, {}, 1},
  };
  for (const FivePointsCase& c : cases) {
    CapturingLogger log;
    MeshAsset* mesh = import(write("modes.gltf", five_points_file(c.primitives, c.indexLists)));
    ASSERT_NE(mesh, nullptr) << c.name;
    expect_five_points_mesh(*mesh, log, c, kNotTrianglesWarning);
  }
}

// Every triangle of a strip along the zigzag, and of a fan around its point 1 (corners 1, 0, 2, 4, 3 make a
// convex fan), keeps the winding of the first: the format's rule.
TEST_F(GltfImportTest, StripsAndFansKeepOneWinding) {
  const std::string p = "{\"attributes\":{\"POSITION\":0}";
  const std::pair<const char*, std::string> cases[] = {{"strip", p + ",\"mode\":5}"},
                                                       {"fan", p + ",\"mode\":6,\"indices\":1}"}};
  for (const auto& [mode, primitive] : cases) {
    MeshAsset* mesh = import(write("wind.gltf", five_points_file(primitive, {{1, 0, 2, 4, 3}})));
    ASSERT_NE(mesh, nullptr);
    ASSERT_EQ(mesh->triangle_count(), 3u) << mode;
    const MeshVertex* v = mesh->mVertices.data();
    float first = 0.0f;
    for (uint32_t t = 0; t < 3; ++t) {
      const uint32_t* i = mesh->mIndices.data() + 3 * t;
      const float3 a = v[i[0]].mPosition, b = v[i[1]].mPosition, d = v[i[2]].mPosition;
      // The zigzag lies in the engine's y-z plane: the x component of the geometric normal gives the winding.
      const float nx = (b.y - a.y) * (d.z - a.z) - (b.z - a.z) * (d.y - a.y);
      if (t == 0) first = nx;
      EXPECT_NE(nx, 0.0f) << mode << " " << t;
      EXPECT_GT(nx * first, 0.0f) << mode << " triangle " << t;
    }
  }
}

// A triangle with a corner past the POSITION data is skipped (one warning per file), never given a vertex at
// the origin; the other triangles of the primitive stay.
TEST_F(GltfImportTest, CornersPastThePositionsSkipTheirTriangles) {
  const std::string p = "{\"attributes\":{\"POSITION\":0}";
  const FivePointsCase cases[] = {  // warned: triangles skipped
      {"list", p + ",\"indices\":1}", {{0, 1, 2, 1, 5, 2, 2, 3, 4}}, {{0, 1, 2}, {2, 3, 4}}, 1},
      {"strip", p + ",\"mode\":5,\"indices\":1}", {{0, 1, 2, 7, 3, 4}}, {{0, 1, 2}}, 3},
      {"fan around a far corner", p + ",\"mode\":6,\"indices\":1}", {{200, 0, 1, 2}}, {}, 2},
      {"two primitives, one warning", p + ",\"indices\":1}," + p + ",\"indices\":2}", {{0, 1, 9}, {255, 3, 4}},
       {}, 2},
      {"all in range", p + ",\"indices\":1}", {{0, 1, 4}}, {{0, 1, 4}}, 0},
  };
  for (const FivePointsCase& c : cases) {
    CapturingLogger log;
    MeshAsset* mesh = import(write("far.gltf", five_points_file(c.primitives, c.indexLists)));
    ASSERT_NE(mesh, nullptr) << c.name;
    expect_five_points_mesh(*mesh, log, c, kPastPositionsWarning);
    // Only the kept triangles' corners become vertices.
    std::set<int> used;
    for (const auto& t : c.triangles) used.insert(t.begin(), t.end());
    EXPECT_EQ(mesh->mVertices.size(), used.size()) << c.name;
  }
}

// Each submesh holds its material's triangles in the order they were baked (node by node, primitive by
// primitive), closed up where triangles were skipped; a primitive that makes more triangles than its accessor
// count says (positions read from a four-component accessor without indices) changes nothing in that.
TEST_F(GltfImportTest, SubmeshesHoldTheirTrianglesInBakeOrder) {
  const std::string p = "{\"attributes\":{\"POSITION\":0}";
  const std::string materials = ",\"materials\":[{\"name\":\"first\"},{\"name\":\"second\"},{\"name\":\"third\"}]";
  const std::string q = "{\"attributes\":{\"POSITION\":3}";  // the four-component accessor after the index lists
  const std::string vec4 = ",{\"bufferView\":0,\"componentType\":5126,\"count\":3,\"type\":\"VEC4\"}";
  const std::string twoNodes = "{\"mesh\":0},{\"mesh\":0}";
  const std::vector<std::array<int, 3>> listed{{0, 1, 2}, {2, 3, 4}}, fan{{1, 2, 0}, {2, 3, 0}, {3, 4, 0}};
  const std::vector<std::array<int, 3>> wide{{0, 1, 2}, {1, 3, 2}};  // a strip over the four points read as xyz
  struct Case {
    const char* name;
    std::string primitives, accessors, nodes;
    std::vector<std::vector<std::array<int, 3>>> submeshes;  // per material
  };
  auto join = [](std::initializer_list<std::vector<std::array<int, 3>>> parts) {
    std::vector<std::array<int, 3>> out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
  };
  const std::vector<std::array<int, 3>> one{{0, 1, 4}};
  const Case cases[] = {
      {"interleaved, a triangle skipped",
       p + ",\"indices\":1,\"material\":0}," + p + ",\"indices\":2,\"material\":1}," + p + ",\"mode\":6,\"material\":1}",
       "", twoNodes, {join({listed, listed}), join({one, fan, one, fan}), {}}},
      {"more triangles than counted in the only node",
       q + ",\"mode\":5,\"material\":1}," + p + ",\"indices\":2,\"material\":2}," + p + ",\"indices\":2,\"material\":1}",
       vec4, "{\"mesh\":0}", {{}, join({wide, one}), one}},
      {"more triangles than counted in the second node",
       p + ",\"indices\":2,\"material\":0}," + q + ",\"mode\":5,\"material\":0}," + p + ",\"indices\":1,\"material\":2}",
       vec4, twoNodes, {join({one, wide, one, wide}), {}, join({listed, listed})}},
  };
  for (const Case& c : cases) {
    MeshAsset* mesh = import(write("submeshes.gltf", five_points_file(c.primitives, {{0, 1, 2, 1, 5, 2, 2, 3, 4}, {0, 1, 4}},
                                                                      c.accessors, materials, c.nodes)));
    ASSERT_NE(mesh, nullptr) << c.name;
    ASSERT_EQ(mesh->mSubmeshes.size(), 3u) << c.name;
    const std::vector<std::array<int, 3>> all = source_triangles(*mesh);
    uint32_t start = 0;
    for (uint32_t s = 0; s < 3; ++s) {
      const SubmeshRange range = mesh->mSubmeshes.data()[s];
      EXPECT_EQ(range.start, start) << c.name << " submesh " << s;
      ASSERT_EQ(range.count, c.submeshes[s].size()) << c.name << " submesh " << s;
      EXPECT_EQ(range.end, range.start + range.count) << c.name << " submesh " << s;
      const std::vector<std::array<int, 3>> held(all.begin() + range.start, all.begin() + range.end);
      EXPECT_EQ(held, c.submeshes[s]) << c.name << " submesh " << s;
      start = range.end;
    }
    EXPECT_EQ(mesh->triangle_count(), start) << c.name;
  }
}

// A mesh placed by several nodes is baked at each placement alike, and a primitive of it that cannot be read
// is refused (and counted) at each placement.
TEST_F(GltfImportTest, EveryPlacementOfAMeshBakesAlike) {
  const std::string p = "{\"attributes\":{\"POSITION\":0}";
  CapturingLogger log;
  MeshAsset* mesh = import(write("placed.gltf", five_points_file(p + "}," + p + ",\"indices\":0}," + p + ",\"indices\":1}",
                                                                  {{2, 3, 4}}, "", "",
                                                                  "{\"mesh\":0},{\"mesh\":0,\"translation\":[10,0,0]},"
                                                                  "{\"mesh\":0,\"translation\":[20,0,0]}")));
  ASSERT_NE(mesh, nullptr);
  const std::vector<std::array<int, 3>> triangles = source_triangles(*mesh);
  const std::vector<std::array<int, 3>> expected{{0, 1, 2}, {2, 3, 4}, {10, 11, 12}, {12, 13, 14}, {20, 21, 22}, {22, 23, 24}};
  EXPECT_EQ(triangles, expected);
  EXPECT_EQ(mesh->mVertices.size(), 18u);
  uint32_t refusals = 0;
  for (const auto& m : log.messages) refusals += m.text.find("Unsupported index component type: 5126") != std::string::npos;
  EXPECT_EQ(refusals, 3u);
  EXPECT_TRUE(log.saw("3 glTF primitive(s) skipped"));
  EXPECT_TRUE(log.saw("Some meshes in the gltf file had missing normals, generating fallback normals."));
}

// A mesh placed by several nodes, one of them mirroring: every placement numbers its own new vertices in the
// order its triangles first use them, the mirrored one turns its triangles over, and a triangle with a corner
// past the positions is skipped (and counted) at every placement.
TEST_F(GltfImportTest, PlacementsNumberTheirOwnVerticesAndCountTheirSkippedTriangles) {
  CapturingLogger log;
  MeshAsset* mesh = import(write("mirrored.gltf", five_points_file("{\"attributes\":{\"POSITION\":0},\"indices\":1}",
                                                                    {{0, 1, 2, 1, 7, 2, 2, 3, 4}}, "", "",
                                                                    "{\"mesh\":0},{\"mesh\":0,\"translation\":[10,0,0],"
                                                                    "\"scale\":[-1,1,1]},{\"mesh\":0,\"translation\":"
                                                                    "[20,0,0]}")));
  ASSERT_NE(mesh, nullptr);
  const std::vector<std::array<int, 3>> expected{{0, 1, 2},   {2, 3, 4},   {10, 8, 9},
                                                 {8, 6, 7},   {20, 21, 22}, {22, 23, 24}};
  EXPECT_EQ(source_triangles(*mesh), expected);
  const std::vector<uint32_t> indices(mesh->mIndices.begin(), mesh->mIndices.end());
  EXPECT_EQ(indices, (std::vector<uint32_t>{0, 1, 2, 2, 3, 4, 5, 7, 6, 7, 9, 8, 10, 11, 12, 12, 13, 14}));
  EXPECT_EQ(mesh->mVertices.size(), 15u);
  EXPECT_TRUE(log.saw(std::string("3") + kPastPositionsWarning));
}

// The third-party files: one index of 255 over 24 positions drops one of twelve triangles; all indices 65535
// drop every triangle. Each says so once.
TEST_F(GltfImportTest, ThirdPartyIndicesOutOfRange) {
  struct Case {
    const char* file;
    uint32_t triangles;
    uint32_t skipped;
  };
  const Case cases[] = {{"IndexOutOfRange/IndexOutOfRange.gltf", 11, 1},
                        {"IndexOutOfRange/AllIndicesOutOfRange.gltf", 0, 12}};
  for (const Case& c : cases) {
    CapturingLogger log;
    MeshAsset* mesh = import((kShared / c.file).string());
    ASSERT_NE(mesh, nullptr) << c.file;
    EXPECT_EQ(mesh->triangle_count(), c.triangles) << c.file;
    EXPECT_EQ(log.count(std::to_string(c.skipped) + kPastPositionsWarning), 1u) << c.file;
    // Every vertex is one of the cube's corners (coordinates of magnitude 0.5), none at the origin.
    for (uint32_t v = 0; v < mesh->mVertices.size(); ++v) {
      const float3 q = mesh->mVertices.data()[v].mPosition;
      EXPECT_NEAR(std::fabs(q.x) + std::fabs(q.y) + std::fabs(q.z), 1.5f, 1e-5f) << c.file << " vertex " << v;
    }
  }
}

// A 1x1 PNG (red pixel).
const std::vector<uint8_t> kPng = {
    0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
    0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x02, 0x00, 0x00, 0x00, 0x90, 0x77, 0x53, 0xDE, 0x00, 0x00, 0x00,
    0x0C, 0x49, 0x44, 0x41, 0x54, 0x08, 0xD7, 0x63, 0xF8, 0xCF, 0xC0, 0x00, 0x00, 0x03, 0x01, 0x01, 0x00, 0x18,
    0xDD, 0x8D, 0xB0, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};

TEST_F(GltfImportTest, GlbWithEmbeddedPng) {
  TriangleFile f = triangle_file();
  const size_t pngOffset = f.buffer.size();
  f.buffer.insert(f.buffer.end(), kPng.begin(), kPng.end());
  const std::string members =
      "\"bufferViews\":[" + f.views + ",{\"buffer\":0,\"byteOffset\":" + std::to_string(pngOffset) +
      ",\"byteLength\":" + std::to_string(kPng.size()) + "}],\"accessors\":[" + f.accessors +
      "],\"images\":[{\"bufferView\":3,\"mimeType\":\"image/png\",\"name\":\"wood\"},{\"bufferView\":3,"
      "\"mimeType\":\"image/x-other\"}],\"textures\":[{\"source\":0}],\"materials\":[{\"name\":\"Wood:1\","
      "\"pbrMetallicRoughness\":{\"baseColorTexture\":{\"index\":0}},\"extensions\":{\"KHR_materials_anisotropy\":"
      "{\"anisotropyStrength\":0.5,\"anisotropyRotation\":1.5707964}}}],"
      "\"meshes\":[{\"primitives\":[{\"attributes\":{\"POSITION\":0,\"NORMAL\":1,\"TEXCOORD_0\":2},\"material\":0}]}],"
      "\"nodes\":[{\"mesh\":0}],\"scenes\":[{\"nodes\":[0]}]";
  // Named .bin: the binary loader is chosen by the file's magic.
  const std::string path = write("model.bin", testing::glb_bytes(f.buffer, members));
  MeshAsset* mesh = import(path);
  ASSERT_NE(mesh, nullptr);
  EXPECT_EQ(mesh->triangle_count(), 1u);
  const AssetId used = asset_id_of((path + "_embed_image_0_wood.png").c_str(), EAssetType::Texture, -1);
  const AssetId unused = asset_id_of((path + "_embed_image_1.").c_str(), EAssetType::Texture, -1);
  ASSERT_NE(db().find_entry(used), nullptr);
  ASSERT_NE(db().find_entry(unused), nullptr);
  // The used image was decoded while its bytes existed; the unused one stays registered without a pointer
  // into the freed model.
  EXPECT_EQ(db().get_asset_info(used)->status, EAssetStatus::Ready);
  const auto* tex = static_cast<const TextureAsset*>(db().get_asset_payload(used)->data);
  ASSERT_NE(tex, nullptr);
  EXPECT_EQ(tex->width, 1u);
  EXPECT_EQ(tex->pixels.data()[0], 255);
  EXPECT_EQ(tex->pixels.data()[1], 0);
  EXPECT_EQ(db().get_asset_info(unused)->status, EAssetStatus::Created);
  EXPECT_EQ(db().get_asset_info(unused)->payload.data, nullptr);
  ASSERT_EQ(mesh->mMaterials.size(), 1u);
  const auto* mat = static_cast<const MaterialAsset*>(db().get_asset_payload(mesh->mMaterials.data()[0])->data);
  EXPECT_EQ(mat->albedoTexture, used);
  EXPECT_EQ(mat->features, EMaterialFeatures::Anisotropy);
  EXPECT_FLOAT_EQ(mat->anisotropy, -0.5f);
  EXPECT_NE(mat->sampler, 0u);
  EXPECT_EQ(mesh->mMaterials.data()[0], make_asset_id(("gltf:Wood_1:" + mDir.string()).c_str(), EAssetType::Material, -1));
}

TEST_F(GltfImportTest, ExternalImageUriIsPercentDecoded) {
  write("my tex.png", kPng);
  const TriangleFile f = triangle_file();
  const std::string members =
      "\"bufferViews\":[" + f.views + "],\"accessors\":[" + f.accessors +
      "],\"images\":[{\"uri\":\"my%20tex.png\"}],\"textures\":[{\"source\":0}],\"materials\":[{\"name\":\"M\","
      "\"emissiveFactor\":[0.25,0.5,0.75],\"emissiveTexture\":{\"index\":0}}],\"meshes\":[{\"primitives\":[{\"attributes\":{\"POSITION\":0}}]}],"
      "\"nodes\":[{\"mesh\":0}],\"scenes\":[{\"nodes\":[0]}]";
  MeshAsset* mesh = import(write("uri.gltf", testing::gltf_json(f.buffer, members)));
  ASSERT_NE(mesh, nullptr);
  const auto* mat = static_cast<const MaterialAsset*>(db().get_asset_payload(mesh->mMaterials.data()[0])->data);
  ASSERT_NE(mat->emissionTexture, 0u);
  EXPECT_EQ(db().get_asset_info(mat->emissionTexture)->status, EAssetStatus::Ready);
  // An emissive texture with a factor of three numbers keeps the factor.
  EXPECT_TRUE(nearly_equal(mat->emission, float3{0.25f, 0.5f, 0.75f}, 0.0f));
}

TEST_F(GltfImportTest, AnisotropyTable) {
  struct Case {
    const char* json;  // extension object, or null for none
    EMaterialFeatures features;
    float anisotropy;
  };
  const Case cases[] = {
      {"{\"anisotropyStrength\":2.0}", EMaterialFeatures::Anisotropy, 0.95f},
      {"{\"anisotropyStrength\":-0.5}", EMaterialFeatures::Anisotropy, -0.5f},
      {"{\"anisotropyStrength\":0}", EMaterialFeatures::Standard, 0.0f},
      {"{\"anisotropyStrength\":0.5,\"anisotropyRotation\":1.5707964}", EMaterialFeatures::Anisotropy, -0.5f},
      {"{\"anisotropyStrength\":0.5,\"anisotropyRotation\":1.0}", EMaterialFeatures::Anisotropy, 0.5f},
      {"{\"anisotropyStrength\":\"high\"}", EMaterialFeatures::Standard, 0.0f},
      {"{\"anisotropyRotation\":1.5707964}", EMaterialFeatures::Standard, 0.0f},
  };
  for (const Case& c : cases) {
    const std::string text = std::string("{\"asset\":{\"version\":\"2.0\"},\"materials\":[{\"extensions\":"
                                         "{\"KHR_materials_anisotropy\":") + c.json + "}}]}";
    tinygltf::TinyGLTF parser;
    tinygltf::Model model;
    std::string err, warn;
    ASSERT_TRUE(parser.LoadASCIIFromString(&model, &err, &warn, text.c_str(), uint32_t(text.size()), "")) << err;
    MaterialAsset out;
    apply_gltf_anisotropy(model.materials[0], out);
    EXPECT_EQ(out.features, c.features) << c.json;
    EXPECT_FLOAT_EQ(out.anisotropy, c.anisotropy) << c.json;
  }
}

TEST_F(GltfImportTest, NamesOfEmbeddedImagesAndDecodedUris) {
  struct NameCase {
    int32_t index;
    const char* name;
    const char* mime;
    const char* expected;
  };
  const NameCase names[] = {{2, "wood", "image/png", "/m/a.glb_embed_image_2_wood.png"},
                            {2, "", "image/png", "/m/a.glb_embed_image_2.png"},
                            {0, "", "image/jpeg", "/m/a.glb_embed_image_0.jpg"},
                            {-1, "", "image/webp", "/m/a.glb_embed_image_-1."}};
  for (const NameCase& c : names) {
    String out(memory_globals::get_system_allocator());
    make_embedded_image_name("/m/a.glb", c.index, c.name, c.mime, out);
    EXPECT_STREQ(out.c_str(), c.expected);
  }
  const char* uris[][2] = {{"a%20b.png", "a b.png"}, {"plain.png", "plain.png"}, {"bad%2", "bad%2"},
                           {"%zz", "%zz"}, {"nul%00.png", "nul%00.png"}};
  for (const auto& u : uris) {
    String out(memory_globals::get_system_allocator());
    percent_decode(u[0], out);
    EXPECT_STREQ(out.c_str(), u[1]);
  }
}

}  // namespace
}  // namespace qor
