// The asset system's start-up and shutdown. Kinds are registered from one list; the importers' material
// scheme loaders (the material kind's callbacks up into this layer) are installed at start-up and removed at
// shutdown so no loader outlives the database it requests from.
#include "importers/asset_system.h"

#include "assets/asset_cache.h"
#include "assets/asset_db.h"
#include "assets/camera_profile_kind.h"
#include "assets/captured_dataset.h"
#include "assets/ibl_kind.h"
#include "assets/lut_kind.h"
#include "assets/material_kind.h"
#include "importers/mesh_kind.h"
#include "importers/scene_kind.h"
#include "assets/sparse_grid_kind.h"
#include "assets/splat_field.h"
#include "assets/texture_kind.h"
#include "assets/texture_processor.h"
#include "core/log.h"
#include "core/singleton.h"
#include "gfx/shader_library.h"
#include "importers/gltf_import.h"
#include "importers/obj_material.h"

namespace qor {

namespace {

constexpr const char* kTag = "ASSETDB";

}  // namespace

bool start_asset_system(Allocator* allocator, const char* resourcesPath, GraphicsDevice* device,
                        const char* cacheRoot) {
  if (Singleton<ShaderLibrary>::try_get() == nullptr) {
    QOR_LOG_ERROR(kAssertTag, "AssetDB: Shader library not started.");
    return false;
  }
  if (allocator == nullptr) {
    QOR_LOG_ERROR(kTag, "Asset system start-up without an allocator refused.");
    return false;
  }
  if (!create_asset_db(allocator)) return false;
  AssetDB* db = AssetDB::get();
#define QOR_REGISTER_KIND(kind, call) call;
  QOR_ASSET_SYSTEM_KINDS(QOR_REGISTER_KIND)
#undef QOR_REGISTER_KIND
  register_gltf_material_scheme();
  register_obj_material_scheme();

  if (!create_texture_processor(db->mAllocator)) {
    stop_asset_system();
    return false;
  }
  TextureProcessor::instance()->startup(device, resourcesPath);

  if (!create_asset_cache(db->mAllocator)) {
    stop_asset_system();
    return false;
  }
  if (cacheRoot != nullptr) {
    AssetCache::instance()->set_root(cacheRoot);
    db->set_cache_enabled(true);
  }
  return true;
}

void stop_asset_system() {
  if (Singleton<TextureProcessor>::try_get() != nullptr)
    destroy_texture_processor();
  else
    Singleton<TextureProcessor>::get();  // reports the missing singleton
  if (Singleton<AssetCache>::try_get() != nullptr)
    destroy_asset_cache();
  else
    Singleton<AssetCache>::get();  // reports the missing singleton
  if (Singleton<AssetDB>::try_get() != nullptr)
    destroy_asset_db();
  else
    Singleton<AssetDB>::get();
  set_material_scheme_loader(EMaterialScheme::Gltf, 0, nullptr);
  unregister_obj_material_scheme();
}

}  // namespace qor
