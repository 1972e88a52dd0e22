// Test helper: a stand-in for the texture kind's handling of runtime textures, for suites that test kinds
// which request one and fill it (camera profiles). Its one step gives an asset flagged Runtime an empty
// TextureAsset on the asset database's allocator; its unload frees it. Other textures get nothing.
#pragma once

#include "assets/asset_db.h"
#include "assets/texture_asset.h"
#include "core/allocator.h"

namespace qor::testing {

inline constexpr uint32_t kRuntimeTexture = 0x20;

inline EAssetResult load_runtime_texture(const char*, AssetInfo* info, uint32_t, uint32_t) {
  if ((info->flags & kRuntimeTexture) == 0) return EAssetResult::InvalidData;
  Allocator* allocator = AssetDB::get()->mAllocator;
  TextureAsset* texture = new_object<TextureAsset>(allocator, allocator);
  if (texture == nullptr) return EAssetResult::OutOfMemory;
  info->payload = {kTextureAssetRecordSize, texture};
  return EAssetResult::Success;
}

inline EAssetResult unload_runtime_texture(const char*, AssetInfo* info) {
  if (info->payload.data != nullptr)
    delete_object(AssetDB::get()->mAllocator, static_cast<TextureAsset*>(info->payload.data));
  info->payload = kEmptyAssetPayload;
  return EAssetResult::Success;
}

inline void register_runtime_texture_kind() {
  AssetDB::get()->register_step(EAssetType::Texture, "load_texture", load_runtime_texture);
  AssetDB::get()->set_kind_unload(EAssetType::Texture, unload_runtime_texture);
}

}  // namespace qor::testing
