// Load steps and callbacks of the texture kind, and the CPU texture processing they use. Records live on the
// asset database's allocator; each step hands its record to the next through the payload and frees what it
// replaces, so a failed load holds nothing of the kind. Parallel loops (OpenMP, static schedule) split rows:
// workers read sources or the previous level and write only their own rows of arrays sized beforehand.
#include "assets/texture_kind.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>

#include "assets/asset_db.h"
#include "assets/image_decoding.h"
#include "assets/texture_processor.h"
#include "core/file_utils.h"
#include "core/log.h"

namespace qor {

namespace {

constexpr const char* kTag = "ASSETDB";
constexpr float kPi = 3.1415927f;

// Frees through the record's own allocator field, which is why load steps create records with the
// database allocator as that field; null is ignored.
void destroy_texture(TextureAsset* texture) {
  if (texture != nullptr) delete_object(texture->allocator, texture);
}


// The three source identifiers of an ARM reference name of the full layout.
void arm_source_ids(const char* name, AssetId (&ids)[3]) {
  // Each identifier is 16 hex digits, and consecutive identifiers start 17 characters apart;
  // callers must first pass arm_name_complete, or these reads run past the name.
  static constexpr uint32_t kDigitsAt[3] = {6, 23, 40};
  for (int i = 0; i < 3; ++i) ids[i] = parse_hex_u64(name + kDigitsAt[i], 16);
}

// Both callers of arm_source_ids check this first; a null name or one shorter than the full layout
// is refused.
bool arm_name_complete(const char* name) {
  return name != nullptr && std::strlen(name) >= kArmReferenceLength;
}

// Average of four RGBA8 texels, per channel, rounded down.
inline void average_unorm(const uint8_t* a, const uint8_t* b, const uint8_t* c, const uint8_t* d, uint8_t* out) {
  // The sum of four bytes is at most 1020, so it fits before the truncating divide: 1, 2, 3, 3
  // gives 9 / 4 = 2.
  for (int k = 0; k < 4; ++k) out[k] = uint8_t((uint32_t(a[k]) + b[k] + c[k] + d[k]) / 4);
}

// Average of four sRGB texels in linear space; `toLinear` maps a byte to its linear value.
inline void average_srgb(const uint8_t* a, const uint8_t* b, const uint8_t* c, const uint8_t* d,
                         const float* toLinear, uint8_t* out) {
  // The colour channels are averaged in linear space and re-encoded to sRGB, so darkening from
  // averaging encoded values is avoided; alpha is averaged directly as a normalised value.
  for (int k = 0; k < 3; ++k) {
    const float sum = toLinear[a[k]] + toLinear[b[k]] + toLinear[c[k]] + toLinear[d[k]];
    out[k] = unorm8_from_float(linear_to_srgb(sum * 0.25f));
  }
  const float alpha = a[3] / 255.0f + b[3] / 255.0f + c[3] / 255.0f + d[3] / 255.0f;
  out[3] = unorm8_from_float(alpha * 0.25f);
}

}  // namespace

// The record's fixed 56 bytes plus its pixel bytes, saturated at the 32-bit maximum that the
// payload size field holds.
uint32_t texture_payload_size(const TextureAsset& t) {
  const uint64_t size = uint64_t(t.pixels.size()) + kTextureAssetRecordSize;
  return size > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(size);
}

// The steps run in the order listed: read, then decode or combine, then build mips. When
// registration fails, the kind's serialize, deserialize and source-key hooks stay unset.
bool register_texture_kind() {
  if (!register_asset_kind(EAssetType::Texture,
                           {QOR_NAMED_ASSET_STEP(read_texture) QOR_NAMED_ASSET_STEP(load_texture)
                                QOR_NAMED_ASSET_STEP(mip_generation)},
                           unload_texture)) {
    return false;
  }
  AssetKindDesc& desc = AssetDB::get()->edit_kind_desc(EAssetType::Texture);
  desc.deserialize = deserialize_texture;
  desc.serialize = serialize_texture;
  desc.source_key = texture_source_key;
  return true;
}

// Three cases: an ARM reference parses its name into ArmCombinData, which becomes the payload for
// load_texture; embedded and runtime textures keep the payload they came with; anything else reads
// the file into the payload.
EAssetResult read_texture(const char* name, AssetInfo* info, uint32_t, uint32_t) {
  Allocator* allocator = asset_db_allocator();
  if (has_flag(info->flags, ETextureFlags::ArmReference)) {
    ArmCombinData* data = new_object<ArmCombinData>(allocator);
    if (data == nullptr) {
      QOR_LOG_ERROR(kTag, "Failed to allocate ArmCombinData for: %s", name);
      return EAssetResult::OutOfMemory;
    }
    const EAssetResult r = parse_arm_reference(name, *data);
    if (r != EAssetResult::Success) {
      delete_object(allocator, data);
      return r;
    }
    // The payload points at the parsed data, not at file bytes, so no file type applies.
    info->payload = {kArmCombinDataSize, data};
    info->fileType = EFileType::Unknown;
    return EAssetResult::Success;
  }
  if (has_flag(info->flags, ETextureFlags::Embedded) || has_flag(info->flags, ETextureFlags::Runtime))
    return EAssetResult::Success;
  const EAssetResult result = read_file_into_payload(name, info);
  if (result != EAssetResult::Success)
    QOR_LOG_ERROR(kTag, "Failed to read texture file: %s - %s", name, asset_result_to_string(result));
  return result;
}

EAssetResult load_texture(const char* name, AssetInfo* info, uint32_t kindFlags, uint32_t) {
  Allocator* allocator = asset_db_allocator();
  const bool arm = has_flag(info->flags, ETextureFlags::ArmReference);
  const bool embedded = has_flag(info->flags, ETextureFlags::Embedded);
  const bool runtime = has_flag(info->flags, ETextureFlags::Runtime);
  // What this step was given and must free (never the requester's embedded bytes).
  auto release_input = [&]() {
    if (arm) {
      delete_object(allocator, static_cast<ArmCombinData*>(info->payload.data));
      info->payload = kEmptyAssetPayload;
    } else if (!embedded && !runtime) {
      if (allocator != nullptr) allocator->deallocate(info->payload.data);
      info->payload = kEmptyAssetPayload;
    }
  };
  // The record carries the database allocator as its own, so destroy_texture and unload_texture
  // later free it on the same allocator it came from.
  TextureAsset* texture = new_object<TextureAsset>(allocator, allocator);
  if (texture == nullptr) {
    QOR_LOG_ERROR(kTag, "Failed to allocate TextureAsset for: %s", name);
    release_input();
    return EAssetResult::OutOfMemory;
  }
  EAssetResult result = EAssetResult::Success;
  if (arm) {
    result = combine_arm_textures(static_cast<ArmCombinData*>(info->payload.data), *texture);
  } else if (runtime) {
    // A runtime texture is an empty record to be filled by its owner; it returns before
    // release_input, and its payload size counts the record only.
    info->payload = {kTextureAssetRecordSize, texture};
    return EAssetResult::Success;
  } else {
    // sRGB decoding is chosen when either the asset's flags or the kind's flags ask for it.
    const bool srgb = has_flag(info->flags | kindFlags, ETextureFlags::SRGB);
    result = decode_image(info->fileType, static_cast<const uint8_t*>(info->payload.data), info->payload.size, srgb,
                          *texture, allocator);
    if (result != EAssetResult::Success) {
      const char* reason = image_failure_reason();
      QOR_LOG_ERROR(kTag, "Failed to load texture: %s - %s", name,
                    reason != nullptr ? reason : asset_result_to_string(result));
    }
  }
  // The input is freed on success and on failure alike, so a failed load keeps nothing from this
  // step.
  release_input();
  if (result != EAssetResult::Success) {
    destroy_texture(texture);
    return result;
  }
  // On success the payload switches from the input bytes to the record, its size counting record
  // and pixels.
  info->payload = {texture_payload_size(*texture), texture};
  return EAssetResult::Success;
}

EAssetResult mip_generation(const char* name, AssetInfo* info, uint32_t kindFlags, uint32_t) {
  // Skipped unless mips are asked for by the kind or the asset and not refused by NoMips; runtime
  // records have no pixels yet.
  if (!has_flag(kindFlags | info->flags, ETextureFlags::GenerateMips) ||
      has_flag(info->flags, ETextureFlags::NoMips) || has_flag(info->flags, ETextureFlags::Runtime)) {
    return EAssetResult::Success;
  }
  auto* texture = static_cast<TextureAsset*>(info->payload.data);
  if (texture == nullptr) {
    QOR_LOG_WARNING(kTag, "Failed to allocate TextureAsset for: %s", name);
    return EAssetResult::OutOfMemory;
  }
  // A record that already has a chain, for example from a decoder, is left as it is.
  if (texture->mips >= 2) return EAssetResult::Success;
  // The chain belongs to the texture processor (which holds no state for it): without the processor the
  // missing singleton is reported and the chain is built all the same.
  TextureProcessor* processor = TextureProcessor::instance();
  const bool built = processor != nullptr ? processor->generate_mips(*texture) : generate_mips(*texture);
  if (built) {
    info->payload.size = texture_payload_size(*texture);
  } else {
    QOR_LOG_WARNING(kTag, "Mip generation failed for TextureAsset: %s", name);
  }
  // A failed build still reports success: the texture stays usable at one level, and its payload
  // size is unchanged.
  return EAssetResult::Success;
}

EAssetResult serialize_texture(const char*, AssetInfo* info) {
  const auto* texture = static_cast<const TextureAsset*>(info->payload.data);
  if (texture == nullptr) return EAssetResult::InvalidData;
  // The blob is header plus pixels; past 32 bits it cannot be described by a payload size, so it
  // is refused.
  const uint64_t size = texture->serialized_size();
  if (size > 0xFFFFFFFFull) return EAssetResult::InvalidData;
  Allocator* allocator = asset_db_allocator();
  void* blob = allocator != nullptr ? allocator->allocate(size, 8) : nullptr;
  if (blob == nullptr) return EAssetResult::OutOfMemory;
  ByteStream stream(static_cast<uint8_t*>(blob), uint32_t(size));
  uint32_t offset = 0;
  // When the write fails, the blob is freed here so the payload keeps pointing at the record.
  if (!texture->serialize(stream, offset)) {
    allocator->deallocate(blob);
    return EAssetResult::InvalidData;
  }
  info->payload = {uint32_t(size), blob};
  return EAssetResult::Success;
}

EAssetResult deserialize_texture(const char* name, AssetInfo* info) {
  Allocator* allocator = asset_db_allocator();
  void* blob = info->payload.data;
  const uint32_t blobSize = info->payload.size;
  // The payload is cleared before anything can fail, and the incoming blob is freed on every path
  // below, so no return leaves the payload pointing at freed bytes.
  info->payload = kEmptyAssetPayload;
  TextureAsset* texture = new_object<TextureAsset>(allocator, allocator);
  if (texture == nullptr) {
    if (allocator != nullptr) allocator->deallocate(blob);
    return EAssetResult::OutOfMemory;
  }
  ByteStream stream(static_cast<uint8_t*>(blob), blobSize);
  uint32_t offset = 0;
  // A null blob counts as a failed read rather than being handed to the stream.
  const bool read = blob != nullptr && texture->deserialize(stream, offset);
  allocator->deallocate(blob);
  if (!read) {
    QOR_LOG_WARNING(kTag, "Cached texture of %s does not read back; loading it from its source.", name);
    destroy_texture(texture);
    return EAssetResult::InvalidData;
  }
  info->payload = {texture_payload_size(*texture), texture};
  return EAssetResult::Success;
}

// Frees only a loaded record that is present; any other state is left as it is and still reports
// success.
EAssetResult unload_texture(const char*, AssetInfo* info) {
  if (is_loaded(info->status) && info->payload.data != nullptr) {
    destroy_texture(static_cast<TextureAsset*>(info->payload.data));
    info->payload = kEmptyAssetPayload;
  }
  return EAssetResult::Success;
}

// The key is a file size: the container's size for an embedded texture (the name up to "_embed_"),
// the largest source file's size for an ARM reference (zero identifiers skipped), otherwise the
// file's own size. When no file can be named, the key is 0.
uint64_t texture_source_key(const char* name, EAssetType, uint32_t flags) {
  if (name == nullptr) return 0;
  if (has_flag(flags, ETextureFlags::Embedded)) {
    const std::string_view text(name);
    const size_t at = text.find("_embed_");
    if (at == std::string_view::npos) return 0;
    Allocator* allocator = asset_db_allocator();
    const String container(allocator, name, uint32_t(at));
    return get_file_size(container.c_str());
  }
  if (has_flag(flags, ETextureFlags::ArmReference)) {
    if (!arm_name_complete(name)) return 0;
    AssetId ids[3];
    arm_source_ids(name, ids);
    uint64_t largest = 0;
    for (AssetId id : ids) {
      if (id == 0) continue;
      const AssetIdParts parts = parse_asset_id(id, asset_db_allocator());
      const uint64_t size = get_file_size(parts.name.c_str());
      if (size > largest) largest = size;
    }
    return largest;
  }
  return get_file_size(name);
}

// Builds a box-filtered chain in place for a single-level 2D RGBA8 texture at least 2x2 whose
// pixels hold exactly level 0; anything else returns false and is left untouched.
bool generate_mips(TextureAsset& texture) {
  const bool srgb = texture.format == ETextureFormat::RGBA8_SRGB;
  if ((!srgb && texture.format != ETextureFormat::RGBA8_UNorm) || texture.dimension != ETextureDimension::Tex2D ||
      texture.mips != 1 || texture.depth != 1 || texture.width <= 1 || texture.height <= 1) {
    return false;
  }
  const uint64_t baseBytes = uint64_t(texture.width) * texture.height * 4;
  if (texture.pixels.size() != baseBytes) return false;
  uint64_t chainBytes = 0;
  uint32_t levels = 0;
  // Sizes halve down to 1x1, a side stuck at 1 staying 1: 4x2 gives 32 + 8 + 4 = 44 bytes over
  // three levels.
  for (uint32_t w = texture.width, h = texture.height;; w = w > 1 ? w / 2 : 1, h = h > 1 ? h / 2 : 1) {
    chainBytes += uint64_t(w) * h * 4;
    ++levels;
    if (w == 1 && h == 1) break;
  }
  if (chainBytes > 0xFFFFFFFFull) return false;
  // The pixels grow to the whole chain; base is taken only after this, because growing may move
  // the bytes. Level 0 stays first, and each later level follows the one before it.
  if (!texture.pixels.reallocate(uint32_t(chainBytes)) || !texture.pixels.resize(uint32_t(chainBytes))) return false;

  float toLinear[256];
  // 256 byte-to-linear values built once per call, so the sRGB average needs no per-texel decode
  // of the sources.
  for (int i = 0; i < 256; ++i) toLinear[i] = srgb_to_linear(i / 255.0f);
  uint8_t* base = texture.pixels.data();
  uint64_t levelOffset = 0;
  uint32_t w = texture.width, h = texture.height;
  for (uint32_t level = 1; level < levels; ++level) {
    const uint32_t nw = w > 1 ? w / 2 : 1, nh = h > 1 ? h / 2 : 1;
    const uint8_t* src = base + levelOffset;
    uint8_t* dst = base + levelOffset + uint64_t(w) * h * 4;
    const int64_t rows = nh;
#pragma omp parallel for schedule(static) if (uint64_t(nw) * nh >= 4096)
    for (int64_t y = 0; y < rows; ++y) {
      const uint64_t y0 = std::min<uint64_t>(h - 1, 2 * uint64_t(y)), y1 = std::min<uint64_t>(h - 1, 2 * uint64_t(y) + 1);
      const uint8_t* row0 = src + y0 * w * 4;
      const uint8_t* row1 = src + y1 * w * 4;
      uint8_t* out = dst + uint64_t(y) * nw * 4;
      for (uint32_t x = 0; x < nw; ++x) {
        const uint64_t x0 = std::min<uint64_t>(w - 1, 2 * uint64_t(x)) * 4;
        const uint64_t x1 = std::min<uint64_t>(w - 1, 2 * uint64_t(x) + 1) * 4;
        if (srgb) {
          average_srgb(row0 + x0, row0 + x1, row1 + x0, row1 + x1, toLinear, out + x * 4);
        } else {
          average_unorm(row0 + x0, row0 + x1, row1 + x0, row1 + x1, out + x * 4);
        }
      }
    }
    levelOffset += uint64_t(w) * h * 4;
    w = nw;
    h = nh;
  }
  // The level count is set only after every level is written; on any earlier false return, mips is
  // still 1.
  texture.mips = levels;
  return true;
}

EAssetResult combine_arm_textures(ArmCombinData* data, TextureAsset& out) {
  if (!QOR_ASSERT_MSG(data != nullptr, "NULL ArmCombinData pointer")) return EAssetResult::InvalidData;
  static constexpr const char* kFormatTexts[3] = {"AO texture is not in RGBA8 format",
                                                   "Roughness texture is not in RGBA8 format",
                                                   "Metalness texture is not in RGBA8 format"};
  // The source order matches the output channels: AO into red, roughness into green, metalness
  // into blue.
  const TextureAsset* sources[3] = {data->ao, data->roughness, data->metalness};
  uint32_t width = 1, height = 1;
  for (int i = 0; i < 3; ++i) {
    const TextureAsset* s = sources[i];
    if (s == nullptr) continue;
    // The message is logged, but the source is still used as long as its pixels are large enough
    // for 4-byte texels.
    if (s->format != ETextureFormat::RGBA8_UNorm) QOR_ASSERT_MSG(false, kFormatTexts[i]);
    // A source whose pixels do not hold its level-0 texels at 4 bytes each is read as absent.
    if (uint64_t(s->pixels.size()) < uint64_t(s->width) * s->height * 4 || s->width == 0 || s->height == 0) {
      sources[i] = nullptr;
      continue;
    }
    width = std::max(width, s->width);
    height = std::max(height, s->height);
  }
  const uint64_t bytes = uint64_t(width) * height * 4;
  // When the output cannot be sized, the record's fields stay as they were and only the error is
  // returned.
  if (bytes > 0xFFFFFFFFull || !out.pixels.resize(uint32_t(bytes))) return EAssetResult::OutOfMemory;
  out.format = ETextureFormat::RGBA8_UNorm;
  out.dimension = ETextureDimension::Tex2D;
  out.width = width;
  out.height = height;
  out.depth = 1;
  out.mips = 1;
  // A missing source gives full AO and roughness, and the metalness default chosen by the
  // reference name.
  const uint8_t fallbacks[3] = {255, 255, data->metallicDefault};
  uint8_t* dst = out.pixels.data();
  const int64_t rows = height;
#pragma omp parallel for schedule(static) if (bytes >= 65536)
  for (int64_t y = 0; y < rows; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* texel = dst + (uint64_t(y) * width + x) * 4;
      for (uint32_t c = 0; c < 3; ++c) {
        const TextureAsset* s = sources[c];
        // Each output texel takes channel c of source c, nearest-sampled, so sources of different
        // sizes line up: a 4x4 source in an 8x8 output supplies texel (x / 2, y / 2).
        texel[c] = s == nullptr ? fallbacks[c]
                                : sample_channel_nearest(s->pixels.data(), s->width, s->height, x, uint32_t(y), width,
                                                         height, c, fallbacks[c], 4);
      }
      texel[3] = 255;
    }
  }
  return EAssetResult::Success;
}

