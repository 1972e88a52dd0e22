// Test set-up of this layer's own asset kinds: the asset database with the kinds texture work needs (binary,
// texture, sampler, image-based lighting, material), the texture processor and the asset cache, started the
// way the whole asset system starts them but without the mesh and scene kinds of the layer above. The fixture
// checks at teardown that shutdown left no block and no scratch memory behind.
#pragma once

#include "assets/asset_cache.h"
#include "assets/asset_db.h"
#include "assets/ibl_kind.h"
#include "assets/material_kind.h"
#include "assets/testing/asset_suite_fixture.h"
#include "assets/texture_kind.h"
#include "assets/texture_processor.h"
#include "core/memory_globals.h"
#include "core/singleton.h"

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

class TextureAssetsTest : public AssetSuiteTest {
 protected:
  bool start_assets() override { return start_texture_assets(memory_globals::get_system_allocator(), "", nullptr); }
  void stop_assets() override { stop_texture_assets(); }
};

}  // namespace qor::testing
