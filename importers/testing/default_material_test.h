// A test fixture for importer tests: the engine set-up of EngineTest, with the default-material source
// answering `kMaterial` as a Ready material for the test's duration (the previous source comes back after).
#pragma once

#include "core/testing/scene_test_env.h"
#include "importers/primitives.h"

namespace qor::testing {

template <AssetId kMaterial>
class DefaultMaterialTest : public EngineTest {
 public:
  static DefaultMaterialRequest ready_default_material() { return {kMaterial, true}; }

 protected:
  void SetUp() override {
    EngineTest::SetUp();
    mPreviousDefault = set_default_material_source(&ready_default_material);
  }
  void TearDown() override {
    set_default_material_source(mPreviousDefault);
    EngineTest::TearDown();
  }
  DefaultMaterialSource mPreviousDefault = nullptr;
};

}  // namespace qor::testing
