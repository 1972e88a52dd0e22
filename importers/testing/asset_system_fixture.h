// Test fixture that brings the whole asset system up the way the modules do (memory globals, string cache,
// shader library singleton, start_asset_system without a cache root) and checks at teardown that shutdown
// left no block and no scratch memory behind; plus helpers that write scene files with the engine's writer.
#pragma once

#include <string>

#include "assets/asset_db.h"
#include "assets/testing/asset_suite_fixture.h"
#include "core/memory_globals.h"
#include "core/scene_json.h"
#include "core/singleton.h"
#include "core/string_cache.h"
#include "importers/asset_system.h"

namespace qor::testing {

class AssetSystemTest : public AssetSuiteTest {
 protected:
  bool start_assets() override {
    return start_asset_system(memory_globals::get_system_allocator(), "", nullptr, nullptr);
  }
  void stop_assets() override {
    if (Singleton<AssetDB>::try_get() != nullptr) stop_asset_system();
  }

  static AssetId load(const std::string& name, EAssetType kind, uint32_t flags = 0) {
    return db().request_asset(name.c_str(), kind, -1, kEmptyAssetPayload, flags, true);
  }
  static StringId text(const std::string& s) { return intern_string(s.c_str()); }
};

}  // namespace qor::testing