EAssetResult get_ready_texture(AssetId id, TextureAsset*& out, const char* channelName) {
  AssetDB* db = AssetDB::get();
  if (db == nullptr) return EAssetResult::InvalidData;
  const AssetInfo* info = db->get_asset_info(id);
  // A source counts as ready only when loaded, holding a record, and of the texture type; it is
  // not loaded here.
  if (!is_loaded(info->status) || info->payload.data == nullptr || info->type != EAssetType::Texture) {
    QOR_LOG_WARNING(kTag, "%s source texture not ready: %s", channelName,
                    parse_asset_id(id, db->mAllocator).name.c_str());
    return EAssetResult::InvalidData;
  }
  out = static_cast<TextureAsset*>(info->payload.data);
  return EAssetResult::Success;
}

EAssetResult get_source_texture(AssetId id, TextureAsset*& out, const char* channelName, ETextureFormat expected) {
  TextureAsset* found = nullptr;
  const EAssetResult r = get_ready_texture(id, found, channelName);
  if (r != EAssetResult::Success) return r;
  if (found->format != expected) {
    QOR_LOG_WARNING(kTag, "%s source texture is not in the expected format: %s", channelName,
                    parse_asset_id(id, asset_db_allocator()).name.c_str());
    return EAssetResult::InvalidData;
  }
  out = found;
  return EAssetResult::Success;
}

