// Load step and unload callback of the lut kind. The file is parsed whole by the table readers (which cap
// every size and check it against the file), then the first table is copied into a texture allocated on the
// asset database's allocator; nothing is left allocated on any failing path.
#include "assets/lut_kind.h"

#include <cstring>

#include "assets/asset_db.h"
#include "assets/lut_reader.h"
#include "assets/texture_asset.h"
#include "core/log.h"

namespace qor {

namespace {

constexpr const char* kTag = "ASSETDB";
constexpr uint32_t kTexelBytes = 16;  // four floats
static_assert(uint32_t(ETextureFormat::RGBA32_Float) == 43, "look-up tables are format 43");

}  // namespace

bool register_lut_kind() {
  return register_asset_kind(EAssetType::Lut, {QOR_LUT_STEPS(QOR_NAMED_ASSET_STEP)}, unload_lut);
}

EAssetResult load_lut(const char* name, AssetInfo* info, uint32_t, uint32_t) {
  AssetDB* db = AssetDB::get();
  if (db == nullptr || info == nullptr) return EAssetResult::InvalidData;
  Allocator* allocator = db->mAllocator;
  const char* path = name != nullptr ? name : "";
  LutFile file(allocator);
  if (!load_lut_file(path, file)) {
    QOR_LOG_ERROR(kTag, "Failed to load LUT from file: %s", path);
    return EAssetResult::InvalidData;
  }
  if (file.tables.empty()) {
    QOR_LOG_ERROR(kTag, "LUT file contains no entries: %s", path);
    return EAssetResult::InvalidData;
  }
  const LutTable& table = file.tables[0];
  if (table.dimension != 3) {
    QOR_LOG_ERROR(kTag, "Only 3D LUTs are supported (got %dD): %s", int(table.dimension), path);
    return EAssetResult::InvalidData;
  }
  if (table.channels != 3) {
    QOR_LOG_ERROR(kTag, "Only 3-channel LUTs are supported (got %d channels): %s", int(table.channels), path);
    return EAssetResult::InvalidData;
  }
  if (table.dataType != ELutDataType::Float32) {
    QOR_LOG_ERROR(kTag, "Only Float32 LUTs are supported: %s", path);
    return EAssetResult::InvalidData;
  }
  // The reader caps each axis at 256, so the texels fit 32 bits with the record's 56 bytes; checked anyway.
  const uint64_t entries = table.entry_count();
  const uint64_t pixelBytes = entries * kTexelBytes;
  const float* source = reinterpret_cast<const float*>(file.table_data(table));
  if (pixelBytes > 0xFFFFFFFFull - kTextureAssetRecordSize || source == nullptr ||
      uint64_t(table.dataBytes) != entries * 3 * sizeof(float)) {
    QOR_LOG_ERROR(kTag, "Failed to load LUT from file: %s", path);
    return EAssetResult::InvalidData;
  }
  TextureAsset* texture = new_object<TextureAsset>(allocator, allocator);
  if (texture == nullptr) return EAssetResult::OutOfMemory;
  if (!texture->pixels.resize(static_cast<uint32_t>(pixelBytes))) {
    delete_object(allocator, texture);
    return EAssetResult::OutOfMemory;
  }
  texture->format = ETextureFormat::RGBA32_Float;
  texture->dimension = ETextureDimension::Tex3D;
  texture->width = table.sizeX;
  texture->height = table.sizeY;
  texture->depth = table.sizeZ;
  texture->mips = 1;
  float* texels = reinterpret_cast<float*>(texture->pixels.data());
  for (uint64_t i = 0; i < entries; ++i) {
    std::memcpy(texels + i * 4, source + i * 3, 3 * sizeof(float));
    texels[i * 4 + 3] = 1.0f;
  }
  info->payload = {static_cast<uint32_t>(pixelBytes + kTextureAssetRecordSize), texture};
  return EAssetResult::Success;
}

EAssetResult unload_lut(const char*, AssetInfo* info) {
  if (info == nullptr || info->payload.data == nullptr) return EAssetResult::Success;
  AssetDB* db = AssetDB::get();
  auto* texture = static_cast<TextureAsset*>(info->payload.data);
  delete_object(db != nullptr ? db->mAllocator : texture->allocator, texture);
  info->payload = kEmptyAssetPayload;
  return EAssetResult::Success;
}

}  // namespace qor
