// TextureManager: slot maps, the upload of every registered texture, sampler and CDF, and release. Assets are
// read only when Ready (a payload of another status may still be a requester's bytes); every slot below a
// list's count gets an object, a placeholder when its asset cannot be used.
#include "rendering/resources/texture_manager.h"

#include <cstring>

#include "assets/asset_db.h"
#include "assets/ibl_kind.h"
#include "assets/texture_asset.h"
#include "assets/texture_kind.h"
#include "core/log.h"
#include "core/singleton.h"
#include "core/string_cache.h"
#include "gfx/gpu_submit.h"
#include "gfx/graphics_api.h"
#include "rendering/resources/renderer_resources.h"

namespace qor {
namespace {

constexpr const char* kTag = "TextureManager";
constexpr uint32_t kPlaceholderBytes = 6 * 4;  // a 1-texel RGBA8 cube, the largest placeholder

// Which map a slot request goes to, as a bit of mCapReported; also its name in the cap report.
enum ESlotMap : uint32_t { k2D = 0, k3D = 1, kCube = 2, kSampler = 3, kCdf = 4 };
constexpr const char* kMapNames[] = {"2D texture", "3D texture", "cube texture", "sampler", "CDF"};

bool is_ready(const AssetInfo* info) { return info != nullptr && is_loaded(info->status); }

// The asset's info after loading it when it is only Created.
const AssetInfo* load_if_created(AssetDB* db, AssetId id) {
  const AssetInfo* info = db->get_asset_info(id);
  if (info->status == EAssetStatus::Created) {
    db->load_asset(id, info->flags);
    info = db->get_asset_info(id);
  }
  return info;
}

// The texture record of a Ready texture asset (or colour look-up table, whose payload is a 3D texture), or null.
const TextureAsset* ready_texture(AssetDB* db, AssetId id) {
  const AssetInfo* info = db->get_asset_info(id);
  if (!is_ready(info) || info->payload.data == nullptr) return nullptr;
  if (info->type != EAssetType::Texture && info->type != EAssetType::Lut) return nullptr;
  return static_cast<const TextureAsset*>(info->payload.data);
}

// True when the record can become a texture of `dimension`: sizes set, square faces for a cube (the device
// cannot make a cube of other faces), and pixels exactly as long as its format, sizes and mips need (upload
// copies that many bytes).
bool is_uploadable(const TextureAsset& t, ETextureDimension dimension) {
  if (t.dimension != dimension || t.width == 0 || t.height == 0 || t.depth == 0 || t.mips == 0) return false;
  if (dimension == ETextureDimension::Cube && t.width != t.height) return false;
  const uint64_t bytes = texture_pixel_bytes(t.format, t.dimension, t.width, t.height, t.depth, t.mips);
  return bytes != UINT64_MAX && bytes == t.pixels.size();
}

}  // namespace

TextureManager::TextureManager(Allocator* allocator)
    : mAllocator(allocator),
      mTextureSlots2D(allocator),
      mTextureSlots3D(allocator),
      mTextureSlotsCube(allocator),
      mSamplerSlots(allocator),
      mCdfSlots(allocator),
      mSamplers(allocator),
      mTextures2D(allocator),
      mTextures3D(allocator),
      mTexturesCube(allocator) {}

TextureManager::~TextureManager() = default;

namespace {

// The slot rule: a known id keeps its slot, a new one gets the map's entry count; id 0 and ids past the
// bindless capacity get none (the cap is reported once per map until the maps are cleared).
uint32_t slot_of(HashMap<AssetId, uint32_t>& map, AssetId id, ESlotMap which, uint32_t& capReported) {
  if (id == 0) return TextureManager::kNoSlot;
  if (const uint32_t* known = map.find_value(id)) return *known;
  if (map.size() >= TextureManager::kMaxSlots) {
    if ((capReported & (1u << which)) == 0) {
      capReported |= 1u << which;
      QOR_LOG_ERROR(kTag, "Texture Manager: more than %u %s slots requested; %s and later ones get none.",
                    TextureManager::kMaxSlots, kMapNames[which], asset_text(id));
    }
    return TextureManager::kNoSlot;
  }
  uint32_t* slot = map.try_find_or_insert(id);
  if (slot == nullptr) {
    QOR_LOG_ERROR(kTag, "Texture Manager: out of memory for the slot of %s.", asset_text(id));
    return TextureManager::kNoSlot;
  }
  *slot = map.size() - 1;
  return *slot;
}

// A 1-texel white texture of the dimension (6 layers for a cube), made through the staging buffer.
Texture* make_placeholder(Allocator* allocator, GraphicsDevice* device, CommandQueue* queue, CommandBuffer* cmd,
                          GraphicsBuffer* staging, ETextureDimension dimension) {
  TextureAsset t(allocator);
  t.format = ETextureFormat::RGBA8_UNorm;
  t.dimension = dimension;
  t.width = t.height = t.mips = 1;
  t.depth = dimension == ETextureDimension::Cube ? 6 : 1;
  if (!t.pixels.resize(4 * t.depth)) return nullptr;
  std::memset(t.pixels.data(), 0xFF, t.pixels.size());
  return upload_texture(device, queue, cmd, staging, t, true);
}

}  // namespace

uint32_t TextureManager::texture_2d_slot(AssetId id) { return slot_of(mTextureSlots2D, id, k2D, mCapReported); }
uint32_t TextureManager::texture_3d_slot(AssetId id) { return slot_of(mTextureSlots3D, id, k3D, mCapReported); }
uint32_t TextureManager::texture_cube_slot(AssetId id) {
  return slot_of(mTextureSlotsCube, id, kCube, mCapReported);
}
uint32_t TextureManager::sampler_slot(AssetId id) { return slot_of(mSamplerSlots, id, kSampler, mCapReported); }
uint32_t TextureManager::cdf_slot(AssetId id) { return slot_of(mCdfSlots, id, kCdf, mCapReported); }

bool TextureManager::upload(CommandQueue* queue, CommandBuffer* cmd) {
  if (mDevice == nullptr || queue == nullptr || cmd == nullptr) {
    QOR_LOG_ERROR(kTag, "Texture Manager: upload needs a device, a queue and a command buffer.");
    return false;
  }
  AssetDB* db = AssetDB::get();
  if (db == nullptr) {
    QOR_LOG_ERROR(kTag, "Texture Manager: upload needs the asset database.");
    return false;
  }
  release();  // an upload replaces what an earlier one made
  bool ok = true;  // false once anything the slots promise did not reach the GPU

  // 1. Sizing: load what is only Created, report what cannot be used, find the largest pixel block.
  struct ListOf {
    HashMap<AssetId, uint32_t>* map;
    Vector<Texture*>* list;
    ETextureDimension dimension;
  };
  const ListOf lists[] = {{&mTextureSlots2D, &mTextures2D, ETextureDimension::Tex2D},
                          {&mTextureSlots3D, &mTextures3D, ETextureDimension::Tex3D},
                          {&mTextureSlotsCube, &mTexturesCube, ETextureDimension::Cube}};
  uint64_t largest = 0;
  uint32_t textureCount = 0;
  for (const ListOf& l : lists) {
    textureCount += l.map->size();
    for (const auto& e : *l.map) {
      load_if_created(db, e.key);
      const TextureAsset* t = ready_texture(db, e.key);
      if (t == nullptr) {
        QOR_LOG_ERROR(kAssertTag, "Failed to load texture: %s", asset_text(e.key));
        continue;
      }
      if (l.dimension == ETextureDimension::Cube && t->width != t->height)
        QOR_LOG_ERROR(kAssertTag, "Texture Cube: %s is not square.", asset_text(e.key));
      if (t->pixels.size() > largest) largest = t->pixels.size();
    }
  }
  // 2, 3. Nothing at all to upload: a 1-byte CDF buffer keeps the binding valid.
  const uint32_t cdfCount = mCdfSlots.size();
  const uint64_t cdfBytes = uint64_t(kCdfBytes) * cdfCount;
  if (textureCount == 0 && cdfCount == 0) {
    mCdfBuffer = create_buffer(mDevice, 1, 1, EBufferType::DeviceLocal, 0, "");
    mCdfBufferBytes = mCdfBuffer != nullptr ? 1 : 0;
    return mCdfBuffer != nullptr;  // a failed creation is reported by the graphics layer
  }
  uint64_t stagingBytes = largest > cdfBytes ? largest : cdfBytes;
  if (textureCount > 0 && stagingBytes < kPlaceholderBytes) stagingBytes = kPlaceholderBytes;

  // 4. One staging buffer for every texture and for the CDFs.
  GraphicsBuffer* staging = create_buffer(mDevice, stagingBytes, 4, EBufferType::Upload, 0, "Texture Manager Upload");
  if (staging == nullptr) {
    QOR_LOG_ERROR(kTag, "Texture Manager: no staging buffer of %llu bytes; nothing is uploaded.",
                  static_cast<unsigned long long>(stagingBytes));
    return false;
  }

  // 5, 6. Each list indexed by slot; an unusable asset (or a failed creation) gets a placeholder.
  for (const ListOf& l : lists) {
    if (!l.list->resize(l.map->size())) {
      QOR_LOG_ERROR(kTag, "Texture Manager: out of memory for the texture list.");
      ok = false;  // the list stays empty: its count promises no slot
      continue;
    }
    for (const auto& e : *l.map) {
      const TextureAsset* t = ready_texture(db, e.key);
      Texture* handle = nullptr;
      if (t == nullptr) {
        QOR_LOG_ERROR(kAssertTag, "Failed to load texture: %s", asset_text(e.key));
      } else if (!is_uploadable(*t, l.dimension)) {
        QOR_LOG_ERROR(kTag, "Texture Manager: %s does not describe its pixels as a texture of this list; a "
                            "placeholder takes its slot.", asset_text(e.key));
      } else {
        handle = upload_texture(mDevice, queue, cmd, staging, *t, true);
        if (handle == nullptr) {
          // Not created or not carried out by the GPU (reported by upload_texture or the graphics layer).
          QOR_LOG_ERROR(kTag, "Texture Manager: %s was not uploaded; a placeholder takes its slot.",
                        asset_text(e.key));
          ok = false;
        }
      }
      if (handle == nullptr) {
        handle = make_placeholder(mAllocator, mDevice, queue, cmd, staging, l.dimension);
        if (handle == nullptr) {
          QOR_LOG_ERROR(kTag, "Texture Manager: no placeholder for the slot of %s.", asset_text(e.key));
          ok = false;
        }
      }
      (*l.list)[e.value] = handle;
    }
  }

  // 7. The CDFs back to back, zeros where an asset gives none.
  mCdfBufferBytes = cdfCount > 0 ? cdfBytes : 1;
  mCdfBuffer = create_buffer(mDevice, mCdfBufferBytes, 2, EBufferType::DeviceLocal, 0, "");
  if (mCdfBuffer == nullptr) {
    mCdfBufferBytes = 0;
    ok = false;  // reported by the graphics layer
  }
  if (cdfCount > 0 && mCdfBuffer != nullptr) {
    auto* scratch = static_cast<uint8_t*>(mAllocator->allocate(cdfBytes, 16));
    if (scratch == nullptr) {
      QOR_LOG_ERROR(kTag, "Texture Manager: out of memory for %llu bytes of CDFs.",
                    static_cast<unsigned long long>(cdfBytes));
      ok = false;
    } else {
      std::memset(scratch, 0, cdfBytes);
      for (const auto& e : mCdfSlots) {
        const AssetInfo* info = db->get_asset_info(e.key);
        if (!is_ready(info) || info->type != EAssetType::Ibl || info->payload.data == nullptr) {
          QOR_LOG_ERROR(kAssertTag, "Failed to load asset: %s", asset_text(e.key));
          continue;
        }
        const IblAsset* ibl = static_cast<const IblAsset*>(info->payload.data);
        if (!QOR_ASSERT_MSG(ibl->cdf.size() == kCdfBytes, "Texture Manager: The CDF has the wrong size.")) continue;
        std::memcpy(scratch + uint64_t(kCdfBytes) * e.value, ibl->cdf.data(), kCdfBytes);
      }
      set_buffer_data(staging, scratch, cdfBytes, 0);
      begin_command_buffer(cmd);
      cmdb_copy_buffer(cmd, staging, 0, mCdfBuffer, 0, cdfBytes);
      end_command_buffer(cmd);
      if (!submit_and_wait(queue, cmd)) {
        QOR_LOG_ERROR(kTag, "Texture Manager: the upload of the CDFs was not carried out by the GPU.");
        ok = false;
      }
      mAllocator->deallocate(scratch);
    }
  }

  // 8. The staging buffer goes.
  destroy_buffer(staging);

  // 9. Uploaded textures give their pixels back; runtime and embedded ones cannot be read again, so they keep
  // them.
  for (const ListOf& l : lists) {
    for (const auto& e : *l.map) {
      const AssetInfo* info = db->get_asset_info(e.key);
      if (!is_ready(info) || info->type != EAssetType::Texture) continue;
      if (has_flag(info->flags, ETextureFlags::Runtime) || has_flag(info->flags, ETextureFlags::Embedded)) continue;
      db->unload_asset(e.key, true);
    }
  }

  // 10. Samplers; one that is not Ready gets the default sampler description.
  if (!mSamplers.resize(mSamplerSlots.size())) {
    QOR_LOG_ERROR(kTag, "Texture Manager: out of memory for the sampler list.");
    return false;
  }
  for (const auto& e : mSamplerSlots) {
    const AssetInfo* info = db->get_asset_info(e.key);
    const SamplerDesc fallback;
    const SamplerDesc* desc = &fallback;
    if (!is_ready(info) || info->payload.data == nullptr || info->payload.size < sizeof(SamplerDesc))
      QOR_LOG_ERROR(kAssertTag, "%s", "Rendering Scene: Failed to load sampler.");
    else
      desc = static_cast<const SamplerDesc*>(info->payload.data);
    mSamplers[e.value] = create_sampler(mDevice, desc);
    if (mSamplers[e.value] == nullptr) ok = false;  // reported by the graphics layer
  }
  return ok;
}

void TextureManager::release() {
  for (Vector<Texture*>* list : {&mTextures2D, &mTextures3D, &mTexturesCube}) {
    for (Texture* t : *list)
      if (t != nullptr) destroy_texture(t);
    list->shrink(0);
  }
  for (Sampler* s : mSamplers)
    if (s != nullptr) destroy_sampler(s);
  mSamplers.shrink(0);
  if (mCdfBuffer != nullptr) destroy_buffer(mCdfBuffer);
  mCdfBuffer = nullptr;
  mCdfBufferBytes = 0;
}

void TextureManager::clear() {
  mTextureSlots2D.clear();
  mTextureSlots3D.clear();
  mTextureSlotsCube.clear();
  mSamplerSlots.clear();
  mCdfSlots.clear();
  mCapReported = 0;
}

}  // namespace qor