EAssetResult parse_arm_reference(const char* name, ArmCombinData& out) {
  if (!arm_name_complete(name)) {
    QOR_LOG_WARNING(kTag, "Invalid ARM texture reference: %s", name != nullptr ? name : "");
    return EAssetResult::InvalidData;
  }
  // Names beginning "arm_m" default missing metalness to 255, and all others to 0.
  out.metallicDefault = std::strncmp(name, "arm_m", 5) == 0 ? 0xFF : 0;
  AssetId ids[3];
  arm_source_ids(name, ids);
  if (ids[0] == 0 && ids[1] == 0 && ids[2] == 0) {
    QOR_LOG_WARNING(kTag, "Invalid ARM texture reference: %s", name);
    return EAssetResult::InvalidData;
  }
  static constexpr const char* kChannels[3] = {"AO", "Roughness", "Metalness"};
  TextureAsset** slots[3] = {&out.ao, &out.roughness, &out.metalness};
  for (int i = 0; i < 3; ++i) {
    if (ids[i] == 0) continue;
    const EAssetResult r = get_source_texture(ids[i], *slots[i], kChannels[i], ETextureFormat::RGBA8_UNorm);
    // The first source that is not ready, or not in RGBA8 UNorm, ends the parse; slots already
    // filled stay filled.
    if (r != EAssetResult::Success) return r;
  }
  return EAssetResult::Success;
}

