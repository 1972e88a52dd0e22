// Start-up and shutdown of the asset system: refusal without the shader library, the registered kinds and
// their step order, the disk cache switch and the importer hooks.
#include "importers/asset_system.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "assets/asset_cache.h"
#include "importers/testing/asset_system_fixture.h"
#include "core/testing/test_logger.h"
#include "importers/mesh_asset.h"

namespace qor {
namespace {

using testing::AssetSystemTest;
using testing::CapturingLogger;

// Gathers the names of the kind's steps in their stored order, turning each name id back into its
// string; a kind without steps (null from find_steps) gives an empty list.
std::vector<std::string> step_names(EAssetType kind) {
  std::vector<std::string> names;
  const Vector<AssetStep>* steps = AssetDB::get()->find_steps(kind);
  for (uint32_t i = 0; steps != nullptr && i < steps->size(); ++i) names.push_back(lookup_string((*steps)[i].nameId));
  return names;
}

// Sets up the memory globals and the string cache itself and never creates a shader library, so
// the start must stop at its first check, before any database, processor or cache exists.
TEST(AssetSystemStart, WithoutShaderLibraryCreatesNothing) {
  ASSERT_TRUE(memory_globals::init(ESystemAllocatorType::Track));
  memory_globals::register_thread();
  ASSERT_TRUE(Singleton<StringCache>::create(memory_globals::get_system_allocator(), 0u));
  {
    CapturingLogger log;
    EXPECT_FALSE(start_asset_system(memory_globals::get_system_allocator(), "", nullptr, nullptr));
    EXPECT_TRUE(log.saw("AssetDB: Shader library not started."));
    EXPECT_EQ(Singleton<AssetDB>::try_get(), nullptr);
    EXPECT_EQ(Singleton<AssetCache>::try_get(), nullptr);
    stop_asset_system();  // reports the three missing singletons, touches nothing
    // The three reports come from the texture processor, the asset cache and the asset database,
    // each missing and each reached through its Singleton get branch.
    EXPECT_EQ(log.count("Singleton not initialized."), 3u);
  }
  Singleton<StringCache>::destroy();
  memory_globals::unregister_thread();
  // The refused start and the stop that followed must leave no allocation behind.
  EXPECT_TRUE(memory_globals::is_leak_free());
  memory_globals::shutdown();
}

// The expected list is built from the same kind macro that start_asset_system expands, so a kind
// added there is checked here without further edits.
TEST_F(AssetSystemTest, RegistersEveryKindInOrder) {
  const std::vector<EAssetType> registered = {
#define QOR_KIND(kind, call) EAssetType::kind,
      QOR_ASSET_SYSTEM_KINDS(QOR_KIND)
#undef QOR_KIND
  };
  for (EAssetType kind : registered) {
    const AssetKindDesc* desc = db().find_kind_desc(kind);
    ASSERT_NE(desc, nullptr) << asset_type_to_string(kind);
    // Every registered kind must supply an unload callback.
    EXPECT_NE(desc->unload, nullptr) << asset_type_to_string(kind);
  }
  // Kinds outside the macro list must have no descriptor at all.
  for (EAssetType kind : {EAssetType::Unknown, EAssetType::Animation, EAssetType::VoxelLightField})
    EXPECT_EQ(db().find_kind_desc(kind), nullptr) << asset_type_to_string(kind);
  const struct {
    EAssetType kind;
    std::vector<std::string> steps;
  } kCases[] = {
      {EAssetType::Texture, {"read_texture", "load_texture", "mip_generation"}},
      {EAssetType::Mesh,
       {"read_mesh", "load_mesh", "smooth_mesh", "evaluate_mesh_tangents", "repack_mesh_as_meshlets"}},
      {EAssetType::Primitive, {"instantiate_primitive"}},
      {EAssetType::Scene, {"read_scene", "load_scene"}},
  };
  // Step names are compared as whole ordered lists, so a reordered, missing or extra step fails
  // the case.
  for (const auto& c : kCases) EXPECT_EQ(step_names(c.kind), c.steps) << asset_type_to_string(c.kind);
  // The disk cache is switched on only when start_asset_system gets a cache root, so a fixture
  // start without one leaves it off.
  EXPECT_FALSE(db().is_cache_enabled());
}

// The fixture's system is already running, so the second start is refused by create_asset_db as a
// repeated singleton; after a stop, a start with a cache root enables the cache and stores the
// root unchanged.
TEST_F(AssetSystemTest, SecondStartRefusedAndCacheRootHonoured) {
  {
    CapturingLogger log;
    EXPECT_FALSE(start_asset_system(memory_globals::get_system_allocator(), "", nullptr, nullptr));
    EXPECT_TRUE(log.saw("Singleton already initialized."));
  }
  // The running system has to be taken down before a new start can succeed.
  stop_asset_system();
  const std::string root = path("cache");
  ASSERT_TRUE(start_asset_system(memory_globals::get_system_allocator(), "", nullptr, root.c_str()));
  EXPECT_TRUE(db().is_cache_enabled());
  EXPECT_EQ(std::string(AssetCache::instance()->get_root().c_str()), root);
}

// A built-in box loads through the primitive kind's single step and receives exactly one default
// material, which is ready as soon as the box is.
TEST_F(AssetSystemTest, PrimitivesGetTheDefaultMaterial) {
  CapturingLogger log;
  const AssetId box = load("box", EAssetType::Primitive);
  ASSERT_EQ(status(box), EAssetStatus::Ready);
  EXPECT_FALSE(log.saw("Failed to create default material"));
  const auto* mesh = static_cast<const MeshAsset*>(db().get_asset_data(box));
  ASSERT_EQ(mesh->mMaterials.size(), 1u);
  const AssetId material = mesh->mMaterials[0];
  EXPECT_EQ(status(material), EAssetStatus::Ready);
  db().release_asset(box, true);
  // Once the box is released, the database no longer has any entry for its material.
  EXPECT_EQ(db().find_entry(material), nullptr) << "the material is released with the shape";
}

}  // namespace
}  // namespace qor
