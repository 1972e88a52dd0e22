// A test fixture for importer tests: the engine set-up of EngineTest with a real asset database holding the
// material and sampler kinds and the "mtl" scheme, so importers request their materials as they do in the
// modules. Teardown shuts the database down (its leftovers are released there) before the leak check.
#pragma once

#include <gtest/gtest.h>

#include "assets/asset_db.h"
#include "assets/material_kind.h"
#include "core/testing/scene_test_env.h"
#include "importers/obj_material.h"

namespace qor::testing {

class MaterialDbTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    ASSERT_TRUE(create_asset_db(heap()));
    ASSERT_TRUE(register_material_kind());
    ASSERT_TRUE(register_sampler_kind());
    register_obj_material_scheme();
  }
  void TearDown() override {
    unregister_obj_material_scheme();
    destroy_asset_db();
    EngineTest::TearDown();
  }
  static AssetDB& db() { return *AssetDB::get(); }
  // The identifier of the "default" material the importers request.
  static AssetId default_material() { return asset_id_of("default", EAssetType::Material, -1); }
  // The material record of a loaded material asset; null when it is not one.
  static const MaterialAsset* material(AssetId id) {
    return db().payload_as<MaterialAsset>(id, EAssetType::Material);
  }
};

}  // namespace qor::testing