EAssetResult cubemap_longlat_to_face_array(const TextureAsset& longLat, TextureAsset& out) {
  if (longLat.format != ETextureFormat::RGBA8_SRGB && longLat.format != ETextureFormat::RGBA16_Float &&
      longLat.format != ETextureFormat::RGBA32_Float) {
    QOR_ASSERT_MSG(false,
                   "cubemap_longlat_to_face_array Only support RGBA8_SRGB RGBA16_Float RGBA32_Float Textures.");
    return EAssetResult::InvalidData;
  }
  // Faces are half the long-lat width: a 1024-wide source gives 512x512 faces, and for RGBA16 that
  // is 512 * 512 * 6 * 8 bytes. A width below 2 gives s = 0 and is refused.
  const uint32_t s = longLat.width / 2;
  const uint64_t bytes = uint64_t(s) * s * 6 * texel_size(longLat);
  if (s == 0 || bytes > 0xFFFFFFFFull) return EAssetResult::InvalidData;
  if (!out.pixels.resize(uint32_t(bytes))) return EAssetResult::OutOfMemory;
  // The output fields are set before the loop because store checks coordinates against these sizes
  // and writes level 0 of single-level textures, layer by layer.
  out.format = longLat.format;
  out.dimension = ETextureDimension::Cube;
  out.width = s;
  out.height = s;
  out.depth = 6;
  out.mips = 1;
  for (uint32_t face = 0; face < 6; ++face) {
    const int64_t rows = s;
#pragma omp parallel for schedule(static) if (uint64_t(s) * s >= 4096)
    for (int64_t y = 0; y < rows; ++y) {
      for (uint32_t x = 0; x < s; ++x) {
        // Texel centres map onto [-1, 1]: with s = 4, x = 0 gives 0.5 / 4 * 2 - 1 = -0.75.
        const float a = (float(x) + 0.5f) / float(s) * 2.0f - 1.0f;
        const float b = (float(y) + 0.5f) / float(s) * 2.0f - 1.0f;
        const float2 uv = direction_to_longlat(cube_face_direction(face, {a, b}));
        store(out, sample_bilinear_wrap(longLat, uv), x, uint32_t(y), face);
      }
    }
  }
  return EAssetResult::Success;
}

