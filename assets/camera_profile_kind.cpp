// Load steps and unload callback of the camera_profile kind. The read step keeps the file's bytes in the
// payload; the load step parses them into the profile record, requests the look-up table and the distortion
// texture (children of the profile in the asset database) and frees the bytes, on success and on failure.
#include "assets/camera_profile_kind.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "assets/asset_db.h"
#include "assets/texture_asset.h"
#include "assets/texture_kind.h"
#include "core/allocators.h"
#include "core/camera_profile_json.h"
#include "core/file_utils.h"
#include "core/log.h"
#include "core/memory_globals.h"
#include "core/str.h"
#include "assets/lens_distortion.h"

namespace qor {

namespace {

constexpr const char* kTag = "ASSETDB";
constexpr uint32_t kProfileSize = sizeof(CameraProfileAsset);
static_assert(kProfileSize == 96, "the profile payload is 96 bytes");

bool is_separator(char c) { return c == '/' || c == '\\'; }

// Scratch for texts of one step: the thread's linear allocator (rewound by the caller's scope), or the
// database's allocator on a thread without one.
Allocator* scratch_allocator(LinearAllocator* linear, Allocator* fallback) {
  return linear != nullptr ? static_cast<Allocator*>(linear) : fallback;
}

// The path of the look-up table: `text` as it is when absolute, otherwise joined with "/" to the folder of
// the profile's name (up to its last separator, trailing separators dropped; the root stays "/"), or alone
// when the name has no folder. A "\\" is a separator; the result uses "/" only.
bool lut_path(const char* name, const char* text, String& out) {
  const uint64_t textLength = std::strlen(text);
  int64_t last = -1;
  if (!is_separator(text[0]))
    for (int64_t i = 0; name[i] != 0; ++i)
      if (is_separator(name[i])) last = i;
  uint64_t folder = last < 0 ? 0 : uint64_t(last);
  while (folder > 0 && is_separator(name[folder - 1])) --folder;
  const uint64_t prefix = last < 0 ? 0 : folder + 1;  // the folder and one "/"
  const uint64_t length = prefix + textLength;
  if (length > kMaxStringLength) return false;
  out.resize(static_cast<uint32_t>(length));
  if (out.length() != length) return false;
  char* p = out.data();
  if (prefix != 0) {
    std::memcpy(p, name, folder);
    p[folder] = '/';
  }
  std::memcpy(p + prefix, text, textLength);
  for (uint64_t i = 0; i < length; ++i)
    if (p[i] == '\\') p[i] = '/';
  return true;
}

EAssetResult free_bytes_and_fail(Allocator* allocator, AssetInfo* info, EAssetResult result) {
  if (info->payload.data != nullptr) allocator->deallocate(info->payload.data);
  info->payload = kEmptyAssetPayload;
  return result;
}

}  // namespace

uint32_t camera_profile_path_length(const char* name) {
  if (name == nullptr) return 0;
  const uint32_t length = static_cast<uint32_t>(std::strlen(name));
  const char* colon = std::strrchr(name, ':');
  if (colon == nullptr || colon[1] == 0) return length;
  for (const char* p = colon + 1; *p != 0; ++p)
    if (std::strchr("0123456789.", *p) == nullptr) return length;
  return static_cast<uint32_t>(colon - name);
}

bool register_camera_profile_kind() {
  return register_asset_kind(EAssetType::CameraProfile, {QOR_CAMERA_PROFILE_STEPS(QOR_NAMED_ASSET_STEP)},
                             unload_camera_profile);
}

EAssetResult read_camera_profile(const char* name, AssetInfo* info, uint32_t, uint32_t) {
  AssetDB* db = AssetDB::get();
  if (db == nullptr || info == nullptr) return EAssetResult::InvalidData;
  const char* text = name != nullptr ? name : "";
  LinearAllocator* linear = memory_globals::get_thread_linear_allocator();
  LinearAllocatorScope scope(linear);
  String path(scratch_allocator(linear, db->mAllocator));
  if (!path.assign(text, camera_profile_path_length(text))) return EAssetResult::OutOfMemory;
  return read_file_into_payload(path.c_str(), info);
}

EAssetResult load_camera_profile(const char* name, AssetInfo* info, uint32_t, uint32_t) {
  AssetDB* db = AssetDB::get();
  if (db == nullptr || info == nullptr) return EAssetResult::InvalidData;
  const char* text = name != nullptr ? name : "";
  if (info->payload.data == nullptr || info->payload.size == 0) {
    QOR_LOG_ERROR(kTag, "No file content buffer for camera profile: %s", text);
    return EAssetResult::InvalidData;
  }
  Allocator* allocator = db->mAllocator;
  CameraProfileAsset* profile = new_object<CameraProfileAsset>(allocator);
  if (profile == nullptr) return free_bytes_and_fail(allocator, info, EAssetResult::OutOfMemory);
  if (!parse_camera_profile_json(static_cast<const char*>(info->payload.data), info->payload.size, *profile)) {
    QOR_LOG_ERROR(kTag, "Camera file was not valid: %s", text);
    delete_object(allocator, profile);
    return free_bytes_and_fail(allocator, info, EAssetResult::InvalidData);
  }

  LinearAllocator* linear = memory_globals::get_thread_linear_allocator();
  if (profile->colorManagement.lutURI != 0) {
    const char* uri = lookup_string(profile->colorManagement.lutURI);
    LinearAllocatorScope scope(linear);
    String path(scratch_allocator(linear, allocator));
    if (lut_path(text, uri != nullptr ? uri : "", path)) {
      const AssetId lut = db->request_asset(path.c_str(), EAssetType::Lut, -1, kEmptyAssetPayload, 0, true);
      if (lut != 0) profile->colorManagement.lutURI = lut;
    } else {
      QOR_LOG_ERROR(kTag, "Failed to make the LUT path of camera profile: %s", text);
    }
  }

  float aspect;
  std::memcpy(&aspect, &info->flags, sizeof(aspect));
  const LensDistortionData& k = profile->lens.distortion;
  const LensDistortion lens{k.k1, k.k2, k.k3};
  if (!lens.is_identity() && aspect > 0.0f) {
    char textureName[64];
    const AssetId self = make_asset_id(text, EAssetType::CameraProfile, -1);
    std::snprintf(textureName, sizeof(textureName), "camera_disto_lut:%016" PRIX64, self);
    const AssetId id =
        db->request_asset(textureName, EAssetType::Texture, -1, kEmptyAssetPayload, uint32_t(ETextureFlags::Runtime),
                          true);
    profile->lens.distortion.distortionLut = id;
    TextureAsset* texture = id != 0 ? db->payload_as<TextureAsset>(id, EAssetType::Texture) : nullptr;
    if (texture != nullptr) {
      lens.build_lut(aspect, profile->lens.optical.fovY, *texture);
    } else {
      QOR_LOG_ERROR(kTag, "No distortion texture for camera profile: %s", text);
    }
  }

  allocator->deallocate(info->payload.data);
  info->payload = {kProfileSize, profile};
  return EAssetResult::Success;
}

EAssetResult unload_camera_profile(const char*, AssetInfo* info) {
  if (info == nullptr) return EAssetResult::Success;
  if (info->status != EAssetStatus::Ready && info->status != EAssetStatus::Complete) return EAssetResult::Success;
  const bool fits = info->payload.data != nullptr && info->payload.size == kProfileSize;
  QOR_ASSERT_MSG(fits, "Incorrect buffer for camera profile file");
  AssetDB* db = AssetDB::get();
  if (info->payload.data != nullptr && db != nullptr) db->mAllocator->deallocate(info->payload.data);
  info->payload = kEmptyAssetPayload;
  return EAssetResult::Success;
}

}  // namespace qor
