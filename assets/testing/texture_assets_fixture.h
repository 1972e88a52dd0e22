// Test set-up of this layer's own asset kinds: the asset database with the kinds texture work needs (binary,
// texture, sampler, image-based lighting, material), the texture processor and the asset cache, started the
// way the whole asset system starts them but without the mesh and scene kinds of the layer above. The fixture
// checks at teardown that shutdown left no block and no scratch memory behind.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "assets/asset_cache.h"
#include "assets/asset_db.h"
#include "assets/ibl_kind.h"
#include "assets/material_kind.h"
#include "assets/texture_kind.h"
#include "assets/texture_processor.h"
#include "core/allocators.h"
#include "core/memory_globals.h"
#include "core/singleton.h"
#include "core/string_cache.h"
#include "gfx/shader_library.h"

namespace qor::testing {

// Takes down what start_texture_assets brought up, in reverse order; missing parts are skipped.
inline void stop_texture_assets() {
  if (Singleton<TextureProcessor>::try_get() != nullptr) destroy_texture_processor();
  if (Singleton<AssetCache>::try_get() != nullptr) destroy_asset_cache();
  if (Singleton<AssetDB>::try_get() != nullptr) destroy_asset_db();
}

// The asset database on `allocator` with the texture kinds registered, and the texture processor started on
// `device` (null: every bake refuses). False when a part could not be created (nothing is left behind).
inline bool start_texture_assets(Allocator* allocator, const char* resourcesPath, GraphicsDevice* device) {
  if (!create_asset_db(allocator)) return false;
  AssetDB* db = AssetDB::get();
  const bool registered = register_binary_kind() && register_texture_kind() && register_sampler_kind() &&
                          register_ibl_kind() && register_material_kind();
  if (!registered || !create_texture_processor(db->mAllocator) || !create_asset_cache(db->mAllocator)) {
    stop_texture_assets();
    return false;
  }
  TextureProcessor::instance()->startup(device, resourcesPath);
  return true;
}

class TextureAssetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(memory_globals::init(ESystemAllocatorType::Track));
    memory_globals::register_thread();
    ASSERT_TRUE(Singleton<StringCache>::create(memory_globals::get_system_allocator(), 0u));
    ASSERT_TRUE(Singleton<ShaderLibrary>::create(memory_globals::get_system_allocator()));
    ASSERT_TRUE(start_texture_assets(memory_globals::get_system_allocator(), "", nullptr));
    mDir = std::filesystem::path(::testing::TempDir()) /
           ("qor_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::remove_all(mDir);
    std::filesystem::create_directories(mDir);
  }
  void TearDown() override {
    stop_texture_assets();
    Singleton<ShaderLibrary>::destroy();
    Singleton<StringCache>::destroy();
    EXPECT_EQ(memory_globals::get_thread_linear_allocator()->get_marker(), 0u) << "scratch not given back";
    memory_globals::unregister_thread();
    EXPECT_TRUE(memory_globals::is_leak_free()) << "blocks still live at shutdown";
    memory_globals::shutdown();
    std::filesystem::remove_all(mDir);
  }

  static AssetDB& db() { return *AssetDB::get(); }
  static EAssetStatus status(AssetId id) { return db().get_asset_info(id)->status; }
  std::string path(const std::string& relative) const { return (mDir / relative).string(); }

  std::filesystem::path mDir;
};

}  // namespace qor::testing