float3 cube_face_direction(uint32_t face, float2 uv) {
  const float a = uv.x, b = uv.y;
  float3 d;
  switch (face) {
    // Each face's vector is built at unit distance on its axis, then normalised; face 1 at (0, 0)
    // is (0, 0, 1).
    case 0: d = {-a, b, -1.0f}; break;
    case 1: d = {a, b, 1.0f}; break;
    case 2: d = {b, -1.0f, -a}; break;
    case 3: d = {-b, 1.0f, -a}; break;
    case 4: d = {1.0f, b, -a}; break;
    case 5: d = {-1.0f, b, a}; break;
    // A face number above 5 gives the zero vector.
    default: return {};
  }
  const float length = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
  return length > 0.0f ? float3{d.x / length, d.y / length, d.z / length} : float3{};
}

float2 direction_to_longlat(float3 d) {
  const float length = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
  if (length > 0.0f) d = {d.x / length, d.y / length, d.z / length};
  // Rounding can leave |y| a hair above 1 after the division.
  const float y = d.y > 1.0f ? 1.0f : (d.y < -1.0f ? -1.0f : d.y);
  // atan2 over (-pi, pi] becomes u in (0, 1], and asin over [-pi/2, pi/2] becomes v in [0, 1]: (1,
  // 0, 0) gives (0.5, 0.5), and straight up (0, 1, 0) gives v = 1. The zero vector also lands at
  // (0.5, 0.5).
  return {(std::atan2(d.z, d.x) + kPi) / (2.0f * kPi), (std::asin(y) + kPi / 2.0f) / kPi};
}

