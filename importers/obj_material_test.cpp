// Tests of the MTL material conversion with the asset database and the texture kind: colour and dissolve
// (transparent below 1, clipping with an alpha map), roughness and metalness defaults when Pr/Pm are absent
// (metalness 1 with a metallic map), the ARM name form chosen by Pm (seen in the texture kind's refusal of
// a combination without sources), one packed file used as is, and the UV-scale warning.
#include "importers/obj_material.h"

#include <gtest/gtest.h>
#include <tiny_obj_loader.h>

#include <filesystem>
#include <string>

#include "assets/testing/fake_kinds.h"
#include "assets/material_kind.h"
#include "assets/texture_kind.h"
#include "core/testing/math_test_helpers.h"
#include "core/testing/scene_test_env.h"
#include "core/testing/test_logger.h"
#include "importers/obj_import.h"
#include "importers/testing/mesh_invariants.h"

namespace qor {
namespace {

class ObjMaterial : public testing::AssetTest {
 protected:
  void SetUp() override {
    AssetTest::SetUp();
    ASSERT_TRUE(register_texture_kind());
    ASSERT_TRUE(register_material_kind());
    ASSERT_TRUE(register_sampler_kind());
    register_obj_material_scheme();
  }
  void TearDown() override {
    unregister_obj_material_scheme();
    AssetTest::TearDown();
  }
  // The first material of the MTL text, converted (the file is read through the OBJ reader).
  MaterialAsset convert(const std::string& mtl) {
    const std::string obj = "mtllib m.mtl\nv 0 0 0\n";
    MaterialAsset out;
    ObjFile* file = read_obj_text(obj.data(), obj.size(), mtl.data(), mtl.size(), memory_globals::get_system_allocator());
    EXPECT_NE(file, nullptr);
    if (file == nullptr) return out;
    EXPECT_GE(obj_material_count(*file), 1u);
    if (obj_material_count(*file) >= 1) load_obj_material(out, "mtl:m:/nowhere", obj_material(*file, 0), "/nowhere");
    destroy_obj_file(file, memory_globals::get_system_allocator());
    return out;
  }
};

TEST_F(ObjMaterial, ColourDissolveAndAlphaMap) {
  struct Case {
    const char* label;
    const char* mtl;
    float alpha;
    EMaterialOpacity opacity;
    EMaterialClipping clipping;
  };
  const Case cases[] = {
      {"grey, dissolve 0.5", "newmtl m\nKd 0.5 0.5 0.5\nd 0.5\n", 0.5f, EMaterialOpacity::Transparent,
       EMaterialClipping::Off},
      {"opaque with alpha map", "newmtl m\nKd 0.5 0.5 0.5\nd 1\nmap_d a.png\n", 1.0f, EMaterialOpacity::Opaque,
       EMaterialClipping::On},
      {"opaque", "newmtl m\nKd 0.5 0.5 0.5\n", 1.0f, EMaterialOpacity::Opaque, EMaterialClipping::Off},
  };
  for (const Case& c : cases) {
    const MaterialAsset m = convert(c.mtl);
    EXPECT_EQ(m.albedoColor.x, 0.5f) << c.label;
    EXPECT_EQ(m.albedoColor.w, c.alpha) << c.label;
    EXPECT_EQ(m.opacity, c.opacity) << c.label;
    EXPECT_EQ(m.clipping, c.clipping) << c.label;
    EXPECT_EQ(m.cutOff, 0.5f) << c.label;
    EXPECT_EQ(m.armTexture, 0u) << c.label << ": no maps, no combination";
  }
}

TEST_F(ObjMaterial, RoughnessMetalnessAndArmNameForm) {
  struct Case {
    const char* label;
    const char* mtl;
    float roughness;
    float metalness;
    const char* armPrefix;  // the combination requested (null: none)
  };
  const Case cases[] = {
      {"no Pr, no Pm", "newmtl m\n", 1.0f, 0.0f, nullptr},
      {"Pr and Pm given", "newmtl m\nPr 0.25\nPm 0.75\n", 0.25f, 0.75f, nullptr},
      {"no Pm, metallic map", "newmtl m\nmap_Pm metal.png\n", 1.0f, 1.0f, "arm__:"},
      {"no Pm, AO map", "newmtl m\nmap_Ka ao.png\n", 1.0f, 0.0f, "arm__:"},
      {"Pm 0, AO map", "newmtl m\nPm 0\nmap_Ka ao.png\n", 1.0f, 0.0f, "arm_m:"},
      {"one packed file", "newmtl m\nmap_Ka arm.png\nmap_Pr arm.png\nmap_Pm arm.png\n", 1.0f, 1.0f, nullptr},
  };
  for (const Case& c : cases) {
    testing::CapturingLogger log;
    const MaterialAsset m = convert(c.mtl);
    EXPECT_EQ(m.perceptualRoughness, c.roughness) << c.label;
    EXPECT_EQ(m.metalness, c.metalness) << c.label;
    EXPECT_EQ(m.armTexture, 0u) << c.label << ": the map files do not exist";
    // The texture kind refuses a combination whose sources are all missing, naming it.
    const bool requested = testing::saw_prefix(log, "Invalid ARM texture reference: arm_");
    EXPECT_EQ(requested, c.armPrefix != nullptr) << c.label;
    if (c.armPrefix != nullptr) {
      EXPECT_TRUE(testing::saw_prefix(log, std::string("Invalid ARM texture reference: ") + c.armPrefix)) << c.label;
    }
  }
}

TEST_F(ObjMaterial, InconsistentUvScaleIsReportedOnce) {
  testing::CapturingLogger log;
  const MaterialAsset m = convert("newmtl m\nmap_Kd -s 2 2 1 albedo.png\nnorm -type sphere -s 1 1 1 n.png\n");
  EXPECT_EQ(m.uvScale.x, 2.0f);
  EXPECT_EQ(m.uvScale.y, 2.0f);
  EXPECT_EQ(log.count("Material 'mtl:m:/nowhere' has inconsistent UV scale values across its textures. Using "
                      "albedo texture scale."),
            1u);
}

// The Cornell box through the material kind: one "mtl" material asset per MTL material, named after the
// material and the folder, each built by the conversion above.
TEST_F(ObjMaterial, CornellBoxMaterialsBecomeMtlAssets) {
  const std::string dir = std::string(QOR_SHARED_TESTDATA_DIR) + "/obj";
  const std::string path = dir + "/cornell_box.obj";
  Allocator* heap = memory_globals::get_system_allocator();
  ObjFile* file = read_obj_file(path.c_str(), dir.c_str(), heap);
  ASSERT_NE(file, nullptr);
  MeshAsset* mesh = load_obj_mesh(file, dir.c_str(), false, heap);
  ASSERT_NE(mesh, nullptr);
  EXPECT_TRUE(testing::mesh_invariants_hold(*mesh));
  ASSERT_EQ(mesh->mMaterials.size(), 5u);
  const char* names[] = {"white", "red", "green", "blue", "light"};
  const float4 colours[] = {{1, 1, 1, 1}, {1, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 1, 1}, {1, 1, 1, 1}};
  for (uint32_t i = 0; i < 5; ++i) {
    const AssetId id = mesh->mMaterials.data()[i];
    ASSERT_NE(id, 0u) << names[i];
    const AssetPayload* payload = db().get_asset_payload(id);
    ASSERT_NE(payload->data, nullptr) << names[i];
    const MaterialAsset& m = *static_cast<const MaterialAsset*>(payload->data);
    EXPECT_TRUE(testing::near4(m.albedoColor, colours[i], 0.0f)) << names[i];
    EXPECT_EQ(m.perceptualRoughness, 1.0f) << names[i] << ": no Pr";
    EXPECT_NE(m.sampler, 0u);
  }
  delete_object(heap, mesh);
}

}  // namespace
}  // namespace qor
