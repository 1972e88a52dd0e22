// The set-up every asset suite shares: the memory globals (tracking allocator), the thread, the string cache,
// the shader library singleton and a temporary folder of the test's own; a derived fixture brings up its asset
// kinds in start_assets and takes them down in stop_assets. Teardown checks that shutdown left no block and
// no scratch memory behind.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "assets/asset_db.h"
#include "core/allocators.h"
#include "core/memory_globals.h"
#include "core/singleton.h"
#include "core/string_cache.h"
#include "core/testing/memory_globals_fixture.h"
#include "gfx/shader_library.h"

namespace qor::testing {

class AssetSuiteTest : public MemoryGlobalsTest {
 protected:
  // Brings the suite's asset kinds up on the system allocator; false fails the set-up.
  virtual bool start_assets() = 0;
  // Takes down what start_assets brought up; parts that are missing are skipped.
  virtual void stop_assets() = 0;

  void SetUp() override {
    MemoryGlobalsTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(Singleton<StringCache>::create(memory_globals::get_system_allocator(), 0u));
    ASSERT_TRUE(Singleton<ShaderLibrary>::create(memory_globals::get_system_allocator()));
    ASSERT_TRUE(start_assets());
    mDir = std::filesystem::path(::testing::TempDir()) /
           ("qor_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::remove_all(mDir);
    std::filesystem::create_directories(mDir);
  }
  void TearDown() override {
    stop_assets();
    Singleton<ShaderLibrary>::destroy();
    Singleton<StringCache>::destroy();
    EXPECT_EQ(memory_globals::get_thread_linear_allocator()->get_marker(), 0u) << "scratch not given back";
    MemoryGlobalsTest::TearDown();
    std::filesystem::remove_all(mDir);
  }

  static AssetDB& db() { return *AssetDB::get(); }
  static EAssetStatus status(AssetId id) { return db().get_asset_info(id)->status; }
  std::string path(const std::string& relative) const { return (mDir / relative).string(); }

  std::filesystem::path mDir;
};

}  // namespace qor::testing
