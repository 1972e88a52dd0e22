// Load steps and unload callback of the ibl kind. The file's bytes become a decoded image (sRGB forced for
// 8-bit images), the image becomes the radiance map of a runtime texture, and the radiance map gives the
// CDF, the prefiltered texture and the SH coefficients. Each step frees what it replaces, and a failed step
// frees what the kind allocated (releasing the two textures it requested when the conversion fails).
#include "assets/ibl_kind.h"

#include <cstdio>

#include "assets/asset_db.h"
#include "assets/image_decoding.h"
#include "assets/texture_asset.h"
#include "assets/texture_kind.h"
#include "assets/texture_processor.h"
#include "core/file_utils.h"
#include "core/log.h"
#include "core/scene_assets.h"

namespace qor {

namespace {

constexpr const char* kTag = "ASSETDB";

// Saturates a 64-bit byte count to the 32-bit payload size field: 5000 passes unchanged, while
// 0x100000000 becomes 0xFFFFFFFF.
uint32_t clamp_size(uint64_t size) { return size > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(size); }

// The Ready (or Complete) texture record of a texture asset; null otherwise (the database reports why).
TextureAsset* loaded_texture(AssetDB* db, AssetId id) {
  // An identifier of 0 means the request produced no texture, so no lookup is made.
  if (id == 0) return nullptr;
  return db->payload_as<TextureAsset>(id, EAssetType::Texture);
}

// The buffer fits an 8-character prefix, 16 hex digits and the terminator (8 + 16 + 1 = 25). For
// example, "ibl_rad:" with 0xFEDCBA98 gives "ibl_rad:00000000FEDCBA98".
void write_texture_name(const char* prefix, AssetId id, char (&out)[25]) {
  std::snprintf(out, sizeof(out), "%s%016llX", prefix, static_cast<unsigned long long>(id));
}

}  // namespace

void ibl_radiance_name(AssetId iblId, char (&out)[25]) { write_texture_name("ibl_rad:", iblId, out); }
void ibl_prefiltered_name(AssetId iblId, char (&out)[25]) { write_texture_name("ibl_pre:", iblId, out); }

bool register_ibl_kind() {
  // The steps run in the listed order, and each consumes the payload the previous one left: file
  // bytes, then the decoded image, then the IblAsset.
  return register_asset_kind(EAssetType::Ibl,
                             {QOR_NAMED_ASSET_STEP(read_ibl) QOR_NAMED_ASSET_STEP(load_ibl)
                                  QOR_NAMED_ASSET_STEP(convert_ibl) QOR_NAMED_ASSET_STEP(process_ibl)},
                             unload_ibl);
}

EAssetResult read_ibl(const char* name, AssetInfo* info, uint32_t, uint32_t) {
  // On success the payload holds the raw file bytes, which load_ibl decodes and then frees.
  const EAssetResult result = read_file_into_payload(name, info);
  if (result != EAssetResult::Success)
    QOR_LOG_ERROR(kTag, "Failed to read IBL file: %s - %s", name, asset_result_to_string(result));
  return result;
}

EAssetResult load_ibl(const char* name, AssetInfo* info, uint32_t, uint32_t) {
  Allocator* allocator = asset_db_allocator();
  // Emptying the payload after freeing keeps a later step or the unload callback from freeing the
  // same bytes again.
  auto free_bytes = [&]() {
    if (allocator != nullptr && info->payload.data != nullptr) allocator->deallocate(info->payload.data);
    info->payload = kEmptyAssetPayload;
  };
  TextureAsset* texture = allocator != nullptr ? new_object<TextureAsset>(allocator, allocator) : nullptr;
  if (texture == nullptr) {
    QOR_LOG_ERROR(kTag, "Failed to allocate TextureAsset for: %s", name);
    free_bytes();
    return EAssetResult::OutOfMemory;
  }
  // Decoding reads straight from the file bytes, so they can only be freed after this call
  // returns.
  const EAssetResult result = decode_image(info->fileType, static_cast<const uint8_t*>(info->payload.data),
                                           info->payload.size, true, *texture, allocator);
  free_bytes();
  if (result != EAssetResult::Success) {
    // The decoder's own explanation is logged when it gives one; otherwise the generic result text
    // is logged.
    const char* reason = image_failure_reason();
    QOR_LOG_ERROR(kTag, "Failed to load IBL image: %s - %s", name,
                  reason != nullptr ? reason : asset_result_to_string(result));
    delete_object(allocator, texture);
    return result;
  }
  // From here the payload is the decoded image, and texture_payload_size sets its size.
  info->payload = {texture_payload_size(*texture), texture};
  return EAssetResult::Success;
}

EAssetResult convert_ibl(const char* name, AssetInfo* info, uint32_t, uint32_t) {
  AssetDB* db = AssetDB::get();
  if (db == nullptr) return EAssetResult::InvalidData;
  Allocator* allocator = db->mAllocator;
  // The payload must be the decoded image that load_ibl left.
  TextureAsset* source = static_cast<TextureAsset*>(info->payload.data);
  if (source == nullptr) {
    QOR_LOG_ERROR(kTag, "IBL conversion has no image for: %s", name);
    return EAssetResult::InvalidData;
  }
  IblAsset* ibl = new_object<IblAsset>(allocator, allocator);
  if (ibl == nullptr) {
    QOR_LOG_ERROR(kTag, "Failed to allocate IblAsset for: %s", name);
    // Nothing later frees the decoded image, so the allocation failure path deletes it here.
    delete_object(allocator, source);
    info->payload = kEmptyAssetPayload;
    return EAssetResult::OutOfMemory;
  }
  // The identifier is rebuilt from the name, so the two texture names depend only on the ibl
  // asset's name.
  const AssetId id = make_asset_id(name, EAssetType::Ibl, -1);
  char radianceName[25];
  char prefilteredName[25];
  ibl_radiance_name(id, radianceName);
  ibl_prefiltered_name(id, prefilteredName);
  const uint32_t runtime = uint32_t(ETextureFlags::Runtime);
  ibl->radiance = db->request_asset(radianceName, EAssetType::Texture, -1, kEmptyAssetPayload, runtime, true);
  ibl->prefiltered = db->request_asset(prefilteredName, EAssetType::Texture, -1, kEmptyAssetPayload, runtime, true);
  // Both runtime textures must come back Ready or Complete; otherwise conversion is skipped and
  // the failure path releases whatever was requested.
  TextureAsset* radiance = loaded_texture(db, ibl->radiance);
  TextureAsset* prefiltered = loaded_texture(db, ibl->prefiltered);

  bool converted = false;
  if (radiance == nullptr || prefiltered == nullptr) {
    QOR_LOG_ERROR(kTag, "IBL conversion could not get its runtime textures for: %s", name);
  } else if (info->flags == uint32_t(EEnvMapLayout::LongLat)) {
    converted = TextureProcessor::instance() != nullptr && TextureProcessor::instance()->convert_env_map(*source, *radiance);
  } else if (info->flags == uint32_t(EEnvMapLayout::Column)) {
    // The width is widened before multiplying so that width * 6 cannot wrap. A 64 x 384 image
    // passes (384 = 6 x 64), while 64 x 256 is refused.
    if (source->dimension != ETextureDimension::Tex2D || source->depth != 1 ||
        uint64_t(source->height) != uint64_t(source->width) * 6) {
      QOR_LOG_ERROR(kTag, "IBL column layout needs six square faces (height = 6 x width), got %u x %u: %s",
                    source->width, source->height, name);
    } else {
      // The column is relabelled in place as a cube without moving pixels: 64 x 384 becomes six 64
      // x 64 faces.
      source->dimension = ETextureDimension::Cube;
      source->height /= 6;
      source->depth = 6;
      converted =
          TextureProcessor::instance() != nullptr && TextureProcessor::instance()->convert_env_map(*source, *radiance);
    }
  } else {
    // Every layout other than long-lat and column, such as row or vertical cross, ends here.
    QOR_LOG_ERROR(kTag, "IBL conversion only supports longlat layout for now.");
  }

  // The source image is freed on every path, because a successful conversion has already written
  // into the radiance texture.
  delete_object(allocator, source);
  info->payload = kEmptyAssetPayload;
  if (!converted) {
    // The two textures go (the ibl asset itself stays with its caller); nothing of the kind is left.
    const AssetId textures[2] = {ibl->prefiltered, ibl->radiance};
    for (AssetId texture : textures) {
      if (texture == 0) continue;
      db->remove_child(id, texture);
      db->release_asset(texture, true);
    }
    delete_object(allocator, ibl);
    return EAssetResult::InvalidData;
  }
  // This size counts both textures and the record. process_ibl adds the CDF once it exists.
  info->payload = {clamp_size(radiance->serialized_size() + prefiltered->serialized_size() + kIblAssetRecordSize),
                   ibl};
  return EAssetResult::Success;
}

EAssetResult process_ibl(const char* name, AssetInfo* info, uint32_t, uint32_t) {
  AssetDB* db = AssetDB::get();
  IblAsset* ibl = static_cast<IblAsset*>(info->payload.data);
  if (db == nullptr || ibl == nullptr) return EAssetResult::InvalidData;
  // The textures are looked up again by the identifiers stored in the record, so a texture that is
  // no longer loaded fails this step.
  TextureAsset* radiance = loaded_texture(db, ibl->radiance);
  TextureAsset* prefiltered = loaded_texture(db, ibl->prefiltered);
  TextureProcessor* processor = TextureProcessor::instance();
  const char* failure = nullptr;
  // The CDF feeds both the convolution and the SH projection, so the stages run in this order, and
  // the first failure chooses the logged message.
  if (processor == nullptr || radiance == nullptr || prefiltered == nullptr ||
      !processor->build_cdf(*radiance, ibl->cdf)) {
    failure = "IBL CDF generation failed for: %s";
  } else if (!processor->convolve(*radiance, ibl->cdf, *prefiltered)) {
    failure = "IBL convolution failed for: %s";
  } else if (!processor->project_sh(*radiance, ibl->cdf, ibl->sh)) {
    failure = "IBL diffuse SH projection failed for: %s";
  }
  if (failure != nullptr) {
    // Each failure text is a format string with exactly one %s, for the name.
    QOR_LOG_ERROR(kTag, failure, name);
    // Only the record is freed here; its two textures stay with the database.
    delete_object(db->mAllocator, ibl);
    info->payload = kEmptyAssetPayload;
    return EAssetResult::InvalidData;
  }
  // Only the size changes, and the payload still points to the record. In the tests this is the
  // two texture sizes + 34960 + 72.
  info->payload.size = clamp_size(radiance->serialized_size() + prefiltered->serialized_size() +
                                  uint64_t(ibl->cdf.size()) + kIblAssetRecordSize);
  return EAssetResult::Success;
}

EAssetResult unload_ibl(const char*, AssetInfo* info) {
  // Only a loaded asset holds an IblAsset payload; in any other status there is nothing to free.
  const bool loaded = is_loaded(info->status);
  if (loaded && info->payload.data != nullptr) {
    IblAsset* ibl = static_cast<IblAsset*>(info->payload.data);
    // The record is freed with the allocator it stores, which is the one that created it.
    delete_object(ibl->allocator, ibl);
    info->payload = kEmptyAssetPayload;
  }
  return EAssetResult::Success;
}

}  // namespace qor
