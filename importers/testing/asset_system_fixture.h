// Test fixture that brings the whole asset system up the way the modules do (memory globals, string cache,
// shader library singleton, start_asset_system without a cache root) and checks at teardown that shutdown
// left no block and no scratch memory behind; plus helpers that write scene files with the engine's writer.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "assets/asset_db.h"
#include "importers/asset_system.h"
#include "core/allocators.h"
#include "core/memory_globals.h"
#include "core/scene_json.h"
#include "core/singleton.h"
#include "core/string_cache.h"
#include "gfx/shader_library.h"

namespace qor::testing {

class AssetSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(memory_globals::init(ESystemAllocatorType::Track));
    memory_globals::register_thread();
    ASSERT_TRUE(Singleton<StringCache>::create(memory_globals::get_system_allocator(), 0u));
    ASSERT_TRUE(Singleton<ShaderLibrary>::create(memory_globals::get_system_allocator()));
    ASSERT_TRUE(start_asset_system(memory_globals::get_system_allocator(), "", nullptr, nullptr));
    mDir = std::filesystem::path(::testing::TempDir()) /
           ("qor_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::remove_all(mDir);
    std::filesystem::create_directories(mDir);
  }
  void TearDown() override {
    if (Singleton<AssetDB>::try_get() != nullptr) stop_asset_system();
    Singleton<ShaderLibrary>::destroy();
    Singleton<StringCache>::destroy();
    EXPECT_EQ(memory_globals::get_thread_linear_allocator()->get_marker(), 0u) << "scratch not given back";
    memory_globals::unregister_thread();
    EXPECT_TRUE(memory_globals::is_leak_free()) << "blocks still live at shutdown";
    memory_globals::shutdown();
    std::filesystem::remove_all(mDir);
  }

  static AssetDB& db() { return *AssetDB::get(); }
  static AssetId load(const std::string& name, EAssetType kind, uint32_t flags = 0) {
    return db().request_asset(name.c_str(), kind, -1, kEmptyAssetPayload, flags, true);
  }
  static EAssetStatus status(AssetId id) { return db().get_asset_info(id)->status; }
  static StringId text(const std::string& s) { return intern_string(s.c_str()); }
  std::string path(const std::string& relative) const { return (mDir / relative).string(); }

  std::filesystem::path mDir;
};

}  // namespace qor::testing