uint8_t sample_channel_nearest(const uint8_t* data, uint32_t w, uint32_t h, uint32_t x, uint32_t y, uint32_t outW,
                               uint32_t outH, uint32_t channel, uint8_t fallback, uint32_t stride) {
  if (data == nullptr || w == 0 || h == 0 || outW == 0 || outH == 0) return fallback;
  // Output coordinates scale to the source, clamped to its last texel: w = 4, outW = 8, x = 5
  // gives 20 / 8 = 2. `stride` is the bytes per source texel.
  const uint64_t sx = std::min<uint64_t>(w - 1, uint64_t(w) * x / outW);
  const uint64_t sy = std::min<uint64_t>(h - 1, uint64_t(h) * y / outH);
  return data[channel + uint64_t(stride) * (uint64_t(w) * sy + sx)];
}

AssetId import_texture_asset(const char* uri, const char* baseDir, bool srgb) {
  AssetDB* db = AssetDB::get();
  if (db == nullptr) return 0;
  const uint32_t flagWord = srgb ? uint32_t(ETextureFlags::SRGB) : 0;
  // An image an importer registered from memory under this name comes first; no reference is taken.
  if (uri != nullptr && uri[0] != 0) {
    // A texture registered from memory under this name is used when its entry exists, has not
    // failed, and carries the Embedded flag: a loaded one is returned, a merely created one is
    // loaded now, and any other state gives 0.
    const AssetId embedded = asset_id_of(uri, EAssetType::Texture, -1);
    const AssetInfo* info = db->get_asset_info(embedded);
    if (db->find_entry(embedded) != nullptr && info->status != EAssetStatus::Failed &&
        has_flag(info->flags, ETextureFlags::Embedded)) {
      if (is_loaded(info->status)) return embedded;
      if (info->status != EAssetStatus::Created) return 0;
      const AssetInfo loaded = db->load_asset(embedded, flagWord);
      return is_loaded(loaded.status) ? embedded : 0;
    }
  }
  if (uri == nullptr || uri[0] == 0) return 0;

  // The joined path: a uri with a root replaces the folder; a relative one follows it after one "/".
  String path(db->mAllocator, uri);
  // Backslashes become '/', so Windows-style relative paths join the same way.
  for (uint32_t i = 0; i < path.length(); ++i)
    if (path.data()[i] == '\\') path.data()[i] = '/';
  // Only a leading '/' counts as a root here: base "tex" and uri "a\b.png" give "tex/a/b.png".
  if (path.c_str()[0] != '/' && baseDir != nullptr && baseDir[0] != 0) {
    String joined(db->mAllocator, baseDir);
    const char last = baseDir[std::strlen(baseDir) - 1];
    if (last != '/' && last != '\\') joined.append("/");
    joined.append(path.c_str());
    path = static_cast<String&&>(joined);
  }
  const AssetId id = db->request_asset(path.c_str(), EAssetType::Texture, -1, kEmptyAssetPayload, flagWord, true);
  if (id == 0) return 0;
  // The identifier is returned only when the asset is loaded once the request returns; otherwise
  // the answer is 0.
  return is_loaded(db->get_asset_info(id)->status) ? id : 0;
}

}  // namespace qor
